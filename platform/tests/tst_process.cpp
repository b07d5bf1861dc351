// Stored command lines: the placeholder rule, the byte-for-byte text that
// carries a path from an exchange file to the process start, and the start
// itself with a program whose folder name is no UTF-8.

#include "platform/process.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Tests platform::parseCommandLine, bytesAsText with textAsBytes, and startDetached.
// parseCommandLine is checked two ways. Without a placeholder its words must equal
// QProcess::splitCommand's. With one, every occurrence takes the target text, and an unquoted
// argument made only of placeholders disappears when the target is empty. bytesAsText turns any
// bytes into a QString that textAsBytes turns back unchanged, so a path that is not UTF-8 can pass
// through a parsed command line; startsProgramByItsBytes runs such a line end to end through
// startDetached with a real script.
class TestProcess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void placeholder_data();
    void placeholder();
    void splitsAsQtDoes_data();
    void splitsAsQtDoes();
    void bytesSurviveAsText_data();
    void bytesSurviveAsText();
    void startsProgramByItsBytes();
    void startFailureIsReported();
};

void TestProcess::placeholder_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("command");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");

    // With an empty target, an argument that was only the placeholder is dropped, while one with
    // other text loses just the placeholder: --log=[path]/x becomes --log=/x and x[path]y becomes
    // xy.
    QTest::newRow("empty target drops the placeholder argument")
        << QStringLiteral("foo /s [path]") << QString() << true << QStringLiteral("foo")
        << QStringList{QStringLiteral("/s")};
    QTest::newRow("empty target keeps an argument with other text")
        << QStringLiteral("foo --log=[path]/x x[path]y [path]") << QString() << true
        << QStringLiteral("foo") << QStringList{QStringLiteral("--log=/x"), QStringLiteral("xy")};
    QTest::newRow("two placeholders and nothing else are dropped too")
        << QStringLiteral("foo [path][path] -r") << QString() << true << QStringLiteral("foo")
        << QStringList{QStringLiteral("-r")};
    // The target stays one argument even with a blank in it, and each placeholder gets its own
    // copy.
    QTest::newRow("a target fills every placeholder")
        << QStringLiteral("foo /s [path] [path]") << QStringLiteral("/srv/a b") << true
        << QStringLiteral("foo")
        << QStringList{QStringLiteral("/s"), QStringLiteral("/srv/a b"),
                       QStringLiteral("/srv/a b")};
    // Dropping the program's only word leaves nothing to run, so parsing gives no value.
    QTest::newRow("a program that was only the placeholder is no program")
        << QStringLiteral("[path] /s") << QString() << false << QString() << QStringList();
    // Between quotes an emptied placeholder is still an argument, as if the
    // text had been put in first: `foo /s ""`.
    QTest::newRow("a quoted placeholder stays one empty argument")
        << QStringLiteral("foo /s \"[path]\" -r") << QString() << true << QStringLiteral("foo")
        << QStringList{QStringLiteral("/s"), QString(), QStringLiteral("-r")};
    // Quotes touching a placeholder on either side make that word quoted, so the first two words
    // stay as empty arguments while the bare third placeholder is dropped.
    QTest::newRow("quotes beside the placeholder quote it too")
        << QStringLiteral("foo \"\"[path] [path]\"\" [path]") << QString() << true
        << QStringLiteral("foo") << QStringList{QString(), QString()};
    QTest::newRow("a quoted placeholder takes the target")
        << QStringLiteral("foo \"[path]\"") << QStringLiteral("/srv/a b") << true
        << QStringLiteral("foo") << QStringList{QStringLiteral("/srv/a b")};
    QTest::newRow("an empty argument written as such is dropped, as the splitter drops it")
        << QStringLiteral("foo \"\" -r \"\"") << QString() << true << QStringLiteral("foo")
        << QStringList{QStringLiteral("-r")};
    // Quoting keeps an empty word, but an empty program still counts as none.
    QTest::newRow("a quoted placeholder as the program is no program")
        << QStringLiteral("\"[path]\" /s") << QString() << false << QString() << QStringList();
}

// Without a placeholder the words are the ones QProcess::splitCommand gives.
void TestProcess::splitsAsQtDoes_data()
{
    QTest::addColumn<QString>("line");
    // The lines mix blanks, tabs and line ends, quoted words, quotes inside words, runs of quotes,
    // an unclosed quote and lines made only of quotes.
    const char* const lines[] = {
        "a b",           "  a\t b\r\n c  ", "\"a b\" c",        "a\"b c\"d e",
        "\"\"\"a\"\"\"", "a\"\"\" b",       "\"\"\"\" x",       "\"\"\"\"\"\"\" y",
        "x\"\"y z",      "\"a\"\"b\" c",    "\"open a b",       "a \"\" b \"\"",
        "\"\"",          "\"\"\"",          "p \"q\"\"\"r\" s",
    };
    for (const char* line : lines)
        QTest::newRow(line) << QString::fromLatin1(line);
}

void TestProcess::splitsAsQtDoes()
{
    QFETCH(QString, line);
    const QStringList words = QProcess::splitCommand(line);
    const auto parsed = platform::parseCommandLine(line);
    // An empty word list from Qt means no command, so parsing must give no value in exactly that
    // case.
    QCOMPARE(parsed.has_value(), !words.isEmpty());
    if (parsed)
        QCOMPARE(QStringList{parsed->program} + parsed->arguments, words);
}

void TestProcess::placeholder()
{
    QFETCH(QString, line);
    QFETCH(QString, target);
    QFETCH(bool, command);
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);

    // [path] is the placeholder; the rows use a null string for an empty target.
    const auto parsed = platform::parseCommandLine(line, QStringLiteral("[path]"), target);
    QCOMPARE(parsed.has_value(), command);
    if (parsed) {
        QCOMPARE(parsed->program, program);
        QCOMPARE(parsed->arguments, arguments);
    }
}

void TestProcess::bytesSurviveAsText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("readable"); // what valid UTF-8 must read as; null: not checked

    QTest::newRow("ASCII") << QByteArray("/usr/bin/clamscan -r")
                           << QStringLiteral("/usr/bin/clamscan -r");
    QTest::newRow("UTF-8 of two, three and four bytes")
        << QByteArray("/srv/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80")
        << QString::fromUtf8("/srv/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80");
    // From here on the rows are not valid UTF-8, and only the round trip and the split are
    // checked.
    QTest::newRow("Latin-1 byte") << QByteArray("/srv/caf\xe9 dir") << QString();
    QTest::newRow("truncated sequence before a blank") << QByteArray("a\xe2\x82 b") << QString();
    QTest::newRow("overlong form") << QByteArray("a\xc0\xaf") << QString();
    QTest::newRow("encoded surrogate") << QByteArray("a\xed\xa0\x80z") << QString();
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << QString();
    QTest::newRow("lone continuation and high bytes")
        << QByteArray("\x80\xbf\xfe\xff") << QString();
    QTest::newRow("escape-like text stays text")
        << QByteArray("\xed\xb2\x80") << QString(); // UTF-8 of U+DC80 is itself no UTF-8
}

void TestProcess::bytesSurviveAsText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, readable);

    // textAsBytes must give back the exact bytes, whether or not they were valid UTF-8.
    const QString text = platform::bytesAsText(bytes);
    QCOMPARE(platform::textAsBytes(text), bytes);
    if (!readable.isNull())
        QCOMPARE(text, readable);
    // Undecodable bytes never become white space or quotes, so splitting the
    // text cuts where splitting the bytes would.
    const QStringList parts = QProcess::splitCommand(text);
    // Each part is turned back into bytes and joined with single spaces. simplified() trims the
    // original bytes and turns each run of white space into one space, so the two sides agree only
    // if the split cut at the same places.
    QByteArray joined;
    for (const QString& part : parts)
        joined += (joined.isEmpty() ? "" : " ") + platform::textAsBytes(part);
    QCOMPARE(joined, bytes.simplified());
}

void TestProcess::startsProgramByItsBytes()
{
    // The started program is adopted when the middle process ends, so the
    // test can wait for it.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The folder name has a space and bytes that are not valid UTF-8, so the program path cannot
    // be carried as plain decoded text.
    const QByteArray folder = QFile::encodeName(dir.path()) + "/caf\xe9 \xff";
    QCOMPARE(::mkdir(folder.constData(), 0700), 0);
    const QByteArray program = folder + "/scan\xe9";
    // The script writes its first argument, with no newline, to a file named after its own path
    // plus .ran, so the output lands beside the program.
    const QByteArray script = "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.ran\"\n";
    const int fd = ::open(program.constData(), O_WRONLY | O_CREAT | O_EXCL, 0700);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, script.constData(), size_t(script.size())), ssize_t(script.size()));
    ::close(fd);

    // The program path is quoted because its folder name has a space; both it and the target go
    // through bytesAsText so their exact bytes can reach the started process.
    const auto command =
        platform::parseCommandLine(platform::bytesAsText("\"" + program + "\" [path]"),
                                   QStringLiteral("[path]"), platform::bytesAsText("/srv/t\xe9"));
    QVERIFY(command);
    QString error;
    QVERIFY2(platform::startDetached(*command, &error), qPrintable(error));
    // Reaps every child, the adopted program included, until waitpid fails with anything other
    // than EINTR, which ends the loop once no child is left.
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    const QByteArray ranName = program + ".ran";
    const int in = ::open(ranName.constData(), O_RDONLY);
    QVERIFY2(in >= 0, "the program did not run");
    char got[64] = {};
    const ssize_t n = ::read(in, got, sizeof got);
    ::close(in);
    // QTemporaryDir cannot name what is no UTF-8: these go by their bytes.
    ::unlink(ranName.constData());
    ::unlink(program.constData());
    ::rmdir(folder.constData());
    // The comparison comes after cleanup, so a mismatch here still leaves no undecodable entries
    // behind.
    QCOMPARE(QByteArray(got, int(n)), QByteArray("/srv/t\xe9"));
}

void TestProcess::startFailureIsReported()
{
    QString error;
    // A missing absolute path and a bare name that nothing provides give the same message.
    QVERIFY(!platform::startDetached({QStringLiteral("/no/such/program"), {}}, &error));
    QCOMPARE(error, QStringLiteral("program not found"));
    QVERIFY(!platform::startDetached({QStringLiteral("no-such-program-on-path"), {}}, &error));
    QCOMPARE(error, QStringLiteral("program not found"));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A folder is found but cannot be started; here only a non-empty message is required.
    QVERIFY(!platform::startDetached({dir.path(), {}}, &error));
    QVERIFY(!error.isEmpty());
}

QTEST_GUILESS_MAIN(TestProcess)
#include "tst_process.moc"
