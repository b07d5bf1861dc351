// The lookup table on its own, against a real server on 127.0.0.1: what it
// keeps ahead of the walk stays within its window and its byte budget, and
// what it remembers between lines.

#include "platform/fetchpool.h"
#include "scanner/lookups.h"
#include "testsupport/httptestserver.h"
#include "testsupport/testfiles.h"

#include <QTest>

using scanner::LookupTable;
using scanner::Verdict;
using testsupport::bucketOf;
using testsupport::md5;

class TestLookups : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void windowBoundsWhatIsAsked();
    void byteBudgetBoundsWhatIsKept();
    void bucketsRememberedAcrossTheWindow();
    void failedFetchTriedOnceMore();

private:
    static QList<QByteArray> digests(int count, const QByteArray& seed)
    {
        QList<QByteArray> list;
        for (int i = 0; i < count; ++i)
            list << md5(seed + QByteArray::number(i));
        return list;
    }
    static Verdict verdictOf(LookupTable& table, const QByteArray& digest)
    {
        return table.verdict(digest, [] { return true; });
    }
};

void TestLookups::windowBoundsWhatIsAsked()
{
    testsupport::HttpTestServer server;
    platform::FetchPool pool({}, 4);
    LookupTable table(pool, server.baseUrl(), true, 3);
    const QList<QByteArray> lines = digests(5, "window");
    for (int i = 0; i < 3; ++i) {
        QVERIFY(table.wantsMore());
        table.offer(lines[i]);
    }
    QVERIFY(!table.wantsMore());
    QTRY_COMPARE(server.paths().size(), 3);
    QTest::qWait(100);
    QCOMPARE(server.paths().size(), 3); // nothing beyond the window is asked

    QCOMPARE(verdictOf(table, lines[0]).kind, Verdict::Kind::Clean);
    table.consumed();
    QVERIFY(table.wantsMore());
    table.offer(lines[3]);
    QVERIFY(!table.wantsMore());
    QTRY_COMPARE(server.paths().size(), 4);
}

void TestLookups::byteBudgetBoundsWhatIsKept()
{
    testsupport::HttpTestServer server;
    const QList<QByteArray> lines = digests(3, "budget");
    // A long list answer for the first line's bucket, naming it.
    QByteArray body = lines[0].mid(5) + "Big.One\n";
    while (body.size() < 4096)
        body += QByteArray(27, 'F') + "Filler\n";
    server.setBody("blacklist/" + bucketOf(lines[0]), body);
    platform::FetchPool pool({}, 4);
    LookupTable table(pool, server.baseUrl(), true, 100, 1024);
    table.offer(lines[0]);
    QTRY_VERIFY((table.pump(), !table.wantsMore())); // held beyond the budget
    const Verdict first = verdictOf(table, lines[0]);
    QCOMPARE(first.kind, Verdict::Kind::Infected);
    QCOMPARE(first.blacklist, body);
    table.consumed();
    QVERIFY(table.wantsMore()); // the answer went with its line
    table.offer(lines[1]);
    QCOMPARE(verdictOf(table, lines[1]).kind, Verdict::Kind::Clean);
}

// A bucket that lists nothing is never fetched again in the scan; one that
// lists something is kept while a line in the window needs it.
void TestLookups::bucketsRememberedAcrossTheWindow()
{
    testsupport::HttpTestServer server;
    const QByteArray clean = md5("clean");
    const QByteArray bad = md5("bad");
    server.setBody("blacklist/" + bucketOf(bad), bad.mid(5) + "Demo\n");
    platform::FetchPool pool({}, 4);
    LookupTable table(pool, server.baseUrl(), false, 2);
    for (int round = 0; round < 3; ++round) {
        table.offer(clean);
        table.offer(bad);
        QCOMPARE(verdictOf(table, clean).kind, Verdict::Kind::Clean);
        table.consumed();
        QCOMPARE(verdictOf(table, bad).kind, Verdict::Kind::Infected);
        table.consumed();
    }
    const QList<QByteArray> asked = server.paths();
    QCOMPARE(asked.count("/blacklist/" + bucketOf(clean)), 1);
    QCOMPARE(asked.count("/whitelist/" + bucketOf(bad)), 1); // its answer lists nothing
    // Gone with the window each round, so asked again.
    QCOMPARE(asked.count("/blacklist/" + bucketOf(bad)), 3);
}

void TestLookups::failedFetchTriedOnceMore()
{
    testsupport::HttpTestServer server;
    const QByteArray digest = md5("unlucky");
    server.setAnswer("blacklist/" + bucketOf(digest), 503, "<html>busy</html>");
    platform::FetchPool pool({}, 4);
    LookupTable table(pool, server.baseUrl(), true);
    table.offer(digest);
    const Verdict verdict = verdictOf(table, digest);
    QCOMPARE(verdict.kind, Verdict::Kind::Failed);
    QCOMPARE(verdict.failure.httpStatus, 503L);
    QCOMPARE(server.paths().count("/blacklist/" + bucketOf(digest)), 2);
}

QTEST_GUILESS_MAIN(TestLookups)
#include "tst_lookups.moc"
