// The scan engine without any window: preparation, inventory and walk against
// a real server on 127.0.0.1 and the real command interpreter. The headless
// mode as a child process is tested in tst_headless.cpp.

#include "formats/generation.h"
#include "platform/clock.h"
#include "platform/safefile.h"
#include "platform/settings.h"
#include "scanner/app/pluginsetup.h"
#include "scanner/engine/scan.h"
#include "scanner/quarantine/records.h"
#include "scanner/tests/scancase.h"
#include "testsupport/httptestserver.h"
#include "testsupport/programs.h"
#include "testsupport/removetree.h"
#include "testsupport/scanfolder.h"
#include "testsupport/testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using scanner::ScanResult;

using scanner::MalwareAction;
using testsupport::bucketOf;
using testsupport::md5;
using testsupport::readAll;
using testsupport::setModeAndOwner;
using testsupport::writeFile;
using testsupport::writeScript;

Q_DECLARE_METATYPE(MalwareAction)
Q_DECLARE_METATYPE(scanner::ScanResult)

namespace {

/// Records what a scan shows; hooks let a case act at a given moment.
class Recorder : public scanner::ScanEvents
{
public:
    void statusText(const QString& text) override
    {
        statuses << text;
        if (onStatus)
            onStatus(text);
    }
    void currentFile(const QByteArray& path) override
    {
        files << path;
        if (onFile)
            onFile(path);
    }
    void progress(int percent) override { lastProgress = percent; }
    void paneCleared() override { pane.clear(); }
    void paneText(const QByteArray& text) override { pane += text; }
    void failure(const QString& reason) override { failures << reason; }
    bool cancelRequested() override { return cancelFlag; }

    QStringList statuses;
    QList<QByteArray> files;
    QByteArray pane;
    QStringList failures;
    int lastProgress = -1;
    bool cancelFlag = false;
    std::function<void(const QString&)> onStatus;
    std::function<void(const QByteArray&)> onFile;
};

} // namespace

class TestScan : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void inventoryWritesDigestList();
    void pluginCommandLines();
    void untrustedSuiteFolderIsRefused_data();
    void untrustedSuiteFolderIsRefused();
    void unreachableServerStopsTheScan_data();
    void unreachableServerStopsTheScan();
    void serverAddress_data();
    void serverAddress();
    void missingExtensionFileStopsTheScan();
    void listingFailureStopsTheScan();
    void cancelledBeforeTheInventory();
    void lookups_data();
    void lookups();
    void actions_data();
    void actions();
    void changedWhileScannedStaysInPlace();
    void rewrittenKeepingTimesIsDigestedAgain();
    void verdictsInWalkOrder_data();
    void verdictsInWalkOrder();
    void serverFailureDuringWalk();
    void cancelDuringLookupWait();
    void manyLookupsInFlight_data();
    void manyLookupsInFlight();
    void fileChangedAfterInventory();
    void fileVanishedAfterInventory();
    void summary();
    void exclusionRules_data();
    void exclusionRules();
    void exclusions();
    void exclusionsFile_data();
    void exclusionsFile();
    void rescanTakesUnchangedDigestsFromTheCache();
    void leftoversOfKilledSavesRemoved();
    void cleanVerdictsFollowTheTree();
    void suiteFolderNotWritable();
    void serverAnswers_data();
    void serverAnswers();
    void extensionListWithoutExtension_data();
    void extensionListWithoutExtension();
    void qualifyingFilesNotScanned();
    void longPathIsScannedAndActedOn();
    void secondScanInTheSameFolderRefused();
    void workingFilesArePrivate();
    void dataFilesThatAreNoFiles_data();
    void dataFilesThatAreNoFiles();
    void portScan_data();
    void portScan();
    void portMapperFailures_data();
    void portMapperFailures();
    void packerAnalyzer_data();
    void packerAnalyzer();
    void checksWithoutTheirList_data();
    void checksWithoutTheirList();
    void pluginSetup_data();
    void pluginSetup();

private:
    QString workFile(const QString& name) const { return m_work->filePath(name); }
    QString driveFile(const QString& name) const { return m_drive->filePath(name); }
    scanner::ScanRequest request() const;
    scanner::ScanOutcome scan(const scanner::ScanRequest& request);
    scanner::ScanOutcome scan() { return scan(request()); }
    void blacklist(const QList<QByteArray>& contents, const QByteArray& name)
    {
        scancase::blacklist(*m_server, contents, name);
    }

    QString m_startDir;
    std::unique_ptr<QTemporaryDir> m_work;
    std::unique_ptr<QTemporaryDir> m_drive;
    std::unique_ptr<testsupport::HttpTestServer> m_server;
    std::unique_ptr<Recorder> m_events;
};

void TestScan::initTestCase()
{
    m_startDir = QDir::currentPath();
    QVERIFY(!qEnvironmentVariableIsEmpty("OVREL_SUITE_DIR"));
}

void TestScan::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    m_drive = std::make_unique<QTemporaryDir>();
    m_server = std::make_unique<testsupport::HttpTestServer>();
    m_events = std::make_unique<Recorder>();
    QVERIFY(testsupport::makeScanFolder(m_work->path(), m_drive->path(), m_server->baseUrl(),
                                        ".exe.com.dll"));
    QVERIFY(QDir::setCurrent(m_work->path()));
    m_server->setBody("blacklist/0/0000", "\n");
}

void TestScan::cleanup()
{
    QDir::setCurrent(m_startDir);
    m_server.reset();
}

scanner::ScanRequest TestScan::request() const
{
    scanner::ScanRequest r;
    r.drive = {QStringLiteral("t:"), QFile::encodeName(m_drive->path())};
    r.serverBaseUrl = m_server ? m_server->baseUrl() : QString();
    return r;
}

scanner::ScanOutcome TestScan::scan(const scanner::ScanRequest& request)
{
    scanner::ScanEngine engine(*m_events);
    return engine.run(request);
}

void TestScan::inventoryWritesDigestList()
{
    QVERIFY(writeFile(driveFile(QStringLiteral("a.exe")), "alpha"));
    QVERIFY(writeFile(driveFile(QStringLiteral("sub/b.dll")), "beta"));
    QVERIFY(writeFile(driveFile(QStringLiteral("sub/.hidden.com")), "hidden"));
    QVERIFY(writeFile(driveFile(QStringLiteral("empty.exe")), ""));
    QVERIFY(writeFile(driveFile(QStringLiteral("c.EXE")), "upper"));
    QVERIFY(writeFile(driveFile(QStringLiteral("notes.txt")), "text"));
    QVERIFY(QDir(m_drive->path()).mkpath(QStringLiteral("folder.exe")));
    QVERIFY(writeFile(workFile(QStringLiteral("md5hash.map")), "stale line\r\n"));

    const scanner::ScanOutcome outcome = scan();
    QCOMPARE(outcome.result, ScanResult::Complete);
    QCOMPARE(outcome.findings, 0);
    QCOMPARE(readAll(workFile(QStringLiteral("map.bat"))),
             QByteArray("dir t:\\*.* /b /a /s >drivelist.map\r\n"));

    // Listing order is the interpreter's; the digest list keeps it.
    QList<QByteArray> expected;
    const QList<QByteArray> listing =
        readAll(workFile(QStringLiteral("drivelist.map"))).split('\n');
    for (QByteArray line : listing) {
        line = line.trimmed();
        if (line.endsWith("a.exe") || line.endsWith("b.dll") || line.endsWith(".hidden.com"))
            expected << md5(readAll(QFile::decodeName(line))) + line + "\r\n";
    }
    QCOMPARE(expected.size(), 3);
    QCOMPARE(readAll(workFile(QStringLiteral("md5hash.map"))), expected.join());

    const QStringList& statuses = m_events->statuses;
    QCOMPARE(statuses.first(), QStringLiteral("Initializing..."));
    QCOMPARE(statuses.at(1), QStringLiteral("Connecting To Server..."));
    QVERIFY(statuses.contains(QStringLiteral("Initializing... % 100")));
    QCOMPARE(statuses.last(), QStringLiteral("Scanning... % 100"));
    QCOMPARE(m_events->lastProgress, 100);
    QCOMPARE(m_server->paths().first(), QByteArray("/blacklist/0/0000"));
    QVERIFY(m_events->failures.isEmpty());
}

void TestScan::pluginCommandLines()
{
    // A recorder program that writes its arguments, one per line.
    const QString recorder = workFile(QStringLiteral("recorder"));
    QVERIFY(writeFile(recorder,
                      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT\"\n"));
    QFile::setPermissions(recorder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("OUT", workFile(QStringLiteral("args.txt")).toLocal8Bit());
    QVERIFY(writeFile(workFile(QStringLiteral("plugins/commandline.dat")),
                      recorder.toLocal8Bit() +
                          " /path=[path] \"/log=[path]log file.txt\" [PATH] a;touch pwned1 "
                          "$(touch pwned2) | touch pwned3\r\n\r\n/no/such/program [path]\r\n"));

    QCOMPARE(scan().result, ScanResult::Complete);
    QTRY_VERIFY(readAll(workFile(QStringLiteral("args.txt"))).endsWith("pwned3\n"));
    const QByteArray root = QFile::encodeName(m_drive->path()) + "/";
    QCOMPARE(readAll(workFile(QStringLiteral("args.txt"))),
             "/path=" + root + "\n/log=" + root +
                 "log file.txt\n[PATH]\na;touch\npwned1\n$(touch\n"
                 "pwned2)\n|\ntouch\npwned3\n");
    for (const char* f : {"pwned1", "pwned2", "pwned3"})
        QVERIFY(!QFile::exists(workFile(QLatin1String(f))));

    const QByteArray& pane = m_events->pane;
    // The blank line 2 is passed over; the program of line 3 is missing.
    QVERIFY2(!pane.contains("line 2"), pane.constData());
    QVERIFY2(pane.contains("Plug-in command line 3 was not started (program not found): "
                           "/no/such/program"),
             pane.constData());
}

// A suite folder that someone else owns or may change is not worked in: no
// plug-in line runs, nothing is listed or acted on.
void TestScan::untrustedSuiteFolderIsRefused_data()
{
    QTest::addColumn<QString>("entry"); // in the suite folder; empty: the folder itself
    QTest::addColumn<int>("mode");      // -1: as made
    QTest::addColumn<int>("owner");     // -1: the user's own
    QTest::addColumn<QString>("problem");
    QTest::newRow("suite folder of another user")
        << QString() << -1 << 65534 << QStringLiteral("belongs to user 65534");
    QTest::newRow("settings.ini writable by its group")
        << QStringLiteral("settings.ini") << 0664 << -1 << QStringLiteral("chmod go-w");
    QTest::newRow("plug-in lines of another user")
        << QStringLiteral("plugins/commandline.dat") << -1 << 65534
        << QStringLiteral("belongs to user 65534");
}

void TestScan::untrustedSuiteFolderIsRefused()
{
    QFETCH(QString, entry);
    QFETCH(int, mode);
    QFETCH(int, owner);
    QFETCH(QString, problem);
    if (owner >= 0 && ::geteuid() != 0)
        QSKIP("giving a file to another user needs root");
    const QString ran = workFile(QStringLiteral("plugin-ran"));
    QVERIFY(writeFile(workFile(QStringLiteral("plugins/commandline.dat")),
                      "/bin/touch " + QFile::encodeName(ran) + "\r\n"));
    QVERIFY(writeFile(driveFile(QStringLiteral("a.exe")), "alpha"));
    const QString path = entry.isEmpty() ? m_work->path() : workFile(entry);
    QVERIFY(setModeAndOwner(path, mode, owner));

    const scanner::ScanOutcome outcome = scan();
    QCOMPARE(outcome.result, ScanResult::Failed);
    QVERIFY2(outcome.error.startsWith(path + QLatin1Char(' ')) && outcome.error.contains(problem),
             qPrintable(outcome.error));
    QCOMPARE(m_events->failures, QStringList{outcome.error});
    QVERIFY(!QFile::exists(workFile(QStringLiteral("md5hash.map"))));
    QVERIFY(!QFile::exists(ran));

    // Nor does the quarantine take modes and owners from its records there.
    const testsupport::ProgramRun quarantine =
        testsupport::runScanner({QStringLiteral("--quarantine"), QStringLiteral("list")},
                                testsupport::inSuiteFolder(m_work->path()));
    QCOMPARE(quarantine.status, 1);
    const QByteArray& err = quarantine.err;
    QVERIFY2(err.startsWith(QFile::encodeName(path) + ' ') && err.contains(problem.toUtf8()),
             err.constData());
}

void TestScan::unreachableServerStopsTheScan_data()
{
    QTest::addColumn<int>("status");     // what the server answers; 0: nothing listens
    QTest::addColumn<QString>("reason"); // part of the message
    QTest::newRow("status 503") << 503 << "503";
    QTest::newRow("status 500") << 500 << "500";
    QTest::newRow("connection refused") << 0 << "refused";
}

void TestScan::unreachableServerStopsTheScan()
{
    QFETCH(int, status);
    QFETCH(QString, reason);
    scanner::ScanRequest r = request();
    if (status == 0)
        m_server.reset(); // the port is closed now
    else
        m_server->failWith(status);
    QVERIFY(writeFile(driveFile(QStringLiteral("a.exe")), "alpha"));

    const scanner::ScanOutcome outcome = scan(r);
    QCOMPARE(outcome.result, ScanResult::Failed);
    QCOMPARE(m_events->failures, QStringList{outcome.error});
    QVERIFY2(outcome.error.contains(r.serverBaseUrl), qPrintable(outcome.error));
    QVERIFY2(outcome.error.contains(reason), qPrintable(outcome.error));
    QVERIFY(!QFile::exists(workFile(QStringLiteral("md5hash.map"))));
    QVERIFY(QFile::exists(driveFile(QStringLiteral("a.exe"))));
}

void TestScan::serverAddress_data()
{
    QTest::addColumn<QString>("value"); // BASE stands for the test server's address
    QTest::addColumn<QString>("failure");
    QTest::newRow("missing")
        << ""
        << "The setting ServerBaseUrl is missing from WORK/settings.ini ([General] group).";
    QTest::newRow("without closing slash") << "BASE"
                                           << "";
    QTest::newRow("with closing slash") << "BASE/"
                                        << "";
}

void TestScan::serverAddress()
{
    QFETCH(QString, value);
    QFETCH(QString, failure);
    QString base = m_server->baseUrl();
    base.chop(1);
    scanner::ScanRequest r = request();
    r.serverBaseUrl = value.replace(QStringLiteral("BASE"), base);
    QVERIFY(writeFile(driveFile(QStringLiteral("a.exe")), "alpha"));
    // The working files of the last scan are there until a scan replaces them.
    QVERIFY(writeFile(workFile(QStringLiteral("md5hash.map")), "last scan\r\n"));
    const scanner::ScanOutcome outcome = scan(r);
    QCOMPARE(outcome.error, failure.replace(QStringLiteral("WORK"), m_work->path()));
    QCOMPARE(outcome.result, failure.isEmpty() ? ScanResult::Complete : ScanResult::Failed);
    // A missing server is said before the drive is listed or a file replaced.
    QCOMPARE(QFile::exists(workFile(QStringLiteral("drivelist.map"))), failure.isEmpty());
    QCOMPARE(readAll(workFile(QStringLiteral("md5hash.map"))) == "last scan\r\n",
             !failure.isEmpty());
}

void TestScan::missingExtensionFileStopsTheScan()
{
    QFile::remove(workFile(QStringLiteral("EXTSARC.DAT")));
    const scanner::ScanOutcome outcome = scan();
    QCOMPARE(outcome.result, ScanResult::Failed);
    QVERIFY(outcome.error.contains(QStringLiteral("EXTSARC.DAT")));
}

void TestScan::listingFailureStopsTheScan()
{
    scanner::ScanRequest r = request();
    r.drive = {QStringLiteral("u:"), QFile::encodeName(m_drive->filePath(QStringLiteral("gone")))};
    const scanner::ScanOutcome outcome = scan(r);
    QCOMPARE(outcome.result, ScanResult::Failed);
    QVERIFY2(outcome.error.startsWith(QStringLiteral("The drive u: could not be listed")),
             qPrintable(outcome.error));
    QVERIFY(!QFile::exists(workFile(QStringLiteral("md5hash.map"))));
}

void TestScan::cancelledBeforeTheInventory()
{
    QVERIFY(writeFile(driveFile(QStringLiteral("a.exe")), "alpha"));
    m_events->cancelFlag = true;
    // The preparation runs; the flag stops the scan silently after it.
    QCOMPARE(scan().result, ScanResult::Cancelled);
    QVERIFY(QFile::exists(workFile(QStringLiteral("map.bat"))));
    QVERIFY(m_events->failures.isEmpty());
    QVERIFY(!QFile::exists(workFile(QStringLiteral("md5hash.map"))));
}

// One file; the server's lists are set per case.
void TestScan::lookups_data()
{
    QTest::addColumn<bool>("ignoreWhitelist");
    QTest::addColumn<QByteArray>("whitelist"); // body of the bucket, TAIL = the file's tail
    QTest::addColumn<QByteArray>("blacklist");
    QTest::addColumn<QList<QByteArray>>("paths"); // asked after the probe
    QTest::addColumn<QByteArray>("pane");         // DIGESTPATH = the current line

    // The blacklist is asked first; the whitelist only for a digest the
    // blacklist names, and never with IW_Mode.
    const QList<QByteArray> blackOnly = {"/blacklist/B"};
    const QList<QByteArray> both = {"/blacklist/B", "/whitelist/B"};
    const QByteArray miss = "<!DOCTYPE html>";
    QTest::newRow("on neither list leaves no trace")
        << false << miss << miss << blackOnly << QByteArray();
    QTest::newRow("on the whitelist only passes")
        << false << QByteArray("TAIL\n") << miss << blackOnly << QByteArray();
    QTest::newRow("on the blacklist only, name and line feed")
        << false << QByteArray("") << QByteArray("0FFFFFFFFFFFFFFFFFFFFFFFFFFBad\nTAILWorm.Demo\n")
        << both << QByteArray("DIGESTPATH is infected with Worm.Demo\n\r\n");
    QTest::newRow("name without line feed")
        << false << QByteArray("") << QByteArray("TAILWorm.Demo") << both
        << QByteArray("DIGESTPATH is infected with \r\n");
    QTest::newRow("name ends before the next tail")
        << false << QByteArray("") << QByteArray("TAILWorm.OneTAILTwo\n") << both
        << QByteArray("DIGESTPATH is infected with \r\n");
    // The tail inside a longer run of digits is still a hit.
    QTest::newRow("on both lists passes")
        << false << QByteArray("ABTAILCD\n") << QByteArray("TAILWorm\n") << both << QByteArray();
    QTest::newRow("ignore whitelist asks no whitelist")
        << true << QByteArray("TAIL\n") << QByteArray("TAILWorm\n") << blackOnly
        << QByteArray("DIGESTPATH is infected with Worm\n\r\n");
}

void TestScan::lookups()
{
    QFETCH(bool, ignoreWhitelist);
    QFETCH(QByteArray, whitelist);
    QFETCH(QByteArray, blacklist);
    QFETCH(QList<QByteArray>, paths);
    QFETCH(QByteArray, pane);

    const QByteArray content = "lookup case content";
    QVERIFY(writeFile(driveFile(QStringLiteral("x.exe")), content));
    const QByteArray digest = md5(content);
    const QByteArray bucket = bucketOf(digest);
    const QByteArray tail = digest.mid(5);
    m_server->setBody("whitelist/" + bucket, whitelist.replace("TAIL", tail));
    m_server->setBody("blacklist/" + bucket, blacklist.replace("TAIL", tail));

    scanner::ScanRequest r = request();
    r.options.ignoreWhitelist = ignoreWhitelist;
    const scanner::ScanOutcome outcome = scan(r);
    QCOMPARE(outcome.result, ScanResult::Complete);
    QCOMPARE(outcome.findings, pane.isEmpty() ? 0 : 1);

    // Besides the probe, the tree's generation is asked once a scan.
    QList<QByteArray> asked = m_server->paths();
    asked.removeAll("/blacklist/0/0000");
    asked.removeAll("/generation");
    for (QByteArray& p : paths)
        p.replace("/B", "/" + bucket);
    QCOMPARE(asked, paths);
    const QByteArray line = digest + QFile::encodeName(driveFile(QStringLiteral("x.exe")));
    QCOMPARE(m_events->pane, pane.replace("DIGESTPATH", line));
}

// Bytes changed after the file was judged, through a shared mapping whose
// page was written already (such a write moves no time): the walk keeps the
// judged digest, but the copy, hashed as it is made, shows the change. The
// file stays where it is and counts as not scanned.
void TestScan::changedWhileScannedStaysInPlace()
{
    const QByteArray judged = "pretend malware, as judged";
    const QByteArray changed = "pretend malware, now other";
    QCOMPARE(changed.size(), judged.size());
    const QString path = driveFile(QStringLiteral("x.exe"));
    QVERIFY(writeFile(path, judged));
    const QByteArray digest = md5(judged);
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Bad\n");

    const platform::Descriptor fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC));
    QVERIFY(fd.valid());
    void* const mapped =
        ::mmap(nullptr, size_t(judged.size()), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    QVERIFY(mapped != MAP_FAILED);
    const auto unmap = qScopeGuard([&] { ::munmap(mapped, size_t(judged.size())); });
    auto* const bytes = static_cast<char*>(mapped);
    bytes[0] = judged[0]; // the write fault that moves the times happens now
    m_events->onFile = [&](const QByteArray& shown) {
        if (shown == QFile::encodeName(path) &&
            m_events->statuses.last().startsWith(QStringLiteral("Scanning")))
            std::memcpy(bytes, changed.constData(), size_t(changed.size()));
    };

    scanner::ScanRequest r = request();
    r.action = MalwareAction::Move;
    const scanner::ScanOutcome outcome = scan(r);
    QCOMPARE(outcome.findings, 1);
    QCOMPARE(outcome.notScanned, 1);
    QCOMPARE(outcome.summary.notScanned.value(QStringLiteral("it changed while it was scanned")),
             1);
    QCOMPARE(readAll(path), changed);
    QVERIFY(!QFile::exists(workFile(QStringLiteral("quarantine/")) + QString::fromLatin1(digest)));
    QVERIFY2(m_events->pane.contains(" was not scanned: it changed while it was scanned"),
             m_events->pane.constData());
}

// Rewritten in place between the inventory and the walk, with its size and
// modification time put back: only the change time tells, and the walk
// digests it again instead of keeping the listed digest.
void TestScan::rewrittenKeepingTimesIsDigestedAgain()
{
    const QByteArray clean = "a clean file, as listed";
    const QByteArray bad = "pretend malware, later!";
    QCOMPARE(bad.size(), clean.size());
    const QString path = driveFile(QStringLiteral("x.exe"));
    const QByteArray native = QFile::encodeName(path);
    QVERIFY(writeFile(path, clean));
    const QByteArray digest = md5(bad);
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Bad\n");

    bool rewritten = false;
    m_events->onFile = [&](const QByteArray& shown) {
        if (rewritten || shown != native ||
            !m_events->statuses.last().startsWith(QStringLiteral("Scanning")))
            return;
        struct stat before;
        QVERIFY(::stat(native.constData(), &before) == 0);
        // The kernel's clock for change times moves in ticks: wait for the
        // next one, so the rewrite gets another change time.
        const QByteArray tick = QFile::encodeName(workFile(QStringLiteral("tick")));
        for (struct stat st = before; st.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                                      st.st_ctim.tv_nsec == before.st_ctim.tv_nsec;) {
            QVERIFY(writeFile(QFile::decodeName(tick), "tick"));
            QVERIFY(::stat(tick.constData(), &st) == 0);
        }
        const platform::Descriptor fd(::open(native.constData(), O_WRONLY | O_CLOEXEC));
        QVERIFY(::pwrite(fd.get(), bad.constData(), size_t(bad.size()), 0) == bad.size());
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        QVERIFY(::futimens(fd.get(), times) == 0);
        rewritten = true;
    };

    const scanner::ScanOutcome outcome = scan();
    QVERIFY(rewritten);
    QCOMPARE(outcome.findings, 1);
    QVERIFY2(m_events->pane.contains(digest + native + " is infected with Demo.Bad"),
             m_events->pane.constData());
}

void TestScan::actions_data()
{
    QTest::addColumn<MalwareAction>("action");
    QTest::addColumn<bool>("quarantined");
    QTest::addColumn<bool>("kept");
    QTest::newRow("copy") << MalwareAction::Copy << true << true;
    QTest::newRow("move") << MalwareAction::Move << true << false;
    QTest::newRow("delete") << MalwareAction::Delete << false << false;
}

void TestScan::actions()
{
    QFETCH(MalwareAction, action);
    QFETCH(bool, quarantined);
    QFETCH(bool, kept);

    const QByteArray content = "pretend malware";
    const QByteArray digest = md5(content);
    // Two detected files with the same content leave one quarantine file.
    QVERIFY(writeFile(driveFile(QStringLiteral("a/one.exe")), content));
    QVERIFY(writeFile(driveFile(QStringLiteral("b/two.exe")), content));
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Bad\n");

    scanner::ScanRequest r = request();
    r.action = action;
    const scanner::ScanOutcome outcome = scan(r);
    QCOMPARE(outcome.findings, 2);
    // Beside the copy only the record of the actions, which keeps both places.
    const QStringList stored =
        QDir(workFile(QStringLiteral("quarantine"))).entryList(QDir::Files | QDir::Hidden);
    QStringList expected{QStringLiteral(".records")};
    if (quarantined)
        expected << QString::fromLatin1(digest);
    QCOMPARE(stored, expected);
    if (quarantined)
        QCOMPARE(readAll(workFile(QStringLiteral("quarantine/")) + QString::fromLatin1(digest)),
                 content);
    QCOMPARE(QFile::exists(driveFile(QStringLiteral("a/one.exe"))), kept);
    QCOMPARE(QFile::exists(driveFile(QStringLiteral("b/two.exe"))), kept);
    const scanner::RecordLog log =
        scanner::parseRecordLog(readAll(workFile(QStringLiteral("quarantine/.records"))));
    QCOMPARE(log.records.size(), 2);
    QCOMPARE(log.ignoredLines, 0);
    QSet<QByteArray> places;
    for (const scanner::QuarantineRecord& record : log.records) {
        places << record.path;
        QCOMPARE(record.digest, digest);
        QCOMPARE(record.name, QByteArray("Demo.Bad"));
        QCOMPARE(record.check, QByteArray("blacklist"));
        QCOMPARE(record.size, content.size());
    }
    QCOMPARE(places, (QSet<QByteArray>{QFile::encodeName(driveFile(QStringLiteral("a/one.exe"))),
                                       QFile::encodeName(driveFile(QStringLiteral("b/two.exe")))}));
    if (action != MalwareAction::Copy)
        return;
    // Scanned again unchanged, the files are copied again and the record
    // stays as it is.
    const QByteArray before = readAll(workFile(QStringLiteral("quarantine/.records")));
    for (int again = 0; again < 3; ++again)
        QCOMPARE(scan(r).findings, 2);
    QCOMPARE(readAll(workFile(QStringLiteral("quarantine/.records"))), before);
}

// Many files with every kind of verdict, looked up while the inventory
// runs: the pane holds the findings in the order of the walk, each bucket is
// fetched once however many files share it, and the whitelist is asked only
// for digests the blacklist names.
void TestScan::verdictsInWalkOrder_data()
{
    QTest::addColumn<bool>("ignoreWhitelist");
    QTest::newRow("whitelist consulted") << false;
    QTest::newRow("IW_Mode") << true;
}

void TestScan::verdictsInWalkOrder()
{
    QFETCH(bool, ignoreWhitelist);

    // Two different contents whose digests share a bucket.
    QHash<QByteArray, QByteArray> byBucket;
    QByteArray twinA;
    QByteArray twinB;
    for (int i = 0; twinA.isEmpty(); ++i) {
        const QByteArray content = "twin " + QByteArray::number(i);
        const QByteArray bucket = bucketOf(md5(content));
        if (byBucket.contains(bucket)) {
            twinA = byBucket.value(bucket);
            twinB = content;
        }
        byBucket.insert(bucket, content);
    }

    enum Lists
    {
        Neither,
        White,
        Black,
        Both
    };
    struct File
    {
        const char* name;
        QByteArray content;
        Lists lists;
    };
    const QList<File> files = {
        {"a.exe", "on neither list", Neither},
        {"b.exe", "whitelisted only", White},
        {"c.exe", "blacklisted only", Black},
        {"d.exe", "on both lists", Both},
        {"e.exe", twinA, Black},
        {"f.exe", "another neither", Neither},
        {"g.exe", twinB, Both},
        {"h.exe", "blacklisted too", Black},
    };
    QMap<QByteArray, QByteArray> white;
    QMap<QByteArray, QByteArray> black;
    QByteArray expectedPane;
    int expectedFindings = 0;
    for (const File& f : files) {
        const QString path = driveFile(QString::fromLatin1(f.name));
        QVERIFY(writeFile(path, f.content));
        const QByteArray digest = md5(f.content);
        const QByteArray bucket = bucketOf(digest);
        const QByteArray tail = digest.mid(5);
        if (f.lists == White || f.lists == Both)
            white[bucket] += tail + "\n";
        if (f.lists == Black || f.lists == Both)
            black[bucket] += tail + "Demo." + QByteArray(f.name).left(1) + "\n";
        if (f.lists == Black || (f.lists == Both && ignoreWhitelist)) {
            expectedPane += digest + QFile::encodeName(path) + " is infected with Demo." +
                            QByteArray(f.name).left(1) + "\n\r\n";
            ++expectedFindings;
        }
    }
    for (auto it = white.cbegin(); it != white.cend(); ++it)
        m_server->setBody("whitelist/" + it.key(), it.value());
    for (auto it = black.cbegin(); it != black.cend(); ++it)
        m_server->setBody("blacklist/" + it.key(), it.value());

    scanner::ScanRequest r = request();
    r.options.ignoreWhitelist = ignoreWhitelist;
    const scanner::ScanOutcome outcome = scan(r);
    QCOMPARE(outcome.result, ScanResult::Complete);
    QCOMPARE(outcome.findings, expectedFindings);
    QCOMPARE(m_events->pane, expectedPane);

    QList<QByteArray> asked = m_server->paths();
    asked.removeOne("/blacklist/0/0000");
    asked.removeOne("/generation");
    QSet<QByteArray> distinct(asked.cbegin(), asked.cend());
    QCOMPARE(asked.size(), distinct.size()); // no bucket fetched twice
    for (const File& f : files) {
        const QByteArray bucket = bucketOf(md5(f.content));
        QVERIFY(distinct.contains("/blacklist/" + bucket));
        const bool whiteWanted = !ignoreWhitelist && (f.lists == Black || f.lists == Both);
        if (whiteWanted)
            QVERIFY2(distinct.contains("/whitelist/" + bucket), f.name);
    }
    for (const QByteArray& path : asked) {
        if (!path.startsWith("/whitelist/"))
            continue;
        QVERIFY(!ignoreWhitelist);
        QVERIFY2(black.contains(path.mid(11)), path.constData());
    }
}

// A lookup that fails while the inventory still runs stops the scan where
// the walk reaches its file, as a failed lookup of the walk itself would:
// the findings before it are reported and acted on, nothing after it.
void TestScan::serverFailureDuringWalk()
{
    const QByteArray bad = "first file, listed";
    const QByteArray digest = md5(bad);
    const QByteArray failing = "second file";
    const QByteArray after = "third file, listed too";
    QVERIFY(writeFile(driveFile(QStringLiteral("a.exe")), bad));
    QVERIFY(writeFile(driveFile(QStringLiteral("b.exe")), failing));
    QVERIFY(writeFile(driveFile(QStringLiteral("c.exe")), after));
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Bad\n");
    m_server->setBody("blacklist/" + bucketOf(md5(after)), md5(after).mid(5) + "Demo.Bad\n");
    const QByteArray failingBucket = "/blacklist/" + bucketOf(md5(failing));
    m_server->setAnswer(failingBucket, 500, "<html>down</html>");

    scanner::ScanRequest r = request();
    r.action = MalwareAction::Delete;
    const scanner::ScanOutcome outcome = scan(r);
    QCOMPARE(outcome.result, ScanResult::Failed);
    QCOMPARE(m_events->failures.size(), 1);
    QVERIFY(outcome.error.contains(m_server->baseUrl()));
    QVERIFY(outcome.error.contains(QStringLiteral("500")));
    QCOMPARE(outcome.findings, 1);
    QVERIFY(!QFile::exists(driveFile(QStringLiteral("a.exe"))));
    QVERIFY(QFile::exists(driveFile(QStringLiteral("c.exe"))));
    QCOMPARE(m_server->paths().count(failingBucket), 2); // tried once more, then given up
}

void TestScan::cancelDuringLookupWait()
{
    const QByteArray bad = "found before the cancel";
    const QByteArray digest = md5(bad);
    QVERIFY(writeFile(driveFile(QStringLiteral("1.exe")), bad));
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Bad\n");
    // Many more files than lookups run at once, all answered slowly.
    constexpr int SlowAnswerMs = 5000;
    for (int i = 0; i < 60; ++i) {
        const QByteArray content = "slow " + QByteArray::number(i);
        QVERIFY(writeFile(driveFile(QStringLiteral("slow%1.exe").arg(i, 2, 10, QLatin1Char('0'))),
                          content));
        m_server->setDelay("blacklist/" + bucketOf(md5(content)), SlowAnswerMs);
    }

    // The flag goes up while the first slow lookup is awaited.
    qsizetype askedAtCancel = -1;
    m_events->onFile = [&](const QByteArray& path) {
        if (path.endsWith("slow00.exe"))
            QTimer::singleShot(50, [&] {
                m_events->cancelFlag = true;
                askedAtCancel = m_server->paths().size();
            });
    };
    // The finding needs no whitelist, which would queue behind the slow ones.
    scanner::ScanRequest r = request();
    r.options.ignoreWhitelist = true;
    QElapsedTimer clock;
    clock.start();
    const scanner::ScanOutcome outcome = scan(r);
    QVERIFY(clock.elapsed() < SlowAnswerMs); // the wait ended on the flag, not on the answer
    QCOMPARE(outcome.result, ScanResult::Cancelled);
    QCOMPARE(outcome.findings, 1);
    // Every lookup in flight was dropped with the cancel, and none began after it.
    QVERIFY(askedAtCancel > 0);
    // A lookup begun after the cancel shows only as a request the server
    // gets later; there is no moment to wait for, so a quiet spell.
    QTest::qWait(300);
    QCOMPARE(m_server->paths().size(), askedAtCancel);
    QVERIFY(askedAtCancel < 2 + 60);
}

// A far server, as the probe times it, gets many lookups under way at once:
// a lookup that fails still stops the scan at its file, a cancel still drops
// them all at once, and nothing is asked again or later.
void TestScan::manyLookupsInFlight_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("serverFailure") << false;
    QTest::newRow("cancel") << true;
}

void TestScan::manyLookupsInFlight()
{
    QFETCH(bool, cancel);
    // Answered 20 ms late, the probe gives at least 144 connections: every
    // lookup of this drive can be on its way at once.
    constexpr int SlowFiles = 120;
    constexpr int SlowAnswerMs = 10000;
    testsupport::HttpTestServer far(300);
    far.setBody("blacklist/0/0000", "\n");
    far.setDelay("blacklist/0/0000", 20);
    {
        // No lookup may end on its time limit while the test waits.
        QSettings settings(workFile(QStringLiteral("settings.ini")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("FetchTimeoutMs"), 3 * SlowAnswerMs);
    }
    const QByteArray first = "looked up first";
    QVERIFY(writeFile(driveFile(QStringLiteral("0.exe")), first));
    const QByteArray firstBucket = "/blacklist/" + bucketOf(md5(first));
    if (cancel) {
        far.setDelay(firstBucket, SlowAnswerMs);
    } else {
        far.setAnswer(firstBucket, 500, "<html>down</html>");
        far.setDelay(firstBucket, 1000);
    }
    QSet<QByteArray> slowBuckets;
    for (int i = 0; i < SlowFiles; ++i) {
        const QByteArray content = "slow " + QByteArray::number(i);
        QVERIFY(writeFile(driveFile(QStringLiteral("s%1.exe").arg(i, 3, 10, QLatin1Char('0'))),
                          content));
        const QByteArray bucket = "/blacklist/" + bucketOf(md5(content));
        far.setDelay(bucket, SlowAnswerMs);
        slowBuckets.insert(bucket);
    }
    // The cancel comes once every lookup is on its way.
    const qsizetype allAsked = 2 + 1 + slowBuckets.size(); // with the probe and the generation
    QTimer poll;
    if (cancel) {
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (far.paths().size() >= allAsked)
                m_events->cancelFlag = true;
        });
        poll.start(10);
    }
    scanner::ScanRequest r = request();
    r.serverBaseUrl = far.baseUrl();
    QElapsedTimer clock;
    clock.start();
    const scanner::ScanOutcome outcome = scan(r);
    QVERIFY(clock.elapsed() < SlowAnswerMs);
    QCOMPARE(outcome.result, cancel ? ScanResult::Cancelled : ScanResult::Failed);
    if (!cancel)
        QVERIFY(outcome.error.contains(QStringLiteral("500")));
    const QList<QByteArray> asked = far.paths();
    // Nothing is asked later: no moment to wait for, so a quiet spell.
    QTest::qWait(300);
    QCOMPARE(far.paths().size(), asked.size());
    QCOMPARE(asked.count(firstBucket), cancel ? 1 : 2); // a failure is tried once more
    QSet<QByteArray> slowAsked;
    for (const QByteArray& path : asked) {
        if (!slowBuckets.contains(path))
            continue;
        QVERIFY2(!slowAsked.contains(path), path.constData()); // none asked again
        slowAsked.insert(path);
    }
    if (cancel)
        QCOMPARE(slowAsked.size(), slowBuckets.size());
    QVERIFY(far.connectionsUsed() > 16);
}

// A file rewritten between the inventory and its lookup is digested again,
// and that digest is the one reported, looked up and used for the copy.
void TestScan::fileChangedAfterInventory()
{
    const QByteArray bad = "written after the inventory";
    const QByteArray digest = md5(bad);
    const QString path = driveFile(QStringLiteral("late.exe"));
    QVERIFY(writeFile(path, "harmless at first"));
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Late\n");
    bool rewritten = false;
    m_events->onStatus = [&](const QString& s) {
        if (!rewritten && s.startsWith(QStringLiteral("Scanning"))) {
            rewritten = true;
            QVERIFY(writeFile(path, bad));
        }
    };
    const scanner::ScanOutcome outcome = scan();
    QVERIFY(rewritten);
    QCOMPARE(outcome.findings, 1);
    QCOMPARE(m_events->pane,
             digest + QFile::encodeName(path) + " is infected with Demo.Late\n\r\n");
    QCOMPARE(readAll(workFile(QStringLiteral("quarantine/")) + QString::fromLatin1(digest)), bad);
}

// A file gone between the inventory and its lookup is reported, not looked
// up as the empty file.
void TestScan::fileVanishedAfterInventory()
{
    const QString path = driveFile(QStringLiteral("gone.exe"));
    QVERIFY(writeFile(path, "here for the inventory only"));
    m_events->onStatus = [&](const QString& s) {
        if (s.startsWith(QStringLiteral("Scanning")))
            QFile::remove(path);
    };
    const scanner::ScanOutcome outcome = scan();
    QCOMPARE(outcome.result, ScanResult::Complete);
    QCOMPARE(m_events->pane,
             QFile::encodeName(path) + " was not scanned: No such file or directory\n");
    const QByteArray emptyBucket = bucketOf("D41D8CD98F00B204E9800998ECF8427E");
    for (const QByteArray& asked : m_server->paths())
        QVERIFY2(!asked.endsWith(emptyBucket), asked.constData());
}

// The figures of a tree whose content the test knows, from the engine and as
// the headless scan prints them after the pane text.
void TestScan::summary()
{
    const QByteArray bad = "summary finding";
    const QByteArray digest = md5(bad);
    QVERIFY(writeFile(driveFile(QStringLiteral("sub/bad.exe")), bad));       // digested, found
    QVERIFY(writeFile(driveFile(QStringLiteral("good.dll")), "clean file")); // digested
    QVERIFY(writeFile(driveFile(QStringLiteral("empty.exe")), ""));          // digested, 0 bytes
    QVERIFY(writeFile(driveFile(QStringLiteral("notes.txt")), "text"));      // passed over
    QVERIFY(writeFile(driveFile(QStringLiteral("README")), "text"));         // passed over
    QVERIFY(QDir(m_drive->path()).mkpath(QStringLiteral("folder.exe")));     // no file
    QVERIFY(QDir(m_drive->path()).mkpath(QStringLiteral("empty")));          // no file
    QVERIFY(QFile::link(driveFile(QStringLiteral("good.dll")),
                        driveFile(QStringLiteral("link.exe")))); // not scanned
    QVERIFY(::mkfifo(QFile::encodeName(driveFile(QStringLiteral("pipe.com"))).constData(),
                     0600) == 0); // not scanned
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Summary\n");

    const scanner::ScanOutcome outcome = scan();
    QCOMPARE(outcome.result, ScanResult::Complete);
    const scanner::ScanSummary& figures = outcome.summary;
    QCOMPARE(figures.listed, qint64(7));
    QCOMPARE(figures.digested, qint64(3));
    QCOMPARE(figures.bytesDigested, qint64(bad.size() + 10));
    QCOMPARE(figures.passedOver, qint64(2));
    QCOMPARE(outcome.notScanned, 2);
    QCOMPARE(figures.notScanned.value(QStringLiteral("it is a symbolic link")), 1);
    QCOMPARE(figures.notScanned.value(QStringLiteral("it is not a regular file")), 1);
    QCOMPARE(figures.blacklist, 1);
    QCOMPARE(figures.api + figures.parentalControl + figures.installPath + figures.packer +
                 figures.port,
             0);

    // The same scan without a window: the summary follows the pane text.
    QVERIFY(testsupport::removeTree(QFile::encodeName(workFile(QStringLiteral("quarantine")))));
    QVERIFY(QDir(m_work->path()).mkpath(QStringLiteral("quarantine")));
    const testsupport::ProgramRun run = testsupport::runScanner(
        {QStringLiteral("--scan"), m_drive->path()}, testsupport::inSuiteFolder(m_work->path()));
    QCOMPARE(run.status, 1);
    const QByteArray& out = run.out;
    const qsizetype at = out.indexOf("Summary of the scan (complete):\n");
    QVERIFY2(at > out.indexOf("is infected with Demo.Summary"), out.constData());
    const QByteArray expected = "  Files listed: 7\n"
                                "  Files digested: 3\n"
                                "  Bytes digested: 25 (25 B)\n"
                                "  Digests taken from the cache: 0\n"
                                "  Clean verdicts taken from the cache: 0\n"
                                "  Files passed over by the extension list: 2\n"
                                "  Files excluded: 0\n"
                                "  Files not scanned: 2\n"
                                "    it is a symbolic link: 1\n"
                                "    it is not a regular file: 1\n"
                                "  Findings: 1\n"
                                "      blacklist: 1\n"
                                "      API: 0\n"
                                "      parental control: 0\n"
                                "      install path: 0\n"
                                "      packer: 0\n"
                                "      port: 0\n"
                                "  Actions recorded in quarantine/.records: 1\n"
                                "  Checks not run: 0\n"
                                "  Elapsed time: ";
    QVERIFY2(out.mid(at).contains(expected), out.constData());
    QVERIFY(out.endsWith('\n'));
}

void TestScan::exclusionRules_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("root");
    QTest::addColumn<QByteArray>("exclusionsFile");
    QTest::addColumn<bool>("excluded");
    QTest::newRow("name glob anywhere")
        << QByteArray("/d/a/b.iso") << QByteArray("/d") << QByteArray("*.iso") << true;
    QTest::newRow("file glob is no folder glob")
        << QByteArray("/d/a/b.exe") << QByteArray("/d") << QByteArray("a") << false;
    QTest::newRow("path glob") << QByteArray("/d/a/b.exe") << QByteArray("/d")
                               << QByteArray("/d/a/*.exe") << true;
    QTest::newRow("path glob stays in its folder")
        << QByteArray("/d/a/c/b.exe") << QByteArray("/d") << QByteArray("/d/a/*.exe") << false;
    QTest::newRow("folder name below the root")
        << QByteArray("/d/x/build/y.exe") << QByteArray("/d") << QByteArray("build/") << true;
    QTest::newRow("folder name of the root itself")
        << QByteArray("/home/build/y.exe") << QByteArray("/home/build") << QByteArray("build/")
        << false;
    QTest::newRow("folder name above the root")
        << QByteArray("/home/u/f.exe") << QByteArray("/home/u") << QByteArray("home/") << false;
    QTest::newRow("folder path") << QByteArray("/d/x/y/z.exe") << QByteArray("/d")
                                 << QByteArray("/d/x/") << true;
    QTest::newRow("folder path is no prefix")
        << QByteArray("/d/xy/z.exe") << QByteArray("/d") << QByteArray("/d/x/") << false;
    QTest::newRow("folder path of the root")
        << QByteArray("/d/a.exe") << QByteArray("/d") << QByteArray("/d/") << true;
    QTest::newRow("folder glob is no file glob")
        << QByteArray("/d/a.exe") << QByteArray("/d") << QByteArray("a.exe/") << false;
    QTest::newRow("bytes that are no UTF-8")
        << QByteArray("/d/caf\xe9.exe") << QByteArray("/d") << QByteArray("caf\xe9*") << true;
    QTest::newRow("comments and blank lines")
        << QByteArray("/d/#x") << QByteArray("/d") << QByteArray("# *\n   \n#x\r\n") << false;
    QTest::newRow("blanks around a glob")
        << QByteArray("/d/t/a.tmp") << QByteArray("/d") << QByteArray("  *.tmp \r\n") << true;
    QTest::newRow("byte order mark before the first glob")
        << QByteArray("/d/a.iso") << QByteArray("/d") << QByteArray("\xEF\xBB\xBF*.iso\n") << true;
    QTest::newRow("escaped blank at the end of a name")
        << QByteArray("/d/name ") << QByteArray("/d") << QByteArray("name\\ \n") << true;
    QTest::newRow("escaped blank is no other name")
        << QByteArray("/d/name") << QByteArray("/d") << QByteArray("name\\ \n") << false;
    QTest::newRow("escaped blank then blanks")
        << QByteArray("/d/name ") << QByteArray("/d") << QByteArray("  name\\   \r\n") << true;
    QTest::newRow("escaped backslash keeps no blank")
        << QByteArray("/d/name\\") << QByteArray("/d") << QByteArray("name\\\\ \n") << true;
    QTest::newRow("escaped blank at the start of a name")
        << QByteArray("/d/ name") << QByteArray("/d") << QByteArray("\\ name\n") << true;
}

void TestScan::exclusionRules()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, root);
    QFETCH(QByteArray, exclusionsFile);
    QFETCH(bool, excluded);
    QCOMPARE(scanner::parseExclusions(exclusionsFile).excludes(path, root), excluded);
}

// Files left out by the command line and by the exclusions file are neither
// digested, checked nor acted on, and the summary counts them.
void TestScan::exclusions()
{
    const QStringList infected{QStringLiteral("keep.exe"), QStringLiteral("skip.exe"),
                               QStringLiteral("build/b.exe"), QStringLiteral("sub/build/c.exe"),
                               QStringLiteral("node/x.exe")};
    QList<QByteArray> contents;
    for (const QString& name : infected) {
        contents << "excluded? " + name.toUtf8();
        QVERIFY(writeFile(driveFile(name), contents.last()));
    }
    blacklist(contents, "Demo.Excluded");
    QVERIFY(writeFile(driveFile(QStringLiteral("notes.txt")), "text"));
    QVERIFY(writeFile(workFile(QStringLiteral("Exclusions")),
                      "# folders named build, wherever they are\nbuild/\n"));

    scanner::ScanRequest r = request();
    r.exclusions.files << "skip.exe";
    r.exclusions.addFolder(QFile::encodeName(driveFile(QStringLiteral("node/"))));
    const scanner::ScanOutcome outcome = scan(r);
    QCOMPARE(outcome.result, ScanResult::Complete);
    QCOMPARE(outcome.findings, 1);
    QVERIFY2(m_events->pane.contains("keep.exe is infected"), m_events->pane.constData());
    QCOMPARE(m_events->pane.count("is infected"), 1);
    QCOMPARE(outcome.summary.listed, qint64(6));
    QCOMPARE(outcome.summary.excluded, qint64(4));
    QCOMPARE(outcome.summary.passedOver, qint64(1));
    QCOMPARE(outcome.summary.digested, qint64(1));
    QCOMPARE(readAll(workFile(QStringLiteral("files.map"))),
             QFile::encodeName(driveFile(QStringLiteral("keep.exe"))) + "\r\n");
}

// An exclusions file as users write it: with a byte order mark, with a name
// that ends in a blank, with absolute globs spelled through the link the
// scan was started on; one holding a NUL byte stops the scan.
void TestScan::exclusionsFile_data()
{
    QTest::addColumn<QString>("file");       // below the scanned folder, known bad
    QTest::addColumn<QByteArray>("content"); // "@" stands for the link to the folder
    QTest::addColumn<bool>("refused");
    QTest::newRow("byte order mark")
        << QStringLiteral("skip.exe") << QByteArray("\xEF\xBB\xBFskip.exe\r\n") << false;
    QTest::newRow("name ending in a blank")
        << QStringLiteral("skip.exe ") << QByteArray("skip.exe\\ \n") << false;
    QTest::newRow("file path through a link")
        << QStringLiteral("skip.exe") << QByteArray("@/skip.exe\n") << false;
    QTest::newRow("wildcard through a link")
        << QStringLiteral("sub/skip.exe") << QByteArray("@/s*/*.exe\n") << false;
    QTest::newRow("folder through a link")
        << QStringLiteral("sub/skip.exe") << QByteArray("@/sub/\n") << false;
    QTest::newRow("NUL in a line")
        << QStringLiteral("skip.exe") << QByteArray("*.iso\nskip.exe\0.txt\n", 20) << true;
}

void TestScan::exclusionsFile()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(bool, refused);
    const QString link = workFile(QStringLiteral("drive-link"));
    QVERIFY(QFile::link(m_drive->path(), link));
    QVERIFY(writeFile(driveFile(file), "excluded " + file.toUtf8()));
    QVERIFY(writeFile(driveFile(QStringLiteral("keep.exe")), "kept"));
    blacklist({"excluded " + file.toUtf8(), "kept"}, "Demo.Excluded");
    QVERIFY(writeFile(workFile(QStringLiteral("Exclusions")),
                      content.replace('@', QFile::encodeName(link))));

    scanner::ScanRequest r = request();
    r.drive.root = QFile::encodeName(link);
    const scanner::ScanOutcome outcome = scan(r);
    if (refused) {
        QCOMPARE(outcome.result, ScanResult::Failed);
        QVERIFY2(outcome.error.contains(QStringLiteral("line 2 holds a NUL byte")),
                 qPrintable(outcome.error));
        QVERIFY(!QFile::exists(workFile(QStringLiteral("md5hash.map"))));
        return;
    }
    QCOMPARE(outcome.result, ScanResult::Complete);
    QCOMPARE(outcome.summary.excluded, qint64(1));
    QCOMPARE(outcome.findings, 1);
    QVERIFY2(m_events->pane.contains("keep.exe is infected"), m_events->pane.constData());
}

// A second scan of files nobody changed reads none of them and finds the
// same; a file changed since is read again, and without the cache every
// file is. The drive lies on a disk (the system's temporary folder may be
// tmpfs, which is never cached), and the scans run on a clock an hour ahead,
// past the time a file changed before its read is not kept.
void TestScan::rescanTakesUnchangedDigestsFromTheCache()
{
    QTemporaryDir disk(testsupport::diskTemporaryTemplate(QStringLiteral("tst_scan-drive")));
    QVERIFY(disk.isValid());
    {
        QSettings settings(workFile(QStringLiteral("settings.ini")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Drives/t"), disk.path());
    }
    scanner::ScanRequest r = request();
    r.drive.root = QFile::encodeName(disk.path());
    const auto onDisk = [&](const QString& name) { return disk.filePath(name); };
    platform::TestClock later(QDateTime::currentDateTime().addSecs(3600));
    platform::setTestClock(&later);

    const QByteArray bad = "cached finding";
    QVERIFY(writeFile(onDisk(QStringLiteral("bad.exe")), bad));
    QVERIFY(writeFile(onDisk(QStringLiteral("sub/good.dll")), "clean"));
    QVERIFY(writeFile(onDisk(QStringLiteral("sub/other.exe")), "clean too"));
    blacklist({bad}, "Demo.Cached");

    scanner::ScanOutcome outcome = scan(r);
    QCOMPARE(outcome.findings, 1);
    QCOMPARE(outcome.summary.digested, qint64(3));
    QCOMPARE(outcome.summary.fromCache, qint64(0));
    const QByteArray firstList = readAll(workFile(QStringLiteral("md5hash.map")));

    outcome = scan(r);
    QCOMPARE(outcome.findings, 1);
    QCOMPARE(outcome.summary.digested, qint64(3));
    QCOMPARE(outcome.summary.fromCache, qint64(3));
    QCOMPARE(outcome.summary.bytesDigested, qint64(0));
    QCOMPARE(readAll(workFile(QStringLiteral("md5hash.map"))), firstList);

    QVERIFY(writeFile(onDisk(QStringLiteral("sub/other.exe")), "changed!!"));
    outcome = scan(r);
    QCOMPARE(outcome.summary.fromCache, qint64(2));
    QCOMPARE(outcome.summary.bytesDigested, qint64(9));

    r.options.digestCache = false;
    outcome = scan(r);
    QCOMPARE(outcome.summary.fromCache, qint64(0));
    QCOMPARE(outcome.findings, 1);
}

// A scan killed while it saved a cache leaves the file it wrote beside it;
// the next scan takes such files away, and only those.
void TestScan::leftoversOfKilledSavesRemoved()
{
    const QStringList leftovers{QStringLiteral("digest.cache.new-1f2e3d"),
                                QStringLiteral("verdict.cache.new-a0b1c2d3e4f5")};
    for (const QString& name : leftovers)
        QVERIFY(writeFile(workFile(name), "cut off"));
    QVERIFY(writeFile(workFile(QStringLiteral("verdict.cache.newer")), "not ours"));
    QVERIFY(writeFile(driveFile(QStringLiteral("a.exe")), "alpha"));
    QCOMPARE(scan().result, ScanResult::Complete);
    for (const QString& name : leftovers)
        QVERIFY2(!QFileInfo::exists(workFile(name)), qPrintable(name));
    QVERIFY(QFileInfo::exists(workFile(QStringLiteral("verdict.cache.newer"))));
}

// Clean verdicts are kept while the server's tree does not change their
// buckets: a tree without a generation is asked for everything, a rescan at
// the same generation asks only for what it found, a change list drops the
// buckets it names (a file blacklisted since is found), a verdict of a
// bucket the current generation changed is not kept (the server may still
// give its old body), and a change list missing, empty, cut or without its
// closing line, or another line of generations, drops everything.
void TestScan::cleanVerdictsFollowTheTree()
{
    const QByteArray bad = "verdict bad";
    QByteArray turnsBad = "verdict turns bad";
    QByteArray staysClean = "verdict stays clean";
    QByteArray late = "verdict bucket uploaded late";
    // Four different buckets, so a change list names one of them only.
    QSet<QByteArray> taken{bucketOf(md5(bad))};
    for (QByteArray* content : {&turnsBad, &staysClean, &late}) {
        for (int i = 0; taken.contains(bucketOf(md5(*content))); ++i)
            *content += QByteArray::number(i % 10);
        taken.insert(bucketOf(md5(*content)));
    }
    QVERIFY(writeFile(driveFile(QStringLiteral("bad.exe")), bad));
    QVERIFY(writeFile(driveFile(QStringLiteral("later.exe")), turnsBad));
    QVERIFY(writeFile(driveFile(QStringLiteral("clean.exe")), staysClean));
    QVERIFY(writeFile(driveFile(QStringLiteral("late.exe")), late));
    blacklist({bad}, "Demo.Verdict");
    const QByteArray laterBucket = "/blacklist/" + bucketOf(md5(turnsBad));
    const QByteArray cleanBucket = "/blacklist/" + bucketOf(md5(staysClean));
    const QByteArray lateBucket = "/blacklist/" + bucketOf(md5(late));
    // One scan, its figures checked (those from the cache unless negative);
    // the paths it asked for.
    QList<QByteArray> asked;
    const auto scanCounting = [&](qint64 fromCache, int findings) {
        m_server->clearPaths();
        const scanner::ScanOutcome outcome = scan();
        QCOMPARE(outcome.result, ScanResult::Complete);
        if (fromCache >= 0)
            QCOMPARE(outcome.summary.verdictsFromCache, fromCache);
        QCOMPARE(outcome.findings, findings);
        asked = m_server->paths();
    };
#define SCAN_COUNTING(fromCache, findings)                                                         \
    scanCounting(fromCache, findings);                                                             \
    if (QTest::currentTestFailed())                                                                \
        return;

    // No generation: asked every time.
    SCAN_COUNTING(0, 1);
    SCAN_COUNTING(0, 1);
    QVERIFY(asked.contains(cleanBucket));

    const QByteArray line = "0123456789ABCDEF";
    const auto publish = [&](quint64 number, const std::optional<QByteArray>& changes) {
        m_server->setBody("generation", line + ' ' + QByteArray::number(number) + '\n');
        if (changes)
            m_server->setBody("changes/" + line + '/' + QByteArray::number(number), *changes);
    };
    publish(1, std::nullopt);
    SCAN_COUNTING(0, 1);
    SCAN_COUNTING(3, 1);
    QVERIFY(!asked.contains(cleanBucket));
    QVERIFY(!asked.contains(laterBucket));
    QVERIFY(asked.contains("/blacklist/" + bucketOf(md5(bad)))); // a finding is asked again

    // Generation 2 blacklists the second file's digest and says so.
    blacklist({bad, turnsBad}, "Demo.Verdict");
    publish(2, formats::changeListBody({laterBucket.mid(1)}));
    SCAN_COUNTING(2, 2);
    QVERIFY(asked.contains("/changes/" + line + "/2"));
    QVERIFY(!asked.contains(cleanBucket));

    // Generation 3 and its change list are out before the bucket they name:
    // the old answer, clean, is not kept, so once the bucket is in place
    // the file is found.
    publish(3, formats::changeListBody({lateBucket.mid(1)}));
    SCAN_COUNTING(1, 2);
    QVERIFY(asked.contains(lateBucket));
    blacklist({bad, turnsBad, late}, "Demo.Verdict");
    SCAN_COUNTING(1, 3);
    QVERIFY(asked.contains(lateBucket));
    QVERIFY(!asked.contains(cleanBucket));

    // A change list that is missing, or not whole, is no list: nothing is
    // trusted, nor kept at that generation.
    const QByteArray whole = formats::changeListBody({});
    const QList<std::optional<QByteArray>> broken{
        std::nullopt, QByteArray(""), QByteArray("whitelist/0/0000\n"), whole.chopped(10)};
    quint64 number = 4;
    for (const std::optional<QByteArray>& changes : broken) {
        publish(number++, whole);
        SCAN_COUNTING(-1, 3);
        SCAN_COUNTING(1, 3);
        publish(number++, changes);
        SCAN_COUNTING(0, 3);
        QVERIFY(asked.contains(cleanBucket));
        SCAN_COUNTING(0, 3);
    }

    // A new line of generations (a full build): nothing is trusted.
    publish(number, whole);
    SCAN_COUNTING(-1, 3);
    SCAN_COUNTING(1, 3);
    m_server->setBody("generation", "FEDCBA9876543210 1\n");
    SCAN_COUNTING(0, 3);
#undef SCAN_COUNTING

    // Without the cache nothing is taken from it.
    scanner::ScanRequest r = request();
    r.options.verdictCache = false;
    QCOMPARE(scan(r).summary.verdictsFromCache, qint64(0));
}

// A suite folder the scan cannot write is named as such.
void TestScan::suiteFolderNotWritable()
{
    // The superuser writes a folder of mode 0555; sysfs refuses new files to
    // everyone.
    QVERIFY(QFile::setPermissions(m_work->path(), QFile::ReadOwner | QFile::ExeOwner));
    const auto restore = qScopeGuard([&] {
        QFile::setPermissions(m_work->path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    });
    const QString folder = ::access(QFile::encodeName(m_work->path()).constData(), W_OK) != 0
                               ? m_work->path()
                               : QStringLiteral("/sys");
    QVERIFY(QDir::setCurrent(folder));
    const scanner::ScanOutcome outcome = scan();
    if (outcome.result == ScanResult::Complete)
        QSKIP("no folder here refuses new files");
    QCOMPARE(outcome.result, ScanResult::Failed);
    QVERIFY2(outcome.error.startsWith(
                 QStringLiteral("The suite folder %1 cannot be written (").arg(folder)),
             qPrintable(outcome.error));
}

void TestScan::serverAnswers_data()
{
    // Which resource answers as the row says: "probe", "whitelist" or
    // "blacklist" (the file's buckets). TAIL stands for the file's tail. The
    // blacklist knows the file unless a row says otherwise.
    QTest::addColumn<QByteArray>("resource");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<ScanResult>("result");
    QTest::addColumn<int>("findings");
    QTest::addColumn<QString>("message"); // part of the failure

    const QByteArray page = "<html><body>Sign in</body></html>";
    for (const int status : {204, 401, 403, 418, 429, 500, 503})
        QTest::newRow(qPrintable(QStringLiteral("whitelist %1").arg(status)))
            << QByteArray("whitelist") << status << QByteArray("TAIL\n") << ScanResult::Failed << 0
            << QStringLiteral("HTTP status %1").arg(status);
    QTest::newRow("blacklist 401") << QByteArray("blacklist") << 401 << QByteArray("TAILWorm\n")
                                   << ScanResult::Failed << 0 << "HTTP status 401";
    QTest::newRow("redirect to another host")
        << QByteArray("whitelist") << 302 << QByteArray("http://other.example/list")
        << ScanResult::Failed << 0 << "redirected to http://other.example/list";
    QTest::newRow("portal page on the probe")
        << QByteArray("probe") << 200 << page << ScanResult::Failed << 0
        << "a page that is no reputation list";
    QTest::newRow("probe not listed is fine")
        << QByteArray("probe") << 404 << page << ScanResult::Complete << 1 << "";
    QTest::newRow("404 page holding the tail is no whitelist entry")
        << QByteArray("whitelist") << 404 << QByteArray("No TAIL here") << ScanResult::Complete << 1
        << "";
    QTest::newRow("error page holding the tail is no whitelist entry")
        << QByteArray("whitelist") << 200 << QByteArray("<!DOCTYPE html>TAIL\n")
        << ScanResult::Complete << 1 << "";
    QTest::newRow("410 page holding the tail is no blacklist entry")
        << QByteArray("blacklist") << 410 << QByteArray("TAILWorm\n") << ScanResult::Complete << 0
        << "";
}

// Only a 200 answer is a list; 404 and 410 are "not listed"; anything else
// stops the scan naming the server and the status, and nothing is done to
// the file.
void TestScan::serverAnswers()
{
    QFETCH(QByteArray, resource);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(ScanResult, result);
    QFETCH(int, findings);
    QFETCH(QString, message);

    const QByteArray bad = "known bad";
    const QByteArray digest = md5(bad);
    const QString path = driveFile(QStringLiteral("bad.exe"));
    QVERIFY(writeFile(path, bad));
    const QByteArray tail = digest.mid(5);
    m_server->setBody("blacklist/" + bucketOf(digest), tail + "Worm\n");
    const QByteArray target =
        resource == "probe" ? QByteArray("blacklist/0/0000") : resource + '/' + bucketOf(digest);
    if (status >= 300 && status < 400)
        m_server->setRedirect(target, body, status);
    else
        m_server->setAnswer(target, status, body.replace("TAIL", tail), "text/html");

    scanner::ScanRequest r = request();
    r.action = MalwareAction::Delete;
    const scanner::ScanOutcome outcome = scan(r);
    QCOMPARE(outcome.result, result);
    QCOMPARE(outcome.findings, findings);
    QVERIFY2(outcome.error.contains(message), qPrintable(outcome.error));
    if (!message.isEmpty())
        QVERIFY2(outcome.error.contains(m_server->baseUrl()), qPrintable(outcome.error));
    QCOMPARE(QFile::exists(path), findings == 0);
}

void TestScan::extensionListWithoutExtension_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::newRow("blank first line") << QByteArray("\r\n.exe\r\n");
    QTest::newRow("blanks only") << QByteArray("   \r\n");
    QTest::newRow("empty file") << QByteArray();
}

// An extension list that names nothing would check nothing and report success.
void TestScan::extensionListWithoutExtension()
{
    QFETCH(QByteArray, list);
    QVERIFY(writeFile(workFile(QStringLiteral("EXTSARC.DAT")), list));
    QVERIFY(writeFile(driveFile(QStringLiteral("a.exe")), "alpha"));
    const scanner::ScanOutcome outcome = scan();
    QCOMPARE(outcome.result, ScanResult::Failed);
    QVERIFY2(outcome.error.contains(QStringLiteral("EXTSARC.DAT")), qPrintable(outcome.error));
}

// Every listed file whose extension qualifies is either digested or named in
// the pane with the reason; a folder with such a name is no file.
void TestScan::qualifyingFilesNotScanned()
{
    QVERIFY(writeFile(driveFile(QStringLiteral("good.exe")), "clean"));
    const QByteArray fifo = QFile::encodeName(driveFile(QStringLiteral("pipe.exe")));
    QVERIFY(::mkfifo(fifo.constData(), 0600) == 0);
    QVERIFY(
        QFile::link(driveFile(QStringLiteral("good.exe")), driveFile(QStringLiteral("link.exe"))));
    QVERIFY(QDir(m_drive->path()).mkpath(QStringLiteral("folder.exe")));

    const scanner::ScanOutcome outcome = scan();
    QCOMPARE(outcome.result, ScanResult::Complete);
    QCOMPARE(outcome.notScanned, 2);
    const QByteArray& pane = m_events->pane;
    QVERIFY2(pane.contains(fifo + " was not scanned: it is not a regular file\n"),
             pane.constData());
    QVERIFY2(pane.contains(QFile::encodeName(driveFile(QStringLiteral("link.exe"))) +
                           " was not scanned: it is a symbolic link\n"),
             pane.constData());
    QVERIFY2(!pane.contains("folder.exe"), pane.constData());
    QCOMPARE(readAll(workFile(QStringLiteral("md5hash.map"))).count('\n'), 1);
}

// A path longer than the kernel takes in one call is digested, looked up and
// acted on like any other.
void TestScan::longPathIsScannedAndActedOn()
{
    const QByteArray bad = "deep down";
    const QByteArray digest = md5(bad);
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Deep\n");
    const QByteArray level(200, 'd');
    // Deeper than a path can name: the temporary folder cannot remove it.
    const testsupport::ScopedTreeRemoval removal(QFile::encodeName(m_drive->path()) + '/' + level);
    platform::Descriptor folder(
        ::open(QFile::encodeName(m_drive->path()).constData(), O_PATH | O_DIRECTORY));
    QByteArray path = QFile::encodeName(m_drive->path());
    for (int i = 0; i < 22; ++i) {
        QVERIFY(::mkdirat(folder.get(), level.constData(), 0700) == 0);
        folder.reset(::openat(folder.get(), level.constData(), O_PATH | O_DIRECTORY));
        QVERIFY(folder.valid());
        path += '/' + level;
    }
    platform::Descriptor file(::openat(folder.get(), "bad.exe", O_WRONLY | O_CREAT, 0600));
    QVERIFY(file.valid());
    QCOMPARE(::write(file.get(), bad.constData(), size_t(bad.size())), ssize_t(bad.size()));
    file.reset();
    path += "/bad.exe";
    QVERIFY(path.size() > 4096);

    scanner::ScanRequest r = request();
    r.action = MalwareAction::Move;
    const scanner::ScanOutcome outcome = scan(r);
    QCOMPARE(outcome.result, ScanResult::Complete);
    QCOMPARE(outcome.notScanned, 0);
    QCOMPARE(outcome.findings, 1);
    QCOMPARE(m_events->pane, digest + path + " is infected with Demo.Deep\n\r\n");
    QCOMPARE(readAll(workFile(QStringLiteral("quarantine/")) + QString::fromLatin1(digest)), bad);
    struct stat st;
    QVERIFY(::fstatat(folder.get(), "bad.exe", &st, AT_SYMLINK_NOFOLLOW) != 0);
}

// A second scan in a suite folder whose working files another scan is using
// refuses at once and leaves them alone.
void TestScan::secondScanInTheSameFolderRefused()
{
    for (int i = 0; i < 3; ++i)
        QVERIFY(writeFile(driveFile(QStringLiteral("f%1.exe").arg(i)), QByteArray::number(i)));
    QByteArray listDuringScan;
    int exitCode = -1;
    QByteArray said;
    m_events->onFile = [&](const QByteArray&) {
        if (exitCode != -1)
            return;
        listDuringScan = readAll(workFile(QStringLiteral("md5hash.map")));
        testsupport::ProgramStart how = testsupport::inSuiteFolder(m_work->path(), 30000);
        how.env = QProcessEnvironment::systemEnvironment();
        const testsupport::ProgramRun second = testsupport::runScanner(
            {QStringLiteral("--scan"), QStringLiteral("t:"), QStringLiteral("--delete")}, how);
        QVERIFY2(second.pid != 0 && !second.err.startsWith("did not end"), second.err.constData());
        exitCode = second.status;
        said = second.err;
    };
    const scanner::ScanOutcome outcome = scan();
    QCOMPARE(exitCode, 2);
    QVERIFY2(said.contains("Another scan or plug-in set-up is running in this folder"),
             said.constData());
    QCOMPARE(outcome.result, ScanResult::Complete);
    QCOMPARE(readAll(workFile(QStringLiteral("md5hash.map"))), listDuringScan);
    QCOMPARE(listDuringScan.count('\n'), 3);
    for (int i = 0; i < 3; ++i)
        QVERIFY(QFile::exists(driveFile(QStringLiteral("f%1.exe").arg(i))));
}

// The working files name files of the scanned drive: whatever the umask,
// only their owner may read them.
void TestScan::workingFilesArePrivate()
{
    const QByteArray bad = "private finding";
    const QByteArray digest = md5(bad);
    QVERIFY(writeFile(driveFile(QStringLiteral("bad.exe")), bad));
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Bad\n");
    QVERIFY(writeFile(workFile(QStringLiteral("drivelist.map")), "old, readable"));
    QVERIFY(QFile::setPermissions(workFile(QStringLiteral("drivelist.map")),
                                  QFileDevice::ReadOwner | QFileDevice::ReadOther));
    const mode_t saved = ::umask(0);
    const scanner::ScanOutcome outcome = scan();
    ::umask(saved);
    QCOMPARE(outcome.findings, 1);
    for (const QString& name : {QStringLiteral("map.bat"), QStringLiteral("drivelist.map"),
                                QStringLiteral("md5hash.map"), QStringLiteral(".ovrel.lock"),
                                QStringLiteral("quarantine/") + QString::fromLatin1(digest)}) {
        struct stat st;
        QVERIFY2(::stat(QFile::encodeName(workFile(name)).constData(), &st) == 0, qPrintable(name));
        QVERIFY2((st.st_mode & 0777) == 0600,
                 qPrintable(name + QStringLiteral(": %1").arg(st.st_mode & 0777, 0, 8)));
    }
}

void TestScan::dataFilesThatAreNoFiles_data()
{
    QTest::addColumn<QString>("name"); // made a FIFO
    QTest::addColumn<ScanResult>("result");
    QTest::addColumn<QString>("message");
    QTest::newRow("settings") << "settings.ini" << ScanResult::Failed
                              << "The setting ServerBaseUrl is missing";
    QTest::newRow("extension list") << "EXTSARC.DAT" << ScanResult::Failed
                                    << "EXTSARC.DAT could not be read: it is not a regular file";
    QTest::newRow("plug-in list") << "plugins/commandline.dat" << ScanResult::Complete << "";
    QTest::newRow("exclusions") << "Exclusions" << ScanResult::Failed
                                << "Exclusions could not be read: it is not a regular file";
}

// A FIFO where a settings or data file belongs is not read, so it cannot
// hold the scan up.
void TestScan::dataFilesThatAreNoFiles()
{
    QFETCH(QString, name);
    QFETCH(ScanResult, result);
    QFETCH(QString, message);
    QVERIFY(writeFile(driveFile(QStringLiteral("a.exe")), "alpha"));
    QDir(m_work->path()).mkpath(QStringLiteral("plugins"));
    QFile::remove(workFile(name));
    QVERIFY(::mkfifo(QFile::encodeName(workFile(name)).constData(), 0600) == 0);
    scanner::ScanRequest r = request();
    r.serverBaseUrl = platform::textSetting(platform::Setting::ServerBaseUrl);
    if (name != QLatin1String("settings.ini"))
        r.serverBaseUrl = m_server->baseUrl();
    const scanner::ScanOutcome outcome = scan(r);
    QCOMPARE(outcome.result, result);
    QVERIFY2(outcome.error.contains(message), qPrintable(outcome.error));
}

void TestScan::portScan_data()
{
    // ports.map as the mapper writes it: PROGRAM stands for a readable
    // program, MISSING for a path that names no file. The server lists port
    // 4444 and 6667 unless a row says otherwise.
    QTest::addColumn<QByteArray>("ports");
    QTest::addColumn<QByteArray>("whitelist"); // body of the program's bucket; TAIL its tail
    QTest::addColumn<QByteArray>("blacklist");
    QTest::addColumn<QByteArray>("pane");         // PROGRAM stands for its path
    QTest::addColumn<QList<QByteArray>>("asked"); // after the probe, B the program's bucket

    const QByteArray p4444 = "4444\tPROGRAM\r\n";
    QTest::newRow("not listed port asks nothing more")
        << QByteArray("31337\tPROGRAM\r\n") << QByteArray() << QByteArray() << QByteArray()
        << QList<QByteArray>{"/ports/31337"};
    QTest::newRow("error page for a port asks nothing more")
        << QByteArray("12345\tPROGRAM\r\n") << QByteArray() << QByteArray() << QByteArray()
        << QList<QByteArray>{"/ports/12345"};
    QTest::newRow("whitelist hit asks no blacklist")
        << p4444 << QByteArray("TAIL\n") << QByteArray("TAILBad\n")
        << QByteArray("PROGRAM has passed whitelist port verification.\r\n")
        << QList<QByteArray>{"/ports/4444", "/whitelist/B"};
    QTest::newRow("blacklist hit")
        << p4444 << QByteArray() << QByteArray("TAILBad\n")
        << QByteArray("PROGRAM has failed whitelist port verification.\r\n")
        << QList<QByteArray>{"/ports/4444", "/whitelist/B", "/blacklist/B"};
    QTest::newRow("miss on both") << p4444 << QByteArray() << QByteArray() << QByteArray()
                                  << QList<QByteArray>{"/ports/4444", "/whitelist/B",
                                                       "/blacklist/B"};
    QTest::newRow("one program on two ports")
        << QByteArray("4444\tPROGRAM\r\n6667\tPROGRAM\r\n") << QByteArray("TAIL\n") << QByteArray()
        << QByteArray("PROGRAM has passed whitelist port verification.\r\n"
                      "PROGRAM has passed whitelist port verification.\r\n")
        << QList<QByteArray>{"/ports/4444", "/whitelist/B", "/ports/6667", "/whitelist/B"};
    QTest::newRow("unreadable program is not the empty file")
        << QByteArray("4444\tMISSING\r\n") << QByteArray() << QByteArray()
        << QByteArray("MISSING could not be read for port verification.\r\n")
        << QList<QByteArray>{"/ports/4444"};
    QTest::newRow("line without a tab") << QByteArray("4444 PROGRAM\r\n") << QByteArray()
                                        << QByteArray() << QByteArray() << QList<QByteArray>{};
}

// The port scan against a mapper that writes a prepared list: the requests it
// makes and the verdict lines, shown after the probe has emptied the pane.
void TestScan::portScan()
{
    QFETCH(QByteArray, ports);
    QFETCH(QByteArray, whitelist);
    QFETCH(QByteArray, blacklist);
    QFETCH(QByteArray, pane);
    QFETCH(QList<QByteArray>, asked);

    const QByteArray programText = "a program that holds a port";
    const QString program = workFile(QStringLiteral("holder"));
    QVERIFY(writeFile(program, programText));
    const QByteArray digest = md5(programText);
    const QByteArray programPath = QFile::encodeName(program);
    const QByteArray missing = QFile::encodeName(workFile(QStringLiteral("gone")));
    ports.replace("PROGRAM", programPath).replace("MISSING", missing);
    QVERIFY(writeFile(workFile(QStringLiteral("prepared.txt")), ports));
    QVERIFY(writeScript(workFile(QStringLiteral("ConnMap")),
                        "[ \"$1\" = --no-confirm ] || exit 9\ncp prepared.txt ports.map\n"));
    for (const char* port : {"4444", "6667"})
        m_server->setBody(QByteArray("ports/") + port, "listed\n");
    m_server->setAnswer("ports/12345", 200, "<!DOCTYPE html>", "text/html");
    const QByteArray tail = digest.mid(5);
    if (!whitelist.isEmpty())
        m_server->setBody("whitelist/" + bucketOf(digest), whitelist.replace("TAIL", tail));
    if (!blacklist.isEmpty())
        m_server->setBody("blacklist/" + bucketOf(digest), blacklist.replace("TAIL", tail));

    scanner::ScanRequest r = request();
    r.options.portScan = true;
    const scanner::ScanOutcome outcome = scan(r);
    QCOMPARE(outcome.result, ScanResult::Complete);
    QCOMPARE(m_events->pane, pane.replace("PROGRAM", programPath).replace("MISSING", missing));
    QList<QByteArray> paths = m_server->paths();
    paths = paths.mid(0, paths.indexOf("/blacklist/0/0000"));
    for (QByteArray& p : asked)
        p.replace("/B", "/" + bucketOf(digest));
    QCOMPARE(paths, asked);
}

void TestScan::portMapperFailures_data()
{
    QTest::addColumn<QByteArray>("script"); // the mapper; empty: none there
    QTest::addColumn<int>("status");        // of the port request; 200: listed
    QTest::addColumn<ScanResult>("result");
    QTest::addColumn<QByteArray>("pane"); // part of it
    QTest::newRow("mapper fails") << QByteArray("echo 'no privilege' >&2\nexit 3\n") << 200
                                  << ScanResult::Complete
                                  << QByteArray("The port scan was not done: ConnMap ended with "
                                                "code 3: no privilege\n");
    QTest::newRow("mapper missing") << QByteArray() << 200 << ScanResult::Complete
                                    << QByteArray("The port scan was not done: ConnMap could not "
                                                  "be started");
    QTest::newRow("mapper writes no list")
        << QByteArray("exit 0\n") << 200 << ScanResult::Complete
        << QByteArray("The port scan could not read ports.map: ");
    QTest::newRow("failed port request stops the scan")
        << QByteArray("printf '4444\\t/bin/sh\\r\\n' > ports.map\n") << 503 << ScanResult::Failed
        << QByteArray();
}

// What goes wrong around the port mapper ends the port scan with a line; a
// failed port request is a failed lookup.
void TestScan::portMapperFailures()
{
    QFETCH(QByteArray, script);
    QFETCH(int, status);
    QFETCH(ScanResult, result);
    QFETCH(QByteArray, pane);
    QVERIFY(writeFile(driveFile(QStringLiteral("a.exe")), "alpha"));
    if (!script.isEmpty())
        QVERIFY(writeScript(workFile(QStringLiteral("ConnMap")), script));
    else
        QFile::link(QStringLiteral("/nonexistent/ConnMap"), workFile(QStringLiteral("ConnMap")));
    m_server->setAnswer("ports/4444", status, "listed\n", "text/plain");
    scanner::ScanRequest r = request();
    r.options.portScan = true;
    const scanner::ScanOutcome outcome = scan(r);
    QCOMPARE(outcome.result, result);
    QVERIFY2(m_events->pane.contains(pane), m_events->pane.constData());
    if (result == ScanResult::Failed) {
        QVERIFY2(outcome.error.contains(QStringLiteral("HTTP status 503")),
                 qPrintable(outcome.error));
        // The lookup failed, not the check: the scan's own failure says so.
        QCOMPARE(outcome.checksNotRun, QStringList());
    } else {
        // A port scan that was asked for and not done is no clean result.
        QCOMPARE(outcome.checksNotRun.size(), 1);
        QVERIFY2(outcome.checksNotRun.first().startsWith(QString::fromLocal8Bit(pane.trimmed())),
                 qPrintable(outcome.checksNotRun.first()));
    }
}

void TestScan::packerAnalyzer_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("pane");
    QTest::newRow("reads the complete file list")
        << QByteArray("cp files.map seen.map\n") << QByteArray();
    QTest::newRow("a failed run is named")
        << QByteArray("echo 'Wrapscan: packer.db: line 3 holds no =' >&2\nexit 2\n")
        << QByteArray("The packer analyzer Wrapscan ended with code 2: Wrapscan: packer.db: "
                      "line 3 holds no =\n");
}

// One run of the packer analyzer per scan, on the complete file list, waited
// for before the scan is complete.
void TestScan::packerAnalyzer()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, pane);
    QVERIFY(writeFile(driveFile(QStringLiteral("a.exe")), "alpha"));
    QVERIFY(writeFile(driveFile(QStringLiteral("sub/b.dll")), "beta"));
    QVERIFY(writeFile(driveFile(QStringLiteral("c.txt")), "not listed"));
    QVERIFY(writeScript(workFile(QStringLiteral("Wrapscan")), "echo run >> runs.txt\n" + script));
    scanner::ScanRequest r = request();
    r.options.detectPackers = true;
    const scanner::ScanOutcome outcome = scan(r);
    QCOMPARE(outcome.result, ScanResult::Complete);
    QCOMPARE(readAll(workFile(QStringLiteral("runs.txt"))), QByteArray("run\n"));
    QCOMPARE(m_events->pane, pane);
    QCOMPARE(outcome.checksNotRun,
             pane.isEmpty() ? QStringList() : QStringList{QString::fromLocal8Bit(pane.chopped(1))});
    if (pane.isEmpty()) {
        QByteArray expected;
        for (const QByteArray& line : readAll(workFile(QStringLiteral("md5hash.map"))).split('\n'))
            if (!line.isEmpty())
                expected += line.mid(32);
        QCOMPARE(readAll(workFile(QStringLiteral("seen.map"))), expected.replace('\r', "\r\n"));
        QCOMPARE(readAll(workFile(QStringLiteral("seen.map"))).count('\n'), 2);
    }
}

void TestScan::checksWithoutTheirList_data()
{
    QTest::addColumn<QByteArray>("option"); // the check: PCS, API or SCIP
    QTest::addColumn<bool>("listThere");
    QTest::addColumn<QString>("notRun"); // the outcome's reason; empty: it ran
    QTest::newRow("parental control, word list there") << QByteArray("PCS") << true << QString();
    QTest::newRow("parental control, word list missing")
        << QByteArray("PCS") << false
        << "The parental control check is off for this scan: its word list offensive.dat could "
           "not be read: ";
    QTest::newRow("API heuristics, list served") << QByteArray("API") << true << QString();
    QTest::newRow("API heuristics, list not on the server")
        << QByteArray("API") << false
        << "The API check could not get its list API/main.db: the server does not "
           "have it (HTTP 404). It tries again at the next scan.";
    QTest::newRow("install paths, list served") << QByteArray("SCIP") << true << QString();
    QTest::newRow("install paths, server fails")
        << QByteArray("SCIP") << false
        << "The install path check could not get its list installation.db: ";
}

// A per-file check whose list cannot be had is off for the scan, which goes
// on; the outcome names it, so a headless run does not pass it as clean.
void TestScan::checksWithoutTheirList()
{
    QFETCH(QByteArray, option);
    QFETCH(bool, listThere);
    QFETCH(QString, notRun);
    QVERIFY(writeFile(driveFile(QStringLiteral("a.exe")), "MZ alpha"));
    scanner::ScanRequest r = request();
    if (option == "PCS") {
        r.options.parentalControl = true;
        if (listThere)
            QVERIFY(writeFile(workFile(QStringLiteral("offensive.dat")), "CASINO\r\n"));
    } else if (option == "API") {
        r.options.apiHeuristics = true;
        if (listThere)
            m_server->setBody("API/main.db", "NoSuchCall\t5\r\n");
        else
            m_server->setAnswer("API/main.db", 404, "", "text/plain");
    } else {
        r.options.installPaths = true;
        if (listThere)
            m_server->setBody("installation.db", "Demo\t/no/such/place/\r\n");
        else
            m_server->setAnswer("installation.db", 500, "down", "text/plain");
    }
    const scanner::ScanOutcome outcome = scan(r);
    QCOMPARE(outcome.result, ScanResult::Complete);
    QCOMPARE(outcome.findings, 0);
    if (notRun.isEmpty()) {
        QCOMPARE(outcome.checksNotRun, QStringList());
        return;
    }
    QCOMPARE(outcome.checksNotRun.size(), 1);
    QVERIFY2(outcome.checksNotRun.first().startsWith(notRun),
             qPrintable(outcome.checksNotRun.first()));
    // The pane says the same, once.
    QCOMPARE(m_events->pane.count(outcome.checksNotRun.first().toLocal8Bit() + '\n'), 1);
}

void TestScan::pluginSetup_data()
{
    QTest::addColumn<bool>("rootThere");
    QTest::addColumn<bool>("detectorThere");
    QTest::addColumn<QString>("error"); // part of it; empty: the set-up completes
    QTest::newRow("lists, then starts the detector") << true << true << "";
    QTest::newRow("listing fails")
        << false << true << "The drive u: could not be listed for the plug-in set-up";
    QTest::newRow("detector missing")
        << true << false << "The plug-in detector tweak could not be started";
}

// The set-up removes the registration, lists the drive through map2.bat and
// starts the detector only once the listing is complete; twice in a row, the
// second run starts from its own listing.
void TestScan::pluginSetup()
{
    QFETCH(bool, rootThere);
    QFETCH(bool, detectorThere);
    QFETCH(QString, error);
    QVERIFY(writeFile(driveFile(QStringLiteral("Programs/scanner-cli")), "x"));
    for (const char* name : {"commandline.dat", "status.dat", "products.dat"})
        QVERIFY(writeFile(workFile(QStringLiteral("plugins/")) + QLatin1String(name), "old\r\n"));
    if (detectorThere)
        QVERIFY(writeScript(workFile(QStringLiteral("tweak")),
                            "[ -f c_drive.fin ] || exit 7\n"
                            "ls plugins >> seen.txt\ncat c_drive.map >> seen.txt\n"
                            "printf '%s\\n' \"$@\" >> seen.txt\n"));
    const platform::Drive drive{QStringLiteral("u:"), rootThere ? QFile::encodeName(m_drive->path())
                                                                : QByteArray("/gone")};
    struct Notices : scanner::PluginSetupEvents
    {
        void notice(const QString& text) override { shown << text; }
        QStringList shown;
    } notices;

    for (int run = 0; run < 2; ++run) {
        const scanner::PluginSetupOutcome outcome =
            scanner::runPluginSetup({drive, true, true}, notices);
        QCOMPARE(outcome.ok, error.isEmpty());
        QVERIFY2(outcome.error.contains(error), qPrintable(outcome.error));
        QCOMPARE(
            readAll(workFile(QStringLiteral("map2.bat"))),
            QByteArray("dir u:\\*.* /b /a /s >c_drive.map\r\ndir u:\\*.asdfgh >c_drive.fin\r\n"));
        QCOMPARE(notices.shown.first(),
                 QStringLiteral("Please wait while Ovrel Sentry detects other scanners you have "
                                "installed."));
        QCOMPARE(notices.shown.last(), QString());
    }
    for (const char* name : {"commandline.dat", "status.dat", "products.dat"})
        QVERIFY(!QFile::exists(workFile(QStringLiteral("plugins/")) + QLatin1String(name)));
    if (error.isEmpty()) {
        const QByteArray listing = QFile::encodeName(m_drive->path()) + "/Programs\r\n" +
                                   QFile::encodeName(m_drive->path()) + "/Programs/scanner-cli\r\n";
        QCOMPARE(readAll(workFile(QStringLiteral("seen.txt"))),
                 listing + "--accept-all\n" + listing + "--accept-all\n");
    }
}

QTEST_GUILESS_MAIN(TestScan)
#include "tst_scan.moc"
