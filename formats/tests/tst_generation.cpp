// The generation and change-list files of a reputation tree.

#include "formats/generation.h"

#include <QTest>

using namespace formats;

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

    const TreeGeneration third = nextGeneration(nextGeneration(first));
    QCOMPARE(third.line, first.line);
    QCOMPARE(third.number, 3u);
    QCOMPARE(changeListPath(third), "changes/" + first.line + "/3");

    const QList<QByteArray> paths{"whitelist/F/0000", "blacklist/0/1234", "whitelist/0/1234",
                                  "blacklist/0/1234"};
    const QByteArray body = changeListBody(paths);
    QCOMPARE(body, QByteArray("blacklist/0/1234\nwhitelist/0/1234\nwhitelist/F/0000\n"));
    QCOMPARE(formats::parseChangeList(body),
             (QList<QByteArray>{"blacklist/0/1234", "whitelist/0/1234", "whitelist/F/0000"}));
    QCOMPARE(formats::parseChangeList(QByteArray()), QList<QByteArray>{});
}

void TestGeneration::parseGeneration_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint64>("number");

    QTest::newRow("plain") << QByteArray("0123456789ABCDEF 7\n") << true << quint64(7);
    QTest::newRow("CR LF") << QByteArray("0123456789ABCDEF 12\r\n") << true << quint64(12);
    QTest::newRow("no line end") << QByteArray("0123456789ABCDEF 1") << true << quint64(1);
    QTest::newRow("lower-case line") << QByteArray("0123456789abcdef 1\n") << false << quint64(0);
    QTest::newRow("short line") << QByteArray("0123456789ABCDE 1\n") << false << quint64(0);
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

    QTest::newRow("two, CR LF and blank lines")
        << QByteArray("whitelist/0/1234\r\n\r\nblacklist/F/FFFF\r\n") << 2;
    QTest::newRow("lower-case bucket") << QByteArray("whitelist/0/12ab\n") << -1;
    QTest::newRow("other folder") << QByteArray("API/1A\n") << -1;
    QTest::newRow("path out of the tree") << QByteArray("whitelist/../x/y\n") << -1;
    QTest::newRow("short bucket") << QByteArray("blacklist/0/123\n") << -1;
    QTest::newRow("error page") << QByteArray("<!DOCTYPE html>\n") << -1;
}

void TestGeneration::parseChangeList()
{
    QFETCH(QByteArray, body);
    QFETCH(int, count);
    const std::optional<QList<QByteArray>> paths = formats::parseChangeList(body);
    QCOMPARE(paths ? int(paths->size()) : -1, count);
}

QTEST_GUILESS_MAIN(TestGeneration)
#include "tst_generation.moc"
