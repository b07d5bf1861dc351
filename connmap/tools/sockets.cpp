// Holds sockets open on loopback for ConnMap's tests and benchmark:
//   connmap_sockets [COUNT*]KIND[:PORT] ...
// KIND is tcp4, tcp6 (listening), udp4, udp6, tcp4pair or tcp6pair (a
// listening socket, a client connected to it and the accepted end); a "r"
// after it (udp4r:5000) sets SO_REUSEPORT first. Prints "tcp PORT" or
// "udp PORT" for every socket bound, then "ready", and holds the sockets
// until standard input ends.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Prints the failed step with errno's text and exits with 1 before "ready" is printed, so
// Holder::start in the tests returns false.
[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "connmap_sockets: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// length holds the size of the family's own structure, which bind, connect and getsockname need
// instead of sizeof storage.
struct Address
{
    sockaddr_storage storage{};
    socklen_t length = 0;
};

Address loopback(bool v6, unsigned port)
{
    Address a;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(std::uint16_t(port));
        a.length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&a.storage);
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in4->sin_port = htons(std::uint16_t(port));
        a.length = sizeof *in4;
    }
    return a;
}

// Reads back the port the kernel chose when port 0 was bound.
unsigned localPort(int fd)
{
    Address a;
    a.length = sizeof a.storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0)
        fail("getsockname");
    if (a.storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port);
}

// Prints "tcp PORT" or "udp PORT" before returning so the parent learns the port. SO_REUSEPORT is
// set before bind because it only takes effect for binds made after it.
int bound(bool tcp, bool v6, unsigned port, bool reuse)
{
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0)
        fail("socket");
    const int on = 1;
    if (reuse && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        fail("SO_REUSEPORT");
    const Address a = loopback(v6, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0)
        fail("bind to port " + std::to_string(port));
    if (tcp && ::listen(fd, 16) != 0)
        fail("listen");
    std::printf("%s %u\n", tcp ? "tcp" : "udp", localPort(fd));
    return fd;
}

// On loopback, connect completes against the listen queue before accept is called. The accepted
// descriptor is never stored, so it stays open until the process exits. The listening port is
// printed by bound(), the client's port here.
void pair(bool v6)
{
    const int server = bound(true, v6, 0, false);
    const int client = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (client < 0)
        fail("socket");
    const Address a = loopback(v6, localPort(server));
    if (::connect(client, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0)
        fail("connect");
    if (::accept(server, nullptr, nullptr) < 0)
        fail("accept");
    std::printf("tcp %u\n", localPort(client));
}

} // namespace

int main(int argc, char** argv)
{
    // Benchmarks hold many sockets in one process.
    rlimit files{};
    // Raises the soft limit on open files up to the hard limit; a failing setrlimit is ignored.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    for (int i = 1; i < argc; ++i) {
        std::string wanted = argv[i];
        long count = 1;
        // strtol stops at '*': "3*udp4" gives a count of 3 and the kind "udp4". A non-number
        // before '*' gives 0, and that argument then opens nothing.
        if (const auto star = wanted.find('*'); star != std::string::npos) {
            count = std::strtol(wanted.c_str(), nullptr, 10);
            wanted.erase(0, star + 1);
        }
        unsigned port = 0;
        // "udp4r:5000" gives port 5000 and leaves "udp4r".
        if (const auto colon = wanted.find(':'); colon != std::string::npos) {
            port = unsigned(std::strtoul(wanted.c_str() + colon + 1, nullptr, 10));
            wanted.erase(colon);
        }
        // Only five-character kinds take the "r": "udp4r" becomes udp4 with reuse, while
        // "tcp4pair" (eight characters) keeps its final 'r'.
        const bool reuse = wanted.size() == 5 && wanted.back() == 'r';
        if (reuse)
            wanted.pop_back();
        for (long n = 0; n < count; ++n) {
            // Character 0 ('t' or 'u') chooses TCP or UDP, and character 3 ('4' or '6') chooses
            // the family.
            if (wanted == "tcp4" || wanted == "tcp6" || wanted == "udp4" || wanted == "udp6")
                bound(wanted[0] == 't', wanted[3] == '6', port, reuse);
            else if (wanted == "tcp4pair" || wanted == "tcp6pair")
                pair(wanted[3] == '6');
            else {
                // Sockets bound by earlier arguments have already been printed, but "ready" never
                // follows.
                std::fprintf(stderr, "connmap_sockets: unknown socket kind %s\n", argv[i]);
                return 2;
            }
        }
    }
    std::printf("ready\n");
    // Standard output is a pipe to the parent and so fully buffered; without the flush no line
    // would arrive until exit.
    std::fflush(stdout);
    char buffer[256];
    // Holds the sockets until standard input reaches end of file or fails, which happens when the
    // parent closes its write channel.
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
