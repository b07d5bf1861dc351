// The lookup table on its own, against a real server on 127.0.0.1: what it
// keeps ahead of the walk stays within its window and its byte budget, and
// what it remembers between lines. Beside it, the sum of the change lists
// behind the verdict cache, against a table of answers.

#include "formats/generation.h"
#include "platform/fetchpool.h"
#include "scanner/lookup/generationsync.h"
#include "scanner/lookup/lookups.h"
#include "scanner/lookup/reputation.h"
#include "testsupport/httptestserver.h"
#include "testsupport/testfiles.h"

#include <QRandomGenerator>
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
    void requestsUnderWayAreBounded();
    void byteBudgetBoundsWhatIsKept();
    void bucketsRememberedAcrossTheWindow();
    void digestWithoutBucketAsksNothing();
    void lowerCaseTailsMatch_data();
    void lowerCaseTailsMatch();
    void failedLookupTriedOnceMore_data();
    void failedLookupTriedOnceMore();
    void checkedAnswer_data();
    void checkedAnswer();
    void bucketChanges_data();
    void bucketChanges();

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
    // A lookup that should not start has no moment to wait for: a quiet spell.
    QTest::qWait(100);
    QCOMPARE(server.paths().size(), 3); // nothing beyond the window is asked

    QCOMPARE(verdictOf(table, lines[0]).kind, Verdict::Kind::Clean);
    table.consumed();
    QVERIFY(table.wantsMore());
    table.offer(lines[3]);
    QVERIFY(!table.wantsMore());
    QTRY_COMPARE(server.paths().size(), 4);
}

// A long window costs a few bytes a line: only so many of its lookups are
// under way at once, the next ones start as answers come, and a walk that
// overtakes them still gets every verdict with no bucket asked twice.
void TestLookups::requestsUnderWayAreBounded()
{
    testsupport::HttpTestServer server;
    platform::FetchPool pool({}, 4);
    LookupTable table(pool, server.baseUrl(), true, 100, LookupTable::DefaultByteBudget, 2);
    const QList<QByteArray> lines = digests(6, "under way");
    for (const QByteArray& digest : lines)
        table.offer(digest);
    QTRY_COMPARE(server.paths().size(), 2);
    // As above: a quiet spell in which nothing more may start.
    QTest::qWait(100);
    QCOMPARE(server.paths().size(), 2); // no answer taken yet, nothing more started

    for (const QByteArray& digest : lines) {
        QCOMPARE(verdictOf(table, digest).kind, Verdict::Kind::Clean);
        table.consumed();
    }
    QList<QByteArray> asked = server.paths();
    std::sort(asked.begin(), asked.end());
    QCOMPARE(std::unique(asked.begin(), asked.end()), asked.end());
    QCOMPARE(asked.size(), lines.size());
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

// The tree names its buckets in upper case: a digest text that is not one
// (the scanner never writes such) falls in no bucket, and its lines are
// clean without a request.
void TestLookups::digestWithoutBucketAsksNothing()
{
    testsupport::HttpTestServer server;
    const QByteArray bad = md5("bad");
    server.setBody("blacklist/" + bucketOf(bad), bad.mid(5) + "Demo\n");
    server.setBody("blacklist/" + bucketOf(bad.toLower()), bad.mid(5) + "Demo\n");
    platform::FetchPool pool({}, 4);
    LookupTable table(pool, server.baseUrl(), true);
    for (const QByteArray& digest : {bad.toLower(), bad}) {
        table.offer(digest);
        const Verdict::Kind expected =
            digest == bad ? Verdict::Kind::Infected : Verdict::Kind::Clean;
        QCOMPARE(verdictOf(table, digest).kind, expected);
        table.consumed();
    }
    QCOMPARE(server.paths(), QList<QByteArray>{"/blacklist/" + bucketOf(bad)});
}

void TestLookups::lowerCaseTailsMatch_data()
{
    QTest::addColumn<bool>("onWhitelist");
    QTest::addColumn<int>("kind");
    QTest::newRow("blacklist alone") << false << int(Verdict::Kind::Infected);
    QTest::newRow("both lists") << true << int(Verdict::Kind::Clean);
}

// A server whose lists hold their tails in lower case (a tree kept by other
// hands) names the same digests: its lists are accepted, so they must match.
void TestLookups::lowerCaseTailsMatch()
{
    QFETCH(bool, onWhitelist);
    QFETCH(int, kind);
    testsupport::HttpTestServer server;
    const QByteArray bad = md5("lower case");
    server.setBody("blacklist/" + bucketOf(bad), bad.mid(5).toLower() + "Demo.Lower\n");
    if (onWhitelist)
        server.setBody("whitelist/" + bucketOf(bad), bad.mid(5).toLower() + "\n");
    platform::FetchPool pool({}, 4);
    LookupTable table(pool, server.baseUrl(), false);
    table.offer(bad);
    const Verdict verdict = verdictOf(table, bad);
    QCOMPARE(int(verdict.kind), kind);
    QCOMPARE(verdict.bothLists, onWhitelist);
    if (!onWhitelist)
        QCOMPARE(formats::malwareName(verdict.blacklist, formats::digestTail(bad)),
                 QByteArray("Demo.Lower\n"));
}

namespace {

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator rng(17);
    for (char& c : bytes)
        c = char(rng.bounded(256));
    return bytes;
}

} // namespace

// A lookup that failed is tried once more, then gives no verdict. A 200
// answer that is no bucket list is such a failure: searched for the tail it
// would pass the file.
void TestLookups::failedLookupTriedOnceMore_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ignoreWhitelist");
    QTest::addColumn<QString>("error"); // part of the failure's text

    QTest::newRow("server busy") << 503 << QByteArray("<html>busy</html>") << true << QString();
    const QString noList = QStringLiteral("no reputation list");
    QTest::newRow("random bytes, whitelist asked") << 200 << randomBytes(300) << false << noList;
    QTest::newRow("random bytes, blacklist alone") << 200 << randomBytes(300) << true << noList;
    QTest::newRow("portal page without doctype")
        << 200 << QByteArray("<html><body>Sign in to the hotel network</body></html>\n") << false
        << noList;
}

void TestLookups::failedLookupTriedOnceMore()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, ignoreWhitelist);
    QFETCH(QString, error);
    testsupport::HttpTestServer server;
    const QByteArray digest = md5("unlucky");
    server.setAnswer("blacklist/" + bucketOf(digest), status, body);
    server.setAnswer("whitelist/" + bucketOf(digest), status, body);
    platform::FetchPool pool({}, 4);
    LookupTable table(pool, server.baseUrl(), ignoreWhitelist);
    table.offer(digest);
    const Verdict verdict = verdictOf(table, digest);
    QCOMPARE(verdict.kind, Verdict::Kind::Failed);
    QCOMPARE(verdict.failure.httpStatus, long(status));
    QVERIFY2(verdict.failure.error.contains(error), qPrintable(verdict.failure.error));
    QCOMPARE(server.paths().count("/blacklist/" + bucketOf(digest)), 2);
    QCOMPARE(server.paths().count("/whitelist/" + bucketOf(digest)), 0);
}

void TestLookups::checkedAnswer_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("failed");

    const int ok = int(platform::FetchStatus::Ok);
    const int notListed = int(platform::FetchStatus::NotListed);
    const QByteArray tail = "56789ABCDEF0123456789ABCDEF";
    const QByteArray noise = randomBytes(300);
    QTest::newRow("blacklist list") << QByteArray("blacklist/0/1234") << ok << tail + "Worm.A\n"
                                    << false;
    QTest::newRow("whitelist list") << QByteArray("whitelist/0/1234") << ok << tail + "\n" << false;
    QTest::newRow("empty answer") << QByteArray("whitelist/0/1234") << ok << QByteArray() << false;
    QTest::newRow("error page") << QByteArray("blacklist/0/1234") << ok
                                << QByteArray("<!DOCTYPE html><p>missing</p>") << false;
    QTest::newRow("noise on the blacklist")
        << QByteArray("blacklist/0/1234") << ok << noise << true;
    QTest::newRow("noise on the whitelist")
        << QByteArray("whitelist/F/FFFF") << ok << noise << true;
    QTest::newRow("noise answering 404")
        << QByteArray("blacklist/0/1234") << notListed << noise << false;
    // Other resources have bodies of their own.
    QTest::newRow("port answer") << QByteArray("ports/4444") << ok << noise << false;
    QTest::newRow("API code") << QByteArray("API/1A") << ok << noise << false;
}

void TestLookups::checkedAnswer()
{
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, failed);
    platform::FetchResult answer;
    answer.status = platform::FetchStatus(status);
    answer.body = body;
    answer.httpStatus = status == int(platform::FetchStatus::Ok) ? 200 : 404;
    const platform::FetchResult checked = scanner::checkedAnswer(path, answer);
    QCOMPARE(checked.status == platform::FetchStatus::Failed, failed);
    if (failed) {
        QVERIFY(checked.body.isEmpty());
        QVERIFY(checked.error.contains(QString::fromLatin1(path)));
    } else {
        QCOMPARE(checked.body, body);
    }
}

namespace {

/// The buckets flagged in a change sum, or {-1} for no sum at all.
QList<int> flagged(const std::optional<std::vector<bool>>& buckets)
{
    if (!buckets)
        return {-1};
    QList<int> set;
    for (size_t i = 0; i < buckets->size(); ++i) {
        if ((*buckets)[i])
            set << int(i);
    }
    return set;
}

} // namespace

void TestLookups::bucketChanges_data()
{
    // The tree is at generation `number` of line "L"; the cache was saved
    // at `saved` of `savedLine` (none when empty). Change list n names the
    // one bucket n, unless n is `missing`. {-1}: no sum.
    QTest::addColumn<quint64>("number");
    QTest::addColumn<QByteArray>("savedLine");
    QTest::addColumn<quint64>("saved");
    QTest::addColumn<quint64>("missing");
    QTest::addColumn<QList<int>>("current");
    QTest::addColumn<QList<int>>("sinceSaved");
    QTest::addColumn<QList<quint64>>("asked");
    using Q = QList<quint64>;
    QTest::newRow("first of a line, nothing saved")
        << quint64(1) << QByteArray() << quint64(0) << quint64(0) << QList<int>{} << QList<int>{-1}
        << Q{};
    QTest::newRow("first of a line, saved there")
        << quint64(1) << QByteArray("L") << quint64(1) << quint64(0) << QList<int>{} << QList<int>{}
        << Q{};
    QTest::newRow("saved at the same generation")
        << quint64(3) << QByteArray("L") << quint64(3) << quint64(0) << QList<int>{3}
        << QList<int>{3} << Q{3};
    QTest::newRow("saved two behind") << quint64(5) << QByteArray("L") << quint64(3) << quint64(0)
                                      << QList<int>{5} << QList<int>{4, 5} << Q{5, 4};
    QTest::newRow("a list between is missing")
        << quint64(5) << QByteArray("L") << quint64(1) << quint64(3) << QList<int>{5}
        << QList<int>{-1} << Q{5, 2, 3};
    QTest::newRow("the current list is missing")
        << quint64(4) << QByteArray("L") << quint64(2) << quint64(4) << QList<int>{-1}
        << QList<int>{-1} << Q{4};
    QTest::newRow("saved on another line") << quint64(4) << QByteArray("M") << quint64(2)
                                           << quint64(0) << QList<int>{4} << QList<int>{-1} << Q{4};
    QTest::newRow("saved ahead of the tree")
        << quint64(4) << QByteArray("L") << quint64(6) << quint64(0) << QList<int>{4}
        << QList<int>{-1} << Q{4};
    QTest::newRow("saved too far behind")
        << quint64(300) << QByteArray("L") << quint64(43) << quint64(0) << QList<int>{300}
        << QList<int>{-1} << Q{300};
    // The longest run of change lists followed: every one since is asked,
    // the current one first.
    QList<int> followed;
    Q followedAsked{300};
    for (quint64 n = 45; n <= 300; ++n) {
        followed << int(n);
        if (n < 300)
            followedAsked << n;
    }
    QTest::newRow("saved as far behind as is followed")
        << quint64(300) << QByteArray("L") << quint64(44) << quint64(0) << QList<int>{300}
        << followed << followedAsked;
}

void TestLookups::bucketChanges()
{
    QFETCH(quint64, number);
    QFETCH(QByteArray, savedLine);
    QFETCH(quint64, saved);
    QFETCH(quint64, missing);
    QFETCH(QList<int>, current);
    QFETCH(QList<int>, sinceSaved);
    QFETCH(QList<quint64>, asked);

    QList<quint64> seen;
    const scanner::SyncFetch fetch = [&](const QByteArray& path) {
        // "changes/L/<n>"
        const quint64 n = path.mid(path.lastIndexOf('/') + 1).toULongLong();
        seen << n;
        platform::FetchResult result;
        if (n == missing) {
            result.status = platform::FetchStatus::NotListed;
            return result;
        }
        result.status = platform::FetchStatus::Ok;
        const QByteArray bucket = QByteArray::number(n, 16).rightJustified(5, '0');
        result.body = formats::changeListBody(
            {"blacklist/" + bucket.left(1) + '/' + bucket.mid(1).toUpper()});
        return result;
    };
    std::optional<formats::TreeGeneration> savedAt;
    if (!savedLine.isEmpty())
        savedAt = formats::TreeGeneration{savedLine, saved};
    const scanner::BucketChanges changes =
        scanner::bucketChanges(fetch, formats::TreeGeneration{"L", number}, savedAt);
    QCOMPARE(flagged(changes.current), current);
    QCOMPARE(flagged(changes.sinceSaved), sinceSaved);
    QCOMPARE(seen, asked);
}

QTEST_GUILESS_MAIN(TestLookups)
#include "tst_lookups.moc"
