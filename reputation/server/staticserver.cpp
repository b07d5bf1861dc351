#include "reputation/server/staticserver.h"

#include "reputation/server/servepath.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string_view>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace reputation {

namespace {

using Clock = std::chrono::steady_clock;

// The scanner's requests are about a hundred bytes. A request line and
// headers beyond this are refused, so no client can make the server hold
// more of a request than this.
constexpr std::size_t MaxRequestBytes = 64 * 1024;
constexpr std::size_t MaxRequestLineBytes = 8 * 1024;

// Nothing the tree serves takes a request body; a small one is read and
// dropped, a larger one refused.
constexpr std::size_t MaxPayloadBytes = 16 * 1024;

// Bytes taken from a socket in one receive. A receive that fills it may have
// left more behind; one that does not has emptied the socket, so the next
// receive waits for the loop to report new bytes.
constexpr std::size_t ReceiveBytes = 64 * 1024;

// Answers to requests sent together are gathered up to this size and sent
// in one call; a larger file goes out in pieces of this size as the client
// takes them. Until they are out, no further request of that connection is
// read, so a client that does not read its answers holds no more than this.
constexpr std::size_t SendBytes = 64 * 1024;

// Receives or sends one connection makes before the others get their turn.
constexpr int TurnsPerConnection = 8;

constexpr int MaxEvents = 256;

// How long the listener rests after an accept failed for want of
// descriptors or memory, unless a connection closes first.
constexpr std::chrono::milliseconds AcceptRetry{100};

// After a request that could not be read the next one cannot be told from
// its leftovers; after a refused body, the body is still on its way.
bool endsConnection(int status)
{
    return status == 400 || status == 411 || status == 413 || status == 414;
}

const char* reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 500:
        return "Internal Server Error";
    default:
        return "Error";
    }
}

// A request target could carry control characters (decoded or not) that
// would forge log lines; they are written as %XX.
std::string loggable(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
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

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The path of a request target, without its query, %XX decoded (an encoded
// "/" or ".." is then what the path rules see). A "%" not followed by two
// hexadecimal digits stands for itself.
std::string decodedPath(std::string_view target)
{
    target = target.substr(0, target.find_first_of("?#"));
    std::string path;
    path.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == '%' && i + 2 < target.size()) {
            const int high = hexValue(target[i + 1]);
            const int low = hexValue(target[i + 2]);
            if (high >= 0 && low >= 0) {
                path += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        path += target[i];
    }
    return path;
}

bool isTokenChar(unsigned char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return isTokenChar(static_cast<unsigned char>(c));
    });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// What the server needs of a request's line and headers.
struct Request
{
    std::string_view method; ///< empty when the line could not be split
    std::string_view target;
    int error = 0; ///< the status refusing the request, or 0
    bool http10 = false;
    bool close = false;     ///< "Connection: close"
    bool keepAlive = false; ///< "Connection: keep-alive"
    bool transferCoding = false;
    bool expectContinue = false;
    bool hasLength = false;
    std::size_t contentLength = 0;
};

void readHeader(std::string_view name, std::string_view value, Request* request)
{
    if (equalsIgnoringCase(name, "Connection")) {
        while (!value.empty()) {
            const std::size_t comma = std::min(value.find(','), value.size());
            const std::string_view option = trimmed(value.substr(0, comma));
            if (equalsIgnoringCase(option, "close"))
                request->close = true;
            else if (equalsIgnoringCase(option, "keep-alive"))
                request->keepAlive = true;
            value.remove_prefix(std::min(comma + 1, value.size()));
        }
    } else if (equalsIgnoringCase(name, "Content-Length")) {
        // Digits only, and one length: a body whose end is unclear would
        // turn into a request of its own.
        if (value.empty() || value.size() > 18 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            request->error = 400;
            return;
        }
        std::size_t length = 0;
        for (char c : value)
            length = length * 10 + std::size_t(c - '0');
        if (request->hasLength && request->contentLength != length)
            request->error = 400;
        request->hasLength = true;
        request->contentLength = length;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
        request->transferCoding = true;
    } else if (equalsIgnoringCase(name, "Expect")) {
        request->expectContinue = equalsIgnoringCase(value, "100-continue");
    }
}

// Parses a request's line and headers, `head` ending before the blank line.
Request parseHead(std::string_view head)
{
    Request request;
    const std::size_t lineEnd = std::min(head.find("\r\n"), head.size());
    const std::string_view line = head.substr(0, lineEnd);
    if (line.size() > MaxRequestLineBytes) {
        request.error = 414;
        return request;
    }
    const std::size_t firstSpace = line.find(' ');
    if (firstSpace == std::string_view::npos) {
        request.error = 400;
        return request;
    }
    const std::size_t secondSpace = line.find(' ', firstSpace + 1);
    request.method = line.substr(0, firstSpace);
    request.target = line.substr(firstSpace + 1, secondSpace == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : secondSpace - firstSpace - 1);
    const std::string_view version =
        secondSpace == std::string_view::npos ? std::string_view() : line.substr(secondSpace + 1);
    request.http10 = version == "HTTP/1.0";
    if (!isToken(request.method) || request.target.empty() ||
        (version != "HTTP/1.1" && !request.http10)) {
        request.error = 400;
        return request;
    }
    std::size_t start = lineEnd + 2;
    while (start < head.size() && request.error == 0) {
        const std::size_t end = std::min(head.find("\r\n", start), head.size());
        const std::string_view field = head.substr(start, end - start);
        start = end + 2;
        // A name must be a token right up to its colon: no space before it,
        // and no line folded onto the one before.
        const std::size_t colon = field.find(':');
        if (colon == std::string_view::npos || !isToken(field.substr(0, colon))) {
            request.error = 400;
            break;
        }
        readHeader(field.substr(0, colon), trimmed(field.substr(colon + 1)), &request);
    }
    return request;
}

// Where a connection is, which says which of its deadlines runs.
enum class Phase
{
    Reading, ///< a request (or, on a new connection, the first byte) is awaited
    Idle,    ///< between requests, for at most the keep-alive time
    Writing, ///< the client does not take its answers fast enough
    Closing, ///< the last answer is out; what still comes is dropped until the end
};

struct Connection
{
    explicit Connection(int socket) : fd(socket) {}
    ~Connection()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd;
    Phase phase = Phase::Reading;
    Clock::time_point deadline;
    // Its place in the list of its phase's deadlines.
    Connection* previous = nullptr;
    Connection* next = nullptr;

    std::string in;          ///< the start of a request not complete yet
    std::size_t scanned = 0; ///< bytes of `in` searched for the end of the headers
    std::size_t discard = 0; ///< body bytes still to drop

    std::string out;      ///< answers not sent yet
    std::size_t sent = 0; ///< bytes of `out` already sent
    FileHandle file;      ///< a large file being sent piece by piece
    std::size_t fileLeft = 0;

    std::size_t served = 0;
    bool http10 = false;     ///< the request being answered is HTTP/1.0
    bool readable = false;   ///< the socket may hold unread bytes
    bool writable = true;    ///< the socket took everything it was last given
    bool hangUp = false;     ///< the end of the client's bytes is on its way
    bool peerClosed = false; ///< the client sent its last byte
    bool lastAnswer = false; ///< the connection ends once the answers are out
    bool queued = false;
    bool dead = false;
};

// The connections of one phase in the order of their deadlines. Each phase
// has one time limit, so a connection entering the phase has the latest
// deadline of all and goes to the end.
class DeadlineList
{
public:
    void append(Connection* c)
    {
        c->previous = m_tail;
        c->next = nullptr;
        (m_tail ? m_tail->next : m_head) = c;
        m_tail = c;
    }
    void remove(Connection* c)
    {
        (c->previous ? c->previous->next : m_head) = c->next;
        (c->next ? c->next->previous : m_tail) = c->previous;
        c->previous = c->next = nullptr;
    }
    Connection* front() const { return m_head; }

private:
    Connection* m_head = nullptr;
    Connection* m_tail = nullptr;
};

} // namespace

std::string errorPage(int status)
{
    const std::string title = std::to_string(status) + ' ' + reasonPhrase(status);
    return "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head>\n<body><h1>" + title +
           "</h1></body></html>\n";
}

class StaticServer::Loop
{
public:
    Loop(std::string root, std::FILE* log, const ServerLimits& limits)
        : m_root(std::move(root)), m_log(log), m_limits(limits),
          m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          m_scratch(new char[ReceiveBytes])
    {
        m_limits.keepAliveRequests = std::max<std::size_t>(1, m_limits.keepAliveRequests);
        m_limits.maxConnections = std::max<std::size_t>(1, m_limits.maxConnections);
        m_keepAliveHeader =
            "Keep-Alive: timeout=" +
            std::to_string(
                std::chrono::ceil<std::chrono::seconds>(m_limits.keepAliveTimeout).count()) +
            ", max=" + std::to_string(m_limits.keepAliveRequests) + "\r\n";
    }

    ~Loop()
    {
        closeAll();
        for (int fd : {m_listener, m_epoll, m_wake}) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    bool bind(const std::string& host, int port, int* boundPort)
    {
        addrinfo hints{};
        hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
            return false;
        const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int yes = 1;
        const bool ok =
            fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
            ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0;
        ::freeaddrinfo(found);
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (!ok || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        *boundPort = ntohs(address.ss_family == AF_INET6
                               ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                               : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
        if (m_listener >= 0)
            ::close(m_listener);
        m_listener = fd;
        return true;
    }

    bool run()
    {
        if (m_listener < 0 || m_epoll < 0 || m_wake < 0)
            return false;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = &m_wake;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) != 0)
            return false;
        event.data.ptr = &m_listener;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listener, &event) != 0)
            return false;
        m_listening = true;

        bool ok = true;
        epoll_event events[MaxEvents];
        m_now = Clock::now();
        while (!m_stopping.load()) {
            flushLog();
            const int ready =
                ::epoll_wait(m_epoll, events, MaxEvents, m_ready.empty() ? waitTime() : 0);
            if (ready < 0 && errno != EINTR) {
                ok = false;
                break;
            }
            m_now = Clock::now();
            for (int i = 0; i < ready; ++i)
                dispatch(events[i]);
            serveReady();
            expire();
            m_dead.clear();
        }
        closeAll();
        flushLog();
        return ok;
    }

    void stop()
    {
        m_stopping = true;
        const std::uint64_t one = 1;
        // The counter cannot overflow from stop() alone; a failure leaves
        // the flag, which the loop sees at its next wake.
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    }

private:
    enum class Sent
    {
        All,
        Blocked,
        Later, ///< a large file has more to go, after the others' turn
        Failed,
    };

    DeadlineList& listOf(Phase phase)
    {
        switch (phase) {
        case Phase::Idle:
            return m_idle;
        case Phase::Writing:
            return m_writing;
        case Phase::Reading:
        case Phase::Closing:
            break;
        }
        return m_reading;
    }

    std::chrono::milliseconds timeOf(Phase phase) const
    {
        switch (phase) {
        case Phase::Idle:
            return m_limits.keepAliveTimeout;
        case Phase::Writing:
            return m_limits.writeTimeout;
        case Phase::Reading:
        case Phase::Closing:
            break;
        }
        return m_limits.readTimeout;
    }

    // Moves `c` to `phase`; its deadline starts anew unless it stays where it
    // is (and `restart` is not asked).
    void setPhase(Connection& c, Phase phase, bool restart = false)
    {
        if (c.phase == phase && !restart)
            return;
        listOf(c.phase).remove(&c);
        c.phase = phase;
        c.deadline = m_now + timeOf(phase);
        listOf(phase).append(&c);
    }

    // Milliseconds until the next deadline, -1 for none.
    int waitTime() const
    {
        Clock::time_point next = Clock::time_point::max();
        for (const DeadlineList* list : {&m_reading, &m_idle, &m_writing}) {
            if (list->front())
                next = std::min(next, list->front()->deadline);
        }
        if (!m_listening && m_acceptRetry)
            next = std::min(next, m_acceptRetryAt);
        if (next == Clock::time_point::max())
            return -1;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        return static_cast<int>(std::clamp<long long>(wait.count(), 0, 24 * 3600 * 1000));
    }

    void dispatch(const epoll_event& event)
    {
        if (event.data.ptr == &m_wake) {
            m_stopping = true;
            return;
        }
        if (event.data.ptr == &m_listener) {
            acceptConnections();
            return;
        }
        auto* c = static_cast<Connection*>(event.data.ptr);
        if (c->dead)
            return;
        if (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            c->readable = true;
        if (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            c->hangUp = true;
        if (event.events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
            c->writable = true;
        queue(*c);
    }

    void queue(Connection& c)
    {
        if (!c.queued) {
            c.queued = true;
            m_ready.push_back(&c);
        }
    }

    void serveReady()
    {
        std::vector<Connection*> ready;
        ready.swap(m_ready);
        for (Connection* c : ready) {
            c->queued = false;
            if (!c->dead)
                serve(*c);
        }
        // Kept for the next round, so that it need not grow again.
        if (m_ready.empty()) {
            ready.clear();
            m_ready.swap(ready);
        }
    }

    void acceptConnections()
    {
        // Level-triggered: connections left waiting are reported again.
        for (int accepted = 0; accepted < 64; ++accepted) {
            bool madeRoom = false;
            if (m_open >= m_limits.maxConnections) {
                Connection* idle = m_idle.front();
                if (!idle) {
                    pauseListener(false);
                    return;
                }
                // A connection waits: the one idle longest gives way to it.
                close(*idle);
                madeRoom = true;
            }
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    pauseListener(true); // out of descriptors or memory
                return;
            }
            // Answers go out at once: with Nagle's algorithm a small answer
            // waits for the client's delayed acknowledgement.
            const int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            auto* c = new Connection(fd);
            epoll_event event{};
            // Edge-triggered: a report means new bytes or new room, so the
            // loop never asks a socket that has nothing.
            event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            event.data.ptr = c;
            if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
                delete c;
                continue;
            }
            ++m_open;
            c->deadline = m_now + m_limits.readTimeout;
            m_reading.append(c);
            if (madeRoom)
                return;
        }
    }

    void pauseListener(bool retryLater)
    {
        if (m_listening) {
            epoll_event event{};
            event.data.ptr = &m_listener;
            ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listener, &event);
            m_listening = false;
        }
        m_acceptRetry = retryLater;
        m_acceptRetryAt = m_now + AcceptRetry;
    }

    void resumeListener()
    {
        if (m_listening || m_listener < 0)
            return;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = &m_listener;
        m_listening = ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listener, &event) == 0;
        m_acceptRetry = false;
    }

    void close(Connection& c)
    {
        if (c.dead)
            return;
        listOf(c.phase).remove(&c);
        ::close(c.fd);
        c.fd = -1;
        c.dead = true;
        --m_open;
        if (c.queued)
            m_ready.erase(std::find(m_ready.begin(), m_ready.end(), &c));
        // Freed after this round: events of this round may still name it.
        m_dead.emplace_back(&c);
        resumeListener();
    }

    void closeAll()
    {
        for (DeadlineList* list : {&m_reading, &m_idle, &m_writing}) {
            while (Connection* c = list->front())
                close(*c);
        }
        m_dead.clear();
        m_ready.clear();
    }

    void expire()
    {
        while (Connection* c = m_reading.front()) {
            if (c->deadline > m_now)
                break;
            if (c->phase == Phase::Closing)
                close(*c);
            else
                cutOff(*c);
        }
        for (DeadlineList* list : {&m_idle, &m_writing}) {
            while (Connection* c = list->front()) {
                if (c->deadline > m_now)
                    break;
                close(*c);
            }
        }
        if (!m_listening && m_acceptRetry && m_acceptRetryAt <= m_now)
            resumeListener();
    }

    static bool hasOutput(const Connection& c) { return c.sent < c.out.size() || c.file.valid(); }

    // Does what `c` can do now: sends its answers, answers the requests it
    // holds, and receives more when it has no complete request left.
    void serve(Connection& c)
    {
        if (c.phase == Phase::Closing) {
            drop(c);
            return;
        }
        bool answered = false;
        for (int turn = 0;;) {
            if (hasOutput(c)) {
                if (!c.writable) {
                    setPhase(c, Phase::Writing);
                    return;
                }
                switch (send(c)) {
                case Sent::Failed:
                    close(c);
                    return;
                case Sent::Blocked:
                    c.writable = false;
                    setPhase(c, Phase::Writing);
                    return;
                case Sent::Later:
                    setPhase(c, Phase::Writing);
                    queue(c);
                    return;
                case Sent::All:
                    break;
                }
                ++turn;
            }
            if (c.lastAnswer && !hasOutput(c)) {
                finish(c);
                return;
            }
            if (!c.in.empty()) {
                const std::size_t used = consume(c, c.in.data(), c.in.size(), &answered);
                c.in.erase(0, used);
            }
            if (hasOutput(c) || c.lastAnswer) {
                if (turn < TurnsPerConnection)
                    continue;
                // Answers wait for the next round: their time runs.
                if (hasOutput(c))
                    setPhase(c, Phase::Writing);
                queue(c);
                return;
            }
            if (!c.readable || c.peerClosed)
                break;
            if (turn++ >= TurnsPerConnection) {
                queue(c);
                return;
            }
            const ssize_t got = ::recv(c.fd, m_scratch.get(), ReceiveBytes, 0);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    close(c);
                    return;
                }
                c.readable = false;
                break;
            }
            // A short receive emptied the socket, unless the client's end
            // came with the bytes: that is only seen by one receive more.
            if (static_cast<std::size_t>(got) < ReceiveBytes && !c.hangUp)
                c.readable = false;
            if (got == 0) {
                c.peerClosed = true;
                break;
            }
            if (c.phase == Phase::Idle)
                setPhase(c, Phase::Reading);
            if (c.in.empty()) {
                // Most requests come whole: they are answered from the
                // receive buffer, and only a rest is kept.
                const std::size_t size = static_cast<std::size_t>(got);
                const std::size_t used = consume(c, m_scratch.get(), size, &answered);
                c.in.assign(m_scratch.get() + used, size - used);
            } else {
                c.in.append(m_scratch.get(), static_cast<std::size_t>(got));
            }
        }
        if (c.peerClosed) {
            cutOff(c);
            return;
        }
        if (!c.in.empty() || c.discard > 0 || (c.served == 0 && c.phase == Phase::Reading))
            setPhase(c, Phase::Reading, answered);
        else
            setPhase(c, Phase::Idle);
    }

    // Answers the complete requests at the start of `data` (until the
    // answers gathered are enough for one send); the bytes used.
    std::size_t consume(Connection& c, const char* data, std::size_t size, bool* answered)
    {
        std::size_t pos = 0;
        while (pos < size && !c.lastAnswer && !c.file.valid() &&
               c.out.size() - c.sent < SendBytes) {
            if (c.discard > 0) {
                const std::size_t dropped = std::min(c.discard, size - pos);
                pos += dropped;
                c.discard -= dropped;
                continue;
            }
            if (c.scanned == 0) {
                // Blank lines before a request line are allowed.
                while (pos < size && (data[pos] == '\r' || data[pos] == '\n'))
                    ++pos;
                if (pos == size)
                    break;
            }
            const std::string_view window(data + pos, std::min(size - pos, MaxRequestBytes));
            // Searched from where the last search stopped, so that a request
            // sent a byte at a time costs no more than one sent whole.
            const std::size_t from = c.scanned >= 3 ? c.scanned - 3 : 0;
            const std::size_t end = window.find("\r\n\r\n", from);
            if (end == std::string_view::npos &&
                window.find("\n\n", from) != std::string_view::npos) {
                // Lines ended by a bare LF: not a request this server reads.
                c.scanned = 0;
                Request request = parseHead(window.substr(0, window.find('\n')));
                request.error = 400;
                answer(c, request, 0);
                break;
            }
            if (end == std::string_view::npos) {
                c.scanned = window.size();
                if (window.size() < MaxRequestBytes)
                    break;
                c.scanned = 0;
                tooLarge(c, window);
                break;
            }
            const Request request = parseHead(window.substr(0, end));
            pos += end + 4;
            c.scanned = 0;
            answer(c, request, size - pos);
            *answered = true;
        }
        return pos;
    }

    // A request whose line and headers do not end within the limit.
    void tooLarge(Connection& c, std::string_view start)
    {
        const std::size_t lineEnd = start.find("\r\n");
        if (lineEnd == std::string_view::npos) {
            // Not even a request line: nothing to answer.
            c.lastAnswer = true;
            return;
        }
        Request request = parseHead(start.substr(0, lineEnd));
        if (request.error == 0)
            request.error = 400;
        answer(c, request, 0);
    }

    // The client stopped sending (it closed, or its read time ran out) in
    // the middle of a request: one whose line came is answered 400.
    void cutOff(Connection& c)
    {
        std::string_view rest(c.in);
        while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n'))
            rest.remove_prefix(1);
        const std::size_t lineEnd = rest.find("\r\n");
        if (c.discard > 0 || lineEnd == std::string_view::npos) {
            close(c);
            return;
        }
        Request request = parseHead(rest.substr(0, lineEnd));
        if (request.error == 0)
            request.error = 400;
        answer(c, request, 0);
        c.in.clear();
        c.lastAnswer = true;
        serve(c);
    }

    // `keepOpen`: the connection stays open after this answer (an HTTP/1.0
    // client is told so, since it expects the end otherwise).
    void appendHead(Connection& c, int status, std::size_t length, bool keepOpen, bool html)
    {
        std::string& out = c.out;
        out += "HTTP/1.1 ";
        out += std::to_string(status);
        out += ' ';
        out += reasonPhrase(status);
        out += "\r\n";
        if (status == 405)
            out += "Allow: GET, HEAD\r\n";
        if (!keepOpen)
            out += "Connection: close\r\n";
        else if (c.http10)
            out += "Connection: keep-alive\r\n";
        out += "Content-Length: ";
        out += std::to_string(length);
        out += html ? "\r\nContent-Type: text/html\r\n" : "\r\nContent-Type: text/plain\r\n";
        if (keepOpen)
            out += m_keepAliveHeader;
        out += "\r\n";
    }

    // Adds the answer to `request` to the connection's output. `buffered`:
    // the bytes after the request already received.
    void answer(Connection& c, const Request& request, std::size_t buffered)
    {
        ++c.served;
        c.http10 = request.http10;
        int status = request.error;
        if (status == 0 && request.transferCoding)
            status = 411; // a chunked body has no length to drop it by
        if (status == 0 && request.contentLength > MaxPayloadBytes)
            status = 413;
        const bool head = request.method == "HEAD";
        if (status == 0 && request.method != "GET" && !head)
            status = 405;
        RequestFile found;
        if (status == 0) {
            found = openRequestPath(m_root, decodedPath(request.target));
            status = found.verdict == PathVerdict::Serve        ? 200
                     : found.verdict == PathVerdict::BadRequest ? 400
                                                                : 404;
        }
        const bool keepOpen =
            !endsConnection(status) &&
            (request.http10 ? request.keepAlive && !request.close : !request.close) &&
            c.served < m_limits.keepAliveRequests;
        if (!keepOpen) {
            c.lastAnswer = true;
        } else if (request.contentLength > 0) {
            if (request.expectContinue && !request.http10 && buffered < request.contentLength)
                c.out += "HTTP/1.1 100 Continue\r\n\r\n";
            c.discard = request.contentLength;
        }

        if (status == 200 && !appendFile(c, std::move(found), head, keepOpen))
            status = 404;
        if (status != 200) {
            const std::string& page = pageFor(status);
            appendHead(c, status, page.size(), keepOpen, true);
            if (!head)
                c.out += page;
        }
        log(request.method, request.target, status);
    }

    // The 200 answer with the file's bytes; false when the file cannot be
    // read after all.
    bool appendFile(Connection& c, RequestFile found, bool head, bool keepOpen)
    {
        const std::size_t size = found.size;
        const std::size_t headStart = c.out.size();
        appendHead(c, 200, size, keepOpen, false);
        if (head)
            return true;
        if (size > SendBytes) {
            c.file = std::move(found.file);
            c.fileLeft = size;
            return true;
        }
        // One read to the end: a regular file gives less than asked only at
        // its end, so the byte more shows whether it grew since its size was
        // taken.
        const std::size_t bodyStart = c.out.size();
        c.out.resize(bodyStart + size + 1);
        ssize_t got = ::read(found.file.get(), c.out.data() + bodyStart, size + 1);
        if (got == static_cast<ssize_t>(size)) {
            c.out.resize(bodyStart + size);
            return true;
        }
        // Changed since its size was taken: the bytes it has now, to its end.
        std::string bytes;
        if (got > 0)
            bytes.assign(c.out, bodyStart, static_cast<std::size_t>(got));
        c.out.resize(headStart);
        if (got < 0)
            return false;
        while (got > static_cast<ssize_t>(size)) {
            char chunk[16384];
            const ssize_t more = ::read(found.file.get(), chunk, sizeof chunk);
            if (more < 0)
                return false;
            if (more == 0)
                break;
            got += more;
            bytes.append(chunk, static_cast<std::size_t>(more));
        }
        appendHead(c, 200, bytes.size(), keepOpen, false);
        c.out += bytes;
        return true;
    }

    const std::string& pageFor(int status)
    {
        for (const auto& [known, page] : m_pages) {
            if (known == status)
                return page;
        }
        m_pages.emplace_back(status, errorPage(status));
        return m_pages.back().second;
    }

    Sent send(Connection& c)
    {
        for (int pieces = 0;; ++pieces) {
            if (c.sent < c.out.size()) {
                const ssize_t n =
                    ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::Blocked : Sent::Failed;
                }
                c.sent += static_cast<std::size_t>(n);
                // Less taken than given: the socket is full until the loop
                // reports room.
                if (c.sent < c.out.size())
                    return Sent::Blocked;
                c.out.clear();
                c.sent = 0;
                if (c.out.capacity() > 4 * SendBytes)
                    std::string().swap(c.out);
            }
            if (!c.file.valid())
                return Sent::All;
            if (pieces >= TurnsPerConnection)
                return Sent::Later;
            const std::size_t piece = std::min(c.fileLeft, SendBytes);
            c.out.resize(piece);
            const ssize_t got = ::read(c.file.get(), c.out.data(), piece);
            // A file that shrank cannot give the length already promised.
            if (got <= 0)
                return Sent::Failed;
            c.out.resize(static_cast<std::size_t>(got));
            c.fileLeft -= static_cast<std::size_t>(got);
            if (c.fileLeft == 0)
                c.file.reset();
        }
    }

    // The last answer is out: the server's side ends, and what the client
    // still sends is dropped until it closes its side, so that its last
    // answer is not lost to a reset.
    void finish(Connection& c)
    {
        if (c.peerClosed) {
            close(c);
            return;
        }
        ::shutdown(c.fd, SHUT_WR);
        c.in.clear();
        c.discard = 0;
        setPhase(c, Phase::Closing);
        drop(c);
    }

    void drop(Connection& c)
    {
        for (int turn = 0; c.readable && turn < TurnsPerConnection; ++turn) {
            const ssize_t got = ::recv(c.fd, m_scratch.get(), ReceiveBytes, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                c.readable = false;
                return;
            }
            if (got <= 0) {
                close(c);
                return;
            }
            // A short receive emptied the socket, unless the client's end
            // came with the bytes: that is only seen by one receive more.
            if (static_cast<std::size_t>(got) < ReceiveBytes && !c.hangUp)
                c.readable = false;
        }
        if (c.readable)
            queue(c);
    }

    void log(std::string_view method, std::string_view target, int status)
    {
        if (!m_log)
            return;
        const std::string line =
            loggable(method) + ' ' + loggable(target) + ' ' + std::to_string(status) + '\n';
        std::fputs(line.c_str(), m_log);
        m_logPending = true;
    }

    // Once per round of the loop rather than per line.
    void flushLog()
    {
        if (m_logPending)
            std::fflush(m_log);
        m_logPending = false;
    }

    const std::string m_root;
    std::FILE* const m_log;
    ServerLimits m_limits;
    std::string m_keepAliveHeader;
    std::vector<std::pair<int, std::string>> m_pages;

    int m_listener = -1;
    int m_epoll;
    int m_wake;
    std::atomic<bool> m_stopping{false};
    bool m_listening = false;
    bool m_acceptRetry = false;
    Clock::time_point m_acceptRetryAt;
    bool m_logPending = false;

    Clock::time_point m_now;
    std::unique_ptr<char[]> m_scratch;
    std::size_t m_open = 0;
    DeadlineList m_reading; ///< also the connections closing
    DeadlineList m_idle;
    DeadlineList m_writing;
    std::vector<Connection*> m_ready;
    std::vector<std::unique_ptr<Connection>> m_dead;
};

StaticServer::StaticServer(std::string root, std::FILE* log, const ServerLimits& limits)
    : d(std::make_unique<Loop>(std::move(root), log, limits))
{}

StaticServer::~StaticServer() = default;

bool StaticServer::bind(const std::string& host, int port, std::string* error)
{
    if (d->bind(host, port, &m_port))
        return true;
    *error = "cannot listen on " + host + " port " + std::to_string(port) +
             " (is the port in use, or the address not one of this machine?)";
    return false;
}

bool StaticServer::run()
{
    return d->run();
}

void StaticServer::stop()
{
    d->stop();
}

} // namespace reputation
