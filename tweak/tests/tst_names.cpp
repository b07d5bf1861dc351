/*
 * Unit tests, run without an application object, of the detector's rules on in-memory data. They
 * check when a listing path and a command line's first word name the same program, and that the
 * length index and quick filter agree with that rule. They check how a registered line quotes a
 * path so the command-line parser returns it whole, and how the question and argument text come
 * from a pair. The last checks cover how the support list parser handles its final pair, and the
 * delivered list file. Each _data function fills rows that its slot fetches and checks.
 */
#include "platform/process.h"
#include "tweak/detector.h"

#include <QFile>
#include <QTest>

// The rules that decide what is offered and what is written, on plain data.
class TestNames : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void comparison_data();
    void comparison();
    void registeredLineRoundTrip_data();
    void registeredLineRoundTrip();
    void questions_data();
    void questions();
    void supportListEndingAfterANameLine();
    void deliveredSupportList();
};

void TestNames::comparison_data()
{
    // Each row holds a path from the drive listing, the command line of one support pair, the
    // suffix appended to the command word (empty for none), and whether the two name the same
    // program.
    QTest::addColumn<QByteArray>("listingLine");
    QTest::addColumn<QByteArray>("commandLine");
    QTest::addColumn<QByteArray>("suffix");
    QTest::addColumn<bool>("match");

    // An empty suffix means the command word is compared exactly as written.
    const QByteArray none;
    const QByteArray exe(".exe");
    // Only the listing line's last path part is compared with the command line's first
    // blank-delimited word, with ASCII case ignored, so Foo matches FOO.
    QTest::newRow("case is ignored")
        << QByteArray("/opt/tools/Foo") << QByteArray("FOO /s [path]") << none << true;
    // Without a suffix, foo.exe is longer than FOO and cannot match.
    QTest::newRow("nothing appended here")
        << QByteArray("/opt/tools/foo.exe") << QByteArray("FOO /s [path]") << none << false;
    // With a suffix, FOO is compared as FOO.exe and matches Foo.exe; the bare foo then no longer
    // matches.
    QTest::newRow("suffix appended where there is one")
        << QByteArray("/opt/tools/Foo.exe") << QByteArray("FOO /s [path]") << exe << true;
    QTest::newRow("bare name where a suffix is appended")
        << QByteArray("/opt/tools/foo") << QByteArray("FOO /s [path]") << exe << false;
    // A word that already holds the suffix gets nothing appended. Per the next row, this holds
    // even when the suffix only appears inside the word, as in FOO.EXEC.
    QTest::newRow("command word holding the suffix")
        << QByteArray("/x/foo.exe") << QByteArray("FOO.EXE /s") << exe << true;
    QTest::newRow("suffix anywhere in the word: nothing appended")
        << QByteArray("/x/foo.exec") << QByteArray("FOO.EXEC /s") << exe << true;
    QTest::newRow("suffix anywhere in the word, without a suffix")
        << QByteArray("/x/FOO.EXEC") << QByteArray("foo.exec /s") << none << true;
    // A command word with a folder in it never matches, even when both full paths agree, because a
    // last path part holds no slash.
    QTest::newRow("folder before the command word")
        << QByteArray("/usr/bin/clamscan") << QByteArray("/usr/bin/clamscan -r [path]") << none
        << false;
    QTest::newRow("folder before the command word, same last part")
        << QByteArray("bin/clamscan") << QByteArray("bin/clamscan -r") << none << false;
    // A command line with no blank is one whole word.
    QTest::newRow("command without a blank")
        << QByteArray("/x/fsav") << QByteArray("FSAV") << none << true;
    // The folders before the last part are ignored, whatever they are called.
    QTest::newRow("a folder named like a product")
        << QByteArray("/srv/share/clamscan") << QByteArray("clamscan -r [path]") << none << true;
    QTest::newRow("listing line without a folder")
        << QByteArray("clamscan") << QByteArray("clamscan -r") << none << true;
    // A folder named like the word does not match when another name follows it.
    QTest::newRow("only the last part counts")
        << QByteArray("/clamscan/readme") << QByteArray("clamscan -r") << none << false;
    // An empty listing line or a trailing slash gives an empty last part. A command line that
    // starts with a blank gives an empty word. Empty names never match.
    QTest::newRow("empty listing line") << QByteArray() << QByteArray(" -r") << none << false;
    QTest::newRow("path ending in a slash")
        << QByteArray("/opt/clamscan/") << QByteArray(" -r") << none << false;
    // Only a space ends the word. A tab stays inside both strings, so the two tab-holding names
    // match whole.
    QTest::newRow("tab is no blank")
        << QByteArray("/x/foo\t-r") << QByteArray("foo\t-r") << none << true;
    // One- and two-byte names test the short edges of the comparison and of the length index. A
    // longer last part that merely ends in the name must not match.
    QTest::newRow("one-byte name") << QByteArray("/opt/x") << QByteArray("X -r") << none << true;
    QTest::newRow("one-byte listing line") << QByteArray("x") << QByteArray("X -r") << none << true;
    QTest::newRow("one-byte name, longer last part")
        << QByteArray("/opt/ax") << QByteArray("x -r") << none << false;
    QTest::newRow("two-byte name") << QByteArray("/opt/av") << QByteArray("AV -r") << none << true;
    QTest::newRow("two-byte listing line")
        << QByteArray("Av") << QByteArray("av -r") << none << true;
    QTest::newRow("two-byte name, longer last part")
        << QByteArray("/opt/xav") << QByteArray("av -r") << none << false;
    QTest::newRow("name as the end of a longer last part")
        << QByteArray("/opt/myclamscan") << QByteArray("clamscan -r") << none << false;
    QTest::newRow("lower-case command word, mixed-case listing")
        << QByteArray("/opt/DrWeb-Ctl") << QByteArray("drweb-ctl scan") << none << true;
    // Case folding is limited to ASCII letters: [ and { differ only in the case bit yet stay
    // different.
    QTest::newRow("bytes that differ in the case bit but are no letters")
        << QByteArray("/x/scan[") << QByteArray("scan{ -r") << none << false;
    // Bytes outside ASCII are not folded, so these two differing byte sequences do not match.
    QTest::newRow("non-ASCII letters are compared as they are")
        << QByteArray("/x/\xc3\xa9scan") << QByteArray("\xc3\x89SCAN") << none << false;
}

void TestNames::comparison()
{
    QFETCH(QByteArray, listingLine);
    QFETCH(QByteArray, commandLine);
    QFETCH(QByteArray, suffix);
    QFETCH(bool, match);
    // The same row is checked first against the plain rule, then through the index the detection
    // uses.
    QCOMPARE(tweak::namesMatch(listingLine, commandLine, suffix), match);

    // The index the detection uses must agree with the rule.
    tweak::SupportList list;
    QString error;
    // A one-pair list with CR LF line ends, parsed with the row's suffix.
    QVERIFY(list.parse(QByteArray("@Product\r\n") + commandLine + "\r\n", &error, suffix));
    const QByteArray name = tweak::executableName(listingLine);
    // The index reports a match only when the executable name is non-empty, the list holds a name
    // of that length, and the name is found. That result must equal the plain rule on every row.
    const bool indexed = !name.isEmpty() && list.hasNameOfLength(name.size()) &&
                         list.find(name.toStdString()) != nullptr;
    QCOMPARE(indexed, match);
    // The quick filter lets every match through.
    if (match)
        QVERIFY(list.mayEndWithName(listingLine.constData(), listingLine.size()));
}

void TestNames::registeredLineRoundTrip_data()
{
    // Each row holds a found program path and the exact line written for it, with the arguments -r
    // [path].
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("line");

    // A path is written bare unless it holds a blank, a tab, the no-break space bytes or a quote.
    // The shell-syntax row shows that $( ) and ; alone cause no quoting.
    QTest::newRow("bare path") << QByteArray("/usr/bin/clamscan")
                               << QByteArray("/usr/bin/clamscan -r [path]");
    QTest::newRow("blank") << QByteArray("/opt/My Tools/foo")
                           << QByteArray("\"/opt/My Tools/foo\" -r [path]");
    // Inside the quotes, each quote in the path is written as three quotes, and the parser reads
    // those back as one.
    QTest::newRow("quote without a blank")
        << QByteArray("/opt/a\"b/foo") << QByteArray("\"/opt/a\"\"\"b/foo\" -r [path]");
    QTest::newRow("quotes and blanks")
        << QByteArray("/o\" -x \"/foo") << QByteArray("\"/o\"\"\" -x \"\"\"/foo\" -r [path]");
    QTest::newRow("tab") << QByteArray("/opt/a\tb/foo")
                         << QByteArray("\"/opt/a\tb/foo\" -r [path]");
    QTest::newRow("no-break space")
        << QByteArray("/opt/a\xc2\xa0z/foo") << QByteArray("\"/opt/a\xc2\xa0z/foo\" -r [path]");
    QTest::newRow("shell syntax") << QByteArray("/opt/$(id);x/foo")
                                  << QByteArray("/opt/$(id);x/foo -r [path]");
}

void TestNames::registeredLineRoundTrip()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, line);
    // The written line is the path, quoted when needed, then a blank, then the pair's arguments.
    const QByteArray written = formats::registeredLine(path, "-r [path]");
    QCOMPARE(written, line);

    // Whatever the path holds, the readers get it back whole as the program.
    const auto command = platform::parseCommandLine(
        QString::fromLocal8Bit(written), QStringLiteral("[path]"), QStringLiteral("/srv/a b/"));
    QVERIFY(command);
    QCOMPARE(command->program, QString::fromLocal8Bit(path));
    QCOMPARE(command->arguments, QStringList({QStringLiteral("-r"), QStringLiteral("/srv/a b/")}));
}

void TestNames::questions_data()
{
    // Each row holds a name line, its command line, the question built from the name, and the
    // argument text that follows the command word.
    QTest::addColumn<QByteArray>("nameLine");
    QTest::addColumn<QByteArray>("commandLine");
    QTest::addColumn<QString>("question");
    QTest::addColumn<QByteArray>("arguments");

    // The first character of a name line is a marker and is dropped, whatever that character is.
    QTest::newRow("marker dropped")
        << QByteArray("@ClamAV") << QByteArray("clamscan -r [path]")
        << QStringLiteral("Would you like to enable ClamAV as a plugin?")
        << QByteArray("-r [path]");
    QTest::newRow("any marker character")
        << QByteArray("#Dr.Web") << QByteArray("drweb-ctl scan [path]")
        << QStringLiteral("Would you like to enable Dr.Web as a plugin?")
        << QByteArray("scan [path]");
    // A two-byte marker is dropped whole, so the marker is one character, not one byte.
    QTest::newRow("marker of two bytes")
        << QByteArray("\xc2\xa7"
                      "Foo")
        << QByteArray("foo") << QStringLiteral("Would you like to enable Foo as a plugin?")
        << QByteArray();
    // A name line holding only the marker gives an empty name, which leaves two blanks in the
    // question. A word followed by one blank gives empty arguments.
    QTest::newRow("single-character name line")
        << QByteArray("@") << QByteArray("foo ")
        << QStringLiteral("Would you like to enable  as a plugin?") << QByteArray();
    // Arguments start after the first blank that follows the word and are kept byte for byte,
    // including doubled blanks, quotes and case.
    QTest::newRow("arguments keep their case and blanks")
        << QByteArray("@E") << QByteArray("odscan --scan --profile=\"@Smart scan\"  [path]")
        << QStringLiteral("Would you like to enable E as a plugin?")
        << QByteArray("--scan --profile=\"@Smart scan\"  [path]");
}

void TestNames::questions()
{
    QFETCH(QByteArray, nameLine);
    QFETCH(QByteArray, commandLine);
    QFETCH(QString, question);
    QFETCH(QByteArray, arguments);
    QCOMPARE(tweak::questionText(tweak::displayName(nameLine)), question);
    QCOMPARE(tweak::argumentText(commandLine), arguments);
}

void TestNames::supportListEndingAfterANameLine()
{
    tweak::SupportList list;
    QString error;
    // If the last name line has no command line, the parse fails with the end-of-file error.
    QVERIFY(!list.parse("@A\r\na -x\r\n@B\r\n", &error));
    QVERIFY2(error.contains(QLatin1String("input past end of file")), qPrintable(error));
    QVERIFY(list.parse("@A\r\na -x\r\n@B\nb\r", &error));
    QCOMPARE(list.size(), 2);
    QCOMPARE(list.product(1).commandLine, QByteArray("b"));
    QCOMPARE(list.product(1).lineNumber, 3);
}

void TestNames::deliveredSupportList()
{
    // Every pair of the delivered list can be offered and registered: a
    // name, a bare command word, the folder to scan as [path], CR LF lines.
    QFile file(qEnvironmentVariable("OVREL_SOURCE_DIR") + QStringLiteral("/data/AVSupport.dat"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // Every LF belongs to a CR LF, so no line in the file uses another ending.
    QCOMPARE(bytes.count("\r\n"), bytes.count('\n'));
    tweak::SupportList list;
    QString error;
    QVERIFY2(list.parse(bytes, &error), qPrintable(error));
    QVERIFY(list.size() > 0);
    for (qsizetype i = 0; i < list.size(); ++i) {
        const tweak::Product& product = list.product(int(i));
        // Each name line holds more than its marker.
        QVERIFY(product.nameLine.size() > 1);
        // The command word must be non-empty and free of slashes, or it could never equal a last
        // path part.
        const QByteArray word = tweak::productName(product.commandLine);
        QVERIFY2(!word.isEmpty() && !word.contains('/'), product.commandLine.constData());
        QVERIFY2(tweak::argumentText(product.commandLine).contains("[path]"),
                 product.commandLine.constData());
        // Each command line must also parse as the readers would parse it.
        QVERIFY(platform::parseCommandLine(QString::fromLatin1(product.commandLine)));
    }
}

QTEST_APPLESS_MAIN(TestNames)
#include "tst_names.moc"
