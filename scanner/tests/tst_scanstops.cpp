// Where a scan stops and what it leaves out: a Cancel during the inventory,
// a lookup cut short by the cancel flag, SIGINT and SIGTERM to a headless
// scan, a folder the listing could not read, the suite folder lying in the
// scanned folder, and a port the mapper had to leave out. Against a real
// server on 127.0.0.1, the real command interpreter and, where the case is
// about the program, the scanner as a child process.

#include "scanner/engine/scan.h"
#include "scanner/tests/scancase.h"
#include "testsupport/httptestserver.h"
#include "testsupport/programs.h"
#include "testsupport/scanfolder.h"
#include "testsupport/testfiles.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using scanner::ScanResult;
using testsupport::bucketOf;
using testsupport::md5;
using testsupport::ProgramRun;
using testsupport::readAll;
using testsupport::writeFile;
using testsupport::writeScript;

Q_DECLARE_METATYPE(scanner::ScanResult)

namespace {

/// Records what a scan shows; the cancel flag is set and cleared as a case
/// says, the way Cancel and the window's reset timer do.
class Recorder : public scanner::ScanEvents
{
public:
    void statusText(const QString& text) override
    {
        if (onStatus)
            onStatus(text);
    }
    void currentFile(const QByteArray& path) override
    {
        if (onFile)
            onFile(path);
    }
    void progress(int) override {}
    void paneCleared() override { pane.clear(); }
    void paneText(const QByteArray& text) override { pane += text; }
    void failure(const QString& reason) override { failures << reason; }
    bool cancelRequested() override
    {
        // A flag that is up for one test only: the reset timer cleared it
        // right after the scan saw it.
        if (cancelOnce) {
            cancelOnce = false;
            return true;
        }
        return cancelFlag;
    }
    bool cancelIsFinal() override { return finalCancel; }

    QByteArray pane;
    QStringList failures;
    bool cancelFlag = false;
    bool cancelOnce = false;
    bool finalCancel = false;
    std::function<void(const QString&)> onStatus;
    std::function<void(const QByteArray&)> onFile;
};

/// The JSON objects of a headless scan's output, one a line.
QList<QJsonObject> jsonObjects(const QByteArray& out)
{
    QList<QJsonObject> objects;
    for (const QByteArray& line : out.split('\n')) {
        if (!line.isEmpty())
            objects << QJsonDocument::fromJson(line).object();
    }
    return objects;
}

QJsonObject summaryOf(const QList<QJsonObject>& objects)
{
    return objects.isEmpty() ? QJsonObject() : objects.last();
}

} // namespace

class TestScanStops : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void cancelDuringTheInventory_data();
    void cancelDuringTheInventory();
    void lookupCutShortIsNoCompleteScan();
    void stopSignals_data();
    void stopSignals();
    void unlistableFolderIsNotScanned_data();
    void unlistableFolderIsNotScanned();
    void suiteFolderInTheScannedFolder();
    void portLeftOutByTheMapper();
    void unlistedFolderReport_data();
    void unlistedFolderReport();
    void foldersLeftOut_data();
    void foldersLeftOut();

private:
    QString workFile(const QString& name) const { return m_work + QLatin1Char('/') + name; }
    QString driveFile(const QString& name) const { return m_drive->filePath(name); }
    scanner::ScanRequest request() const;
    /// The server's blacklist names each of these contents as "Demo.Bad".
    void blacklist(const QList<QByteArray>& contents)
    {
        scancase::blacklist(*m_server, contents, "Demo.Bad");
    }
    /// How the headless scanner is started in the suite folder.
    testsupport::ProgramStart headless() const { return testsupport::inSuiteFolder(m_work); }

    QString m_startDir;
    std::unique_ptr<QTemporaryDir> m_drive;
    // The suite folder; inside the drive for the case that needs it.
    std::unique_ptr<QTemporaryDir> m_workDir;
    QString m_work;
    std::unique_ptr<testsupport::HttpTestServer> m_server;
    std::unique_ptr<Recorder> m_events;
};

void TestScanStops::initTestCase()
{
    m_startDir = QDir::currentPath();
    QVERIFY(!qEnvironmentVariableIsEmpty("OVREL_SUITE_DIR"));
}

void TestScanStops::init()
{
    m_drive = std::make_unique<QTemporaryDir>();
    m_workDir = std::make_unique<QTemporaryDir>();
    m_work = m_workDir->path();
    m_server = std::make_unique<testsupport::HttpTestServer>();
    m_events = std::make_unique<Recorder>();
    QVERIFY(testsupport::makeScanFolder(m_work, m_drive->path(), m_server->baseUrl(), ".exe"));
    QVERIFY(QDir::setCurrent(m_work));
    m_server->setBody("blacklist/0/0000", "\n");
}

void TestScanStops::cleanup()
{
    QDir::setCurrent(m_startDir);
    m_server.reset();
}

scanner::ScanRequest TestScanStops::request() const
{
    scanner::ScanRequest r;
    r.drive = {QStringLiteral("t:"), QFile::encodeName(m_drive->path())};
    r.serverBaseUrl = m_server->baseUrl();
    return r;
}

void TestScanStops::cancelDuringTheInventory_data()
{
    QTest::addColumn<bool>(
        "clearedBeforeTheEnd");      // the reset timer came before the inventory ended
    QTest::addColumn<bool>("final"); // no timer takes the cancel back
    QTest::addColumn<ScanResult>("result");
    QTest::addColumn<int>("findings");
    QTest::newRow("flag cleared: the walk follows and gets every verdict")
        << true << false << ScanResult::Complete << 4;
    QTest::newRow("flag still up: the scan stops after the inventory")
        << false << false << ScanResult::Cancelled << 0;
    QTest::newRow("final cancel: the inventory stops too")
        << false << true << ScanResult::Cancelled << 0;
}

// Cancel clicked while the inventory runs drops the lookups under way; when
// the flag is down again by the inventory's end, the walk follows and must
// still get a verdict for every listed file.
void TestScanStops::cancelDuringTheInventory()
{
    QFETCH(bool, clearedBeforeTheEnd);
    QFETCH(bool, final);
    QFETCH(ScanResult, result);
    QFETCH(int, findings);

    QList<QByteArray> bad;
    for (int i = 0; i < 40; ++i) {
        const QByteArray content = "file " + QByteArray::number(i);
        QVERIFY(writeFile(driveFile(QStringLiteral("f%1.exe").arg(i, 2, 10, QLatin1Char('0'))),
                          content));
        if (i % 10 == 5)
            bad << content;
    }
    blacklist(bad);
    m_events->finalCancel = final;
    bool inventory = false;
    m_events->onStatus = [&](const QString& text) {
        // The first progress of the inventory is shown after its first file.
        if (text.startsWith(QLatin1String("Initializing... %")) && !inventory) {
            inventory = true;
            m_events->cancelFlag = true;
        }
        // Begin_Process clears the status line as its last step.
        if (text.isEmpty() && inventory && clearedBeforeTheEnd)
            m_events->cancelFlag = false;
    };
    scanner::ScanEngine engine(*m_events);
    const scanner::ScanOutcome outcome = engine.run(request());
    QVERIFY2(m_events->failures.isEmpty(), qPrintable(m_events->failures.join(u'\n')));
    QVERIFY(inventory);
    QCOMPARE(outcome.result, result);
    QCOMPARE(outcome.findings, findings);
    // The default action copies each known-bad file to the quarantine.
    for (const QByteArray& content : std::as_const(bad))
        QCOMPARE(QFile::exists(
                     workFile(QStringLiteral("quarantine/") + QString::fromLatin1(md5(content)))),
                 findings > 0);
    const int listed = int(readAll(workFile(QStringLiteral("md5hash.map"))).count('\n'));
    if (final)
        QVERIFY2(listed < 40, QByteArray::number(listed).constData()); // broken off
    else
        QCOMPARE(listed, 40); // run to its end
}

// The flag goes up while the walk awaits a verdict and is down again at the
// walk's own test, as when the reset timer fires in between: the file got
// no verdict, so the scan is cancelled all the same. The next line's checks
// still run before that test ends the walk.
void TestScanStops::lookupCutShortIsNoCompleteScan()
{
    const QByteArray slow = "slow to answer";
    const QByteArray lastBad = "known bad, never reached";
    QVERIFY(writeFile(driveFile(QStringLiteral("a.exe")), "clean and quick"));
    QVERIFY(writeFile(driveFile(QStringLiteral("b.exe")), slow));
    QVERIFY(writeFile(driveFile(QStringLiteral("c-installed.exe")), "named by the list"));
    QVERIFY(writeFile(driveFile(QStringLiteral("d.exe")), lastBad));
    blacklist({lastBad});
    m_server->setDelay("blacklist/" + bucketOf(md5(slow)), 10000);
    QVERIFY(writeFile(workFile(QStringLiteral("installation.db")), "Demo\tc-installed.exe\r\n"));

    m_events->onFile = [&](const QByteArray& path) {
        if (path.endsWith("/b.exe"))
            QTimer::singleShot(50, [&] { m_events->cancelOnce = true; });
    };
    scanner::ScanRequest r = request();
    r.options.installPaths = true;
    scanner::ScanEngine engine(*m_events);
    const scanner::ScanOutcome outcome = engine.run(r);
    QVERIFY2(m_events->failures.isEmpty(), qPrintable(m_events->failures.join(u'\n')));
    QCOMPARE(outcome.result, ScanResult::Cancelled);
    QCOMPARE(outcome.summary.installPath, 1);
    QVERIFY2(m_events->pane.contains("c-installed.exe is infected with c-installed.exe"),
             m_events->pane.constData());
    QCOMPARE(outcome.summary.blacklist, 0);
    QVERIFY(!QFile::exists(
        workFile(QStringLiteral("quarantine/") + QString::fromLatin1(md5(lastBad)))));
}

void TestScanStops::stopSignals_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("json");
    QTest::addColumn<bool>("foundFirst");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("SIGTERM, text") << int(SIGTERM) << false << false << 2;
    QTest::newRow("SIGINT, JSON") << int(SIGINT) << true << false << 2;
    QTest::newRow("SIGTERM after a finding, JSON") << int(SIGTERM) << true << true << 1;
}

// A headless scan told to stop by a signal cancels as Cancel does and still
// reports: the summary says "cancelled", and the status follows the rule.
void TestScanStops::stopSignals()
{
    QFETCH(int, signal);
    QFETCH(bool, json);
    QFETCH(bool, foundFirst);
    QFETCH(int, exitCode);

    const QByteArray bad = "found before the signal";
    const QByteArray slow = "answered only after the signal";
    QVERIFY(writeFile(driveFile(QStringLiteral("a.exe")), foundFirst ? bad : "clean"));
    QVERIFY(writeFile(driveFile(QStringLiteral("b.exe")), slow));
    blacklist({bad});
    const QByteArray slowBucket = "/blacklist/" + bucketOf(md5(slow));
    m_server->setDelay(slowBucket, 30000);
    {
        QSettings settings(workFile(QStringLiteral("settings.ini")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("FetchTimeoutMs"), 60000);
    }

    QStringList arguments{QStringLiteral("--scan"), m_drive->path()};
    if (json)
        arguments << QStringLiteral("--json");
    testsupport::RunningProgram scanner(testsupport::suiteProgram(QStringLiteral("scanner")),
                                        arguments, headless());
    QVERIFY(scanner.pid() != 0);
    // Signalled while the slow verdict is awaited, after the finding when
    // there is one.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->paths().contains(slowBucket), 30000);
    if (foundFirst)
        QTRY_VERIFY_WITH_TIMEOUT(
            QFile::exists(workFile(QStringLiteral("quarantine/") + QString::fromLatin1(md5(bad)))),
            30000);
    QVERIFY(::kill(pid_t(scanner.pid()), signal) == 0);
    const ProgramRun run = scanner.finish();
    QCOMPARE(run.status, exitCode);
    const QByteArray name = signal == SIGINT ? "SIGINT" : "SIGTERM";
    QVERIFY2(run.err.contains("The scan was cancelled by " + name), run.err.constData());
    if (json) {
        const QList<QJsonObject> objects = jsonObjects(run.out);
        const QJsonObject summary = summaryOf(objects);
        QCOMPARE(summary.value(QStringLiteral("type")).toString(), QStringLiteral("summary"));
        QCOMPARE(summary.value(QStringLiteral("result")).toString(), QStringLiteral("cancelled"));
        QCOMPARE(summary.value(QStringLiteral("findings"))
                     .toObject()
                     .value(QStringLiteral("blacklist"))
                     .toInt(),
                 foundFirst ? 1 : 0);
    } else {
        QVERIFY2(run.out.contains("Summary of the scan (cancelled):"), run.out.constData());
    }
    QCOMPARE(QFile::exists(workFile(QStringLiteral("quarantine/") + QString::fromLatin1(md5(bad)))),
             foundFirst);
}

void TestScanStops::unlistableFolderIsNotScanned_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("text") << false;
    QTest::newRow("JSON") << true;
}

// Run as a user, a folder that user cannot read holds a known-bad file: the
// scan cannot call the folder clean. Root reads every folder, so the scanner
// runs as nobody on a fixture root made.
void TestScanStops::unlistableFolderIsNotScanned()
{
    QFETCH(bool, json);
    if (::geteuid() != 0)
        QSKIP("needs root, to run the scanner as nobody on a folder nobody cannot read");
    constexpr uid_t Nobody = 65534;
    const QByteArray bad = "hidden from the user";
    QVERIFY(writeFile(driveFile(QStringLiteral("locked/bad.exe")), bad));
    QVERIFY(writeFile(driveFile(QStringLiteral("open/good.exe")), "clean"));
    blacklist({bad});
    const QByteArray drive = QFile::encodeName(m_drive->path());
    QVERIFY(::chmod(drive.constData(), 0755) == 0);
    QVERIFY(::chmod((drive + "/open").constData(), 0755) == 0);
    QVERIFY(::chmod((drive + "/open/good.exe").constData(), 0644) == 0);
    QVERIFY(::chmod((drive + "/locked").constData(), 0700) == 0);
    // The suite folder is the user's own.
    for (const QString& path :
         {m_work, workFile(QStringLiteral("quarantine")), workFile(QStringLiteral("settings.ini")),
          workFile(QStringLiteral("EXTSARC.DAT"))})
        QVERIFY(::chown(QFile::encodeName(path).constData(), Nobody, Nobody) == 0);
    QVERIFY(::lchown(QFile::encodeName(workFile(QStringLiteral("batchrun"))).constData(), Nobody,
                     Nobody) == 0);
    QVERIFY(::chmod(QFile::encodeName(m_work).constData(), 0700) == 0);

    QStringList arguments{QStringLiteral("--scan"), m_drive->path()};
    if (json)
        arguments << QStringLiteral("--json");
    testsupport::ProgramStart how = headless();
    how.childModifier = [] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(Nobody, Nobody, Nobody) != 0 ||
            ::setresuid(Nobody, Nobody, Nobody) != 0)
            ::_exit(126);
    };
    const ProgramRun run = testsupport::runScanner(arguments, how);
    QCOMPARE(run.status, 2);
    const QByteArray locked = drive + "/locked";
    if (json) {
        const QList<QJsonObject> objects = jsonObjects(run.out);
        bool named = false;
        for (const QJsonObject& object : objects) {
            if (object.value(QStringLiteral("type")).toString() == QLatin1String("not_scanned") &&
                object.value(QStringLiteral("path")).toString() == QFile::decodeName(locked)) {
                named = true;
                QCOMPARE(object.value(QStringLiteral("reason")).toString(),
                         QStringLiteral("the folder could not be listed (Permission denied)"));
            }
        }
        QVERIFY2(named, run.out.constData());
        const QJsonObject summary = summaryOf(objects);
        QCOMPARE(summary.value(QStringLiteral("result")).toString(), QStringLiteral("complete"));
        QCOMPARE(summary.value(QStringLiteral("files_not_scanned")).toInt(), 1);
    } else {
        QVERIFY2(run.out.contains(locked + " was not scanned: the folder could not be listed "
                                           "(Permission denied)\n"),
                 run.out.constData());
        QVERIFY2(run.out.contains("Files not scanned: 1\n"), run.out.constData());
        QVERIFY2(run.err.contains("1 file could not be scanned"), run.err.constData());
    }
}

// The suite folder lies in the scanned folder, its quarantine holding a
// copy of a known-bad file: a scan of every file that moves what it finds
// must leave the quarantine, the records and the caches alone, and count
// them as left out.
void TestScanStops::suiteFolderInTheScannedFolder()
{
    QDir::setCurrent(m_startDir);
    m_workDir.reset();
    m_work = m_drive->path() + QStringLiteral("/home/.local/share/ovrel-sentry");
    QVERIFY(QDir().mkpath(m_work));
    QVERIFY(testsupport::makeScanFolder(m_work, m_drive->path(), m_server->baseUrl(), ".exe"));
    const QByteArray kept = "a false positive, kept in the quarantine";
    const QByteArray outside = "known bad, outside the suite folder";
    const QString copy = workFile(QStringLiteral("quarantine/") + QString::fromLatin1(md5(kept)));
    QVERIFY(writeFile(copy, kept));
    QVERIFY(writeFile(workFile(QStringLiteral("logs/bad.exe")), kept));
    QVERIFY(writeFile(driveFile(QStringLiteral("home/downloads/bad.exe")), outside));
    blacklist({kept, outside});

    const ProgramRun run = testsupport::runScanner(
        {QStringLiteral("--scan"), m_drive->path(), QStringLiteral("--all-files"),
         QStringLiteral("--move"), QStringLiteral("--json")},
        headless());
    QCOMPARE(run.status, 1);
    QCOMPARE(readAll(copy), kept);
    QVERIFY(QFile::exists(workFile(QStringLiteral("logs/bad.exe"))));
    QVERIFY(!QFile::exists(driveFile(QStringLiteral("home/downloads/bad.exe"))));
    QCOMPARE(readAll(workFile(QStringLiteral("quarantine/") + QString::fromLatin1(md5(outside)))),
             outside);

    const QList<QJsonObject> objects = jsonObjects(run.out);
    int findings = 0;
    bool noted = false;
    for (const QJsonObject& object : objects) {
        const QString type = object.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("finding")) {
            ++findings;
            QVERIFY2(!object.value(QStringLiteral("path")).toString().startsWith(m_work),
                     run.out.constData());
        }
        if (type == QLatin1String("note") &&
            object.value(QStringLiteral("text")).toString().contains(m_work))
            noted = true;
    }
    QCOMPARE(findings, 1);
    QVERIFY2(noted, run.out.constData());
    const QJsonObject summary = summaryOf(objects);
    QCOMPARE(summary.value(QStringLiteral("result")).toString(), QStringLiteral("complete"));
    // The quarantine copy, the log and the suite's own files at least.
    QVERIFY2(summary.value(QStringLiteral("files_excluded")).toInt() >= 4, run.out.constData());
    QCOMPARE(summary.value(QStringLiteral("files_not_scanned")).toInt(), 0);
}

// A port whose program's path would forge a line of ports.map is left out
// by the mapper; the scan's results say so, in the pane and in JSON.
void TestScanStops::portLeftOutByTheMapper()
{
    const QByteArray leftOut =
        "8080 is left out: the path of its program holds a line break or TAB: /srv/a\\nb";
    QVERIFY(writeScript(workFile(QStringLiteral("ConnMap")),
                        ": > ports.map\nprintf '%s\\n' '" + leftOut + "' >&2\nexit 0\n"));
    QVERIFY(writeFile(driveFile(QStringLiteral("a.exe")), "alpha"));

    scanner::ScanRequest r = request();
    r.options.portScan = true;
    {
        scanner::ScanEngine engine(*m_events);
        const scanner::ScanOutcome outcome = engine.run(r);
        QCOMPARE(outcome.result, ScanResult::Complete);
        QVERIFY2(m_events->pane.contains(leftOut + '\n'), m_events->pane.constData());
    }

    const ProgramRun run =
        testsupport::runScanner({QStringLiteral("--scan"), m_drive->path(),
                                 QStringLiteral("--port-scan"), QStringLiteral("--json")},
                                headless());
    QCOMPARE(run.status, 0);
    QJsonObject note;
    note.insert(QStringLiteral("type"), QStringLiteral("note"));
    note.insert(QStringLiteral("text"), QString::fromLatin1(leftOut));
    QVERIFY2(jsonObjects(run.out).contains(note), run.out.constData());
}

void TestScanStops::unlistedFolderReport_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("path"); // empty: no such report
    QTest::addColumn<QString>("reason");

    QTest::newRow("folder not listed")
        << QByteArray("batchrun: passed over folder /d/locked: Permission denied")
        << QByteArray("/d/locked")
        << QStringLiteral("the folder could not be listed (Permission denied)");
    QTest::newRow("folder read in part")
        << QByteArray("batchrun: could not read all of folder /d/x: Input/output error")
        << QByteArray("/d/x")
        << QStringLiteral("the folder could not be listed in full (Input/output error)");
    QTest::newRow("name holding \": \" and escapes")
        << QByteArray("batchrun: passed over folder /d/a: b\\nc\\\\: replaced while being listed")
        << QByteArray("/d/a: b\nc\\")
        << QStringLiteral("the folder could not be listed (replaced while being listed)");
    QTest::newRow("mount point is another drive")
        << QByteArray(
               "batchrun: passed over mount point /d/m: another file system is mounted there")
        << QByteArray() << QString();
    QTest::newRow("unknown escape")
        << QByteArray("batchrun: passed over folder /d/\\t: denied") << QByteArray() << QString();
    QTest::newRow("no reason") << QByteArray("batchrun: passed over folder /d/x") << QByteArray()
                               << QString();
}

// The interpreter's report names the folders it could not list; the scan
// reads each back to its exact path.
void TestScanStops::unlistedFolderReport()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, path);
    QFETCH(QString, reason);
    const std::optional<scanner::UnlistedFolder> folder = scanner::unlistedFolder(line);
    QCOMPARE(folder.has_value(), !path.isEmpty());
    if (folder) {
        QCOMPARE(folder->path, path);
        QCOMPARE(folder->reason, reason);
    }
}

void TestScanStops::foldersLeftOut_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("inside");
    QTest::newRow("the folder itself") << QByteArray("/home/u/suite") << true;
    QTest::newRow("below it") << QByteArray("/home/u/suite/quarantine/ABC") << true;
    QTest::newRow("a name it begins") << QByteArray("/home/u/suite2/x.exe") << false;
    QTest::newRow("above it") << QByteArray("/home/u") << false;
    QTest::newRow("the other folder") << QByteArray("/mnt/q/x") << true;
}

void TestScanStops::foldersLeftOut()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, inside);
    QCOMPARE(scanner::liesInFolders(path, {"/home/u/suite", "/mnt/q"}), inside);
    QVERIFY(scanner::liesInFolders(path, {"/"}));
    // The suite folder, resolved, when the scan reaches it; a folder scanned
    // inside it loses only the quarantine.
    const QByteArray suite = QFile::encodeName(QDir::current().canonicalPath());
    QVERIFY(QDir::current().mkpath(QStringLiteral("quarantine")));
    const QByteArray quarantine = suite + "/quarantine";
    for (const QByteArray& root : {QByteArray("/"), suite})
        QCOMPARE(scanner::suiteFoldersLeftOut(root), QList<QByteArray>{suite});
    QCOMPARE(scanner::suiteFoldersLeftOut(suite + "/drive"), QList<QByteArray>{quarantine});
}

QTEST_GUILESS_MAIN(TestScanStops)
#include "tst_scanstops.moc"
