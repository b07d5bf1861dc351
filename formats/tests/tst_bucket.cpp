// The bucket rules the server tree builder and the scanner share.

#include "formats/bucket.h"

#include <QRandomGenerator>
#include <QTest>

using namespace formats;

// Checks the bucket helpers through Qt Test: how a 32-character digest splits into a bucket path
// and a tail, how a malware name is found after a tail in a blacklist body, which bodies count as
// an error page, which count as a bucket body, and how tails are upper-cased. Each data-driven
// slot is paired with a _data function. QTest runs the _data function first and then runs the slot
// once per row, so the column names and types used in both must agree. The slots share no state.
class TestBucket : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bucketAndTail();
    void malwareName_data();
    void malwareName();
    void errorPage_data();
    void errorPage();
    void bucketBody_data();
    void bucketBody();
    void upperCaseTails_data();
    void upperCaseTails();
};

void TestBucket::bucketAndTail()
{
    // The expected split is worked out as follows. The first character becomes the folder and the
    // next four become the file, giving 0/1234. The remaining 27 characters, from index 5 to the
    // end, form the tail, whose size must equal TailLength.
    const QByteArray d = "0123456789ABCDEF0123456789ABCDEF";
    QCOMPARE(digestBucket(d), QByteArray("0/1234"));
    QCOMPARE(digestTail(d), QByteArray("56789ABCDEF0123456789ABCDEF"));
    QCOMPARE(digestTail(d).size(), TailLength);
}

void TestBucket::malwareName_data()
{
    // TAIL stands for the tail looked for.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("name and line feed")
        << QByteArray("TAILEicar-Test\n") << QByteArray("Eicar-Test\n");
    QTest::newRow("among other lines")
        << QByteArray("XXXXOtherName\nTAILWorm.A\nYYYY") << QByteArray("Worm.A\n");
    // Without a closing line feed no name is taken, so a body cut off mid-line gives an empty
    // result instead of part of a name.
    QTest::newRow("no closing line feed: no name") << QByteArray("TAILNoLineFeed") << QByteArray();
    // A second tail occurrence comes before any line feed here, and the row expects no name at all
    // instead of "A " or "B".
    QTest::newRow("the name ends before the tail's next run")
        << QByteArray("TAILA TAILB\n") << QByteArray();
    QTest::newRow("tail absent") << QByteArray("nothing here\n") << QByteArray();
}

void TestBucket::malwareName()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, name);
    // This is the same tail that digestTail() gives for the digest in bucketAndTail, so the rows
    // test the tail the scanner would actually look for.
    const QByteArray tail = "56789ABCDEF0123456789ABCDEF";
    // replace() swaps every occurrence, which the row holding two TAILs relies on.
    body.replace("TAIL", tail);
    QCOMPARE(formats::malwareName(body, tail), name);
}

void TestBucket::errorPage_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("errorPage");
    // Both true rows begin with <!. The blank-first row shows that leading whitespace is not
    // skipped before the check.
    QTest::newRow("doctype") << QByteArray("<!DOCTYPE html>") << true;
    QTest::newRow("comment") << QByteArray("<!-- x -->") << true;
    QTest::newRow("blank first") << QByteArray(" <!DOCTYPE html>") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestBucket::errorPage()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, errorPage);
    QCOMPARE(isErrorPage(body), errorPage);
}

void TestBucket::bucketBody_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("bucket");

    // What the tree builder serves: the probe's bucket when nothing else is
    // in it, tails alone on the whitelist, tail and name on the blacklist.
    QTest::newRow("empty") << QByteArray() << true;
    // A lone line feed is the probe body that an empty tree serves, and it must still pass as a
    // bucket body.
    QTest::newRow("probe of an empty tree") << QByteArray("\n") << true;
    // A whitelist line is exactly a 27-character tail. A blacklist line adds a name after the
    // tail.
    QTest::newRow("whitelist") << QByteArray(
                                      "56789ABCDEF0123456789ABCDEF\n00000000000000000000000000A\n")
                               << true;
    QTest::newRow("blacklist") << QByteArray("56789ABCDEF0123456789ABCDEFWorm.A\n"
                                             "FFFFFFFFFFFFFFFFFFFFFFFFFFFTrojan Horse (x86)\n")
                               << true;
    // Lists kept by other hands.
    QTest::newRow("blacklist, CR LF, lower case")
        << QByteArray("56789abcdef0123456789abcdefWorm.A\r\n") << true;
    QTest::newRow("no closing line feed")
        << QByteArray("56789ABCDEF0123456789ABCDEFWorm.A") << true;
    // Blank lines are passed over wherever they fall, and the last line needs no line feed.
    QTest::newRow("blank lines between") << QByteArray("\n56789ABCDEF0123456789ABCDEF\n\n") << true;

    QTest::newRow("portal page") << QByteArray("<!DOCTYPE html><title>Sign in</title>") << false;
    QTest::newRow("plain text") << QByteArray("Welcome to the hotel network\n") << false;
    // A line shorter than the 27-character tail fails the whole body.
    QTest::newRow("short line") << QByteArray("56789ABCDEF\n") << false;
    // G in the 27th place is not a hexadecimal digit, so this line is not a tail followed by a
    // name.
    QTest::newRow("26 digits and a letter")
        << QByteArray("56789ABCDEF0123456789ABCDEGWorm.A\n") << false;
    // One bad line rejects the whole body, so an HTML page appended to a real list is not taken as
    // list data.
    QTest::newRow("one bad line among good")
        << QByteArray("56789ABCDEF0123456789ABCDEF\n<html>\n") << false;
    QTest::newRow("blanks before the tail")
        << QByteArray("  56789ABCDEF0123456789ABCDEF\n") << false;
    // Seeding the generator with 5 makes this row the same on every run, so a failure can be
    // reproduced.
    QByteArray noise(300, Qt::Uninitialized);
    QRandomGenerator rng(5);
    for (char& c : noise)
        c = char(rng.bounded(256));
    QTest::newRow("random bytes") << noise << false;
    QTest::newRow("NUL bytes") << QByteArray(300, '\0') << false;
}

void TestBucket::bucketBody()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, bucket);
    QCOMPARE(isBucketBody(body), bucket);
}

void TestBucket::upperCaseTails_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("upper");
    // Only the 27 tail characters are upper-cased. Names and line ends, including CR, stay as they
    // are.
    QTest::newRow("upper case already") << QByteArray("56789ABCDEF0123456789ABCDEFWorm.a\n")
                                        << QByteArray("56789ABCDEF0123456789ABCDEFWorm.a\n");
    // The name after the tail is the server's, whatever its case.
    QTest::newRow("lower-case tails, names kept")
        << QByteArray("56789abcdef0123456789abcdefworm.a\r\nfffffffffffffffffffffffffffbad\n")
        << QByteArray("56789ABCDEF0123456789ABCDEFworm.a\r\nFFFFFFFFFFFFFFFFFFFFFFFFFFFbad\n");
    // The tail is found after a leading blank line and without a closing line feed, and is still
    // upper-cased.
    QTest::newRow("mixed, no closing line feed") << QByteArray("\n56789aBcDeF0123456789abcdef")
                                                 << QByteArray("\n56789ABCDEF0123456789ABCDEF");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestBucket::upperCaseTails()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, upper);
    QCOMPARE(withUpperCaseTails(body), upper);
    // Every converted body, the empty one included, must still read as a bucket body.
    QVERIFY(isBucketBody(withUpperCaseTails(body)));
}

QTEST_GUILESS_MAIN(TestBucket)
#include "tst_bucket.moc"
