#include "reputation/staticserver.h"

#include "platform/textfile.h"
#include "reputation/servepath.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <httplib.h>
#include <limits>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace reputation {

namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices this long, so that a worker notices a stopping
// server, and an idle connection notices others waiting, soon enough.
constexpr std::chrono::milliseconds WaitSlice{50};

// The scanner's requests are about a hundred bytes. Without a cap, a client
// could send a request line or headers of any length for as long as the read
// deadline lets it, and the server would hold all of it in memory.
constexpr std::size_t MaxRequestBytes = 64 * 1024;

// Nothing the tree serves takes a request body.
constexpr std::size_t MaxPayloadBytes = 16 * 1024;

// The status of the answer a worker wrote last. After a request that could
// not be read the next one cannot be told from its leftovers, so such an
// answer ends the connection.
thread_local int lastStatus = 0;

bool endsConnection(int status)
{
    return status == 400 || status == 413 || status == 414 || status == 431;
}

const char* reasonPhrase(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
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

// Reads the file whose size was `expected` when it was opened; a file that
// has grown since is read on to its end.
bool readWhole(int fd, std::size_t expected, std::string* body)
{
    QByteArray bytes;
    if (!platform::readToEnd(fd, &bytes, nullptr, std::numeric_limits<qint64>::max(),
                             qint64(expected)))
        return false;
    body->assign(bytes.constData(), std::size_t(bytes.size()));
    return true;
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

struct SocketAddress
{
    bool known = false;
    std::string ip;
    int port = 0;
};

void addressOf(int fd, bool peer, SocketAddress& out)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    out.known = true;
    if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0)
        return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        out.port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        out.port = ntohs(v6->sin6_port);
    }
    out.ip = text;
}

// The workers that serve connections. A connection keeps its worker from
// its first request to its last, so workers are started as connections come
// (up to the limit) instead of all at once, and the pool tells whether any
// connection is waiting for one.
class WorkerPool final : public httplib::TaskQueue
{
public:
    explicit WorkerPool(std::size_t maxWorkers) : m_maxWorkers(std::max<std::size_t>(1, maxWorkers))
    {}
    ~WorkerPool() override { shutdown(); }

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void enqueue(std::function<void()> task) override
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_tasks.push_back(std::move(task));
            if (m_tasks.size() > m_idle && m_threads.size() < m_maxWorkers && !m_outOfThreads) {
                try {
                    m_threads.emplace_back([this] { work(); });
                } catch (const std::system_error&) {
                    // The task waits for a worker that runs, as at the limit.
                    m_outOfThreads = true;
                }
            }
            updateWaiting();
        }
        m_wake.notify_one();
    }

    void shutdown() override
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (std::thread& thread : m_threads) {
            if (thread.joinable())
                thread.join();
        }
    }

    /// True while accepted connections wait for a worker to finish with
    /// another connection. A worker that is only starting does not count:
    /// connections must not be closed for a wait of a moment.
    bool hasWaiting() const { return m_waiting.load(std::memory_order_relaxed) > 0; }

private:
    void updateWaiting()
    {
        const bool atLimit = m_threads.size() >= m_maxWorkers || m_outOfThreads;
        m_waiting = atLimit && m_tasks.size() > m_idle ? m_tasks.size() - m_idle : 0;
    }

    void work()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            ++m_idle;
            updateWaiting();
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            --m_idle;
            // Queued connections are still run when stopping: each must be
            // closed, and each sees at once that the server stops.
            if (m_tasks.empty())
                return;
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            updateWaiting();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    const std::size_t m_maxWorkers;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::thread> m_threads;
    std::size_t m_idle = 0;
    std::atomic<std::size_t> m_waiting{0};
    bool m_outOfThreads = false;
    bool m_stopping = false;
};

// One client connection as the request parser sees it. Reads are buffered
// and bounded by the request's deadline and size; the answer is gathered
// and sent in one piece, since sending status line, headers and body one by
// one cost a third of the server's time.
class Connection final : public httplib::Stream
{
public:
    Connection(int fd, const ServerLimits& limits, const std::atomic<int>& listener)
        : m_fd(fd), m_limits(limits), m_listener(listener)
    {}

    /// Makes ready for the next request: true when it may be read. The
    /// first request's bytes are waited for while it is read; between
    /// requests the connection waits at most the keep-alive time, and only
    /// one short slice while `pool` has connections waiting for a worker.
    bool awaitRequest(bool first, const WorkerPool* pool)
    {
        if (!first && !awaitNextRequest(pool))
            return false;
        m_readDeadline = Clock::now() + m_limits.readTimeout;
        m_requestBytesLeft = MaxRequestBytes;
        m_writing = false;
        return true;
    }

    /// Sends the answer gathered so far within the write deadline.
    bool flush()
    {
        if (m_out.empty())
            return true;
        if (!m_writing) {
            m_writeDeadline = Clock::now() + m_limits.writeTimeout;
            m_writing = true;
        }
        std::size_t sent = 0;
        bool ok = true;
        while (ok && sent < m_out.size()) {
            const ssize_t n =
                ::send(m_fd, m_out.data() + sent, m_out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0)
                sent += static_cast<std::size_t>(n);
            else if (errno == EAGAIN || errno == EWOULDBLOCK)
                ok = waitFor(POLLOUT, m_writeDeadline);
            else
                ok = errno == EINTR;
        }
        m_out.clear();
        return ok;
    }

    bool is_readable() const override
    {
        return m_inBegin < m_inEnd || waitFor(POLLIN, m_readDeadline);
    }
    bool is_writable() const override { return true; }

    ssize_t read(char* ptr, size_t size) override
    {
        if (m_requestBytesLeft == 0)
            return -1;
        if (m_inBegin == m_inEnd) {
            // An interim answer (100 Continue) must be out before the
            // client sends more.
            if (!flush())
                return -1;
            const ssize_t got = fill(m_readDeadline);
            if (got <= 0)
                return got;
        }
        const std::size_t n = std::min({size, m_inEnd - m_inBegin, m_requestBytesLeft});
        std::memcpy(ptr, m_in + m_inBegin, n);
        m_inBegin += n;
        m_requestBytesLeft -= n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        m_out.append(ptr, size);
        return static_cast<ssize_t>(size);
    }

    // Asked for on every request; they cannot change while it is open.
    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        if (!m_peer.known)
            addressOf(m_fd, true, m_peer);
        ip = m_peer.ip;
        port = m_peer.port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        if (!m_local.known)
            addressOf(m_fd, false, m_local);
        ip = m_local.ip;
        port = m_local.port;
    }
    socket_t socket() const override { return m_fd; }

private:
    bool stopping() const { return m_listener.load() == INVALID_SOCKET; }

    bool awaitNextRequest(const WorkerPool* pool)
    {
        if (m_inBegin < m_inEnd)
            return true;
        const Clock::time_point idleEnd = Clock::now() + m_limits.keepAliveTimeout;
        // A client in the middle of its work gets one slice to send its next
        // request before it gives way to a waiting connection.
        bool gaveSlice = false;
        for (;;) {
            const ssize_t got = fill(Clock::now());
            if (got != -1 || errno != ETIMEDOUT)
                return got > 0;
            if (stopping() || Clock::now() >= idleEnd || (gaveSlice && pool && pool->hasWaiting()))
                return false;
            pollfd entry{m_fd, POLLIN, 0};
            const auto slice = std::min<Clock::duration>(WaitSlice, idleEnd - Clock::now());
            const auto sliceMs = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
            if (::poll(&entry, 1, static_cast<int>(std::max<long>(0, sliceMs))) < 0 &&
                errno != EINTR)
                return false;
            gaveSlice = true;
        }
    }

    // Receives into the empty input buffer, waiting until `deadline`. The
    // byte count, 0 at the end of the input, or -1 (errno ETIMEDOUT when
    // the deadline passed or the server stops).
    ssize_t fill(Clock::time_point deadline)
    {
        m_inBegin = m_inEnd = 0;
        for (;;) {
            const ssize_t got = ::recv(m_fd, m_in, sizeof m_in, MSG_DONTWAIT);
            if (got >= 0) {
                m_inEnd = static_cast<std::size_t>(got);
                return got;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return -1;
            if (!waitFor(POLLIN, deadline)) {
                errno = ETIMEDOUT;
                return -1;
            }
        }
    }

    // Polls for `events` until `deadline`, in slices. True when the socket
    // is ready (or has failed, which the next call reports).
    bool waitFor(short events, Clock::time_point deadline) const
    {
        for (;;) {
            if (stopping())
                return false;
            const Clock::time_point now = Clock::now();
            if (now >= deadline)
                return false;
            const auto slice = std::min<Clock::duration>(WaitSlice, deadline - now);
            const auto sliceMs = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
            pollfd entry{m_fd, events, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(sliceMs));
            if (ready > 0)
                return true;
            if (ready < 0 && errno != EINTR)
                return false;
        }
    }

    const int m_fd;
    const ServerLimits& m_limits;
    const std::atomic<int>& m_listener;
    char m_in[16384];
    std::size_t m_inBegin = 0;
    std::size_t m_inEnd = 0;
    std::size_t m_requestBytesLeft = 0;
    Clock::time_point m_readDeadline;
    Clock::time_point m_writeDeadline;
    bool m_writing = false;
    std::string m_out;
    mutable SocketAddress m_peer;
    mutable SocketAddress m_local;
};

} // namespace

std::string errorPage(int status)
{
    const std::string title = std::to_string(status) + ' ' + reasonPhrase(status);
    return "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head>\n<body><h1>" + title +
           "</h1></body></html>\n";
}

// cpp-httplib parses requests and writes answers; the connections are this
// server's own, so that every wait on a client has a deadline and an idle
// connection gives its worker up to a waiting one.
class StaticServer::Server final : public httplib::Server
{
public:
    Server(std::string root, std::FILE* log, const ServerLimits& limits)
        : m_root(std::move(root)), m_log(log), m_limits(limits)
    {
        m_limits.keepAliveRequests = std::max<std::size_t>(1, m_limits.keepAliveRequests);
        new_task_queue = [this] {
            auto* pool = new WorkerPool(m_limits.workers);
            m_pool = pool;
            return pool;
        };
        Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            serve(request, response);
        });
        set_error_handler([](const httplib::Request&, httplib::Response& response) {
            response.set_content(errorPage(response.status), "text/html");
        });
        set_logger([this](const httplib::Request& request, const httplib::Response& response) {
            lastStatus = response.status;
            if (m_log)
                writeLog(request, response);
        });
        // Answers go out at once: with Nagle's algorithm a small answer waits
        // for the client's delayed acknowledgement (about 40 ms a request).
        set_tcp_nodelay(true);
        set_payload_max_length(MaxPayloadBytes);
        // Only for the Keep-Alive header the answers carry; the waits
        // themselves are the connection's.
        set_keep_alive_max_count(m_limits.keepAliveRequests);
        set_keep_alive_timeout(static_cast<time_t>(
            std::chrono::ceil<std::chrono::seconds>(m_limits.keepAliveTimeout).count()));
    }

private:
    bool process_and_close_socket(socket_t sock) override
    {
        bool ok = true;
        {
            Connection connection(sock, m_limits, svr_sock_);
            for (std::size_t served = 0; served < m_limits.keepAliveRequests; ++served) {
                if (!connection.awaitRequest(served == 0, m_pool.load()))
                    break;
                const bool last = served + 1 == m_limits.keepAliveRequests;
                bool closed = false;
                lastStatus = 0;
                ok = process_request(connection, last, closed, nullptr);
                ok = connection.flush() && ok;
                if (!ok || closed || endsConnection(lastStatus))
                    break;
            }
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    void serve(const httplib::Request& request, httplib::Response& response)
    {
        RequestFile found = openRequestPath(m_root, request.path);
        std::string body;
        if (found.verdict == PathVerdict::BadRequest) {
            response.status = 400;
        } else if (found.verdict == PathVerdict::NotFound ||
                   !readWhole(found.file.get(), found.size, &body)) {
            response.status = 404;
        } else {
            response.status = 200;
            response.body = std::move(body);
            response.set_header("Content-Type", "text/plain");
        }
    }

    void writeLog(const httplib::Request& request, const httplib::Response& response)
    {
        const std::string& target = request.target.empty() ? request.path : request.target;
        const std::string line = loggable(request.method) + ' ' + loggable(target) + ' ' +
                                 std::to_string(response.status) + '\n';
        const std::lock_guard<std::mutex> lock(m_logMutex);
        std::fputs(line.c_str(), m_log);
        std::fflush(m_log);
    }

    const std::string m_root;
    std::FILE* const m_log;
    ServerLimits m_limits;
    std::mutex m_logMutex;
    std::atomic<WorkerPool*> m_pool{nullptr};
};

StaticServer::StaticServer(std::string root, std::FILE* log, const ServerLimits& limits)
    : d(std::make_unique<Server>(std::move(root), log, limits))
{}

StaticServer::~StaticServer() = default;

bool StaticServer::bind(const std::string& host, int port, std::string* error)
{
    if (port == 0) {
        m_port = d->bind_to_any_port(host);
        if (m_port > 0)
            return true;
    } else if (d->bind_to_port(host, port)) {
        m_port = port;
        return true;
    }
    *error = "cannot listen on " + host + " port " + std::to_string(port) +
             " (is the port in use, or the address not one of this machine?)";
    return false;
}

bool StaticServer::run()
{
    return d->listen_after_bind();
}

void StaticServer::stop()
{
    d->stop();
}

} // namespace reputation
