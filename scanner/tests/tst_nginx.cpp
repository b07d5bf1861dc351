// The reputation tree deployed as a real web host would serve it: nginx over
// HTTP/2 and TLS, started by reputation/nginx/serve-tree.sh on 127.0.0.1 with
// a certificate from a CA made at test time, and the staged scanner run
// headless against it. The scanner trusts that CA only through CaFile.

#include "testsupport/programs.h"
#include "testsupport/testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using testsupport::bucketOf;
using testsupport::md5;
using testsupport::publishedTestFile;
using testsupport::readAll;
using testsupport::writeFile;

static const QString nginxBinary = QStringLiteral("/usr/sbin/nginx");

class TestNginx : public QObject
{
    Q_OBJECT

public:
    ~TestNginx() override { stopServer(); }

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void scan_data();
    void scan();
    void connectionsEndedByTheServer();

private:
    QString suite(const QString& name) const { return m_suite + QLatin1Char('/') + name; }
    QString work(const QString& name) const { return m_work.filePath(name); }
    QString server(const QString& name) const { return m_lists.filePath(name); }
    /// Starts serve-tree.sh on the tree in `process`, its files in the
    /// folder `nginxWork`, each connection carrying `requests` requests:
    /// the port, empty when nginx did not start.
    QString startServer(QProcess& process, const QString& nginxWork, int requests);
    static void stopServer(QProcess& process);
    void stopServer() { stopServer(m_server); }
    void setServer(const QString& port, const QString& nginxWork);

    QString m_suite;
    QString m_port;
    QTemporaryDir m_work;
    QTemporaryDir m_lists;
    QProcess m_server;
};

static const QByteArray goodContent = "a program the lists know as good";
static const QByteArray cleanContent = "a program no list knows";

void TestNginx::stopServer(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    // The script has become the nginx master, which stops its worker and
    // removes its pid file before it exits on SIGTERM.
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

QString TestNginx::startServer(QProcess& process, const QString& nginxWork, int requests)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KEEPALIVE_REQUESTS"), QString::number(requests));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(qEnvironmentVariable("OVREL_SOURCE_DIR") +
                      QStringLiteral("/reputation/nginx/serve-tree.sh"),
                  {server(QStringLiteral("tree")), nginxWork});
    if (!process.waitForStarted())
        return {};
    const QString portFile = nginxWork + QStringLiteral("/port");
    // Whether it came up is told below, by its state and the port file.
    static_cast<void>(QTest::qWaitFor(
        [&] { return QFile::exists(portFile) || process.state() != QProcess::Running; }, 30000));
    if (process.state() != QProcess::Running) {
        qWarning(
            "%s",
            (process.readAll() + readAll(nginxWork + QStringLiteral("/error.log"))).constData());
        return {};
    }
    return QString::fromLatin1(readAll(portFile).trimmed());
}

void TestNginx::setServer(const QString& port, const QString& nginxWork)
{
    QSettings settings(work(QStringLiteral("settings.ini")), QSettings::IniFormat);
    settings.setValue(QStringLiteral("ServerBaseUrl"),
                      QStringLiteral("https://127.0.0.1:%1/").arg(port));
    settings.setValue(QStringLiteral("CaFile"), nginxWork + QStringLiteral("/ca.pem"));
}

void TestNginx::initTestCase()
{
    if (!QFile::exists(nginxBinary))
        QSKIP("nginx is not installed (/usr/sbin/nginx; Debian package nginx-light, "
              "see scripts/install-deps.sh)");
    m_suite = qEnvironmentVariable("OVREL_SUITE_DIR");
    const QString source = qEnvironmentVariable("OVREL_SOURCE_DIR");
    QVERIFY(!m_suite.isEmpty());
    QVERIFY(!source.isEmpty());

    QVERIFY(writeFile(server(QStringLiteral("good.txt")),
                      QCryptographicHash::hash(goodContent, QCryptographicHash::Md5).toHex() +
                          "  good.exe\n"));
    QVERIFY(writeFile(server(QStringLiteral("bad.txt")),
                      "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n"));
    const QString tree = server(QStringLiteral("tree"));
    const testsupport::ProgramRun build = testsupport::runProgram(
        suite(QStringLiteral("repbuild")),
        {QStringLiteral("--known-good"), server(QStringLiteral("good.txt")),
         QStringLiteral("--known-bad"), server(QStringLiteral("bad.txt")), tree},
        QString(), QProcessEnvironment::systemEnvironment(), 30000);
    QVERIFY2(build.status == 0, build.err.constData());
    // The clean file's lookups must each get nginx's 404 for a missing bucket.
    for (const char* list : {"whitelist/", "blacklist/"}) {
        const QString missing = tree + QLatin1Char('/') + QLatin1String(list) +
                                QString::fromLatin1(bucketOf(md5(cleanContent)));
        QVERIFY2(!QFile::exists(missing), qPrintable(missing));
    }

    const QString nginxWork = server(QStringLiteral("nginx"));
    m_port = startServer(m_server, nginxWork, 100000);
    QVERIFY(!m_port.isEmpty());
    QVERIFY(QFile::exists(nginxWork + QStringLiteral("/ca.pem")));

    for (const char* program : {"scanner", "batchrun"})
        QVERIFY(QFile::link(suite(QLatin1String(program)), work(QLatin1String(program))));
    QVERIFY(QFile::copy(suite(QStringLiteral("EXTSARC.DAT")), work(QStringLiteral("EXTSARC.DAT"))));
    QVERIFY(writeFile(work(QStringLiteral("drive/Downloads/eicar.com")), publishedTestFile()));
    QVERIFY(writeFile(work(QStringLiteral("drive/Programs/good.exe")), goodContent));
    QVERIFY(writeFile(work(QStringLiteral("drive/Programs/clean.exe")), cleanContent));
}

void TestNginx::cleanupTestCase()
{
    stopServer();
}

void TestNginx::scan_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("caFile");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("address, CA trusted by CaFile") << "127.0.0.1" << true << 1;
    QTest::newRow("name, CA trusted by CaFile") << "localhost" << true << 1;
    // Certificate checking stays on: a CA the scanner was not told about is
    // not trusted, and the scan stops before it judges any file.
    QTest::newRow("CA not trusted") << "127.0.0.1" << false << 2;
}

void TestNginx::scan()
{
    QFETCH(QString, host);
    QFETCH(bool, caFile);
    QFETCH(int, exitCode);

    QSettings settings(work(QStringLiteral("settings.ini")), QSettings::IniFormat);
    settings.setValue(QStringLiteral("ServerBaseUrl"),
                      QStringLiteral("https://%1:%2/").arg(host, m_port));
    if (caFile)
        settings.setValue(QStringLiteral("CaFile"), server(QStringLiteral("nginx/ca.pem")));
    else
        settings.remove(QStringLiteral("CaFile"));
    settings.sync();
    QDir quarantine(work(QStringLiteral("quarantine")));
    QVERIFY(quarantine.removeRecursively());
    QVERIFY(quarantine.mkpath(QStringLiteral(".")));

    testsupport::ProgramStart how = testsupport::inSuiteFolder(m_work.path());
    how.env = QProcessEnvironment::systemEnvironment();
    const testsupport::ProgramRun run =
        testsupport::runScanner(work(QStringLiteral("scanner")),
                                {QStringLiteral("--scan"), work(QStringLiteral("drive")),
                                 QStringLiteral("--copy"), QStringLiteral("--no-summary")},
                                how);
    const QByteArray& out = run.out;
    const QByteArray& err = run.err;
    QVERIFY2(run.status >= 0, err.constData());
    QVERIFY2(run.status == exitCode, (out + err).constData());

    // Dot files too, so a partial copy left behind would show; the record of
    // the actions is the one that belongs there.
    QStringList quarantined = quarantine.entryList(QDir::Files | QDir::Hidden);
    quarantined.removeOne(QStringLiteral(".records"));
    if (exitCode == 2) {
        QVERIFY2(err.contains("certificate not trusted"), err.constData());
        QVERIFY2(!out.contains("is infected"), out.constData());
        QVERIFY2(quarantined.isEmpty(), qPrintable(quarantined.join(QLatin1Char(' '))));
        return;
    }
    const QByteArray finding =
        "44D88612FEA8A8F36DE82E1278ABB02F" +
        QFile::encodeName(work(QStringLiteral("drive/Downloads/eicar.com"))) +
        " is infected with Eicar-Test-Signature\n";
    QCOMPARE(out, finding + "\n");
    QCOMPARE(quarantined, QStringList{QStringLiteral("44D88612FEA8A8F36DE82E1278ABB02F")});
    QCOMPARE(readAll(quarantine.filePath(quarantined.first())), publishedTestFile());
    QCOMPARE(readAll(work(QStringLiteral("drive/Downloads/eicar.com"))), publishedTestFile());
}

// nginx ends a connection after so many requests with an HTTP/2 GOAWAY,
// refusing the streams it will not answer. That is the normal end of a
// connection, not a failed lookup: the lookups go on over new connections,
// and a drive of many files gets every verdict.
void TestNginx::connectionsEndedByTheServer()
{
    const QString drive = work(QStringLiteral("busy drive"));
    for (int i = 0; i < 1000; ++i)
        QVERIFY(writeFile(drive + QStringLiteral("/clean%1.exe").arg(i),
                          cleanContent + QByteArray::number(i)));
    QVERIFY(writeFile(drive + QStringLiteral("/eicar.com"), publishedTestFile()));

    QProcess goingAway;
    const auto stop = qScopeGuard([&] { stopServer(goingAway); });
    const QString nginxWork = server(QStringLiteral("nginx-goaway"));
    const QString port = startServer(goingAway, nginxWork, 3);
    QVERIFY(!port.isEmpty());
    setServer(port, nginxWork);
    QDir quarantine(work(QStringLiteral("quarantine")));
    QVERIFY(quarantine.removeRecursively());
    QVERIFY(quarantine.mkpath(QStringLiteral(".")));

    const testsupport::ProgramRun run =
        testsupport::runProgram(work(QStringLiteral("scanner")),
                                {QStringLiteral("--scan"), drive, QStringLiteral("--copy"),
                                 QStringLiteral("--no-cache"), QStringLiteral("--no-summary")},
                                m_work.path());
    QVERIFY2(run.status == 1, (run.out + run.err).constData());
    QCOMPARE(run.out, "44D88612FEA8A8F36DE82E1278ABB02F" +
                          QFile::encodeName(drive + QStringLiteral("/eicar.com")) +
                          " is infected with Eicar-Test-Signature\n\n");
}

QTEST_GUILESS_MAIN(TestNginx)
#include "tst_nginx.moc"
