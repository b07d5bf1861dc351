// Every program of the suite and its server tools, started as a child
// process without a display, against the one command-line rule: --help (and
// --help-all, which Qt's parser lists beside it) and --version on standard
// output with status 0; a usage error (an unknown option, an argument too
// many, an option with a value given twice) as one line on standard error
// naming the problem and --help, with status 2; a program whose only use is
// its window says so where no display is, with status 2. None of them does
// any work then.

#include "testsupport/programs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Which standard stream a row expects the answer on. It is stored as an int in the data table.
enum Stream
{
    Out,
    Err,
};

// OVREL_SUITE_DIR, when set, names the folder holding the programs. Otherwise they are looked for
// in ../suite beside this test's own binary, so a test in build/tests finds
// build/tests/../suite/scanner.
QString programPath(const QString& name)
{
    const QString suite = qEnvironmentVariable("OVREL_SUITE_DIR");
    return (suite.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/../suite")
                            : suite) +
           QLatin1Char('/') + name;
}

// The version macro escaped, so its characters match literally inside the --version patterns.
QString version()
{
    return QRegularExpression::escape(QStringLiteral(OVREL_VERSION));
}

} // namespace

class TestCommandLines : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answers_data();
    void answers();
    void installedCommandNames_data();
    void installedCommandNames();
};

// Each row gives a program, its arguments, the expected status, a pattern for the first line of
// the answer, and the stream that answer must come on.
void TestCommandLines::answers_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("firstLine"); // a pattern
    QTest::addColumn<int>("stream");

    const auto row = [](const char* name, const QString& program, const QStringList& arguments,
                        int exitCode, const QString& firstLine, Stream stream) {
        QTest::newRow(name) << program << arguments << exitCode << firstLine << int(stream);
    };
    // Builds an anchored pattern. For scanner and "unknown option --bogus" it is ^scanner: unknown
    // option --bogus \(see scanner --help\)$. The problem is itself pattern text, which is why
    // some callers escape parentheses or add ".*".
    const auto usageError = [](const QString& program, const QString& problem) {
        return QStringLiteral("^%1: %2 \\(see %1 --help\\)$").arg(program, problem);
    };
    // Text of a usage error, given where a program needs a window and no display is set.
    const QString missingDisplay = QStringLiteral("needs a display for its window and none is set");

    // Every program and tool answers --help and --version.
    const struct
    {
        const char* program;
        // Pattern for the first line of --help. "\S*" before the name also accepts the path or
        // command name the program was started by; the other programs print a fixed name.
        const char* helpLine;
    } everyProgram[] = {
        {"scanner", "^Usage: \\S*scanner \\[options\\]"},
        {"lockbox", "^Usage: lockbox --encrypt"},
        {"ConnMap", "^Usage: ConnMap \\[--no-confirm\\]$"},
        {"Uplift", "^Usage: \\S*Uplift \\[options\\]$"},
        {"Wrapscan", "^Usage: Wrapscan$"},
        {"invoke", "^Usage: invoke \\[--\\] \\[target\\]$"},
        {"tweak", "^Usage: tweak \\[--accept-all\\]$"},
        {"batchrun", "^Usage: batchrun \\[--drive"},
        {"repbuild", "^Usage: \\S*repbuild \\[options\\] tree$"},
        {"repserve", "^Usage: \\S*repserve \\[options\\] tree$"},
    };
    // Four rows for each of the ten programs: --help, --help-all, --version and --bogus. Each row
    // is named after its call, such as "scanner --help".
    for (const auto& each : everyProgram) {
        const QString program = QString::fromLatin1(each.program);
        const QByteArray help = program.toLatin1() + " --help";
        const QByteArray helpAll = program.toLatin1() + " --help-all";
        const QByteArray versionRow = program.toLatin1() + " --version";
        const QByteArray unknown = program.toLatin1() + " --bogus";
        row(help.constData(), program, {QStringLiteral("--help")}, 0,
            QString::fromLatin1(each.helpLine), Out);
        row(helpAll.constData(), program, {QStringLiteral("--help-all")}, 0,
            QString::fromLatin1(each.helpLine), Out);
        // The scanner adds the version of its data files in brackets.
        row(versionRow.constData(), program, {QStringLiteral("--version")}, 0,
            QStringLiteral("^%1 %2( \\(.*\\))?$").arg(program, version()), Out);
        // ConnMap and tweak call an unknown option an argument; the others call it an option.
        const QString problem =
            program == QLatin1String("ConnMap") || program == QLatin1String("tweak")
                ? QStringLiteral("unknown argument --bogus")
                : QStringLiteral("unknown option --bogus");
        row(unknown.constData(), program, {QStringLiteral("--bogus")}, 2,
            usageError(program, problem), Err);
    }

    // A valued option without its value.
    row("scanner --scan", QStringLiteral("scanner"), {QStringLiteral("--scan")}, 2,
        usageError(QStringLiteral("scanner"), QStringLiteral("missing value after '--scan'")), Err);
    row("scanner --drive", QStringLiteral("scanner"), {QStringLiteral("--drive")}, 2,
        usageError(QStringLiteral("scanner"), QStringLiteral("missing value after '--drive'")),
        Err);
    // The tree comes first, so the only fault left is the missing value after --known-good.
    row("repbuild --known-good", QStringLiteral("repbuild"),
        {QStringLiteral("tree"), QStringLiteral("--known-good")}, 2,
        usageError(QStringLiteral("repbuild"),
                   QStringLiteral("missing value after '--known-good'")),
        Err);
    row("repserve --port", QStringLiteral("repserve"),
        {QStringLiteral("tree"), QStringLiteral("--port")}, 2,
        usageError(QStringLiteral("repserve"), QStringLiteral("missing value after '--port'")),
        Err);
    // --drive gets only one of the two values it needs, and the message names both.
    row("batchrun --drive", QStringLiteral("batchrun"),
        {QStringLiteral("--drive"), QStringLiteral("u:")}, 2,
        usageError(QStringLiteral("batchrun"),
                   QStringLiteral("--drive needs a drive text and an absolute root")),
        Err);

    // Other mistakes in the call.
    row("scanner two actions", QStringLiteral("scanner"),
        {QStringLiteral("--scan"), QStringLiteral("c:"), QStringLiteral("--move"),
         QStringLiteral("--delete")},
        2,
        usageError(QStringLiteral("scanner"),
                   QStringLiteral("choose one of --copy, --move and --delete")),
        Err);
    // Prefixes --quarantine to each row's arguments.
    const auto quarantineRow = [&](const char* name, const QStringList& arguments,
                                   const QString& problem) {
        row(name, QStringLiteral("scanner"),
            QStringList{QStringLiteral("--quarantine")} + arguments, 2,
            usageError(QStringLiteral("scanner"), problem), Err);
    };
    quarantineRow("scanner quarantine unknown command", {QStringLiteral("frob")},
                  QStringLiteral("--quarantine takes list, restore, delete or purge"));
    quarantineRow("scanner restore without digest", {QStringLiteral("restore")},
                  QStringLiteral("--quarantine restore takes one digest"));
    // "x1" is not 32 hex digits. The parentheses in the message are escaped because the problem
    // text is part of the pattern.
    quarantineRow("scanner restore of no digest", {QStringLiteral("restore"), QStringLiteral("x1")},
                  QStringLiteral("x1 is no digest \\(32 hex digits\\)"));
    quarantineRow("scanner purge without age", {QStringLiteral("purge")},
                  QStringLiteral("--quarantine purge needs --older-than DAYS"));
    // The digest is well formed, so --origin 0 is the only fault.
    quarantineRow("scanner origin 0",
                  {QStringLiteral("restore"), QStringLiteral("44D88612FEA8A8F36DE82E1278ABB02F"),
                   QStringLiteral("--origin"), QStringLiteral("0")},
                  QStringLiteral("--origin takes a whole number of at least 1"));
    row("scanner stray argument", QStringLiteral("scanner"),
        {QStringLiteral("--scan"), QStringLiteral("c:"), QStringLiteral("extra")}, 2,
        usageError(QStringLiteral("scanner"), QStringLiteral("unexpected argument extra")), Err);
    row("lockbox one path", QStringLiteral("lockbox"),
        {QStringLiteral("--encrypt"), QStringLiteral("plain.txt")}, 2,
        usageError(QStringLiteral("lockbox"), QStringLiteral("give a source and a destination")),
        Err);
    // The text after "give one target;" is not pinned down, so ".*" accepts any of it.
    row("invoke two targets", QStringLiteral("invoke"), {QStringLiteral("a"), QStringLiteral("b")},
        2, usageError(QStringLiteral("invoke"), QStringLiteral("give one target; .*")), Err);
    row("batchrun two batches", QStringLiteral("batchrun"),
        {QStringLiteral("a.bat"), QStringLiteral("b.bat")}, 2,
        usageError(QStringLiteral("batchrun"), QStringLiteral("give one batch file")), Err);
    // An argument too many: named, or the program's own words for what it takes.
    row("lockbox three paths", QStringLiteral("lockbox"),
        {QStringLiteral("--encrypt"), QStringLiteral("plain.txt"), QStringLiteral("plain.lmc"),
         QStringLiteral("extra")},
        2, usageError(QStringLiteral("lockbox"), QStringLiteral("give a source and a destination")),
        Err);
    row("ConnMap stray argument", QStringLiteral("ConnMap"), {QStringLiteral("extra")}, 2,
        usageError(QStringLiteral("ConnMap"), QStringLiteral("unknown argument extra")), Err);
    row("Uplift stray argument", QStringLiteral("Uplift"), {QStringLiteral("extra")}, 2,
        usageError(QStringLiteral("Uplift"), QStringLiteral("unexpected argument extra")), Err);
    row("Wrapscan stray argument", QStringLiteral("Wrapscan"), {QStringLiteral("extra")}, 2,
        usageError(QStringLiteral("Wrapscan"), QStringLiteral("takes no arguments")), Err);
    row("tweak stray argument", QStringLiteral("tweak"), {QStringLiteral("extra")}, 2,
        usageError(QStringLiteral("tweak"), QStringLiteral("unknown argument extra")), Err);
    row("repbuild two trees", QStringLiteral("repbuild"),
        {QStringLiteral("tree"), QStringLiteral("extra")}, 2,
        usageError(QStringLiteral("repbuild"), QStringLiteral("unexpected argument extra")), Err);
    row("repserve two trees", QStringLiteral("repserve"),
        {QStringLiteral("."), QStringLiteral("extra")}, 2,
        usageError(QStringLiteral("repserve"), QStringLiteral("unexpected argument extra")), Err);
    // An option with one value, given twice: only one value could count.
    row("scanner --scan twice", QStringLiteral("scanner"),
        {QStringLiteral("--scan"), QStringLiteral("a"), QStringLiteral("--scan=b")}, 2,
        usageError(QStringLiteral("scanner"), QStringLiteral("--scan can be given only once")),
        Err);
    // The same single-valued option, given twice as separate arguments. The --scan row above mixes
    // the "--scan a" and "--scan=b" forms.
    row("scanner --to twice", QStringLiteral("scanner"),
        {QStringLiteral("--quarantine"), QStringLiteral("restore"),
         QStringLiteral("44D88612FEA8A8F36DE82E1278ABB02F"), QStringLiteral("--to"),
         QStringLiteral("a"), QStringLiteral("--to"), QStringLiteral("b")},
        2, usageError(QStringLiteral("scanner"), QStringLiteral("--to can be given only once")),
        Err);
    // -r and --resources are one option under two names, so giving both counts as giving it twice.
    // The message names it -r.
    row("repbuild resources twice under two names", QStringLiteral("repbuild"),
        {QStringLiteral("-r"), QStringLiteral("a"), QStringLiteral("--resources"),
         QStringLiteral("b"), QStringLiteral("tree")},
        2, usageError(QStringLiteral("repbuild"), QStringLiteral("-r can be given only once")),
        Err);
    // Even two equal values are refused.
    row("repserve --port twice", QStringLiteral("repserve"),
        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--port"),
         QStringLiteral("0"), QStringLiteral(".")},
        2, usageError(QStringLiteral("repserve"), QStringLiteral("--port can be given only once")),
        Err);
    // Help wins over the work the rest of the line asks for.
    row("repbuild --help-all with a tree", QStringLiteral("repbuild"),
        {QStringLiteral("--help-all"), QStringLiteral("--known-bad"), QStringLiteral("list"),
         QStringLiteral("tree")},
        0, QStringLiteral("^Usage: \\S*repbuild \\[options\\] tree$"), Out);
    // --help-all after a scan request still answers with help and status 0.
    row("scanner --help-all with a scan", QStringLiteral("scanner"),
        {QStringLiteral("--scan"), QStringLiteral("."), QStringLiteral("--help-all")}, 0,
        QStringLiteral("^Usage: \\S*scanner \\[options\\]"), Out);
    // A tree folder named by empty text is a mistake in the call, told as such.
    row("repbuild empty tree", QStringLiteral("repbuild"), {QString()}, 2,
        usageError(QStringLiteral("repbuild"), QStringLiteral("the tree folder's name is empty")),
        Err);
    // QString() reaches the program as one empty argument, not as no argument.
    row("repserve empty tree", QStringLiteral("repserve"), {QString()}, 2,
        usageError(QStringLiteral("repserve"), QStringLiteral("the tree folder's name is empty")),
        Err);
    // No argument at all gives a different message from an empty one.
    row("repbuild no tree", QStringLiteral("repbuild"), {}, 2,
        usageError(QStringLiteral("repbuild"), QStringLiteral("give exactly one tree folder")),
        Err);
    // 70000 is above the largest port number, 65535.
    row("repserve port out of range", QStringLiteral("repserve"),
        {QStringLiteral("--port"), QStringLiteral("70000"), QStringLiteral(".")}, 2,
        usageError(QStringLiteral("repserve"), QStringLiteral("70000 is not a port number")), Err);

    // Programs whose only use without arguments is their window.
    row("lockbox without a display", QStringLiteral("lockbox"), {}, 2,
        usageError(QStringLiteral("lockbox"), missingDisplay), Err);
    // Without arguments the scanner only opens its window, so with no display it stops with status
    // 2.
    row("scanner without a display", QStringLiteral("scanner"), {}, 2,
        usageError(QStringLiteral("scanner"), missingDisplay), Err);
    // A drive alone is not work the scanner does without its window.
    row("scanner --drive without a display", QStringLiteral("scanner"),
        {QStringLiteral("--drive"), QStringLiteral("c:")}, 2,
        usageError(QStringLiteral("scanner"), missingDisplay), Err);
}

// Runs one row and checks the status, then the first line on the expected stream, then that the
// other stream is empty. Last, it checks that the working folder was left untouched.
void TestCommandLines::answers()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, firstLine);
    QFETCH(int, stream);

    // A folder of its own, so that a program that wrongly went to work
    // could harm nothing and would show in the test's files.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    // No standard input and a 30 second limit, run in the empty temporary folder.
    testsupport::ProgramStart how;
    how.folder = work.path();
    how.input = QByteArray();
    how.limitMs = 30000;
    const testsupport::ProgramRun run =
        testsupport::runProgram(programPath(program), arguments, how);
    // A pid of 0 is taken to mean the program was not started; its error text is shown as the
    // reason.
    QVERIFY2(run.pid != 0, run.err.constData());
    const QString out = QString::fromLocal8Bit(run.out);
    const QString err = QString::fromLocal8Bit(run.err);
    const QString context = QStringLiteral("out: [%1] err: [%2]").arg(out, err);

    // A negative status fails here before the exact comparison. Both checks print the two streams
    // in context.
    QVERIFY2(run.status >= 0, qPrintable(context));
    QVERIFY2(run.status == exitCode, qPrintable(context));
    const QString& answer = stream == Out ? out : err;
    const QString& other = stream == Out ? err : out;
    QVERIFY2(other.isEmpty(), qPrintable(context));
    // The answer must end with a line feed. The first line is then everything before the first
    // one.
    QVERIFY2(answer.endsWith(QLatin1Char('\n')), qPrintable(context));
    const QString first = answer.left(answer.indexOf(QLatin1Char('\n')));
    QVERIFY2(QRegularExpression(firstLine).match(first).hasMatch(), qPrintable(context));
    // A mistake is told in one line, not followed by the whole usage text.
    if (exitCode == 2)
        QCOMPARE(answer.count(QLatin1Char('\n')), 1);
    // Any file or folder left behind would mean the program did work it should not have done.
    QCOMPARE(QDir(work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// Each row names the program, the link it is started through, the name expected in its messages,
// and its wording for an unknown option.
void TestCommandLines::installedCommandNames_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("link");  // the name it is started by
    QTest::addColumn<QString>("named"); // what its messages call it
    QTest::addColumn<QString>("problem");
    // batchrun is not among these nine, so it gets no installed-name row.
    for (const char* each : {"scanner", "lockbox", "ConnMap", "Uplift", "Wrapscan", "tweak",
                             "invoke", "repbuild", "repserve"}) {
        const QString program = QString::fromLatin1(each);
        // For example, ConnMap becomes ovrel-connmap, and the rows expect the program to call
        // itself by that command.
        const QString command = QStringLiteral("ovrel-") + program.toLower();
        const QString problem =
            program == QLatin1String("ConnMap") || program == QLatin1String("tweak")
                ? QStringLiteral("unknown argument --bogus")
                : QStringLiteral("unknown option --bogus");
        QTest::newRow(qPrintable(command)) << program << command << command << problem;
    }
    // Only the installed command's own name counts; any other link leaves
    // the program its own name.
    QTest::newRow("a link of another name")
        << QStringLiteral("scanner") << QStringLiteral("scan") << QStringLiteral("scanner")
        << QStringLiteral("unknown option --bogus");
    // The installed name is all lowercase, so ovrel-ConnMap does not count and messages keep
    // ConnMap.
    QTest::newRow("a link with capitals")
        << QStringLiteral("ConnMap") << QStringLiteral("ovrel-ConnMap") << QStringLiteral("ConnMap")
        << QStringLiteral("unknown argument --bogus");
}

// Started through its command link (bin/ovrel-scanner -> lib/.../scanner),
// a program names the command the user typed in its mistakes and its help.
void TestCommandLines::installedCommandNames()
{
    // The program is started through a symbolic link in a temporary folder, so argv[0] is that
    // link's full path.
    QFETCH(QString, program);
    QFETCH(QString, link);
    QFETCH(QString, named);
    QFETCH(QString, problem);

    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString command = work.filePath(link);
    QVERIFY(QFile::link(programPath(program), command));
    testsupport::ProgramStart how;
    how.folder = work.path();
    how.input = QByteArray();
    how.limitMs = 30000;

    const testsupport::ProgramRun bogus =
        testsupport::runProgram(command, {QStringLiteral("--bogus")}, how);
    // The whole standard error must be exactly the one usage-error line.
    QCOMPARE(bogus.status, 2);
    QCOMPARE(QString::fromLocal8Bit(bogus.err),
             QStringLiteral("%1: %2 (see %1 --help)\n").arg(named, problem));

    // Qt's parser names whatever argv[0] was in its usage line, as it
    // always has; the command is checked where it is the name to give.
    if (named != link)
        return;
    // Only reached when the link is the installed command name.
    const testsupport::ProgramRun help =
        testsupport::runProgram(command, {QStringLiteral("--help")}, how);
    QCOMPARE(help.status, 0);
    const QString usage = QString::fromLocal8Bit(help.out).section(QLatin1Char('\n'), 0, 0);
    // argv[0] is the full path of the link, so an optional leading path is allowed. The name must
    // be followed by a space or the end of the line, so ovrel-scanner does not match a longer
    // name.
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^Usage: (\\S*/)?%1( |$)").arg(QRegularExpression::escape(named)))
                 .match(usage)
                 .hasMatch(),
             qPrintable(usage));
}

QTEST_GUILESS_MAIN(TestCommandLines)
#include "tst_commandlines.moc"
