/*
 * Runs a cpp-httplib server on a background thread for tests, answering every GET from a per-path
 * table the test fills. The setters, the readers and the request handler share Private's maps,
 * path log and client-port set under one mutex, because handlers run on pool threads while the
 * test thread configures and reads. For each request the handler logs it, waits out any delay,
 * then picks in order: the global failure status, a 404 page for an unknown path, a redirect, a
 * generated stream, or the stored body. The destructor wakes delayed handlers before it stops the
 * server and joins its thread.
 */
#include "testsupport/httptestserver.h"

#include <QMap>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <httplib.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace testsupport {

namespace {

// The size of each generated write: a 150000-byte stream goes out as 65536, 65536 and 18928 bytes.
constexpr size_t StreamPiece = 64 * 1024;

// Drops one leading slash, so "/ok" and "ok" share a key, while "//ok" keeps one slash.
QByteArray normalised(const QByteArray& path)
{
    return path.startsWith('/') ? path.mid(1) : path;
}

// A non-empty location means a redirect; otherwise streamBytes of 0 or more means a stream;
// otherwise body is sent.
struct Answer
{
    int status = 200;
    QByteArray body;
    QByteArray contentType = "text/plain";
    QByteArray location; // for redirects
    // -1 means no stream; setStream() clamps its value to 0 or more.
    qint64 streamBytes = -1;
    HttpTestServer::Framing framing = HttpTestServer::Framing::Chunked;
};

// The library listens with a backlog of 5: a client that opens many
// connections at once would see most of its connects retried a second or
// more later. Listening again on the bound socket raises the backlog.
class Server : public httplib::Server
{
public:
    // Calls listen() again on the library's bound socket with the system's largest backlog. It
    // must run after bind_to_any_port and before listen_after_bind.
    void listenForMany() { ::listen(svr_sock_, SOMAXCONN); }
};

} // namespace

struct HttpTestServer::Private
{
    Server server;
    std::thread thread;
    int port = 0;

    // mutable so the const readers can lock it.
    mutable std::mutex mutex;
    QMap<QByteArray, Answer> answers;
    QMap<QByteArray, int> delays;
    QList<QByteArray> paths;
    // A set, so repeated requests over one keep-alive connection, which share a remote port, count
    // once.
    std::set<int> clientPorts;
    int failStatus = 200;
    // A delayed answer ends early when the server stops, so a test that no
    // longer waits for it is not held up by it.
    std::condition_variable stopping;
    bool stopped = false;
    // Atomic because pool threads add to it outside the mutex while the test thread reads it.
    std::atomic<qint64> streamed{0};

    void handle(const httplib::Request& req, httplib::Response& res)
    {
        // The path is logged as asked, with its slash, but looked up by its normalised key.
        const QByteArray asked = QByteArray::fromStdString(req.path);
        const QByteArray key = normalised(asked);
        int delay = 0;
        {
            const std::lock_guard lock(mutex);
            paths.append(asked);
            clientPorts.insert(req.remote_port);
            delay = delays.value(key, 0);
        }
        // wait_for returns true only when stopped was set, and the handler then returns without
        // setting an answer.
        if (delay > 0) {
            std::unique_lock lock(mutex);
            if (stopping.wait_for(lock, std::chrono::milliseconds(delay),
                                  [this] { return stopped; }))
                return;
        }

        // Copied under the lock, so a setter called meanwhile cannot change the reply halfway.
        Answer answer;
        {
            const std::lock_guard lock(mutex);
            // The failure status overrides every path, even those with answers, but only after
            // that path's delay.
            if (failStatus != 200) {
                res.status = failStatus;
                res.set_content("<!DOCTYPE html><title>error</title>", "text/html");
                return;
            }
            const auto it = answers.constFind(key);
            if (it == answers.constEnd()) {
                res.status = 404;
                res.set_content("<!DOCTYPE html><title>404 Not Found</title>", "text/html");
                return;
            }
            answer = *it;
        }
        if (!answer.location.isEmpty()) {
            // Uses the stored status, which setRedirect() defaults to 302.
            res.set_redirect(answer.location.toStdString(), answer.status);
            return;
        }
        if (answer.streamBytes >= 0) {
            stream(res, size_t(answer.streamBytes), answer.framing);
            return;
        }
        res.status = answer.status;
        res.set_content(answer.body.toStdString(), answer.contentType.toStdString());
    }

    void stream(httplib::Response& res, size_t total, Framing framing)
    {
        // Serves the bytes after offset from one shared buffer of 'x'. The inner min keeps an
        // offset past total from underflowing: n is then 0 and the sink is closed.
        const auto piece = [this, total](size_t offset, httplib::DataSink& sink) {
            static const std::string bytes(StreamPiece, 'x');
            const size_t n = std::min(StreamPiece, total - std::min(offset, total));
            if (n == 0) {
                sink.done();
                return true;
            }
            // Counted before the write, so bytes whose write fails are counted too.
            streamed += qint64(n);
            return sink.write(bytes.data(), n);
        };
        if (framing == Framing::Chunked) {
            res.set_chunked_content_provider("text/plain", piece);
        } else {
            // With a fixed length the library also passes a length argument. It is ignored because
            // piece already limits each write by total and StreamPiece.
            res.set_content_provider(total, "text/plain",
                                     [piece](size_t offset, size_t, httplib::DataSink& sink) {
                                         return piece(offset, sink);
                                     });
        }
    }
};

HttpTestServer::HttpTestServer(int threads) : d(std::make_unique<Private>())
{
    // One connection may carry a whole scan's lookups.
    d->server.set_keep_alive_max_count(1000);
    // Small answers must not wait for the acknowledgement of the last ones.
    d->server.set_tcp_nodelay(true);
    // A thread per open connection, as many as a real server serves at once:
    // the scan's lookups keep several connections busy side by side.
    d->server.new_task_queue = [threads] { return new httplib::ThreadPool(size_t(threads)); };
    // One pattern catches every GET path; no other method is registered.
    d->server.Get(
        ".*", [this](const httplib::Request& req, httplib::Response& res) { d->handle(req, res); });
    // Picks a free loopback port and returns it.
    d->port = d->server.bind_to_any_port("127.0.0.1");
    d->server.listenForMany();
    // listen_after_bind blocks until stop(), so it runs on its own thread.
    d->thread = std::thread([this] { d->server.listen_after_bind(); });
    // stop() is lost on a server that has not started running yet.
    while (!d->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpTestServer::~HttpTestServer()
{
    {
        // stopped is set under the lock before the notify, so a handler about to wait sees it and
        // does not sleep out its delay.
        const std::lock_guard lock(d->mutex);
        d->stopped = true;
    }
    d->stopping.notify_all();
    d->server.stop();
    d->thread.join();
}

QString HttpTestServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(d->port);
}

QByteArray HttpTestServer::url(const QByteArray& path) const
{
    // Same host and port as baseUrl(), but as bytes and with the path appended after one slash.
    return "http://127.0.0.1:" + QByteArray::number(d->port) + '/' + normalised(path);
}

int HttpTestServer::port() const
{
    return d->port;
}

void HttpTestServer::setBody(const QByteArray& path, const QByteArray& body)
{
    setAnswer(path, 200, body, "text/plain");
}

void HttpTestServer::setAnswer(const QByteArray& path, int status, const QByteArray& body,
                               const QByteArray& contentType)
{
    Answer answer;
    answer.status = status;
    answer.body = body;
    answer.contentType = contentType;
    const std::lock_guard lock(d->mutex);
    d->answers.insert(normalised(path), answer);
}

void HttpTestServer::setRedirect(const QByteArray& path, const QByteArray& location, int status)
{
    Answer answer;
    answer.status = status;
    answer.location = location;
    const std::lock_guard lock(d->mutex);
    d->answers.insert(normalised(path), answer);
}

void HttpTestServer::setStream(const QByteArray& path, qint64 bytes, Framing framing)
{
    Answer answer;
    // A negative size is clamped to 0, which gives an empty 200 answer.
    answer.streamBytes = std::max<qint64>(bytes, 0);
    answer.framing = framing;
    const std::lock_guard lock(d->mutex);
    d->answers.insert(normalised(path), answer);
}

void HttpTestServer::setDelay(const QByteArray& path, int ms)
{
    const std::lock_guard lock(d->mutex);
    d->delays.insert(normalised(path), ms);
}

void HttpTestServer::failWith(int status)
{
    const std::lock_guard lock(d->mutex);
    // Any status other than 200 turns the override on; 200 turns it off.
    d->failStatus = status;
}

QList<QByteArray> HttpTestServer::paths() const
{
    const std::lock_guard lock(d->mutex);
    return d->paths;
}

void HttpTestServer::clearPaths()
{
    const std::lock_guard lock(d->mutex);
    d->paths.clear();
}

int HttpTestServer::connectionsUsed() const
{
    const std::lock_guard lock(d->mutex);
    // Counts distinct remote ports, not requests.
    return int(d->clientPorts.size());
}

qint64 HttpTestServer::streamedBytes() const
{
    return d->streamed;
}

} // namespace testsupport
