// invoke as the user starts it: a child process in a suite folder of its own,
// without a display, starting fake scanners (small scripts that record the
// arguments they get). The test process adopts the scanners that invoke
// leaves behind and waits for all of them, so it knows exactly what ran.

#include "testsupport/programs.h"
#include "testsupport/testfiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The outcome of one launcher run as seen from outside.
struct Run
{
    // Stays -1 when the launcher did not start, did not finish within the timeout, or did not exit
    // normally.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Each start of a fake writes one file "<fake>.run.<pid>" holding its
// arguments, each ended by a NUL byte.
const QByteArray FakeScanner = "#!/bin/sh\n"
                               "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.run.$$\"\n";

} // namespace

// Each test writes its plug-in files into a fresh temporary suite folder, runs the launcher there
// and then reads what each fake recorded.
class TestInvoke : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void exactArgumentsAndNoShell();
    void targets_data();
    void targets();
    void productInFolderThatIsNoUtf8();
    void errorsStartNothing_data();
    void errorsStartNothing();
    void lineThatCannotStart();
    void untrustedSuiteFolderStartsNothing_data();
    void untrustedSuiteFolderStartsNothing();
    void commandLine_data();
    void commandLine();

private:
    // Runs the launcher and reaps every process it left behind, so the records of all runs exist
    // once it returns.
    Run invoke(const QStringList& arguments);
    // Writes the fake scanner under that name and makes it readable, writable and executable by
    // its owner only.
    QString fake(const QString& name);
    // The argument lists of every run of one fake.
    QList<QStringList> runsOf(const QString& fakePath) const;
    void write(const QString& name, const QByteArray& bytes);
    QString path(const QString& name) const { return m_dir->filePath(name); }

    // Replaced in init for each test function, so no records or plug-in files carry over between
    // tests.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestInvoke::initTestCase()
{
    // Scanners started detached become our children when their parent ends.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
}

void TestInvoke::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Only the plugins folder is made; each test writes the files it needs, and commandLine writes
    // none.
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("plugins")));
}

Run TestInvoke::invoke(const QStringList& arguments)
{
    Run run;
    {
        // Destroyed before the wait below, so a launcher that hangs is
        // killed rather than waited for.
        QProcess process;
        // Without a display the launcher takes its QCoreApplication path and prints its notes and
        // errors to standard error.
        QProcessEnvironment env = testsupport::environmentWithoutDisplay();
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(m_dir->path());
        process.start(QStringLiteral(INVOKE_PROGRAM), arguments);
        if (process.waitForStarted()) {
            // The launcher reads end of file at once if it ever reads standard input.
            process.closeWriteChannel();
            if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit) {
                run.exitCode = process.exitCode();
                run.out = process.readAllStandardOutput();
                run.err = process.readAllStandardError();
            }
        }
    }
    // Every scanner it started has ended once nothing is left to wait for.
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    return run;
}

QString TestInvoke::fake(const QString& name)
{
    const QString file = path(name);
    write(name, FakeScanner);
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return file;
}

QList<QStringList> TestInvoke::runsOf(const QString& fakePath) const
{
    QList<QStringList> runs;
    const QFileInfo info(fakePath);
    // One record file per start, so the list holds as many entries as the fake had runs.
    const QStringList names =
        info.dir().entryList({info.fileName() + QStringLiteral(".run.*")}, QDir::Files);
    for (const QString& name : names) {
        QFile file(info.dir().filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QStringList arguments;
        QByteArray bytes = file.readAll();
        // The final NUL is dropped so splitting yields no extra empty argument: "-r\0x\0" becomes
        // "-r\0x" and then "-r" and "x".
        if (bytes.endsWith('\0'))
            bytes.chop(1);
        // An empty file is a run with no arguments. A run with one empty argument wrote a single
        // NUL, so its size is 1 and the split gives one empty string.
        if (!file.size()) {
            runs << arguments;
            continue;
        }
        for (const QByteArray& argument : bytes.split('\0'))
            arguments << QString::fromLocal8Bit(argument);
        runs << arguments;
    }
    return runs;
}

void TestInvoke::write(const QString& name, const QByteArray& bytes)
{
    QFile file(path(name));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

void TestInvoke::exactArgumentsAndNoShell()
{
    // The name holds a blank, so the command line must quote it.
    const QByteArray blanks = fake(QStringLiteral("fake one")).toLocal8Bit();
    const QByteArray notExact = fake(QStringLiteral("fake2")).toLocal8Bit();
    const QByteArray shell = fake(QStringLiteral("fake3")).toLocal8Bit();
    const QByteArray unstated = fake(QStringLiteral("fake4")).toLocal8Bit();
    const QByteArray pwned = path(QStringLiteral("pwned")).toLocal8Bit();
    write(QStringLiteral("plugins/commandline.dat"),
          "\"" + blanks + "\" -r [path] --log=[path]/x\r\n" + notExact + " [path]\r\n" + shell +
              " [path]; touch " + pwned + "1 && echo $(touch " + pwned + "2) | `touch " + pwned +
              "3` > " + pwned + "4\r\n" + unstated + " [path]\r\n");
    write(QStringLiteral("plugins/status.dat"), "//enabled\r\n//enabled \r\n//enabled\r\n");
    // One product line for four command lines: product names are not matched against commands.
    write(QStringLiteral("plugins/products.dat"), "One\r\n");

    // The target holds a blank, quotes, a semicolon and command substitution, yet must reach the
    // scanner as one unchanged argument.
    const QString target = path(QStringLiteral("target dir/it's \"quoted\"; $(touch ")) +
                           QString::fromLocal8Bit(pwned) + QStringLiteral("5)");
    const Run run = invoke({target});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QByteArray());

    QCOMPARE(runsOf(QString::fromLocal8Bit(blanks)),
             QList<QStringList>({{QStringLiteral("-r"), target,
                                  QStringLiteral("--log=") + target + QStringLiteral("/x")}}));
    QCOMPARE(runsOf(QString::fromLocal8Bit(notExact)).size(), 0);
    QCOMPARE(runsOf(QString::fromLocal8Bit(unstated)).size(), 0);
    const QString p = QString::fromLocal8Bit(pwned);
    // The shell syntax arrives split only at blanks, each piece a literal argument, with the
    // target glued to its semicolon.
    QCOMPARE(runsOf(QString::fromLocal8Bit(shell)),
             QList<QStringList>(
                 {{target + QLatin1Char(';'), QStringLiteral("touch"), p + QLatin1Char('1'),
                   QStringLiteral("&&"), QStringLiteral("echo"), QStringLiteral("$(touch"),
                   p + QStringLiteral("2)"), QStringLiteral("|"), QStringLiteral("`touch"),
                   p + QStringLiteral("3`"), QStringLiteral(">"), p + QLatin1Char('4')}}));
    // None of the touch commands ran, so neither the line nor the target was handed to a shell.
    for (const char* n : {"1", "2", "3", "4", "5"})
        QVERIFY2(!QFile::exists(p + QLatin1String(n)), n);
}

void TestInvoke::targets_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("started");
    // Both drive texts expect "/", which is the root text the drive table gives for c: in this
    // environment.
    QTest::newRow("drive with slash and backslash")
        << QStringList{QStringLiteral("/c:\\")}
        << QStringList{QStringLiteral("/s"), QStringLiteral("/"), QStringLiteral("x/y"),
                       QStringLiteral("/")};
    QTest::newRow("drive text") << QStringList{QStringLiteral("c:")}
                                << QStringList{QStringLiteral("/s"), QStringLiteral("/"),
                                               QStringLiteral("x/y"), QStringLiteral("/")};
    // The placeholder vanishes with nothing in its place; a bare argument
    // that held only the placeholder goes with it, one with other text
    // stays, and a quoted one stays as one empty argument.
    QTest::newRow("no argument") << QStringList()
                                 << QStringList{QStringLiteral("/s"), QStringLiteral("xy"),
                                                QString()};
    // An empty target argument behaves exactly like none.
    QTest::newRow("empty argument")
        << QStringList{QString()}
        << QStringList{QStringLiteral("/s"), QStringLiteral("xy"), QString()};
    // A folder with a blank stays one argument even where the placeholder is embedded, as in
    // "x/srv/a by".
    QTest::newRow("folder") << QStringList{QStringLiteral("/srv/a b")}
                            << QStringList{QStringLiteral("/s"), QStringLiteral("/srv/a b"),
                                           QStringLiteral("x/srv/a by"),
                                           QStringLiteral("/srv/a b")};
    // After "--" the dash is a target, not an unknown option, and is passed into the scanner's
    // arguments as it is.
    QTest::newRow("dash after --") << QStringList{QStringLiteral("--"), QStringLiteral("-rf")}
                                   << QStringList{QStringLiteral("/s"), QStringLiteral("-rf"),
                                                  QStringLiteral("x-rfy"), QStringLiteral("-rf")};
}

void TestInvoke::targets()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, started);
    const QByteArray scanner = fake(QStringLiteral("scanner")).toLocal8Bit();
    write(QStringLiteral("plugins/commandline.dat"),
          scanner + " /s [path] x[path]y \"[path]\"\r\n");
    write(QStringLiteral("plugins/status.dat"), "//enabled\r\n");
    write(QStringLiteral("plugins/products.dat"), "Scanner\r\n");
    QCOMPARE(invoke(arguments).exitCode, 0);
    QCOMPARE(runsOf(QString::fromLocal8Bit(scanner)), QList<QStringList>({started}));
}

void TestInvoke::productInFolderThatIsNoUtf8()
{
    // tweak registers the product from the listing, invoke starts it: the
    // folder's bytes must reach the process start unchanged.
    const QByteArray folder = QFile::encodeName(m_dir->path()) + "/Caf\xe9 AV";
    QCOMPARE(::mkdir(folder.constData(), 0700), 0);
    const QByteArray product = folder + "/fsav";
    // O_EXCL ensures the fake is a new file written only here.
    const int fd = ::open(product.constData(), O_WRONLY | O_CREAT | O_EXCL, 0700);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, FakeScanner.constData(), size_t(FakeScanner.size())),
             ssize_t(FakeScanner.size()));
    ::close(fd);
    write(QStringLiteral("c_drive.map"), product + "\r\n");
    write(QStringLiteral("AVSupport.dat"), "@Fsav\r\nfsav /s [path]\r\n");

    QProcess tweak;
    tweak.setProcessEnvironment(testsupport::environmentWithoutDisplay());
    tweak.setWorkingDirectory(m_dir->path());
    // tweak reads the listing and the support file written above and records the product as a
    // plug-in of this suite folder.
    tweak.start(QStringLiteral(TWEAK_PROGRAM), {QStringLiteral("--accept-all")});
    QVERIFY(tweak.waitForFinished(60000));
    QCOMPARE(tweak.exitCode(), 0);

    // "/srv" is not drive text, so it is passed to the product unchanged.
    QCOMPARE(invoke({QStringLiteral("/srv")}).exitCode, 0);

    // The fake writes its arguments beside itself, in the same folder.
    QByteArray recorded;
    DIR* dir = ::opendir(folder.constData());
    QVERIFY(dir);
    // The record is found with readdir and moved under a plain name into the temporary folder, so
    // QFile never has to name the non-UTF-8 folder.
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name.startsWith("fsav.run.")) {
            QFile run(m_dir->filePath(QStringLiteral("run")));
            QCOMPARE(::rename((folder + '/' + name).constData(),
                              QFile::encodeName(run.fileName()).constData()),
                     0);
            QVERIFY(run.open(QIODevice::ReadOnly));
            recorded = run.readAll();
        }
    }
    ::closedir(dir);
    // QTemporaryDir cannot remove what it cannot name.
    ::unlink(product.constData());
    ::rmdir(folder.constData());
    // The length is given because the literal holds NUL bytes: two arguments, each ended by a NUL,
    // eight bytes in all.
    QCOMPARE(recorded, QByteArray("/s\0/srv\0", 8));
}

void TestInvoke::errorsStartNothing_data()
{
    QTest::addColumn<QByteArray>("states");
    QTest::addColumn<QByteArray>("names");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("err");
    // "<missing>" is a marker for the test only: with it no status file is written at all.
    QTest::newRow("no status file")
        << QByteArray("<missing>") << QByteArray("S\r\n") << QStringList() << 1
        << QByteArray("plugins/status.dat: file not found\n");
    // The command file has a line but the product file has none, so reading fails before anything
    // is started.
    QTest::newRow("empty product file")
        << QByteArray("//enabled\r\n") << QByteArray() << QStringList() << 1
        << QByteArray("plugins/products.dat: input past end of file\n");
    QTest::newRow("unknown drive")
        << QByteArray("//enabled\r\n") << QByteArray("S\r\n")
        << QStringList{QStringLiteral("/q:\\")} << 1 << QByteArray("There is no drive q:.\n");
    // Two targets are a usage error with exit status 2, reported with the command name in front.
    QTest::newRow("two targets") << QByteArray("//enabled\r\n") << QByteArray("S\r\n")
                                 << QStringList{QStringLiteral("/srv/a"), QStringLiteral("b")} << 2
                                 << QByteArray("invoke: give one target");
}

void TestInvoke::errorsStartNothing()
{
    QFETCH(QByteArray, states);
    QFETCH(QByteArray, names);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, err);
    const QByteArray scanner = fake(QStringLiteral("scanner")).toLocal8Bit();
    write(QStringLiteral("plugins/commandline.dat"), scanner + " [path]\r\n");
    if (states != "<missing>")
        write(QStringLiteral("plugins/status.dat"), states);
    write(QStringLiteral("plugins/products.dat"), names);
    const Run run = invoke(arguments);
    QCOMPARE(run.exitCode, exitCode);
    // Only the start of standard error is compared, since more text may follow the expected line.
    QVERIFY2(run.err.startsWith(err), run.err.constData());
    // Every row fails before any command starts, so the fake has no record.
    QCOMPARE(runsOf(QString::fromLocal8Bit(scanner)).size(), 0);
}

void TestInvoke::lineThatCannotStart()
{
    const QByteArray scanner = fake(QStringLiteral("scanner")).toLocal8Bit();
    write(QStringLiteral("plugins/commandline.dat"),
          "/nonexistent/scanner [path]\r\n\r\n" + scanner + " [path]\r\n");
    write(QStringLiteral("plugins/status.dat"), "//enabled\r\n//enabled\r\n//enabled\r\n");
    write(QStringLiteral("plugins/products.dat"), "A\r\n");
    // Failed lines do not change the exit status; they only add notes, in file order.
    const Run run = invoke({QStringLiteral("/srv")});
    QCOMPARE(run.exitCode, 0);
    // The empty line still gets its note, and the colon is followed by nothing.
    QCOMPARE(run.err, QByteArray("Plug-in command line 1 was not started (program not found): "
                                 "/nonexistent/scanner [path]\n"
                                 "Plug-in command line 2 was not started (the line names no "
                                 "program): \n"));
    QCOMPARE(runsOf(QString::fromLocal8Bit(scanner)),
             QList<QStringList>({{QStringLiteral("/srv")}}));
}

// Lines that someone else may have written are not run as the user who
// starts the launcher.
void TestInvoke::untrustedSuiteFolderStartsNothing_data()
{
    // A mode or owner is set on this entry so that the suite folder check rejects it.
    QTest::addColumn<QString>("entry"); // in the suite folder; empty: the folder itself
    QTest::addColumn<int>("mode");      // -1: as made
    QTest::addColumn<int>("owner");     // -1: the user's own
    QTest::addColumn<QByteArray>("problem");
    QTest::newRow("command lines writable by its group")
        << QStringLiteral("plugins/commandline.dat") << 0664 << -1 << QByteArray("chmod go-w");
    QTest::newRow("states writable by others")
        << QStringLiteral("plugins/status.dat") << 0646 << -1 << QByteArray("chmod go-w");
    // The sticky bit does not help: the folder is still writable by others and is rejected.
    QTest::newRow("plugins folder writable by others")
        << QStringLiteral("plugins") << 01777 << -1 << QByteArray("chmod go-w");
    QTest::newRow("suite folder of another user")
        << QString() << -1 << 65534 << QByteArray("belongs to user 65534");
}

void TestInvoke::untrustedSuiteFolderStartsNothing()
{
    QFETCH(QString, entry);
    QFETCH(int, mode);
    QFETCH(int, owner);
    QFETCH(QByteArray, problem);
    // Only root can hand a folder to another user, so that row is skipped otherwise.
    if (owner >= 0 && ::geteuid() != 0)
        QSKIP("giving a file to another user needs root");
    const QByteArray scanner = fake(QStringLiteral("scanner")).toLocal8Bit();
    write(QStringLiteral("plugins/commandline.dat"), scanner + " [path]\r\n");
    write(QStringLiteral("plugins/status.dat"), "//enabled\r\n");
    write(QStringLiteral("plugins/products.dat"), "Scanner\r\n");
    const QByteArray native = QFile::encodeName(entry.isEmpty() ? m_dir->path() : path(entry));
    QVERIFY(testsupport::setModeAndOwner(QFile::decodeName(native), mode, owner));
    const Run run = invoke({QStringLiteral("/srv")});
    // The check fails the whole run with status 1 before any plug-in line is read.
    QCOMPARE(run.exitCode, 1);
    // The error must name the rejected entry by its native path and say what to run to fix it.
    QVERIFY2(run.err.startsWith(native + ' ') && run.err.contains("not trusted") &&
                 run.err.contains(problem),
             run.err.constData());
    QCOMPARE(runsOf(QString::fromLocal8Bit(scanner)).size(), 0);
}

void TestInvoke::commandLine_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QByteArray>("out");
    QTest::newRow("version") << QStringLiteral("--version") << QByteArray("invoke 1.0.72\n");
    QTest::newRow("help") << QStringLiteral("--help")
                          << QByteArray("Usage: invoke [--] [target]\n");
}

void TestInvoke::commandLine()
{
    QFETCH(QString, argument);
    QFETCH(QByteArray, out);
    // No plug-in files: nothing is read, nothing fails.
    const Run run = invoke({argument});
    QCOMPARE(run.exitCode, 0);
    // Only the first line of the output is compared, because the help text goes on.
    QVERIFY2(run.out.startsWith(out), run.out.constData());
    QCOMPARE(run.err, QByteArray());
}

// The tests need no display of their own, because the launcher runs without one.
QTEST_GUILESS_MAIN(TestInvoke)
#include "tst_invoke.moc"
