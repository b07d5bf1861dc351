#include "platform/fetchpool.h"
#include "platform/httpfetch.h"
#include "platform/localfetch.h"
#include "testsupport/httptestserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <httplib.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform {
// A failed comparison names the status.
char* toString(FetchStatus status)
{
    static const char* const names[] = {"Ok", "Cancelled", "Failed", "NotListed"};
    return qstrdup(names[int(status)]);
}
} // namespace platform

namespace {

using platform::FetchLimits;
using platform::FetchResult;
using platform::FetchStatus;
using platform::HttpClient;
using Clock = std::chrono::steady_clock;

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
            QTest::qFail("loopback listener failed", __FILE__, __LINE__);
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

constexpr qint64 sizeLimit = 1024 * 1024;
constexpr qint64 defaultMax = 64 * 1024 * 1024;

} // namespace

Q_DECLARE_METATYPE(platform::FetchStatus)
Q_DECLARE_METATYPE(platform::FetchLimits)
Q_DECLARE_METATYPE(RawServer::Script)

class TestHttpFetch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void statusDecidesBetweenBodyAndFailure_data();
    void statusDecidesBetweenBodyAndFailure();
    void schemeAndFormDecideWhetherTheServerIsAsked_data();
    void schemeAndFormDecideWhetherTheServerIsAsked();
    void answerOverTheLimitFailsWithoutReadingItAll_data();
    void answerOverTheLimitFailsWithoutReadingItAll();
    void limitsAndBrokenAnswersEndTheFetch_data();
    void limitsAndBrokenAnswersEndTheFetch();
    void refusedConnectionFailsAtOnce();

    void cancelDuringSlowAnswerEndsAtOnceAndClientStaysUsable();
    void cancelSetDuringYieldIsSeenRightAfterIt();
    void yieldRunsThroughoutTheWait();
    void defaultYieldProcessesApplicationEvents();
    void fetchFromInsideTheYieldIsRefusedAsBusy();

    void oneConnectionServesManyFetches();
    void failedFetchLeavesNothingForTheNext();
    void proxyFromEnvironmentIsUsed();
    void httpsRefusesAnUntrustedCertificate();

    void limitsComeFromTheWorkingDirectory_data();
    void limitsComeFromTheWorkingDirectory();
    void roundTripIsTheWaitForTheAnswer();
    void lookupConnectionsFollowTheDistance_data();
    void lookupConnectionsFollowTheDistance();

    void localTreeIsJudgedAsAnAnswer_data();
    void localTreeIsJudgedAsAnAnswer();
    void localFolderMustServeAsATree_data();
    void localFolderMustServeAsATree();
};

void TestHttpFetch::initTestCase()
{
    // A proxy set in the developer's environment must not divert the
    // loopback servers of these tests.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
}

// --- Answers of a proper server ---------------------------------------------

void TestHttpFetch::statusDecidesBetweenBodyAndFailure_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<FetchStatus>("status");
    QTest::addColumn<long>("httpStatus");
    QTest::addColumn<QByteArray>("body"); // for Ok
    QTest::addColumn<QString>("error");   // for Failed

    QTest::newRow("ok") << QByteArray("/ok") << FetchStatus::Ok << 200L << QByteArray(helloBody)
                        << QString();
    QTest::newRow("empty") << QByteArray("/empty") << FetchStatus::Ok << 200L << QByteArray()
                           << QString();
    // A missing resource is not listed, whatever page the server sends.
    QTest::newRow("notFoundPage") << QByteArray("/missing") << FetchStatus::NotListed << 404L
                                  << QByteArray() << QString();
    QTest::newRow("plainNotFound") << QByteArray("/plainNotFound") << FetchStatus::NotListed << 404L
                                   << QByteArray() << QString();
    QTest::newRow("gone") << QByteArray("/gone") << FetchStatus::NotListed << 410L << QByteArray()
                          << QString();
    // Every other status is a failed fetch, never a body to search.
    const struct
    {
        const char* name;
        const char* path;
        long status;
    } failures[] = {
        {"noContent", "/status/204", 204},       {"unauthorised", "/status/401", 401},
        {"forbidden", "/status/403", 403},       {"otherClientError", "/status/418", 418},
        {"tooManyRequests", "/status/429", 429}, {"serverError", "/error", 500},
        {"unavailable", "/unavailable", 503},
    };
    for (const auto& f : failures)
        QTest::newRow(f.name) << QByteArray(f.path) << FetchStatus::Failed << f.status
                              << QByteArray() << QStringLiteral("HTTP status %1").arg(f.status);
    // Redirects are not followed; the message says where they pointed,
    // without the credentials a location may carry.
    QTest::newRow("redirect")
        << QByteArray("/moved") << FetchStatus::Failed << 302L << QByteArray()
        << QStringLiteral("HTTP status 302, redirected to /ok (redirects are not followed)");
    QTest::newRow("redirectElsewhere")
        << QByteArray("/elsewhere") << FetchStatus::Failed << 301L << QByteArray()
        << QStringLiteral("HTTP status 301, redirected to http://other.example/whitelist/0/0000 "
                          "(redirects are not followed)");
    QTest::newRow("redirectToFile")
        << QByteArray("/to-file") << FetchStatus::Failed << 302L << QByteArray()
        << QStringLiteral("HTTP status 302, redirected to file:///etc/hostname (redirects are not "
                          "followed)");
}

void TestHttpFetch::statusDecidesBetweenBodyAndFailure()
{
    QFETCH(QByteArray, path);
    QFETCH(FetchStatus, status);
    QFETCH(long, httpStatus);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    WebServer server;
    HttpClient client;
    const FetchResult result = client.fetch(server.url(path));
    QVERIFY2(result.status == status, qPrintable(result.error));
    QCOMPARE(result.httpStatus, httpStatus);
    QCOMPARE(result.body, body);
    QCOMPARE(result.error, error);
}

// --- Addresses ----------------------------------------------------------------

void TestHttpFetch::schemeAndFormDecideWhetherTheServerIsAsked_data()
{
    QTest::addColumn<QByteArray>("url"); // %1 is the server's port
    QTest::addColumn<FetchStatus>("status");
    QTest::addColumn<QString>("error");
    QTest::newRow("http") << QByteArray("http://127.0.0.1:%1/ok") << FetchStatus::Ok << QString();
    QTest::newRow("upperCaseScheme")
        << QByteArray("HTTP://127.0.0.1:%1/ok") << FetchStatus::Ok << QString();
    QTest::newRow("noScheme") << QByteArray("127.0.0.1:%1/ok") << FetchStatus::Ok << QString();
    QTest::newRow("noSchemeHostName")
        << QByteArray("localhost:%1/ok") << FetchStatus::Ok << QString();
    QTest::newRow("noSchemeAddressInQuery")
        << QByteArray("127.0.0.1:%1/ok?next=http://x/") << FetchStatus::Ok << QString();
    QTest::newRow("ftp") << QByteArray("ftp://127.0.0.1:%1/ok") << FetchStatus::Failed
                         << QStringLiteral("not an http or https address");
    QTest::newRow("headerInjection") << QByteArray("127.0.0.1:%1/ok\r\nX-Injected: yes")
                                     << FetchStatus::Failed << QStringLiteral("malformed address");
}

void TestHttpFetch::schemeAndFormDecideWhetherTheServerIsAsked()
{
    QFETCH(QByteArray, url);
    QFETCH(FetchStatus, status);
    QFETCH(QString, error);
    WebServer server;
    HttpClient client;
    const FetchResult result = client.fetch(url.replace("%1", QByteArray::number(server.port())));
    QCOMPARE(result.status, status);
    QCOMPARE(result.error, error);
    if (status == FetchStatus::Ok)
        QCOMPARE(result.body, QByteArray(helloBody));
    else
        QVERIFY2(server.connectionsUsed() == 0, "the server was asked");
}

// --- Body size limit ------------------------------------------------------------

void TestHttpFetch::answerOverTheLimitFailsWithoutReadingItAll_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<FetchStatus>("status");
    QTest::addColumn<int>("bodyBytes"); // for Ok
    QTest::newRow("atLimit") << QByteArray("/bytes/1048576") << FetchStatus::Ok << 1048576;
    QTest::newRow("overLimit") << QByteArray("/bytes/1048577") << FetchStatus::Failed << 0;
    QTest::newRow("chunkedAtLimit") << QByteArray("/chunked/1048576") << FetchStatus::Ok << 1048576;
    QTest::newRow("chunkedOverLimit") << QByteArray("/chunked/1048577") << FetchStatus::Failed << 0;
    QTest::newRow("endlessChunked") << QByteArray("/endless") << FetchStatus::Failed << 0;
    QTest::newRow("endlessAnnounced")
        << QByteArray("/endless-announced") << FetchStatus::Failed << 0;
}

void TestHttpFetch::answerOverTheLimitFailsWithoutReadingItAll()
{
    QFETCH(QByteArray, path);
    QFETCH(FetchStatus, status);
    QFETCH(int, bodyBytes);
    WebServer server;
    HttpClient client(limits(20000, 5000, sizeLimit));
    const auto start = Clock::now();
    const FetchResult result = client.fetch(server.url(path));
    QVERIFY2(result.status == status, qPrintable(result.error));
    QCOMPARE(result.body.size(), bodyBytes);
    if (status == FetchStatus::Failed)
        QCOMPARE(result.error, QStringLiteral("answer larger than 1048576 bytes"));
    // The endless answers are 200 MB: the fetch must have stopped reading
    // long before, so nothing near that was ever buffered.
    QVERIFY(server.streamedBytes() < 32 * 1024 * 1024);
    QVERIFY(msSince(start) < 10000);
}

// --- Misbehaving peers: time, stall, broken answers ------------------------------

void TestHttpFetch::limitsAndBrokenAnswersEndTheFetch_data()
{
    QTest::addColumn<RawServer::Script>("script");
    QTest::addColumn<FetchLimits>("limits");
    QTest::addColumn<FetchStatus>("status");
    QTest::addColumn<QByteArray>("result"); // the body when Ok, the error when Failed
    QTest::addColumn<int>("minMs");
    QTest::addColumn<int>("maxMs");

    QTest::newRow("silentUntilTimeLimit")
        << RawServer::Script(silent) << limits(300, 10000) << FetchStatus::Failed
        << QByteArray("no answer within 0.3 s") << 280 << 3000;
    QTest::newRow("silentUntilStallLimit")
        << RawServer::Script(silent) << limits(10000, 400) << FetchStatus::Failed
        << QByteArray("no answer within 0.4 s") << 380 << 3000;
    QTest::newRow("stalledAfterFirstByte")
        << RawServer::Script([](const auto& p) { trickle(p, 10, 60000); }) << limits(10000, 300)
        << FetchStatus::Failed << QByteArray("answer stalled") << 280 << 3000;
    // Slow but never silent for the stall limit: the whole answer arrives.
    QTest::newRow("slowButSteady")
        << RawServer::Script([](const auto& p) { trickle(p, 10, 100); }) << limits(10000, 600)
        << FetchStatus::Ok << QByteArray("0123456789") << 900 << 5000;
    QTest::newRow("steadyPastTimeLimit")
        << RawServer::Script([](const auto& p) { trickle(p, 50, 100); }) << limits(700, 600)
        << FetchStatus::Failed << QByteArray("answer not complete within 0.7 s") << 680 << 3000;
    QTest::newRow("closedWithoutAnswer")
        << RawServer::Script([](const auto& p) { p.readRequest(); }) << limits(10000, 5000)
        << FetchStatus::Failed << QByteArray("connection closed without an answer") << 0 << 3000;
    QTest::newRow("cutShort") << RawServer::Script([](const auto& p) {
        if (p.readRequest())
            p.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..");
    }) << limits(10000, 5000) << FetchStatus::Failed
                              << QByteArray("answer cut short") << 0 << 3000;
    QTest::newRow("notHttp") << RawServer::Script([](const auto& p) {
        if (p.readRequest())
            p.send("hello\r\n");
    }) << limits(10000, 5000) << FetchStatus::Failed
                             << QByteArray("not an HTTP answer") << 0 << 3000;
    // The body of a server error is not waited for.
    QTest::newRow("serverErrorWithEndlessBody") << RawServer::Script([](const auto& p) {
        if (!p.readRequest())
            return;
        p.send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 1000\r\n\r\n");
        p.waitReadable(-1);
    }) << limits(10000, 5000) << FetchStatus::Failed
                                                << QByteArray("HTTP status 503") << 0 << 3000;
}

void TestHttpFetch::limitsAndBrokenAnswersEndTheFetch()
{
    QFETCH(RawServer::Script, script);
    QFETCH(FetchLimits, limits);
    QFETCH(FetchStatus, status);
    QFETCH(QByteArray, result);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);
    RawServer server(script);
    HttpClient client(limits);
    const auto start = Clock::now();
    const FetchResult fetched = client.fetch(server.url("/blacklist/0/0000"));
    const int elapsed = msSince(start);
    QCOMPARE(fetched.status, status);
    if (status == FetchStatus::Ok) {
        QCOMPARE(fetched.body, result);
    } else {
        QCOMPARE(fetched.error, QString::fromLatin1(result));
        QVERIFY(fetched.body.isEmpty());
    }
    QVERIFY2(elapsed >= minMs, qPrintable(QString::number(elapsed)));
    QVERIFY2(elapsed <= maxMs, qPrintable(QString::number(elapsed)));
}

void TestHttpFetch::refusedConnectionFailsAtOnce()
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
    QCOMPARE(result.status, FetchStatus::Failed);
    QCOMPARE(result.error, QStringLiteral("connection refused"));
    QVERIFY(msSince(start) < 2000);
}

// --- Waiting: yield, cancel, reentry ------------------------------------------------

void TestHttpFetch::cancelDuringSlowAnswerEndsAtOnceAndClientStaysUsable()
{
    RawServer slow(silent);
    WebServer web;
    HttpClient client;
    const auto start = Clock::now();
    const FetchResult cancelled =
        client.fetch(slow.url("/whitelist/0/0000"), [&] { return msSince(start) >= 150; });
    QCOMPARE(cancelled.status, FetchStatus::Cancelled);
    QVERIFY(cancelled.body.isEmpty());
    QVERIFY(msSince(start) < 1000);
    QVERIFY(!client.stillExecuting());

    const FetchResult next = client.fetch(web.url("/ok"));
    QVERIFY2(next.status == FetchStatus::Ok, qPrintable(next.error));
    QCOMPARE(next.body, QByteArray(helloBody));
}

void TestHttpFetch::cancelSetDuringYieldIsSeenRightAfterIt()
{
    // As in the window: a click handled inside the yield sets the flag, and
    // the wait must notice it before waiting any further.
    RawServer slow(silent);
    HttpClient client;
    QByteArray order;
    bool executingInYield = true;
    client.setYield([&] {
        executingInYield = executingInYield && client.stillExecuting();
        order += 'y';
    });
    const FetchResult result = client.fetch(slow.url("/ok"), [&] {
        order += 'c';
        return order.size() == 6;
    });
    QCOMPARE(result.status, FetchStatus::Cancelled);
    QCOMPARE(order, QByteArray("ycycyc"));
    QVERIFY(executingInYield);
}

void TestHttpFetch::yieldRunsThroughoutTheWait()
{
    RawServer slow(silent);
    HttpClient client(limits(400, 10000));
    int yields = 0;
    client.setYield([&] { ++yields; });
    const FetchResult result = client.fetch(slow.url("/ok"));
    QCOMPARE(result.status, FetchStatus::Failed);
    // About one pass every 20 ms; a wait that blocked would give one or none.
    QVERIFY2(yields >= 5, qPrintable(QString::number(yields)));
}

void TestHttpFetch::defaultYieldProcessesApplicationEvents()
{
    RawServer slow(silent);
    HttpClient client(limits(5000, 5000));
    bool cancelFlag = false;
    QTimer::singleShot(100, this, [&] { cancelFlag = true; });
    const auto start = Clock::now();
    const FetchResult result = client.fetch(slow.url("/ok"), [&] { return cancelFlag; });
    QCOMPARE(result.status, FetchStatus::Cancelled);
    QVERIFY(msSince(start) < 2000);
}

void TestHttpFetch::fetchFromInsideTheYieldIsRefusedAsBusy()
{
    WebServer server;
    HttpClient client;
    std::vector<FetchResult> inner;
    client.setYield([&] {
        if (inner.empty())
            inner.push_back(client.fetch(server.url("/ok")));
    });
    const FetchResult outer = client.fetch(server.url("/slow"));
    QVERIFY2(outer.status == FetchStatus::Ok, qPrintable(outer.error));
    QCOMPARE(outer.body, QByteArray(helloBody));
    QCOMPARE(inner.size(), size_t(1));
    QCOMPARE(inner[0].status, FetchStatus::Failed);
    QCOMPARE(inner[0].error, QStringLiteral("busy"));
    QVERIFY(!client.stillExecuting());
}

// --- Connections ----------------------------------------------------------------------

void TestHttpFetch::oneConnectionServesManyFetches()
{
    WebServer server;
    HttpClient client;
    for (int i = 0; i < 20; ++i) {
        // Error pages must not cost the connection either.
        const FetchResult result = client.fetch(server.url(i % 2 ? "/missing" : "/ok"));
        QVERIFY2(result.status == (i % 2 ? FetchStatus::NotListed : FetchStatus::Ok),
                 qPrintable(result.error));
    }
    QCOMPARE(server.connectionsUsed(), 1);
}

void TestHttpFetch::failedFetchLeavesNothingForTheNext()
{
    WebServer server;
    HttpClient client(limits(20000, 5000, sizeLimit));
    QCOMPARE(client.fetch(server.url("/bytes/2000000")).status, FetchStatus::Failed);
    const FetchResult next = client.fetch(server.url("/ok"));
    QCOMPARE(next.status, FetchStatus::Ok);
    QCOMPARE(next.body, QByteArray(helloBody));
}

void TestHttpFetch::proxyFromEnvironmentIsUsed()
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
    QVERIFY2(result.status == FetchStatus::Ok, qPrintable(result.error));
    QCOMPARE(result.body,
             QByteArray("GET http://ftp.reputation.invalid/blacklist/0/0000 HTTP/1.1"));
}

void TestHttpFetch::httpsRefusesAnUntrustedCertificate()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                   QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                   QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert});
    QVERIFY(openssl.waitForFinished(30000));
    QVERIFY2(openssl.exitCode() == 0, openssl.readAllStandardError().constData());

    httplib::SSLServer server(QFile::encodeName(cert).constData(),
                              QFile::encodeName(key).constData());
    QVERIFY(server.is_valid());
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
    QCOMPARE(result.status, FetchStatus::Failed);
    QCOMPARE(result.error, QStringLiteral("server certificate not trusted"));
    QCOMPARE(requests.load(), 0);
}

// --- Settings ------------------------------------------------------------------------

void TestHttpFetch::limitsComeFromTheWorkingDirectory_data()
{
    QTest::addColumn<bool>("hasFile");
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("stallMs");
    QTest::addColumn<qint64>("maxBodyBytes");
    QTest::newRow("noFile") << false << QByteArray() << 30000 << 10000 << defaultMax;
    QTest::newRow("otherKeysOnly") << true << QByteArray("[General]\nServerBaseUrl=http://x/\n")
                                   << 30000 << 10000 << defaultMax;
    QTest::newRow("allSet") << true
                            << QByteArray("[General]\nFetchTimeoutMs=5000\nFetchStallMs=2500\n"
                                          "FetchMaxBytes=8589934592\n")
                            << 5000 << 2500 << qint64(8589934592);
    QTest::newRow("unusable")
        << true << QByteArray("[General]\nFetchTimeoutMs=soon\nFetchStallMs=-1\nFetchMaxBytes=0\n")
        << 30000 << 10000 << defaultMax;
    QTest::newRow("tooLargeForInt") << true << QByteArray("[General]\nFetchTimeoutMs=99999999999\n")
                                    << 2147483647 << 10000 << defaultMax;
}

void TestHttpFetch::limitsComeFromTheWorkingDirectory()
{
    QFETCH(bool, hasFile);
    QFETCH(QByteArray, ini);
    QFETCH(int, timeoutMs);
    QFETCH(int, stallMs);
    QFETCH(qint64, maxBodyBytes);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (hasFile) {
        QFile file(dir.filePath(QStringLiteral("settings.ini")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(ini);
    }
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    const FetchLimits l = platform::fetchLimitsFromSettings();
    QDir::setCurrent(previous);
    QCOMPARE(l.timeoutMs, timeoutMs);
    QCOMPARE(l.stallMs, stallMs);
    QCOMPARE(l.maxBodyBytes, maxBodyBytes);
    QCOMPARE(l.connectTimeoutMs, FetchLimits{}.connectTimeoutMs);
}

// The wait of a late answer, and not the connection's setup, is what the
// lookups size their connections by.
void TestHttpFetch::roundTripIsTheWaitForTheAnswer()
{
    WebServer server;
    HttpClient client;
    const FetchResult late = client.fetch(server.url("/slow"));
    QCOMPARE(late.status, FetchStatus::Ok);
    QVERIFY2(late.roundTripUs >= 150000, qPrintable(QString::number(late.roundTripUs)));
    const FetchResult prompt = client.fetch(server.url("/ok"));
    QCOMPARE(prompt.status, FetchStatus::Ok);
    QVERIFY(prompt.roundTripUs > 0);
}

void TestHttpFetch::lookupConnectionsFollowTheDistance_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<qint64>("roundTripUs");
    QTest::addColumn<bool>("multiplexed");
    QTest::addColumn<int>("connections");
    const QByteArray none("[General]\n");
    QTest::newRow("near") << none << qint64(300) << false << 16;
    QTest::newRow("noAnswerTimed") << none << qint64(0) << false << 16;
    QTest::newRow("atOneStep") << none << qint64(2500) << false << 16;
    QTest::newRow("pastOneStep") << none << qint64(2501) << false << 32;
    QTest::newRow("20ms") << none << qint64(20000) << false << 128;
    QTest::newRow("50msCapped") << none << qint64(50000) << false << 256;
    QTest::newRow("farHttp2") << none << qint64(50000) << true << 16;
    QTest::newRow("settingWins") << QByteArray("[General]\nLookupConnections=8\n") << qint64(50000)
                                 << false << 8;
    QTest::newRow("settingCapped")
        << QByteArray("[General]\nLookupConnections=1000\n") << qint64(300) << false << 256;
    QTest::newRow("settingUnusable")
        << QByteArray("[General]\nLookupConnections=many\n") << qint64(5000) << false << 32;
}

void TestHttpFetch::lookupConnectionsFollowTheDistance()
{
    QFETCH(QByteArray, ini);
    QFETCH(qint64, roundTripUs);
    QFETCH(bool, multiplexed);
    QFETCH(int, connections);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("settings.ini")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(ini);
    file.close();
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    const int got = platform::lookupConnections(roundTripUs, multiplexed);
    QDir::setCurrent(previous);
    QCOMPARE(got, connections);
}

// --- A tree in a local folder -------------------------------------------------

void TestHttpFetch::localTreeIsJudgedAsAnAnswer_data()
{
    QTest::addColumn<QByteArray>("url"); // TREE is the folder's path
    QTest::addColumn<FetchStatus>("status");
    QTest::addColumn<QByteArray>("body"); // for Ok
    QTest::addColumn<QString>("error");   // the end of it, for Failed
    const QString noFile = QStringLiteral(", not a regular file");
    QTest::newRow("bucket") << QByteArray("file://TREE/blacklist/0/0000") << FetchStatus::Ok
                            << QByteArray("ABC Bad\n") << QString();
    QTest::newRow("localhost, upper-case scheme")
        << QByteArray("FILE://localhostTREE/blacklist/0/0000") << FetchStatus::Ok
        << QByteArray("ABC Bad\n") << QString();
    QTest::newRow("escaped letter") << QByteArray("file://TREE/blacklist/0/%30000")
                                    << FetchStatus::Ok << QByteArray("ABC Bad\n") << QString();
    QTest::newRow("empty file") << QByteArray("file://TREE/empty") << FetchStatus::Ok
                                << QByteArray() << QString();
    QTest::newRow("at the limit") << QByteArray("file://TREE/limit") << FetchStatus::Ok
                                  << QByteArray(64, 'x') << QString();
    // A missing file lists nothing, as a 404 does.
    QTest::newRow("missing file") << QByteArray("file://TREE/blacklist/0/1234")
                                  << FetchStatus::NotListed << QByteArray() << QString();
    QTest::newRow("missing folder") << QByteArray("file://TREE/whitelist/0/1234")
                                    << FetchStatus::NotListed << QByteArray() << QString();
    QTest::newRow("over the limit")
        << QByteArray("file://TREE/large") << FetchStatus::Failed << QByteArray()
        << QStringLiteral("/large is larger than 64 bytes");
    QTest::newRow("fifo") << QByteArray("file://TREE/fifo") << FetchStatus::Failed << QByteArray()
                          << QStringLiteral("/fifo is a FIFO") + noFile;
    QTest::newRow("device") << QByteArray("file:///dev/zero") << FetchStatus::Failed << QByteArray()
                            << QStringLiteral("/dev/zero is a device") + noFile;
    QTest::newRow("folder") << QByteArray("file://TREE/blacklist") << FetchStatus::Failed
                            << QByteArray() << QStringLiteral("/blacklist is a folder") + noFile;
    QTest::newRow("writable by every user")
        << QByteArray("file://TREE/open") << FetchStatus::Failed << QByteArray()
        << QStringLiteral("/open may be changed by every user");
    QTest::newRow("not a folder on the way")
        << QByteArray("file://TREE/empty/0000") << FetchStatus::Failed << QByteArray()
        << QStringLiteral("cannot be opened: Not a directory");
    // Whatever the file system holds there, these are never opened.
    QTest::newRow("climbs out") << QByteArray("file://TREE/blacklist/../../secret")
                                << FetchStatus::Failed << QByteArray()
                                << QStringLiteral("the address holds a \"..\" component");
    QTest::newRow("escaped climb")
        << QByteArray("file://TREE/blacklist/%2e%2e/empty") << FetchStatus::Failed << QByteArray()
        << QStringLiteral("the address holds a \"..\" component");
    QTest::newRow("escaped slash")
        << QByteArray("file://TREE/blacklist%2F0%2F0000") << FetchStatus::Failed << QByteArray()
        << QStringLiteral("the address holds an escaped \"/\" or NUL byte");
    QTest::newRow("escaped NUL") << QByteArray("file://TREE/empty%00.txt") << FetchStatus::Failed
                                 << QByteArray()
                                 << QStringLiteral(
                                        "the address holds an escaped \"/\" or NUL byte");
    QTest::newRow("other host") << QByteArray("file://server.exampleTREE/blacklist/0/0000")
                                << FetchStatus::Failed << QByteArray()
                                << QStringLiteral("not one on \"server.example\"");
}

// The same answers through the single client and through the pool, with no
// server: a FIFO is refused at once instead of waiting for a writer.
void TestHttpFetch::localTreeIsJudgedAsAnAnswer()
{
    QFETCH(QByteArray, url);
    QFETCH(FetchStatus, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    QTemporaryDir tree;
    const QByteArray root = QFile::encodeName(tree.path());
    const auto put = [&](const char* name, const QByteArray& content, int mode = 0644) {
        const QString path = tree.filePath(QLatin1String(name));
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() &&
               ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
    };
    QVERIFY(put("blacklist/0/0000", "ABC Bad\n"));
    QVERIFY(put("empty", ""));
    QVERIFY(put("limit", QByteArray(64, 'x')));
    QVERIFY(put("large", QByteArray(65, 'x')));
    QVERIFY(put("open", "ABC Bad\n", 0666));
    QVERIFY(put("secret", "not below the tree"));
    QCOMPARE(::mkfifo((root + "/fifo").constData(), 0600), 0);
    url.replace("TREE", root);

    HttpClient client(limits(3000, 3000, 64));
    const FetchResult single = client.fetch(url);
    platform::FetchPool pool(limits(3000, 3000, 64), 1);
    pool.submit(7, url);
    QVERIFY(pool.waitForFinished(3000));
    const QList<platform::FetchPool::Finished> done = pool.takeFinished();
    QCOMPARE(done.size(), 1);
    QCOMPARE(done.first().tag, quint64(7));
    QCOMPARE(pool.outstanding(), 0);
    for (const FetchResult& result : {single, done.first().result}) {
        QVERIFY2(result.status == status, qPrintable(result.error));
        QCOMPARE(result.body, body);
        QCOMPARE(result.httpStatus, 0L);
        if (status == FetchStatus::Failed)
            QVERIFY2(result.error.endsWith(error), qPrintable(result.error));
        else
            QCOMPARE(result.error, QString());
        QVERIFY2(!result.error.contains(QString::fromUtf8(url)), qPrintable(result.error));
    }
}

void TestHttpFetch::localFolderMustServeAsATree_data()
{
    QTest::addColumn<QByteArray>("url");  // TREE is a folder made for the case
    QTest::addColumn<int>("mode");        // of TREE
    QTest::addColumn<QString>("problem"); // empty: none
    QTest::newRow("folder") << QByteArray("file://TREE/") << 0755 << QString();
    QTest::newRow("sticky, writable by all") << QByteArray("file://TREE/") << 01777 << QString();
    QTest::newRow("writable by all")
        << QByteArray("file://TREE/") << 0777 << QStringLiteral("every user may change the folder");
    QTest::newRow("missing") << QByteArray("file://TREE/gone/") << 0755
                             << QStringLiteral("the folder does not exist");
    QTest::newRow("a file") << QByteArray("file://TREE/file") << 0755
                            << QStringLiteral("it is a file, not a folder");
    QTest::newRow("other host") << QByteArray("file://hostTREE/") << 0755
                                << QStringLiteral("a file:// address can only name a folder on "
                                                  "this machine (file:///path/to/tree/), not one "
                                                  "on \"host\"");
}

void TestHttpFetch::localFolderMustServeAsATree()
{
    QFETCH(QByteArray, url);
    QFETCH(int, mode);
    QFETCH(QString, problem);
    QTemporaryDir tree;
    const QByteArray root = QFile::encodeName(tree.path());
    QFile file(tree.filePath(QStringLiteral("file")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QCOMPARE(::chmod(root.constData(), mode_t(mode)), 0);
    const std::optional<QString> got = platform::localFolderProblem(url.replace("TREE", root));
    QCOMPARE(got.value_or(QString()), problem);
}

QTEST_GUILESS_MAIN(TestHttpFetch)
#include "tst_httpfetch.moc"
