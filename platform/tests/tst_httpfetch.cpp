#include "platform/httpfetch.h"
#include "testsupport/httptestserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

namespace platform {
void PrintTo(FetchStatus status, std::ostream* os)
{
    static const char* const names[] = {"Ok", "Cancelled", "Failed", "NotListed"};
    *os << names[int(status)];
}
} // namespace platform

namespace {

// Rows print by their name, not as a dump of their bytes.
template <class Case>
requires std::is_same_v<decltype(Case::name), const char*>
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

using platform::FetchLimits;
using platform::FetchResult;
using platform::FetchStatus;
using platform::HttpClient;
using Clock = std::chrono::steady_clock;

// A proxy set in the developer's environment must not divert the loopback
// servers of these tests.
const bool loopbackWithoutProxy = [] {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    return true;
}();

int msSince(Clock::time_point start)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

FetchLimits limits(int timeoutMs, int stallMs, qint64 maxBodyBytes = 64 * 1024 * 1024)
{
    FetchLimits l;
    l.timeoutMs = timeoutMs;
    l.stallMs = stallMs;
    l.maxBodyBytes = maxBodyBytes;
    return l;
}

QByteArray localUrl(int port, const char* path)
{
    return "http://127.0.0.1:" + QByteArray::number(port) + path;
}

const char notFoundPage[] = "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n"
                            "<html><head><title>404 Not Found</title></head></html>\n";
const char helloBody[] = "hello from the server\n";
constexpr qint64 endlessBytes = 200 * 1024 * 1024;

// A well-behaved web server on loopback with the answers these cases ask for.
class WebServer : public testsupport::HttpTestServer
{
public:
    WebServer()
    {
        setBody("ok", helloBody);
        setAnswer("missing", 404, notFoundPage, "text/html");
        setBody("empty", "");
        setAnswer("error", 500, "internal failure", "text/plain");
        setAnswer("unavailable", 503, "try later", "text/plain");
        setBody("slow", helloBody);
        setDelay("slow", 150);
        setAnswer("gone", 410, "gone for good", "text/plain");
        setAnswer("plainNotFound", 404, "not here", "text/plain");
        for (const int status : {204, 401, 403, 418, 429})
            setAnswer("status/" + QByteArray::number(status), status, "some page", "text/html");
        setRedirect("moved", "/ok");
        setRedirect("elsewhere", "http://user:secret@other.example/whitelist/0/0000", 301);
        setRedirect("to-file", "file:///etc/hostname");
        for (const qint64 bytes : {qint64(1048576), qint64(1048577), qint64(2000000)})
            setBody("bytes/" + QByteArray::number(bytes), QByteArray(bytes, 'x'));
        for (const qint64 bytes : {qint64(1048576), qint64(1048577)})
            setStream("chunked/" + QByteArray::number(bytes), bytes, Framing::Chunked);
        setStream("endless", endlessBytes, Framing::Chunked);
        setStream("endless-announced", endlessBytes, Framing::Length);
    }
};

// A loopback peer that does exactly what its script says on each connection,
// for the answers a proper web server never gives: none, slow, broken.
class RawServer
{
public:
    struct Peer
    {
        int fd;
        const std::atomic<bool>& stop;

        // Reads up to the end of the request head; false when the client left.
        bool readRequest(QByteArray* head = nullptr) const
        {
            QByteArray data;
            while (!data.contains("\r\n\r\n")) {
                if (!waitReadable(-1))
                    return false;
                char buf[4096];
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    return false;
                data.append(buf, n);
            }
            if (head)
                *head = data;
            return true;
        }

        void send(const QByteArray& bytes) const
        {
            ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
        }

        // Waits ms (or until the client leaves or the test ends when ms < 0);
        // false when the client left or the test ended.
        bool waitReadable(int ms) const
        {
            const auto start = Clock::now();
            while (!stop && (ms < 0 || msSince(start) < ms)) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 20) > 0)
                    return true;
            }
            return false;
        }

        bool pause(int ms) const
        {
            if (!waitReadable(ms))
                return !stop;
            char c;
            return recv(fd, &c, 1, MSG_PEEK) > 0;
        }
    };
    using Script = std::function<void(const Peer&)>;

    explicit RawServer(Script script) : m_script(std::move(script))
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(m_listener, 8) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "loopback listener failed";
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    ~RawServer()
    {
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }

    QByteArray url(const char* path) const { return localUrl(m_port, path); }
    int port() const { return m_port; }

private:
    void serve()
    {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const int fd = accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            m_script(Peer{fd, m_stop});
            close(fd);
        }
    }

    Script m_script;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void silent(const RawServer::Peer& peer)
{
    if (peer.readRequest())
        peer.waitReadable(-1);
}

void trickle(const RawServer::Peer& peer, int bytes, int gapMs)
{
    if (!peer.readRequest())
        return;
    peer.send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(bytes) + "\r\n\r\n");
    for (int i = 0; i < bytes && peer.pause(gapMs); ++i)
        peer.send(QByteArray(1, char('0' + i % 10)));
    peer.waitReadable(-1);
}

// --- Answers of a proper server ---------------------------------------------

struct AnswerCase
{
    const char* name;
    const char* path;
    FetchStatus status;
    long httpStatus;
    const char* body;  // for Ok
    const char* error; // for Failed
};

class Answers : public testing::TestWithParam<AnswerCase>
{
};

TEST_P(Answers, StatusDecidesBetweenBodyAndFailure)
{
    const AnswerCase& c = GetParam();
    WebServer server;
    HttpClient client;
    const FetchResult result = client.fetch(server.url(c.path));
    EXPECT_EQ(result.status, c.status) << result.error.toStdString();
    EXPECT_EQ(result.httpStatus, c.httpStatus);
    EXPECT_EQ(result.body.toStdString(), c.body);
    EXPECT_EQ(result.error.toStdString(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    HttpClient, Answers,
    testing::Values(
        AnswerCase{"ok", "/ok", FetchStatus::Ok, 200, helloBody, ""},
        AnswerCase{"empty", "/empty", FetchStatus::Ok, 200, "", ""},
        // A missing resource is not listed, whatever page the server sends.
        AnswerCase{"notFoundPage", "/missing", FetchStatus::NotListed, 404, "", ""},
        AnswerCase{"plainNotFound", "/plainNotFound", FetchStatus::NotListed, 404, "", ""},
        AnswerCase{"gone", "/gone", FetchStatus::NotListed, 410, "", ""},
        // Every other status is a failed fetch, never a body to search.
        AnswerCase{"noContent", "/status/204", FetchStatus::Failed, 204, "", "HTTP status 204"},
        AnswerCase{"unauthorised", "/status/401", FetchStatus::Failed, 401, "", "HTTP status 401"},
        AnswerCase{"forbidden", "/status/403", FetchStatus::Failed, 403, "", "HTTP status 403"},
        AnswerCase{"otherClientError", "/status/418", FetchStatus::Failed, 418, "",
                   "HTTP status 418"},
        AnswerCase{"tooManyRequests", "/status/429", FetchStatus::Failed, 429, "",
                   "HTTP status 429"},
        AnswerCase{"serverError", "/error", FetchStatus::Failed, 500, "", "HTTP status 500"},
        AnswerCase{"unavailable", "/unavailable", FetchStatus::Failed, 503, "", "HTTP status 503"},
        // Redirects are not followed; the message says where they pointed,
        // without the credentials a location may carry.
        AnswerCase{"redirect", "/moved", FetchStatus::Failed, 302, "",
                   "HTTP status 302, redirected to /ok (redirects are not followed)"},
        AnswerCase{"redirectElsewhere", "/elsewhere", FetchStatus::Failed, 301, "",
                   "HTTP status 301, redirected to http://other.example/whitelist/0/0000 "
                   "(redirects are not followed)"},
        AnswerCase{"redirectToFile", "/to-file", FetchStatus::Failed, 302, "",
                   "HTTP status 302, redirected to file:///etc/hostname (redirects are not "
                   "followed)"}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// --- Addresses ----------------------------------------------------------------

struct AddressCase
{
    const char* name;
    const char* url; // %1 is the server's port
    FetchStatus status;
    const char* error;
};

class Addresses : public testing::TestWithParam<AddressCase>
{
};

TEST_P(Addresses, SchemeAndFormDecideWhetherTheServerIsAsked)
{
    const AddressCase& c = GetParam();
    WebServer server;
    HttpClient client;
    const QByteArray url = QByteArray(c.url).replace("%1", QByteArray::number(server.port()));
    const FetchResult result = client.fetch(url);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error.toStdString(), c.error);
    if (c.status == FetchStatus::Ok) {
        EXPECT_EQ(result.body.toStdString(), helloBody);
    } else {
        EXPECT_EQ(server.connectionsUsed(), 0) << "the server was asked";
    }
}

INSTANTIATE_TEST_SUITE_P(
    HttpClient, Addresses,
    testing::Values(AddressCase{"http", "http://127.0.0.1:%1/ok", FetchStatus::Ok, ""},
                    AddressCase{"upperCaseScheme", "HTTP://127.0.0.1:%1/ok", FetchStatus::Ok, ""},
                    AddressCase{"noScheme", "127.0.0.1:%1/ok", FetchStatus::Ok, ""},
                    AddressCase{"noSchemeHostName", "localhost:%1/ok", FetchStatus::Ok, ""},
                    AddressCase{"noSchemeAddressInQuery", "127.0.0.1:%1/ok?next=http://x/",
                                FetchStatus::Ok, ""},
                    AddressCase{"ftp", "ftp://127.0.0.1:%1/ok", FetchStatus::Failed,
                                "not an http or https address"},
                    AddressCase{"file", "file:///etc/hostname", FetchStatus::Failed,
                                "not an http or https address"},
                    AddressCase{"headerInjection", "127.0.0.1:%1/ok\r\nX-Injected: yes",
                                FetchStatus::Failed, "malformed address"}),
    [](const testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

// --- Body size limit ------------------------------------------------------------

struct SizeCase
{
    const char* name;
    const char* path;
    FetchStatus status;
    int bodyBytes; // for Ok
};

class BodySize : public testing::TestWithParam<SizeCase>
{
};

constexpr qint64 sizeLimit = 1024 * 1024;

TEST_P(BodySize, AnswerOverTheLimitFailsWithoutReadingItAll)
{
    const SizeCase& c = GetParam();
    WebServer server;
    HttpClient client(limits(20000, 5000, sizeLimit));
    const auto start = Clock::now();
    const FetchResult result = client.fetch(server.url(c.path));
    EXPECT_EQ(result.status, c.status) << result.error.toStdString();
    EXPECT_EQ(result.body.size(), c.bodyBytes);
    if (c.status == FetchStatus::Failed) {
        EXPECT_EQ(result.error.toStdString(), "answer larger than 1048576 bytes");
    }
    // The endless answers are 200 MB: the fetch must have stopped reading
    // long before, so nothing near that was ever buffered.
    EXPECT_LT(server.streamedBytes(), 32 * 1024 * 1024);
    EXPECT_LT(msSince(start), 10000);
}

INSTANTIATE_TEST_SUITE_P(
    HttpClient, BodySize,
    testing::Values(SizeCase{"atLimit", "/bytes/1048576", FetchStatus::Ok, 1048576},
                    SizeCase{"overLimit", "/bytes/1048577", FetchStatus::Failed, 0},
                    SizeCase{"chunkedAtLimit", "/chunked/1048576", FetchStatus::Ok, 1048576},
                    SizeCase{"chunkedOverLimit", "/chunked/1048577", FetchStatus::Failed, 0},
                    SizeCase{"endlessChunked", "/endless", FetchStatus::Failed, 0},
                    SizeCase{"endlessAnnounced", "/endless-announced", FetchStatus::Failed, 0}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// --- Misbehaving peers: time, stall, broken answers ------------------------------

struct PeerCase
{
    const char* name;
    RawServer::Script script;
    FetchLimits limits;
    FetchStatus status;
    const char* result; // the body when Ok, the error when Failed
    int minMs;
    int maxMs;
};

class Peers : public testing::TestWithParam<PeerCase>
{
};

TEST_P(Peers, LimitsAndBrokenAnswersEndTheFetch)
{
    const PeerCase& c = GetParam();
    RawServer server(c.script);
    HttpClient client(c.limits);
    const auto start = Clock::now();
    const FetchResult result = client.fetch(server.url("/blacklist/0/0000"));
    const int elapsed = msSince(start);
    EXPECT_EQ(result.status, c.status);
    if (c.status == FetchStatus::Ok) {
        EXPECT_EQ(result.body.toStdString(), c.result);
    } else {
        EXPECT_EQ(result.error.toStdString(), c.result);
        EXPECT_TRUE(result.body.isEmpty());
    }
    EXPECT_GE(elapsed, c.minMs);
    EXPECT_LE(elapsed, c.maxMs);
}

INSTANTIATE_TEST_SUITE_P(
    HttpClient, Peers,
    testing::Values(
        PeerCase{"silentUntilTimeLimit", silent, limits(300, 10000), FetchStatus::Failed,
                 "no answer within 0.3 s", 280, 3000},
        PeerCase{"silentUntilStallLimit", silent, limits(10000, 400), FetchStatus::Failed,
                 "no answer within 0.4 s", 380, 3000},
        PeerCase{"stalledAfterFirstByte", [](const auto& p) { trickle(p, 10, 60000); },
                 limits(10000, 300), FetchStatus::Failed, "answer stalled", 280, 3000},
        // Slow but never silent for the stall limit: the whole answer arrives.
        PeerCase{"slowButSteady", [](const auto& p) { trickle(p, 10, 100); }, limits(10000, 600),
                 FetchStatus::Ok, "0123456789", 900, 5000},
        PeerCase{"steadyPastTimeLimit", [](const auto& p) { trickle(p, 50, 100); },
                 limits(700, 600), FetchStatus::Failed, "answer not complete within 0.7 s", 680,
                 3000},
        PeerCase{"closedWithoutAnswer", [](const auto& p) { p.readRequest(); }, limits(10000, 5000),
                 FetchStatus::Failed, "connection closed without an answer", 0, 3000},
        PeerCase{"cutShort",
                 [](const auto& p) {
                     if (p.readRequest())
                         p.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..");
                 },
                 limits(10000, 5000), FetchStatus::Failed, "answer cut short", 0, 3000},
        PeerCase{"notHttp",
                 [](const auto& p) {
                     if (p.readRequest())
                         p.send("hello\r\n");
                 },
                 limits(10000, 5000), FetchStatus::Failed, "not an HTTP answer", 0, 3000},
        // The body of a server error is not waited for.
        PeerCase{"serverErrorWithEndlessBody",
                 [](const auto& p) {
                     if (!p.readRequest())
                         return;
                     p.send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 1000\r\n\r\n");
                     p.waitReadable(-1);
                 },
                 limits(10000, 5000), FetchStatus::Failed, "HTTP status 503", 0, 3000}),
    [](const testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

TEST(HttpClient, RefusedConnectionFailsAtOnce)
{
    int port = 0;
    {
        // A port that was just free: nobody listens there any more.
        const RawServer closed([](const auto&) {});
        port = closed.port();
    }
    HttpClient client;
    const auto start = Clock::now();
    const FetchResult result = client.fetch(localUrl(port, "/ok"));
    EXPECT_EQ(result.status, FetchStatus::Failed);
    EXPECT_EQ(result.error.toStdString(), "connection refused");
    EXPECT_LT(msSince(start), 2000);
}

// --- Waiting: yield, cancel, reentry ------------------------------------------------

TEST(HttpClient, CancelDuringSlowAnswerEndsAtOnceAndClientStaysUsable)
{
    RawServer slow(silent);
    WebServer web;
    HttpClient client;
    const auto start = Clock::now();
    const FetchResult cancelled =
        client.fetch(slow.url("/whitelist/0/0000"), [&] { return msSince(start) >= 150; });
    EXPECT_EQ(cancelled.status, FetchStatus::Cancelled);
    EXPECT_TRUE(cancelled.body.isEmpty());
    EXPECT_LT(msSince(start), 1000);
    EXPECT_FALSE(client.stillExecuting());

    const FetchResult next = client.fetch(web.url("/ok"));
    EXPECT_EQ(next.status, FetchStatus::Ok) << next.error.toStdString();
    EXPECT_EQ(next.body.toStdString(), helloBody);
}

TEST(HttpClient, CancelSetDuringYieldIsSeenRightAfterIt)
{
    // As in the window: a click handled inside the yield sets the flag, and
    // the wait must notice it before waiting any further.
    RawServer slow(silent);
    HttpClient client;
    std::string order;
    client.setYield([&] {
        EXPECT_TRUE(client.stillExecuting());
        order += 'y';
    });
    const FetchResult result = client.fetch(slow.url("/ok"), [&] {
        order += 'c';
        return order.size() == 6;
    });
    EXPECT_EQ(result.status, FetchStatus::Cancelled);
    EXPECT_EQ(order, "ycycyc");
}

TEST(HttpClient, YieldRunsThroughoutTheWait)
{
    RawServer slow(silent);
    HttpClient client(limits(400, 10000));
    int yields = 0;
    client.setYield([&] { ++yields; });
    const FetchResult result = client.fetch(slow.url("/ok"));
    EXPECT_EQ(result.status, FetchStatus::Failed);
    // About one pass every 20 ms; a wait that blocked would give one or none.
    EXPECT_GE(yields, 5);
}

TEST(HttpClient, DefaultYieldProcessesApplicationEvents)
{
    int argc = 1;
    char name[] = "tst_httpfetch";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    RawServer slow(silent);
    HttpClient client(limits(5000, 5000));
    bool cancelFlag = false;
    QTimer::singleShot(100, &app, [&] { cancelFlag = true; });
    const auto start = Clock::now();
    const FetchResult result = client.fetch(slow.url("/ok"), [&] { return cancelFlag; });
    EXPECT_EQ(result.status, FetchStatus::Cancelled);
    EXPECT_LT(msSince(start), 2000);
}

TEST(HttpClient, FetchFromInsideTheYieldIsRefusedAsBusy)
{
    WebServer server;
    HttpClient client;
    std::vector<FetchResult> inner;
    client.setYield([&] {
        if (inner.empty())
            inner.push_back(client.fetch(server.url("/ok")));
    });
    const FetchResult outer = client.fetch(server.url("/slow"));
    EXPECT_EQ(outer.status, FetchStatus::Ok) << outer.error.toStdString();
    EXPECT_EQ(outer.body.toStdString(), helloBody);
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].status, FetchStatus::Failed);
    EXPECT_EQ(inner[0].error.toStdString(), "busy");
    EXPECT_FALSE(client.stillExecuting());
}

// --- Connections ----------------------------------------------------------------------

TEST(HttpClient, OneConnectionServesManyFetches)
{
    WebServer server;
    HttpClient client;
    for (int i = 0; i < 20; ++i) {
        // Error pages must not cost the connection either.
        const FetchResult result = client.fetch(server.url(i % 2 ? "/missing" : "/ok"));
        ASSERT_EQ(result.status, i % 2 ? FetchStatus::NotListed : FetchStatus::Ok)
            << result.error.toStdString();
    }
    EXPECT_EQ(server.connectionsUsed(), 1);
}

TEST(HttpClient, FailedFetchLeavesNothingForTheNext)
{
    WebServer server;
    HttpClient client(limits(20000, 5000, sizeLimit));
    EXPECT_EQ(client.fetch(server.url("/bytes/2000000")).status, FetchStatus::Failed);
    const FetchResult next = client.fetch(server.url("/ok"));
    EXPECT_EQ(next.status, FetchStatus::Ok);
    EXPECT_EQ(next.body.toStdString(), helloBody);
}

TEST(HttpClient, ProxyFromEnvironmentIsUsed)
{
    RawServer proxy([](const RawServer::Peer& peer) {
        QByteArray head;
        if (!peer.readRequest(&head))
            return;
        const QByteArray line = head.left(head.indexOf("\r\n"));
        peer.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                  QByteArray::number(line.size()) + "\r\n\r\n" + line);
    });
    setenv("http_proxy", proxy.url("").constData(), 1);
    HttpClient client;
    // Without a scheme the address is HTTP even where its host name would
    // suggest another protocol.
    const FetchResult result = client.fetch("ftp.reputation.invalid/blacklist/0/0000");
    unsetenv("http_proxy");
    EXPECT_EQ(result.status, FetchStatus::Ok) << result.error.toStdString();
    EXPECT_EQ(result.body.toStdString(),
              "GET http://ftp.reputation.invalid/blacklist/0/0000 HTTP/1.1");
}

TEST(HttpClient, HttpsRefusesAnUntrustedCertificate)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                   QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                   QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert});
    ASSERT_TRUE(openssl.waitForFinished(30000));
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();

    httplib::SSLServer server(QFile::encodeName(cert).constData(),
                              QFile::encodeName(key).constData());
    ASSERT_TRUE(server.is_valid());
    std::atomic<int> requests{0};
    server.Get("/ok", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(helloBody, "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    HttpClient client;
    const FetchResult result =
        client.fetch("https://127.0.0.1:" + QByteArray::number(port) + "/ok");
    server.stop();
    thread.join();
    EXPECT_EQ(result.status, FetchStatus::Failed);
    EXPECT_EQ(result.error.toStdString(), "server certificate not trusted");
    EXPECT_EQ(requests, 0);
}

// --- Settings ------------------------------------------------------------------------

struct SettingsCase
{
    const char* name;
    const char* ini; // nullptr: no settings.ini at all
    int timeoutMs;
    int stallMs;
    qint64 maxBodyBytes;
};

class Settings : public testing::TestWithParam<SettingsCase>
{
};

TEST_P(Settings, LimitsComeFromTheWorkingDirectory)
{
    const SettingsCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    if (c.ini) {
        QFile file(dir.filePath(QStringLiteral("settings.ini")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.ini);
    }
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    const FetchLimits l = platform::fetchLimitsFromSettings();
    QDir::setCurrent(previous);
    EXPECT_EQ(l.timeoutMs, c.timeoutMs);
    EXPECT_EQ(l.stallMs, c.stallMs);
    EXPECT_EQ(l.maxBodyBytes, c.maxBodyBytes);
    EXPECT_EQ(l.connectTimeoutMs, FetchLimits{}.connectTimeoutMs);
}

constexpr qint64 defaultMax = 64 * 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    HttpClient, Settings,
    testing::Values(SettingsCase{"noFile", nullptr, 30000, 10000, defaultMax},
                    SettingsCase{"otherKeysOnly", "[General]\nServerBaseUrl=http://x/\n", 30000,
                                 10000, defaultMax},
                    SettingsCase{"allSet",
                                 "[General]\nFetchTimeoutMs=5000\nFetchStallMs=2500\n"
                                 "FetchMaxBytes=8589934592\n",
                                 5000, 2500, 8589934592},
                    SettingsCase{
                        "unusable",
                        "[General]\nFetchTimeoutMs=soon\nFetchStallMs=-1\nFetchMaxBytes=0\n", 30000,
                        10000, defaultMax},
                    SettingsCase{"tooLargeForInt", "[General]\nFetchTimeoutMs=99999999999\n",
                                 2147483647, 10000, defaultMax}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

} // namespace
