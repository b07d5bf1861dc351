/*
 * Table-driven test of platform::escapedForTerminal. Each row gives raw bytes, the expected output
 * with line feeds kept, and the expected output with LineFeeds::Escaped. The rows fix which bytes
 * become backslash-x hex text: control bytes, DEL, tab, bytes 0x80–0x9F that stand alone or sit in
 * a malformed character, and both bytes of a C1 control written as UTF-8. Printable ASCII,
 * well-formed non-control UTF-8 and other high bytes pass through unchanged. escapes() checks both
 * forms on every row.
 */
#include "platform/terminaltext.h"

#include <QTest>

class TestTerminalText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void escapes_data();
    void escapes();
};

void TestTerminalText::escapes_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");
    QTest::addColumn<QByteArray>("shownOnOneLine"); // with the line feeds escaped too
    // In the default form the trailing LF is kept as a real line feed. With LineFeeds::Escaped it
    // becomes the text \x0a, so the output stays on one line.
    QTest::newRow("plain line") << QByteArray("/d/a b.exe\n") << QByteArray("/d/a b.exe\n")
                                << QByteArray("/d/a b.exe\\x0a");
    // ESC and CR come out as visible text, so a terminal cannot erase "/d/x" and show only the
    // later path.
    QTest::newRow("escape sequence hides text") << QByteArray("/d/x\x1b[2K\r/d/clean.exe\n")
                                                << QByteArray("/d/x\\x1b[2K\\x0d/d/clean.exe\n")
                                                << QByteArray("/d/x\\x1b[2K\\x0d/d/clean.exe\\x0a");
    // A C1 control encoded as well-formed two-byte UTF-8 has both of its bytes escaped.
    QTest::newRow("C1 control in UTF-8") << QByteArray("a\xc2\x9b"
                                                       "31mb")
                                         << QByteArray("a\\xc2\\x9b"
                                                       "31mb")
                                         << QByteArray("a\\xc2\\x9b"
                                                       "31mb");
    // Characters of two, three and four bytes go through untouched, including one that starts with
    // the same 0xC2 lead byte as the C1 row above.
    const QByteArray utf8("caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80");
    QTest::newRow("other UTF-8 kept") << utf8 << utf8 << utf8;
    // Unlike LF, tab is escaped in both forms.
    QTest::newRow("DEL and tab") << QByteArray("a\x7f\tb") << QByteArray("a\\x7f\\x09b")
                                 << QByteArray("a\\x7f\\x09b");
    // The input holds a literal backslash, which is doubled so it cannot be read as an escape the
    // function produced.
    QTest::newRow("backslash doubled")
        << QByteArray("a\\x1b") << QByteArray("a\\\\x1b") << QByteArray("a\\\\x1b");
    // An 8-bit terminal takes a lone 0x9B as CSI.
    QTest::newRow("lone CSI byte") << QByteArray("a\x9b"
                                                 "31mb")
                                   << QByteArray("a\\x9b"
                                                 "31mb")
                                   << QByteArray("a\\x9b"
                                                 "31mb");
    // Lone bytes in 0x80–0x9F are escaped, while 0xE9 and 0xFF pass through as they are.
    QTest::newRow("lone C1 bytes around Latin-1 letters")
        << QByteArray("\x85x\xe9\x90\xff") << QByteArray("\\x85x\xe9\\x90\xff")
        << QByteArray("\\x85x\xe9\\x90\xff");
    // Continuation bytes count as part of a character only when the whole
    // character is well formed.
    QTest::newRow("character cut short")
        << QByteArray("\xe2\x82\n\xe2\x9b") << QByteArray("\xe2\\x82\n\xe2\\x9b")
        << QByteArray("\xe2\\x82\\x0a\xe2\\x9b");
    // Overlong forms are not taken as characters: each lead byte is kept and each trailing byte in
    // 0x80–0x9F is escaped.
    QTest::newRow("overlong form")
        << QByteArray("\xc0\x9b\xe0\x82\x9b") << QByteArray("\xc0\\x9b\xe0\\x82\\x9b")
        << QByteArray("\xc0\\x9b\xe0\\x82\\x9b");
    // 0xA0 lies above the C1 range and is kept, while the trailing 0x80 is escaped.
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QByteArray("\xed\xa0\\x80")
                               << QByteArray("\xed\xa0\\x80");
    // A lead byte with nothing after it is kept as it is.
    QTest::newRow("C2 at the end")
        << QByteArray("a\xc2") << QByteArray("a\xc2") << QByteArray("a\xc2");
    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray();
}

void TestTerminalText::escapes()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);
    QFETCH(QByteArray, shownOnOneLine);
    // The default call keeps line feeds.
    QCOMPARE(platform::escapedForTerminal(text), shown);
    QCOMPARE(platform::escapedForTerminal(text, platform::LineFeeds::Escaped), shownOnOneLine);
}

QTEST_GUILESS_MAIN(TestTerminalText)
#include "tst_terminaltext.moc"
