// tweak as the scanner starts it: a child process in a suite folder of its
// own, with a prepared listing and support list, answering on its standard
// input as on a terminal (there is no display) or with --accept-all.

#include "testsupport/programs.h"
#include "tweak/windowprogram.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

// The result of one child run. The exit code stays -1, and both outputs stay empty, unless the
// process started and exited normally within the time limit.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// The questions asked, in order, from the transcript.
QList<QByteArray> questions(const QByteArray& out)
{
    QList<QByteArray> asked;
    for (QByteArray line : out.split('\n')) {
        // The text before the prompt marker is the question; lines without the marker are skipped.
        const qsizetype prompt = line.indexOf(" [y/n] ");
        if (prompt >= 0)
            asked << line.left(prompt);
    }
    return asked;
}

// The exact question text printed for a product name.
QByteArray question(const char* name)
{
    return QByteArray("Would you like to enable ") + name + " as a plugin?";
}

// The listing is read this many bytes at a time, and searched for line ends
// in blocks of this many bytes from the start of a piece.
constexpr qsizetype Piece = 128 * 1024;
constexpr qsizetype Block = 64;

// Four pairs with both marker characters. Two products share the command word in different case
// (FOO.EXE and foo.exe), so one listing line can match two pairs. The last command line has no
// arguments at all.
const QByteArray Support = "@ClamAV\r\n"
                           "clamscan -r [path]\r\n"
                           "@Foo Scanner\r\n"
                           "FOO.EXE /s [path] /report\r\n"
                           "#Foo Again\r\n"
                           "foo.exe --again\r\n"
                           "@Fsav\r\n"
                           "fsav\r\n";

} // namespace

// Each test gets a fresh suite folder from init, writes its listing as c_drive.map and possibly
// its own support list, runs the built program there, and checks the transcript and the three
// plug-in files.
class TestTweak : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void orderQuotingAndTheThreeFiles();
    void acceptAll();
    void noToEverything_data();
    void noToEverything();
    void errors_data();
    void errors();
    void emptyNameLineStopsAtItsMatch();
    void brokenPairStopsWhereItIsReached_data();
    void brokenPairStopsWhereItIsReached();
    void listingReadInPieces();
    void lineEndsAtThePieceEnd_data();
    void lineEndsAtThePieceEnd();
    void commandLine_data();
    void commandLine();
    void terminalRunLoadsNoWindowLibraries_data();
    void terminalRunLoadsNoWindowLibraries();
    void windowOnlyFromTheProgramsOwnFolder();
    void windowProgramRunsTheDetection();

private:
    // By default the child sees no display, so it asks its questions on the terminal.
    Run tweak(const QStringList& arguments, const QByteArray& input = {},
              const QProcessEnvironment& env = testsupport::environmentWithoutDisplay(),
              const QString& program = QStringLiteral(TWEAK_PROGRAM));
    QString path(const QString& name) const { return m_dir->filePath(name); }
    QByteArray read(const char* name) const;
    void write(const char* name, const QByteArray& bytes);

    // Replaced in every init, so each test function and each data row starts from a new empty
    // folder; the previous folder is removed along with its object.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestTweak::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The plugins folder exists beforehand; the errors test removes it to make the first write
    // fail.
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("plugins")));
    // Every test uses the shared support list unless it writes its own.
    write("AVSupport.dat", Support);
}

Run TestTweak::tweak(const QStringList& arguments, const QByteArray& input,
                     const QProcessEnvironment& env, const QString& program)
{
    QProcess process;
    process.setProcessEnvironment(env);
    // All prepared files are laid out in the child's working folder.
    process.setWorkingDirectory(m_dir->path());
    process.start(program, arguments);
    Run run;
    if (!process.waitForStarted())
        return run;
    // All answers are written up front and the channel is closed, so a program that asks more than
    // it is given reaches end of input.
    process.write(input);
    process.closeWriteChannel();
    // A run that takes over two minutes or crashes comes back with exit code -1 and no output,
    // which fails the caller's exit-code check.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QByteArray TestTweak::read(const char* name) const
{
    QFile file(path(QString::fromLatin1(name)));
    // A marker text rather than empty bytes, so a missing file is told apart from an empty one.
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    return file.readAll();
}

void TestTweak::write(const char* name, const QByteArray& bytes)
{
    QFile file(path(QString::fromLatin1(name)));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

void TestTweak::orderQuotingAndTheThreeFiles()
{
    // Line ends of every kind, a last line without one, an empty line, a
    // folder named like a product, one product in two places, a line that
    // matches two pairs.
    write("c_drive.map", "/srv/share/tools\r\n"
                         "/srv/share/tools/Foo.exe\r\n"
                         "\r\n"
                         "/srv/share/My Tools/clamscan\r"
                         "/srv/share/readme.txt\n"
                         "/srv/share/fsav\r\n"
                         "/usr/bin/clamscan");
    // Six questions in order: the Foo.exe line matches both Foo pairs (answered n, then y). The
    // path with a blank gets maybe, which is asked again and then answered y. The bare-word line
    // gets y, and the final line, which has no line end, gets no.
    const Run run = tweak({}, "n\ny\nmaybe\ny\ny\nno\n");
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QByteArray());
    QCOMPARE(questions(run.out),
             QList<QByteArray>({question("Foo Scanner"), question("Foo Again"), question("ClamAV"),
                                question("ClamAV"), question("Fsav"), question("ClamAV")}));
    // "maybe" is asked again; the answers go to the products in the order
    // they were put.
    QCOMPARE(read("plugins/commandline.dat"), QByteArray("/srv/share/tools/Foo.exe --again\r\n"
                                                         "\"/srv/share/My Tools/clamscan\" -r "
                                                         "[path]\r\n"
                                                         "/srv/share/fsav \r\n"));
    // Each accepted product adds one line to all three files, so the files stay in step line for
    // line.
    QCOMPARE(read("plugins/status.dat"), QByteArray("//enabled\r\n//enabled\r\n//enabled\r\n"));
    QCOMPARE(read("plugins/products.dat"), QByteArray("Foo Again\r\nClamAV\r\nFsav\r\n"));
    // All three files are created readable and writable by their owner only.
    for (const char* name :
         {"plugins/commandline.dat", "plugins/status.dat", "plugins/products.dat"}) {
        QCOMPARE(QFile::permissions(path(QString::fromLatin1(name))),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    }
}

void TestTweak::acceptAll()
{
    // The same bare word appears twice, so its product is offered and registered twice. foo.exe
    // matches two pairs.
    write("c_drive.map", "/opt/a/fsav\n/opt/b/foo.exe\n/opt/c/fsav\n");
    // An earlier registration is kept: lines are only appended.
    write("plugins/commandline.dat", "/old/scanner [path]\r\n");
    write("plugins/status.dat", "disabled\r\n");
    write("plugins/products.dat", "Old\r\n");
    // With --accept-all, each question is still printed, but the n answers are ignored and all
    // four matches are registered.
    const Run run = tweak({QStringLiteral("--accept-all")}, "n\nn\nn\nn\n");
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(questions(run.out), QList<QByteArray>({question("Fsav"), question("Foo Scanner"),
                                                    question("Foo Again"), question("Fsav")}));
    QCOMPARE(read("plugins/commandline.dat"), QByteArray("/old/scanner [path]\r\n"
                                                         "/opt/a/fsav \r\n"
                                                         "/opt/b/foo.exe /s [path] /report\r\n"
                                                         "/opt/b/foo.exe --again\r\n"
                                                         "/opt/c/fsav \r\n"));
    QCOMPARE(read("plugins/status.dat"),
             QByteArray("disabled\r\n//enabled\r\n//enabled\r\n//enabled\r\n//enabled\r\n"));
    QCOMPARE(read("plugins/products.dat"),
             QByteArray("Old\r\nFsav\r\nFoo Scanner\r\nFoo Again\r\nFsav\r\n"));
}

void TestTweak::noToEverything_data()
{
    QTest::addColumn<bool>("registered");
    QTest::addColumn<QByteArray>("answers");
    // Four questions come from three listing lines, because foo.exe matches two pairs. The extra
    // answer is never read.
    QTest::newRow("files absent, answered no") << false << QByteArray("n\nn\nn\nno\nN\n");
    // An input that ends at once declines every offer, and the run still succeeds.
    QTest::newRow("files absent, input ends") << false << QByteArray();
    QTest::newRow("files present, answered no") << true << QByteArray("n\nn\nn\nno\nN\n");
}

void TestTweak::noToEverything()
{
    QFETCH(bool, registered);
    QFETCH(QByteArray, answers);
    write("c_drive.map", "/a/clamscan\n/b/foo.exe\n/c/fsav\n");
    const QByteArray before = registered ? QByteArray("/x/clamscan -r [path]\r\n") : QByteArray();
    if (registered) {
        write("plugins/commandline.dat", before);
        write("plugins/status.dat", "//enabled\r\n");
        write("plugins/products.dat", "ClamAV\r\n");
    }
    const Run run = tweak({}, answers);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(questions(run.out).size(), 4);
    // Declining everything leaves existing files byte for byte. When the files were absent, they
    // now exist empty, because read would otherwise return its missing marker.
    QCOMPARE(read("plugins/commandline.dat"), before);
    QCOMPARE(read("plugins/status.dat"), QByteArray(registered ? "//enabled\r\n" : ""));
    QCOMPARE(read("plugins/products.dat"), QByteArray(registered ? "ClamAV\r\n" : ""));
}

void TestTweak::errors_data()
{
    QTest::addColumn<QByteArray>("setUp");
    QTest::addColumn<QByteArray>("message");
    // Each row names a setup and the exact single line expected on standard error.
    QTest::newRow("no listing") << QByteArray("no listing")
                                << QByteArray("c_drive.map: file not found\n");
    QTest::newRow("listing is a FIFO")
        << QByteArray("fifo listing") << QByteArray("c_drive.map: it is not a regular file\n");
    QTest::newRow("no support list")
        << QByteArray("no support") << QByteArray("AVSupport.dat: file not found\n");
    QTest::newRow("no plugins folder")
        << QByteArray("no plugins") << QByteArray("plugins/commandline.dat: path not found\n");
}

void TestTweak::errors()
{
    QFETCH(QByteArray, setUp);
    QFETCH(QByteArray, message);
    write("c_drive.map", "/a/clamscan\n");
    if (setUp == "no listing") {
        QVERIFY(QFile::remove(path(QStringLiteral("c_drive.map"))));
    } else if (setUp == "fifo listing") {
        QVERIFY(QFile::remove(path(QStringLiteral("c_drive.map"))));
        // The listing's name now belongs to a FIFO made with owner read and write mode.
        QCOMPARE(::mkfifo(QFile::encodeName(path(QStringLiteral("c_drive.map"))).constData(), 0600),
                 0);
    } else if (setUp == "no support") {
        QVERIFY(QFile::remove(path(QStringLiteral("AVSupport.dat"))));
    } else if (setUp == "no plugins") {
        QVERIFY(QDir(path(QStringLiteral("plugins"))).removeRecursively());
    }
    const Run run = tweak({}, "y\n");
    // Each failure exits with status 1 before any question is asked.
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, message);
    QCOMPARE(questions(run.out).size(), 0);
    // Even when the listing or the support list is missing, commandline.dat exists afterwards and
    // is empty; without the plugins folder it cannot be made.
    if (setUp != "no plugins")
        QCOMPARE(read("plugins/commandline.dat"), QByteArray());
}

void TestTweak::emptyNameLineStopsAtItsMatch()
{
    // The second pair's name line is empty. The error arises only when the detection reaches it,
    // after the first listing line's match has been asked about and accepted.
    write("AVSupport.dat", "@ClamAV\r\nclamscan -r [path]\r\n\r\nfsav\r\n");
    write("c_drive.map", "/a/clamscan\n/b/fsav\n/c/clamscan\n");
    const Run run = tweak({}, "y\ny\ny\n");
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, QByteArray("AVSupport.dat: invalid argument: the name line 3 is empty\n"));
    QCOMPARE(questions(run.out), QList<QByteArray>({question("ClamAV")}));
    // What was accepted before stays registered, in step.
    QCOMPARE(read("plugins/commandline.dat"), QByteArray("/a/clamscan -r [path]\r\n"));
    QCOMPARE(read("plugins/status.dat"), QByteArray("//enabled\r\n"));
    QCOMPARE(read("plugins/products.dat"), QByteArray("ClamAV\r\n"));
}

void TestTweak::brokenPairStopsWhereItIsReached_data()
{
    QTest::addColumn<QByteArray>("listing");
    QTest::addColumn<QList<QByteArray>>("asked");
    QTest::addColumn<QByteArray>("registered");
    QTest::addColumn<int>("exitCode");

    // The support list is read pair by pair for the first listing line: its
    // matches are asked and registered, then the name line without a command
    // line stops the run before the next listing line.
    QTest::newRow("match before the broken pair")
        << QByteArray("/a/clamscan\n/b/fsav\n/c/clamscan\n")
        << QList<QByteArray>{question("ClamAV")} << QByteArray("/a/clamscan -r [path]\r\n") << 1;
    // A first line with no match still reads through the whole list and reaches the broken pair.
    QTest::newRow("first line matches nothing")
        << QByteArray("/a/other\n/b/fsav\n") << QList<QByteArray>{} << QByteArray() << 1;
    QTest::newRow("empty first line")
        << QByteArray("\r\n/b/fsav\n") << QList<QByteArray>{} << QByteArray() << 1;
    // With an empty listing the support list is never read, so the broken pair goes unnoticed and
    // the run succeeds.
    QTest::newRow("empty listing: the list is never read")
        << QByteArray() << QList<QByteArray>{} << QByteArray() << 0;
}

void TestTweak::brokenPairStopsWhereItIsReached()
{
    QFETCH(QByteArray, listing);
    QFETCH(QList<QByteArray>, asked);
    QFETCH(QByteArray, registered);
    QFETCH(int, exitCode);
    write("AVSupport.dat", "@ClamAV\r\nclamscan -r [path]\r\n@Fsav\r\nfsav\r\n@Foo\r\n");
    write("c_drive.map", listing);
    const Run run = tweak({}, "y\ny\ny\n");
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(run.err, QByteArray(exitCode ? "AVSupport.dat: input past end of file: the name line "
                                            "5 has no command line\n"
                                          : ""));
    QCOMPARE(questions(run.out), asked);
    QCOMPARE(read("plugins/commandline.dat"), registered);
    QCOMPARE(read("plugins/status.dat"), QByteArray(asked.isEmpty() ? "" : "//enabled\r\n"));
}

void TestTweak::listingReadInPieces()
{
    // The listing is read a piece at a time: a CR LF cut by the end of a
    // piece, a line longer than a piece, and a path naming "[path]", which
    // the readers would replace and so is never offered.
    QByteArray listing;
    QByteArray first("/long/");
    // The first line is Piece - 1 bytes long (131071). Its CR is the first piece's last byte and
    // its LF the next piece's first: 131071 + 2 = 131073 = Piece + 1.
    first += QByteArray(Piece - 1 - first.size(), 'x');
    listing += first + "\r\n";
    QCOMPARE(listing.size(), Piece + 1);
    listing += "/after/the/cut/fsav\r\n";
    // A line longer than three pieces is still matched by its last part.
    listing += "/very/" + QByteArray(3 * Piece, 'y') + "/clamscan\r\n";
    // Never offered, because the path itself holds [path].
    listing += "/odd/[path]/fsav\r\n";
    listing += "/end/fsav";
    write("c_drive.map", listing);
    const Run run = tweak({QStringLiteral("--accept-all")});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(questions(run.out),
             QList<QByteArray>({question("Fsav"), question("ClamAV"), question("Fsav")}));
    const QList<QByteArray> lines = read("plugins/commandline.dat").split('\n');
    // Three registered lines, plus the empty text after the final LF.
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines.at(0), QByteArray("/after/the/cut/fsav \r"));
    // The long line is written bare: 6 bytes for /very/, 3 * Piece bytes of y, 9 for the last part
    // with its slash, and 11 for the blank, -r, the blank, [path] and the CR.
    QCOMPARE(lines.at(1).size(), qsizetype(6 + 3 * Piece + 9 + 11));
    QCOMPARE(lines.at(2), QByteArray("/end/fsav \r"));
}

void TestTweak::lineEndsAtThePieceEnd_data()
{
    // A filler line (no product) of `filler` bytes comes first, so the bytes
    // after it fall on the end of the first piece or of a block.
    QTest::addColumn<qsizetype>("filler");
    QTest::addColumn<QByteArray>("rest");
    QTest::addColumn<QByteArray>("registered");
    // The listing is the filler, then rest. With filler = Piece - 1, the first byte of rest falls
    // on the first piece's last position.
    QTest::newRow("a lone CR is the piece's last byte")
        << Piece - 1 << QByteArray("\r/b/fsav\r/c/fsav") << QByteArray("/b/fsav \r\n/c/fsav \r\n");
    QTest::newRow("an LF is the piece's last byte")
        << Piece - 1 << QByteArray("\n/b/fsav\n") << QByteArray("/b/fsav \r\n");
    // With Piece - 4, the CR LF sits at Piece - 4 and Piece - 3, and /b/fsav starts at Piece - 2
    // and so crosses the piece end.
    QTest::newRow("a path cut by the piece end")
        << Piece - 4 << QByteArray("\r\n/b/fsav\r\n") << QByteArray("/b/fsav \r\n");
    // Empty lines in every combination of endings register nothing, and a final lone CR still ends
    // the last line.
    QTest::newRow("empty lines, a CR ends the file")
        << qsizetype(10) << QByteArray("\r\n\n\r\r\n/b/fsav\r") << QByteArray("/b/fsav \r\n");
    QTest::newRow("a CR LF cut by the block end")
        << Block - 1 << QByteArray("\r\n/b/fsav\r\n") << QByteArray("/b/fsav \r\n");
    QTest::newRow("a CR ends a block, an LF begins the next one alone")
        << Block - 1 << QByteArray("\r\n\n/b/fsav\r\n") << QByteArray("/b/fsav \r\n");
    // With Block - 9, the LF is at 55 and /b/fsav fills 56 to 62, so the name ends at 62 and its
    // LF is the block's last byte, 63.
    QTest::newRow("a product name ends a block")
        << Block - 9 << QByteArray("\n/b/fsav\n/c/fsav") << QByteArray("/b/fsav \r\n/c/fsav \r\n");
    // With Block - 1, the LF is the block's last byte, and the folderless name starts the next
    // block.
    QTest::newRow("a product name begins a block")
        << Block - 1 << QByteArray("\nfsav\r\n") << QByteArray("fsav \r\n");
}

void TestTweak::lineEndsAtThePieceEnd()
{
    QFETCH(qsizetype, filler);
    QFETCH(QByteArray, rest);
    QFETCH(QByteArray, registered);
    QByteArray listing("/fill/");
    // The filler line is exactly filler bytes long: /fill/ padded with x.
    listing += QByteArray(filler - listing.size(), 'x');
    write("c_drive.map", listing + rest);
    const Run run = tweak({QStringLiteral("--accept-all")});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(read("plugins/commandline.dat"), registered);
}

void TestTweak::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::newRow("version") << QStringList{QStringLiteral("--version")} << 0
                             << QByteArray("tweak 1.0.72\n") << QByteArray();
    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0
                          << QByteArray("Usage: tweak [--accept-all]") << QByteArray();
    // An unknown argument is a usage error and exits with status 2.
    QTest::newRow("unknown argument")
        << QStringList{QStringLiteral("c:")} << 2 << QByteArray()
        << QByteArray("tweak: unknown argument c: (see tweak --help)\n");
}

void TestTweak::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    const Run run = tweak(arguments);
    QCOMPARE(run.exitCode, exitCode);
    // Only the start is compared, because the help text continues past its usage line.
    QVERIFY2(run.out.startsWith(out), run.out.constData());
    QVERIFY2(run.err.startsWith(err), run.err.constData());
    // Nothing was detected or written.
    QCOMPARE(read("plugins/commandline.dat"), QByteArray("<missing>"));
}

void TestTweak::terminalRunLoadsNoWindowLibraries_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("displayNamed");
    QTest::newRow("questions on the terminal") << QStringList() << false;
    QTest::newRow("--accept-all, a display named")
        << QStringList{QStringLiteral("--accept-all")} << true;
}

void TestTweak::terminalRunLoadsNoWindowLibraries()
{
    // The dynamic loader names every library it maps, in this program and in
    // any it becomes, in its own trace.
    QFETCH(QStringList, arguments);
    QFETCH(bool, displayNamed);
    write("c_drive.map", "/a/fsav\n");
    QProcessEnvironment env = testsupport::environmentWithoutDisplay();
    env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
    // The display only needs to be named. With --accept-all the run must stay on the terminal even
    // then.
    if (displayNamed)
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":99"));
    const Run run = tweak(arguments, "n\n", env);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(questions(run.out), QList<QByteArray>({question("Fsav")}));
    QStringList loaded;
    for (const QByteArray& line : run.err.split('\n')) {
        // The library's name follows file= and runs up to the next blank.
        const qsizetype at = line.indexOf("file=");
        if (at >= 0)
            loaded << QString::fromLocal8Bit(line.mid(at + 5).split(' ').constFirst());
    }
    // The core library must appear, or the trace did not work and the absence check below would
    // prove nothing.
    QVERIFY2(loaded.contains(QStringLiteral("libQt6Core.so.6")), run.err.constData());
    for (const QString& file : loaded) {
        QVERIFY2(!file.contains(QLatin1String("libQt6Gui")) &&
                     !file.contains(QLatin1String("libQt6Widgets")),
                 qPrintable(file));
    }
}

void TestTweak::windowOnlyFromTheProgramsOwnFolder()
{
    // tweak in a folder of its own without the window program, started
    // through a link from the suite folder, where a real window program
    // waits in the working folder and on the PATH: none of them is started,
    // and one line says what is missing.
    QTemporaryDir programs;
    QVERIFY(programs.isValid());
    // The canonical folder, because the error line names the resolved folder of the copy rather
    // than the link's folder.
    const QString folder = QFileInfo(programs.path()).canonicalFilePath();
    QVERIFY(QFile::copy(QStringLiteral(TWEAK_PROGRAM), folder + QStringLiteral("/tweak")));
    QVERIFY(QFile(folder + QStringLiteral("/EXTSARC.DAT")).open(QIODevice::WriteOnly));
    QVERIFY(QFile::link(folder + QStringLiteral("/tweak"), path(QStringLiteral("tweak"))));
    const QString window = QString::fromLatin1(tweak::WindowProgram);
    QVERIFY(
        QFile::copy(QFileInfo(QStringLiteral(TWEAK_PROGRAM)).dir().filePath(window), path(window)));
    write("c_drive.map", "/a/fsav\n");
    QProcessEnvironment env = testsupport::environmentWithoutDisplay();
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":99"));
    env.insert(QStringLiteral("PATH"), m_dir->path() + QStringLiteral(":/usr/bin:/bin"));
    const Run run = tweak({}, "y\n", env, path(QStringLiteral("tweak")));
    // Exit status 2, a single error line, and nothing written.
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out, QByteArray());
    QCOMPARE(run.err, "tweak: the window could not be started: " +
                          QFile::encodeName(folder + QLatin1Char('/') + window) +
                          ": No such file or directory\n");
    QCOMPARE(read("plugins/commandline.dat"), QByteArray("<missing>"));
}

void TestTweak::windowProgramRunsTheDetection()
{
    // The window program beside tweak, on the offscreen platform: a listing
    // with no product asks nothing and makes the three plug-in files.
    write("c_drive.map", "/a/readme.txt\n/b/fsav.txt\n");
    QProcessEnvironment env = testsupport::environmentWithoutDisplay();
    // The offscreen platform lets the window program run without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const QString window = QFileInfo(QStringLiteral(TWEAK_PROGRAM))
                               .dir()
                               .filePath(QString::fromLatin1(tweak::WindowProgram));
    // Started directly with no input; the listing names no product, so no question is asked.
    const Run run = tweak({}, {}, env, window);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray());
    // Even with nothing found, all three files are created empty.
    for (const char* name :
         {"plugins/commandline.dat", "plugins/status.dat", "plugins/products.dat"})
        QCOMPARE(read(name), QByteArray());
}

QTEST_GUILESS_MAIN(TestTweak)
#include "tst_tweak.moc"
