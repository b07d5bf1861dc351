#include "reputation/staticserver.h"

#include "reputation/servepath.h"

#include <cerrno>
#include <fcntl.h>
#include <httplib.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace reputation {

namespace {

// The scanner keeps one connection for a whole scan, two requests per file.
constexpr std::size_t KeepAliveRequests = 100000;
constexpr time_t KeepAliveSeconds = 10;

const char* reasonPhrase(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 500:
        return "Internal Server Error";
    default:
        return "Error";
    }
}

// O_NOFOLLOW and the regular-file test guard against the tree changing
// between the path check and the open.
bool readRegularFile(const std::string& path, std::string* body)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info
    {
    };
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    body->clear();
    char buffer[65536];
    while (ok) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            ok = false;
        if (got <= 0)
            break;
        body->append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return ok;
}

// A request target could carry control characters (decoded or not) that
// would forge log lines; they are written as %XX.
std::string loggable(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

std::string errorPage(int status)
{
    const std::string title = std::to_string(status) + ' ' + reasonPhrase(status);
    return "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head>\n<body><h1>" + title +
           "</h1></body></html>\n";
}

struct StaticServer::Private
{
    std::string root;
    std::FILE* log = nullptr;
    std::mutex logMutex;
    httplib::Server server;

    void serve(const httplib::Request& request, httplib::Response& response)
    {
        const ResolvedPath resolved = resolveRequestPath(root, request.path);
        std::string body;
        if (resolved.verdict == PathVerdict::BadRequest) {
            response.status = 400;
        } else if (resolved.verdict == PathVerdict::NotFound ||
                   !readRegularFile(resolved.file, &body)) {
            response.status = 404;
        } else {
            response.status = 200;
            response.set_content(body, "text/plain");
        }
    }

    void writeLog(const httplib::Request& request, const httplib::Response& response)
    {
        const std::string& target = request.target.empty() ? request.path : request.target;
        const std::string line = loggable(request.method) + ' ' + loggable(target) + ' ' +
                                 std::to_string(response.status) + '\n';
        const std::lock_guard<std::mutex> lock(logMutex);
        std::fputs(line.c_str(), log);
        std::fflush(log);
    }
};

StaticServer::StaticServer(std::string root, std::FILE* log) : d(std::make_unique<Private>())
{
    d->root = std::move(root);
    d->log = log;
    d->server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        d->serve(request, response);
    });
    d->server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        response.set_content(errorPage(response.status), "text/html");
    });
    if (log) {
        d->server.set_logger(
            [this](const httplib::Request& request, const httplib::Response& response) {
                d->writeLog(request, response);
            });
    }
    // Answers go out at once: with Nagle's algorithm a small answer written in two
    // pieces waits for the client's delayed acknowledgement (about 40 ms a request).
    d->server.set_tcp_nodelay(true);
    d->server.set_keep_alive_max_count(KeepAliveRequests);
    d->server.set_keep_alive_timeout(KeepAliveSeconds);
}

StaticServer::~StaticServer() = default;

bool StaticServer::bind(const std::string& host, int port, std::string* error)
{
    if (port == 0) {
        m_port = d->server.bind_to_any_port(host);
        if (m_port > 0)
            return true;
    } else if (d->server.bind_to_port(host, port)) {
        m_port = port;
        return true;
    }
    *error = "cannot listen on " + host + " port " + std::to_string(port) +
             " (is the port in use, or the address not one of this machine?)";
    return false;
}

bool StaticServer::run()
{
    return d->server.listen_after_bind();
}

void StaticServer::stop()
{
    d->server.stop();
}

} // namespace reputation
