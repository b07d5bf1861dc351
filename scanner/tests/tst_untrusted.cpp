// What a scan makes of what others control, end to end: the answers of the
// reputation server (a real one on 127.0.0.1) and the names of the files on
// the scanned drive (listed by the real command interpreter). Neither may let
// a known-bad file pass as clean.

#include "scanner/engine/inventory.h"
#include "scanner/engine/scan.h"
#include "testsupport/httptestserver.h"
#include "testsupport/programs.h"
#include "testsupport/scanfolder.h"
#include "testsupport/testfiles.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using testsupport::bucketOf;
using testsupport::md5;
using testsupport::ProgramRun;
using testsupport::writeFile;

namespace {

// Event sink for a scan run in this process. It keeps the pane text (emptied on paneCleared) and
// the failure reasons, and never asks to cancel, so the engine runs to its end.
class Recorder : public scanner::ScanEvents
{
public:
    void statusText(const QString&) override {}
    void currentFile(const QByteArray&) override {}
    void progress(int) override {}
    void paneCleared() override { pane.clear(); }
    void paneText(const QByteArray& text) override { pane += text; }
    void failure(const QString& reason) override { failures << reason; }
    bool cancelRequested() override { return false; }

    QByteArray pane;
    QStringList failures;
};

// Returns size bytes, each from 0 to 255, drawn from a generator seeded with seed, so each row's
// body is the same on every run and differs from row to row.
QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    for (char& c : bytes)
        c = char(rng.bounded(256));
    return bytes;
}

} // namespace

class TestUntrusted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void bucketAnswerThatIsNoList_data();
    void bucketAnswerThatIsNoList();
    void namesWithLineBreaks();
    void namesWithLineBreaksHeadless();
    void leftOutReport_data();
    void leftOutReport();

private:
    QString workFile(const QString& name) const { return m_work->filePath(name); }
    // The raw byte name goes through QFile::decodeName so that names holding LF, CR or tab can be
    // created under the drive folder.
    QString driveFile(const QByteArray& name) const
    {
        return m_drive->path() + QLatin1Char('/') + QFile::decodeName(name);
    }
    ProgramRun runHeadless(QStringList arguments);

    // Restored in cleanup, because init makes the work folder the current directory.
    QString m_startDir;
    std::unique_ptr<QTemporaryDir> m_work;
    std::unique_ptr<QTemporaryDir> m_drive;
    std::unique_ptr<testsupport::HttpTestServer> m_server;
};

void TestUntrusted::initTestCase()
{
    m_startDir = QDir::currentPath();
    // Stops the whole test case if OVREL_SUITE_DIR is unset or empty.
    QVERIFY(!qEnvironmentVariableIsEmpty("OVREL_SUITE_DIR"));
}

void TestUntrusted::init()
{
    // Each test gets a fresh work folder, drive folder and server. Assigning a new QTemporaryDir
    // deletes the previous one, which removes its folder.
    m_work = std::make_unique<QTemporaryDir>();
    m_drive = std::make_unique<QTemporaryDir>();
    m_server = std::make_unique<testsupport::HttpTestServer>();
    QVERIFY(testsupport::makeScanFolder(m_work->path(), m_drive->path(), m_server->baseUrl(),
                                        ".exe.com"));
    QVERIFY(QDir::setCurrent(m_work->path()));
    m_server->setBody("blacklist/0/0000", "\n");
}

void TestUntrusted::cleanup()
{
    QDir::setCurrent(m_startDir);
    m_server.reset();
}

ProgramRun TestUntrusted::runHeadless(QStringList arguments)
{
    // FOLDER stands in the argument lists for the drive path, which is known only after init.
    arguments.replaceInStrings(QStringLiteral("FOLDER"), m_drive->path());
    return testsupport::runScanner(arguments, testsupport::inSuiteFolder(m_work->path()));
}

// The probe is answered as it should be; the buckets answer 200 with what is
// no list at all. Searched for the tail, such an answer passes every file.
void TestUntrusted::bucketAnswerThatIsNoList_data()
{
    QTest::addColumn<QByteArray>("whitelist"); // the whitelist bucket's 200 body
    QTest::addColumn<QByteArray>("blacklist"); // the blacklist bucket's 200 body
    QTest::addColumn<bool>("ignoreWhitelist");
    QTest::addColumn<QByteArray>("failing"); // the list whose lookup fails

    // A list line is the digest without its first five characters, followed by a name, as in the
    // third row's blacklist body.
    const QByteArray tail = md5(testsupport::publishedTestFile()).mid(5);
    QTest::newRow("both buckets noise")
        << noise(300, 1) << noise(300, 2) << false << QByteArray("blacklist");
    QTest::newRow("blacklist noise, whitelist ignored")
        << QByteArray() << noise(300, 3) << true << QByteArray("blacklist");
    QTest::newRow("blacklist names it, whitelist noise") << noise(300, 4) << tail + "Test-File\n"
                                                         << false << QByteArray("whitelist");
}

void TestUntrusted::bucketAnswerThatIsNoList()
{
    QFETCH(QByteArray, whitelist);
    QFETCH(QByteArray, blacklist);
    QFETCH(bool, ignoreWhitelist);
    QFETCH(QByteArray, failing);

    const QByteArray digest = md5(testsupport::publishedTestFile());
    QVERIFY(writeFile(driveFile("test.exe"), testsupport::publishedTestFile()));
    m_server->setBody("whitelist/" + bucketOf(digest), whitelist);
    m_server->setBody("blacklist/" + bucketOf(digest), blacklist);

    QStringList arguments{QStringLiteral("--scan"), QStringLiteral("FOLDER"),
                          QStringLiteral("--delete")};
    if (ignoreWhitelist)
        arguments << QStringLiteral("--ignore-whitelist");
    const ProgramRun run = runHeadless(arguments);
    // A failed lookup must end with status 2, name the server and keep the file in place even with
    // --delete.
    QCOMPARE(run.status, 2);
    QVERIFY2(run.err.contains(m_server->baseUrl().toUtf8()), run.err.constData());
    QVERIFY2(run.err.contains("is no reputation list"), run.err.constData());
    QVERIFY(QFile::exists(driveFile("test.exe")));
    // Tried once more, as any failed lookup is.
    QCOMPARE(m_server->paths().count('/' + failing + '/' + bucketOf(digest)), 2);
}

// A name holding a line break cannot be one line of the listing: every file it
// keeps out of the scan is named in the pane and counted as not scanned.
void TestUntrusted::namesWithLineBreaks()
{
    const QByteArray bad = testsupport::publishedTestFile();
    QVERIFY(writeFile(driveFile("evil\nname.exe"), bad));
    QVERIFY(writeFile(driveFile("cr\rname.com"), bad));
    // This is a backslash, LF and tab; the pane is expected to show them as \\, \n and \x09.
    QVERIFY(writeFile(driveFile("back\\slash\n\t.exe"), bad));
    QVERIFY(writeFile(driveFile("dir\nx/inner.exe"), bad));
    QVERIFY(writeFile(driveFile("dir\nx/deeper/also.exe"), bad));
    // Files with no line break in their own name, kept out only by a folder name, get the second
    // wording. The two .txt files must not appear in the pane at all.
    QVERIFY(writeFile(driveFile("dir\nx/notes.txt"), "text"));
    QVERIFY(writeFile(driveFile("notes\n.txt"), "text"));
    // A folder is no file, whatever its name.
    QVERIFY(QDir().mkpath(driveFile("tools\n.exe")));
    QVERIFY(writeFile(driveFile("good.exe"), "clean"));
    const QByteArray digest = md5(bad);
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Test-File\n");

    Recorder events;
    scanner::ScanRequest request;
    request.drive = {QStringLiteral("t:"), QFile::encodeName(m_drive->path())};
    request.serverBaseUrl = m_server->baseUrl();
    request.options.ignoreWhitelist = true;
    scanner::ScanEngine engine(events);
    const scanner::ScanOutcome outcome = engine.run(request);

    QCOMPARE(outcome.result, scanner::ScanResult::Complete);
    const QByteArray root = QFile::encodeName(m_drive->path());
    const QList<QByteArray> expected{
        root + "/evil\\nname.exe was not scanned: its name holds a line break\n",
        root + "/cr\\rname.com was not scanned: its name holds a line break\n",
        root + "/back\\\\slash\\n\\x09.exe was not scanned: its name holds a line break\n",
        root + "/dir\\nx/inner.exe was not scanned: the name of a folder on its path holds a "
               "line break\n",
        root + "/dir\\nx/deeper/also.exe was not scanned: the name of a folder on its path "
               "holds a line break\n",
    };
    for (const QByteArray& line : expected)
        QVERIFY2(events.pane.contains(line), events.pane.constData());
    // The count equals the five listed lines, so no other file is counted as not scanned.
    QCOMPARE(outcome.notScanned, int(expected.size()));
    QVERIFY2(!events.pane.contains("notes"), events.pane.constData());
    QVERIFY2(!events.pane.contains("tools"), events.pane.constData());
    // Every copy of the blacklisted file was left out and good.exe holds other bytes, so there are
    // no findings.
    QCOMPARE(outcome.findings, 0);
}

// Headless, the files left out make the exit status 2 and --delete touches
// none of them.
void TestUntrusted::namesWithLineBreaksHeadless()
{
    const QByteArray bad = testsupport::publishedTestFile();
    QVERIFY(writeFile(driveFile("evil\nname.exe"), bad));
    QVERIFY(writeFile(driveFile("dir\nx/inner.exe"), bad));
    const QByteArray digest = md5(bad);
    m_server->setBody("blacklist/" + bucketOf(digest), digest.mid(5) + "Test-File\n");

    const ProgramRun run = runHeadless(
        {QStringLiteral("--scan"), QStringLiteral("FOLDER"), QStringLiteral("--delete")});
    // The pane lines go to stdout and the count goes to stderr. Both files must still exist
    // despite --delete and a blacklist naming their digest.
    QCOMPARE(run.status, 2);
    QVERIFY2(run.out.contains("evil\\nname.exe was not scanned: its name holds a line break"),
             run.out.constData());
    QVERIFY2(run.out.contains("inner.exe was not scanned"), run.out.constData());
    QVERIFY2(run.err.contains("2 files could not be scanned"), run.err.constData());
    QVERIFY(QFile::exists(driveFile("evil\nname.exe")));
    QVERIFY(QFile::exists(driveFile("dir\nx/inner.exe")));
}

void TestUntrusted::leftOutReport_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("isReport");
    QTest::addColumn<QByteArray>("path");

    // Escapes that must decode are \\, \r, \n and \x followed by two lower-case hex digits. Any
    // other escape, a cut-short one, a trailing backslash or an empty path must reject the whole
    // line.
    const QByteArray prefix = "batchrun: left out, its path holds a line break: ";
    QTest::newRow("line feed") << prefix + "/d/a\\nb.exe" << true << QByteArray("/d/a\nb.exe");
    // The escaped path decodes to /d/ followed by a backslash, CR, LF, 0x01 and 0x7f.
    QTest::newRow("every escape") << prefix + "/d/\\\\\\r\\n\\x01\\x7f" << true
                                  << QByteArray("/d/\\\r\n\x01\x7f");
    QTest::newRow("other report") << QByteArray("batchrun: passed over folder /d/x: denied")
                                  << false << QByteArray();
    QTest::newRow("unknown escape") << prefix + "/d/\\t" << false << QByteArray();
    QTest::newRow("upper-case hex digits") << prefix + "/d/\\x0A" << false << QByteArray();
    QTest::newRow("cut-short escape") << prefix + "/d/\\x0" << false << QByteArray();
    QTest::newRow("lone backslash at the end") << prefix + "/d/\\" << false << QByteArray();
    QTest::newRow("no path") << prefix << false << QByteArray();
}

void TestUntrusted::leftOutReport()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, isReport);
    QFETCH(QByteArray, path);
    const std::optional<scanner::LeftOutEntry> entry = scanner::leftOutEntry(line);
    QCOMPARE(entry.has_value(), isReport);
    if (entry) {
        QCOMPARE(entry->path, path);
        // shown must be the escaped path exactly as it ends the line.
        QVERIFY(line.endsWith(entry->shown));
    }
}

QTEST_GUILESS_MAIN(TestUntrusted)
#include "tst_untrusted.moc"
