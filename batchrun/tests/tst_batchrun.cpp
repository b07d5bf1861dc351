// The listing interpreter, always run as a real child process on real trees in
// a temporary folder; the drive under test is "t:", given in the working
// directory's settings.ini.

#include "testsupport/removetree.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Thirty seconds for each child run; past that the child is killed and RunResult.finished stays
// false, which each test checks first.
constexpr int RunTimeoutMs = 30000;

// finished is false when the child did not start or ran past the timeout. exitCode is -1 unless
// the child exited normally. errors holds the child's standard error.
struct RunResult
{
    bool finished = false;
    int exitCode = -1;
    QByteArray errors;
};

// Creates or truncates the file with mode 0644 and writes content in a single write. It is true
// only when every byte was written and the close succeeded; empty content gives an empty file.
bool makeFile(const QByteArray& path, const QByteArray& content = {})
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, content.constData(), content.size()) == content.size();
    return ::close(fd) == 0 && ok;
}

// Fails when the path already exists, so a fixture cannot silently reuse a folder.
bool makeDir(const QByteArray& path)
{
    return ::mkdir(path.constData(), 0755) == 0;
}

// The target need not exist, and a relative target such as "." or ".." is resolved from the link's
// own folder when the link is followed.
bool makeLink(const QByteArray& target, const QByteArray& path)
{
    return ::symlink(target.constData(), path.constData()) == 0;
}

QString batchrunPath()
{
    // ctest names the suite folder; run by hand, the test finds it beside its
    // own folder in the build tree.
    const QString suite = qEnvironmentVariable("OVREL_SUITE_DIR");
    return (suite.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/../suite")
                            : suite) +
           QStringLiteral("/batchrun");
}

} // namespace

// init gives every test a fresh temporary folder. Its "fx" folder is the root of drive t:, and its
// "work" folder is the child's working directory, where the batch, settings.ini and the output
// files live.
class TestBatchrun : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void listsHostileTree();
    void selectsByPatternAndSwitches_data();
    void selectsByPatternAndSwitches();
    void acceptsUsualSpellings_data();
    void acceptsUsualSpellings();
    void redirectionTruncatesOrAppends_data();
    void redirectionTruncatesOrAppends();
    void completionMarkFollowsCompleteListing();
    void kindsBesideTheListing_data();
    void kindsBesideTheListing();
    void refusesAnythingElse_data();
    void refusesAnythingElse();
    void failedLineStillLeavesItsFile_data();
    void failedLineStillLeavesItsFile();
    void passesOverUnreadableFolder();
    void staysOnRootFileSystem();
    void deepTreeNeedsNoDeepStack();
    void givenDriveIsListedAsItIs_data();
    void givenDriveIsListedAsItIs();
    void rootWithLineBreakIsRefused();
    void usageErrors_data();
    void usageErrors();

private:
    // Paths are kept as bytes through QFile::encodeName, so fixture names holding CR, LF or bytes
    // that are not UTF-8 reach the system calls unchanged.
    QByteArray root() const { return QFile::encodeName(m_dir->path()) + "/fx"; }
    QByteArray work() const { return QFile::encodeName(m_dir->path()) + "/work"; }
    QByteArray inRoot(const QByteArray& relative) const { return root() + '/' + relative; }
    QByteArray inWork(const QByteArray& relative) const { return work() + '/' + relative; }
    // One CR LF line per path below the drive root.
    QByteArray listing(const QList<QByteArray>& relatives) const;
    // Gives "<missing>" when the file cannot be opened, so a test can tell an absent file from an
    // empty one.
    QByteArray readWork(const QByteArray& name) const;
    bool makePatternTree() const;
    // Writes batch as work/run.bat and runs the interpreter on it. With asNobody, the child drops
    // to another account first.
    RunResult run(const QByteArray& batch, bool asNobody = false) const;
    // A stackLimit of 0 leaves the child's stack limit as it is.
    RunResult runArguments(const QStringList& arguments, bool asNobody = false,
                           rlim_t stackLimit = 0) const;

    std::unique_ptr<QTemporaryDir> m_dir;
};

// Fails at once when the interpreter binary is absent. settings.ini maps t to fx and m to a folder
// that is never created, which the "drive root missing" case uses.
void TestBatchrun::init()
{
    QVERIFY2(QFile::exists(batchrunPath()), qPrintable(batchrunPath()));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(makeDir(root()));
    QVERIFY(makeDir(work()));
    QVERIFY(makeFile(inWork("settings.ini"),
                     "[General]\nServerBaseUrl=http://127.0.0.1:9/\n\n[Drives]\nt=" + root() +
                         "\nm=" + QFile::encodeName(m_dir->path()) + "/missing\n"));
}

// Restores owner access recursively first, since passesOverUnreadableFolder leaves a folder with
// mode 0 that removeTree could not enter.
void TestBatchrun::cleanup()
{
    // A test may leave a folder locked, or names that are not UTF-8, which
    // the temporary folder cannot remove by their decoded names; the folder
    // must still go.
    if (m_dir) {
        QProcess::execute(QStringLiteral("chmod"),
                          {QStringLiteral("-R"), QStringLiteral("u+rwx"), m_dir->path()});
        QString error;
        QVERIFY2(testsupport::removeTree(QFile::encodeName(m_dir->path()), &error),
                 qPrintable(error));
    }
    m_dir.reset();
}

// Mirrors the interpreter's output: each relative path becomes root plus "/" plus the path, ended
// by CR LF, in the order given. Callers must therefore give the names in byte order, folders
// before their contents.
QByteArray TestBatchrun::listing(const QList<QByteArray>& relatives) const
{
    QByteArray out;
    for (const QByteArray& r : relatives)
        out += inRoot(r) + "\r\n";
    return out;
}

// Decodes the name for QFile, because readWork takes it as bytes.
QByteArray TestBatchrun::readWork(const QByteArray& name) const
{
    QFile file(QFile::decodeName(inWork(name)));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("<missing>");
    return file.readAll();
}

// Mixed-case extensions, a name with two dots, one with no dot, a hidden file, a hidden folder
// holding an .exe, and a visible subfolder. Together they separate the effects of the pattern, /a
// and /s.
bool TestBatchrun::makePatternTree() const
{
    return makeFile(inRoot("a.txt")) && makeFile(inRoot("B.EXE")) &&
           makeFile(inRoot("c.exe.bak")) && makeFile(inRoot("noext")) &&
           makeFile(inRoot(".hidden.exe")) && makeDir(inRoot("sub")) &&
           makeFile(inRoot("sub/d.exe")) && makeFile(inRoot("sub/E.Exe")) &&
           makeDir(inRoot(".cache")) && makeFile(inRoot(".cache/f.exe"));
}

// A batch that cannot be written yields a default RunResult, whose finished flag is false.
RunResult TestBatchrun::run(const QByteArray& batch, bool asNobody) const
{
    if (!makeFile(inWork("run.bat"), batch))
        return {};
    return runArguments({QStringLiteral("run.bat")}, asNobody);
}

RunResult TestBatchrun::runArguments(const QStringList& arguments, bool asNobody,
                                     rlim_t stackLimit) const
{
    QProcess process;
    process.setWorkingDirectory(QFile::decodeName(work()));
    process.setProgram(batchrunPath());
    process.setArguments(arguments);
    // Runs in the child before the interpreter starts. The supplementary groups and the group are
    // dropped before the user id, since after setuid the process could no longer change them. Exit
    // 126 makes a failed drop show as an exit code rather than as a run with too much access.
    process.setChildProcessModifier([asNobody, stackLimit] {
        if (asNobody &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(126);
        // Soft and hard limit are both set, so the interpreter cannot raise its stack back.
        const struct rlimit stack = {stackLimit, stackLimit};
        if (stackLimit != 0 && ::setrlimit(RLIMIT_STACK, &stack) != 0)
            ::_exit(126);
    });
    process.start();
    RunResult result;
    // A child that never started leaves finished false and exitCode -1.
    if (!process.waitForStarted())
        return result;
    result.finished = process.waitForFinished(RunTimeoutMs);
    // Kills a child that ran past the timeout and waits for it, so no interpreter outlives the
    // test.
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    // A crash or a kill counts as -1, never as an exit code.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.errors = process.readAllStandardError();
    return result;
}

// Builds a root holding every kind of entry that could mislead a walk: hidden names, a FIFO, links
// that loop back to the root or lead outside it, and names with CR, LF or bytes that are not
// UTF-8.
void TestBatchrun::listsHostileTree()
{
    const QByteArray outside = QFile::encodeName(m_dir->path()) + "/outside";
    QVERIFY(makeDir(outside));
    QVERIFY(makeFile(outside + "/secret.txt"));

    QVERIFY(makeFile(inRoot(".hidden")));
    QVERIFY(makeDir(inRoot(".hiddendir")));
    QVERIFY(makeFile(inRoot(".hiddendir/inner")));
    QVERIFY(makeFile(inRoot("B.EXE"), "MZ"));
    QVERIFY(makeFile(inRoot("a.txt"), "text"));
    // Names with a line break cannot be single lines of the listing. They must be reported, and so
    // must everything below a folder named so, like "crdir\r/inside".
    QVERIFY(makeFile(inRoot("bad\nname")));
    QVERIFY(makeDir(inRoot("crdir\r")));
    QVERIFY(makeFile(inRoot("crdir\r/inside")));
    // Opening a FIFO for reading would block until a writer came, so the walk may only name it.
    QVERIFY(::mkfifo(inRoot("fifo").constData(), 0644) == 0);
    // "loop" points at the root and "sub/back" at its parent folder. Following either would walk
    // forever; "outside" would expose secret.txt.
    QVERIFY(makeLink(".", inRoot("loop")));
    QVERIFY(makeLink(outside, inRoot("outside")));
    QVERIFY(makeDir(inRoot("sub")));
    QVERIFY(makeLink("..", inRoot("sub/back")));
    QVERIFY(makeFile(inRoot("sub/caf\xe9")));
    QVERIFY(makeDir(inRoot("sub/deep")));
    QVERIFY(makeFile(inRoot("sub/deep/file2")));
    QVERIFY(makeFile(inRoot("\xff\xfe.bin")));

    const RunResult result = run("dir t:\\*.* /b /a /s >c_drive.map\r\n");
    // Checked first, because a hang would leave every later comparison meaningless.
    QVERIFY2(result.finished, "the listing hung (a FIFO opened, or a link loop followed?)");
    QCOMPARE(result.exitCode, 0);
    // Byte order as strcmp gives it: "." (0x2e) sorts before "B" (0x42), which sorts before "a"
    // (0x61), and the name starting with 0xff comes last. The links appear as entries with nothing
    // listed below them.
    QCOMPARE(readWork("c_drive.map"),
             listing({".hidden", ".hiddendir", ".hiddendir/inner", "B.EXE", "a.txt", "fifo", "loop",
                      "outside", "sub", "sub/back", "sub/caf\xe9", "sub/deep", "sub/deep/file2",
                      "\xff\xfe.bin"}));
    // Left out, but said so.
    QVERIFY2(result.errors.contains(inRoot("bad\\nname")), result.errors.constData());
    // The report escapes the CR as a backslash and "r", so the error text stays one line.
    QVERIFY2(result.errors.contains(inRoot("crdir\\r")), result.errors.constData());
}

void TestBatchrun::selectsByPatternAndSwitches_data()
{
    // arguments is everything after "t:\" on the line: the pattern, then any switches.
    QTest::addColumn<QByteArray>("arguments");
    QTest::addColumn<QList<QByteArray>>("expected");

    using L = QList<QByteArray>;
    QTest::newRow("*.* without /a or /s: visible direct entries")
        << QByteArray("*.*") << L{"B.EXE", "a.txt", "c.exe.bak", "noext", "sub"};
    // An empty pattern is read as "*".
    QTest::newRow("no pattern is every name")
        << QByteArray("") << L{"B.EXE", "a.txt", "c.exe.bak", "noext", "sub"};
    // "*.exe" matches B.EXE despite the case but not c.exe.bak, whose name goes on past ".exe".
    // The .exe files in sub and .cache stay out without /s, and .hidden.exe without /a.
    QTest::newRow("extension in either case") << QByteArray("*.exe") << L{"B.EXE"};
    QTest::newRow("/a adds hidden entries") << QByteArray("*.exe /a") << L{".hidden.exe", "B.EXE"};
    // sub/E.Exe sorts before sub/d.exe, since "E" is 0x45 and "d" is 0x64.
    QTest::newRow("/s matches in every folder, hidden ones kept out")
        << QByteArray("*.EXE /s") << L{"B.EXE", "sub/E.Exe", "sub/d.exe"};
    QTest::newRow("/s /a goes into hidden folders")
        << QByteArray("*.exe /s /a")
        << L{".cache/f.exe", ".hidden.exe", "B.EXE", "sub/E.Exe", "sub/d.exe"};
    QTest::newRow("question mark is one character") << QByteArray("?.txt") << L{"a.txt"};
    QTest::newRow("question mark needs a character") << QByteArray("??.txt") << L{};
    // "noext.*" fails as a whole and then matches with its ".*" dropped, which is how a name with
    // no dot fits.
    QTest::newRow("trailing .* also matches no extension") << QByteArray("noext.*") << L{"noext"};
    QTest::newRow("star inside the name") << QByteArray("c*bak") << L{"c.exe.bak"};
    // A pattern that matches nothing still leaves an empty output file and exit 0.
    QTest::newRow("pattern that matches nothing") << QByteArray("*.asdfgh /s /a") << L{};
}

void TestBatchrun::selectsByPatternAndSwitches()
{
    QFETCH(QByteArray, arguments);
    QFETCH(QList<QByteArray>, expected);
    QVERIFY(makePatternTree());

    // The redirection ends the line, as the parser requires.
    const RunResult result = run("dir t:\\" + arguments + " >out.map\r\n");
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(readWork("out.map"), listing(expected));
}

void TestBatchrun::acceptsUsualSpellings_data()
{
    QTest::addColumn<QByteArray>("batch");

    // Every row must give the same complete listing, so the spellings differ only in case, blanks,
    // switch order and line ends.
    QTest::newRow("as the scanner writes it") << QByteArray("dir t:\\*.* /b /a /s >out.map\r\n");
    QTest::newRow("upper case, no blank before >")
        << QByteArray("DIR T:\\*.* /B /A /S>out.map\r\n");
    QTest::newRow("switches in another order, blank after >")
        << QByteArray("dir t:\\*.* /s /a /b > out.map\r\n");
    // Lines of blanks and tabs are skipped; tabs between words separate them like blanks.
    QTest::newRow("tabs, blanks and blank lines around")
        << QByteArray("\r\n  \t\r\n \tdir\tt:\\*.* /b /a /s >out.map \t\r\n\r\n");
    // The last line has no line end and is still run.
    QTest::newRow("LF line ends and no final line end")
        << QByteArray("\ndir t:\\*.* /b /a /s >out.map");
    // Lone CRs end lines just as CR LF does.
    QTest::newRow("lone CR line ends") << QByteArray("\rdir t:\\*.* /b /a /s >out.map\r");
}

void TestBatchrun::acceptsUsualSpellings()
{
    QFETCH(QByteArray, batch);
    QVERIFY(makePatternTree());

    const RunResult result = run(batch);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(readWork("out.map"),
             listing({".cache", ".cache/f.exe", ".hidden.exe", "B.EXE", "a.txt", "c.exe.bak",
                      "noext", "sub", "sub/E.Exe", "sub/d.exe"}));
}

void TestBatchrun::redirectionTruncatesOrAppends_data()
{
    QTest::addColumn<QByteArray>("operator_");
    QTest::addColumn<QByteArray>("kept");

    // ">" truncates the earlier content; ">>" keeps it and adds the listing after it.
    QTest::newRow(">") << QByteArray(">") << QByteArray();
    QTest::newRow(">>") << QByteArray(">>") << QByteArray("earlier line\r\n");
}

void TestBatchrun::redirectionTruncatesOrAppends()
{
    QFETCH(QByteArray, operator_);
    QFETCH(QByteArray, kept);
    QVERIFY(makePatternTree());
    // Gives the output file earlier content that only ">>" keeps.
    QVERIFY(makeFile(inWork("out.map"), "earlier line\r\n"));

    const RunResult result = run("dir t:\\*.txt " + operator_ + "out.map\r\n");
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(readWork("out.map"), kept + listing({"a.txt"}));
}

void TestBatchrun::kindsBesideTheListing_data()
{
    QTest::addColumn<bool>("asked");
    QTest::addColumn<QByteArray>("operator_");
    QTest::addColumn<QByteArray>("kinds"); // "<missing>" for no file

    // The folder d.exe, the empty folder, a FIFO, a file, a link to a
    // folder (no folder to lstat), the folder sub and its file; the folder
    // whose name holds a CR is left out with all below it, kinds included.
    // Kinds of an earlier listing are replaced.
    QTest::newRow("asked") << true << QByteArray(">") << QByteArray("ddfffdf");
    // Without --kinds no kinds file is written at all.
    QTest::newRow("not asked") << false << QByteArray(">") << QByteArray("<missing>");
    // Appending to a listing of unknown length: no kinds could match it.
    QTest::newRow("appended") << true << QByteArray(">>") << QByteArray("<missing>");
}

// The scanner learns from the kinds whether an entry is a folder without a
// status call of its own: one byte a listed line, in the listing's order.
void TestBatchrun::kindsBesideTheListing()
{
    QFETCH(bool, asked);
    QFETCH(QByteArray, operator_);
    QFETCH(QByteArray, kinds);
    // The folder "d.exe" matches "*.exe" yet must be marked as a folder, and "empty" has no
    // contents.
    QVERIFY(makeDir(inRoot("d.exe")));
    QVERIFY(makeDir(inRoot("empty")));
    QVERIFY(makeFile(inRoot("file.txt")));
    QVERIFY(::mkfifo(inRoot("fifo").constData(), 0644) == 0);
    // The link is made before its target exists. It is listed as one entry of kind "f", not
    // followed.
    QVERIFY(makeLink(inRoot("sub"), inRoot("link-to-folder")));
    QVERIFY(makeDir(inRoot("sub")));
    QVERIFY(makeFile(inRoot("sub/inner.exe")));
    // A folder whose name holds a CR is left out together with "below", and neither gets a kind
    // byte.
    QVERIFY(makeDir(inRoot("sub/cr\r")));
    QVERIFY(makeDir(inRoot("sub/cr\r/below")));
    QVERIFY(makeFile(inWork("run.bat"), "dir t:\\*.* /b /a /s " + operator_ + "out.map\r\n"));
    // A stale kinds file exists only where a kinds file is expected, so the "asked" row proves it
    // is replaced. The other rows prove that none is written.
    if (kinds != "<missing>")
        QVERIFY(makeFile(inWork("out.map.kinds"), "stale kinds of another listing"));

    QStringList arguments{QStringLiteral("run.bat")};
    // --kinds must come before the batch name, since main reads options before it.
    if (asked)
        arguments.prepend(QStringLiteral("--kinds"));
    const RunResult result = runArguments(arguments);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(readWork("out.map"), listing({"d.exe", "empty", "fifo", "file.txt", "link-to-folder",
                                           "sub", "sub/inner.exe"}));
    // The kinds hold one byte for each line of out.map, in the same order.
    QCOMPARE(readWork("out.map.kinds"), kinds);
}

// The scanner's plug-in set-up waits for c_drive.fin and then reads
// c_drive.map, so the mark must not appear before the listing is closed.
void TestBatchrun::completionMarkFollowsCompleteListing()
{
    // 40 folders of 100 files give 4040 lines, each at least 25 bytes, so more than the writer's
    // 64 KiB buffer. The map is then written in several writes, and an early close or a late flush
    // would show.
    QList<QByteArray> expected;
    for (int d = 0; d < 40; ++d) {
        const QByteArray folder = "dir" + QByteArray::number(100 + d);
        QVERIFY(makeDir(inRoot(folder)));
        expected.append(folder);
        for (int f = 0; f < 100; ++f) {
            const QByteArray file = folder + "/file" + QByteArray::number(1000 + f) + ".exe";
            QVERIFY(makeFile(inRoot(file)));
            expected.append(file);
        }
    }

    // Non-blocking, so the read loop below ends when the queue is drained instead of waiting.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
    // Watches the working directory for new files, writes and closes after writing. These give the
    // order in which the two output files were touched.
    QVERIFY(::inotify_add_watch(watch, work().constData(),
                                IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) >= 0);

    // The second line's pattern matches nothing, so c_drive.fin is created empty and serves only
    // as a mark.
    const RunResult result = run("dir t:\\*.* /b /a /s >c_drive.map\r\n"
                                 "dir t:\\*.asdfgh >c_drive.fin\r\n");
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(readWork("c_drive.map"), listing(expected));
    QCOMPARE(readWork("c_drive.fin"), QByteArray());

    // The kernel queues the events in the order they happened.
    QList<QPair<quint32, QByteArray>> events;
    // The alignment lets the cast below point at a properly aligned inotify_event.
    alignas(inotify_event) char buffer[65536];
    for (;;) {
        // A drained queue makes read fail with EAGAIN, which ends the loop.
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // The name field is NUL-padded to len bytes, so building the QByteArray from the
            // pointer stops at the first NUL and gives the bare file name.
            events.append({event->mask, event->len ? QByteArray(event->name) : QByteArray()});
            // Each record is the fixed header followed by len name bytes.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    // Finds the last event on the map and the first creation of the mark; -1 means none was seen.
    qsizetype lastMapEvent = -1, finCreated = -1;
    for (qsizetype i = 0; i < events.size(); ++i) {
        if (events.at(i).second == "c_drive.map")
            lastMapEvent = i;
        if (events.at(i).second == "c_drive.fin" && (events.at(i).first & IN_CREATE) &&
            finCreated < 0)
            finCreated = i;
    }
    QVERIFY(lastMapEvent >= 0);
    QVERIFY(finCreated >= 0);
    // The map's last event must be its close after writing, or it was still open at the end.
    QVERIFY2(events.at(lastMapEvent).first & IN_CLOSE_WRITE, "c_drive.map was left open");
    // Any write to the map after the mark was created would put lastMapEvent past finCreated.
    QVERIFY2(lastMapEvent < finCreated, "c_drive.fin appeared before c_drive.map was complete");
}

void TestBatchrun::refusesAnythingElse_data()
{
    QTest::addColumn<QByteArray>("line");

    // Each row is the second line of a batch whose first line is valid, and each must stop the
    // whole batch.
    QTest::newRow("another command") << QByteArray("del *");
    QTest::newRow("rm") << QByteArray("rm x");
    QTest::newRow("echo off") << QByteArray("@echo off");
    QTest::newRow("chained with &") << QByteArray("dir t:\\*.* /b & rm x");
    QTest::newRow("chained after redirection") << QByteArray("dir t:\\*.* >out & rm x");
    // "^" is refused on its own, so escaping another character does not help.
    QTest::newRow("escaped &") << QByteArray("dir t:\\*.* ^& rm x");
    QTest::newRow("pipe") << QByteArray("dir t:\\*.* | rm x");
    QTest::newRow("semicolon") << QByteArray("dir t:\\*.* >out; rm x");
    QTest::newRow("backticks") << QByteArray("dir t:\\*.* `rm x` >out");
    QTest::newRow("command substitution") << QByteArray("dir t:\\$(rm x) >out");
    QTest::newRow("variable") << QByteArray("dir t:\\*.* >out%PATH%");
    QTest::newRow("quotes") << QByteArray("dir \"t:\\*.*\" >out");
    QTest::newRow("input redirection") << QByteArray("dir t:\\*.* <x >out");
    // The "&" in "2>&1" is refused by the byte check before any words are formed.
    QTest::newRow("stderr redirection") << QByteArray("dir t:\\*.* >out 2>&1");
    // Slashes in the output name would leave the working directory.
    QTest::newRow("output outside the working directory") << QByteArray("dir t:\\*.* >../out");
    // {base} is replaced with the temporary folder's absolute path before the run.
    QTest::newRow("absolute output") << QByteArray("dir t:\\*.* >{base}/out");
    // The colon would name a drive.
    QTest::newRow("output on a drive") << QByteArray("dir t:\\*.* >c:out");
    // After the first name comes more text, so the redirection does not end the line.
    QTest::newRow("two redirections") << QByteArray("dir t:\\*.* >out >x");
    QTest::newRow("words after the output") << QByteArray("dir t:\\*.* >out x");
    QTest::newRow("redirection without name") << QByteArray("dir t:\\*.* >");
    // Split as ">>" and ">", which leaves no file name.
    QTest::newRow("triple >") << QByteArray("dir t:\\*.* >>>out");
    QTest::newRow("unknown switch") << QByteArray("dir t:\\*.* /q >out");
    // A switch must be exactly /b, /a or /s, without any value.
    QTest::newRow("attribute switch with value") << QByteArray("dir t:\\*.* /a:h >out");
    // Only a drive's root may be listed; a backslash in the pattern names a subfolder.
    QTest::newRow("subfolder") << QByteArray("dir t:\\sub\\*.* >out");
    QTest::newRow("parent folder") << QByteArray("dir t:\\..\\*.* >out");
    QTest::newRow("slash path") << QByteArray("dir t:\\../x >out");
    QTest::newRow("no drive") << QByteArray("dir *.* >out");
    // "/etc" starts with a slash and is read as an unknown switch.
    QTest::newRow("plain path") << QByteArray("dir /etc >out");
    QTest::newRow("drive without backslash") << QByteArray("dir t:*.* >out");
    QTest::newRow("two targets") << QByteArray("dir t:\\*.* t:\\*.* >out");
    QTest::newRow("nothing to list") << QByteArray("dir >out");
    // 0x1b is a control byte below 0x20.
    QTest::newRow("control character") << QByteArray("dir t:\\*.*\x1b >out");
}

// A refused line anywhere means nothing at all runs, not even the good line
// before it.
void TestBatchrun::refusesAnythingElse()
{
    QFETCH(QByteArray, line);
    QVERIFY(makePatternTree());
    // "rm x" rows would delete this file; its content is compared at the end.
    QVERIFY(makeFile(inWork("x"), "canary"));

    // Fills in the absolute path for the "absolute output" row.
    line.replace("{base}", QFile::encodeName(m_dir->path()));

    // The valid first line must not run either, so before.map must not appear.
    const RunResult result = run("dir t:\\*.* /b /a /s >before.map\r\n" + line + "\r\n");
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.errors.contains("run.bat:2: refused"), result.errors.constData());
    // Nothing may be created beside fx and work, which a line writing to "../out" or an absolute
    // path would do.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("fx"), QStringLiteral("work")}));
    // work keeps only its three files: no before.map, no out and no x.
    QCOMPARE(QDir(QFile::decodeName(work())).entryList(QDir::Files),
             (QStringList{QStringLiteral("run.bat"), QStringLiteral("settings.ini"),
                          QStringLiteral("x")}));
    // x is untouched, so nothing of the refused line ran.
    QCOMPARE(readWork("x"), QByteArray("canary"));
}

void TestBatchrun::failedLineStillLeavesItsFile_data()
{
    QTest::addColumn<QByteArray>("firstLine");
    QTest::addColumn<QByteArray>("expectedError");
    QTest::addColumn<bool>("outputIsFolder");

    // The drive q: is in no table; m: is in the table but its root does not exist; in the third
    // row the output name is already taken by a folder.
    QTest::newRow("unknown drive") << QByteArray("dir q:\\*.* /b /a /s >c_drive.map")
                                   << QByteArray("cannot find the drive specified: q:") << false;
    QTest::newRow("drive root missing")
        << QByteArray("dir m:\\*.* /b /a /s >c_drive.map") << QByteArray("cannot list") << false;
    QTest::newRow("output cannot be created") << QByteArray("dir t:\\*.* /b /a /s >c_drive.map")
                                              << QByteArray("cannot write c_drive.map") << true;
}

// A line that cannot do its work is reported and the batch goes on, so the
// completion mark still appears and nobody waits for it for good.
void TestBatchrun::failedLineStillLeavesItsFile()
{
    QFETCH(QByteArray, firstLine);
    QFETCH(QByteArray, expectedError);
    QFETCH(bool, outputIsFolder);
    QVERIFY(makePatternTree());
    // Opening a folder for writing fails, so the first line cannot create its file.
    if (outputIsFolder)
        QVERIFY(makeDir(inWork("c_drive.map")));

    // The second line is the completion mark, which must appear despite the failed first line.
    const RunResult result = run(firstLine + "\r\ndir t:\\*.asdfgh >c_drive.fin\r\n");
    QVERIFY(result.finished);
    // Exit 1, not 2: the batch was accepted and ran, but one line could not do its work.
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.errors.contains(expectedError), result.errors.constData());
    // Where the drive failed, the map still exists, empty, because it was opened before the drive
    // was looked up.
    if (!outputIsFolder)
        QCOMPARE(readWork("c_drive.map"), QByteArray());
    QCOMPARE(readWork("c_drive.fin"), QByteArray());
}

void TestBatchrun::passesOverUnreadableFolder()
{
    // Root reads every folder whatever its mode, so as root the interpreter
    // runs as nobody; the fixture is opened up for that account.
    const bool asNobody = ::geteuid() == 0;
    QVERIFY(makeDir(inRoot("locked")));
    QVERIFY(makeFile(inRoot("locked/secret")));
    QVERIFY(makeDir(inRoot("open")));
    QVERIFY(makeFile(inRoot("open/file")));
    QVERIFY(makeFile(inRoot("z.txt")));
    // Mode 0 makes the folder unreadable to its owner when not running as root.
    QVERIFY(::chmod(inRoot("locked").constData(), 0) == 0);
    if (asNobody) {
        // nobody must be able to pass the temporary folder and write into work.
        QVERIFY(::chmod(QFile::encodeName(m_dir->path()).constData(), 0755) == 0);
        QVERIFY(::chmod(work().constData(), 0777) == 0);
        const QByteArray probe = QFile::encodeName(batchrunPath());
        struct stat st;
        // Without execute permission for others the child could not start as nobody, so the test
        // is skipped rather than failed.
        if (::stat(probe.constData(), &st) != 0 || !(st.st_mode & S_IXOTH))
            QSKIP("the interpreter cannot be run by nobody from the build folder");
    }

    const RunResult result = run("dir t:\\*.* /b /a /s >out.map\r\n", asNobody);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    // The locked folder is still listed as an entry, but nothing inside it is, and the line still
    // exits 0.
    QCOMPARE(readWork("out.map"), listing({"locked", "open", "open/file", "z.txt"}));
    // The report gives the folder's full path.
    QVERIFY2(result.errors.contains("passed over folder " + inRoot("locked")),
             result.errors.constData());
}

// /dev is a file system of its own with others mounted inside it and is full
// of devices, which a walk that opened anything but folders would hang on.
void TestBatchrun::staysOnRootFileSystem()
{
    struct stat dev, pts;
    // /dev/pts on the same device as /dev is no mount point, and there is nothing to test.
    if (::stat("/dev", &dev) != 0 || ::stat("/dev/pts", &pts) != 0 || dev.st_dev == pts.st_dev)
        QSKIP("/dev/pts is no mount point here");
    // Replaces the settings so that the only drive, v:, is /dev.
    QVERIFY(makeFile(inWork("settings.ini"), "[Drives]\nv=/dev\n"));

    const RunResult result = run("dir v:\\*.* /b /a /s >out.map\r\n");
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    const QList<QByteArray> lines = readWork("out.map").split('\n');
    // The mount point itself is listed. The lines keep their CR because the output was split at LF
    // only.
    QVERIFY(lines.contains("/dev/pts\r"));
    // Nothing below the mount point may be listed.
    for (const QByteArray& line : lines)
        QVERIFY2(!line.startsWith("/dev/pts/"), line.constData());
    QVERIFY2(result.errors.contains("passed over mount point /dev/pts"), result.errors.constData());
}

// A chain of folders far deeper than any real drive holds, run with a small
// stack: the walk must not need stack for every level.
void TestBatchrun::deepTreeNeedsNoDeepStack()
{
    constexpr int Depth = 1000;
    // The chain is built with mkdirat and openat relative to the last level. This keeps one
    // descriptor open at a time and never looks up the ever longer path.
    int fd = ::open(root().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QList<QByteArray> expected;
    QByteArray relative;
    for (int i = 0; i < Depth; ++i) {
        relative += relative.isEmpty() ? "d" : "/d";
        expected.append(relative);
        const bool made = ::mkdirat(fd, "d", 0755) == 0;
        const int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = child;
        // Checked after the parent's descriptor is closed, so a failure leaks nothing.
        QVERIFY(made && fd >= 0);
    }
    ::close(fd);
    // The leaf's path is about 2000 bytes long relative to the root.
    QVERIFY(makeFile(inRoot(relative + "/leaf")));
    expected.append(relative + "/leaf");
    QVERIFY(makeFile(inWork("run.bat"), "dir t:\\*.* /b /a /s >out.map\r\n"));

    // A 128 KiB stack is the only stack limit the child runs with.
    const RunResult result = runArguments({QStringLiteral("run.bat")}, false, 128 * 1024);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QVERIFY(readWork("out.map") == listing(expected));
}

void TestBatchrun::givenDriveIsListedAsItIs_data()
{
    // The given roots hold characters that a settings file or a shell could read in another way.
    QTest::addColumn<QByteArray>("folder"); // below the temporary folder
    QTest::addColumn<QString>("letter");
    QTest::newRow("semicolon and blank") << QByteArray("a;b c") << QStringLiteral("u:");
    // Upper-case "U:" is lowered by main, and the batch line writes it in the same case.
    QTest::newRow("equals sign") << QByteArray("t=x") << QStringLiteral("U:");
    // A given t: replaces the table's t:, so fx and its not-this-one.exe must not be listed.
    QTest::newRow("overrides the settings") << QByteArray("other") << QStringLiteral("t:");
}

// A drive given on the command line is listed from the root it names, with no
// lookup in the drive table that could read its path differently.
void TestBatchrun::givenDriveIsListedAsItIs()
{
    QFETCH(QByteArray, folder);
    QFETCH(QString, letter);
    const QByteArray given = QFile::encodeName(m_dir->path()) + '/' + folder;
    QVERIFY(makeDir(given));
    QVERIFY(makeFile(given + "/inside.exe"));
    QVERIFY(makeFile(inRoot("not-this-one.exe")));
    QVERIFY(
        makeFile(inWork("run.bat"), "dir " + letter.toLatin1() + "\\*.* /b /a /s >out.map\r\n"));

    const RunResult result = runArguments(
        {QStringLiteral("--drive"), letter, QFile::decodeName(given), QStringLiteral("run.bat")});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    // Only the file below the given root is listed, under that root's exact path.
    QCOMPARE(readWork("out.map"), given + "/inside.exe\r\n");
}

// Every listed path begins with the root: one holding a line break would
// split each line into paths naming other files.
void TestBatchrun::rootWithLineBreakIsRefused()
{
    // The root is a folder named with an LF, followed by more folders, created below fx by mkpath.
    const QByteArray given = root() + "\n" + root();
    QVERIFY(QDir().mkpath(QFile::decodeName(given)));
    QVERIFY(makeFile(given + "/inside.exe"));
    QVERIFY(makeFile(inWork("run.bat"), "dir u:\\*.* /b /a /s >out.map\r\n"));
    const RunResult result = runArguments({QStringLiteral("--drive"), QStringLiteral("u:"),
                                           QFile::decodeName(given), QStringLiteral("run.bat")});
    QVERIFY(result.finished);
    // Exit 1: the line was accepted but could not list its root.
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.errors.contains("its path holds a line break"), result.errors.constData());
    // The output file was still created, empty, before the root was refused.
    QCOMPARE(readWork("out.map"), QByteArray());
}

void TestBatchrun::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");

    // Each row must end with exit 2 and a message, before any line runs.
    QTest::newRow("no batch") << QStringList{};
    QTest::newRow("two batches") << QStringList{QStringLiteral("a.bat"), QStringLiteral("b.bat")};
    // A batch that cannot be read also exits 2.
    QTest::newRow("missing batch") << QStringList{QStringLiteral("missing.bat")};
    // A folder opens but cannot be read as a batch.
    QTest::newRow("batch is a folder") << QStringList{QStringLiteral(".")};
    // "run.bat" takes the root's place, and it is not absolute.
    QTest::newRow("drive without root")
        << QStringList{QStringLiteral("--drive"), QStringLiteral("u:"), QStringLiteral("run.bat")};
    QTest::newRow("drive root not absolute")
        << QStringList{QStringLiteral("--drive"), QStringLiteral("u:"), QStringLiteral("x"),
                       QStringLiteral("run.bat")};
    // "uu" is not a letter followed by a colon.
    QTest::newRow("no drive text") << QStringList{QStringLiteral("--drive"), QStringLiteral("uu"),
                                                  QStringLiteral("/"), QStringLiteral("run.bat")};
}

void TestBatchrun::usageErrors()
{
    QFETCH(QStringList, arguments);
    const RunResult result = runArguments(arguments);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 2);
    // Every usage error writes some message to standard error.
    QVERIFY(!result.errors.isEmpty());
}

// Runs the tests without any GUI, as they only start child processes.
QTEST_GUILESS_MAIN(TestBatchrun)
#include "tst_batchrun.moc"
