/*
 * Tests the reputation-tree builder. The covered stages are digest normalisation into a bucket
 * path and tail, parsing of known-good and known-bad lists into bucket files with line-numbered
 * warnings, publishing a tree into a target folder, collecting resource files, and the repbuild
 * program run as a child process. In-process tests fill a reputation::ReputationLists, call
 * bucketFiles, and compare the map of relative path to file body that it returns. Command-line
 * tests write lists into a QTemporaryDir, run repbuild from OVREL_SUITE_DIR, and check exit code,
 * stderr, stdout and the tree read back by treeOf. The constants Probe, Digest and Tail tie many
 * expected results together.
 */
#include "formats/generation.h"
#include "reputation/lists/digestlists.h"
#include "reputation/tree/treebuilder.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>

using Files = QMap<QString, QByteArray>;

namespace {

// The line numbers the warnings name ("list:7: ..."), in order.
QList<int> warnedLines(const QStringList& warnings)
{
    // Compiled once and shared by every call. A warning without the "list:N:" prefix maps to -1
    // rather than being dropped, so a stray summary line still makes the comparison fail. For
    // example, "list:7: skipped" gives 7, and "list: 5 more warnings" gives -1 because a blank
    // follows the colon.
    static const QRegularExpression prefix(QStringLiteral("^list:(\\d+):"));
    QList<int> lines;
    for (const QString& warning : warnings) {
        const QRegularExpressionMatch match = prefix.match(warning);
        lines.append(match.hasMatch() ? match.captured(1).toInt() : -1);
    }
    return lines;
}

// A missing or unreadable file yields a marker text instead of an empty array, so it can never
// compare equal to an expected empty or absent body.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    // Parent folders are created first, so callers can write nested paths such as "API/main.db" or
    // "res/ports/4444" in one call.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // QVERIFY and QCOMPARE return only from this helper, so a failure marks the test failed while
    // the caller goes on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    // A short write counts as a failure, not just an open error.
    QCOMPARE(file.write(bytes), bytes.size());
}

// Every regular file below `root`, by relative path.
Files treeOf(const QString& root)
{
    // Keys are relative paths joined with '/', such as "blacklist/0/0000". The result is a QMap,
    // so it compares equal to an expected Files regardless of the order in which entries were
    // found.
    Files files;
    QDir dir(root);
    // Hidden entries are listed too, so a leftover dot file from publishing shows up as an extra
    // key.
    const QStringList entries =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : entries) {
        const QString path = root + u'/' + name;
        // QFileInfo::isDir follows symbolic links, so a link to a folder is walked into.
        // publishRefusesForeignFolder relies on this to check that the link's target is also left
        // untouched.
        if (QFileInfo(path).isDir()) {
            const Files below = treeOf(path);
            for (auto it = below.cbegin(); it != below.cend(); ++it)
                files.insert(name + u'/' + it.key(), it.value());
        } else {
            files.insert(name, readFile(path));
        }
    }
    return files;
}

// Probe is the blacklist/0/0000 body expected whenever no known-bad digest lands in that bucket.
// Digest splits into folder "0", file "1234" and the 27-digit Tail, which is stored with a
// newline.
const QByteArray Probe = QByteArrayLiteral("\n");
const QByteArray Digest = QByteArrayLiteral("0123456789ABCDEF0123456789ABCDEF");
const QByteArray Tail = QByteArrayLiteral("56789ABCDEF0123456789ABCDEF\n");

QString repbuild()
{
    // If the variable is unset, the result is "/repbuild", and the child process fails to start.
    return qEnvironmentVariable("OVREL_SUITE_DIR") + QStringLiteral("/repbuild");
}

// Gives `data`, then fails as a disk or a network file system can.
class FailingDevice : public QIODevice
{
public:
    // Reads hand out the bytes of data in order. Once they are all given, every further read
    // fails.
    explicit FailingDevice(QByteArray data) : m_data(std::move(data)) {}

protected:
    qint64 readData(char* out, qint64 size) override
    {
        // At the end of the data, the read returns -1 with an error string rather than 0. A reader
        // that took a failed read for the end of the list would then finish quietly and wrongly.
        if (m_pos == m_data.size()) {
            setErrorString(QStringLiteral("Input/output error"));
            return -1;
        }
        // Copies at most what remains. For example, with 10 bytes left and a request for 16, the
        // read returns 10 and the next read fails.
        const qint64 n = std::min<qint64>(size, m_data.size() - m_pos);
        std::memcpy(out, m_data.constData() + m_pos, static_cast<size_t>(n));
        m_pos += n;
        return n;
    }
    // Reading only: every write is refused.
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    // The list text to hand out; m_pos is the index of the next byte to give.
    QByteArray m_data;
    qsizetype m_pos = 0;
};

} // namespace

// Each private slot is a Qt Test function. A slot ending in _data adds the rows for the slot of
// the same name, which QTest runs once per row and reads through QFETCH.
class TestRepBuild : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bucketAndTail_data();
    void bucketAndTail();
    void knownGood_data();
    void knownGood();
    void knownBad_data();
    void knownBad();
    void longLines_data();
    void longLines();
    void warningsCapped();
    void listThatFailsToRead();
    void listedOnBothWarns();
    void probeBodyHoldsNoTail();
    void publishReplacesEarlierTree();
    void publishRefusesForeignFolder_data();
    void publishRefusesForeignFolder();
    void collectResources();
    void collectResourcesMissingFolder();
    void commandLine();
    void commandLineUsage_data();
    void commandLineUsage();
    void commandLineRefusesNonFiles_data();
    void commandLineRefusesNonFiles();
    void commandLineWritesProbe_data();
    void commandLineWritesProbe();
    void commandLineLongLineNotHeldWhole();
    void commandLineQuiet_data();
    void commandLineQuiet();
};

// An empty expected digest marks input that normaliseDigest must reject. Accepted input is
// upper-cased and split into the first digit as folder, the next four as file, and the remaining
// 27 as tail. For example, "44d8…" becomes bucket "4/4D88".
void TestRepBuild::bucketAndTail_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("digest");
    QTest::addColumn<QByteArray>("bucket");
    QTest::addColumn<QByteArray>("tail");

    // Rows are named after what they vary.
    QTest::newRow("worked example")
        << QByteArray("0123456789ABCDEF0123456789ABCDEF")
        << QByteArray("0123456789ABCDEF0123456789ABCDEF") << QByteArray("0/1234")
        << QByteArray("56789ABCDEF0123456789ABCDEF");
    QTest::newRow("lower case") << QByteArray("44d88612fea8a8f36de82e1278abb02f")
                                << QByteArray("44D88612FEA8A8F36DE82E1278ABB02F")
                                << QByteArray("4/4D88")
                                << QByteArray("612FEA8A8F36DE82E1278ABB02F");
    QTest::newRow("mixed case") << QByteArray("fFfFf00000000000000000000000000a")
                                << QByteArray("FFFFF00000000000000000000000000A")
                                << QByteArray("F/FFFF")
                                << QByteArray("00000000000000000000000000A");
    // Only exactly 32 hexadecimal digits are accepted: 31, 33, a 'G' or nothing is refused.
    QTest::newRow("31 digits") << QByteArray("0123456789ABCDEF0123456789ABCDE") << QByteArray()
                               << QByteArray() << QByteArray();
    QTest::newRow("33 digits") << QByteArray("0123456789ABCDEF0123456789ABCDEF0") << QByteArray()
                               << QByteArray() << QByteArray();
    QTest::newRow("not hexadecimal") << QByteArray("0123456789ABCDEG0123456789ABCDEF")
                                     << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray() << QByteArray();
}

void TestRepBuild::bucketAndTail()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, digest);
    QFETCH(QByteArray, bucket);
    QFETCH(QByteArray, tail);

    const std::optional<QByteArray> normalised = reputation::normaliseDigest(input);
    // Rows with an empty expected digest must give no value. For them the test stops here, before
    // the bucket and tail checks.
    QCOMPARE(normalised.has_value(), !digest.isEmpty());
    if (!normalised)
        return;
    QCOMPARE(*normalised, digest);
    QCOMPARE(formats::digestBucket(*normalised), bucket);
    QCOMPARE(formats::digestTail(*normalised), tail);
    // 32 digits minus the 5 used for the bucket leave 27, so every accepted row's tail has exactly
    // TailLength digits.
    QCOMPARE(formats::digestTail(*normalised).size(), formats::TailLength);
}

// Each row gives a list text, the whole expected bucket map, and the line numbers that must be
// warned. Every map includes blacklist/0/0000 holding Probe: bucketFiles writes that bucket even
// for a list of known-good digests only.
void TestRepBuild::knownGood_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<Files>("files");
    QTest::addColumn<QList<int>>("warned");

    QTest::newRow("worked example")
        << QByteArray("0123456789ABCDEF0123456789ABCDEF\n")
        << Files{{QStringLiteral("whitelist/0/1234"), "56789ABCDEF0123456789ABCDEF\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << QList<int>{};
    // md5sum output puts a file name after two blanks or a tab. The name is ignored, CR LF ends a
    // line, and lower case is upper-cased, so "d41d8…" lands in whitelist/D/41D8.
    QTest::newRow("md5sum output, lower case, CR LF")
        << QByteArray("d41d8cd98f00b204e9800998ecf8427e  empty file\r\n"
                      "b1946ac92492d2347c6235b4d2611184\thello.txt\r\n")
        << Files{{QStringLiteral("whitelist/D/41D8"), "CD98F00B204E9800998ECF8427E\n"},
                 {QStringLiteral("whitelist/B/1946"), "AC92492D2347C6235B4D2611184\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << QList<int>{};
    // Both digests land in 0/1234, and their tails are written in sorted order. The third line
    // equals the second once upper-cased, so it is written once and, in a known-good list, not
    // warned.
    QTest::newRow("two in one bucket, sorted, duplicate once")
        << QByteArray("01234FFFFFFFFFFFFFFFFFFFFFFFFFFF\n"
                      "0123456789ABCDEF0123456789ABCDEF\n"
                      "0123456789abcdef0123456789abcdef\n")
        << Files{{QStringLiteral("whitelist/0/1234"),
                  "56789ABCDEF0123456789ABCDEF\nFFFFFFFFFFFFFFFFFFFFFFFFFFF\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << QList<int>{};
    QTest::newRow("comments, blanks and malformed lines")
        << QByteArray("# known good\n"
                      "\n"
                      "   \n"
                      "0123456789ABCDEF0123456789ABCDE\n"
                      "0123456789ABCDEF0123456789ABCDEFF\n"
                      "0123456789ABCDEF0123456789ABCDEZ\n"
                      "  0123456789ABCDEF0123456789ABCDEF  \n"
                      "0123456789ABCDEF:123:name\n"
                      "no digest here")
        << Files{{QStringLiteral("whitelist/0/1234"), "56789ABCDEF0123456789ABCDEF\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << QList<int>{4, 5, 6, 8, 9};
    // An empty list still yields the probe bucket and nothing else.
    QTest::newRow("empty list") << QByteArray()
                                << Files{{QStringLiteral("blacklist/0/0000"), Probe}}
                                << QList<int>{};
}

void TestRepBuild::knownGood()
{
    QFETCH(QByteArray, list);
    QFETCH(Files, files);
    QFETCH(QList<int>, warned);

    reputation::ReputationLists lists;
    QStringList warnings;
    // Naming the list "list" gives each warning the prefix that warnedLines parses.
    lists.addKnownGood(list, QStringLiteral("list"), &warnings);
    QCOMPARE(lists.bucketFiles(), files);
    QCOMPARE(warnedLines(warnings), warned);
}

void TestRepBuild::knownBad_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<Files>("files");
    QTest::addColumn<QList<int>>("warned");

    // A known-bad bucket line is the 27-digit tail followed straight away by the name, with no
    // separator. Because the tail always has 27 digits, a reader can split the line there.
    QTest::newRow("digest and name, no blank before the name")
        << QByteArray("44D88612FEA8A8F36DE82E1278ABB02F Eicar-Test-Signature\n")
        << Files{{QStringLiteral("blacklist/4/4D88"),
                  "612FEA8A8F36DE82E1278ABB02FEicar-Test-Signature\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << QList<int>{};
    // In the digest:size:name form the size is dropped and only the name is kept. Lower case and
    // CR LF are handled as in known-good lists.
    QTest::newRow("hash-signature form, lower case")
        << QByteArray("44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\r\n")
        << Files{{QStringLiteral("blacklist/4/4D88"),
                  "612FEA8A8F36DE82E1278ABB02FEicar-Test-Signature\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << QList<int>{};
    // Blanks and tabs around a name are trimmed, but inner blanks stay. Only the first two colons
    // of the hash-signature form split the line, so "Demo:with:colons" survives whole.
    QTest::newRow("names keep inner blanks and colons")
        << QByteArray("0123456789ABCDEF0123456789ABCDEF\t Trojan:Win32/Demo A  \n"
                      "01234FFFFFFFFFFFFFFFFFFFFFFFFFFF:0:Demo:with:colons\n")
        << Files{{QStringLiteral("blacklist/0/1234"),
                  "56789ABCDEF0123456789ABCDEFTrojan:Win32/Demo A\n"
                  "FFFFFFFFFFFFFFFFFFFFFFFFFFFDemo:with:colons\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << QList<int>{};
    // A known-bad digest whose first five digits are all zero lands in 0/0000, and its line
    // replaces Probe as the body.
    QTest::newRow("probe bucket holds its digests")
        << QByteArray("000000000000000000000000DEADBEEF Demo.Probe\n")
        << Files{{QStringLiteral("blacklist/0/0000"), "0000000000000000000DEADBEEFDemo.Probe\n"}}
        << QList<int>{};
    QTest::newRow("a digest listed twice keeps its first name")
        << QByteArray("0123456789ABCDEF0123456789ABCDEF First\n"
                      "0123456789abcdef0123456789abcdef:10:Second\n"
                      "0123456789ABCDEF0123456789ABCDEF First\n")
        << Files{{QStringLiteral("blacklist/0/1234"), "56789ABCDEF0123456789ABCDEFFirst\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << QList<int>{2};
    QTest::newRow("malformed lines skipped")
        << QByteArrayLiteral("# known bad\n"
                             "0123456789ABCDEF0123456789ABCDEF\n"
                             "0123456789ABCDEF0123456789ABCDEF   \n"
                             "0123456789ABCDEF0123456789ABCDE Short\n"
                             "0123456789ABCDEF0123456789ABCDEX:12:NotHex\n"
                             "0123456789ABCDEF0123456789ABCDEF:12\n"
                             "0123456789ABCDEF0123456789ABCDEF:twelve:BadSize\n"
                             "0123456789ABCDEF0123456789ABCDEF::NoSize\n"
                             "0123456789ABCDEF0123456789ABCDEF:12:\n"
                             "\n"
                             "01234FFFFFFFFFFFFFFFFFFFFFFFFFFF Kept\n")
        << Files{{QStringLiteral("blacklist/0/1234"), "FFFFFFFFFFFFFFFFFFFFFFFFFFFKept\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << QList<int>{2, 3, 4, 5, 6, 7, 8, 9};
    // A name a bucket line cannot carry is replaced, not dropped with its digest.
    QTest::newRow("unusable names replaced by the default")
        << QByteArrayLiteral("0123456789ABCDEF0123456789ABCDEF Nul\0Name\n"
                             "01234FFFFFFFFFFFFFFFFFFFFFFFFFFF:1:Bell\aName\n"
                             "01234EEEEEEEEEEEEEEEEEEEEEEEEEEE Del\x7fName\n")
        << Files{{QStringLiteral("blacklist/0/1234"), "56789ABCDEF0123456789ABCDEFKnown.Malware\n"
                                                      "EEEEEEEEEEEEEEEEEEEEEEEEEEEKnown.Malware\n"
                                                      "FFFFFFFFFFFFFFFFFFFFFFFFFFFKnown.Malware\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << QList<int>{};
    // Hash-signature files also carry SHA-1 and SHA-256 lines: counted, not warned.
    QTest::newRow("longer digests passed over quietly")
        << QByteArray("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855:0:Sha256\n"
                      "da39a3ee5e6b4b0d3255bfef95601890afd80709:0:Sha1\n"
                      "0123456789ABCDEF0123456789ABCDEF:0:Md5\n")
        << Files{{QStringLiteral("blacklist/0/1234"), "56789ABCDEF0123456789ABCDEFMd5\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << QList<int>{};
    QTest::newRow("a lone CR ends a line, so a name cannot hold one")
        << QByteArray("0123456789ABCDEF0123456789ABCDEF Name\rRest\n")
        << Files{{QStringLiteral("blacklist/0/1234"), "56789ABCDEF0123456789ABCDEFName\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << QList<int>{2};
}

void TestRepBuild::knownBad()
{
    QFETCH(QByteArray, list);
    QFETCH(Files, files);
    QFETCH(QList<int>, warned);

    reputation::ReputationLists lists;
    QStringList warnings;
    // Same check as knownGood, through the known-bad parser.
    lists.addKnownBad(list, QStringLiteral("list"), &warnings);
    QCOMPARE(lists.bucketFiles(), files);
    QCOMPARE(warnedLines(warnings), warned);
}

void TestRepBuild::longLines_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<bool>("digestTaken");
    QTest::addColumn<QList<int>>("warned");

    // The limit applies to the line without its end. "At the limit" is 32 + 1 + (Max − 33) = Max
    // bytes and is accepted; the next row is Max + 1 bytes and is refused, so its digest is lost.
    constexpr qsizetype Max = reputation::MaxListLineLength;
    QTest::newRow("over the limit, then a digest")
        << QByteArray(Max + 1, 'a') + '\n' + Digest + '\n'
        << true << QList<int>{1};
    QTest::newRow("at the limit") << Digest + ' ' + QByteArray(Max - Digest.size() - 1, 'x') + '\n'
                                  << true << QList<int>{};
    QTest::newRow("one byte over the limit")
        << Digest + ' ' + QByteArray(Max - Digest.size(), 'x') + '\n'
        << false << QList<int>{1};
    // The CR is the last byte of the first read and the LF the first of the
    // next: one line end, not two.
    QTest::newRow("CR LF split between two reads")
        << '#' + QByteArray(64 * 1024 - 2, 'c') + "\r\n" + Digest + "\nnonsense\n"
        << true << QList<int>{3};
    QTest::newRow("long last line without an end")
        << Digest + '\n' + QByteArray(3 * Max, 'a') << true << QList<int>{2};
    QTest::newRow("several long lines, CR LF and CR")
        << QByteArray(2 * Max, 'z') + "\r\n" + QByteArray(2 * Max, 'z') + '\r' +
               QByteArray(Max + 1, 'z') + "\r\n" + Digest
        << true << QList<int>{1, 2, 3};
}

// Only the bucket Digest lands in is checked. value() gives an empty array for an absent key, so
// rows whose digest is refused expect no such file at all.
void TestRepBuild::longLines()
{
    QFETCH(QByteArray, list);
    QFETCH(bool, digestTaken);
    QFETCH(QList<int>, warned);

    reputation::ReputationLists lists;
    QStringList warnings;
    lists.addKnownGood(list, QStringLiteral("list"), &warnings);
    QCOMPARE(lists.bucketFiles().value(QStringLiteral("whitelist/0/1234")),
             digestTaken ? Tail : QByteArray());
    QCOMPARE(warnedLines(warnings), warned);
}

void TestRepBuild::warningsCapped()
{
    // Each list gets MaxWarningsPerList + 5 garbage lines, 5 beyond its allowance, followed by one
    // usable digest.
    constexpr int Extra = 5;
    QByteArray garbage;
    for (int i = 0; i < reputation::MaxWarningsPerList + Extra; ++i)
        garbage += "nonsense\n";

    reputation::ReputationLists lists;
    QStringList warnings;
    lists.addKnownBad(garbage + Digest + " Demo\n", QStringLiteral("list"), &warnings);
    lists.addKnownGood(garbage + "01234FFFFFFFFFFFFFFFFFFFFFFFFFFF\n", QStringLiteral("other"),
                       &warnings);
    // The buckets are built before the warnings are counted, so anything added while building them
    // is included in the total.
    lists.bucketFiles();
    // Each list has its own allowance, ends with what it held back, and is
    // read to its end all the same.
    const int perList = reputation::MaxWarningsPerList + 1;
    QCOMPARE(warnings.size(), 2 * perList);
    QCOMPARE(warnings.at(perList - 2), QStringLiteral("list:%1: skipped: \"nonsense\" is not a "
                                                      "digest of 32 hexadecimal digits")
                                           .arg(reputation::MaxWarningsPerList));
    QVERIFY2(
        warnings.at(perList - 1).startsWith(QStringLiteral("list: %1 more warnings").arg(Extra)),
        qPrintable(warnings.at(perList - 1)));
    QVERIFY2(warnings.last().startsWith(QStringLiteral("other: %1 more warnings").arg(Extra)),
             qPrintable(warnings.last()));
    // The digest after the garbage in each list was still read.
    QCOMPARE(lists.knownBadCount(), 1);
    QCOMPARE(lists.knownGoodCount(), 1);
}

void TestRepBuild::listThatFailsToRead()
{
    // A failure is reported, not taken for the end of the list; what was
    // read before it stays.
    FailingDevice device(Digest + "\n01234FFFFFFFFFFFFFFFFFFFFFFFFFFF\n");
    QVERIFY(device.open(QIODevice::ReadOnly));
    reputation::ReputationLists lists;
    QStringList warnings;
    QString error;
    // This overload reads from a QIODevice and reports a read failure through error, returning
    // false. The message must carry both the list's name and the device's error string.
    QVERIFY(!lists.addKnownGood(device, QStringLiteral("good.txt"), &warnings, &error));
    lists.bucketFiles();
    QVERIFY2(error.contains(QStringLiteral("good.txt")) &&
                 error.contains(QStringLiteral("Input/output error")),
             qPrintable(error));
    // Both digests delivered before the failure are kept, and a read failure is an error, not a
    // warning.
    QCOMPARE(lists.knownGoodCount(), 2);
    QVERIFY(warnings.isEmpty());
}

void TestRepBuild::listedOnBothWarns()
{
    reputation::ReputationLists lists;
    QStringList warnings;
    lists.addKnownBad("0123456789ABCDEF0123456789ABCDEF Demo\n", QStringLiteral("bad"), &warnings);
    lists.addKnownGood("\n0123456789ABCDEF0123456789ABCDEF\n", QStringLiteral("good"), &warnings);
    const Files files = lists.bucketFiles();
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().startsWith(QStringLiteral("good:2:")), qPrintable(warnings.first()));
    QVERIFY(warnings.first().contains(QStringLiteral("bad:1")));
    // Both lists keep it: the verdict is the scanner's, which asks the whitelist first.
    QCOMPARE(files.value(QStringLiteral("whitelist/0/1234")), "56789ABCDEF0123456789ABCDEF\n");
    QCOMPARE(files.value(QStringLiteral("blacklist/0/1234")), "56789ABCDEF0123456789ABCDEFDemo\n");
}

void TestRepBuild::probeBodyHoldsNoTail()
{
    // The probe waits for a non-empty body; a lookup of any digest in the
    // bucket must still miss, so the body may hold nothing a tail could match.
    reputation::ReputationLists lists;
    // With no lists at all, bucketFiles still yields the probe bucket.
    const QByteArray body = lists.bucketFiles().value(QStringLiteral("blacklist/0/0000"));
    QVERIFY(!body.isEmpty());
    // The body may not begin with "<!".
    QVERIFY(!body.startsWith("<!"));
    // 27 upper-case hexadecimal digits is exactly a tail's shape (TailLength in bucketAndTail), so
    // no run of them may appear in the probe body.
    static const QRegularExpression anyTail(QStringLiteral("[0-9A-F]{27}"));
    QVERIFY(!anyTail.match(QString::fromLatin1(body)).hasMatch());
}

// publishTree writes a map of relative paths to bodies as a tree under target. It must replace an
// earlier tree it wrote as a whole, leaving nothing behind beside it.
void TestRepBuild::publishReplacesEarlierTree()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString target = tmp.path() + QStringLiteral("/tree");
    QString error;

    const Files first{{QStringLiteral("blacklist/0/0000"), Probe},
                      {QStringLiteral("whitelist/0/1234"), "56789ABCDEF0123456789ABCDEF\n"},
                      {QStringLiteral("ports/4444"), "first\r\n"}};
    QVERIFY2(reputation::publishTree(target, first, &error), qPrintable(error));
    QCOMPARE(treeOf(target), first);
    // Folders must be searchable by others and files readable by others, checked through the
    // other-permission bits after publishing.
    QCOMPARE(QFileInfo(target + QStringLiteral("/whitelist/0")).permissions() & QFile::ExeOther,
             QFile::ExeOther);
    QCOMPARE(QFileInfo(target + QStringLiteral("/ports/4444")).permissions() & QFile::ReadOther,
             QFile::ReadOther);

    // A file the first tree held and the second does not must be gone.
    const Files second{{QStringLiteral("blacklist/0/0000"), "0000000000000000000DEADBEEFDemo\n"},
                       {QStringLiteral("ports/6667"), "second\r\n"}};
    QVERIFY2(reputation::publishTree(target, second, &error), qPrintable(error));
    // whitelist/0/1234 and ports/4444 from the first tree must be gone, and the probe body
    // replaced.
    QCOMPARE(treeOf(target), second);

    // Nothing is left over beside the tree.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("tree")});
}

// Each kind of target already exists but is not a tree publishTree wrote. It must be refused
// without touching anything.
void TestRepBuild::publishRefusesForeignFolder_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("folder with other files") << QStringLiteral("folder");
    QTest::newRow("plain file") << QStringLiteral("file");
    QTest::newRow("symbolic link to a tree") << QStringLiteral("link");
}

void TestRepBuild::publishRefusesForeignFolder()
{
    QFETCH(QString, kind);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString target = tmp.path() + QStringLiteral("/target");
    // elsewhere looks like a tree, since it holds blacklist/0/0000, plus an unrelated file. So the
    // link case shows that a tree-shaped link target is refused too.
    const QString elsewhere = tmp.path() + QStringLiteral("/elsewhere");
    writeFile(elsewhere + QStringLiteral("/blacklist/0/0000"), Probe);
    writeFile(elsewhere + QStringLiteral("/keep.txt"), "precious");
    if (kind == QStringLiteral("folder"))
        writeFile(target + QStringLiteral("/notes.txt"), "precious");
    else if (kind == QStringLiteral("file"))
        writeFile(target, "precious");
    else
        QVERIFY(QFile::link(elsewhere, target));
    // A snapshot of the whole temporary folder. Because treeOf follows the link, it also covers
    // elsewhere's contents as seen through target.
    const Files before = treeOf(tmp.path());

    QString error;
    QVERIFY(
        !reputation::publishTree(target, {{QStringLiteral("blacklist/0/0000"), Probe}}, &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(treeOf(tmp.path()), before);
}

// The source mixes files that must be taken, files that must be warned and skipped, and
// whitelist/0/1234, which is passed over without a warning. ports/8080 is a link to a file outside
// the source folder.
void TestRepBuild::collectResources()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString source = tmp.path();
    writeFile(source + QStringLiteral("/installation.db"), "1\t/demo/\r\n");
    writeFile(source + QStringLiteral("/API/main.db"), "CreateRemoteThread\t10\r\n");
    writeFile(source + QStringLiteral("/API/1A"), "finding\r\n");
    writeFile(source + QStringLiteral("/API/1a"), "never asked for\r\n");
    writeFile(source + QStringLiteral("/ports/4444"), "interesting\r\n");
    writeFile(source + QStringLiteral("/ports/http"), "not a port\r\n");
    writeFile(source + QStringLiteral("/whitelist/0/1234"), "not a resource\n");
    writeFile(tmp.path() + QStringLiteral("/outside"), "outside");
    QVERIFY(QFile::link(tmp.path() + QStringLiteral("/outside"),
                        source + QStringLiteral("/ports/8080")));

    // Collected resources are added to the files already in the map; the probe entry must survive.
    Files files{{QStringLiteral("blacklist/0/0000"), Probe}};
    QStringList warnings;
    QString error;
    QVERIFY2(reputation::collectResources(source, &files, &warnings, &error), qPrintable(error));
    const Files expected{{QStringLiteral("blacklist/0/0000"), Probe},
                         {QStringLiteral("installation.db"), "1\t/demo/\r\n"},
                         {QStringLiteral("API/main.db"), "CreateRemoteThread\t10\r\n"},
                         {QStringLiteral("API/1A"), "finding\r\n"},
                         {QStringLiteral("ports/4444"), "interesting\r\n"}};
    QCOMPARE(files, expected);
    // Exactly three warnings, one each for API/1a, ports/http and the link ports/8080, while
    // API/1A and ports/4444 are taken.
    QCOMPARE(warnings.size(), 3);
    for (const QString& name :
         {QStringLiteral("API/1a"), QStringLiteral("ports/http"), QStringLiteral("ports/8080")}) {
        QVERIFY2(warnings.filter(name).size() == 1, qPrintable(warnings.join(u'\n')));
    }
}

void TestRepBuild::collectResourcesMissingFolder()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    Files files;
    QStringList warnings;
    QString error;
    // A missing source folder is an error, not a warning, and the message names the path.
    QVERIFY(!reputation::collectResources(tmp.path() + QStringLiteral("/missing"), &files,
                                          &warnings, &error));
    QVERIFY(error.contains(QStringLiteral("missing")));
}

void TestRepBuild::commandLine()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    writeFile(tmp.path() + QStringLiteral("/good.txt"),
              "b1946ac92492d2347c6235b4d2611184  hello\n");
    writeFile(tmp.path() + QStringLiteral("/bad.txt"),
              "44D88612FEA8A8F36DE82E1278ABB02F Eicar-Test-Signature\nnonsense\n");
    writeFile(tmp.path() + QStringLiteral("/res/ports/4444"), "demo\r\n");
    const QString tree = tmp.path() + QStringLiteral("/tree");
    const QString program = repbuild();

    QProcess build;
    // The last argument is the tree to publish; the options name the lists and the resource
    // folder.
    build.start(program,
                {QStringLiteral("--known-good"), tmp.path() + QStringLiteral("/good.txt"),
                 QStringLiteral("--known-bad"), tmp.path() + QStringLiteral("/bad.txt"),
                 QStringLiteral("--resources"), tmp.path() + QStringLiteral("/res"), tree});
    // waitForFinished is false on a timeout and also when the program never started, for example
    // when OVREL_SUITE_DIR is wrong.
    QVERIFY(build.waitForFinished(30000));
    const QString errors = QString::fromLocal8Bit(build.readAllStandardError());
    const QString output = QString::fromLocal8Bit(build.readAllStandardOutput());
    QCOMPARE(build.exitCode(), 0);
    QVERIFY2(errors.contains(tmp.path() + QStringLiteral("/bad.txt:2:")), qPrintable(errors));
    // The closing summary names each list and what became of its lines.
    QVERIFY2(output.contains(tmp.path() +
                             QStringLiteral("/bad.txt (hashsig): 2 lines read, 1 digests used, 0 "
                                            "duplicates; passed over: 1 no digest of 32 "
                                            "hexadecimal digits\n")),
             qPrintable(output));
    const Files expected{
        {QStringLiteral("whitelist/B/1946"), "AC92492D2347C6235B4D2611184\n"},
        {QStringLiteral("blacklist/4/4D88"), "612FEA8A8F36DE82E1278ABB02FEicar-Test-Signature\n"},
        {QStringLiteral("blacklist/0/0000"), Probe},
        {QStringLiteral("ports/4444"), "demo\r\n"}};
    // The generation file's body varies between runs, so it is taken out of the map, parsed and
    // checked apart from the rest.
    Files written = treeOf(tree);
    // A full build starts a line of generations of its own.
    const auto generation = formats::parseGeneration(written.take(QStringLiteral("generation")));
    QVERIFY(generation.has_value());
    // A fresh tree starts at generation 1.
    QCOMPARE(generation->number, 1u);
    QCOMPARE(written, expected);
    // The spool beside the tree is gone.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("res"), QStringLiteral("tree")}));

    // A list that cannot be read fails the build and leaves the tree alone.
    build.start(program,
                {QStringLiteral("--known-bad"), tmp.path() + QStringLiteral("/none.txt"), tree});
    // Exit code 1 marks a failed build, as against 2 for a usage error in commandLineUsage.
    QVERIFY(build.waitForFinished(30000));
    QCOMPARE(build.exitCode(), 1);
    written = treeOf(tree);
    // Only the bucket and resource files are compared; the generation file is left out.
    written.remove(QStringLiteral("generation"));
    QCOMPARE(written, expected);

    // So does a list whose lines meant as digests give none: a tree without
    // its digests would pass their files as unknown.
    writeFile(tmp.path() + QStringLiteral("/garbage.txt"),
              "# feed\nnonsense\n0000000000000000000000000000000G Demo\n");
    // garbage.txt has a comment, a line with no digest, and a digest with a 'G', so it yields no
    // usable digest. The build is refused even though good.txt is fine.
    build.start(program,
                {QStringLiteral("--known-good"), tmp.path() + QStringLiteral("/good.txt"),
                 QStringLiteral("--known-bad"), tmp.path() + QStringLiteral("/garbage.txt"), tree});
    QVERIFY(build.waitForFinished(30000));
    QCOMPARE(build.exitCode(), 1);
    const QString refused = QString::fromLocal8Bit(build.readAllStandardError());
    QVERIFY2(refused.contains(tmp.path() + QStringLiteral("/garbage.txt")) &&
                 refused.contains(QStringLiteral("holds a usable MD5 digest")),
             qPrintable(refused));
    written = treeOf(tree);
    written.remove(QStringLiteral("generation"));
    QCOMPARE(written, expected);
}

// Each row is an invalid combination of options and a phrase the error must contain. LIST stands
// for a readable list path, so the refusal can only come from checking the options.
void TestRepBuild::commandLineUsage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("problem");
    QTest::newRow("removal without --update")
        << QStringList{QStringLiteral("--remove-bad"), QStringLiteral("LIST")}
        << QStringLiteral("go with --update");
    QTest::newRow("--update with resources")
        << QStringList{QStringLiteral("--update"), QStringLiteral("--resources"),
                       QStringLiteral("LIST")}
        << QStringLiteral("changes buckets only");
    QTest::newRow("unknown format")
        << QStringList{QStringLiteral("--known-good"), QStringLiteral("LIST"),
                       QStringLiteral("--known-good-format"), QStringLiteral("xml")}
        << QStringLiteral("unknown list format");
    // Three known-bad lists with two formats: formats must be given for every list or none.
    QTest::newRow("formats not one per list")
        << QStringList{QStringLiteral("--known-bad"),        QStringLiteral("LIST"),
                       QStringLiteral("--known-bad"),        QStringLiteral("LIST"),
                       QStringLiteral("--known-bad"),        QStringLiteral("LIST"),
                       QStringLiteral("--known-bad-format"), QStringLiteral("csv"),
                       QStringLiteral("--known-bad-format"), QStringLiteral("plain")}
        << QStringLiteral("once for each list");
    // A name containing a line break is refused, because a bucket line ends at the line break.
    QTest::newRow("a name with a line break")
        << QStringList{QStringLiteral("--known-bad"), QStringLiteral("LIST"),
                       QStringLiteral("--name"), QStringLiteral("Two\nLines")}
        << QStringLiteral("cannot stand in a bucket line");
}

void TestRepBuild::commandLineUsage()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, problem);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString list = tmp.path() + QStringLiteral("/list.txt");
    writeFile(list, Digest + "\n");
    // Every LIST becomes the path of a real one-digest list, so an unreadable file cannot be the
    // reason for the exit.
    arguments.replaceInStrings(QStringLiteral("LIST"), list);
    const QString tree = tmp.path() + QStringLiteral("/tree");
    QProcess build;
    build.start(repbuild(), arguments << tree);
    QVERIFY(build.waitForFinished(30000));
    // Usage errors exit with 2, and no tree may be created.
    QCOMPARE(build.exitCode(), 2);
    const QString errors = QString::fromLocal8Bit(build.readAllStandardError());
    QVERIFY2(errors.contains(problem), qPrintable(errors));
    QVERIFY(!QFileInfo::exists(tree));
}

// Each row passes something that is not a regular file as a list. The run must fail naming the
// path and the reason, and leave the earlier tree alone.
void TestRepBuild::commandLineRefusesNonFiles_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("FIFO") << QStringLiteral("--known-bad") << QStringLiteral("fifo")
                          << QStringLiteral("is a FIFO");
    QTest::newRow("endless device") << QStringLiteral("--known-bad") << QStringLiteral("/dev/zero")
                                    << QStringLiteral("is a device");
    QTest::newRow("empty device") << QStringLiteral("--known-good") << QStringLiteral("/dev/null")
                                  << QStringLiteral("is a device");
    QTest::newRow("folder") << QStringLiteral("--known-good") << QStringLiteral("folder")
                            << QStringLiteral("is a folder");
    QTest::newRow("missing") << QStringLiteral("--known-bad") << QStringLiteral("missing")
                             << QStringLiteral("No such file");
}

void TestRepBuild::commandLineRefusesNonFiles()
{
    QFETCH(QString, option);
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString tree = tmp.path() + QStringLiteral("/tree");
    // The earlier tree's body is distinctive, so an overwritten or removed tree is caught at the
    // end.
    writeFile(tree + QStringLiteral("/blacklist/0/0000"), "earlier tree\n");
    // Rows starting with '/' name a system path; the rest are created, or for "missing" left
    // absent, inside the temporary folder.
    QString list = kind.startsWith(u'/') ? kind : tmp.path() + u'/' + kind;
    if (kind == QStringLiteral("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(list).constData(), 0600), 0);
    else if (kind == QStringLiteral("folder"))
        QVERIFY(QDir().mkpath(list));

    // A FIFO without a writer would block a reader for ever: bounded here.
    QProcess build;
    build.start(repbuild(), {option, list, tree});
    // With a 10 s bound, a build that blocked on the FIFO or read /dev/zero forever fails here
    // instead of hanging the suite.
    QVERIFY(build.waitForFinished(10000));
    QCOMPARE(build.exitCode(), 1);
    const QString errors = QString::fromLocal8Bit(build.readAllStandardError());
    QVERIFY2(errors.contains(list) && errors.contains(reason), qPrintable(errors));
    // Exit 1 here is a build failure, not a usage error.
    QCOMPARE(treeOf(tree), (Files{{QStringLiteral("blacklist/0/0000"), "earlier tree\n"}}));
}

// Whether blacklist/0/0000 ends up holding Probe or a known-bad line. Only a known-bad digest
// whose first five digits are zero replaces Probe.
void TestRepBuild::commandLineWritesProbe_data()
{
    QTest::addColumn<QByteArray>("good");
    QTest::addColumn<QByteArray>("bad");
    QTest::addColumn<QByteArray>("probe");
    QTest::newRow("no lists") << QByteArray() << QByteArray() << Probe;
    // QByteArray("") is empty but not null, so the lists are given as empty files, unlike the null
    // arrays of "no lists".
    QTest::newRow("empty lists") << QByteArray("") << QByteArray("") << Probe;
    // The known-good digest lands in 0/0000 but fills only the whitelist. The known-bad ones land
    // in 0/0001 and 1/0000, so the probe bucket stays empty.
    QTest::newRow("no digest in that bucket")
        << QByteArray("00000FFFFFFFFFFFFFFFFFFFFFFFFFFF\n")
        << QByteArray(
               "00001FFFFFFFFFFFFFFFFFFFFFFFFFFF Demo\n1000000000000000000000000000000F Demo\n")
        << Probe;
    QTest::newRow("a known-good digest in that bucket does not fill it")
        << QByteArray("00000000000000000000000000000000\n") << QByteArray() << Probe;
    QTest::newRow("a known-bad digest in that bucket")
        << QByteArray() << QByteArray("000000000000000000000000DEADBEEF Demo.Probe\n")
        << QByteArray("0000000000000000000DEADBEEFDemo.Probe\n");
}

void TestRepBuild::commandLineWritesProbe()
{
    QFETCH(QByteArray, good);
    QFETCH(QByteArray, bad);
    QFETCH(QByteArray, probe);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QStringList arguments;
    // A null list is not given at all; an empty one is an empty file.
    if (!good.isNull()) {
        writeFile(tmp.path() + QStringLiteral("/good.txt"), good);
        arguments << QStringLiteral("--known-good") << tmp.path() + QStringLiteral("/good.txt");
    }
    if (!bad.isNull()) {
        writeFile(tmp.path() + QStringLiteral("/bad.txt"), bad);
        arguments << QStringLiteral("--known-bad") << tmp.path() + QStringLiteral("/bad.txt");
    }
    const QString tree = tmp.path() + QStringLiteral("/tree");
    QProcess build;
    build.start(repbuild(), arguments << tree);
    QVERIFY(build.waitForFinished(30000));
    QCOMPARE(build.exitCode(), 0);
    // The probe bucket is compared byte for byte, including its final newline.
    QCOMPARE(readFile(tree + QStringLiteral("/blacklist/0/0000")), probe);
}

void TestRepBuild::commandLineLongLineNotHeldWhole()
{
    // A list of one 256 MiB line (a sparse file, so it takes no disk), read
    // by a repbuild that may map no more than 128 MiB: the line can only be
    // skipped if it is never held whole.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString list = tmp.path() + QStringLiteral("/bad.txt");
    {
        QFile file(list);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(256LL * 1024 * 1024));
        QVERIFY(file.seek(file.size()));
        QVERIFY(file.write('\n' + Digest + " Demo.After\n") > 0);
    }
    const QString tree = tmp.path() + QStringLiteral("/tree");
    QProcess build;
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory alone is far beyond such a limit.
    build.setChildProcessModifier([] {
        // RLIMIT_AS caps the child's whole address space. The modifier runs in the child before
        // the program starts, so the test process itself is not limited.
        const rlimit limit{128UL * 1024 * 1024, 128UL * 1024 * 1024};
        ::setrlimit(RLIMIT_AS, &limit);
    });
#endif
    build.start(repbuild(), {QStringLiteral("--known-bad"), list, tree});
    QVERIFY(build.waitForFinished(120000));
    const QString errors = QString::fromLocal8Bit(build.readAllStandardError());
    // A normal exit rules out a crash from running out of address space. Exit code 0 with the
    // warning shows the line was skipped, and the digest after it is still used.
    QCOMPARE(build.exitStatus(), QProcess::NormalExit);
    QCOMPARE(build.exitCode(), 0);
    QVERIFY2(errors.contains(list + QStringLiteral(":1: skipped: the line is longer than")),
             qPrintable(errors));
    QCOMPARE(readFile(tree + QStringLiteral("/blacklist/0/1234")),
             "56789ABCDEF0123456789ABCDEFDemo.After\n");
}

// In default mode, every warning up to the cap gets its own line, then the summaries. In quiet
// mode there is one line per kind of warning, with the total and the first occurrence. The
// expected texts assume MaxWarningsPerList is 1000.
void TestRepBuild::commandLineQuiet_data()
{
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<QStringList>("expected");

    // Each list warns at most MaxWarningsPerList times, then says what it
    // held back, once after reading and once after the buckets: bad.txt
    // holds 1,200 lines without a digest and 1,100 digests known good too.
    QTest::newRow("default: one line a warning, capped")
        << false
        << QStringList{QStringLiteral("bad.txt: 200 more warnings not shown (at most 1000 a list)"),
                       QStringLiteral("bad.txt: 1100 more warnings not shown (at most 1000 a "
                                      "list)")};
    QTest::newRow("quiet: one line a kind, every warning counted")
        << true
        << QStringList{QStringLiteral("no digest of 32 hexadecimal digits: 1200 warnings; the "
                                      "first: bad.txt:1101: skipped: \"nonsense\" is not a digest "
                                      "of 32 hexadecimal digits"),
                       QStringLiteral("digests both known good and known bad: 1100 warnings; the "
                                      "first: bad.txt:1: 00000000000000000000000000000000 is also "
                                      "known good")};
}

void TestRepBuild::commandLineQuiet()
{
    QFETCH(bool, quiet);
    QFETCH(QStringList, expected);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QByteArray good;
    QByteArray bad;
    // Digests 0 to 1099 in upper-case hex, padded to 32 digits. For example, 255 becomes 30 zeros
    // then "FF". The largest, 0x44B, leaves the first 29 digits zero, so all of them land in
    // bucket 0/0000.
    for (int i = 0; i < 1100; ++i) {
        const QByteArray digest = QByteArray::number(i, 16).rightJustified(32, '0').toUpper();
        good += digest + "\n";
        bad += digest + " Demo.Overlap\n";
    }
    for (int i = 0; i < 1200; ++i)
        bad += "nonsense\n";
    writeFile(tmp.path() + QStringLiteral("/good.txt"), good);
    writeFile(tmp.path() + QStringLiteral("/bad.txt"), bad);

    QProcess build;
    // Running in the temporary folder with relative paths makes warnings and summaries name plain
    // "bad.txt".
    build.setWorkingDirectory(tmp.path());
    QStringList arguments{QStringLiteral("--known-good"), QStringLiteral("good.txt"),
                          QStringLiteral("--known-bad"), QStringLiteral("bad.txt"),
                          QStringLiteral("tree")};
    if (quiet)
        arguments.prepend(QStringLiteral("--quiet"));
    build.start(repbuild(), arguments);
    QVERIFY(build.waitForFinished(60000));
    QCOMPARE(build.exitCode(), 0);
    const QString errors = QString::fromLocal8Bit(build.readAllStandardError());
    const QString output = QString::fromLocal8Bit(build.readAllStandardOutput());
    // Every stderr line must carry the warning prefix. It is removed so that the rest can be
    // compared with the expected texts.
    QStringList lines = errors.split(u'\n', Qt::SkipEmptyParts);
    const QString prefix = QStringLiteral("repbuild: warning: ");
    for (QString& line : lines) {
        QVERIFY2(line.startsWith(prefix), qPrintable(line));
        line.remove(0, prefix.size());
    }
    if (quiet) {
        QCOMPARE(lines.size(), expected.size());
        for (qsizetype i = 0; i < lines.size(); ++i)
            QVERIFY2(lines.at(i).startsWith(expected.at(i)), qPrintable(lines.at(i)));
    } else {
        // The shown lines are the 1000 "nonsense" warnings, then the summary of the 200 held back
        // after reading, then the summary of the 1100 overlap warnings held back after the
        // buckets.
        QCOMPARE(lines.size(), reputation::MaxWarningsPerList + expected.size());
        QCOMPARE(lines.mid(reputation::MaxWarningsPerList), expected);
    }
    // The summary and the tree are the same either way.
    QVERIFY2(output.contains(QStringLiteral("bad.txt (hashsig): 2300 lines read, 1100 digests "
                                            "used")),
             qPrintable(output));
    // Every known-good digest lands in bucket 0/0000, so that file holds 1100 lines in either
    // mode.
    QCOMPARE(readFile(tmp.path() + QStringLiteral("/tree/whitelist/0/0000")).count('\n'), 1100);
}

// Runs the tests under a QCoreApplication. The moc output is included because a Q_OBJECT class is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(TestRepBuild)
#include "tst_repbuild.moc"
