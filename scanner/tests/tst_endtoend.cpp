// The whole job as a user runs it: a reputation tree built by repbuild from
// hash lists, served by repserve on 127.0.0.1 or read from its folder
// (file://), and the staged scanner run headless over a folder holding the
// anti-virus test file.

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
#include <sys/stat.h>

using testsupport::publishedTestFile;
using testsupport::readAll;
using testsupport::writeFile;

namespace {

/// The scanner of a suite folder made here, started in it with the test's
/// own environment.
testsupport::ProgramStart suiteFolder(const QString& folder, int limitMs = 60000)
{
    // Whatever environment inSuiteFolder put in the start is replaced by this process's own, so
    // the scanner sees the same variables as the test, OVREL_SUITE_DIR among them.
    testsupport::ProgramStart how = testsupport::inSuiteFolder(folder, limitMs);
    how.env = QProcessEnvironment::systemEnvironment();
    return how;
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void scan_data();
    void scan();
    void everyCheck();
    void checkThatCouldNotRun_data();
    void checkThatCouldNotRun();
    void localTree_data();
    void localTree();
    void localTreeUpdatedInPlace();

private:
    // Empty until initTestCase has read OVREL_SUITE_DIR, so only cases that run after it may use
    // this.
    QString suite(const QString& name) const { return m_suite + QLatin1Char('/') + name; }
    // The shared work folder: links to the suite's programs, settings.ini pointing at m_server,
    // and the drive to scan.
    QString work(const QString& name) const { return m_work.filePath(name); }
    /// Builds a tree in `folder` from the lists of initTestCase() (the
    /// known-bad one when `knownBad`), or changes one there in place.
    void repbuild(const QString& folder, bool knownBad, bool update = false) const;
    /// A suite folder in `folder`, its scans reading the tree at `base`,
    /// and a drive beside it holding the test file and a clean program.
    void makeLocalTreeSuite(const QString& folder, const QString& base) const;

    // m_lists holds good.txt, bad.txt, the tree built from them and repserve's port file; m_server
    // runs from initTestCase until cleanupTestCase; m_port is what repserve wrote, reused by
    // checkThatCouldNotRun.
    QString m_suite;
    QTemporaryDir m_work;
    QTemporaryDir m_lists;
    QProcess m_server;
    QString m_port;
};

void TestEndToEnd::initTestCase()
{
    m_suite = qEnvironmentVariable("OVREL_SUITE_DIR");
    QVERIFY(!m_suite.isEmpty());
    // The known-bad list line below gives this same size, 68, after its digest.
    QCOMPARE(publishedTestFile().size(), 68);

    // A file on both lists is known good: the whitelist wins.
    const QByteArray both = "both lists, whitelist wins";
    // A known-good line is a lower-case hex digest, two spaces and a name.
    QVERIFY(writeFile(m_lists.filePath(QStringLiteral("good.txt")),
                      QCryptographicHash::hash(both, QCryptographicHash::Md5).toHex() +
                          "  both.exe\n"));
    // The known-bad list mixes two line forms: digest:size:name, and digest, a space and a name.
    // The second gives both.exe's digest, which the good list holds too; scan checks that its name
    // is never reported.
    QVERIFY(writeFile(m_lists.filePath(QStringLiteral("bad.txt")),
                      "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n" +
                          QCryptographicHash::hash(both, QCryptographicHash::Md5).toHex() +
                          " Never.Reported\n"));
    const testsupport::ProgramRun build = testsupport::runProgram(
        suite(QStringLiteral("repbuild")),
        {QStringLiteral("--known-good"), m_lists.filePath(QStringLiteral("good.txt")),
         QStringLiteral("--known-bad"), m_lists.filePath(QStringLiteral("bad.txt")),
         m_lists.filePath(QStringLiteral("tree"))},
        QString(), QProcessEnvironment::systemEnvironment(), 30000);
    QVERIFY2(build.status == 0, build.err.constData());

    const QString portFile = m_lists.filePath(QStringLiteral("port"));
    // Port 0 leaves the choice of port to repserve, which writes it to the port file.
    m_server.start(suite(QStringLiteral("repserve")),
                   {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--port-file"),
                    portFile, m_lists.filePath(QStringLiteral("tree"))});
    QVERIFY(m_server.waitForStarted());
    // Polls until repserve has written the port; reading the file earlier could give an empty port
    // and a settings.ini with no usable address.
    QTRY_VERIFY(!readAll(portFile).trimmed().isEmpty());
    const QString port = QString::fromLatin1(readAll(portFile).trimmed());
    m_port = port;

    // Links, not copies: the scanner runs from the work folder as its suite folder, so the
    // programs must be found by name there.
    for (const char* program : {"scanner", "batchrun"})
        QVERIFY(QFile::link(suite(QLatin1String(program)), work(QLatin1String(program))));
    QDir(m_work.path()).mkpath(QStringLiteral("images"));
    QVERIFY(QFile::copy(suite(QStringLiteral("images/interface.bmp")),
                        work(QStringLiteral("images/interface.bmp"))));
    QVERIFY(QFile::copy(suite(QStringLiteral("EXTSARC.DAT")), work(QStringLiteral("EXTSARC.DAT"))));
    QSettings(work(QStringLiteral("settings.ini")), QSettings::IniFormat)
        .setValue(QStringLiteral("ServerBaseUrl"),
                  QStringLiteral("http://127.0.0.1:%1/").arg(port));

    // The drive: the test file, a file on both lists and a file on neither.
    QVERIFY(writeFile(work(QStringLiteral("drive/Downloads/eicar.com")), publishedTestFile()));
    QVERIFY(writeFile(work(QStringLiteral("drive/Programs/both.exe")), both));
    QVERIFY(writeFile(work(QStringLiteral("drive/Programs/clean.exe")), "an ordinary program"));
}

void TestEndToEnd::cleanupTestCase()
{
    // Stops repserve and waits up to 5 s; a server left running would outlive the test.
    m_server.terminate();
    m_server.waitForFinished(5000);
}

// The rows share the work folder and the quarantine folder is never removed once made, so the row
// without one must stay first. The move row takes the test file away; scan() writes it again if
// missing.
void TestEndToEnd::scan_data()
{
    QTest::addColumn<bool>("quarantineFolder");
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("testFileKept");
    QTest::addColumn<QByteArray>("extraLine"); // a problem the pane reports besides the finding
    // With no quarantine folder the move cannot happen: the file stays, and the problem is
    // reported after the finding, as text holding "quarantine".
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
        QVERIFY(writeFile(eicar, publishedTestFile()));

    // --no-summary leaves only the findings and problems, so the exact comparison below holds.
    const testsupport::ProgramRun run =
        testsupport::runScanner(work(QStringLiteral("scanner")),
                                {QStringLiteral("--scan"), work(QStringLiteral("drive")), action,
                                 QStringLiteral("--no-summary")},
                                suiteFolder(m_work.path()));
    const QByteArray& out = run.out;
    // Status 1: at least one finding.
    QCOMPARE(run.status, 1);

    // The upper-case digest runs straight into the path, with no space between. With no problem to
    // report the whole output is this line and one empty line.
    const QByteArray finding = "44D88612FEA8A8F36DE82E1278ABB02F" + QFile::encodeName(eicar) +
                               " is infected with Eicar-Test-Signature\n";
    QVERIFY2(out.startsWith(finding), out.constData());
    // both.exe is whitelisted, so neither its known-bad name nor the clean file may appear.
    QVERIFY(!out.contains("Never.Reported"));
    QVERIFY(!out.contains("clean.exe"));
    if (extraLine.isEmpty())
        QCOMPARE(out, finding + "\n");
    else
        QVERIFY2(out.mid(finding.size()).contains(extraLine), out.constData());

    QCOMPARE(QFile::exists(eicar), testFileKept);
    QVERIFY(QFile::exists(work(QStringLiteral("drive/Programs/both.exe"))));
    // Whether copied or moved, the quarantined copy is named by the upper-case digest and holds
    // the test file's bytes.
    if (quarantineFolder)
        QCOMPARE(readAll(work(QStringLiteral("quarantine/44D88612FEA8A8F36DE82E1278ABB02F"))),
                 publishedTestFile());
    else
        QVERIFY(!QDir(work(QStringLiteral("quarantine"))).exists());
}

// Every optional check on a demo tree served from the delivered resources:
// one finding of each, found by the real companion programs.
void TestEndToEnd::everyCheck()
{
    // Its own lists, tree, server and work folder, so the shared ones of initTestCase are
    // untouched.
    QTemporaryDir lists;
    QTemporaryDir workDir;
    const QString source = qEnvironmentVariable("OVREL_SOURCE_DIR");
    QVERIFY(!source.isEmpty());
    const auto at = [&](const QString& name) { return workDir.filePath(name); };

    // The server's own program is known good; its port is listed below.
    const QByteArray serverDigest =
        QCryptographicHash::hash(readAll(suite(QStringLiteral("repserve"))),
                                 QCryptographicHash::Md5)
            .toHex();
    QVERIFY(writeFile(lists.filePath(QStringLiteral("good.txt")), serverDigest + "  repserve\n"));
    QVERIFY(writeFile(lists.filePath(QStringLiteral("bad.txt")),
                      "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n"));
    const QString tree = lists.filePath(QStringLiteral("tree"));
    const testsupport::ProgramRun build = testsupport::runProgram(
        suite(QStringLiteral("repbuild")),
        {QStringLiteral("--known-good"), lists.filePath(QStringLiteral("good.txt")),
         QStringLiteral("--known-bad"), lists.filePath(QStringLiteral("bad.txt")),
         QStringLiteral("--resources"), source + QStringLiteral("/reputation/demo/resources"),
         tree},
        QString(), QProcessEnvironment::systemEnvironment(), 30000);
    QVERIFY2(build.status == 0, build.err.constData());
    QProcess server;
    const QString portFile = lists.filePath(QStringLiteral("port"));
    server.start(suite(QStringLiteral("repserve")),
                 {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--port-file"),
                  portFile, tree});
    QVERIFY(server.waitForStarted());
    // Stops this server on every way out of the case, a failed check included, since QVERIFY
    // returns early.
    const auto stopServer = qScopeGuard([&server] {
        server.terminate();
        server.waitForFinished(5000);
    });
    QTRY_VERIFY(!readAll(portFile).trimmed().isEmpty());
    const QByteArray port = readAll(portFile).trimmed();
    // A file named by the port under the tree's ports folder, written after the tree is built,
    // while repserve is already serving it.
    QVERIFY(writeFile(tree + QStringLiteral("/ports/") + QString::fromLatin1(port),
                      "the demo server\n"));

    for (const char* program : {"scanner", "batchrun", "Wrapscan", "ConnMap"})
        QVERIFY(QFile::link(suite(QLatin1String(program)), at(QLatin1String(program))));
    for (const char* data : {"EXTSARC.DAT", "offensive.dat", "packer.db"})
        QVERIFY(QFile::copy(suite(QLatin1String(data)), at(QLatin1String(data))));
    for (const char* folder : {"quarantine", "WrapscanResults"})
        QDir(workDir.path()).mkpath(QLatin1String(folder));
    QSettings(at(QStringLiteral("settings.ini")), QSettings::IniFormat)
        .setValue(QStringLiteral("ServerBaseUrl"),
                  QStringLiteral("http://127.0.0.1:%1/").arg(QString::fromLatin1(port)));

    const QString drive = at(QStringLiteral("drive"));
    // A file whose text names three process-memory calls; the API check must report code API_26
    // for it.
    QVERIFY(writeFile(drive + QStringLiteral("/Programs/injector.exe"),
                      "MZ demo: CreateRemoteThread WriteProcessMemory VirtualAllocEx\n"));
    QVERIFY(writeFile(drive + QStringLiteral("/Games/Casino night.exe"), "MZ a harmless game\n"));
    QVERIFY(writeFile(drive + QStringLiteral("/opt/ovrel-demo/adware/helper.dll"),
                      "MZ a demo helper\n"));
    // 2 bytes of "MZ" plus 502 zero bytes put the 8-byte "UPX0\0\0\0\0" at offset 504, for a
    // 512-byte file.
    QVERIFY(writeFile(drive + QStringLiteral("/Programs/packed.exe"),
                      "MZ" + QByteArray(502, '\0') + QByteArray("UPX0\0\0\0\0", 8)));

    // Every optional check at once; the limit is raised to 120 s from the usual 60 s.
    const testsupport::ProgramRun run = testsupport::runScanner(
        at(QStringLiteral("scanner")),
        {QStringLiteral("--scan"), drive, QStringLiteral("--api-heuristics"),
         QStringLiteral("--parental-control"), QStringLiteral("--install-paths"),
         QStringLiteral("--packers"), QStringLiteral("--port-scan")},
        suiteFolder(workDir.path(), 120000));
    const QByteArray& out = run.out;
    const QByteArray& err = run.err;
    QVERIFY2(run.status == 1, (out + err).constData());

    QVERIFY2(out.contains("has passed whitelist port verification."), out.constData());
    QVERIFY2(out.contains("/Programs/injector.exe has failed the API check. The code returned "
                          "was API_26"),
             out.constData());
    QVERIFY2(out.contains("/opt/ovrel-demo/adware/helper.dll is infected with /ovrel-demo/adware/"),
             out.constData());
    QVERIFY2(readAll(at(QStringLiteral("Parental_Control_Scan.txt")))
                 .contains("/Games/Casino night.exe failed parental control name check."),
             out.constData());
    // Exactly one log file, its line the full path, a tab, the packer name and CRLF.
    const QStringList logs = QDir(at(QStringLiteral("WrapscanResults"))).entryList(QDir::Files);
    QCOMPARE(logs.size(), 1);
    QCOMPARE(readAll(at(QStringLiteral("WrapscanResults/")) + logs.first()),
             QFile::encodeName(drive) + "/Programs/packed.exe\tUPX\r\n");
}

void TestEndToEnd::checkThatCouldNotRun_data()
{
    QTest::addColumn<QByteArray>("packerDb");
    QTest::addColumn<bool>("knownBadFile");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("error"); // part of standard error; empty: nothing there
    // The second line has no '=', which the real Wrapscan refuses.
    const QByteArray broken = "UPX=55505830\r\nno equals sign on this line\r\n";
    const QByteArray said = "The packer analyzer Wrapscan ended with code 1: Wrapscan: ";
    QTest::newRow("packer list fine, nothing found")
        << QByteArray("UPX=55505830\r\n") << false << 0 << QByteArray();
    // Exit status 2 when a check could not run and nothing was found.
    QTest::newRow("broken packer list, nothing found") << broken << false << 2 << said;
    // A finding decides the status, as it does over a file not scanned; what
    // could not run is still said.
    QTest::newRow("broken packer list, a finding") << broken << true << 1 << said;
}

// Detect Executable Packers asked for on the command line, and the real
// packer analyzer fails on its list: the headless scan must not pass the
// drive as clean.
void TestEndToEnd::checkThatCouldNotRun()
{
    QFETCH(QByteArray, packerDb);
    QFETCH(bool, knownBadFile);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, error);

    // A fresh work folder but the shared server through m_port, so the shared tree's known-bad
    // entry still finds the test file.
    QTemporaryDir workDir;
    const auto at = [&](const QString& name) { return workDir.filePath(name); };
    for (const char* program : {"scanner", "batchrun", "Wrapscan"})
        QVERIFY(QFile::link(suite(QLatin1String(program)), at(QLatin1String(program))));
    QVERIFY(QFile::copy(suite(QStringLiteral("EXTSARC.DAT")), at(QStringLiteral("EXTSARC.DAT"))));
    QVERIFY(writeFile(at(QStringLiteral("packer.db")), packerDb));
    for (const char* folder : {"quarantine", "WrapscanResults"})
        QDir(workDir.path()).mkpath(QLatin1String(folder));
    QSettings(at(QStringLiteral("settings.ini")), QSettings::IniFormat)
        .setValue(QStringLiteral("ServerBaseUrl"),
                  QStringLiteral("http://127.0.0.1:%1/").arg(m_port));
    const QString drive = at(QStringLiteral("drive"));
    QVERIFY(writeFile(drive + QStringLiteral("/Programs/clean.exe"), "MZ an ordinary program"));
    if (knownBadFile)
        QVERIFY(writeFile(drive + QStringLiteral("/Downloads/eicar.com"), publishedTestFile()));

    const testsupport::ProgramRun run =
        testsupport::runScanner(at(QStringLiteral("scanner")),
                                {QStringLiteral("--scan"), drive, QStringLiteral("--packers")},
                                suiteFolder(workDir.path()));
    const QByteArray& out = run.out;
    const QByteArray& err = run.err;
    QVERIFY2(run.status == exitCode, (out + err).constData());
    QCOMPARE(out.contains("is infected with Eicar-Test-Signature"), knownBadFile);
    // Exact comparison: with the packer list fine, standard error must be wholly empty.
    if (error.isEmpty()) {
        QCOMPARE(err, QByteArray());
    } else {
        // In the pane (standard output) and, as the reason for the status, on
        // standard error.
        QVERIFY2(out.contains(error), out.constData());
        QVERIFY2(err.startsWith(error), err.constData());
    }
}

// The folder is appended last, after any --update. A failure is recorded by QVERIFY2, which
// returns only from this helper, so callers check QTest::currentTestFailed() next.
void TestEndToEnd::repbuild(const QString& folder, bool knownBad, bool update) const
{
    QStringList arguments{QStringLiteral("--known-good"),
                          m_lists.filePath(QStringLiteral("good.txt"))};
    if (knownBad)
        arguments << QStringLiteral("--known-bad") << m_lists.filePath(QStringLiteral("bad.txt"));
    if (update)
        arguments << QStringLiteral("--update");
    const testsupport::ProgramRun build =
        testsupport::runProgram(suite(QStringLiteral("repbuild")), arguments << folder, QString(),
                                QProcessEnvironment::systemEnvironment(), 30000);
    QVERIFY2(build.status == 0, build.err.constData());
}

void TestEndToEnd::makeLocalTreeSuite(const QString& folder, const QString& base) const
{
    const auto at = [&](const QString& name) { return folder + QLatin1Char('/') + name; };
    QVERIFY(QDir().mkpath(at(QStringLiteral("quarantine"))));
    for (const char* program : {"scanner", "batchrun"})
        QVERIFY(QFile::link(suite(QLatin1String(program)), at(QLatin1String(program))));
    QVERIFY(QFile::copy(suite(QStringLiteral("EXTSARC.DAT")), at(QStringLiteral("EXTSARC.DAT"))));
    QSettings(at(QStringLiteral("settings.ini")), QSettings::IniFormat)
        .setValue(QStringLiteral("ServerBaseUrl"), base);
    QVERIFY(writeFile(at(QStringLiteral("drive/Downloads/eicar.com")), publishedTestFile()));
    QVERIFY(writeFile(at(QStringLiteral("drive/Programs/clean.exe")), "an ordinary program"));
}

void TestEndToEnd::localTree_data()
{
    // TREE stands for the tree's folder.
    QTest::addColumn<QString>("base");
    QTest::addColumn<QByteArray>("bucket"); // "fifo": a FIFO in place of the test file's
    QTest::addColumn<int>("maxBytes");      // FetchMaxBytes; 0: not set
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error"); // the start of standard error; empty: nothing there

    const QString tree = QStringLiteral("file://TREE/");
    // clean.exe's bucket is not in the tree; that absence reads as clean and does not stop the
    // scan.
    QTest::newRow("found; a missing bucket is clean")
        << tree << QByteArray() << 0 << 1 << QString();
    QTest::newRow("localhost") << QStringLiteral("file://localhostTREE/") << QByteArray() << 0 << 1
                               << QString();
    QTest::newRow("no closing slash")
        << QStringLiteral("file://TREE") << QByteArray() << 0 << 1 << QString();
    // Not a wait for a writer that never comes: the scan fails at once.
    QTest::newRow("FIFO as a bucket")
        << tree << QByteArray("fifo") << 0 << 2
        << QStringLiteral("The reputation tree TREE/ cannot be read: TREE/blacklist/4/4D88 is a "
                          "FIFO, not a regular file");
    // The test file's bucket is 48 bytes; the probe and the generation fit.
    QTest::newRow("bucket over FetchMaxBytes")
        << tree << QByteArray() << 40 << 2
        << QStringLiteral("The reputation tree TREE/ cannot be read: TREE/blacklist/4/4D88 is "
                          "larger than 40 bytes");
    QTest::newRow("missing folder")
        << QStringLiteral("file://TREE/missing/") << QByteArray() << 0 << 2
        << QStringLiteral("The reputation tree TREE/missing/ cannot be read: the folder does not "
                          "exist");
    // A folder that is no tree would pass every file.
    QTest::newRow("folder without the probe")
        << QStringLiteral("file://TREE/blacklist/") << QByteArray() << 0 << 2
        << QStringLiteral("The reputation tree TREE/blacklist/ cannot be read: it holds no "
                          "blacklist/0/0000, which every reputation tree has");
    QTest::newRow("another machine")
        << QStringLiteral("file://elsewhereTREE/") << QByteArray() << 0 << 2
        << QStringLiteral("ServerBaseUrl in settings.ini cannot be used: a file:// address can "
                          "only name a folder on this machine (file:///path/to/tree/), not one "
                          "on \"elsewhere\"");
}

// The tree repbuild wrote, read from its folder with no server running.
void TestEndToEnd::localTree()
{
    QFETCH(QString, base);
    QFETCH(QByteArray, bucket);
    QFETCH(int, maxBytes);
    QFETCH(int, exitCode);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    // A tree per row, built with the known-bad list so the test file is found.
    repbuild(tree, true);
    if (QTest::currentTestFailed())
        return;
    const QString bucketFile = tree + QStringLiteral("/blacklist/4/4D88");
    // The FIFO takes the place of the test file's bucket, with no writer ever opening it.
    if (bucket == "fifo") {
        QVERIFY(QFile::remove(bucketFile));
        QCOMPARE(::mkfifo(QFile::encodeName(bucketFile).constData(), 0644), 0);
    }
    const QString work = dir.filePath(QStringLiteral("work"));
    // QString::replace changes `base` itself; the fetched copy is this row's own.
    makeLocalTreeSuite(work, base.replace(QLatin1String("TREE"), tree));
    if (QTest::currentTestFailed())
        return;
    // FetchMaxBytes is written only for rows that set it; otherwise settings.ini holds no such
    // key.
    if (maxBytes > 0)
        QSettings(work + QStringLiteral("/settings.ini"), QSettings::IniFormat)
            .setValue(QStringLiteral("FetchMaxBytes"), maxBytes);

    const QString drive = work + QStringLiteral("/drive");
    const testsupport::ProgramRun run = testsupport::runScanner(
        work + QStringLiteral("/scanner"),
        {QStringLiteral("--scan"), drive, QStringLiteral("--no-summary")}, suiteFolder(work));
    QVERIFY2(run.status == exitCode, (run.out + run.err).constData());
    if (error.isEmpty()) {
        QCOMPARE(run.err, QByteArray());
        QCOMPARE(run.out, "44D88612FEA8A8F36DE82E1278ABB02F" +
                              QFile::encodeName(drive + QStringLiteral("/Downloads/eicar.com")) +
                              " is infected with Eicar-Test-Signature\n\n");
    } else {
        // The same substitution of the tree path as for `base`, then compared as the local 8-bit
        // encoding standard error is written in.
        const QByteArray said = error.replace(QLatin1String("TREE"), tree).toLocal8Bit();
        QVERIFY2(run.err.startsWith(said), run.err.constData());
        // A tree that cannot be read must not yield findings either.
        QVERIFY2(!run.out.contains("is infected"), run.out.constData());
    }
}

// A tree changed in place under a scanner that keeps clean verdicts: the
// next scan reads the new generation and its change list, and finds what
// the cache had as clean.
void TestEndToEnd::localTreeUpdatedInPlace()
{
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    // Built without the known-bad list, so at first the test file scans clean too.
    repbuild(tree, false);
    const QString work = dir.filePath(QStringLiteral("work"));
    makeLocalTreeSuite(work, QStringLiteral("file://") + tree + QLatin1Char('/'));
    if (QTest::currentTestFailed())
        return;
    const auto scan = [&] {
        return testsupport::runScanner(work + QStringLiteral("/scanner"),
                                       {QStringLiteral("--scan"), work + QStringLiteral("/drive")},
                                       suiteFolder(work));
    };

    // The first scan finds no cached verdicts; the second takes both drive files' clean verdicts
    // from the cache, so the count goes 0 then 2.
    for (const char* cached : {"0", "2"}) {
        const testsupport::ProgramRun clean = scan();
        QVERIFY2(clean.status == 0, (clean.out + clean.err).constData());
        QVERIFY2(clean.out.contains(QByteArray("  Clean verdicts taken from the cache: ") + cached +
                                    '\n'),
                 clean.out.constData());
    }
    // --update changes the tree in place, now with the known-bad list.
    repbuild(tree, true, true);
    const testsupport::ProgramRun found = scan();
    QVERIFY2(found.status == 1, (found.out + found.err).constData());
    QVERIFY2(found.out.contains("eicar.com is infected with Eicar-Test-Signature"),
             found.out.constData());
    // Only clean.exe's cached verdict still counts: 1. The test file's verdict was not taken from
    // the cache, since the scan finds it infected.
    QVERIFY2(found.out.contains("  Clean verdicts taken from the cache: 1\n"),
             found.out.constData());
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
