#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct Reply
{
    int status = 0;
    QByteArray headers;
    QByteArray body;
    bool complete = false;
};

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

bool waitForBytes(QTcpSocket& socket, QByteArray* buffer, qsizetype wanted)
{
    while (buffer->size() < wanted) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(10000))
            return false;
        *buffer += socket.readAll();
    }
    return true;
}

// One GET on an open connection, with the target sent exactly as given, so
// that paths no ordinary client would send can be tried.
Reply get(QTcpSocket& socket, const QByteArray& target)
{
    Reply reply;
    socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (!socket.waitForBytesWritten(10000))
        return reply;
    QByteArray buffer;
    qsizetype headerEnd = -1;
    while ((headerEnd = buffer.indexOf("\r\n\r\n")) < 0) {
        if (!waitForBytes(socket, &buffer, buffer.size() + 1))
            return reply;
    }
    reply.headers = buffer.left(headerEnd);
    const QList<QByteArray> statusLine = reply.headers.left(reply.headers.indexOf('\r')).split(' ');
    reply.status = statusLine.value(1).toInt();
    const qsizetype length = header(reply, "Content-Length").toLongLong();
    if (!waitForBytes(socket, &buffer, headerEnd + 4 + length))
        return reply;
    reply.body = buffer.mid(headerEnd + 4, length);
    reply.complete = buffer.size() == headerEnd + 4 + length;
    return reply;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

QString program(const char* name)
{
    return qEnvironmentVariable("OVREL_SUITE_DIR") + u'/' + QString::fromLatin1(name);
}

const QByteArray Bucket = QByteArrayLiteral("56789ABCDEF0123456789ABCDEFDemo.Example\n");
const QByteArray Secret = QByteArrayLiteral("outside the root");

} // namespace

class TestRepServe : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void servesBucket_data();
    void servesBucket();
    void missingResource_data();
    void missingResource();
    void traversalRefused_data();
    void traversalRefused();
    void keepsConnectionAlive();
    void logsPaths();
    void servesRebuiltTree();
    void refusesNonLoopback_data();
    void refusesNonLoopback();

private:
    bool connectTo(QTcpSocket& socket);

    QTemporaryDir m_tmp;
    QString m_root;
    QString m_log;
    QProcess m_server;
    quint16 m_port = 0;
};

void TestRepServe::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    m_root = m_tmp.path() + QStringLiteral("/tree");
    m_log = m_tmp.path() + QStringLiteral("/requests.log");
    writeFile(m_root + QStringLiteral("/blacklist/0/1234"), Bucket);
    writeFile(m_root + QStringLiteral("/blacklist/0/0000"), "\n");
    writeFile(m_root + QStringLiteral("/ports/4444"), "demo\r\n");
    writeFile(m_tmp.path() + QStringLiteral("/secret.txt"), Secret);
    writeFile(m_tmp.path() + QStringLiteral("/outside/secret.txt"), Secret);
    QVERIFY(
        QFile::link(m_tmp.path() + QStringLiteral("/outside"), m_root + QStringLiteral("/escape")));
    QVERIFY(QFile::link(m_tmp.path() + QStringLiteral("/secret.txt"),
                        m_root + QStringLiteral("/escape.txt")));
    QVERIFY(QFile::link(m_root + QStringLiteral("/blacklist"), m_root + QStringLiteral("/inside")));

    const QString portFile = m_tmp.path() + QStringLiteral("/port");
    m_server.setProcessChannelMode(QProcess::ForwardedChannels);
    m_server.start(program("repserve"),
                   {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--port-file"),
                    portFile, QStringLiteral("--log"), m_log, m_root});
    QVERIFY(m_server.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(portFile), 10000);
    QFile file(portFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    m_port = file.readAll().trimmed().toUShort();
    QVERIFY(m_port > 0);
}

void TestRepServe::cleanupTestCase()
{
    // SIGTERM is the normal way to stop the server: it must end cleanly.
    m_server.terminate();
    QVERIFY(m_server.waitForFinished(10000));
    QCOMPARE(m_server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_server.exitCode(), 0);
}

bool TestRepServe::connectTo(QTcpSocket& socket)
{
    socket.connectToHost(QStringLiteral("127.0.0.1"), m_port);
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
    QTest::newRow("doubled slash") << QByteArray("/blacklist//0/1234") << Bucket;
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
    QVERIFY(header(reply, "Content-Type").startsWith("text/plain"));
}

void TestRepServe::missingResource_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("bucket without digests") << QByteArray("/whitelist/0/1234");
    QTest::newRow("unknown port") << QByteArray("/ports/80");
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
    QCOMPARE(miss.status, 404);
    const Reply second = get(socket, "/ports/4444");
    QVERIFY(second.complete);
    QCOMPARE(second.status, 200);
    QCOMPARE(second.body, QByteArray("demo\r\n"));
    QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
}

void TestRepServe::logsPaths()
{
    QTcpSocket socket;
    QVERIFY(connectTo(socket));
    QCOMPARE(get(socket, "/blacklist/0/0000").status, 200);
    QCOMPARE(get(socket, "/whitelist/F/FFFF").status, 404);
    QCOMPARE(get(socket, "/%2e%2e/secret.txt").status, 400);

    auto logged = [this] {
        QFile file(m_log);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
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
    auto build = [&](const QByteArray& name) {
        writeFile(list, "0123456789ABCDEF0123456789ABCDEF " + name + '\n');
        QProcess repbuild;
        repbuild.start(program("repbuild"), {QStringLiteral("--known-bad"), list, tree});
        QVERIFY(repbuild.waitForFinished(30000));
        QCOMPARE(repbuild.exitCode(), 0);
    };
    build("Before");

    QProcess server;
    const QString portFile = tmp.path() + QStringLiteral("/port");
    server.start(program("repserve"), {QStringLiteral("--port"), QStringLiteral("0"),
                                       QStringLiteral("--port-file"), portFile, tree});
    QVERIFY(server.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(portFile), 10000);
    QFile file(portFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const quint16 port = file.readAll().trimmed().toUShort();

    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    QVERIFY(socket.waitForConnected(10000));
    QCOMPARE(get(socket, "/blacklist/0/1234").body, "56789ABCDEF0123456789ABCDEFBefore\n");
    build("After");
    QCOMPARE(get(socket, "/blacklist/0/1234").body, "56789ABCDEF0123456789ABCDEFAfter\n");

    server.terminate();
    QVERIFY(server.waitForFinished(10000));
}

void TestRepServe::refusesNonLoopback_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("any address") << QStringList{QStringLiteral("--listen"),
                                                QStringLiteral("0.0.0.0")};
    QTest::newRow("a network address")
        << QStringList{QStringLiteral("--listen"), QStringLiteral("192.0.2.1")};
    QTest::newRow("IPv6 any") << QStringList{QStringLiteral("--listen"), QStringLiteral("::")};
    QTest::newRow("host name") << QStringList{QStringLiteral("--listen"),
                                              QStringLiteral("example.org")};
}

void TestRepServe::refusesNonLoopback()
{
    QFETCH(QStringList, arguments);
    QProcess server;
    server.start(program("repserve"),
                 arguments + QStringList{QStringLiteral("--port"), QStringLiteral("0"), m_root});
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitCode(), 1);
    QVERIFY(!server.readAllStandardError().isEmpty());
}

QTEST_GUILESS_MAIN(TestRepServe)
#include "tst_repserve.moc"
