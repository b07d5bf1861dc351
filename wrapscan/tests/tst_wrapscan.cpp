/*
 * Exercises the Wrapscan program as a separate process, giving each test function its own
 * temporary folder with signature and list files. init() fills that folder before every test
 * function: packer.db holds the default signatures, next to crafted .exe files and a folder, a
 * FIFO and a symbolic link. wrapscan() starts the program there and collects its exit code and
 * output into a Run. logs() joins the log files of WrapscanResults, and each test compares them
 * with the hit lines it expects.
 */
#include "testsupport/programs.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

namespace {

// Outcome of one program run; the defaults stay in place when the run times out.
struct Run
{
    // False on timeout and also when the process crashes, since only a normal exit sets it.
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;
};

/// A file of `size` filler bytes that no signature of the fixture holds,
/// with the given bytes placed at their offsets.
QByteArray fileOf(qsizetype size, std::initializer_list<std::pair<qsizetype, QByteArray>> parts)
{
    // Each part overwrites bytes in place and the size stays unchanged, so a later part can cut
    // into an earlier one, as in far.exe.
    QByteArray bytes(size, 'A');
    for (const auto& [offset, part] : parts)
        bytes.replace(offset, part.size(), part);
    return bytes;
}

// The bytes that the Near and Far lines of DefaultDb list, written into the test files.
const QByteArray Near("\xde\xad\xbe\xef");
const QByteArray Far("\xca\xfe\xf0\x0d");

// Lower-case digits, an empty signature, one beginning with the "MZ" every
// checked file begins with, an odd digit count, and one that only the
// positions past the end of a short file could hold.
const QByteArray DefaultDb("Near=DEADBEEF\r\n"
                           "Far=cafef00d\r\n"
                           "Start=4D5A9000\r\n"
                           "Empty=\r\n"
                           "Odd=ABC\r\n"
                           "Zeros=00000000\r\n");

} // namespace

class TestWrapscan : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void hits_data();
    void hits();
    void failures_data();
    void failures();
    void twoInstancesAppendWholeLines();
    void information_data();
    void information();

private:
    /// Runs Wrapscan in the temporary folder, without any display.
    Run wrapscan(const QStringList& arguments = {}, int timeoutMs = 60000);
    QString path(const QString& name) const { return m_dir->filePath(name); }
    bool write(const QString& name, const QByteArray& bytes);
    /// Every log of the result folder, in the order of their names.
    QByteArray logs() const;
    // Replaced in init() before each test function, so every function starts from a fresh folder.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Succeeds only when the whole array was written; an empty array counts as written.
bool TestWrapscan::write(const QString& name, const QByteArray& bytes)
{
    QFile file(path(name));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

QByteArray TestWrapscan::logs() const
{
    // When the folder is missing, entryList() is empty and the result is empty too, which the "no
    // WrapscanResults" row relies on.
    QDir folder(path(QStringLiteral("WrapscanResults")));
    QByteArray all;
    const QStringList names = folder.entryList(QDir::Files, QDir::Name);
    for (const QString& name : names) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            all += file.readAll();
    }
    return all;
}

void TestWrapscan::init()
{
    // Qt Test runs init() before each test function, so each function sees the same file set.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("WrapscanResults")));
    QVERIFY(write(QStringLiteral("packer.db"), DefaultDb));

    const QByteArray startBytes("MZ\x90\x00", 4);
    // Near at 0x1F8 (byte 504) lies well inside the first 750 bytes.
    QVERIFY(write(QStringLiteral("near.exe"), fileOf(1024, {{0, "MZ"}, {0x1F8, Near}})));
    // Far at 750 overwrites the last two bytes of the Near at 748, so that Near is broken; Far
    // then ends at byte 753 and the second Near sits at 1000, both past the first 750 bytes.
    QVERIFY(write(QStringLiteral("far.exe"),
                  fileOf(2048, {{0, "MZ"}, {748, Near}, {750, Far}, {1000, Near}})));
    // Far covers bytes 746 to 749, so its last byte is the 750th byte of the file.
    QVERIFY(write(QStringLiteral("edge.exe"), fileOf(1024, {{0, "MZ"}, {746, Far}})));
    QVERIFY(
        write(QStringLiteral("first.exe"), fileOf(1024, {{0, startBytes}, {0x100, startBytes}})));
    // Both files are shorter than the two "MZ" bytes.
    QVERIFY(write(QStringLiteral("tiny.exe"), "M"));
    QVERIFY(write(QStringLiteral("empty.exe"), ""));
    QVERIFY(write(QStringLiteral("notmz.exe"), fileOf(1024, {{0, "ZM"}, {0x1F8, Near}})));
    QVERIFY(write(QStringLiteral("lower.exe"), fileOf(1024, {{0, "mz"}, {0x1F8, Near}})));
    QVERIFY(write(QStringLiteral("odd.exe"), fileOf(1024, {{0, "MZ"}, {0x40, "\xab\x0c"}})));
    QVERIFY(write(QStringLiteral("oddhigh.exe"), fileOf(1024, {{0, "MZ"}, {0x40, "\xab\xc0"}})));
    // Near fills bytes 12 to 15, the last four of the 16; the filler holds no zero byte, so Zeros
    // could match only past the end.
    QVERIFY(write(QStringLiteral("short.exe"), fileOf(16, {{0, "MZ"}, {12, Near}})));
    QVERIFY(write(QStringLiteral("multi.exe"),
                  fileOf(1024, {{0, "MZ"}, {0x10, Far}, {0x20, "\xab\x0c"}, {0x30, Near}})));
    // A folder, a FIFO and a link with .exe names, all of which a list may name.
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("sub.exe")));
    QCOMPARE(::mkfifo(QFile::encodeName(path(QStringLiteral("pipe.exe"))).constData(), 0600), 0);
    QVERIFY(QFile::link(QStringLiteral("near.exe"), path(QStringLiteral("link.exe"))));
}

Run TestWrapscan::wrapscan(const QStringList& arguments, int timeoutMs)
{
    QProcess process;
    QProcessEnvironment env = testsupport::environmentWithoutDisplay();
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(m_dir->path());
    process.start(QStringLiteral(WRAPSCAN_PROGRAM), arguments);
    Run run;
    // On timeout the process is killed and waited for, so no child outlives the test, and the
    // default Run is returned.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.finished = process.exitStatus() == QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

// "@" in a list stands for the temporary folder.
void TestWrapscan::hits_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("signature at 0x1F8")
        << QByteArray("near.exe\r\n") << QByteArray("near.exe\tNear\r\n");
    QTest::newRow("path as listed")
        << QByteArray("@/near.exe\r\n") << QByteArray("@/near.exe\tNear\r\n");
    // Far.exe holds no intact signature within the first 750 bytes.
    QTest::newRow("only beyond the first 750 bytes") << QByteArray("far.exe\r\n") << QByteArray();
    QTest::newRow("ending at the 750th byte")
        << QByteArray("edge.exe\r\n") << QByteArray("edge.exe\tFar\r\n");
    // The Start bytes sit at offset 0 and again at 0x100, and no hit is expected.
    QTest::newRow("at the first byte and again later")
        << QByteArray("first.exe\r\n") << QByteArray();
    QTest::newRow("shorter than 2 bytes")
        << QByteArray("tiny.exe\r\nempty.exe\r\n") << QByteArray();
    QTest::newRow("not MZ") << QByteArray("notmz.exe\r\nlower.exe\r\n") << QByteArray();
    // Only odd.exe, with bytes AB 0C, hits and oddhigh.exe, with AB C0, does not, so "ABC" is
    // taken as the bytes AB 0C.
    QTest::newRow("odd digit count")
        << QByteArray("odd.exe\r\noddhigh.exe\r\n") << QByteArray("odd.exe\tOdd\r\n");
    QTest::newRow("nothing past the end of a short file")
        << QByteArray("short.exe\r\n") << QByteArray("short.exe\tNear\r\n");
    // Multi.exe holds Far at 0x10, the AB 0C bytes at 0x20 and Near at 0x30, yet the hits follow
    // the order of packer.db, not the order of the offsets.
    QTest::newRow("several signatures, in list order")
        << QByteArray("multi.exe\r\n")
        << QByteArray("multi.exe\tNear\r\nmulti.exe\tFar\r\nmulti.exe\tOdd\r\n");
    QTest::newRow("listed twice") << QByteArray("near.exe\r\nnear.exe\r\n")
                                  << QByteArray("near.exe\tNear\r\nnear.exe\tNear\r\n");
    // The missing file is passed over without an error, unlike a file that exists but cannot be
    // opened.
    QTest::newRow("folder, missing file, FIFO and link passed over")
        << QByteArray("sub.exe\r\nnothere.exe\r\npipe.exe\r\nlink.exe\r\nnear.exe\r\n")
        << QByteArray("near.exe\tNear\r\n");
    QTest::newRow("CR LF, lone CR, lone LF, no end")
        << QByteArray("near.exe\redge.exe\nodd.exe\r\nnear.exe")
        << QByteArray("near.exe\tNear\r\nedge.exe\tFar\r\nodd.exe\tOdd\r\nnear.exe\tNear\r\n");
    // The padded names do not exist, and the empty line yields nothing and no error.
    QTest::newRow("lines are not trimmed")
        << QByteArray(" near.exe\r\nnear.exe \r\n\r\n") << QByteArray();
    QTest::newRow("empty list") << QByteArray("") << QByteArray();
}

void TestWrapscan::hits()
{
    QFETCH(QByteArray, list);
    QFETCH(QByteArray, expected);
    const QByteArray folder = QFile::encodeName(m_dir->path());
    // The folder path is put in place of "@" before writing, and again in the expected log below.
    QVERIFY(write(QStringLiteral("files.map"), list.replace('@', folder)));

    const Run run = wrapscan();
    QVERIFY(run.finished);
    QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QString());
    QCOMPARE(logs(), expected.replace('@', folder));

    // Every log the run created must be readable and writable by its owner only.
    const QStringList made = QDir(path(QStringLiteral("WrapscanResults"))).entryList(QDir::Files);
    for (const QString& name : made) {
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(path(QStringLiteral("WrapscanResults/") + name)), &st),
                 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
    }
}

void TestWrapscan::failures_data()
{
    QTest::addColumn<QByteArray>("list");    // null: no files.map
    QTest::addColumn<QByteArray>("db");      // null: no packer.db
    QTest::addColumn<bool>("resultsFolder"); // WrapscanResults/ is there
    QTest::addColumn<QStringList>("message");
    QTest::addColumn<QByteArray>("logged");

    const QByteArray nearHit("near.exe\tNear\r\n");
    QTest::newRow("no files.map") << QByteArray() << DefaultDb << true
                                  << QStringList{QStringLiteral(
                                         "Wrapscan: files.map: File not found\n")}
                                  << QByteArray();
    QTest::newRow("no packer.db") << QByteArray("near.exe\r\n") << QByteArray() << true
                                  << QStringList{QStringLiteral(
                                         "Wrapscan: packer.db: File not found\n")}
                                  << QByteArray();
    QTest::newRow("packer.db line without =")
        << QByteArray("near.exe\r\nodd.exe\r\n")
        << QByteArray("Near=DEADBEEF\r\nFar\r\nOdd=ABC\r\n") << true
        << QStringList{QStringLiteral("Wrapscan: packer.db line 2: Invalid argument")} << nearHit;
    QTest::newRow("empty packer.db line")
        << QByteArray("near.exe\r\n") << QByteArray("Near=DEADBEEF\r\n\r\nFar=CAFEF00D\r\n") << true
        << QStringList{QStringLiteral("Wrapscan: packer.db line 2: Invalid argument")} << nearHit;
    QTest::newRow("last packer.db line without =")
        << QByteArray("near.exe\r\n") << QByteArray("Near=DEADBEEF\r\nFar") << true
        << QStringList{QStringLiteral("Wrapscan: packer.db line 2: Invalid argument")} << nearHit;
    // The message quotes the first character that is not a hex digit.
    QTest::newRow("non-hex digit")
        << QByteArray("near.exe\r\n") << QByteArray("Near=DEADBEEF\r\nOdd=ABG\r\n") << true
        << QStringList{QStringLiteral("Wrapscan: packer.db line 2: Type mismatch: \"G\"")}
        << nearHit;
    // A sysctl file that can only be written: it exists, and not even root
    // may open it for reading.
    QTest::newRow("listed file that cannot be opened")
        << QByteArray("near.exe\r\n/proc/sys/vm/drop_caches\r\nedge.exe\r\n") << DefaultDb << true
        << QStringList{QStringLiteral("Wrapscan: files.map line 2: /proc/sys/vm/drop_caches: "
                                      "File cannot be opened: Permission denied\n")}
        << nearHit;
    QTest::newRow("no WrapscanResults")
        << QByteArray("tiny.exe\r\nnear.exe\r\n") << DefaultDb << false
        << QStringList{QStringLiteral("Wrapscan: WrapscanResults/"),
                       QStringLiteral(".log: Path not found"),
                       QStringLiteral("(the hit of files.map line 2 was not logged)\n")}
        << QByteArray();
}

void TestWrapscan::failures()
{
    QFETCH(QByteArray, list);
    QFETCH(QByteArray, db);
    QFETCH(bool, resultsFolder);
    QFETCH(QStringList, message);
    QFETCH(QByteArray, logged);
    // Checked inside the test so that the other rows still run on a kernel without the file.
    if (list.contains("/proc/sys/vm/drop_caches") &&
        !QFile::exists(QStringLiteral("/proc/sys/vm/drop_caches")))
        QSKIP("this kernel has no /proc/sys/vm/drop_caches");
    // A null array, not merely an empty one, leaves files.map out entirely.
    if (!list.isNull())
        QVERIFY(write(QStringLiteral("files.map"), list));
    if (db.isNull())
        QVERIFY(QFile::remove(path(QStringLiteral("packer.db"))));
    else
        QVERIFY(write(QStringLiteral("packer.db"), db));
    if (!resultsFolder)
        QVERIFY(QDir(path(QStringLiteral("WrapscanResults"))).removeRecursively());

    // A failed run, told from a wrong call (2).
    const Run run = wrapscan();
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out, QString());
    for (const QString& part : std::as_const(message))
        QVERIFY2(run.err.contains(part), qPrintable(run.err));
    // Each failure must be reported on exactly one line of standard error.
    QCOMPARE(run.err.count(QLatin1Char('\n')), 1);
    QCOMPARE(logs(), logged);
}

// Each hit is one write to a log opened for appending, so lines of two
// instances may alternate but never cut into each other.
void TestWrapscan::twoInstancesAppendWholeLines()
{
    // The long names make each log line several hundred bytes, so that two writes from the two
    // processes that interleaved would show up as broken lines.
    const QString deep = QStringLiteral("folder-with-a-rather-long-name-") + QString(120, u'x');
    QVERIFY(QDir(m_dir->path()).mkdir(deep));
    const QString name = deep + QLatin1Char('/') + QString(150, u'y') + QStringLiteral(".exe");
    QVERIFY(QFile::copy(path(QStringLiteral("multi.exe")), path(name)));
    const QByteArray listed = QFile::encodeName(path(name));
    // 300 list lines with three hits each give 900 log lines per instance.
    constexpr int Lines = 300;
    QByteArray list;
    for (int i = 0; i < Lines; ++i)
        list += listed + "\r\n";
    QVERIFY(write(QStringLiteral("files.map"), list));

    QProcess first;
    QProcess second;
    // Both are started before either is waited for, so the two runs overlap.
    for (QProcess* process : {&first, &second}) {
        process->setWorkingDirectory(m_dir->path());
        process->start(QStringLiteral(WRAPSCAN_PROGRAM), QStringList());
    }
    for (QProcess* process : {&first, &second}) {
        QVERIFY(process->waitForFinished(120000));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
    }

    const QByteArray all = logs();
    QList<QByteArray> lines = all.split('\n');
    // Every line ends with a line feed, so splitting leaves one empty piece at the end.
    QCOMPARE(lines.takeLast(), QByteArray());
    QCOMPARE(lines.size(), 2 * Lines * 3);
    int near = 0, far = 0, odd = 0;
    for (const QByteArray& line : lines) {
        // Splitting at the line feed leaves the carriage return on each line.
        if (line == listed + "\tNear\r")
            ++near;
        else if (line == listed + "\tFar\r")
            ++far;
        else if (line == listed + "\tOdd\r")
            ++odd;
        else
            QFAIL(qPrintable(QStringLiteral("a broken line: ") + QString::fromLocal8Bit(line)));
    }
    QCOMPARE(near, 2 * Lines);
    QCOMPARE(far, 2 * Lines);
    QCOMPARE(odd, 2 * Lines);
}

void TestWrapscan::information_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << 0
                               << QStringLiteral("Wrapscan " OVREL_VERSION "\n") << QString();
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0
                            << QStringLiteral("Usage: Wrapscan\n") << QString();
    QTest::newRow("-h") << QStringList{QStringLiteral("-h")} << 0
                        << QStringLiteral("Usage: Wrapscan\n") << QString();
    // An argument is a wrong call, exit code 2, unlike the failed runs of failures(), which exit
    // with 1.
    QTest::newRow("an argument") << QStringList{QStringLiteral("near.exe")} << 2 << QString()
                                 << QStringLiteral(
                                        "Wrapscan: takes no arguments (see Wrapscan --help)\n");
}

// None of them needs a display or reads the working files.
void TestWrapscan::information()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    // This list would log a hit if the program scanned, so the empty log below shows that it did
    // not.
    QVERIFY(write(QStringLiteral("files.map"), "near.exe\r\n"));

    const Run run = wrapscan(arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    // Only the beginning of the output is compared, so help or version text may go on after it.
    if (out.isEmpty())
        QCOMPARE(run.out, QString());
    else
        QVERIFY2(run.out.startsWith(out), qPrintable(run.out));
    if (err.isEmpty())
        QCOMPARE(run.err, QString());
    else
        QVERIFY2(run.err.startsWith(err), qPrintable(run.err));
    QCOMPARE(logs(), QByteArray());
}

// Runs the tests without creating a GUI application object.
QTEST_GUILESS_MAIN(TestWrapscan)
#include "tst_wrapscan.moc"
