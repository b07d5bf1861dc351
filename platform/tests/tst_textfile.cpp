// Line reading of exchange files: CR LF, lone CR and lone LF end a line, on
// whole buffers and on a device read in pieces, and on a file still growing.

#include "platform/process.h"
#include "platform/textfile.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestTextFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every row goes through both splitLines and LineReader, so the two must split the same input
    // the same way.
    void splitAndReaderAgree_data();
    void splitAndReaderAgree();
    void growingFile();
    void writeAppendAndDelete();
    void commandLine_data();
    void commandLine();
    void emptyLineIsNoCommand();
};

void TestTextFile::splitAndReaderAgree_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::newRow("crlf") << QByteArray("a\r\nb\r\n") << QList<QByteArray>{"a", "b"};
    QTest::newRow("lf") << QByteArray("a\nb\n") << QList<QByteArray>{"a", "b"};
    QTest::newRow("cr") << QByteArray("a\rb\r") << QList<QByteArray>{"a", "b"};
    // CR LF ends "a", the lone LF ends an empty line, the lone CR ends "b", and the unterminated
    // "c" still counts as a line.
    QTest::newRow("mixed") << QByteArray("a\r\n\nb\rc") << QList<QByteArray>{"a", "", "b", "c"};
    // Empty input gives no lines at all, not one empty line.
    QTest::newRow("empty") << QByteArray() << QList<QByteArray>{};
    // A line end at the very end of the input adds no extra empty line after it.
    QTest::newRow("blank lines") << QByteArray("\r\n\r\n") << QList<QByteArray>{"", ""};
    // Only CR followed by LF forms a pair; LF followed by CR is two separate ends.
    QTest::newRow("lf cr is two ends") << QByteArray("a\n\rb") << QList<QByteArray>{"a", "", "b"};
    // A CR LF falling across the reader's 256 KiB chunk boundary.
    QTest::newRow("crlf across chunks") << QByteArray(256 * 1024 - 1, 'x') + "\r\ny\r\n"
                                        << QList<QByteArray>{QByteArray(256 * 1024 - 1, 'x'), "y"};
    // 600 KiB of 'z' takes reads of 256, 256 and 88 KiB before the LF appears, so the reader must
    // keep the unfinished line across fills.
    QTest::newRow("line longer than a chunk")
        << QByteArray(600 * 1024, 'z') + "\nq"
        << QList<QByteArray>{QByteArray(600 * 1024, 'z'), "q"};
}

void TestTextFile::splitAndReaderAgree()
{
    QFETCH(QByteArray, input);
    QFETCH(QList<QByteArray>, lines);
    QCOMPARE(platform::splitLines(input), lines);

    QBuffer buffer;
    buffer.setData(input);
    buffer.open(QIODevice::ReadOnly);
    // readLine is called with its default second argument. The "mixed" row still has to yield its
    // trailing "c", so that default treats the buffer as complete.
    platform::LineReader reader(buffer);
    QList<QByteArray> got;
    QByteArray line;
    while (reader.readLine(&line))
        got << line;
    QCOMPARE(got, lines);
}

// A listing still being written: an unfinished last line, or a CR that may
// be the first half of CR LF, is not a line until the input is complete.
void TestTextFile::growingFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("growing"));
    QFile writer(path);
    // Both sides are unbuffered, so each write reaches the file at once and each read sees it.
    QVERIFY(writer.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    platform::LineReader reader(file);
    QByteArray line;

    writer.write("first\r\nsec");
    QVERIFY(reader.readLine(&line, false));
    QCOMPARE(line, "first");
    // "sec" has no line end yet and the input is not complete, so no line comes out.
    QVERIFY(!reader.readLine(&line, false));
    writer.write("ond\r");
    // "ond\r" ends in a CR that may be half of a CR LF, so the reader still waits.
    QVERIFY(!reader.readLine(&line, false));
    writer.write("\nlast");
    // The LF joins the waiting CR into one line end, giving "second".
    QVERIFY(reader.readLine(&line, false));
    QCOMPARE(line, "second");
    QVERIFY(!reader.readLine(&line, false));
    // Only when the caller declares the input complete does the unterminated "last" come out.
    QVERIFY(reader.readLine(&line, true));
    QCOMPARE(line, "last");
    QVERIFY(!reader.readLine(&line, true));
}

void TestTextFile::writeAppendAndDelete()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.txt"));
    // writeLines ends each line with CR LF, and appendLine adds one more line with the same
    // ending, as the compare below shows.
    QVERIFY(platform::writeLines(path, {"one", "two"}));
    QVERIFY(platform::appendLine(path, "three"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), "one\r\ntwo\r\nthree\r\n");
    f.close();
    QString error;
    // A missing parent folder makes writeLines fail and fill in the error text.
    QVERIFY(!platform::writeLines(dir.filePath(QStringLiteral("no/such/f")), {"x"}, &error));
    QVERIFY(!error.isEmpty());

    // An empty list creates an empty file.
    for (const char* name : {"map.bat", "map2.bat", "a.map", "b.fin", "keep.bat", "amap.bat"})
        QVERIFY(platform::writeLines(dir.filePath(QLatin1String(name)), {}));
    // The patterns match whole names: "amap.bat" does not match "map*.bat", and "b.fin" and
    // "keep.bat" match neither pattern.
    platform::deleteMatching(dir.path(), QStringLiteral("map*.bat"));
    platform::deleteMatching(dir.path(), QStringLiteral("*.map"));
    for (const char* gone : {"map.bat", "map2.bat", "a.map"})
        QVERIFY2(!QFile::exists(dir.filePath(QLatin1String(gone))), gone);
    for (const char* kept : {"b.fin", "keep.bat", "amap.bat"})
        QVERIFY2(QFile::exists(dir.filePath(QLatin1String(kept))), kept);
}

void TestTextFile::commandLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    // Every occurrence of the placeholder is replaced, even inside an argument. The replacement's
    // blank and quotes stay as they are and do not split it again.
    QTest::newRow("placeholder inside arguments")
        << QStringLiteral("scan.exe /path=[path] /log=[path]log.txt") << QStringLiteral("scan.exe")
        << QStringList{QStringLiteral("/path=/mnt/my \"share\"/"),
                       QStringLiteral("/log=/mnt/my \"share\"/log.txt")};
    QTest::newRow("no placeholder") << QStringLiteral("scan.exe /x") << QStringLiteral("scan.exe")
                                    << QStringList{QStringLiteral("/x")};
    // Quotes group words that contain blanks, and only the exact "[path]" is a placeholder, so
    // "[PATH]" stays as text.
    QTest::newRow("quotes group blanks; placeholder case matters")
        << QStringLiteral("\"my scanner\" \"a b\" [PATH]") << QStringLiteral("my scanner")
        << QStringList{QStringLiteral("a b"), QStringLiteral("[PATH]")};
    // No shell is involved: ";", "$(x)" and "|" are plain argument text, split only on blanks.
    QTest::newRow("shell syntax stays text")
        << QStringLiteral("s ;rm -rf / $(x) |y") << QStringLiteral("s")
        << QStringList{QStringLiteral(";rm"), QStringLiteral("-rf"), QStringLiteral("/"),
                       QStringLiteral("$(x)"), QStringLiteral("|y")};
}

void TestTextFile::commandLine()
{
    QFETCH(QString, line);
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    const auto parsed = platform::parseCommandLine(line, QStringLiteral("[path]"),
                                                   QStringLiteral("/mnt/my \"share\"/"));
    QVERIFY(parsed.has_value());
    QCOMPARE(parsed->program, program);
    QCOMPARE(parsed->arguments, arguments);
}

void TestTextFile::emptyLineIsNoCommand()
{
    // A line that is empty or holds only blanks gives no command.
    QVERIFY(!platform::parseCommandLine(QString()).has_value());
    QVERIFY(!platform::parseCommandLine(QStringLiteral("   ")).has_value());
    QString error;
    // Starting a program that does not exist returns false and sets the error text.
    QVERIFY(!platform::startDetached({QStringLiteral("/no/such/program"), {}}, &error));
    QVERIFY(!error.isEmpty());
}

QTEST_GUILESS_MAIN(TestTextFile)
#include "tst_textfile.moc"
