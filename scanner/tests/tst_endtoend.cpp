// The whole job as a user runs it: a reputation tree built by repbuild from
// hash lists, served by repserve on 127.0.0.1, and the staged scanner run
// headless over a folder holding the anti-virus test file.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

class TestEndToEnd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void scan_data();
    void scan();

private:
    QString suite(const QString& name) const { return m_suite + QLatin1Char('/') + name; }
    QString work(const QString& name) const { return m_work.filePath(name); }
    static void writeFile(const QString& path, const QByteArray& content);
    static QByteArray readAll(const QString& path);

    QString m_suite;
    QTemporaryDir m_work;
    QTemporaryDir m_lists;
    QProcess m_server;
};

// The published test file; made here, never kept in the repository.
static QByteArray testFile()
{
    return QByteArrayLiteral(
        "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
}

void TestEndToEnd::writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
}

QByteArray TestEndToEnd::readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void TestEndToEnd::initTestCase()
{
    m_suite = qEnvironmentVariable("OVREL_SUITE_DIR");
    QVERIFY(!m_suite.isEmpty());
    QCOMPARE(testFile().size(), 68);

    // A file on both lists is known good: the whitelist is asked first.
    const QByteArray both = "both lists, whitelist wins";
    writeFile(m_lists.filePath(QStringLiteral("good.txt")),
              QCryptographicHash::hash(both, QCryptographicHash::Md5).toHex() + "  both.exe\n");
    writeFile(m_lists.filePath(QStringLiteral("bad.txt")),
              "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n" +
                  QCryptographicHash::hash(both, QCryptographicHash::Md5).toHex() +
                  " Never.Reported\n");
    QProcess build;
    build.start(suite(QStringLiteral("repbuild")),
                {QStringLiteral("--known-good"), m_lists.filePath(QStringLiteral("good.txt")),
                 QStringLiteral("--known-bad"), m_lists.filePath(QStringLiteral("bad.txt")),
                 m_lists.filePath(QStringLiteral("tree"))});
    QVERIFY(build.waitForFinished(30000));
    QCOMPARE(build.exitCode(), 0);

    const QString portFile = m_lists.filePath(QStringLiteral("port"));
    m_server.start(suite(QStringLiteral("repserve")),
                   {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--port-file"),
                    portFile, m_lists.filePath(QStringLiteral("tree"))});
    QVERIFY(m_server.waitForStarted());
    QTRY_VERIFY(!readAll(portFile).trimmed().isEmpty());
    const QString port = QString::fromLatin1(readAll(portFile).trimmed());

    for (const char* program : {"scanner", "batchrun"})
        QVERIFY(QFile::link(suite(QLatin1String(program)), work(QLatin1String(program))));
    QDir(m_work.path()).mkpath(QStringLiteral("images"));
    QVERIFY(QFile::copy(suite(QStringLiteral("images/interface.bmp")),
                        work(QStringLiteral("images/interface.bmp"))));
    QVERIFY(QFile::copy(suite(QStringLiteral("EXTSARC.DAT")), work(QStringLiteral("EXTSARC.DAT"))));
    QSettings(work(QStringLiteral("settings.ini")), QSettings::IniFormat)
        .setValue(QStringLiteral("ServerBaseUrl"),
                  QStringLiteral("http://127.0.0.1:%1/").arg(port));

    writeFile(work(QStringLiteral("drive/Downloads/eicar.com")), testFile());
    writeFile(work(QStringLiteral("drive/Programs/both.exe")), both);
    writeFile(work(QStringLiteral("drive/Programs/clean.exe")), "an ordinary program");
}

void TestEndToEnd::cleanupTestCase()
{
    m_server.terminate();
    m_server.waitForFinished(5000);
}

void TestEndToEnd::scan_data()
{
    QTest::addColumn<bool>("quarantineFolder");
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("testFileKept");
    QTest::addColumn<QByteArray>("extraLine"); // a problem the pane reports besides the finding
    QTest::newRow("no quarantine folder, move")
        << false << "--move" << true << QByteArray("quarantine");
    QTest::newRow("copy") << true << "--copy" << true << QByteArray();
    QTest::newRow("move") << true << "--move" << false << QByteArray();
}

void TestEndToEnd::scan()
{
    QFETCH(bool, quarantineFolder);
    QFETCH(QString, action);
    QFETCH(bool, testFileKept);
    QFETCH(QByteArray, extraLine);
    if (quarantineFolder)
        QDir(m_work.path()).mkpath(QStringLiteral("quarantine"));
    const QString eicar = work(QStringLiteral("drive/Downloads/eicar.com"));
    if (!QFile::exists(eicar))
        writeFile(eicar, testFile());

    QProcess scanner;
    scanner.setWorkingDirectory(m_work.path());
    scanner.start(work(QStringLiteral("scanner")),
                  {QStringLiteral("--scan"), work(QStringLiteral("drive")), action});
    QVERIFY(scanner.waitForFinished(60000));
    const QByteArray out = scanner.readAllStandardOutput();
    QCOMPARE(scanner.exitCode(), 1);

    const QByteArray finding = "44D88612FEA8A8F36DE82E1278ABB02F" + QFile::encodeName(eicar) +
                               " is infected with Eicar-Test-Signature\n";
    QVERIFY2(out.startsWith(finding), out.constData());
    QVERIFY(!out.contains("Never.Reported"));
    QVERIFY(!out.contains("clean.exe"));
    if (extraLine.isEmpty())
        QCOMPARE(out, finding + "\n");
    else
        QVERIFY2(out.mid(finding.size()).contains(extraLine), out.constData());

    QCOMPARE(QFile::exists(eicar), testFileKept);
    QVERIFY(QFile::exists(work(QStringLiteral("drive/Programs/both.exe"))));
    if (quarantineFolder)
        QCOMPARE(readAll(work(QStringLiteral("quarantine/44D88612FEA8A8F36DE82E1278ABB02F"))),
                 testFile());
    else
        QVERIFY(!QDir(work(QStringLiteral("quarantine"))).exists());
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
