// The staged scanner as scripts, timers and users start it: everything but
// the windows runs in the scanner itself, which maps Qt Core and never Qt Gui
// or Qt Widgets; a window opens in the window program beside it, which the
// scanner becomes, and which is never looked for anywhere else.

#include "scanner/app/startup.h"
#include "testsupport/httptestserver.h"
#include "testsupport/programs.h"
#include "testsupport/scanfolder.h"
#include "testsupport/testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace {

QString windowProgramName()
{
    return QString::fromLatin1(scanner::WindowProgram);
}

/// The libraries the dynamic loader mapped, by their names, from the trace
/// it wrote for one process.
QStringList loadedLibraries(const QByteArray& trace)
{
    QStringList loaded;
    for (const QByteArray& line : trace.split('\n')) {
        const qsizetype at = line.indexOf("file=");
        if (at >= 0)
            loaded << QString::fromLocal8Bit(line.mid(at + 5).split(' ').constFirst());
    }
    return loaded;
}

QString runningProgram(qint64 pid)
{
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
}

bool mapsWidgets(qint64 pid)
{
    return testsupport::readAll(QStringLiteral("/proc/%1/maps").arg(pid)).contains("libQt6Widgets");
}

} // namespace

class TestProgram : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void runWithoutWindowMapsNoWindowLibraries_data();
    void runWithoutWindowMapsNoWindowLibraries();
    void windowOpensInTheWindowProgram_data();
    void windowOpensInTheWindowProgram();
    void windowProgramOnlyFromTheScannersOwnFolder_data();
    void windowProgramOnlyFromTheScannersOwnFolder();
    void windowProgramLeavesTheRestToTheScanner();
    void driveThatIsNoFolder_data();
    void driveThatIsNoFolder();

private:
    QString workFile(const QString& name) const { return m_work->filePath(name); }

    std::unique_ptr<QTemporaryDir> m_work;
    std::unique_ptr<QTemporaryDir> m_drive;
    std::unique_ptr<testsupport::HttpTestServer> m_server;
};

void TestProgram::initTestCase()
{
    QVERIFY(!qEnvironmentVariableIsEmpty("OVREL_SUITE_DIR"));
    QVERIFY(QFileInfo(testsupport::suiteProgram(windowProgramName())).isExecutable());
}

void TestProgram::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    m_drive = std::make_unique<QTemporaryDir>();
    m_server = std::make_unique<testsupport::HttpTestServer>();
    QVERIFY(m_work->isValid() && m_drive->isValid());
    QVERIFY(testsupport::makeScanFolder(m_work->path(), m_drive->path(), m_server->baseUrl(),
                                        ".exe.com.dll"));
    // One clean file to look up and one the extension list passes over.
    const QByteArray clean = "nothing to see here\n";
    QVERIFY(testsupport::writeFile(m_drive->filePath(QStringLiteral("bin/tool.exe")), clean));
    QVERIFY(testsupport::writeFile(m_drive->filePath(QStringLiteral("readme.txt")), clean));
    m_server->setBody("blacklist/" + testsupport::bucketOf(testsupport::md5(clean)), "\n");
}

void TestProgram::cleanup()
{
    m_server.reset();
}

void TestProgram::runWithoutWindowMapsNoWindowLibraries_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("platform"); // "": no display at all
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");

    const QString none;
    const QString x11 = QStringLiteral("xcb");
    const QString offscreen = QStringLiteral("offscreen");
    const QString scan = QStringLiteral("--scan");
    const QString drive = QStringLiteral("t:");
    const QString quarantine = QStringLiteral("--quarantine");
    QTest::newRow("scan, no display")
        << QStringList{scan, drive} << none << 0 << QByteArray("Summary of the scan (complete)");
    QTest::newRow("scan, a display named")
        << QStringList{scan, drive} << x11 << 0 << QByteArray("Summary of the scan (complete)");
    QTest::newRow("scan with --json, offscreen")
        << QStringList{scan, drive, QStringLiteral("--json")} << offscreen << 0
        << QByteArray("{\"");
    QTest::newRow("quarantine alone, no display")
        << QStringList{quarantine} << none << 0 << QByteArray("The quarantine holds no copy.");
    QTest::newRow("quarantine list, a display named")
        << QStringList{quarantine, QStringLiteral("list")} << x11 << 0
        << QByteArray("The quarantine holds no copy.");
    QTest::newRow("help, a display named")
        << QStringList{QStringLiteral("--help")} << x11 << 0 << QByteArray("Usage: ");
    QTest::newRow("version, a display named")
        << QStringList{QStringLiteral("--version")} << x11 << 0 << QByteArray("scanner 1.0.");
    QTest::newRow("a mistake, a display named")
        << QStringList{QStringLiteral("--drive"), drive, QStringLiteral("extra")} << x11 << 2
        << QByteArray();
}

void TestProgram::runWithoutWindowMapsNoWindowLibraries()
{
    // The dynamic loader writes a trace of every library it maps, in this
    // program and in any it becomes, to a file of the process's own.
    QFETCH(QStringList, arguments);
    QFETCH(QString, platform);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QTemporaryDir traces;
    QVERIFY(traces.isValid());
    QProcessEnvironment env = testsupport::environmentWithoutDisplay();
    if (platform == QLatin1String("xcb"))
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":99"));
    else if (!platform.isEmpty())
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
    env.insert(QStringLiteral("LD_DEBUG_OUTPUT"), traces.filePath(QStringLiteral("trace")));

    testsupport::ProgramStart how = testsupport::inSuiteFolder(m_work->path(), 120000);
    how.env = env;
    const testsupport::ProgramRun run = testsupport::runScanner(arguments, how);
    QVERIFY(run.pid != 0);
    const qint64 pid = run.pid;
    const QByteArray& err = run.err;
    QVERIFY2(run.status >= 0, err.constData());
    QCOMPARE(run.status, exitCode);
    QVERIFY2(run.out.contains(out), run.out.constData());
    QCOMPARE(err.isEmpty(), exitCode == 0);

    // Only the scanner's own trace: a scan starts the listing interpreter too.
    const QStringList loaded =
        loadedLibraries(testsupport::readAll(traces.filePath(QStringLiteral("trace.%1").arg(pid))));
    QVERIFY2(loaded.contains(QStringLiteral("libQt6Core.so.6")),
             qPrintable(loaded.join(QLatin1Char(' '))));
    for (const QString& file : loaded) {
        QVERIFY2(!file.contains(QLatin1String("libQt6Gui")) &&
                     !file.contains(QLatin1String("libQt6Widgets")),
                 qPrintable(file));
    }
}

void TestProgram::windowOpensInTheWindowProgram_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("throughLink"); // started as an installed command is
    QTest::addColumn<bool>("mainWindow");
    const QString driveOption = QStringLiteral("--drive");
    QTest::newRow("main window") << QStringList() << false << true;
    QTest::newRow("main window with a drive")
        << QStringList{driveOption, QStringLiteral("t:")} << false << true;
    QTest::newRow("main window with --drive=, through a link")
        << QStringList{QStringLiteral("--drive=t:")} << true << true;
    QTest::newRow("main window with a drive's folder")
        << QStringList{driveOption, QStringLiteral("DRIVE")} << false << true;
    QTest::newRow("main window with a folder of no drive")
        << QStringList{driveOption, QStringLiteral("DRIVE/bin")} << true << true;
    QTest::newRow("quarantine window")
        << QStringList{QStringLiteral("--quarantine")} << false << false;
    QTest::newRow("quarantine window, through a link")
        << QStringList{QStringLiteral("--quarantine")} << true << false;
}

void TestProgram::windowOpensInTheWindowProgram()
{
    // The scanner becomes the window program (the same process) in the
    // suite folder. The main window's start clears the working files a
    // scan leaves behind, so their end shows it got that far; the test ends
    // the window then, as nobody is there to close it.
    QFETCH(QStringList, arguments);
    QFETCH(bool, throughLink);
    QFETCH(bool, mainWindow);
    arguments.replaceInStrings(QStringLiteral("DRIVE"), m_drive->path());
    QVERIFY(testsupport::writeFile(workFile(QStringLiteral("c_drive.map")), "/a/b.exe\n"));
    QString program = testsupport::suiteProgram(QStringLiteral("scanner"));
    QTemporaryDir commands;
    if (throughLink) {
        QVERIFY(commands.isValid());
        const QString link = commands.filePath(QStringLiteral("ovrel-scanner"));
        QVERIFY(QFile::link(program, link));
        program = link;
    }
    QProcessEnvironment env = testsupport::environmentWithoutDisplay();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    testsupport::ProgramStart how = testsupport::inSuiteFolder(m_work->path());
    how.env = env;
    testsupport::RunningProgram scanner(program, arguments, how);
    QVERIFY(scanner.pid() != 0);
    const qint64 pid = scanner.pid();
    const QString window =
        QFileInfo(testsupport::suiteProgram(windowProgramName())).canonicalFilePath();
    const auto opened = [&] {
        return runningProgram(pid) == window && mapsWidgets(pid) &&
               (!mainWindow || !QFile::exists(workFile(QStringLiteral("c_drive.map"))));
    };
    // A limit against a hang only: the window stays open until it is ended.
    QTRY_VERIFY_WITH_TIMEOUT(opened() || !scanner.isRunning(), 120000);
    const bool running = scanner.isRunning();
    const testsupport::ProgramRun run = scanner.kill();
    QVERIFY2(running, run.err.constData());
    QVERIFY(run.out.isEmpty());
}

void TestProgram::windowProgramOnlyFromTheScannersOwnFolder_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("main window") << QStringList();
    QTest::newRow("main window with a drive")
        << QStringList{QStringLiteral("--drive"), QStringLiteral("t:")};
    QTest::newRow("quarantine window") << QStringList{QStringLiteral("--quarantine")};
}

void TestProgram::windowProgramOnlyFromTheScannersOwnFolder()
{
    // The scanner in a folder of its own without the window program,
    // started through a link from the suite folder, where a real window
    // program waits in the working folder and on the PATH: none of them is
    // started, and one line says what is missing.
    QFETCH(QStringList, arguments);
    QTemporaryDir programs;
    QVERIFY(programs.isValid());
    const QString folder = QFileInfo(programs.path()).canonicalFilePath();
    QVERIFY(QFile::copy(testsupport::suiteProgram(QStringLiteral("scanner")),
                        folder + QStringLiteral("/scanner")));
    QVERIFY(QFile::copy(workFile(QStringLiteral("EXTSARC.DAT")),
                        folder + QStringLiteral("/EXTSARC.DAT")));
    QVERIFY(QFile::link(folder + QStringLiteral("/scanner"), workFile(QStringLiteral("scanner"))));
    const QString window = windowProgramName();
    QVERIFY(QFile::copy(testsupport::suiteProgram(window), workFile(window)));
    QProcessEnvironment env = testsupport::environmentWithoutDisplay();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("PATH"), m_work->path() + QStringLiteral(":/usr/bin:/bin"));
    testsupport::ProgramStart how = testsupport::inSuiteFolder(m_work->path(), 120000);
    how.env = env;
    const testsupport::ProgramRun run =
        testsupport::runScanner(workFile(QStringLiteral("scanner")), arguments, how);
    QCOMPARE(run.status, 2);
    QCOMPARE(run.out, QByteArray());
    QCOMPARE(run.err, "scanner: the window could not be started: " +
                          QFile::encodeName(folder + QLatin1Char('/') + window) +
                          ": No such file or directory\n");
}

void TestProgram::driveThatIsNoFolder_data()
{
    QTest::addColumn<QString>("command"); // the name it is started by
    QTest::addColumn<QString>("target");
    QTest::newRow("missing") << QStringLiteral("scanner") << QStringLiteral("DRIVE/none");
    QTest::newRow("a file, through the installed command")
        << QStringLiteral("ovrel-scanner") << QStringLiteral("DRIVE/readme.txt");
}

// --drive naming neither a drive text nor a folder is a mistake in the call:
// said on standard error before any window opens, with status 2.
void TestProgram::driveThatIsNoFolder()
{
    QFETCH(QString, command);
    QFETCH(QString, target);
    target.replace(QStringLiteral("DRIVE"), m_drive->path());
    QVERIFY(testsupport::writeFile(workFile(QStringLiteral("c_drive.map")), "/a/b.exe\n"));
    QTemporaryDir commands;
    QVERIFY(commands.isValid());
    const QString program = commands.filePath(command);
    QVERIFY(QFile::link(testsupport::suiteProgram(QStringLiteral("scanner")), program));
    QProcessEnvironment env = testsupport::environmentWithoutDisplay();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    testsupport::ProgramStart how = testsupport::inSuiteFolder(m_work->path());
    how.env = env;
    const testsupport::ProgramRun run =
        testsupport::runScanner(program, {QStringLiteral("--drive"), target}, how);
    QCOMPARE(run.status, 2);
    QCOMPARE(run.out, QByteArray());
    // Qt may have had a word of its own about the environment first.
    const QStringList lines = QString::fromLocal8Bit(run.err).split(QLatin1Char('\n'));
    QCOMPARE(lines.size() >= 2 ? lines.at(lines.size() - 2) : QString(),
             QStringLiteral("%1: --drive: %2 is neither a drive text (such as c:) nor a folder "
                            "(see %1 --help)")
                 .arg(command, target));
    QVERIFY(run.err.endsWith('\n'));
    // The window's start clears the working files; it never got that far.
    QVERIFY(QFile::exists(workFile(QStringLiteral("c_drive.map"))));
}

void TestProgram::windowProgramLeavesTheRestToTheScanner()
{
    // Started by hand for a scan, the window program does not open a window
    // in its place; it says which program does the scan.
    QProcessEnvironment env = testsupport::environmentWithoutDisplay();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const testsupport::ProgramRun run = testsupport::runProgram(
        testsupport::suiteProgram(windowProgramName()),
        {QStringLiteral("--scan"), QStringLiteral("t:")}, m_work->path(), env);
    QCOMPARE(run.status, 2);
    QCOMPARE(run.out, QByteArray());
    QCOMPARE(run.err, QByteArray("scanner: scanner-window opens the windows only; start scanner "
                                 "for everything else (see scanner --help)\n"));
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
