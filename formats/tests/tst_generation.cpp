// The generation and change-list files of a reputation tree.

#include "formats/generation.h"

#include <QCryptographicHash>
#include <QTest>

using namespace formats;

// Checks the generation file and the change lists of a reputation tree through Qt Test. A
// generation is a 16-character upper-case line plus a number counting from 1. newGenerationLine()
// starts a fresh line, nextGeneration() keeps the line and adds one, and changeListPath() names
// that generation's list as changes/<line>/<number>. changeListBody() writes the given bucket
// paths sorted and de-duplicated, closed by an end line with their count and SHA-256.
// parseChangeList() accepts a body only when that closing line matches the lines above it.
class TestGeneration : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTrip();
    void parseGeneration_data();
    void parseGeneration();
    void parseChangeList_data();
    void parseChangeList();
};

void TestGeneration::roundTrip()
{
    const TreeGeneration first = newGenerationLine();
    QCOMPARE(first.number, 1u);
    QCOMPARE(first.line.size(), GenerationLineLength);
    QCOMPARE(formats::parseGeneration(generationBody(first)), first);
    // Two full builds start two lines a client can tell apart.
    QVERIFY(newGenerationLine().line != first.line);

    // Two steps from generation 1 give 3 on the same line, so its list lives at changes/<first
    // line>/3.
    const TreeGeneration third = nextGeneration(nextGeneration(first));
    QCOMPARE(third.line, first.line);
    QCOMPARE(third.number, 3u);
    QCOMPARE(changeListPath(third), "changes/" + first.line + "/3");

    const QList<QByteArray> paths{"whitelist/F/0000", "blacklist/0/1234", "whitelist/0/1234",
                                  "blacklist/0/1234"};
    // Four paths go in and three lines come out: the repeated blacklist/0/1234 is dropped and the
    // rest are sorted by bytes, so the end line counts 3.
    const QByteArray body = changeListBody(paths);
    const QByteArray listed = "blacklist/0/1234\nwhitelist/0/1234\nwhitelist/F/0000\n";
    // Closed by the count and the SHA-256 of the lines above.
    QCOMPARE(body,
             listed + "end 3 " +
                 QCryptographicHash::hash(listed, QCryptographicHash::Sha256).toHex().toUpper() +
                 '\n');
    QCOMPARE(formats::parseChangeList(body),
             (QList<QByteArray>{"blacklist/0/1234", "whitelist/0/1234", "whitelist/F/0000"}));
    // An empty list still gets its closing line and parses to an empty list, which is different
    // from no list at all.
    QCOMPARE(formats::parseChangeList(changeListBody({})), QList<QByteArray>{});
}

void TestGeneration::parseGeneration_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint64>("number");

    QTest::newRow("plain") << QByteArray("0123456789ABCDEF 7\n") << true << quint64(7);
    QTest::newRow("CR LF") << QByteArray("0123456789ABCDEF 12\r\n") << true << quint64(12);
    QTest::newRow("no line end") << QByteArray("0123456789ABCDEF 1") << true << quint64(1);
    // Lower-case letters make the line invalid even when its length is right.
    QTest::newRow("lower-case line") << QByteArray("0123456789abcdef 1\n") << false << quint64(0);
    QTest::newRow("short line") << QByteArray("0123456789ABCDE 1\n") << false << quint64(0);
    // Numbers start at 1, so 0 is refused, as are a leading zero, a sign, a missing number and any
    // second line.
    QTest::newRow("number zero") << QByteArray("0123456789ABCDEF 0\n") << false << quint64(0);
    QTest::newRow("leading zero") << QByteArray("0123456789ABCDEF 01\n") << false << quint64(0);
    QTest::newRow("negative") << QByteArray("0123456789ABCDEF -1\n") << false << quint64(0);
    QTest::newRow("no number") << QByteArray("0123456789ABCDEF\n") << false << quint64(0);
    QTest::newRow("second line") << QByteArray("0123456789ABCDEF 1\nX\n") << false << quint64(0);
    QTest::newRow("error page") << QByteArray("<!DOCTYPE html>\n") << false << quint64(0);
    QTest::newRow("empty") << QByteArray() << false << quint64(0);
}

void TestGeneration::parseGeneration()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, valid);
    QFETCH(quint64, number);
    const std::optional<TreeGeneration> generation = formats::parseGeneration(body);
    QCOMPARE(generation.has_value(), valid);
    if (valid) {
        QCOMPARE(generation->line, QByteArray("0123456789ABCDEF"));
        QCOMPARE(generation->number, number);
    }
}

void TestGeneration::parseChangeList_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("count");

    // The closing line of a list naming these two, in this order.
    const QByteArray two = changeListBody({"blacklist/F/FFFF", "whitelist/0/1234"});
    // The closing line is cut out of a real body so that the altered rows below carry a
    // well-formed end line that no longer matches their own lines.
    const QByteArray closing = two.mid(two.indexOf("end "));
    const QByteArray twoLines = "blacklist/F/FFFF\nwhitelist/0/1234\n";
    QCOMPARE(two, twoLines + closing);

    QTest::newRow("two") << two << 2;
    // The row expects both paths back despite CR LF ends and a blank line, under the closing line
    // that was written for LF-only lines.
    QTest::newRow("CR LF and blank lines")
        << QByteArray("blacklist/F/FFFF\r\n\r\nwhitelist/0/1234\r\n" + closing.chopped(1) + "\r\n")
        << 2;
    QTest::newRow("closing line without its line feed") << two.chopped(1) << 2;
    QTest::newRow("none") << changeListBody({}) << 0;
    // Not whole: taken as missing.
    QTest::newRow("empty") << QByteArray() << -1;
    QTest::newRow("no closing line (written before it existed)") << twoLines << -1;
    QTest::newRow("cut in the closing line") << two.left(two.size() - 10) << -1;
    QTest::newRow("cut before the closing line") << twoLines + "end" << -1;
    // The rows from here to 352 keep the two-path closing line, so a dropped, added or swapped
    // line makes the count or the hash disagree.
    QTest::newRow("a line missing") << QByteArray("whitelist/0/1234\n" + closing) << -1;
    QTest::newRow("a line more") << QByteArray(twoLines + "whitelist/0/9999\n" + closing) << -1;
    QTest::newRow("another line in place of one")
        << QByteArray("blacklist/F/FFFE\nwhitelist/0/1234\n" + closing) << -1;
    QTest::newRow("text after the closing line") << QByteArray(two + "whitelist/0/9999\n") << -1;
    // Even with a correct closing line, each path must be an upper-case bucket path in the
    // blacklist or whitelist folder.
    QTest::newRow("lower-case bucket") << changeListBody({"whitelist/0/12ab"}) << -1;
    QTest::newRow("other folder") << changeListBody({"API/1A"}) << -1;
    QTest::newRow("path out of the tree") << changeListBody({"whitelist/../x/y"}) << -1;
    QTest::newRow("short bucket") << changeListBody({"blacklist/0/123"}) << -1;
    QTest::newRow("error page") << QByteArray("<!DOCTYPE html>\n") << -1;
}

void TestGeneration::parseChangeList()
{
    QFETCH(QByteArray, body);
    QFETCH(int, count);
    const std::optional<QList<QByteArray>> paths = formats::parseChangeList(body);
    // -1 marks a refused body, which keeps it apart from an accepted empty list, whose count is 0.
    QCOMPARE(paths ? int(paths->size()) : -1, count);
}

QTEST_GUILESS_MAIN(TestGeneration)
#include "tst_generation.moc"
