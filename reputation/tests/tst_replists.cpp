// The list formats repbuild reads, each from a small file written here:
// what lands in the buckets, and what the summary says of the lines.

#include "reputation/lists/digestlists.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sqlite3.h>
#include <zlib.h>

using Files = QMap<QString, QByteArray>;
using reputation::ListFormat;
using reputation::ListRole;

namespace {

// Every expected bucket map compared whole in these tests holds this entry as blacklist/0/0000,
// even when the list gave no usable digest at all.
const QByteArray Probe = QByteArrayLiteral("\n");
// A 64-digit hexadecimal digest, longer than MD5; the rows expect it to be passed over as "digests
// other than MD5" and never to reach a bucket.
const QByteArray Sha256 =
    QByteArrayLiteral("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");

// Compresses data into a single gzip member in one deflate call; an empty result means the stream
// could not be set up. Tests concatenate, pad or damage its output to build the other files they
// need.
QByteArray gzipped(const QByteArray& data)
{
    // Zero-initialising leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
    z_stream stream{};
    // 15 + 16: gzip framing around the deflate data.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound gives the largest output deflate can produce for this input with the settings
    // just made; the extra 64 bytes leave room over it, so the single Z_FINISH call below has
    // space to finish the stream.
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, data.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // Shrinks the buffer from the bound to the bytes deflate wrote, so no zero fill trails the
    // member; gzipTrailingZeros adds its zeros deliberately instead.
    out.resize(static_cast<qsizetype>(stream.total_out));
    // Frees zlib's internal state; the compressed bytes already live in out.
    deflateEnd(&stream);
    return out;
}

// True only if the file opened for writing and every byte went out in one write; the QFile closes
// when it leaves scope, before the reader opens the path.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Expected values for one formats() row, compared field by field with the ListSummary of the only
// list added there.
struct Counts
{
    // Counts records, not physical lines: the feed CSV has 11 line ends because one quoted name
    // spans two, yet its row expects 10.
    qint64 lines = 0;
    // Digests newly placed in buckets by this list; a digest already held counts under duplicates
    // instead.
    qint64 used = 0;
    qint64 duplicates = 0;
    // Names swapped for the default; the placeholder row expects empty and placeholder names to
    // take the default without adding here.
    qint64 replaced = 0;
    // Reason text mapped to how many records were passed over for it; the keys must match the
    // summary's strings exactly.
    QMap<QString, qint64> passedOver;
};

} // namespace

// Lets QTest data columns and QFETCH carry these types, which QVariant needs declared.
Q_DECLARE_METATYPE(ListRole)
Q_DECLARE_METATYPE(ListFormat)
Q_DECLARE_METATYPE(Counts)

class TestRepLists : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs each _data slot first and calls the slot of the same name once per row it adds;
    // the slots without a _data partner run once.
    void formats_data();
    void formats();
    void sqliteDataSet();
    void damagedInput_data();
    void damagedInput();
    void duplicatesAcrossLists();
    void gzipTrailingZeros();
    void repeatsHeldOnce();
    void dataSetBounds_data();
    void dataSetBounds();
};

// Each row gives the content (gzipped when asked), the role and format passed to addFile, and what
// must come back: buckets, warning count, detected format and summary counts.
void TestRepLists::formats_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("gzip");
    QTest::addColumn<ListRole>("role");
    QTest::addColumn<ListFormat>("format");
    // Where the format column is not Auto, the rows expect the same format back.
    QTest::addColumn<ListFormat>("detected");
    QTest::addColumn<Files>("files");
    QTest::addColumn<Counts>("counts");
    // Counts warnings from both addFile and bucketFiles, since formats() passes one list to both.
    QTest::addColumn<int>("warnings");

    // A feed export with a comment line, a header, quoted fields with spaces after commas, doubled
    // quotes inside a name, a quoted line break, and rows that are short, misquoted or never
    // closed.
    const QByteArray feedCsv =
        "# exported by a feed\r\n"
        "\"first_seen_utc\",\"sha256_hash\",\"md5_hash\",\"file_name\",\"signature\"\r\n"
        "\"2026-01-02 03:04:05\", \"" +
        Sha256 +
        "\", \"0123456789abcdef0123456789abcdef\", \"a, \"\"b\"\".exe\", \"Demo.Trojan\"\r\n"
        "\"2026-01-02 03:04:06\", \"" +
        Sha256 +
        "\", \"01234FFFFFFFFFFFFFFFFFFFFFFFFFFF\", \"c.exe\", \"Line\r\nBreak\"\r\n"
        "\"2026-01-02 03:04:07\", \"" +
        Sha256 + "\", \"" + Sha256 +
        "\", \"d.exe\", \"Other\"\r\n"
        "\"2026-01-02 03:04:08\", \"" +
        Sha256 +
        "\", \"\", \"e.exe\", \"NoMd5\"\r\n"
        "\"2026-01-02 03:04:09\", \"short\"\r\n"
        "\"2026-01-02\", \"x\", \"F123456789ABCDEF0123456789ABCDEF\"text after\", \"f\", \"G\"\r\n"
        "\"2026-01-02 03:04:10\", \"" +
        Sha256 +
        "\", \"F0000000000000000000000000000000\", \"g.exe\", \"\"\r\n"
        "\"2026-01-02 03:04:11\", \"x\", \"F1111111111111111111111111111111\", \"never closed\r\n";
    // Data rows 1, 2 and 7 give the three digests used; row 3 puts a long digest in the MD5
    // column, row 4 leaves it empty, row 5 stops before it, rows 6 and 8 break the quoting. Rows 2
    // and 7 both take the default name, yet replaced is 1; since the placeholder row counts an
    // empty quoted name as no replacement, the one counted is row 2's line-break name.
    QTest::newRow("csv feed export, gzip") // the name of the second row holds a line break
        << feedCsv << true << ListRole::KnownBad << ListFormat::Auto << ListFormat::Csv
        << Files{{QStringLiteral("blacklist/0/1234"), "56789ABCDEF0123456789ABCDEFDemo.Trojan\n"
                                                      "FFFFFFFFFFFFFFFFFFFFFFFFFFFKnown.Malware\n"},
                 {QStringLiteral("blacklist/F/0000"), "000000000000000000000000000Known.Malware\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << Counts{10,
                  3,
                  0,
                  1,
                  {{QStringLiteral("blank lines and comments"), 1},
                   {QStringLiteral("header"), 1},
                   {QStringLiteral("digests other than MD5"), 1},
                   {QStringLiteral("no MD5 value"), 1},
                   {QStringLiteral("rows without the MD5 column"), 1},
                   {QStringLiteral("rows with wrong quoting"), 2}}}
        << 3;
    // Words that stand for "no name" are no name: the default is served,
    // and no name counts as replaced. A name that merely holds one is kept.
    QTest::newRow("csv placeholder names")
        << QByteArray("md5_hash,signature\n"
                      "01234000000000000000000000000001,n/a\n"
                      "01234000000000000000000000000002,N/A\n"
                      "01234000000000000000000000000003,none\n"
                      "01234000000000000000000000000004,NULL\n"
                      "01234000000000000000000000000005,-\n"
                      "01234000000000000000000000000006,Unknown\n"
                      "01234000000000000000000000000007,\"\"\n"
                      "01234000000000000000000000000008,\" n/a \"\n"
                      "01234000000000000000000000000009,n/a.Dropper\n"
                      "0123400000000000000000000000000A,Unknown.Worm\n")
        << false << ListRole::KnownBad << ListFormat::Auto << ListFormat::Csv
        << Files{{QStringLiteral("blacklist/0/1234"), "000000000000000000000000001Known.Malware\n"
                                                      "000000000000000000000000002Known.Malware\n"
                                                      "000000000000000000000000003Known.Malware\n"
                                                      "000000000000000000000000004Known.Malware\n"
                                                      "000000000000000000000000005Known.Malware\n"
                                                      "000000000000000000000000006Known.Malware\n"
                                                      "000000000000000000000000007Known.Malware\n"
                                                      "000000000000000000000000008Known.Malware\n"
                                                      "000000000000000000000000009n/a.Dropper\n"
                                                      "00000000000000000000000000AUnknown.Worm\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << Counts{11, 10, 0, 0, {{QStringLiteral("header"), 1}}} << 0;
    // A header written after the comment mark is still taken as the header: it counts once under
    // header, not as a comment, and its md5_hash column is used.
    QTest::newRow("csv header on a comment line")
        << QByteArray("# \"first_seen_utc\",\"sha256_hash\",\"md5_hash\",\"signature\"\n"
                      "\"2026-01-01\",\"x\",\"0123456789ABCDEF0123456789ABCDEF\",\"Demo\"\n")
        << false << ListRole::KnownBad << ListFormat::Auto << ListFormat::Csv
        << Files{{QStringLiteral("blacklist/0/1234"), "56789ABCDEF0123456789ABCDEFDemo\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << Counts{2, 1, 0, 0, {{QStringLiteral("header"), 1}}} << 0;
    // The known-good form keeps no names, so each line is only the 27 digits after the bucket
    // prefix; the second row repeats the digest and counts as a duplicate without a warning. The
    // format is given as Csv, not detected.
    QTest::newRow("csv known-good data set, older form")
        << QByteArray("\"SHA-1\",\"MD5\",\"CRC32\",\"FileName\",\"FileSize\"\r\n"
                      "\"DA39A3EE5E6B4B0D3255BFEF95601890AFD80709\",\"D41D8CD98F00B204E9800998ECF"
                      "8427E\",\"00000000\",\"empty\",0\r\n"
                      "\"DA39A3EE5E6B4B0D3255BFEF95601890AFD80709\",\"D41D8CD98F00B204E9800998ECF"
                      "8427E\",\"00000000\",\"empty again\",0\r\n")
        << false << ListRole::KnownGood << ListFormat::Csv << ListFormat::Csv
        << Files{{QStringLiteral("whitelist/D/41D8"), "CD98F00B204E9800998ECF8427E\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << Counts{3, 1, 1, 0, {{QStringLiteral("header"), 1}}} << 0;
    // Shows the bucket layout: digest 0123456789ABCDEF... goes to folder 0 and file 1234, and its
    // line holds the other 27 digits, upper-cased, then the name, here the default passed to
    // addFile. Of the three lines passed over, only one warning is expected.
    QTest::newRow("plain known-bad list takes the default name")
        << QByteArray("# one MD5 a line\n0123456789abcdef0123456789abcdef\n" + Sha256 +
                      "\nnonsense\n")
        << false << ListRole::KnownBad << ListFormat::Auto << ListFormat::Plain
        << Files{{QStringLiteral("blacklist/0/1234"), "56789ABCDEF0123456789ABCDEFKnown.Malware\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << Counts{4,
                  1,
                  0,
                  0,
                  {{QStringLiteral("blank lines and comments"), 1},
                   {QStringLiteral("digests other than MD5"), 1},
                   {QStringLiteral("no digest of 32 hexadecimal digits"), 1}}}
        << 1;
    // Both digest:size:name and digest-space-name parse, and * as size is accepted; lines in a
    // bucket come sorted by digest, so EEEE precedes FFFF though the file lists them the other way
    // round.
    QTest::newRow("hash-signature lines, gzip")
        << QByteArray("0123456789abcdef0123456789abcdef:68:Demo.A\n" + Sha256 +
                      ":68:Demo.Sha\n01234FFFFFFFFFFFFFFFFFFFFFFFFFFF Demo B\n"
                      "01234EEEEEEEEEEEEEEEEEEEEEEEEEEE:*:Demo.AnySize\n")
        << true << ListRole::KnownBad << ListFormat::Auto << ListFormat::HashSig
        << Files{{QStringLiteral("blacklist/0/1234"),
                  "56789ABCDEF0123456789ABCDEFDemo.A\nEEEEEEEEEEEEEEEEEEEEEEEEEEEDemo.AnySize\n"
                  "FFFFFFFFFFFFFFFFFFFFFFFFFFFDemo B\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << Counts{4, 3, 0, 0, {{QStringLiteral("digests other than MD5"), 1}}} << 0;
    // A byte order mark before the header must not hide the MD5 column.
    QTest::newRow("csv with a byte order mark, gzip")
        << QByteArray("\xEF\xBB\xBF\"md5_hash\",\"signature\"\r\n"
                      "\"0123456789abcdef0123456789abcdef\",\"Demo\"\r\n")
        << true << ListRole::KnownBad << ListFormat::Auto << ListFormat::Csv
        << Files{{QStringLiteral("blacklist/0/1234"), "56789ABCDEF0123456789ABCDEFDemo\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << Counts{2, 1, 0, 0, {{QStringLiteral("header"), 1}}} << 0;
    // A byte order mark before a plain digest leaves it readable; with no header, the only line is
    // the one record, and it is used.
    QTest::newRow("plain list with a byte order mark")
        << QByteArray("\xEF\xBB\xBF"
                      "0123456789abcdef0123456789abcdef\n")
        << false << ListRole::KnownGood << ListFormat::Auto << ListFormat::Plain
        << Files{{QStringLiteral("whitelist/0/1234"), "56789ABCDEF0123456789ABCDEF\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << Counts{1, 1, 0, 0, {}} << 0;
    // A quote never closed takes in what follows only up to the record cap;
    // the reader picks up again at the next line end.
    const QByteArray tooLong = QStringLiteral("longer than 64 KiB").toLatin1();
    // The unclosed quote runs past the 64 KiB cap through 70000 x's, so that record is passed over
    // under the tooLong reason with one warning, and the next row reads normally. Three records:
    // header, the broken one, After.
    QTest::newRow("csv quote never closed, then a long line")
        << QByteArray("md5_hash,signature\n"
                      "01234EEEEEEEEEEEEEEEEEEEEEEEEEEE,\"never closed\n" +
                      QByteArray(70000, 'x') +
                      "\n"
                      "01234FFFFFFFFFFFFFFFFFFFFFFFFFFF,After\n")
        << false << ListRole::KnownBad << ListFormat::Auto << ListFormat::Csv
        << Files{{QStringLiteral("blacklist/0/1234"), "FFFFFFFFFFFFFFFFFFFFFFFFFFFAfter\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << Counts{3, 1, 0, 0, {{QStringLiteral("header"), 1}, {QString::fromLatin1(tooLong), 1}}}
        << 1;
    // Separators count against the cap as much as field text: a record of
    // short fields is bounded too.
    QTest::newRow("csv record of many empty fields")
        << QByteArray("md5_hash,signature\n"
                      "01234EEEEEEEEEEEEEEEEEEEEEEEEEEE,Many" +
                      QByteArray(70000, ',') +
                      "\n"
                      "01234FFFFFFFFFFFFFFFFFFFFFFFFFFF,After\n")
        << false << ListRole::KnownBad << ListFormat::Auto << ListFormat::Csv
        << Files{{QStringLiteral("blacklist/0/1234"), "FFFFFFFFFFFFFFFFFFFFFFFFFFFAfter\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << Counts{3, 1, 0, 0, {{QStringLiteral("header"), 1}, {QString::fromLatin1(tooLong), 1}}}
        << 1;
    // Digests of another kind only: nothing read wrongly, so no failure.
    QTest::newRow("hash-signature list of longer digests only")
        << QByteArray(Sha256 + ":68:Demo.Sha\n") << false << ListRole::KnownBad
        << ListFormat::HashSig << ListFormat::HashSig
        << Files{{QStringLiteral("blacklist/0/0000"), Probe}}
        << Counts{1, 0, 0, 0, {{QStringLiteral("digests other than MD5"), 1}}} << 0;
    // md5sum output, two spaces then a file name, reads as a plain list; the lower-case digest
    // lands upper-cased and, as known good, without the file name.
    QTest::newRow("md5sum output as known good")
        << QByteArray("d41d8cd98f00b204e9800998ecf8427e  empty\n") << false << ListRole::KnownGood
        << ListFormat::Auto << ListFormat::Plain
        << Files{{QStringLiteral("whitelist/D/41D8"), "CD98F00B204E9800998ECF8427E\n"},
                 {QStringLiteral("blacklist/0/0000"), Probe}}
        << Counts{1, 1, 0, 0, {}} << 0;
}

// Runs one formats_data row end to end: write the file into a fresh temporary directory, add it,
// then compare buckets, warnings and the first summary.
void TestRepLists::formats()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, gzip);
    QFETCH(ListRole, role);
    QFETCH(ListFormat, format);
    QFETCH(ListFormat, detected);
    QFETCH(Files, files);
    QFETCH(Counts, counts);
    QFETCH(int, warnings);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.path() + (gzip ? QStringLiteral("/list.gz") : QStringLiteral("/list"));
    QVERIFY(writeFile(path, gzip ? gzipped(content) : content));

    // The spool template sits under the temporary directory, so spool files go away with it;
    // repeatsHeldOnce measures them by the spool- prefix.
    reputation::ReputationLists lists(tmp.path() + QStringLiteral("/spool-XXXXXX"));
    QStringList warned;
    QString error;
    // On failure the reader's error text becomes the test's failure message.
    QVERIFY2(lists.addFile(path, role, format, reputation::DefaultMalwareName, &warned, &error),
             qPrintable(error));
    // Comparing whole maps catches buckets that should not exist as well as missing ones.
    QCOMPARE(lists.bucketFiles(&warned), files);
    QCOMPARE(warned.size(), warnings);

    // Only one file is added per row, so the first summary is that file's.
    const reputation::ListSummary summary = lists.summaries().constFirst();
    QCOMPARE(summary.format, detected);
    QCOMPARE(summary.linesRead, counts.lines);
    QCOMPARE(summary.digestsUsed, counts.used);
    QCOMPARE(summary.duplicates, counts.duplicates);
    QCOMPARE(summary.namesReplaced, counts.replaced);
    QCOMPARE(summary.passedOver, counts.passedOver);
}

// Builds a small database with PKG and FILE tables and reads it as known good, checking skipped
// rows, a duplicate differing only in letter case, and refusal of a database without a FILE table.
void TestRepLists::sqliteDataSet()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.path() + QStringLiteral("/rds.db");
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    // Rows in order: a full row, the same MD5 upper-cased with NULLs elsewhere, a NULL MD5,
    // another digest, a text that is no digest, and an integer; six rows read, two used, one
    // duplicate.
    const char* script =
        "CREATE TABLE PKG (package_id INTEGER PRIMARY KEY, name TEXT);"
        "CREATE TABLE FILE (sha256 TEXT, sha1 TEXT, md5 TEXT, crc32 TEXT, file_name TEXT,"
        " file_size INTEGER, package_id INTEGER);"
        "INSERT INTO FILE VALUES ('aa', 'bb', '0123456789abcdef0123456789abcdef', 'c', 'a.dll',"
        " 10, 1);"
        "INSERT INTO FILE VALUES (NULL, NULL, '0123456789ABCDEF0123456789ABCDEF', NULL, NULL,"
        " NULL, 2);"
        "INSERT INTO FILE VALUES ('aa', NULL, NULL, NULL, 'no md5', 1, 3);"
        "INSERT INTO FILE VALUES ('aa', NULL, 'D41D8CD98F00B204E9800998ECF8427E', NULL, NULL,"
        " 0, 3);"
        "INSERT INTO FILE VALUES ('aa', NULL, 'not a digest', NULL, NULL, 0, 3);"
        "INSERT INTO FILE VALUES ('aa', NULL, 12345, NULL, NULL, 0, 3);";
    QCOMPARE(sqlite3_exec(db, script, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    reputation::ReputationLists lists(tmp.path() + QStringLiteral("/spool-XXXXXX"));
    QStringList warnings;
    QString error;
    QVERIFY2(lists.addFile(path, ListRole::KnownGood, ListFormat::Auto,
                           reputation::DefaultMalwareName, &warnings, &error),
             qPrintable(error));
    // Both rows of the first digest fold into one whitelist line; known-good lines carry no name.
    QCOMPARE(lists.bucketFiles(&warnings),
             (Files{{QStringLiteral("whitelist/0/1234"), "56789ABCDEF0123456789ABCDEF\n"},
                    {QStringLiteral("whitelist/D/41D8"), "CD98F00B204E9800998ECF8427E\n"},
                    {QStringLiteral("blacklist/0/0000"), Probe}}));
    QCOMPARE(warnings.size(), 2);
    // The first warning names row 5, the MD5 that is no digest, in path:row: form with rows
    // numbered from 1 in insertion order.
    QVERIFY2(warnings.first().startsWith(path + QStringLiteral(":5: skipped: row")),
             qPrintable(warnings.first()));
    const reputation::ListSummary summary = lists.summaries().constFirst();
    QCOMPARE(summary.format, ListFormat::Sqlite);
    QCOMPARE(summary.linesRead, 6);
    QCOMPARE(summary.digestsUsed, 2);
    QCOMPARE(summary.duplicates, 1);
    QCOMPARE(summary.passedOver.value(QStringLiteral("no MD5 value")), 1);

    // A database of another shape is refused with the reason.
    const QString other = tmp.path() + QStringLiteral("/other.db");
    // Reuses the same lists and warning sink; the refusal here comes from the table layout, and
    // the error text must name the missing FILE table.
    QCOMPARE(sqlite3_open(QFile::encodeName(other).constData(), &db), SQLITE_OK);
    QCOMPARE(sqlite3_exec(db, "CREATE TABLE t (x TEXT);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    QVERIFY(!lists.addFile(other, ListRole::KnownGood, ListFormat::Auto,
                           reputation::DefaultMalwareName, &warnings, &error));
    QVERIFY2(error.contains(QStringLiteral("FILE table")), qPrintable(error));
}

// Each row holds bytes that must make addFile fail and a piece of text the error must contain
// besides the path.
void TestRepLists::damagedInput_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<ListFormat>("format");
    QTest::addColumn<QString>("reason");

    const QByteArray list = "0123456789ABCDEF0123456789ABCDEF Demo\n";
    // A gzip member ends with an 8-byte trailer of CRC and length; dropping 6 bytes leaves it
    // incomplete, which must be reported rather than read as a shorter list.
    QTest::newRow("cut-off gzip") << gzipped(list).chopped(6) << ListFormat::Auto
                                  << QStringLiteral("ends early");
    QByteArray corrupt = gzipped(list);
    // Byte 12 lies past the 10-byte gzip header, so the damage falls in the compressed stream, and
    // the error must mention gzip.
    corrupt[12] = static_cast<char>(corrupt[12] ^ 0x55);
    QTest::newRow("corrupt gzip") << corrupt << ListFormat::Auto << QStringLiteral("gzip");
    QTest::newRow("csv without an MD5 column")
        << QByteArray("\"sha256_hash\",\"signature\"\n\"x\",\"y\"\n") << ListFormat::Csv
        << QStringLiteral("MD5 column");
    // Zeros after a member are accepted, as gzipTrailingZeros shows, but a non-zero byte after
    // them is not: the x after 16 zeros must fail.
    QTest::newRow("zero padding, then other bytes")
        << gzipped(list) + QByteArray(16, '\0') + "x" << ListFormat::Auto
        << QStringLiteral("other than zeros");
    // A list meant to give digests that gives none was read wrongly: the
    // build must not go on without it.
    QTest::newRow("no line holds a digest")
        << QByteArray("# a feed\nnonsense\n0123456789ABCDEF0123456789ABCDEZ Demo\n")
        << ListFormat::Auto
        << QStringLiteral("not one of its 3 lines read as hashsig holds a usable");
    // One row has an empty MD5 and the other a short one, so the CSV yields no digest and the
    // whole list is refused.
    QTest::newRow("csv of no usable row")
        << QByteArray("md5_hash,signature\n,Empty\nshort,Demo\n") << ListFormat::Auto
        << QStringLiteral("holds a usable MD5 digest");
    // The 16-byte SQLite header followed by zeros, gzipped: the expected error asks for the
    // database to be unpacked instead of reading it as text.
    QTest::newRow("gzip-compressed SQLite data set")
        << gzipped(QByteArray("SQLite format 3\0", 16) + QByteArray(100, '\0')) << ListFormat::Auto
        << QStringLiteral("unpack it first");
}

// The file is named list with no suffix, so any gzip handling in these rows comes from the
// content.
void TestRepLists::damagedInput()
{
    QFETCH(QByteArray, bytes);
    QFETCH(ListFormat, format);
    QFETCH(QString, reason);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.path() + QStringLiteral("/list");
    QVERIFY(writeFile(path, bytes));
    reputation::ReputationLists lists(tmp.path() + QStringLiteral("/spool-XXXXXX"));
    QStringList warnings;
    QString error;
    // A damaged list fails the build: it is never taken for a shorter one.
    QVERIFY(!lists.addFile(path, ListRole::KnownBad, format, reputation::DefaultMalwareName,
                           &warnings, &error));
    // The error must name the file as well as the reason, so a build reading many lists shows
    // which one failed.
    QVERIFY2(error.contains(path) && error.contains(reason), qPrintable(error));
}

// Two text lists added with addKnownBad under the names a and b, which appear as the source in
// warnings.
void TestRepLists::duplicatesAcrossLists()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    reputation::ReputationLists lists(tmp.path() + QStringLiteral("/spool-XXXXXX"));
    QStringList warnings;
    // List a's single line is the first listing of the digest, so its name, First, is what the
    // bucket keeps.
    lists.addKnownBad("0123456789ABCDEF0123456789ABCDEF First\n", QStringLiteral("a"), &warnings);
    lists.addKnownBad("0123456789ABCDEF0123456789ABCDEF First\n"
                      "0123456789ABCDEF0123456789ABCDEF:1:Second\n"
                      "F123456789ABCDEF0123456789ABCDEF Third\n",
                      QStringLiteral("b"), &warnings);
    QCOMPARE(lists.bucketFiles(&warnings).value(QStringLiteral("blacklist/0/1234")),
             "56789ABCDEF0123456789ABCDEFFirst\n");
    // Only the second listing under another name is worth a warning.
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().startsWith(QStringLiteral("b:2:")) &&
                 warnings.first().contains(QStringLiteral("a:1")),
             qPrintable(warnings.first()));
    // Summaries come in the order lists were added: a used 1; b used only Third and has two
    // duplicates. knownBadCount counts distinct digests over both lists.
    const QList<reputation::ListSummary> summaries = lists.summaries();
    QCOMPARE(summaries.at(0).digestsUsed, 1);
    QCOMPARE(summaries.at(0).duplicates, 0);
    QCOMPARE(summaries.at(1).digestsUsed, 1);
    QCOMPARE(summaries.at(1).duplicates, 2);
    QCOMPARE(lists.knownBadCount(), 2);
}

void TestRepLists::gzipTrailingZeros()
{
    // Two members and the zeros some writers pad a file with: read as gzip
    // reads them.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.path() + QStringLiteral("/list.gz");
    // Two members back to back, then 300 KiB of zeros; both members' lines must be read and the
    // zeros must raise no warning or error.
    QVERIFY(writeFile(path, gzipped("0123456789ABCDEF0123456789ABCDEF First\n") +
                                gzipped("01234FFFFFFFFFFFFFFFFFFFFFFFFFFF Second\n") +
                                QByteArray(300 * 1024, '\0')));
    reputation::ReputationLists lists(tmp.path() + QStringLiteral("/spool-XXXXXX"));
    QStringList warnings;
    QString error;
    QVERIFY2(lists.addFile(path, ListRole::KnownBad, ListFormat::Auto,
                           reputation::DefaultMalwareName, &warnings, &error),
             qPrintable(error));
    // Lines from both members share one bucket, sorted by digest.
    QCOMPARE(lists.bucketFiles(&warnings).value(QStringLiteral("blacklist/0/1234")),
             "56789ABCDEF0123456789ABCDEFFirst\nFFFFFFFFFFFFFFFFFFFFFFFFFFFSecond\n");
    QVERIFY(warnings.isEmpty());
}

// Checks that repeats of one digest do not grow the spool, that records held in memory stay
// bounded, and that duplicates are still counted.
void TestRepLists::repeatsHeldOnce()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // One listing repeated: a small gzip that unpacks to 7 MB must not give
    // a spool of as much.
    constexpr int Repeats = 200000;
    QByteArray repeated;
    // 200000 lines of 38 bytes each is 7,600,000 bytes before compression, all one digest.
    for (int i = 0; i < Repeats; ++i)
        repeated += "0123456789ABCDEF0123456789ABCDEF Demo\n";
    const QString path = tmp.path() + QStringLiteral("/list.gz");
    QVERIFY(writeFile(path, gzipped(repeated)));
    reputation::ReputationLists lists(tmp.path() + QStringLiteral("/spool-XXXXXX"));
    // Pieces of 64 KiB; the spool of the second list below is over 40 times that.
    reputation::ListLimits limits;
    limits.spoolPiece = 64 * 1024;
    lists.setLimits(limits);
    QStringList warnings;
    QString error;
    QVERIFY2(lists.addFile(path, ListRole::KnownBad, ListFormat::Auto,
                           reputation::DefaultMalwareName, &warnings, &error),
             qPrintable(error));
    // Sums the sizes of the files in every spool- folder under the temporary directory, one level
    // deep.
    const auto spoolSize = [&tmp] {
        qint64 size = 0;
        for (const QFileInfo& folder :
             QDir(tmp.path()).entryInfoList({QStringLiteral("spool-*")}, QDir::Dirs)) {
            for (const QFileInfo& part : QDir(folder.filePath()).entryInfoList(QDir::Files))
                size += part.size();
        }
        return size;
    };
    // With one distinct digest, the whole 7.6 MB list leaves less than one piece on disk.
    QVERIFY2(spoolSize() < 64 * 1024, qPrintable(QString::number(spoolSize())));

    // Listings that differ within a spool buffer but repeat across the
    // whole part get to the spool; reading the part back holds each once.
    constexpr int Distinct = 3000;
    constexpr int Rounds = 40;
    QByteArray cycled;
    for (int round = 0; round < Rounds; ++round) {
        for (int i = 0; i < Distinct; ++i)
            cycled += QByteArray::number(i, 16).toUpper().rightJustified(32, '0') + " D\n";
    }
    lists.addKnownBad(cycled, QStringLiteral("cycled"), &warnings);
    // 40 pieces is 2,621,440 bytes; the spool must exceed it, showing these repeats, far apart in
    // the text, do reach the spool.
    QVERIFY2(spoolSize() > 40 * limits.spoolPiece, qPrintable(QString::number(spoolSize())));

    const Files files = lists.bucketFiles(&warnings);
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));
    // The first list's single digest is still listed once, with its name.
    QCOMPARE(files.value(QStringLiteral("blacklist/0/1234")), "56789ABCDEF0123456789ABCDEFDemo\n");
    // 1 + 3000 = 3001 distinct known-bad digests: the cycled digests all start with zeros and none
    // equals the Demo one.
    QCOMPARE(lists.knownBadCount(), 1 + Distinct);
    // Two pieces and twice the distinct listings, at most.
    const qint64 perPiece = limits.spoolPiece / (29 + 1);
    // With 65536-byte pieces, perPiece is 65536 / 30 = 2184, so the bound is 2 × 3000 + 2 × 2184 =
    // 10368 records.
    QVERIFY2(lists.mostRecordsHeld() <= 2 * Distinct + 2 * perPiece,
             qPrintable(QString::number(lists.mostRecordsHeld())));
    // The repeats still count as duplicates.
    const QList<reputation::ListSummary> summaries = lists.summaries();
    QCOMPARE(summaries.at(0).digestsUsed, 1);
    // 199999 duplicates for the first list, and 3000 × 39 = 117000 for the cycled one.
    QCOMPARE(summaries.at(0).duplicates, Repeats - 1);
    QCOMPARE(summaries.at(1).digestsUsed, Distinct);
    QCOMPARE(summaries.at(1).duplicates, Distinct * (Rounds - 1));
}

// Each row builds a database whose FILE the reader must refuse, with the row bound to set and the
// reason expected.
void TestRepLists::dataSetBounds_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<qint64>("rowBound");
    QTest::addColumn<QString>("reason");
    // Three rows for t: two digests and a NULL, so a FILE built from t has 3 rows.
    const QByteArray rows = "INSERT INTO t VALUES ('0123456789ABCDEF0123456789ABCDEF'),"
                            " ('01234FFFFFFFFFFFFFFFFFFFFFFFFFFF'), (NULL);";
    // A view computes its rows; a recursive one never stops giving them.
    QTest::newRow("FILE is a view") << QByteArray("CREATE TABLE t (md5 TEXT);" + rows +
                                                  "CREATE VIEW file AS SELECT md5 FROM t;")
                                    << qint64(100) << QStringLiteral("FILE is a view, not a table");
    // An fts4 virtual table named FILE, filled from t; it must be refused for being virtual.
    QTest::newRow("FILE is a virtual table")
        << QByteArray("CREATE TABLE t (md5 TEXT);" + rows +
                      "CREATE VIRTUAL TABLE FILE USING fts4 (md5);"
                      "INSERT INTO FILE SELECT md5 FROM t;")
        << qint64(100) << QStringLiteral("FILE is a virtual table, not a table");
    // A real table of 3 rows with the bound at 2, so reading must stop with a row-count error.
    QTest::newRow("more rows than the bound")
        << QByteArray("CREATE TABLE t (md5 TEXT);" + rows +
                      "CREATE TABLE FILE AS SELECT md5 FROM t;")
        << qint64(2) << QStringLiteral("more than 2 rows");
}

// Refuses each database under its row bound, then, for the row-count case only, raises the bound
// to 3 and expects the same file to be read.
void TestRepLists::dataSetBounds()
{
    QFETCH(QByteArray, script);
    QFETCH(qint64, rowBound);
    QFETCH(QString, reason);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.path() + QStringLiteral("/rds.db");
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    QCOMPARE(sqlite3_exec(db, script.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    reputation::ReputationLists lists(tmp.path() + QStringLiteral("/spool-XXXXXX"));
    reputation::ListLimits limits;
    // dataSetRows caps the rows read from FILE; it takes effect through setLimits before addFile.
    limits.dataSetRows = rowBound;
    lists.setLimits(limits);
    QStringList warnings;
    QString error;
    QVERIFY(!lists.addFile(path, ListRole::KnownGood, ListFormat::Sqlite,
                           reputation::DefaultMalwareName, &warnings, &error));
    QVERIFY2(error.contains(path) && error.contains(reason), qPrintable(error));

    // At the bound, the same rows are read.
    limits.dataSetRows = 3;
    lists.setLimits(limits);
    // Only the row-count case can pass at bound 3; views and virtual tables stay refused at any
    // bound, so they are not retried.
    if (rowBound < 3) {
        QVERIFY2(lists.addFile(path, ListRole::KnownGood, ListFormat::Sqlite,
                               reputation::DefaultMalwareName, &warnings, &error),
                 qPrintable(error));
        // This FILE holds only an md5 column and still reads: both digests land in
        // whitelist/0/1234, sorted, and the NULL row adds nothing.
        QCOMPARE(lists.bucketFiles().value(QStringLiteral("whitelist/0/1234")),
                 "56789ABCDEF0123456789ABCDEF\nFFFFFFFFFFFFFFFFFFFFFFFFFFF\n");
    }
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestRepLists)
#include "tst_replists.moc"
