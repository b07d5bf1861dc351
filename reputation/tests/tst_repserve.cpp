/*
 * Tests the repserve static file server from outside and from inside. Most cases start the
 * repserve program on a port it picks and talk HTTP to it over loopback. They use QTcpSocket for
 * ordinary lookups, and RawClient for stalled, trickled, pipelined or unread traffic. Both reading
 * paths parse answers with takeReply, which eats one whole answer off the front of a byte buffer.
 * initTestCase builds a tree holding files, links that stay inside or lead out, and a large file,
 * then starts the shared server that most cases use; cleanupTestCase stops it with SIGTERM. The
 * last cases call StaticServer and openRequestPath directly in this process.
 */
#include "reputation/server/servepath.h"
#include "reputation/server/staticserver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using reputation::PathVerdict;
using reputation::TreeLookup;

namespace {

// One parsed answer. `headers` keeps the status line and the header lines up to, but not
// including, the blank line. `complete` stays false when the answer never arrived whole, so a
// default Reply reads as no answer with status 0.
struct Reply
{
    int status = 0;
    QByteArray headers;
    QByteArray body;
    bool complete = false;
};

// Looks up a header case-insensitively and gives the value of the first line whose name matches,
// or an empty array when none does. Splitting on '\n' leaves each line's '\r', which trimmed()
// removes: "Content-Length: 40\r" gives "40". The status line has no colon before its end, so
// `colon > 0` passes over it.
QByteArray header(const Reply& reply, const QByteArray& name)
{
    const QList<QByteArray> lines = reply.headers.split('\n');
    for (const QByteArray& line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

// Takes the first whole answer (headers and Content-Length body, or the
// headers alone for the answer to a HEAD request) off the front of
// `buffer`; false while it has not all come.
bool takeReply(QByteArray* buffer, Reply* reply, bool headersOnly = false)
{
    // The first blank line ends the headers; until it arrives there is nothing to parse.
    const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return false;
    Reply parsed;
    parsed.headers = buffer->left(headerEnd);
    // An answer without headers (100 Continue) is its status line alone.
    const qsizetype lineEnd = parsed.headers.indexOf('\r');
    // The second space-separated field is the status: "HTTP/1.1 404 Not Found" gives 404. A line
    // without that field gives 0.
    const QList<QByteArray> statusLine =
        (lineEnd < 0 ? parsed.headers : parsed.headers.left(lineEnd)).split(' ');
    parsed.status = statusLine.value(1).toInt();
    // With no Content-Length the body counts as empty. For HEAD the header announces a body that
    // is never sent, so it must be ignored.
    const qsizetype length = headersOnly ? 0 : header(parsed, "Content-Length").toLongLong();
    // Waits for the whole body. For example, headers ending at 100 with a length of 40 need 100 +
    // 4 + 40 = 144 bytes in the buffer.
    if (buffer->size() < headerEnd + 4 + length)
        return false;
    parsed.body = buffer->mid(headerEnd + 4, length);
    parsed.complete = true;
    // Only the answer's own bytes are consumed, so a pipelined next answer already received stays
    // at the front for the next call.
    buffer->remove(0, headerEnd + 4 + length);
    *reply = parsed;
    return true;
}

// One GET on an open connection, with the target sent exactly as given, so
// that paths no ordinary client would send can be tried.
Reply get(QTcpSocket& socket, const QByteArray& target)
{
    // A write that times out returns the default reply, with status 0 and `complete` false.
    Reply reply;
    socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (!socket.waitForBytesWritten(10000))
        return reply;
    QByteArray buffer;
    while (!takeReply(&buffer, &reply)) {
        // Waits only when nothing is pending, so bytes Qt already holds are taken without waiting
        // ten seconds for more.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(10000)) {
            // What came of a cut-off answer still tells its status.
            QByteArray rest = buffer + "\r\n\r\n";
            takeReply(&rest, &reply);
            // Forced false so callers can tell a cut-off answer from a whole one, even when the
            // added terminator let it parse.
            reply.complete = false;
            return reply;
        }
        buffer += socket.readAll();
    }
    return reply;
}

// The same bytes get() sends, built without sending, so that several can be joined into one
// pipelined write.
QByteArray request(const QByteArray& target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// A client on a plain socket, for what no ordinary client does: stall in
// the middle of a request, send it a byte at a time, or never read.
class RawClient
{
public:
    RawClient() = default;
    // The client owns its descriptor and closes it once, here.
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Leaves `other` with -1, so only one object closes the descriptor. Vectors of clients rely on
    // this when they move elements as they grow.
    RawClient(RawClient&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)), m_buffer(std::move(other.m_buffer))
    {}
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    RawClient& operator=(RawClient&&) = delete;

    /// A small `receiveBuffer` makes the kernel stop taking the answer soon
    /// when this client does not read.
    bool connectTo(quint16 port, int receiveBuffer = 0)
    {
        // SOCK_CLOEXEC keeps the descriptor out of processes started with QProcess, where it would
        // hold the connection open.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        // Set before connect, so the small buffer applies from the handshake on.
        if (receiveBuffer > 0 &&
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    bool send(const QByteArray& bytes)
    {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            // Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a
            // connection the server closed into an error instead of a SIGPIPE that would kill the
            // test.
            const ssize_t n = ::send(m_fd, bytes.constData() + sent,
                                     static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }

    /// The next whole answer, waiting for it at most `msecs`.
    Reply readReply(int msecs, bool headersOnly = false)
    {
        Reply reply;
        const QDeadlineTimer deadline(msecs);
        // Stops when an answer is whole, the server closes, or the deadline passes; in the last
        // two cases the reply is incomplete. Bytes beyond the answer stay in m_buffer for the next
        // call.
        while (!takeReply(&m_buffer, &reply, headersOnly) && receive(deadline) > 0) {
        }
        return reply;
    }

    /// True when the server closes the connection within `msecs` (what
    /// arrives before is passed over).
    bool closedByServer(int msecs)
    {
        // Data that arrives meanwhile is appended to m_buffer and otherwise ignored. A timeout or
        // an error gives false.
        const QDeadlineTimer deadline(msecs);
        for (;;) {
            const ssize_t got = receive(deadline);
            if (got == 0)
                return true;
            if (got < 0)
                return false;
        }
    }

    int fd() const { return m_fd; }

private:
    // Bytes received, 0 at the end of the connection, -1 on a timeout or an
    // error.
    ssize_t receive(const QDeadlineTimer& deadline)
    {
        pollfd entry{m_fd, POLLIN, 0};
        // A deadline that has already passed gives a remaining time of 0, so poll returns at once,
        // and so does this method.
        if (::poll(&entry, 1, static_cast<int>(deadline.remainingTime())) <= 0)
            return -1;
        char chunk[65536];
        const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (got > 0)
            m_buffer.append(chunk, got);
        // A reset also counts as the end. A server that closes with request bytes still unread
        // leaves the peer with a reset rather than an orderly end.
        return got < 0 && errno == ECONNRESET ? 0 : got;
    }

    int m_fd = -1;
    QByteArray m_buffer;
};

void writeFile(const QString& path, const QByteArray& bytes)
{
    // Parent folders are created first, so any depth of path can be written.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // QVERIFY and QCOMPARE return only from this helper. The caller goes on, but the test is
    // already marked failed.
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

QString program(const char* name)
{
    // The programs under test are looked up in the folder named by the environment variable.
    return qEnvironmentVariable("OVREL_SUITE_DIR") + u'/' + QString::fromLatin1(name);
}

// Starts repserve on a free port and gives the port, or 0 when it did not
// come up.
quint16 startServer(QProcess& server, const QStringList& arguments, const QString& portFile)
{
    // A port file left from an earlier run would be read as this server's port before it wrote its
    // own.
    QFile::remove(portFile);
    // The server's output goes straight to the test's own output, so its error messages show in
    // the test log.
    server.setProcessChannelMode(QProcess::ForwardedChannels);
    // Port 0 lets the server choose a free port, which it writes to the port file; the caller's
    // arguments, the root among them, come last.
    server.start(program("repserve"), QStringList{QStringLiteral("--port"), QStringLiteral("0"),
                                                  QStringLiteral("--port-file"), portFile} +
                                          arguments);
    if (!server.waitForStarted())
        return 0;
    const QDeadlineTimer deadline(10000);
    // Polls every 20 ms for up to ten seconds, and stops early if the server exits.
    while (!QFile::exists(portFile) && !deadline.hasExpired() &&
           server.state() == QProcess::Running)
        QTest::qWait(20);
    QFile file(portFile);
    // A missing or unreadable file, or text that is not a number, yields 0, which callers check
    // for.
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toUShort() : 0;
}

// Content of the bucket file served in most cases. It is 40 bytes long, which the protocol cases
// expect as its Content-Length.
const QByteArray Bucket = QByteArrayLiteral("56789ABCDEF0123456789ABCDEFDemo.Example\n");
// Content of the files outside the tree. No answer may ever contain it.
const QByteArray Secret = QByteArrayLiteral("outside the root");

// Larger than what the kernel buffers between the two ends of a loopback
// connection whose client reads nothing.
constexpr qsizetype LargeAnswer = 8 * 1024 * 1024;

// Ways a connection can hold the server up, used by slowClientsDoNotStarve.
enum class SlowClient
{
    StalledRequestLine, ///< sends the start of a request line, then nothing
    TrickledRequest,    ///< sends a never-ending request a byte at a time
    Silent,             ///< connects and sends nothing
    IdleKeepAlive,      ///< has its answer and keeps the connection open
    UnreadAnswer,       ///< asks for a large file and never reads it
};

// Far more slow clients than a server with a thread per connection would
// have had threads; and, against a small connection limit, a few more than it.
constexpr int ManySlowClients = 300;
constexpr int SmallLimit = 2;
// Five slow clients against a limit of two connections.
constexpr int SlowClientsAtLimit = SmallLimit + 3;

} // namespace

// Needed so QTest data columns can carry these types.
Q_DECLARE_METATYPE(PathVerdict)
Q_DECLARE_METATYPE(TreeLookup)
Q_DECLARE_METATYPE(SlowClient)

struct ExpectedReply
{
    // Expected status, and the exact body for a 200.
    int status = 0;
    QByteArray body; ///< for an error, only its start
};
Q_DECLARE_METATYPE(QList<ExpectedReply>)

enum class RootSwap
{
    // Each kind of swap changes what the root name leads to while lookups go on.
    Exchanged, ///< the folder swapped with a new one in one rename, as repbuild does
    Renamed,   ///< the folder moved aside and a new one renamed in its place
    LinkMoved, ///< the root is a link, pointed at another folder
};
Q_DECLARE_METATYPE(RootSwap)

class TestRepServe : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Builds the shared tree and starts the server that most cases use.
    void initTestCase();
    // Stops the shared server and checks that it ended normally.
    void cleanupTestCase();
    void servesBucket_data();
    void servesBucket();
    void missingResource_data();
    void missingResource();
    void traversalRefused_data();
    void traversalRefused();
    void keepsConnectionAlive();
    void pipelinedRequestsAnsweredInOrder_data();
    void pipelinedRequestsAnsweredInOrder();
    void pipelinedRequestsUpToLimit();
    void oversizedRequestRefused_data();
    void oversizedRequestRefused();
    void slowClientsDoNotStarve_data();
    void slowClientsDoNotStarve();
    void protocolRules_data();
    void protocolRules();
    void requestCutOff_data();
    void requestCutOff();
    void manyConnectionsPipelining();
    void unreadAnswersStopReading();
    void stopEndsRunWithOpenConnections();
    void logsPaths();
    void servesRebuiltTree();
    void refusesBadArguments_data();
    void refusesBadArguments();
    void openRequestPath_data();
    void openRequestPath();
    void rootSwapSeenByNextLookup_data();
    void rootSwapSeenByNextLookup();

private:
    // Connects to the shared server, waiting up to ten seconds.
    bool connectTo(QTcpSocket& socket);

    // Holds the shared tree, the log, the port files and the secret files; it is removed when the
    // test object ends.
    QTemporaryDir m_tmp;
    // The tree served by the shared server.
    QString m_root;
    // The request log, which logsPaths reads.
    QString m_log;
    QProcess m_server;
    // The shared server's port, or 0 until it has started.
    quint16 m_port = 0;
};

void TestRepServe::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    m_root = m_tmp.path() + QStringLiteral("/tree");
    m_log = m_tmp.path() + QStringLiteral("/requests.log");
    // The tree holds one bucket, one probe file and one port file. The secret files are beside the
    // tree, not under it.
    writeFile(m_root + QStringLiteral("/blacklist/0/1234"), Bucket);
    writeFile(m_root + QStringLiteral("/blacklist/0/0000"), "\n");
    writeFile(m_root + QStringLiteral("/ports/4444"), "demo\r\n");
    writeFile(m_tmp.path() + QStringLiteral("/secret.txt"), Secret);
    writeFile(m_tmp.path() + QStringLiteral("/outside/secret.txt"), Secret);
    // escape leads to a folder outside the tree, escape.txt to a file outside it, and inside back
    // into the tree's own blacklist folder.
    QVERIFY(
        QFile::link(m_tmp.path() + QStringLiteral("/outside"), m_root + QStringLiteral("/escape")));
    QVERIFY(QFile::link(m_tmp.path() + QStringLiteral("/secret.txt"),
                        m_root + QStringLiteral("/escape.txt")));
    QVERIFY(QFile::link(m_root + QStringLiteral("/blacklist"), m_root + QStringLiteral("/inside")));

    // Too large for the loopback buffers to hold, so a client that does not read leaves the server
    // with unwritten data.
    writeFile(m_root + QStringLiteral("/large.txt"), QByteArray(LargeAnswer, 'x'));

    // The root is the last argument; the log option records every request for logsPaths.
    m_port = startServer(m_server, {QStringLiteral("--log"), m_log, m_root},
                         m_tmp.path() + QStringLiteral("/port"));
    QVERIFY(m_port > 0);
}

void TestRepServe::cleanupTestCase()
{
    // SIGTERM is the normal way to stop the server: it must end cleanly.
    m_server.terminate();
    // Ten seconds for SIGTERM to end the server; a crash or a nonzero exit code fails the run.
    QVERIFY(m_server.waitForFinished(10000));
    QCOMPARE(m_server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_server.exitCode(), 0);
}

bool TestRepServe::connectTo(QTcpSocket& socket)
{
    socket.connectToHost(QStringLiteral("127.0.0.1"), m_port);
    // Qt's blocking wait is used because these tests run no event loop of their own.
    return socket.waitForConnected(10000);
}

void TestRepServe::servesBucket_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("bucket") << QByteArray("/blacklist/0/1234") << Bucket;
    QTest::newRow("probe") << QByteArray("/blacklist/0/0000") << QByteArray("\n");
    QTest::newRow("port") << QByteArray("/ports/4444") << QByteArray("demo\r\n");
    QTest::newRow("link that stays inside") << QByteArray("/inside/0/1234") << Bucket;
    // An empty path segment is taken as a single slash.
    QTest::newRow("doubled slash") << QByteArray("/blacklist//0/1234") << Bucket;
    // The query is not part of the file name.
    QTest::newRow("query ignored") << QByteArray("/blacklist/0/1234?x=1") << Bucket;
}

void TestRepServe::servesBucket()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QTcpSocket socket;
    QVERIFY(connectTo(socket));
    const Reply reply = get(socket, target);
    QVERIFY(reply.complete);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, body);
    // Only the start is checked, so a charset parameter may follow.
    QVERIFY(header(reply, "Content-Type").startsWith("text/plain"));
}

void TestRepServe::missingResource_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("bucket without digests") << QByteArray("/whitelist/0/1234");
    QTest::newRow("unknown port") << QByteArray("/ports/80");
    // A folder, and the root itself, answer 404 rather than a listing.
    QTest::newRow("folder") << QByteArray("/blacklist/0");
    QTest::newRow("root") << QByteArray("/");
}

void TestRepServe::missingResource()
{
    QFETCH(QByteArray, target);
    QTcpSocket socket;
    QVERIFY(connectTo(socket));
    const Reply reply = get(socket, target);
    QVERIFY(reply.complete);
    QCOMPARE(reply.status, 404);
    // The scanner knows a missing resource only by the body's leading "<!".
    QVERIFY2(reply.body.startsWith("<!DOCTYPE html>"), reply.body.constData());
}

void TestRepServe::traversalRefused_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("dot dot") << QByteArray("/../secret.txt");
    QTest::newRow("dot dot below a folder") << QByteArray("/blacklist/../../secret.txt");
    QTest::newRow("encoded dot dot") << QByteArray("/%2e%2e/secret.txt");
    QTest::newRow("encoded upper case") << QByteArray("/blacklist/%2E%2E/%2E%2E/secret.txt");
    QTest::newRow("encoded slash") << QByteArray("/..%2fsecret.txt");
    // The tree's own absolute path is put after the leading slash, giving a target that starts
    // with two slashes. It is still looked up beneath the root and must not reach the real file.
    QTest::newRow("absolute path inside the target")
        << "/" + QFile::encodeName(m_tmp.path()) + "/secret.txt";
    QTest::newRow("link to a folder outside") << QByteArray("/escape/secret.txt");
    QTest::newRow("link to a file outside") << QByteArray("/escape.txt");
}

void TestRepServe::traversalRefused()
{
    QFETCH(QByteArray, target);
    QTcpSocket socket;
    QVERIFY(connectTo(socket));
    const Reply reply = get(socket, target);
    // Any 4xx is accepted: dot-dot paths are refused as bad requests, while links out of the tree
    // are treated as missing, as openRequestPath's cases show.
    QVERIFY(reply.status >= 400 && reply.status < 500);
    QVERIFY(!reply.body.contains(Secret));
    QVERIFY2(reply.body.startsWith("<!DOCTYPE html>"), reply.body.constData());
}

void TestRepServe::keepsConnectionAlive()
{
    QTcpSocket socket;
    QVERIFY(connectTo(socket));
    const Reply first = get(socket, "/blacklist/0/1234");
    QVERIFY(first.complete);
    QCOMPARE(first.status, 200);
    QVERIFY(header(first, "Connection").toLower() != "close");
    // A miss must not close the connection either: the scanner's next
    // lookup follows on the same one.
    const Reply miss = get(socket, "/whitelist/0/1234");
    // Status only: the body of a miss is the error page.
    QCOMPARE(miss.status, 404);
    const Reply second = get(socket, "/ports/4444");
    QVERIFY(second.complete);
    QCOMPARE(second.status, 200);
    QCOMPARE(second.body, QByteArray("demo\r\n"));
    // The connection outlived two hits and a miss.
    QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
}

void TestRepServe::logsPaths()
{
    QTcpSocket socket;
    QVERIFY(connectTo(socket));
    QCOMPARE(get(socket, "/blacklist/0/0000").status, 200);
    QCOMPARE(get(socket, "/whitelist/F/FFFF").status, 404);
    // The encoded dot-dot is refused with 400, and the log keeps the target as it was sent, still
    // encoded.
    QCOMPARE(get(socket, "/%2e%2e/secret.txt").status, 400);

    // Reads the whole log each time, or nothing while it cannot be opened.
    auto logged = [this] {
        QFile file(m_log);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // The log may lag behind the answers. The last request's line is waited for first, and the two
    // earlier lines are then checked once.
    QTRY_VERIFY(logged().contains("GET /%2e%2e/secret.txt 400\n"));
    const QByteArray log = logged();
    QVERIFY2(log.contains("GET /blacklist/0/0000 200\n"), log.constData());
    QVERIFY2(log.contains("GET /whitelist/F/FFFF 404\n"), log.constData());
}

void TestRepServe::servesRebuiltTree()
{
    // A tree rebuilt under the running server is served from the next request on.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tree = tmp.path() + QStringLiteral("/tree");
    const QString list = tmp.path() + QStringLiteral("/bad.txt");
    // Writes a one-line list, of a digest and a name, and has repbuild build or rebuild the tree
    // from it. The two builds differ only in the name.
    auto build = [&](const QByteArray& name) {
        writeFile(list, "0123456789ABCDEF0123456789ABCDEF " + name + '\n');
        QProcess repbuild;
        repbuild.start(program("repbuild"), {QStringLiteral("--known-bad"), list, tree});
        QVERIFY(repbuild.waitForFinished(30000));
        QCOMPARE(repbuild.exitCode(), 0);
    };
    build("Before");

    QProcess server;
    // A private server, because the shared one serves a different tree.
    const quint16 port = startServer(server, {tree}, tmp.path() + QStringLiteral("/port"));
    QVERIFY(port > 0);

    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    QVERIFY(socket.waitForConnected(10000));
    QCOMPARE(get(socket, "/blacklist/0/1234").body, "56789ABCDEF0123456789ABCDEFBefore\n");
    build("After");
    // Same connection, new content: the tree is looked up again for each request, not once per
    // connection or once at start.
    QCOMPARE(get(socket, "/blacklist/0/1234").body, "56789ABCDEF0123456789ABCDEFAfter\n");

    server.terminate();
    QVERIFY(server.waitForFinished(10000));
}

void TestRepServe::refusesBadArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("named");
    // Each row passes one option with a bad value; the value itself must appear in the error
    // output.
    auto row = [](const char* name, const char* option, const char* value) {
        QTest::newRow(name) << QStringList{QString::fromLatin1(option), QString::fromLatin1(value)}
                            << QString::fromLatin1(value);
    };
    row("any address", "--listen", "0.0.0.0");
    row("a network address", "--listen", "192.0.2.1");
    row("IPv6 any", "--listen", "::");
    row("host name", "--listen", "example.org");
    row("no read time", "--read-timeout", "0");
    row("read time not a number", "--read-timeout", "soon");
    row("negative write time", "--write-timeout", "-1");
    row("keep-alive time not a number", "--keep-alive-timeout", "nan");
    row("keep-alive time beyond a day", "--keep-alive-timeout", "100000");
    row("no requests per connection", "--keep-alive-requests", "0");
    row("no workers", "--workers", "0");
    row("workers beyond the cap", "--workers", "1000000");
    row("no connections", "--max-connections", "0");
    row("connections beyond the cap", "--max-connections", "100000");
}

void TestRepServe::refusesBadArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, named);
    QProcess server;
    // A valid port and root are added, so the one bad option is the only reason to refuse. A
    // server that accepted it would keep running, and the ten-second wait would fail.
    server.start(program("repserve"),
                 arguments + QStringList{QStringLiteral("--port"), QStringLiteral("0"), m_root});
    QVERIFY(server.waitForFinished(10000));
    // Exit code 2 marks arguments that were refused.
    QCOMPARE(server.exitCode(), 2);
    const QString errors = QString::fromLocal8Bit(server.readAllStandardError());
    QVERIFY2(errors.contains(named), qPrintable(errors));
}

void TestRepServe::pipelinedRequestsAnsweredInOrder_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QList<ExpectedReply>>("replies");
    QTest::addColumn<bool>("closes");

    // Each request is about 50 bytes: 51 for the bucket and the probe, 45 for the port file.
    const QByteArray found = request("/blacklist/0/1234");
    const QByteArray port = request("/ports/4444");
    const QByteArray probe = request("/blacklist/0/0000");
    const ExpectedReply bucketReply{200, Bucket};
    const ExpectedReply portReply{200, "demo\r\n"};
    const ExpectedReply probeReply{200, "\n"};
    const ExpectedReply missingReply{404, "<!DOCTYPE html>"};

    QTest::newRow("three in one write")
        << QList<QByteArray>{found + port + probe}
        << QList<ExpectedReply>{bucketReply, portReply, probeReply} << false;
    QTest::newRow("found and missing mixed")
        << QList<QByteArray>{request("/ports/80") + found + request("/whitelist/0/1234") + port}
        << QList<ExpectedReply>{missingReply, bucketReply, missingReply, portReply} << false;

    // Cut inside a request line, inside a header, between CR and LF, and
    // with the next request's start riding on the previous one's end.
    const QByteArray batch = found + port + probe;
    QList<QByteArray> pieces;
    qsizetype cut = 0;
    // Five cuts give five pieces. The first is "GET /bl"; the cut 10 bytes before the first
    // request's end falls inside its Host value; and the last cut, at batch.size(), takes the
    // remainder.
    for (qsizetype at : {qsizetype(7), found.size() - 10, found.size() + port.size() - 1,
                         found.size() + port.size() + 3, batch.size()}) {
        pieces << batch.mid(cut, at - cut);
        cut = at;
    }
    QTest::newRow("split across writes")
        << pieces << QList<ExpectedReply>{bucketReply, portReply, probeReply} << false;

    // A request that cannot be read ends the connection after its answer;
    // what was sent before it is still answered.
    QTest::newRow("bad request ends the batch")
        << QList<QByteArray>{found + port + "NONSENSE\r\n\r\n" + probe}
        << QList<ExpectedReply>{bucketReply, portReply, {400, "<!DOCTYPE html>"}} << true;

    // More than the server reads at once and more than one request may
    // take: the size limit is each request's, not the connection's.
    QByteArray many;
    QList<ExpectedReply> manyReplies;
    // 667 bucket, 667 port and 666 probe requests make 97,998 bytes in a single write, each
    // answered in order.
    for (int i = 0; i < 2000; ++i) {
        many += i % 3 == 0 ? found : i % 3 == 1 ? port : probe;
        manyReplies << (i % 3 == 0 ? bucketReply : i % 3 == 1 ? portReply : probeReply);
    }
    QTest::newRow("beyond 64 KiB in one write") << QList<QByteArray>{many} << manyReplies << false;
}

void TestRepServe::pipelinedRequestsAnsweredInOrder()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QList<ExpectedReply>, replies);
    QFETCH(bool, closes);

    RawClient client;
    QVERIFY(client.connectTo(m_port));
    // Sent from another thread, so that a batch larger than the socket
    // buffers cannot block on a server waiting for its answers to be read.
    // The pauses let the server see each piece on its own.
    std::atomic<bool> sent{true};
    // Captures `pieces` and `client` by reference, and is joined before anything can return early,
    // since a std::thread still joinable when destroyed ends the program.
    std::thread sender([&] {
        for (const QByteArray& piece : std::as_const(pieces)) {
            // No pause before the first piece.
            if (&piece != &pieces.constFirst())
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // A failed send only clears the flag. Rows that expect the server to close may fail
            // here without failing the test.
            if (!client.send(piece))
                sent = false;
        }
    });
    QList<Reply> got;
    for (qsizetype i = 0; i < replies.size(); ++i) {
        // Ten seconds per answer. The first incomplete one stops reading, and the count check
        // below then reports it.
        const Reply reply = client.readReply(10000);
        if (!reply.complete)
            break;
        got << reply;
    }
    sender.join();
    QVERIFY(closes || sent);
    QCOMPARE(got.size(), replies.size());
    for (qsizetype i = 0; i < replies.size(); ++i) {
        // The failing answer's index is printed with the failure.
        QVERIFY2(got[i].status == replies[i].status, qPrintable(QString::number(i)));
        if (got[i].status == 200)
            QVERIFY2(got[i].body == replies[i].body, qPrintable(QString::number(i)));
        else
            QVERIFY2(got[i].body.startsWith(replies[i].body), qPrintable(QString::number(i)));
    }
    if (closes)
        QVERIFY(client.closedByServer(10000));
    else
        QCOMPARE(client.readReply(200).complete, false);
}

void TestRepServe::pipelinedRequestsUpToLimit()
{
    QProcess server;
    const quint16 port =
        startServer(server, {QStringLiteral("--keep-alive-requests"), QStringLiteral("2"), m_root},
                    m_tmp.path() + QStringLiteral("/limit.port"));
    QVERIFY(port > 0);

    // Three requests in one piece: the answers come in order, and the
    // connection ends after the second, as the limit says.
    RawClient client;
    QVERIFY(client.connectTo(port));
    QVERIFY(
        client.send(request("/blacklist/0/1234") + request("/ports/80") + request("/ports/4444")));
    const Reply first = client.readReply(10000);
    QVERIFY(first.complete);
    QCOMPARE(first.status, 200);
    QCOMPARE(first.body, Bucket);
    QVERIFY(header(first, "Connection").toLower() != "close");
    const Reply second = client.readReply(10000);
    QVERIFY(second.complete);
    QCOMPARE(second.status, 404);
    // The answer that reaches the limit announces the close; the third request is never answered.
    QCOMPARE(header(second, "Connection").toLower(), "close");
    QVERIFY(client.closedByServer(10000));

    server.terminate();
    QVERIFY(server.waitForFinished(10000));
}

void TestRepServe::oversizedRequestRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // 0 is what readReply gives when no answer came.
    QTest::addColumn<int>("status"); // 0: closed without an answer
    QTest::newRow("malformed request line") << QByteArray("NONSENSE\r\n\r\n") << 400;

    QTest::newRow("request line over 8 KiB")
        << "GET /" + QByteArray(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        << 414;
    QByteArray manyHeaders = "GET /blacklist/0/1234 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // 2000 headers of about 57 bytes each make about 114 KB, well past 64 KiB.
    for (int i = 0; i < 2000; ++i)
        manyHeaders += "X-Padding-" + QByteArray::number(i) + ": " + QByteArray(40, 'p') + "\r\n";
    QTest::newRow("headers beyond 64 KiB") << manyHeaders + "\r\n" << 400;
    // 200,000 bytes with no line end: the connection is closed without an answer.
    QTest::newRow("request line without end") << "GET /" + QByteArray(200000, 'a') << 0;
    QTest::newRow("large body")
        << "POST /blacklist/0/1234 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n" +
               QByteArray(1000000, 'b')
        << 413;
}

void TestRepServe::oversizedRequestRefused()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    RawClient client;
    QVERIFY(client.connectTo(m_port));
    // The server may close before taking it all; what matters is its answer.
    client.send(bytes);
    const Reply reply = client.readReply(10000);
    QCOMPARE(reply.status, status);
    // Each refusal ends its connection.
    QVERIFY(client.closedByServer(10000));

    QTcpSocket other;
    QVERIFY(connectTo(other));
    // A refused client must leave the server serving others.
    QCOMPARE(get(other, "/blacklist/0/1234").body, Bucket);
}

void TestRepServe::slowClientsDoNotStarve_data()
{
    QTest::addColumn<QList<SlowClient>>("clients");
    // 0 passes no --max-connections and leaves the server's default.
    QTest::addColumn<int>("limit"); // connections open at once; 0: the default
    const struct
    {
        const char* name;
        SlowClient kind;
    } kinds[] = {
        {"stalled request lines", SlowClient::StalledRequestLine},
        {"trickled requests", SlowClient::TrickledRequest},
        {"silent connections", SlowClient::Silent},
        {"idle keep-alive connections", SlowClient::IdleKeepAlive},
        {"unread answers", SlowClient::UnreadAnswer},
    };
    QList<SlowClient> mixed;
    for (const auto& kind : kinds) {
        // Each kind gets a row with 300 clients at the default limit, and one with 5 clients
        // against a limit of 2.
        QTest::newRow(kind.name) << QList<SlowClient>(ManySlowClients, kind.kind) << 0;
        QTest::addRow("%s at the connection limit", kind.name)
            << QList<SlowClient>(SlowClientsAtLimit, kind.kind) << SmallLimit;
        mixed << kind.kind;
    }
    QList<SlowClient> manyMixed;
    // Five kinds repeated 60 times give exactly 300 clients.
    while (manyMixed.size() < ManySlowClients)
        manyMixed << mixed;
    QTest::newRow("all kinds at once") << manyMixed << 0;
    QTest::newRow("all kinds at once at the connection limit") << mixed << SmallLimit;
}

void TestRepServe::slowClientsDoNotStarve()
{
    QFETCH(QList<SlowClient>, clients);
    QFETCH(int, limit);
    // Short deadlines so the test need not wait long; keep-alive far longer
    // than the test, so that at the limit idle connections must give way.
    QStringList arguments{QStringLiteral("--read-timeout"),
                          QStringLiteral("0.5"),
                          QStringLiteral("--write-timeout"),
                          QStringLiteral("0.5"),
                          QStringLiteral("--keep-alive-timeout"),
                          QStringLiteral("60"),
                          m_root};
    // Only rows that set a limit pass it.
    if (limit > 0)
        arguments << QStringLiteral("--max-connections") << QString::number(limit);
    QProcess server;
    const quint16 port =
        startServer(server, arguments, m_tmp.path() + QStringLiteral("/slow.port"));
    QVERIFY(port > 0);

    std::vector<RawClient> slow;
    std::vector<int> trickled;
    for (SlowClient kind : std::as_const(clients)) {
        RawClient client;
        // The small receive buffer lets the large answer fill the connection soon, so the server
        // is left with data it cannot write.
        QVERIFY(client.connectTo(port, kind == SlowClient::UnreadAnswer ? 4096 : 0));
        switch (kind) {
        case SlowClient::StalledRequestLine:
            QVERIFY(client.send("GET /blacklist/0/12"));
            break;
        case SlowClient::TrickledRequest:
            // Only the descriptor is kept. The client itself is owned by `slow`, which lives until
            // after the thread below is joined.
            trickled.push_back(client.fd());
            break;
        case SlowClient::Silent:
            break;
        case SlowClient::IdleKeepAlive: {
            QVERIFY(client.send(request("/blacklist/0/1234")));
            // This client reads its answer, so its connection is idle when the normal client
            // comes.
            const Reply reply = client.readReply(5000);
            QVERIFY(reply.complete);
            QCOMPARE(reply.status, 200);
            break;
        }
        case SlowClient::UnreadAnswer:
            QVERIFY(client.send(request("/large.txt")));
            break;
        }
        // Moved in, so the connection stays open for the rest of the test.
        slow.push_back(std::move(client));
    }

    // A byte every 100 ms: each read is quick, only the whole request is slow.
    std::atomic<bool> stopTrickling{false};
    std::thread trickler([&] {
        // Over 100,000 bytes at one byte per 100 ms never ends within the test. The flag stops it.
        const QByteArray endless =
            "GET /blacklist/0/1234 HTTP/1.1\r\nX-Padding: " + QByteArray(100000, 'p');
        for (qsizetype i = 0; !stopTrickling && i < endless.size(); ++i) {
            for (int fd : trickled)
                ::send(fd, endless.constData() + i, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    RawClient normal;
    const bool connected = normal.connectTo(port);
    // The results are kept in variables rather than checked at once. A QVERIFY that returned now
    // would leave the thread joinable, so the checks come after the join.
    const bool sent = connected && normal.send(request("/blacklist/0/1234"));
    const Reply reply = sent ? normal.readReply(5000) : Reply();
    stopTrickling = true;
    trickler.join();
    QVERIFY(sent);
    QVERIFY2(reply.complete, "no answer within 5 s while slow clients hold connections");
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, Bucket);

    server.terminate();
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitCode(), 0);
}

struct ProtocolReply
{
    int status = 0;
    // HEAD answers carry no body, so an empty body is expected.
    QByteArray body;       ///< for an error, only its start; empty for HEAD
    QByteArray length;     ///< the Content-Length header, when it matters
    // header() gives an empty array when there is none, so "" means no Connection header.
    QByteArray connection; ///< the Connection header ("" when there is none)
};
Q_DECLARE_METATYPE(QList<ProtocolReply>)

void TestRepServe::protocolRules_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("head");
    QTest::addColumn<QList<ProtocolReply>>("replies");
    QTest::addColumn<bool>("closes");

    const QByteArray found = request("/blacklist/0/1234");
    const QByteArray port = request("/ports/4444");
    // Content-Length of the bucket is 40 bytes, and of the port file 6.
    const ProtocolReply bucketReply{200, Bucket, "40", ""};
    const ProtocolReply portReply{200, "demo\r\n", "6", ""};
    // A HEAD of a missing file announces the length of the 404 page, as the server's own errorPage
    // builds it.
    const QByteArray notFoundLength = QByteArray::number(reputation::errorPage(404).size());
    // A refused request gets an error page and ends the connection.
    const auto refused = [](int status) {
        return ProtocolReply{status, "<!DOCTYPE html>", {}, "close"};
    };

    QTest::newRow("HEAD of a file") << QByteArray("HEAD /blacklist/0/1234 HTTP/1.1\r\n\r\n") << true
                                    << QList<ProtocolReply>{{200, {}, "40", ""}} << false;
    QTest::newRow("HEAD of a missing file")
        << QByteArray("HEAD /whitelist/0/1234 HTTP/1.1\r\n\r\n") << true
        << QList<ProtocolReply>{{404, {}, notFoundLength, ""}} << false;
    // The body is dropped: the request after it is read as a request.
    QTest::newRow("POST with a body, then GET")
        << "POST /blacklist/0/1234 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + port << false
        << QList<ProtocolReply>{{405, "<!DOCTYPE html>", {}, ""}, portReply} << false;
    QTest::newRow("DELETE") << QByteArray("DELETE /ports/4444 HTTP/1.1\r\n\r\n") + found << false
                            << QList<ProtocolReply>{{405, "<!DOCTYPE html>", {}, ""}, bucketReply}
                            << false;
    // The bucket request after the HTTP/1.0 one is never answered.
    QTest::newRow("HTTP/1.0 closes")
        << QByteArray("GET /ports/4444 HTTP/1.0\r\n\r\n") + found << false
        << QList<ProtocolReply>{{200, "demo\r\n", "6", "close"}} << true;
    QTest::newRow("HTTP/1.0 asking to keep the connection")
        << QByteArray("GET /ports/4444 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n") + found << false
        << QList<ProtocolReply>{{200, "demo\r\n", "6", "keep-alive"}, bucketReply} << false;
    QTest::newRow("Connection: close")
        << QByteArray("GET /ports/4444 HTTP/1.1\r\nConnection: close\r\n\r\n") + found << false
        << QList<ProtocolReply>{{200, "demo\r\n", "6", "close"}} << true;
    // The chunked body is not read; the request is refused and the connection closed before the
    // GET that follows.
    QTest::newRow("chunked body") << QByteArray("POST /ports/4444 HTTP/1.1\r\nTransfer-Encoding: "
                                                "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n") +
                                         found
                                  << false << QList<ProtocolReply>{refused(411)} << true;
    QTest::newRow("body over 16 KiB declared on a GET")
        << QByteArray("GET /ports/4444 HTTP/1.1\r\nContent-Length: 100000\r\n\r\n") << false
        << QList<ProtocolReply>{refused(413)} << true;
    QTest::newRow("two different lengths")
        << QByteArray(
               "GET /ports/4444 HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab")
        << false << QList<ProtocolReply>{refused(400)} << true;
    QTest::newRow("header without a colon")
        << QByteArray("GET /ports/4444 HTTP/1.1\r\nNoColon\r\n\r\n") << false
        << QList<ProtocolReply>{refused(400)} << true;
    // Bare LF is not accepted as a line end.
    QTest::newRow("lines ended by LF alone") << QByteArray("GET /ports/4444 HTTP/1.1\n\n") << false
                                             << QList<ProtocolReply>{refused(400)} << true;
    QTest::newRow("unknown version") << QByteArray("GET /ports/4444 HTTP/2.0\r\n\r\n") << false
                                     << QList<ProtocolReply>{refused(400)} << true;
    // A client waiting for "100 Continue" before it sends its body gets it
    // ahead of the answer; one that sent its body along gets none.
    QTest::newRow("expect 100-continue, body held back")
        << QByteArray(
               "GET /ports/4444 HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n")
        << false << QList<ProtocolReply>{{100, {}, {}, ""}, portReply} << false;
    QTest::newRow("expect 100-continue, body sent along")
        << "GET /ports/4444 HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n" +
               QByteArray("abc") + found
        << false << QList<ProtocolReply>{portReply, bucketReply} << false;
    // Empty lines before a request line are passed over.
    QTest::newRow("blank lines before a request")
        << "\r\n\r\n" + found << false << QList<ProtocolReply>{bucketReply} << false;
}

void TestRepServe::protocolRules()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, head);
    QFETCH(QList<ProtocolReply>, replies);
    QFETCH(bool, closes);

    RawClient client;
    QVERIFY(client.connectTo(m_port));
    QVERIFY(client.send(bytes));
    for (qsizetype i = 0; i < replies.size(); ++i) {
        const ProtocolReply& expected = replies[i];
        // For HEAD rows, bodies are not taken from the stream even when Content-Length is set.
        const Reply reply = client.readReply(10000, head);
        QVERIFY2(reply.complete, qPrintable(QString::number(i)));
        QCOMPARE(reply.status, expected.status);
        // HEAD and 200 bodies must match exactly; error pages only by their start.
        if (head || expected.status == 200)
            QCOMPARE(reply.body, expected.body);
        else
            QVERIFY2(reply.body.startsWith(expected.body), reply.body.constData());
        if (!expected.length.isEmpty())
            QCOMPARE(header(reply, "Content-Length"), expected.length);
        // Compared in lower case, so "Keep-Alive" and "keep-alive" count as the same.
        QCOMPARE(header(reply, "Connection").toLower(), expected.connection.toLower());
        if (expected.status == 405)
            QCOMPARE(header(reply, "Allow"), QByteArray("GET, HEAD"));
        if (expected.status >= 400 && !head)
            QCOMPARE(header(reply, "Content-Type"), QByteArray("text/html"));
    }
    if (closes)
        QVERIFY(client.closedByServer(10000));
    else
        QCOMPARE(client.readReply(200, head).complete, false);
}

void TestRepServe::requestCutOff_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // true sends a FIN with shutdown(SHUT_WR); false leaves the connection open and silent until
    // the read timeout.
    QTest::addColumn<bool>("closeSending"); // the client ends its side; else it stalls
    QTest::addColumn<int>("status");        // 0: closed without an answer

    const QByteArray partialHeaders = "GET /blacklist/0/1234 HTTP/1.1\r\nHost: 127.";
    // Only part of a request line: the connection ends without an answer.
    const QByteArray partialLine = "GET /blacklist/0/12";
    // The request line came: the request is answered as a bad one.
    QTest::newRow("mid-headers, then the client ends") << partialHeaders << true << 400;
    QTest::newRow("mid-headers, then the client stalls") << partialHeaders << false << 400;
    QTest::newRow("mid request line, then the client ends") << partialLine << true << 0;
    QTest::newRow("mid request line, then the client stalls") << partialLine << false << 0;
    // Whole requests before the cut are answered.
    QTest::newRow("a whole request, then one cut off")
        << request("/ports/4444") + partialHeaders << true << 200;
}

void TestRepServe::requestCutOff()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, closeSending);
    QFETCH(int, status);

    QProcess server;
    // Half a second to read makes the stalled rows end quickly.
    const quint16 port =
        startServer(server, {QStringLiteral("--read-timeout"), QStringLiteral("0.5"), m_root},
                    m_tmp.path() + QStringLiteral("/cut.port"));
    QVERIFY(port > 0);

    RawClient client;
    QVERIFY(client.connectTo(port));
    QVERIFY(client.send(bytes));
    if (closeSending)
        QCOMPARE(::shutdown(client.fd(), SHUT_WR), 0);
    const Reply reply = client.readReply(10000);
    QCOMPARE(reply.status, status);
    if (status == 200) {
        QCOMPARE(reply.body, QByteArray("demo\r\n"));
        // The second answer is the cut-off request's 400.
        QCOMPARE(client.readReply(10000).status, 400);
    }
    QVERIFY(client.closedByServer(10000));

    server.terminate();
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitCode(), 0);
}

void TestRepServe::manyConnectionsPipelining()
{
    // Every client sends its requests in one piece before any reads; each
    // must get every answer, whole and in its order.
    constexpr int Clients = 300;
    // 300 clients with 20 requests each make 6000 requests. A batch of about 1 KB fits in the
    // socket buffers, so each send completes before anything is read.
    constexpr int RequestsEach = 20;
    const struct
    {
        QByteArray target;
        int status;
        QByteArray body;
    } kinds[] = {
        {"/blacklist/0/1234", 200, Bucket},
        {"/whitelist/0/1234", 404, "<!DOCTYPE html>"},
        {"/ports/4444", 200, "demo\r\n"},
    };
    std::vector<RawClient> clients(Clients);
    for (int c = 0; c < Clients; ++c) {
        QVERIFY(clients[c].connectTo(m_port));
        QByteArray batch;
        for (int r = 0; r < RequestsEach; ++r)
            batch += request(kinds[(c + r) % 3].target);
        QVERIFY(clients[c].send(batch));
    }
    // Answers are read client by client, so the server must keep every other client's answers
    // waiting until their turn.
    for (int c = 0; c < Clients; ++c) {
        for (int r = 0; r < RequestsEach; ++r) {
            const auto& expected = kinds[(c + r) % 3];
            const Reply reply = clients[c].readReply(10000);
            QVERIFY2(reply.complete,
                     qPrintable(QStringLiteral("client %1 answer %2").arg(c).arg(r)));
            QCOMPARE(reply.status, expected.status);
            QVERIFY(reply.body.startsWith(expected.body));
            if (expected.status == 200)
                QCOMPARE(reply.body, expected.body);
        }
    }
}

void TestRepServe::unreadAnswersStopReading()
{
    // A client that sends request after request and never reads: once its
    // answers are stuck, the server must stop taking its requests (holding
    // no more of them, nor of their answers, than a little), and close the
    // connection when the write time has run out.
    QProcess server;
    const quint16 port =
        startServer(server, {QStringLiteral("--write-timeout"), QStringLiteral("1"), m_root},
                    m_tmp.path() + QStringLiteral("/unread.port"));
    QVERIFY(port > 0);

    RawClient client;
    QVERIFY(client.connectTo(port, 4096));
    // Non-blocking, so send reports a full buffer instead of hanging the test.
    const int flags = ::fcntl(client.fd(), F_GETFL);
    QVERIFY(::fcntl(client.fd(), F_SETFL, flags | O_NONBLOCK) == 0);
    QByteArray batch;
    // 1286 requests of 51 bytes make 65,586 bytes per send.
    while (batch.size() < 64 * 1024)
        batch += request("/blacklist/0/1234");
    // A server that read everything would let all of it through.
    constexpr qint64 Everything = 256LL * 1024 * 1024;
    qint64 sent = 0;
    while (sent < Everything) {
        const ssize_t n =
            ::send(client.fd(), batch.constData(), static_cast<size_t>(batch.size()), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        // Any error but a full buffer ends the loop.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break; // closed by the server already
        pollfd entry{client.fd(), POLLOUT, 0};
        // Two seconds with no room, or an error or hang-up, means the server has stopped taking
        // requests.
        if (::poll(&entry, 1, 2000) <= 0 || (entry.revents & (POLLERR | POLLHUP)))
            break; // the server takes no more
    }
    // At most 64 MiB of the 256 may have been taken.
    QVERIFY2(sent < Everything / 4, qPrintable(QString::number(sent)));

    // POLLRDHUP reports that the server closed its side.
    pollfd entry{client.fd(), POLLRDHUP, 0};
    QVERIFY2(::poll(&entry, 1, 10000) == 1, "still open 10 s after the write time ran out");

    // The server serves others as before.
    RawClient other;
    QVERIFY(other.connectTo(port));
    QVERIFY(other.send(request("/ports/4444")));
    QCOMPARE(other.readReply(10000).body, QByteArray("demo\r\n"));

    server.terminate();
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitCode(), 0);
}

void TestRepServe::stopEndsRunWithOpenConnections()
{
    const std::string root = QFile::encodeName(m_root).toStdString();
    {
        // Stopped before it runs: run() returns at once.
        reputation::StaticServer server(root, nullptr);
        std::string error;
        QVERIFY(server.bind("127.0.0.1", 0, &error));
        server.stop();
        // std::async's future waits in its destructor, and `server` is declared first, so the task
        // never outlives the object it runs on.
        auto ran = std::async(std::launch::async, [&server] { return server.run(); });
        QVERIFY(ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
        QVERIFY(ran.get());
    }

    reputation::StaticServer server(root, nullptr);
    std::string error;
    QVERIFY2(server.bind("127.0.0.1", 0, &error), error.c_str());
    auto ran = std::async(std::launch::async, [&server] { return server.run(); });
    // port() gives the port bound to, since port 0 asked for any.
    const auto port = static_cast<quint16>(server.port());

    // Open connections in every state: idle after an answer, in the middle
    // of a request, silent, and with a large answer not read.
    std::vector<RawClient> clients(4);
    for (std::size_t i = 0; i < clients.size(); ++i)
        QVERIFY(clients[i].connectTo(port, i == 3 ? 4096 : 0));
    QVERIFY(clients[0].send(request("/blacklist/0/1234")));
    QCOMPARE(clients[0].readReply(10000).body, Bucket);
    QVERIFY(clients[1].send("GET /blacklist/0/1234 HTTP/1.1\r\nHost:"));
    QVERIFY(clients[3].send(request("/large.txt")));
    // The large answer has begun: the server is writing it when stopped.
    pollfd entry{clients[3].fd(), POLLIN, 0};
    // Waits for the first bytes of the large answer.
    QCOMPARE(::poll(&entry, 1, 10000), 1);

    server.stop();
    QVERIFY2(ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready,
             "run() did not return after stop()");
    // run() returns true after a stop.
    QVERIFY(ran.get());
    // Every connection, whatever its state, is closed after the stop.
    for (std::size_t i = 0; i < clients.size(); ++i)
        QVERIFY2(clients[i].closedByServer(10000), qPrintable(QString::number(i)));
}

void TestRepServe::openRequestPath_data()
{
    QTest::addColumn<TreeLookup>("lookup");
    QTest::addColumn<QString>("root");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<PathVerdict>("verdict");
    QTest::addColumn<QByteArray>("body");

    // A fixture of its own, built on the first row by openRequestPath.
    const QString tree = m_tmp.path() + QStringLiteral("/lookup/tree");
    const QString rootLink = m_tmp.path() + QStringLiteral("/lookup/root-link");
    const struct
    {
        const char* name;
        QString root;
        QByteArray path;
        PathVerdict verdict;
        QByteArray body;
    } cases[] = {
        {"bucket", tree, "/blacklist/0/1234", PathVerdict::Serve, Bucket},
        {"doubled slash, dot and closing slash", tree, "/blacklist//0/./1234/", PathVerdict::Serve,
         Bucket},
        {"root that is a link", rootLink, "/blacklist/0/1234", PathVerdict::Serve, Bucket},
        {"absolute link inside", tree, "/inside-absolute/0/1234", PathVerdict::Serve, Bucket},
        {"relative link inside", tree, "/inside-relative/0/1234", PathVerdict::Serve, Bucket},
        {"link to a file inside", tree, "/file-link", PathVerdict::Serve, Bucket},
        {"relative link out", tree, "/escape-relative/secret.txt", PathVerdict::NotFound, {}},
        {"absolute link out", tree, "/escape-absolute/secret.txt", PathVerdict::NotFound, {}},
        {"link to a file outside", tree, "/escape-file", PathVerdict::NotFound, {}},
        {"FIFO", tree, "/fifo", PathVerdict::NotFound, {}},
        {"folder", tree, "/blacklist/0", PathVerdict::NotFound, {}},
        {"root", tree, "/", PathVerdict::NotFound, {}},
        {"missing", tree, "/whitelist/0/1234", PathVerdict::NotFound, {}},
        {"file as a folder", tree, "/blacklist/0/1234/x", PathVerdict::NotFound, {}},
        {"dot dot", tree, "/blacklist/../../secret.txt", PathVerdict::BadRequest, {}},
        {"dot dot at the end", tree, "/blacklist/..", PathVerdict::BadRequest, {}},
        {"no leading slash", tree, "blacklist/0/1234", PathVerdict::BadRequest, {}},
        {"NUL", tree, QByteArray("/blacklist/0/1234\0.txt", 22), PathVerdict::BadRequest, {}},
        {"empty", tree, "", PathVerdict::BadRequest, {}},
    };
    // All 19 cases are run with each lookup method, 38 rows in all.
    for (TreeLookup lookup : {TreeLookup::Kernel, TreeLookup::RealPath}) {
        const char* way = lookup == TreeLookup::Kernel ? "kernel" : "real path";
        for (const auto& c : cases) {
            QTest::addRow("%s: %s", way, c.name)
                << lookup << c.root << c.path << c.verdict << c.body;
        }
    }
}

void TestRepServe::openRequestPath()
{
    QFETCH(TreeLookup, lookup);
    QFETCH(QString, root);
    QFETCH(QByteArray, path);
    QFETCH(PathVerdict, verdict);
    QFETCH(QByteArray, body);

    const QString base = m_tmp.path() + QStringLiteral("/lookup");
    const QString tree = base + QStringLiteral("/tree");
    // Built once and kept for the later rows in the same temporary folder.
    if (!QFileInfo::exists(tree)) {
        writeFile(tree + QStringLiteral("/blacklist/0/1234"), Bucket);
        writeFile(base + QStringLiteral("/outside/secret.txt"), Secret);
        QVERIFY(QFile::link(tree, base + QStringLiteral("/root-link")));
        QVERIFY(QFile::link(tree + QStringLiteral("/blacklist"),
                            tree + QStringLiteral("/inside-absolute")));
        QVERIFY(
            QFile::link(QStringLiteral("blacklist"), tree + QStringLiteral("/inside-relative")));
        QVERIFY(
            QFile::link(QStringLiteral("blacklist/0/1234"), tree + QStringLiteral("/file-link")));
        QVERIFY(
            QFile::link(QStringLiteral("../outside"), tree + QStringLiteral("/escape-relative")));
        QVERIFY(QFile::link(base + QStringLiteral("/outside"),
                            tree + QStringLiteral("/escape-absolute")));
        QVERIFY(QFile::link(base + QStringLiteral("/outside/secret.txt"),
                            tree + QStringLiteral("/escape-file")));
        // 0600: only the owner may read or write the FIFO.
        QCOMPARE(::mkfifo(QFile::encodeName(tree + QStringLiteral("/fifo")).constData(), 0600), 0);
    }

    const std::string rootPath = QFile::encodeName(root).toStdString();
    const std::string urlPath(path.constData(), static_cast<std::size_t>(path.size()));
    const reputation::RequestFile found = reputation::openRequestPath(rootPath, urlPath, lookup);
    QCOMPARE(found.verdict, verdict);
    // A descriptor is given only for Serve.
    QCOMPARE(found.file.valid(), verdict == PathVerdict::Serve);
    if (!found.file.valid())
        return;
    // 1024 bytes is room enough for the 40-byte bucket.
    QByteArray content(1024, '\0');
    const ssize_t got =
        ::read(found.file.get(), content.data(), static_cast<size_t>(content.size()));
    QVERIFY(got >= 0);
    // got is at least 0 here, so truncate gets a valid length.
    content.truncate(got);
    QCOMPARE(content, body);
}

void TestRepServe::rootSwapSeenByNextLookup_data()
{
    QTest::addColumn<TreeLookup>("lookup");
    QTest::addColumn<RootSwap>("swap");
    const struct
    {
        const char* name;
        RootSwap swap;
    } swaps[] = {
        {"folder exchanged", RootSwap::Exchanged},
        {"folder renamed over", RootSwap::Renamed},
        {"link moved", RootSwap::LinkMoved},
    };
    // Three swaps with each lookup method, six rows in all.
    for (TreeLookup lookup : {TreeLookup::Kernel, TreeLookup::RealPath}) {
        const char* way = lookup == TreeLookup::Kernel ? "kernel" : "real path";
        for (const auto& s : swaps)
            QTest::addRow("%s: %s", way, s.name) << lookup << s.swap;
    }
}

void TestRepServe::rootSwapSeenByNextLookup()
{
    QFETCH(TreeLookup, lookup);
    QFETCH(RootSwap, swap);

    // Two trees take turns under one name; each lookup must answer from the
    // one the name leads to at that moment, also when the first comes back.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QStringLiteral("/root");
    const QString first = tmp.path() + QStringLiteral("/first");
    const QString second = tmp.path() + QStringLiteral("/second");
    writeFile(first + QStringLiteral("/blacklist/0/1234"), "first\n");
    writeFile(second + QStringLiteral("/blacklist/0/1234"), "second\n");
    const QByteArray rootName = QFile::encodeName(root);
    const QByteArray firstName = QFile::encodeName(first);
    const QByteArray secondName = QFile::encodeName(second);
    const QByteArray asideName = QFile::encodeName(tmp.path() + QStringLiteral("/aside"));
    // The first tree is put under the root name by a link or by a rename; after a rename the path
    // "first" no longer exists.
    if (swap == RootSwap::LinkMoved)
        QVERIFY(QFile::link(first, root));
    else
        QCOMPARE(::rename(firstName.constData(), rootName.constData()), 0);

    // A lookup that serves nothing gives "(not served)"; otherwise up to 64 bytes of the bucket,
    // or nothing on a read error.
    auto served = [&]() -> QByteArray {
        const reputation::RequestFile found =
            reputation::openRequestPath(rootName.toStdString(), "/blacklist/0/1234", lookup);
        if (found.verdict != PathVerdict::Serve)
            return "(not served)";
        QByteArray content(64, '\0');
        const ssize_t got = ::read(found.file.get(), content.data(), 64);
        content.truncate(std::max<ssize_t>(got, 0));
        return content;
    };
    // `other` holds the tree not under the root name.
    auto swapIn = [&](const QByteArray& other) {
        // Afterwards the tree that was under the root name is under `other`'s name, or for a link
        // still at its own path.
        switch (swap) {
        case RootSwap::Exchanged:
            // RENAME_EXCHANGE swaps the two names in one step, so the root name is never missing.
            QCOMPARE(::renameat2(AT_FDCWD, other.constData(), AT_FDCWD, rootName.constData(),
                                 RENAME_EXCHANGE),
                     0);
            break;
        case RootSwap::Renamed:
            QCOMPARE(::rename(rootName.constData(), asideName.constData()), 0);
            // Between the two renames the root name leads nowhere, and nothing is served.
            QCOMPARE(served(), QByteArray("(not served)"));
            QCOMPARE(::rename(other.constData(), rootName.constData()), 0);
            // The old root moves to `other`'s path, leaving the same arrangement as an exchange.
            QCOMPARE(::rename(asideName.constData(), other.constData()), 0);
            break;
        case RootSwap::LinkMoved: {
            const QByteArray newLink = rootName + ".new";
            // A new link is made beside the old one and renamed over it, which replaces the root
            // link in one step.
            QCOMPARE(::symlink(other.constData(), newLink.constData()), 0);
            QCOMPARE(::rename(newLink.constData(), rootName.constData()), 0);
            break;
        }
        }
    };

    // Two lookups come before the swap, so any state the first one leaves behind is in place when
    // the swap comes.
    QCOMPARE(served(), QByteArray("first\n"));
    QCOMPARE(served(), QByteArray("first\n"));
    swapIn(secondName);
    // A failed check in swapIn returns only from the lambda, so the failure has to be checked
    // here.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(served(), QByteArray("second\n"));
    // The first tree comes back: by a second exchange or rename, where the
    // second tree's path now holds it, or by pointing the link back.
    swapIn(swap == RootSwap::LinkMoved ? firstName : secondName);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(served(), QByteArray("first\n"));
}

// Runs the tests with a QCoreApplication, which qWait and QTRY_VERIFY use for their event
// processing.
QTEST_GUILESS_MAIN(TestRepServe)
#include "tst_repserve.moc"
