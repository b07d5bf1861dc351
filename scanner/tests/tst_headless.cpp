// The scanner's headless mode as scripts and timers use it: the staged
// scanner as a child process without a display, in a suite folder made for
// each case against a real server on 127.0.0.1; and the parts of the
// command line it is made of (scan targets, the progress line), in-process.

#include "platform/suitelock.h"
#include "scanner/app/headless.h"
#include "scanner/app/journalentry.h"
#include "scanner/tests/scancase.h"
#include "testsupport/httptestserver.h"
#include "testsupport/programs.h"
#include "testsupport/scanfolder.h"
#include "testsupport/testfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::bucketOf;
using testsupport::md5;
using testsupport::ProgramRun;
using testsupport::readAll;
using testsupport::writeFile;
using testsupport::writeScript;

// Qt Test case for the headless scanner. The private slots run as test functions, each *_data slot
// fills the rows of the slot of the same name, and init and cleanup surround every run. The
// private helpers bind paths and runs to the current case's folders.
class TestHeadless : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before any case: it keeps the start folder, which init later leaves, and it
    // requires OVREL_SUITE_DIR, which startedOutsideSuiteFolder compares with the scanner's own
    // message.
    void initTestCase();
    // Runs before each test function, and for data-driven ones before each row, so every row gets
    // its own suite folder, drive and server.
    void init();
    // Runs after each case or row: it returns to the start folder and stops the server; the two
    // temporary folders last until the next init replaces them.
    void cleanup();

    void headless_data();
    void headless();
    void allFiles_data();
    void allFiles();
    void contentTypes_data();
    void contentTypes();
    void scanTargets_data();
    void scanTargets();
    void scanLog();
    void singleFileFoundAndMoved();
    void jsonOutput();
    void startedOutsideSuiteFolder();
    void quarantineFromTheCommandLine();
    void pluginsThenScan();
    void progressLine_data();
    void progressLine();
    void headlessProgressOnTerminal();
    void windowDrive_data();
    void windowDrive();
    void waitForTheLock_data();
    void waitForTheLock();
    void journalFields_data();
    void journalFields();
    void journalOfAScan();

private:
    // Path inside this case's suite folder, where quarantine/, settings.ini, logs and plugin files
    // live.
    QString workFile(const QString& name) const { return m_work->filePath(name); }
    // Path inside the folder that the scans treat as the drive under test.
    QString driveFile(const QString& name) const { return m_drive->filePath(name); }
    // Puts the digest of each content on the server's blacklist under one finding name, through
    // the shared scancase helper.
    void blacklist(const QList<QByteArray>& contents, const QByteArray& name)
    {
        scancase::blacklist(*m_server, contents, name);
    }
    /// The staged scanner in this case's suite folder, without a display.
    ProgramRun runHeadless(const QStringList& arguments) const
    {
        // Every child started here uses m_work as its suite folder and gets no display; only
        // startedOutsideSuiteFolder, pluginsThenScan, headlessProgressOnTerminal and
        // waitForTheLock start the scanner another way.
        return testsupport::runScanner(arguments, testsupport::inSuiteFolder(m_work->path()));
    }

    // Saved once in initTestCase because init changes the current folder for every case.
    QString m_startDir;
    // Held through unique_ptr so that init can replace the folders wholesale for each row.
    std::unique_ptr<QTemporaryDir> m_work;
    std::unique_ptr<QTemporaryDir> m_drive;
    // Reset in cleanup, so no server outlives its case.
    std::unique_ptr<testsupport::HttpTestServer> m_server;
};

void TestHeadless::initTestCase()
{
    m_startDir = QDir::currentPath();
    QVERIFY(!qEnvironmentVariableIsEmpty("OVREL_SUITE_DIR"));
}

void TestHeadless::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    m_drive = std::make_unique<QTemporaryDir>();
    m_server = std::make_unique<testsupport::HttpTestServer>();
    // The server is built first because its base URL goes into the scan folder. The cases treat
    // the extensions in the last argument as listed: .exe files are scanned by name, while names
    // such as .txt, .py or none need --all-files or content typing.
    QVERIFY(testsupport::makeScanFolder(m_work->path(), m_drive->path(), m_server->baseUrl(),
                                        ".exe.com.dll"));
    // The test process itself works inside the suite folder; cleanup moves it back to m_startDir.
    QVERIFY(QDir::setCurrent(m_work->path()));
    // Each case starts with blacklist bucket 0/0000 holding one empty line; the cases add their
    // own buckets on top of it.
    m_server->setBody("blacklist/0/0000", "\n");
}

void TestHeadless::cleanup()
{
    QDir::setCurrent(m_startDir);
    m_server.reset();
}

void TestHeadless::headless_data()
{
    // FOLDER stands for the scanned folder, BAD for the known-bad file in it.
    QTest::addColumn<QStringList>("arguments");
    // 0 for a clean scan, 1 when something was found, 2 when the run was refused or failed, going
    // by the rows below.
    QTest::addColumn<int>("exitCode");
    // Whether quarantine/ holds a copy named by the digest of the known-bad file after the run.
    QTest::addColumn<bool>("quarantined");
    // Whether sub/bad.exe is still in its place after the run.
    QTest::addColumn<bool>("kept");
    // An empty value checks nothing, because every output contains the empty array.
    QTest::addColumn<QByteArray>("output"); // part of standard output

    const QString scan = QStringLiteral("--scan");
    const QString folder = QStringLiteral("FOLDER");
    const QByteArray finding = "sub/bad.exe is infected with Demo.Headless";
    // Without an action option the run behaves like --copy: the file is quarantined and left in
    // place.
    QTest::newRow("folder, default action copies")
        << QStringList{scan, folder} << 1 << true << true << finding;
    QTest::newRow("folder, copy") << QStringList{scan, folder, QStringLiteral("--copy")} << 1
                                  << true << true << finding;
    // The drive text t: names the same folder that FOLDER does; the next row's upper-case T: does
    // too.
    QTest::newRow("drive text, move")
        << QStringList{scan, QStringLiteral("t:"), QStringLiteral("--move")} << 1 << true << false
        << finding;
    QTest::newRow("drive text, delete")
        << QStringList{scan, QStringLiteral("T:"), QStringLiteral("--delete")} << 1 << false
        << false << finding;
    QTest::newRow("ignore whitelist")
        << QStringList{scan, folder, QStringLiteral("--ignore-whitelist")} << 1 << true << true
        << finding;
    // One file: only it is listed, checked and acted on; the known-bad file
    // beside a clean one named alone is not looked at.
    QTest::newRow("single file, move")
        << QStringList{scan, QStringLiteral("FOLDER/sub/bad.exe"), QStringLiteral("--move")} << 1
        << true << false << finding;
    // The clean file is listed and digested without a finding, so the exit code is 0 and nothing
    // is quarantined.
    QTest::newRow("single clean file")
        << QStringList{scan, QStringLiteral("FOLDER/good.exe")} << 0 << false << true
        << QByteArray("Files listed: 1\n  Files digested: 1\n");
    // A missing target and an unknown drive text are refused with exit code 2 before anything is
    // scanned.
    QTest::newRow("missing folder") << QStringList{scan, QStringLiteral("FOLDER/missing")} << 2
                                    << false << true << QByteArray();
    QTest::newRow("unknown drive")
        << QStringList{scan, QStringLiteral("q:")} << 2 << false << true << QByteArray();
    // Only one of --copy, --move and --delete may be given.
    QTest::newRow("two actions") << QStringList{scan, folder, QStringLiteral("--move"),
                                                QStringLiteral("--delete")}
                                 << 2 << false << true << QByteArray();
    // Exit code 0 and the known-bad file kept despite --delete: only sub;y, with its clean file,
    // was scanned.
    QTest::newRow("folder named with a semicolon")
        << QStringList{scan, QStringLiteral("FOLDER/sub;y"), QStringLiteral("--delete")} << 0
        << false << true << QByteArray();
    // After FOLDER is replaced this target is exactly the path that headless() creates, yet the
    // run is refused with exit code 2.
    QTest::newRow("folder named with a line feed")
        << QStringList{scan, QStringLiteral("FOLDER/sub\nFOLDER/sub"), QStringLiteral("--delete")}
        << 2 << false << true << QByteArray();
    // --fifo is not a scanner option: headless() removes it and puts a FIFO named pipe.exe into
    // sub;y, so the listed extension takes it in and the scanner reports it as not scanned with
    // exit code 2.
    QTest::newRow("a file that cannot be scanned")
        << QStringList{scan, QStringLiteral("FOLDER/sub;y"), QStringLiteral("--fifo")} << 2 << false
        << true << QByteArray("pipe.exe was not scanned: it is not a regular file");
    // --help and --version exit with 0 and print only to standard output.
    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0 << false << true
                          << QByteArray("--scan <drive, folder or file>");
    QTest::newRow("version") << QStringList{QStringLiteral("--version")} << 0 << false << true
                             << QByteArray("Ovrel Sentry Ver. 1072");
}

// The headless mode runs with no display and no platform plugin at all.
void TestHeadless::headless()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(bool, quarantined);
    QFETCH(bool, kept);
    QFETCH(QByteArray, output);

    // Each case writes its own content, so the digest used for the blacklist and for the
    // quarantine name is known here.
    const QByteArray bad = "headless finding";
    const QByteArray digest = md5(bad);
    QVERIFY(writeFile(driveFile(QStringLiteral("sub/bad.exe")), bad));
    QVERIFY(writeFile(driveFile(QStringLiteral("good.exe")), "clean"));
    // The bucket body is one line: the digest from its sixth character on, followed directly by
    // the finding name.
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Headless\n");
    // Whitelisted as well: found only when the whitelist is not asked.
    if (arguments.contains(QStringLiteral("--ignore-whitelist")))
        m_server->setBody("whitelist/" + bucketOf(digest), digest.mid(5) + "\n");
    // A folder whose name holds ";" is scanned as itself, not as its prefix
    // (which holds the known-bad file).
    QVERIFY(writeFile(driveFile(QStringLiteral("sub;y/clean.exe")), "clean too"));
    // A folder whose name holds a line feed and the path of the known-bad
    // file's folder: split at the line feed, its listing would name that file.
    QVERIFY(QDir().mkpath(driveFile(QStringLiteral("sub\n")) + m_drive->path() +
                          QStringLiteral("/sub")));
    // removeAll returns how many were removed, so the FIFO is made only for the row that asked,
    // and the scanner never sees --fifo.
    if (arguments.removeAll(QStringLiteral("--fifo")) > 0)
        QVERIFY(::mkfifo(QFile::encodeName(driveFile(QStringLiteral("sub;y/pipe.exe"))).constData(),
                         0600) == 0);
    // Every occurrence is replaced, so both halves of the line-feed target become full paths.
    arguments.replaceInStrings(QStringLiteral("FOLDER"), m_drive->path());

    const ProgramRun run = runHeadless(arguments);
    // A negative status fails the case at once and shows standard error as the message.
    QVERIFY2(run.status >= 0, run.err.constData());
    QCOMPARE(run.status, exitCode);
    QVERIFY2(run.out.contains(output), run.out.constData());
    // Standard error is empty exactly when the exit code is not 2: findings and clean runs write
    // nothing there, and each refused run says why on it.
    QCOMPARE(run.err.isEmpty(), exitCode != 2);
    // The quarantine copy is named by the md5 digest exactly as md5() returns it.
    QCOMPARE(QFile::exists(workFile(QStringLiteral("quarantine/")) + QString::fromLatin1(digest)),
             quarantined);
    QCOMPARE(QFile::exists(driveFile(QStringLiteral("sub/bad.exe"))), kept);
}

void TestHeadless::allFiles_data()
{
    QTest::addColumn<QStringList>("options");
    // Any value other than empty is written to settings.ini as AllFiles before the run.
    QTest::addColumn<QByteArray>("allFilesSetting"); // empty: not in settings.ini
    QTest::addColumn<bool>("found");
    const QStringList none;
    const QString all = QStringLiteral("--all-files");
    QTest::newRow("extension list decides") << none << QByteArray() << false;
    QTest::newRow("--all-files") << QStringList{all} << QByteArray() << true;
    QTest::newRow("AllFiles=1") << none << QByteArray("1") << true;
    QTest::newRow("AllFiles=0") << none << QByteArray("0") << false;
    // The command-line flag wins over AllFiles=0 in the settings.
    QTest::newRow("--all-files over AllFiles=0") << QStringList{all} << QByteArray("0") << true;
}

// A drive holds the test file without an extension, beside a link and a pipe
// without one: only a scan of every file finds it, and neither scan counts
// the entries that are no regular file as files not scanned.
void TestHeadless::allFiles()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, allFilesSetting);
    QFETCH(bool, found);

    // The same published test file is used for every row; only the options and the setting change.
    const QByteArray test = testsupport::publishedTestFile();
    const QByteArray digest = md5(test);
    QVERIFY(writeFile(driveFile(QStringLiteral("bin/eicar_noext")), test));
    QVERIFY(writeFile(driveFile(QStringLiteral("notes")), "clean, no extension"));
    // The link, with no extension, points at the test file; the single expected finding line shows
    // that the target is reported once, not once more through the link.
    QVERIFY(QFile::link(driveFile(QStringLiteral("bin/eicar_noext")),
                        driveFile(QStringLiteral("bin/link"))));
    // The FIFO sits in the drive root with no extension, so it is listed whether or not every file
    // is scanned.
    QVERIFY(::mkfifo(QFile::encodeName(driveFile(QStringLiteral("pipe"))).constData(), 0600) == 0);
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Eicar-Test-Signature\n");
    // The inner scope matters: QSettings writes its changes at the latest when it is destroyed, so
    // closing the scope here puts settings.ini on disk before the scanner starts.
    if (!allFilesSetting.isEmpty()) {
        QSettings settings(workFile(QStringLiteral("settings.ini")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("AllFiles"), QString::fromLatin1(allFilesSetting));
    }

    // --no-summary leaves only findings on standard output, which lets the whole output be
    // compared exactly.
    const ProgramRun run = runHeadless(
        QStringList{QStringLiteral("--scan"), m_drive->path(), QStringLiteral("--no-summary")} +
        options);
    const QByteArray& out = run.out;
    QVERIFY2(run.err.isEmpty(), run.err.constData());
    QCOMPARE(run.status, found ? 1 : 0);
    if (found)
        QCOMPARE(out, digest + QFile::encodeName(driveFile(QStringLiteral("bin/eicar_noext"))) +
                          " is infected with Eicar-Test-Signature\n\n");
    else
        QCOMPARE(out, QByteArray());
    QCOMPARE(QFile::exists(workFile(QStringLiteral("quarantine/")) + QString::fromLatin1(digest)),
             found);
}

void TestHeadless::contentTypes_data()
{
    // Relative to the drive; the content is written there for each row.
    QTest::addColumn<QString>("name"); // in the drive
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("setting"); // QualifyByContent; empty: not in settings.ini
    QTest::addColumn<bool>("digested");

    // Each is the test file inside the first bytes of its type; the digest
    // of the whole file is on the blacklist.
    const QByteArray test = testsupport::publishedTestFile();
    // The string is split after \x7F because a hex escape would otherwise take the following E as
    // one of its digits; 7 marked bytes plus 9 zero bytes give 16 bytes before the test file.
    const QByteArray elf = QByteArray("\x7F"
                                      "ELF\x02\x01\x01",
                                      7) +
                           QByteArray(9, '\0') + test;
    // A 512-byte header block: the entry name at offset 0 and the ustar mark at offset 257.
    QByteArray tar(512, '\0');
    tar.replace(0, 9, "eicar.com");
    // The literal is split so that \0 is not read together with the following 00 as one octal
    // escape; the explicit length 8 keeps the NUL and both '0' characters.
    tar.replace(257, 8,
                QByteArray("ustar\0"
                           "00",
                           8));
    tar += test;
    const QStringList flag{QStringLiteral("--content-types")};
    const QStringList none;
    const QByteArray unset;
    // Every row with the flag and a type mark is digested even though none has a listed extension,
    // and the exit code becomes 1 because the whole content is blacklisted.
    QTest::newRow("ELF without extension")
        << QStringLiteral("bin/tool") << elf << flag << unset << true;
    QTest::newRow("AppImage (ELF)")
        << QStringLiteral("Tool-x86_64.AppImage") << elf << flag << unset << true;
    QTest::newRow("deb (ar)") << QStringLiteral("tool_1.0_amd64.deb")
                              << "!<arch>\ndebian-binary   " + test << flag << unset << true;
    QTest::newRow("script with #!") << QStringLiteral("tool.py")
                                    << "#!/usr/bin/env python3\n# " + test << flag << unset << true;
    // The length must be given because the mark holds a NUL, which would end a C string there; the
    // Mach-O and 7z marks below are given their lengths the same way.
    QTest::newRow("tar.gz (gzip)")
        << QStringLiteral("tool.tar.gz") << QByteArray("\x1F\x8B\x08\x00", 4) + test << flag
        << unset << true;
    QTest::newRow("zip named .bin")
        << QStringLiteral("setup.bin") << "PK\x03\x04" + test << flag << unset << true;
    QTest::newRow("tar") << QStringLiteral("tool.tar") << tar << flag << unset << true;
    QTest::newRow("Mach-O fat") << QStringLiteral("Tool")
                                << QByteArray("\xCA\xFE\xBA\xBE", 4) + test << flag << unset
                                << true;
    QTest::newRow("7z") << QStringLiteral("tool.7z") << QByteArray("7z\xBC\xAF\x27\x1C", 6) + test
                        << flag << unset << true;
    // The test file itself is text: its unlisted name keeps it out.
    QTest::newRow("text stays passed over")
        << QStringLiteral("eicar.txt") << test << flag << unset << false;
    // Only three bytes of the mark and nothing after them, under a name with no extension: not
    // digested.
    QTest::newRow("mark too short") << QStringLiteral("tool")
                                    << QByteArray("\x7F"
                                                  "EL",
                                                  3)
                                    << flag << unset << false;
    // QualifyByContent in settings.ini does without the flag what --content-types does; 0 or no
    // entry leaves the extension list alone in charge.
    QTest::newRow("QualifyByContent=1")
        << QStringLiteral("bin/tool") << elf << none << QByteArray("1") << true;
    QTest::newRow("QualifyByContent=0")
        << QStringLiteral("bin/tool") << elf << none << QByteArray("0") << false;
    QTest::newRow("off: the extension list alone")
        << QStringLiteral("bin/tool") << elf << none << unset << false;
}

// Beside the file of the case, a text file and a FIFO with unlisted names:
// both stay passed over, and the FIFO is never opened (the scan would wait
// for a writer forever).
void TestHeadless::contentTypes()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, setting);
    QFETCH(bool, digested);

    // The digest covers the whole file, mark included, which is what the row's blacklist entry
    // matches.
    const QByteArray digest = md5(content);
    QVERIFY(writeFile(driveFile(name), content));
    QVERIFY(writeFile(driveFile(QStringLiteral("notes.txt")), "a plain note\n"));
    QVERIFY(::mkfifo(QFile::encodeName(driveFile(QStringLiteral("pipe"))).constData(), 0600) == 0);
    // The blacklisted name is the same for every row, so a finding can only come from the case's
    // own file.
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Typed.Test\n");
    if (!setting.isEmpty()) {
        QSettings settings(workFile(QStringLiteral("settings.ini")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("QualifyByContent"), QString::fromLatin1(setting));
    }

    // Without --no-summary, so the summary counts below are on standard output.
    const ProgramRun run =
        runHeadless(QStringList{QStringLiteral("--scan"), m_drive->path()} + options);
    const QByteArray& out = run.out;
    QVERIFY2(run.err.isEmpty(), run.err.constData());
    // Exit code 1 only when the file was digested, since its digest is on the blacklist.
    QCOMPARE(run.status, digested ? 1 : 0);
    const bool found =
        out.contains(QFile::encodeName(driveFile(name)) + " is infected with Typed.Test");
    QVERIFY2(found == digested, out.constData());
    // Three entries are listed in every row: the case's file, notes.txt and the FIFO; the bin
    // folder of some rows is not counted.
    QVERIFY2(out.contains("  Files listed: 3\n"), out.constData());
    QVERIFY2(out.contains(digested ? "  Files digested: 1\n" : "  Files digested: 0\n"),
             out.constData());
    // Worked from the three listed entries: a digested file leaves notes.txt and the FIFO passed
    // over, which makes 2, and otherwise all 3 are.
    QVERIFY2(out.contains(digested ? "  Files passed over by the extension list: 2\n"
                                   : "  Files passed over by the extension list: 3\n"),
             out.constData());
    // Unlike pipe.exe in headless(), a FIFO with an unlisted name is passed over by name and never
    // counted as not scanned.
    QVERIFY2(out.contains("  Files not scanned: 0\n"), out.constData());
}

void TestHeadless::scanTargets_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("filesTaken");
    QTest::addColumn<QString>("letter"); // empty: refused
    QTest::addColumn<QString>("error");  // the start of the reason
    const QString bad = QStringLiteral("sub/bad.exe");
    // A drive text from the table resolves to that same drive.
    QTest::newRow("drive of the table")
        << QStringLiteral("c:") << false << QStringLiteral("c:") << QString();
    // The reason lists every drive in the table with its root in brackets; the comparison stops
    // where t:'s temporary path begins.
    QTest::newRow("unknown drive names the drives")
        << QStringLiteral("q:") << false << QString()
        << QStringLiteral("The drive q: is not in the drive table; the drives are: c: [/], "
                          "t: [");
    // The drive folder, although it is t:'s root in the table, comes back as z: here, while
    // chooseWindowDrive in windowDrive maps it to t:.
    QTest::newRow("folder takes the last free letter")
        << QStringLiteral("DRIVE") << false << QStringLiteral("z:") << QString();
    // With a file pointer given, a file target resolves to z:, and the file is reported back.
    QTest::newRow("file where files are taken") << bad << true << QStringLiteral("z:") << QString();
    // The empty error checks nothing, because every string starts with an empty one; only the
    // refusal and a non-empty reason are checked.
    QTest::newRow("file where only folders are") << bad << false << QString() << QString();
    // A path that does not exist is refused even when files are taken.
    QTest::newRow("nothing there")
        << QStringLiteral("DRIVE/none") << true << QString() << QString();
}

// What a headless scan makes of what it is asked to scan.
void TestHeadless::scanTargets()
{
    QFETCH(QString, target);
    QFETCH(bool, filesTaken);
    QFETCH(QString, letter);
    QFETCH(QString, error);
    QVERIFY(writeFile(driveFile(QStringLiteral("sub/bad.exe")), "x"));
    // Only a leading DRIVE is replaced; drive texts, which end in ':', stay as they are, and every
    // other target is taken relative to the drive folder.
    if (target.startsWith(QStringLiteral("DRIVE")))
        target.replace(0, 5, m_drive->path());
    else if (!target.endsWith(QLatin1Char(':')))
        target = driveFile(target);
    // c: at the filesystem root and t: at this case's drive folder, as the scanner's drive table
    // would list them.
    const QList<platform::Drive> table{{QStringLiteral("c:"), "/"},
                                       {QStringLiteral("t:"), QFile::encodeName(m_drive->path())}};
    QString why;
    QByteArray file;
    // The last argument is null where files are not to be taken, so a file target must be refused
    // there.
    const auto drive =
        scanner::resolveScanTarget(target, table, &why, filesTaken ? &file : nullptr);
    QCOMPARE(drive.has_value(), !letter.isEmpty());
    if (!drive) {
        QVERIFY(!why.isEmpty());
        QVERIFY2(why.startsWith(error), qPrintable(why));
        return;
    }
    QCOMPARE(drive->letter, letter);
    // When a file was taken, it comes back as its canonical path, and the drive's root is the
    // folder holding it: for sub/bad.exe that is the canonical <drive>/sub.
    if (!file.isEmpty()) {
        QCOMPARE(file, QFile::encodeName(QFileInfo(target).canonicalFilePath()));
        QCOMPARE(drive->root, QFile::encodeName(QFileInfo(QFile::decodeName(file)).path()));
    }
}

// Two headless scans append to one log, each under a line naming its target;
// the summary goes to the log even where standard output leaves it out, and
// a log that cannot be opened stops the scan before it begins.
void TestHeadless::scanLog()
{
    const QByteArray bad = "logged finding";
    const QByteArray digest = md5(bad);
    QVERIFY(writeFile(driveFile(QStringLiteral("bad.exe")), bad));
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Logged\n");
    const QString log = workFile(QStringLiteral("logs/scan.log"));
    // The test makes the log's folder itself before the first run.
    QVERIFY(QDir().mkpath(QFileInfo(log).path()));

    // Each run scans the whole drive with the extra options and hands back both output streams
    // together with the exit code.
    const auto run = [&](const QStringList& extra, QByteArray* out, QByteArray* err) {
        const ProgramRun scanner =
            runHeadless(QStringList{QStringLiteral("--scan"), m_drive->path()} + extra);
        *out = scanner.out;
        *err = scanner.err;
        return scanner.status;
    };
    QByteArray out;
    QByteArray err;
    // Both runs find bad.exe and end with 1; the second only leaves the summary off standard
    // output.
    QCOMPARE(run({QStringLiteral("--log"), log}, &out, &err), 1);
    QVERIFY(out.contains("Summary of the scan"));
    QCOMPARE(run({QStringLiteral("--log"), log, QStringLiteral("--no-summary")}, &out, &err), 1);
    QVERIFY(!out.contains("Summary of the scan"));

    const QByteArray text = readAll(log);
    const QByteArray finding = digest + QFile::encodeName(driveFile(QStringLiteral("bad.exe"))) +
                               " is infected with Demo.Logged\n";
    // The line naming the target uses the canonical form of the drive folder, while the finding
    // lines keep the path as driveFile spells it.
    const QByteArray root = QFile::encodeName(QDir(m_drive->path()).canonicalPath());
    // Two headers, one per run, show that the second run appended to the log instead of replacing
    // it.
    QCOMPARE(text.count("Scan of " + root + " started "), 2);
    // Nothing precedes the first header in the log.
    QVERIFY(text.startsWith("Scan of " + root + " started "));
    QCOMPARE(text.count(finding), 2);
    QCOMPARE(text.count("Summary of the scan"), 2);
    // Lines in the log end in a bare line feed.
    QVERIFY(!text.contains('\r'));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(log).constData(), &st), 0);
    // The mask 07777 keeps only the permission bits, so the file type does not take part in the
    // comparison with 0600.
    QCOMPARE(st.st_mode & 07777, mode_t(0600));

    // A folder cannot be a log: the scan does not start, and says why.
    QCOMPARE(run({QStringLiteral("--log"), m_drive->path()}, &out, &err), 2);
    QVERIFY2(
        err.startsWith("The log " + QFile::encodeName(m_drive->path()) + " could not be opened: "),
        err.constData());
    QCOMPARE(out, QByteArray());
    // The refused run wrote nothing to the log that already existed.
    QCOMPARE(readAll(log), text);

    // Not through a symbolic link, and never a FIFO, which would hold the
    // scan for good: the scan does not start.
    const QString other = workFile(QStringLiteral("not-a-log"));
    QVERIFY(writeFile(other, "kept"));
    const QString link = workFile(QStringLiteral("logs/link.log"));
    // The link is placed where the log would go and points at a file outside logs/.
    QVERIFY(QFile::link(other, link));
    QCOMPARE(run({QStringLiteral("--log"), link}, &out, &err), 2);
    QVERIFY2(err.startsWith("The log " + QFile::encodeName(link) +
                            " could not be opened: it is a symbolic link"),
             err.constData());
    // The file behind the link still holds its original content.
    QCOMPARE(readAll(other), QByteArray("kept"));
    const QString fifo = workFile(QStringLiteral("logs/fifo.log"));
    // Made before the run, so the scanner finds a FIFO at the log's path and must refuse it
    // without opening it.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QCOMPARE(run({QStringLiteral("--log"), fifo}, &out, &err), 2);
    QVERIFY2(err.startsWith("The log " + QFile::encodeName(fifo) +
                            " could not be opened: it is not a regular file"),
             err.constData());
    QCOMPARE(out, QByteArray());
}

// A headless scan of one file acts on it as a scan of its folder would, and
// leaves the other files of that folder alone.
void TestHeadless::singleFileFoundAndMoved()
{
    const QByteArray bad = "single finding";
    const QByteArray other = "its neighbour";
    QVERIFY(writeFile(driveFile(QStringLiteral("sub/bad.exe")), bad));
    QVERIFY(writeFile(driveFile(QStringLiteral("sub/other.exe")), other));
    // The neighbour is blacklisted too, so any look at it would show up as a second finding.
    blacklist({bad, other}, "Demo.Single");

    const ProgramRun run =
        runHeadless({QStringLiteral("--scan"), driveFile(QStringLiteral("sub/bad.exe")),
                     QStringLiteral("--move"), QStringLiteral("--no-summary")});
    const QByteArray& out = run.out;
    QCOMPARE(run.status, 1);
    // With --no-summary the first line of output is the finding for the named file.
    QVERIFY2(out.startsWith(md5(bad) + QFile::encodeName(driveFile(QStringLiteral("sub/bad.exe"))) +
                            " is infected with Demo.Single\n"),
             out.constData());
    QVERIFY2(!out.contains("other.exe"), out.constData());
    QVERIFY(!QFile::exists(driveFile(QStringLiteral("sub/bad.exe"))));
    // The quarantine copy holds the moved file's exact bytes under its digest.
    QCOMPARE(readAll(workFile(QStringLiteral("quarantine/")) + QString::fromLatin1(md5(bad))), bad);
    QVERIFY(QFile::exists(driveFile(QStringLiteral("sub/other.exe"))));
}

// The JSON output of a tree whose names hold a blank, a quote, a line break
// and bytes that are no UTF-8: every line is one object, each path comes
// back byte for byte, and the summary is the last line.
void TestHeadless::jsonOutput()
{
    // The last name contains byte 0xE9 on its own, which is not valid UTF-8; the other two are
    // valid UTF-8 but need quoting or escaping in JSON.
    const QList<QByteArray> infected{"with blank.exe", "quote\".exe", "caf\xe9.exe"};
    // Keyed by the full path as bytes, the form in which the findings are decoded further down.
    QMap<QByteArray, QByteArray> digests; // by full path
    const QByteArray root = QFile::encodeName(m_drive->path()) + '/';
    // Created by their bytes: a QString cannot carry a name that is no UTF-8.
    const auto writeRaw = [](const QByteArray& path, const QByteArray& content) {
        // O_EXCL makes the open fail if the name already exists, so a leftover from elsewhere
        // cannot pass for this case's file.
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool written = fd >= 0 && ::write(fd, content.constData(), size_t(content.size())) ==
                                            ssize_t(content.size());
        // close runs even when open failed; close(-1) then fails, so the lambda returns false
        // whenever the file was not opened or not fully written.
        return ::close(fd) == 0 && written;
    };
    // Nor can QTemporaryDir remove it.
    const auto removeRaw = qScopeGuard([&] { ::unlink((root + infected.last()).constData()); });
    for (const QByteArray& name : infected) {
        const QByteArray content = "json " + name;
        QVERIFY(writeRaw(root + name, content));
        digests[root + name] = md5(content);
    }
    QList<QByteArray> contents;
    for (const QByteArray& name : infected)
        contents << "json " + name;
    blacklist(contents, "Demo.Json");
    QVERIFY(writeFile(driveFile(QStringLiteral("plain.exe")), "clean"));
    // A line feed in the name: the file is created but not blacklisted, and it is expected as the
    // one not_scanned entry.
    const QByteArray lineBreak = root + "line\nbreak.exe";
    QVERIFY(writeRaw(lineBreak, "unlistable"));
    QVERIFY(QDir(m_work->path()).mkpath(QStringLiteral("plugins")));
    // A command line naming a program that does not exist, with CRLF ending, which the scan
    // reports as a note.
    QVERIFY(writeFile(workFile(QStringLiteral("plugins/commandline.dat")),
                      "/nonexistent/plugin [path]\r\n"));

    const ProgramRun run =
        runHeadless({QStringLiteral("--scan"), m_drive->path(), QStringLiteral("--json")});
    QCOMPARE(run.status, 1);
    const QByteArray& out = run.out;
    // chopped(1) below drops this final line feed, so splitting yields no empty last line that
    // would fail to parse.
    QVERIFY(out.endsWith('\n'));

    // Prefers the key with _base64, decoded to exact bytes; without it, the plain value is taken
    // as UTF-8 text.
    const auto bytesOf = [](const QJsonObject& object, const QString& key) {
        const QJsonValue exact = object.value(key + QStringLiteral("_base64"));
        if (exact.isString())
            return QByteArray::fromBase64(exact.toString().toLatin1());
        return object.value(key).toString().toUtf8();
    };
    QMap<QString, QList<QJsonObject>> byType;
    QString lastType;
    // Every line must be one complete JSON object; lines are grouped by their type, and the type
    // of the last line is kept.
    for (const QByteArray& line : out.chopped(1).split('\n')) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        QVERIFY2(error.error == QJsonParseError::NoError && document.isObject(), line.constData());
        lastType = document.object().value(QStringLiteral("type")).toString();
        byType[lastType] << document.object();
    }
    QCOMPARE(lastType, QStringLiteral("summary"));

    // Exactly one finding per blacklisted file; plain.exe and the line-break name add none.
    const QList<QJsonObject> findings = byType.value(QStringLiteral("finding"));
    QCOMPARE(findings.size(), infected.size());
    for (const QJsonObject& finding : findings) {
        const QByteArray path = bytesOf(finding, QStringLiteral("path"));
        QVERIFY2(digests.contains(path), path.constData());
        QCOMPARE(finding.value(QStringLiteral("check")).toString(), QStringLiteral("blacklist"));
        QCOMPARE(finding.value(QStringLiteral("digest")).toString().toLatin1(), digests[path]);
        QCOMPARE(finding.value(QStringLiteral("name")).toString(), QStringLiteral("Demo.Json"));
        // No action option was given, so every file was copied, and each copy exists at the path
        // it names.
        QCOMPARE(finding.value(QStringLiteral("action")).toString(), QStringLiteral("copied"));
        const QByteArray copy = bytesOf(finding, QStringLiteral("copy"));
        QVERIFY2(copy.endsWith("/quarantine/" + digests[path]), copy.constData());
        QVERIFY(QFile::exists(QFile::decodeName(copy)));
        // Only the name that is no UTF-8 needs its exact bytes.
        QCOMPARE(finding.contains(QStringLiteral("path_base64")), path.endsWith("caf\xe9.exe"));
    }

    const QList<QJsonObject> notScanned = byType.value(QStringLiteral("not_scanned"));
    // The name with a line feed is reported on its own not_scanned line, with its exact bytes and
    // a reason.
    QCOMPARE(notScanned.size(), 1);
    QCOMPARE(bytesOf(notScanned[0], QStringLiteral("path")), lineBreak);
    QVERIFY(!notScanned[0].value(QStringLiteral("reason")).toString().isEmpty());

    const QList<QJsonObject> notes = byType.value(QStringLiteral("note"));
    // The plug-in that cannot start gives a note, while the scan still ends as complete.
    QVERIFY(std::any_of(notes.cbegin(), notes.cend(), [](const QJsonObject& note) {
        return note.value(QStringLiteral("text"))
            .toString()
            .startsWith(QStringLiteral("Plug-in command line 1 was not started"));
    }));

    const QJsonObject summary = byType.value(QStringLiteral("summary")).constFirst();
    QCOMPARE(summary.value(QStringLiteral("result")).toString(), QStringLiteral("complete"));
    // Worked: three infected files, plain.exe and the line-break name make 5 listed; 5 less the 1
    // not scanned makes 4 digested; 3 blacklist findings.
    QCOMPARE(summary.value(QStringLiteral("files_listed")).toInt(), 5);
    QCOMPARE(summary.value(QStringLiteral("files_digested")).toInt(), 4);
    QCOMPARE(summary.value(QStringLiteral("files_not_scanned")).toInt(), 1);
    QCOMPARE(summary.value(QStringLiteral("files_excluded")).toInt(), 0);
    const QJsonObject found = summary.value(QStringLiteral("findings")).toObject();
    QCOMPARE(found.value(QStringLiteral("blacklist")).toInt(), 3);
    QCOMPARE(found.value(QStringLiteral("packer")).toInt(), 0);
}

// Started in a folder that is no suite folder, the headless scanner says so,
// names its own suite folder and leaves the folder as it was.
void TestHeadless::startedOutsideSuiteFolder()
{
    QTemporaryDir elsewhere;
    // An empty temporary folder, not prepared by makeScanFolder, serves as the run's suite folder.
    const ProgramRun run = testsupport::runScanner({QStringLiteral("--scan"), m_drive->path()},
                                                   testsupport::inSuiteFolder(elsewhere.path()));
    QCOMPARE(run.status, 2);
    QCOMPARE(run.out, QByteArray());
    const QByteArray& err = run.err;
    QVERIFY2(err.startsWith("The scanner was started outside a suite folder: " +
                            QFile::encodeName(elsewhere.path())),
             err.constData());
    QVERIFY2(
        err.contains("Its suite folder is " + qEnvironmentVariable("OVREL_SUITE_DIR").toUtf8()),
        err.constData());
    // The whole message is one line.
    QCOMPARE(err.count('\n'), 1);
    // Nothing was created there, hidden and system entries included.
    QCOMPARE(QDir(elsewhere.path())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList());
}

// A headless move, then the quarantine listed as JSON and the file restored
// from the command line, as a script would do it.
void TestHeadless::quarantineFromTheCommandLine()
{
    const QByteArray bad = "a false positive";
    QVERIFY(writeFile(driveFile(QStringLiteral("tools/run.exe")), bad));
    blacklist({bad}, "Demo.Restore");
    // Standard error is joined to standard output, so a message from either stream can be checked.
    const auto run = [&](const QStringList& arguments, QByteArray* out) {
        const ProgramRun scanner = runHeadless(arguments);
        *out = scanner.out + scanner.err;
        return scanner.status;
    };
    QByteArray out;
    QCOMPARE(run({QStringLiteral("--scan"), m_drive->path(), QStringLiteral("--move"),
                  QStringLiteral("--no-summary")},
                 &out),
             1);
    QVERIFY(!QFile::exists(driveFile(QStringLiteral("tools/run.exe"))));

    // With a single copy in quarantine, the whole output is read as one JSON object describing it.
    QCOMPARE(run({QStringLiteral("--quarantine"), QStringLiteral("list"), QStringLiteral("--json")},
                 &out),
             0);
    const QJsonObject copy = QJsonDocument::fromJson(out).object();
    QCOMPARE(copy.value(QStringLiteral("digest")).toString().toLatin1(), md5(bad));
    const QJsonArray origins = copy.value(QStringLiteral("origins")).toArray();
    // The copy remembers one origin: where the file was and the name it was found under.
    QCOMPARE(origins.size(), 1);
    QCOMPARE(origins.first().toObject().value(QStringLiteral("path")).toString(),
             driveFile(QStringLiteral("tools/run.exe")));
    QCOMPARE(origins.first().toObject().value(QStringLiteral("name")).toString(),
             QStringLiteral("Demo.Restore"));

    // The digest is given in lower case, and the restore still finds the copy.
    const QString digest = QString::fromLatin1(md5(bad)).toLower();
    QCOMPARE(run({QStringLiteral("--quarantine"), QStringLiteral("restore"), digest}, &out), 0);
    // Restoring puts the original bytes back at their old path and removes the copy from
    // quarantine.
    QCOMPARE(readAll(driveFile(QStringLiteral("tools/run.exe"))), bad);
    QVERIFY(
        !QFile::exists(workFile(QStringLiteral("quarantine/")) + QString::fromLatin1(md5(bad))));
    // Nothing is left to restore.
    QCOMPARE(run({QStringLiteral("--quarantine"), QStringLiteral("restore"), digest}, &out), 1);
    QVERIFY2(out.contains("There is no copy"), out.constData());
}

// The whole plug-in road in a terminal: the set-up registers the product the
// drive holds, and the next scan starts it on the drive's root.
void TestHeadless::pluginsThenScan()
{
    // The suite's tweak program is linked into this case's suite folder for the --plugins run.
    QVERIFY(QFile::link(testsupport::suiteProgram(QStringLiteral("tweak")),
                        workFile(QStringLiteral("tweak"))));
    QVERIFY(QDir(m_work->path()).mkpath(QStringLiteral("plugins")));
    // The product entry: a line starting with @ gives the name, and the next line the command,
    // with [path] standing for the place to scan; both lines end in CRLF.
    QVERIFY(writeFile(workFile(QStringLiteral("AVSupport.dat")),
                      "@Fake Scanner\r\nfakescan --recursive [path]\r\n"));
    const QString record = workFile(QStringLiteral("fakescan.txt"));
    QVERIFY(writeScript(driveFile(QStringLiteral("bin/fakescan")),
                        "printf '%s\\n' \"$@\" > '" + QFile::encodeName(record) + "'\n"));
    const auto run = [&](const QStringList& arguments, QByteArray* out) {
        // The runs get an empty input, so --accept-all rather than typed answers must carry the
        // set-up.
        testsupport::ProgramStart how = testsupport::inSuiteFolder(m_work->path());
        how.input = QByteArray();
        const ProgramRun scanner = testsupport::runScanner(arguments, how);
        *out = scanner.out + scanner.err;
        return scanner.status;
    };
    QByteArray out;
    QCOMPARE(
        run({QStringLiteral("--plugins"), QStringLiteral("t:"), QStringLiteral("--accept-all")},
            &out),
        0);
    QVERIFY2(out.contains("Plugin Module Configuration Complete"), out.constData());
    const QByteArray program = QFile::encodeName(driveFile(QStringLiteral("bin/fakescan")));
    // The set-up writes the full path of the program found on the drive in place of its bare name
    // and keeps the [path] placeholder and the CRLF ending.
    QCOMPARE(readAll(workFile(QStringLiteral("plugins/commandline.dat"))),
             program + " --recursive [path]\r\n");
    QCOMPARE(readAll(workFile(QStringLiteral("plugins/status.dat"))), QByteArray("//enabled\r\n"));

    // A clean scan of t: still ends with 0 after it has started the plug-in.
    QCOMPARE(run({QStringLiteral("--scan"), QStringLiteral("t:")}, &out), 0);
    // Polled, because the plug-in may write its record after the scanner has exited; [path] became
    // the drive's root followed by a slash.
    QTRY_COMPARE(readAll(record), "--recursive\n" + QFile::encodeName(m_drive->path()) + "/\n");
}

void TestHeadless::progressLine_data()
{
    QTest::addColumn<bool>("walking");
    QTest::addColumn<int>("percent");
    QTest::addColumn<qint64>("files");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QByteArray>("line");
    // Walking false is shown as Initializing and walking true as Scanning; a file count of 1 takes
    // the singular, and counts get thousands commas.
    QTest::newRow("inventory, just begun") << false << 0 << qint64(1) << qint64(100) << 0.1
                                           << QByteArray("Initializing: 1 file, 100 B, 0%");
    // The line fits 3 GiB in 30 s giving 3072/30 = 102.4 MiB/s, and 25% reached in 30 s giving 30
    // × 75/25 = 90 s, or 1:30, left.
    QTest::newRow("inventory, rate and time left")
        << false << 25 << qint64(12345) << (qint64(3) << 30) << 30.0
        << QByteArray("Initializing: 12,345 files, 3.0 GiB, 102.4 MiB/s, 25%, about 1:30 left");
    // The line fits 1,000,000 files in 3600 s = 277.8 shown as 277 files/s, and 50% reached in
    // 3600 s leaving 3600 s, shown as 1:00:00.
    QTest::newRow("walk counts files per second")
        << true << 50 << qint64(1000000) << (qint64(5) << 20) << 3600.0
        << QByteArray("Scanning: 1,000,000 files, 5.0 MiB, 277 files/s, 50%, about 1:00:00 left");
    // 7 files in 2 s is 3.5, shown as 3 files/s; 2048 B shows as 2.0 KiB, and at 100% no time left
    // is shown.
    QTest::newRow("done, no time left")
        << true << 100 << qint64(7) << qint64(2048) << 2.0
        << QByteArray("Scanning: 7 files, 2.0 KiB, 3 files/s, 100%");
}

void TestHeadless::progressLine()
{
    QFETCH(bool, walking);
    QFETCH(int, percent);
    QFETCH(qint64, files);
    QFETCH(qint64, bytes);
    QFETCH(double, seconds);
    QFETCH(QByteArray, line);
    // Only the four fields are set; the elapsed seconds go to progressLine as a separate argument.
    scanner::ScanProgress progress;
    progress.walking = walking;
    progress.percent = percent;
    progress.files = files;
    progress.bytes = bytes;
    QCOMPARE(scanner::progressLine(progress, seconds), line);
}

// On a terminal the headless scan keeps one progress line on standard
// error, rewritten in place, and takes it away before other output and at
// the end. (Redirected, standard error stays empty: see headless().)
void TestHeadless::headlessProgressOnTerminal()
{
    const QByteArray bad = "found on a terminal";
    const QByteArray digest = md5(bad);
    QVERIFY(writeFile(driveFile(QStringLiteral("bad.exe")), bad));
    QVERIFY(writeFile(driveFile(QStringLiteral("good.exe")), "clean"));
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Tty\n");

    // script(1) runs the scan with a terminal for all three standard files.
    const QString command =
        QStringLiteral("'%1' --scan '%2'")
            .arg(testsupport::suiteProgram(QStringLiteral("scanner")), m_drive->path());
    // script gives the scanner a terminal: -q drops script's own messages, -e passes on the
    // child's exit code, -f flushes as output comes, -c runs the command, and /dev/null discards
    // the typescript.
    const ProgramRun terminal = testsupport::runProgram(
        QStringLiteral("script"), {QStringLiteral("-qefc"), command, QStringLiteral("/dev/null")},
        testsupport::inSuiteFolder(m_work->path()));
    // Both of the scanner's output streams reach the terminal, so they arrive here mixed in one
    // stream.
    const QByteArray& out = terminal.out;
    QCOMPARE(terminal.status, 1);
    // Each progress line begins with a carriage return, so it overwrites the previous one in
    // place.
    QVERIFY2(out.contains("\rInitializing: "), out.constData());
    QVERIFY2(out.contains("\rScanning: "), out.constData());
    const qsizetype finding = out.indexOf("is infected with Demo.Tty");
    QVERIFY2(finding > 0, out.constData());
    // The progress line was cleared before the finding was written...
    QVERIFY(out.lastIndexOf("\r\x1b[K", finding) > out.lastIndexOf("Scanning: ", finding));
    // ...and is gone at the end.
    QVERIFY(out.lastIndexOf("\r\x1b[K") > out.lastIndexOf("Scanning: "));
}

void TestHeadless::windowDrive_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("letter"); // empty: refused
    QTest::addColumn<bool>("added");
    // Drive texts come back as given and are never added.
    QTest::newRow("drive text, listed") << QStringLiteral("t:") << QStringLiteral("t:") << false;
    // Passed over by the window, as it always was.
    QTest::newRow("drive text, unlisted") << QStringLiteral("q:") << QStringLiteral("q:") << false;
    // The drive folder, a link to it and the same path with a trailing slash all select t:, the
    // table entry whose root it is.
    QTest::newRow("a drive's root") << QStringLiteral("DRIVE") << QStringLiteral("t:") << false;
    QTest::newRow("a drive's root, through a link")
        << QStringLiteral("LINK") << QStringLiteral("t:") << false;
    QTest::newRow("a drive's root with a trailing slash")
        << QStringLiteral("DRIVE/") << QStringLiteral("t:") << false;
    // A folder that is no drive root gets the letter z: and is added as a drive.
    QTest::newRow("a folder below a root")
        << QStringLiteral("DRIVE/sub") << QStringLiteral("z:") << true;
    // A file and a missing path are both refused, with the reason checked by windowDrive.
    QTest::newRow("a file") << QStringLiteral("DRIVE/sub/bad.exe") << QString() << false;
    QTest::newRow("nothing there") << QStringLiteral("DRIVE/none") << QString() << false;
}

// What --drive selects in the window.
void TestHeadless::windowDrive()
{
    QFETCH(QString, value);
    QFETCH(QString, letter);
    QFETCH(bool, added);
    QVERIFY(writeFile(driveFile(QStringLiteral("sub/bad.exe")), "x"));
    // A separate temporary folder holds the link, so it is not inside the drive it points to.
    QTemporaryDir links;
    QVERIFY(QFile::link(m_drive->path(), links.filePath(QStringLiteral("drive"))));
    value.replace(QStringLiteral("DRIVE"), m_drive->path());
    value.replace(QStringLiteral("LINK"), links.filePath(QStringLiteral("drive")));
    const QList<platform::Drive> table{{QStringLiteral("c:"), "/"},
                                       {QStringLiteral("t:"), QFile::encodeName(m_drive->path())}};
    QString why;
    // chooseWindowDrive fills why only on refusal, which is when the reason is checked.
    const auto choice = scanner::chooseWindowDrive(value, table, &why);
    QCOMPARE(choice.has_value(), !letter.isEmpty());
    if (!choice) {
        QVERIFY2(
            why.endsWith(QStringLiteral(" is neither a drive text (such as c:) nor a folder.")),
            qPrintable(why));
        return;
    }
    QCOMPARE(choice->drive.letter, letter);
    QCOMPARE(choice->added, added);
    if (added)
        QCOMPARE(choice->drive.root, QFile::encodeName(QFileInfo(value).canonicalFilePath()));
}

void TestHeadless::waitForTheLock_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("meanwhile"); // "release", "SIGTERM" or nothing, once it waits
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("said"); // part of standard error
    QTest::addColumn<bool>("waited");
    const QString wait = QStringLiteral("--wait-lock");
    const QByteArray busy = "Another scan or plug-in set-up is running in this folder";
    // Without the option, or with 0, the scanner gives up at once with exit code 2 and never says
    // that it is waiting.
    QTest::newRow("without --wait-lock: at once")
        << QStringList{} << QString() << 2 << busy << false;
    QTest::newRow("--wait-lock 0: at once")
        << QStringList{wait, QStringLiteral("0")} << QString() << 2 << busy << false;
    // The test also checks that at least one second passed before the run gave up.
    QTest::newRow("a short wait runs out")
        << QStringList{wait, QStringLiteral("1")} << QString() << 2 << busy << true;
    // Once the test's lock is released during a 600-second wait, the scan runs and finds bad.exe,
    // ending with 1; the empty text checks nothing.
    QTest::newRow("the other scan ends during the wait")
        << QStringList{wait, QStringLiteral("600")} << QStringLiteral("release") << 1
        << QByteArray() << true;
    QTest::newRow("SIGTERM ends the wait")
        << QStringList{wait, QStringLiteral("600")} << QStringLiteral("SIGTERM") << 2
        << QByteArray("The scan was cancelled by SIGTERM while it waited for the other scan")
        << true;
    // A value that is not a whole number is refused with exit code 2 before any wait.
    QTest::newRow("no number") << QStringList{wait, QStringLiteral("soon")} << QString() << 2
                               << QByteArray(
                                      "scanner: --wait-lock takes a whole number of at least 0")
                               << false;
}

// A scheduled scan that meets a running one: the test holds the suite lock
// through the platform's own lock, as another scan would, while a real
// scanner process starts.
void TestHeadless::waitForTheLock()
{
    QFETCH(QStringList, options);
    QFETCH(QString, meanwhile);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, said);
    QFETCH(bool, waited);
    const QByteArray bad = "found after the wait";
    const QByteArray digest = md5(bad);
    QVERIFY(writeFile(driveFile(QStringLiteral("bad.exe")), bad));
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Waited\n");
    // Held through unique_ptr so the release row can drop the lock while the scanner waits.
    auto other = std::make_unique<platform::SuiteLock>();
    QString error;
    // The test must hold the lock before the scanner starts, or no row could meet a busy folder.
    QVERIFY2(other->tryLock(&error), qPrintable(error));

    const QByteArray waiting = "Another scan is running in this folder; waiting up to ";
    // QProcess is used directly, not runHeadless, so standard error can be read and the process
    // signalled while it is still running.
    QProcess scanner;
    scanner.setProcessEnvironment(testsupport::environmentWithoutDisplay());
    scanner.setWorkingDirectory(m_work->path());
    // The clock starts before the process, so the elapsed time covers the whole wait.
    QElapsedTimer clock;
    clock.start();
    scanner.start(testsupport::suiteProgram(QStringLiteral("scanner")),
                  QStringList{QStringLiteral("--scan"), m_drive->path()} + options);
    QVERIFY(scanner.waitForStarted());
    QByteArray err;
    if (!meanwhile.isEmpty()) {
        // readAllStandardError drains what it returns, so the text is gathered in err and polled
        // until the waiting message appears; only then is the lock released or SIGTERM sent.
        QTRY_VERIFY2((err += scanner.readAllStandardError()).contains(waiting), err.constData());
        if (meanwhile == u"release")
            other.reset();
        else
            QVERIFY(::kill(pid_t(scanner.processId()), SIGTERM) == 0);
    }
    // Bounded, so a scanner that never finishes fails the case instead of hanging it.
    QVERIFY(scanner.waitForFinished(60000));
    // Whatever arrived after the loop is added, so err holds all of standard error.
    err += scanner.readAllStandardError();
    const QByteArray out = scanner.readAllStandardOutput();
    QCOMPARE(scanner.exitStatus(), QProcess::NormalExit);
    QVERIFY2(scanner.exitCode() == exitCode, (out + err).constData());
    QVERIFY2(err.contains(said), err.constData());
    // The waiting message appears once in the rows that wait and never in the others.
    QCOMPARE(err.count(waiting), waited ? 1 : 0);
    // QStringList::contains compares whole elements, so this holds only for the row with
    // --wait-lock 1, not for 0, 600 or soon.
    if (options.contains(QStringLiteral("1")))
        QVERIFY(clock.elapsed() >= 1000);
    // Only a scan that got the lock touched the working files.
    QCOMPARE(out.contains("is infected with Demo.Waited"), exitCode == 1);
    QCOMPARE(QFile::exists(workFile(QStringLiteral("md5hash.map"))), exitCode == 1);
}

void TestHeadless::journalFields_data()
{
    QTest::addColumn<scanner::PaneEntry>("entry");
    // The expected journal fields in the order journalFields returns them.
    QTest::addColumn<QByteArrayList>("fields"); // NAME=value, in order
    const QByteArray finding = scanner::JournalFindingId;
    const QByteArray digest = "44D88612FEA8A8F36DE82E1278ABB02F";

    // The parts are the check, the path, the digest and the name; action and record are set
    // afterwards.
    scanner::Finding blacklisted =
        scanner::Finding::of(scanner::Check::Blacklist, "/d/x.exe", digest, "Demo.Name");
    blacklisted.action = "copied";
    blacklisted.record = "17";
    // The pane text's CRLF ending is dropped in MESSAGE; the record set above appears as
    // OVREL_RECORD.
    QTest::newRow("blacklist, copied, with its record")
        << scanner::PaneEntry::found(blacklisted,
                                     digest + "/d/x.exe is infected with Demo.Name\r\n")
        << QByteArrayList{"MESSAGE_ID=" + finding,
                          "MESSAGE=" + digest + "/d/x.exe is infected with Demo.Name",
                          "PRIORITY=4",
                          "OVREL_PATH=/d/x.exe",
                          "OVREL_DIGEST=" + digest,
                          "OVREL_CHECK=blacklist",
                          "OVREL_NAME=Demo.Name",
                          "OVREL_ACTION=copied",
                          "OVREL_RECORD=17"};
    // A file name is outside input: it stays one field's value, whatever it
    // holds, and adds no field of its own.
    const QByteArray hostile = "/d/a\nPRIORITY=0\nOVREL_ACTION=deleted\n=b.exe";
    // Without a digest the fields include no OVREL_DIGEST, and without a pane text MESSAGE is
    // built from the path and the name; with no action set, the action is none.
    scanner::Finding named =
        scanner::Finding::of(scanner::Check::ParentalControl, hostile, {}, "word=\nMESSAGE_ID=0");
    QTest::newRow("line feeds and '=' in a path and a name")
        << scanner::PaneEntry::found(named)
        << QByteArrayList{"MESSAGE_ID=" + finding,
                          "MESSAGE=" + hostile + ": parental finding word=\nMESSAGE_ID=0",
                          "PRIORITY=4",
                          "OVREL_PATH=" + hostile,
                          "OVREL_CHECK=parental",
                          "OVREL_NAME=word=\nMESSAGE_ID=0",
                          "OVREL_ACTION=none"};
    // Here the pane text "line\n" becomes MESSAGE without its line feed, and the check is named
    // install-path.
    QTest::newRow("install path")
        << scanner::PaneEntry::found(
               scanner::Finding::of(scanner::Check::InstallPath, "/d/p", {}, "/d"), "line\n")
        << QByteArrayList{
               "MESSAGE_ID=" + finding,    "MESSAGE=line",  "PRIORITY=4",       "OVREL_PATH=/d/p",
               "OVREL_CHECK=install-path", "OVREL_NAME=/d", "OVREL_ACTION=none"};
    // A not-scanned entry has its own message id and carries a reason but no check, name or
    // action.
    scanner::PaneEntry notScanned;
    notScanned.kind = scanner::PaneEntry::Kind::NotScanned;
    notScanned.text = "/d/pipe.exe was not scanned: it is not a regular file\n";
    notScanned.path = "/d/pipe.exe";
    notScanned.reason = QStringLiteral("it is not a regular file");
    QTest::newRow("a file not scanned")
        << notScanned
        << QByteArrayList{"MESSAGE_ID=" + QByteArray(scanner::JournalNotScannedId),
                          "MESSAGE=/d/pipe.exe was not scanned: it is not a regular file",
                          "PRIORITY=4", "OVREL_PATH=/d/pipe.exe",
                          "OVREL_REASON=it is not a regular file"};
    // A note yields no fields at all.
    QTest::newRow("a note is not sent")
        << scanner::PaneEntry::note("Plug-in command line 1 was not started\n") << QByteArrayList{};
}

void TestHeadless::journalFields()
{
    QFETCH(scanner::PaneEntry, entry);
    QFETCH(QByteArrayList, fields);
    QByteArrayList built;
    for (const platform::JournalField& field : scanner::journalFields(entry)) {
        // Every field name must be non-empty and use only capital letters, digits and underscores,
        // whatever the entry holds.
        QVERIFY(!field.name.isEmpty());
        for (const char c : field.name)
            QVERIFY((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
        // Joined as NAME=value so the whole list can be compared in order with the row.
        built << field.name + '=' + field.value;
    }
    QCOMPARE(built, fields);
}

// A scan with --journal: where a journal runs, its finding is there with its
// fields; where none does, the scan goes on as without the option.
void TestHeadless::journalOfAScan()
{
    const QByteArray bad = "journal finding";
    const QByteArray digest = md5(bad);
    QVERIFY(writeFile(driveFile(QStringLiteral("bad.exe")), bad));
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Demo.Journal\n");
    // --journal does not change the result: the finding is printed and the exit code is 1.
    const ProgramRun run =
        runHeadless({QStringLiteral("--scan"), m_drive->path(), QStringLiteral("--journal")});
    QCOMPARE(run.status, 1);
    QVERIFY(run.out.contains("is infected with Demo.Journal"));
    // The canonical path to bad.exe, by which the journal query below selects the entry.
    const QByteArray path =
        QFile::encodeName(QDir(m_drive->path()).canonicalPath() + QStringLiteral("/bad.exe"));
    // A journal is taken to be running only when its socket exists and journalctl can be found.
    const bool journalRuns =
        QFileInfo::exists(QStringLiteral("/run/systemd/journal/socket")) &&
        !QStandardPaths::findExecutable(QStringLiteral("journalctl")).isEmpty();
    // Without a journal, --journal must still leave standard error empty before the case is
    // skipped.
    if (!journalRuns) {
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        QSKIP("no journal runs here to read the entries back from");
    }
    QVERIFY2(run.err.isEmpty(), run.err.constData());
    // Selects entries by the finding message id and by this file's path, printed as one JSON
    // object per line.
    const auto query = [&] {
        QProcess journalctl;
        journalctl.start(QStringLiteral("journalctl"),
                         {QStringLiteral("--output=json"),
                          QStringLiteral("MESSAGE_ID=") + QLatin1String(scanner::JournalFindingId),
                          QStringLiteral("OVREL_PATH=") + QFile::decodeName(path)});
        journalctl.waitForFinished(30000);
        return journalctl.readAllStandardOutput();
    };
    QByteArray found;
    // Polled, because the entry may reach the journal some time after the scan has ended.
    QTRY_VERIFY((found = query()).contains("Demo.Journal"));
    // Only the first matching entry is checked.
    const QJsonObject entry = QJsonDocument::fromJson(found.split('\n').first()).object();
    QCOMPARE(entry.value(QStringLiteral("OVREL_CHECK")).toString(), QStringLiteral("blacklist"));
    QCOMPARE(entry.value(QStringLiteral("OVREL_NAME")).toString(), QStringLiteral("Demo.Journal"));
    QCOMPARE(entry.value(QStringLiteral("OVREL_DIGEST")).toString(), QString::fromLatin1(digest));
    QCOMPARE(entry.value(QStringLiteral("OVREL_ACTION")).toString(), QStringLiteral("copied"));
    // PRIORITY is stored as the text 4, as in journalFields' expected rows.
    QCOMPARE(entry.value(QStringLiteral("PRIORITY")).toString(), QStringLiteral("4"));
}

// QTEST_GUILESS_MAIN runs the cases under a QCoreApplication, with no GUI application.
QTEST_GUILESS_MAIN(TestHeadless)
#include "tst_headless.moc"
