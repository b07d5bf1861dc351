#include "testsupport/ftptestserver.h"
#include "testsupport/programs.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using testsupport::FtpTestServer;

namespace {

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

struct Run
{
    int exitCode = -1;
    QByteArray out;
};

} // namespace

class TestProgram : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanupTestCase();
    void answersWithoutDisplay_data();
    void answersWithoutDisplay();
    void uploadsInTheTerminal_data();
    void uploadsInTheTerminal();

private:
    /// Runs Uplift in the temporary folder with no display and no keyring,
    /// its home folder holding the netrc file.
    Run uplift(const QStringList& arguments);
    QString path(const QString& name) const { return m_dir->filePath(name); }

    std::unique_ptr<QTemporaryDir> m_dir;
    /// Everything any run printed, searched for the passwords at the end.
    QByteArray m_everything;
    QList<QByteArray> m_secrets;
};

void TestProgram::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("suite/quarantine")));
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("home")));
}

void TestProgram::cleanupTestCase()
{
    QVERIFY(!m_everything.isEmpty());
    for (const QByteArray& secret : m_secrets)
        QVERIFY2(!m_everything.contains(secret), "a password was printed");
}

Run TestProgram::uplift(const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment env = testsupport::environmentWithoutDisplay();
    // No keyring either: the password comes from the test's ~/.netrc.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(path(QStringLiteral("suite")));
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(UPLIFT_PROGRAM), arguments);
    Run run;
    if (!process.waitForFinished(120000))
        return run;
    run.out = process.readAll();
    m_everything += run.out;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

void TestProgram::answersWithoutDisplay_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected");
    QTest::newRow("version") << "--version" << 0 << "Uplift 1.0.72\n";
    QTest::newRow("help") << "--help" << 0 << "FtpServerUrl";
    QTest::newRow("unknown option")
        << "--bogus" << 2 << "Uplift: unknown option --bogus (see Uplift --help)\n";
}

void TestProgram::answersWithoutDisplay()
{
    QFETCH(QString, argument);
    QFETCH(int, exitCode);
    QFETCH(QString, expected);
    const Run run = uplift({argument});
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.out.contains(expected.toUtf8()), run.out.constData());
}

void TestProgram::uploadsInTheTerminal_data()
{
    QTest::addColumn<bool>("rightPassword");
    QTest::addColumn<int>("netrcMode");
    QTest::addColumn<bool>("serverSet");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines"); // the output, line by line

    const QString done = QStringLiteral("Malware submission completed successfully.");
    QTest::newRow("every file sent")
        << true << 0600 << true << 0
        << QStringList{QStringLiteral("Submitting 9E107D9D372BB6826BD81D3542A419D6..."),
                       QStringLiteral("Submitting with blanks..."), done};
    QTest::newRow("log-in refused")
        << false << 0600 << true << 1
        << QStringList{QStringLiteral("Submitting 9E107D9D372BB6826BD81D3542A419D6..."),
                       QStringLiteral("Malware submission failed: 0 of 2 files were sent."),
                       QString(), QStringLiteral("Not sent:")};
    QTest::newRow("server not set")
        << true << 0600 << false << 1
        << QStringList{QStringLiteral("The setting FtpServerUrl is missing from "
                                      "SUITE/settings.ini ([General] group).")};
    QTest::newRow("netrc readable by others") << true << 0644 << true << 1 << QStringList{};
}

void TestProgram::uploadsInTheTerminal()
{
    QFETCH(bool, rightPassword);
    QFETCH(int, netrcMode);
    QFETCH(bool, serverSet);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);

    FtpTestServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    const QByteArray password = rightPassword ? server.password() : "wrong-secret-9x";
    m_secrets << server.password() << password;
    QByteArray ini = "[General]\nFtpUserName=sentry\n";
    if (serverSet)
        ini += "FtpServerUrl=" + server.url().toUtf8() + "\n";
    QVERIFY(writeFile(path(QStringLiteral("suite/settings.ini")), ini));
    const QString netrc = path(QStringLiteral("home/.netrc"));
    QVERIFY(writeFile(netrc, "machine 127.0.0.1 login sentry password " + password + "\n"));
    QCOMPARE(::chmod(QFile::encodeName(netrc).constData(), mode_t(netrcMode)), 0);
    const QStringList files = {QStringLiteral("9E107D9D372BB6826BD81D3542A419D6"),
                               QStringLiteral("with blanks")};
    for (const QString& name : files)
        QVERIFY(writeFile(path(QStringLiteral("suite/quarantine/")) + name, name.toUtf8()));

    const Run run = uplift({});
    QCOMPARE(run.exitCode, exitCode);
    const QStringList printed = QString::fromLocal8Bit(run.out).split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(printed.value(i),
                 QString(lines[i]).replace(QStringLiteral("SUITE"), path(QStringLiteral("suite"))));
    if (exitCode == 0) {
        QCOMPARE(server.storedFiles(), files);
        return;
    }
    QVERIFY(server.storedFiles().isEmpty());
    if (netrcMode != 0600)
        QVERIFY2(run.out.contains("chmod 600"), run.out.constData());
    if (serverSet && netrcMode == 0600) {
        for (const QString& name : files)
            QVERIFY2(run.out.contains(name.toUtf8() + ": "), run.out.constData());
    }
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
