// The layout of the reputation server tree: bucket paths both ways, and
// the names of the other resources as a scanner asks for them.

#include "formats/bucket.h"
#include "formats/generation.h"
#include "formats/servertree.h"

#include <QTest>

using namespace formats;

// Checks the layout of the server tree through Qt Test. A bucket is a list plus a number from 0 to
// 0xFFFFF, written under the list's folder as one hex digit, a slash and four more.
// parseBucketPath() and bucketPath() convert between the bucket and its path. Slots number every
// bucket of both lists in path order, and the digest helpers map a digest's first five characters
// to a bucket. The last slot pins down the fixed resource names. The macro lets ServerList travel
// in a data column.
Q_DECLARE_METATYPE(formats::ServerList)

class TestServerTree : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parseBucketPath_data();
    void parseBucketPath();
    void everyBucketRoundTrips();
    void digestBucket_data();
    void digestBucket();
    void listResource_data();
    void listResource();
    void resourceNames();
};

void TestServerTree::parseBucketPath_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<ServerList>("list");
    QTest::addColumn<int>("bucket");

    // Every rejected row must still fill all four columns, but the slot returns before comparing
    // the list and the bucket.
    const auto bad = [](const char* name, const QByteArray& path) {
        QTest::newRow(name) << path << false << ServerList::Blacklist << -1;
    };
    QTest::newRow("probe") << QByteArray("blacklist/0/0000") << true << ServerList::Blacklist << 0;
    // F/FFFF is bucket 0xFFFFF, that is 1048575, the largest five-digit value.
    QTest::newRow("last whitelist bucket")
        << QByteArray("whitelist/F/FFFF") << true << ServerList::Whitelist << 0xFFFFF;
    QTest::newRow("digits and letters")
        << QByteArray("whitelist/0/1234") << true << ServerList::Whitelist << 0x01234;
    QTest::newRow("letters") << QByteArray("blacklist/A/BCDE") << true << ServerList::Blacklist
                             << 0xABCDE;

    bad("five digits after the slash", "blacklist/0/00000");
    bad("three digits after the slash", "blacklist/0/000");
    bad("two digits before the slash", "blacklist/00/000");
    bad("no second slash", "blacklist/00000");
    bad("not a hexadecimal digit", "whitelist/g/0000");
    bad("lower-case first digit", "whitelist/a/1234");
    bad("lower-case digits", "whitelist/0/12ab");
    bad("a sign", "blacklist/0/+123");
    bad("a hexadecimal prefix", "blacklist/0/0x12");
    bad("trailing slash", "blacklist/0/0000/");
    bad("trailing line feed", "blacklist/0/0000\n");
    // The explicit length keeps the embedded NUL, where a C-string constructor would stop.
    bad("NUL inside", QByteArray("blacklist/0/00\0000", 17));
    bad("leading slash", "/blacklist/0/0000");
    bad("parent folder", "../");
    bad("out of the tree", "whitelist/../x/y");
    // Even a path that climbs out of the tree and back into a valid bucket is refused.
    bad("climbing back in", "whitelist/../whitelist/0/1234");
    bad("folder in capitals", "Blacklist/0/0000");
    bad("folder alone", "whitelist/");
    bad("folder without slash", "whitelist");
    bad("API code", "API/1A");
    bad("port", "ports/4444");
    bad("generation", "generation");
    bad("empty", "");
}

void TestServerTree::parseBucketPath()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, valid);
    QFETCH(ServerList, list);
    QFETCH(int, bucket);
    const std::optional<ServerBucket> parsed = formats::parseBucketPath(path);
    QCOMPARE(parsed.has_value(), valid);
    if (!valid)
        return;
    QCOMPARE(parsed->list, list);
    QCOMPARE(parsed->bucket, bucket);
    // A valid path must survive a round trip. The bucket number is read from the text after the
    // ten-character folder prefix, so 0/1234 gives 0x01234.
    QCOMPARE(bucketPath(*parsed), path);
    QCOMPARE(bucketTextNumber(path.mid(10)), bucket);
}

// Every bucket of both lists: its path reads back as the bucket, and slots
// run in the order of the paths, which the change lists are sorted by.
void TestServerTree::everyBucketRoundTrips()
{
    QByteArray previous;
    // Blacklist slots come first and then whitelist slots, BucketCount per list, so slot
    // BucketCount is whitelist bucket 0.
    for (int slot = 0; slot < BucketSlotCount; ++slot) {
        const ServerBucket bucket = bucketOfSlot(slot);
        QCOMPARE(bucketSlot(bucket), slot);
        const QByteArray path = bucketPath(bucket);
        const std::optional<ServerBucket> parsed = formats::parseBucketPath(path);
        // path <= previous would mean two slots out of path order or a repeated path.
        if (!parsed || *parsed != bucket || path <= previous ||
            bucketTextNumber(bucketText(bucket.bucket)) != bucket.bucket)
            QFAIL(qPrintable(QStringLiteral("slot %1: %2 after %3")
                                 .arg(slot)
                                 .arg(QString::fromLatin1(path), QString::fromLatin1(previous))));
        previous = path;
    }
    QCOMPARE(bucketOfSlot(0), (ServerBucket{ServerList::Blacklist, 0}));
    QCOMPARE(bucketOfSlot(BucketCount), (ServerBucket{ServerList::Whitelist, 0}));
    QCOMPARE(bucketPath(bucketOfSlot(BucketSlotCount - 1)), QByteArray("whitelist/F/FFFF"));
}

void TestServerTree::digestBucket_data()
{
    QTest::addColumn<QByteArray>("digest");
    QTest::addColumn<int>("bucket");

    // The bucket comes from the first five characters, so 01234 gives 0x01234.
    QTest::newRow("digits") << QByteArray("0123456789ABCDEF0123456789ABCDEF") << 0x01234;
    QTest::newRow("highest") << QByteArray("FFFFF6789ABCDEF0123456789ABCDEF0") << 0xFFFFF;
    QTest::newRow("lowest") << QByteArray("00000000000000000000000000000000") << 0;
    QTest::newRow("empty file") << QByteArray("D41D8CD98F00B204E9800998ECF8427E") << 0xD41D8;
    // The tree's paths are upper-case: no bucket holds these.
    QTest::newRow("lower case") << QByteArray("abcde6789abcdef0123456789abcdef0") << -1;
    // Only the first five characters need to be upper case; the rest of the digest may be in any
    // case.
    QTest::newRow("lower case after the bucket")
        << QByteArray("ABCDE6789abcdef0123456789abcdef0") << 0xABCDE;
    QTest::newRow("not hexadecimal") << QByteArray("0123G") << -1;
    QTest::newRow("too short") << QByteArray("0123") << -1;
    QTest::newRow("empty") << QByteArray() << -1;
}

void TestServerTree::digestBucket()
{
    QFETCH(QByteArray, digest);
    QFETCH(int, bucket);
    QCOMPARE(digestBucketNumber(digest), bucket);
    // Both ways of getting the bucket must agree, including -1 for digests that have none.
    QCOMPARE(bucketTextNumber(formats::digestBucket(digest)), bucket);
    for (const ServerList list : {ServerList::Blacklist, ServerList::Whitelist}) {
        const QByteArray path = digestBucketPath(list, digest);
        // The path of any digest text, bucket or not, is the list's folder
        // and the digest's own characters.
        QCOMPARE(path, listFolderName(list) + '/' + formats::digestBucket(digest));
        if (bucket >= 0) {
            // Only digests with a bucket give a path that parseBucketPath accepts. Others still
            // produce a path, and it is refused.
            QCOMPARE(path, bucketPath({list, bucket}));
            QCOMPARE(formats::parseBucketPath(path), (ServerBucket{list, bucket}));
        } else {
            QVERIFY(!formats::parseBucketPath(path));
        }
    }
    // When digestBytes can decode the text, the bucket of the bytes must match the bucket of the
    // upper-cased text, so the case of the text does not change it.
    unsigned char bytes[16];
    if (digestBytes(digest, bytes))
        QCOMPARE(digestBytesBucketNumber(bytes), digestBucketNumber(digest.toUpper()));
}

void TestServerTree::listResource_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("inList");

    QTest::newRow("whitelist bucket") << QByteArray("whitelist/0/1234") << true;
    QTest::newRow("blacklist bucket") << QByteArray("blacklist/F/FFFF") << true;
    // Any answer from a list's folder is checked as a list would be.
    QTest::newRow("no bucket in a list folder") << QByteArray("blacklist/x") << true;
    QTest::newRow("port") << QByteArray("ports/4444") << false;
    QTest::newRow("API code") << QByteArray("API/1A") << false;
    QTest::newRow("install list") << QByteArray("installation.db") << false;
    QTest::newRow("folder without slash") << QByteArray("whitelist") << false;
    // A leading slash puts the path outside every list folder.
    QTest::newRow("leading slash") << QByteArray("/whitelist/0/1234") << false;
}

void TestServerTree::listResource()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, inList);
    QCOMPARE(isListResource(path), inList);
}

void TestServerTree::resourceNames()
{
    QCOMPARE(listFolderName(ServerList::Blacklist), QByteArray("blacklist"));
    QCOMPARE(listFolderName(ServerList::Whitelist), QByteArray("whitelist"));
    // The probe is blacklist bucket 0, and its expected body is a lone line feed.
    QCOMPARE(QByteArray(ProbePath), QByteArray("blacklist/0/0000"));
    QCOMPARE(bucketPath(ProbeBucket), QByteArray(ProbePath));
    QCOMPARE(QByteArray(ProbeBody), QByteArray("\n"));
    QCOMPARE(QByteArray(InstallListPath), QByteArray("installation.db"));
    QCOMPARE(QByteArray(ApiListPath), QByteArray(ApiFolderName) + '/' + ApiListFileName);
    QCOMPARE(QByteArray(ApiListPath), QByteArray("API/main.db"));
    QCOMPARE(apiCodePath("1A"), QByteArray("API/1A"));
    QCOMPARE(portPath("4444"), QByteArray("ports/4444"));
    QCOMPARE(QByteArray(GenerationFileName), QByteArray("generation"));
    // A generation given as line and number names its change list changes/<line>/<number>.
    QCOMPARE(changeListPath({"0123456789ABCDEF", 12}), QByteArray("changes/0123456789ABCDEF/12"));
}

QTEST_GUILESS_MAIN(TestServerTree)
#include "tst_servertree.moc"
