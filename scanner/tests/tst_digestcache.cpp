// The digest cache on real files: what it may give back, what it must not,
// and a cache file that cannot be trusted. The rule that a file changed too
// close to its read is not kept is met by telling the cache the read began
// long after the change.

#include "scanner/digestcache.h"
#include "scanner/verdictcache.h"
#include "testsupport/testfiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using scanner::DigestCache;

namespace {

struct stat statOf(const QString& path)
{
    struct stat st
    {
    };
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

/// A read that began long after every change of the test's files.
qint64 muchLater()
{
    return DigestCache::nowNs() + qint64(3600) * 1'000'000'000;
}

} // namespace

class TestDigestCache : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void unchangedOnly();
    void changedTooCloseToTheRead();
    void olderEntriesKept();
    void untrustworthyFile_data();
    void untrustworthyFile();
    void checksumOfPiecesIsThatOfTheWhole();
    void spoolGivesBackInOrder_data();
    void spoolGivesBackInOrder();
    void searchFromAHintIsALowerBound();
    void verdictsFoundWhateverTheirSpread_data();
    void verdictsFoundWhateverTheirSpread();

private:
    QString path(const QString& name) const { return m_dir->filePath(name); }
    /// Caches the file's digest and saves the cache.
    bool cacheFile(const QString& name, const QByteArray& content);

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestDigestCache::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
}

bool TestDigestCache::cacheFile(const QString& name, const QByteArray& content)
{
    if (!testsupport::writeFile(path(name), content))
        return false;
    DigestCache cache;
    cache.load(path(QStringLiteral("digest.cache")));
    if (!cache.cacheable(QFile::encodeName(path(name)), statOf(path(name))))
        return false;
    cache.add(statOf(path(name)), testsupport::md5(content), muchLater());
    QString error;
    return cache.save(path(QStringLiteral("digest.cache")), &error);
}

// The digest comes back while the file is what it was; a write that gives
// the file its size and modification time back, or another file put in its
// place with the same size and times, is not taken for it.
void TestDigestCache::unchangedOnly()
{
    const QByteArray content = "first content";
    QVERIFY(cacheFile(QStringLiteral("a.bin"), content));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(path(QStringLiteral("digest.cache"))).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0600));

    DigestCache cache;
    QVERIFY(cache.load(path(QStringLiteral("digest.cache"))));
    const struct stat before = statOf(path(QStringLiteral("a.bin")));
    QCOMPARE(cache.find(before), testsupport::md5(content));

    // Written in place, then its modification time set back: the change
    // time has moved (a clock tick later, so it is seen to move).
    QThread::msleep(20);
    QVERIFY(testsupport::writeFile(path(QStringLiteral("a.bin")), "other content"));
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path(QStringLiteral("a.bin"))).constData(),
                         times, 0),
             0);
    const struct stat rewritten = statOf(path(QStringLiteral("a.bin")));
    QCOMPARE(rewritten.st_size, before.st_size);
    QCOMPARE(rewritten.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    QCOMPARE(cache.find(rewritten), QByteArray());

    // Another file with the same size and times, renamed over it.
    QVERIFY(testsupport::writeFile(path(QStringLiteral("b.bin")), "third content"));
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path(QStringLiteral("b.bin"))).constData(),
                         times, 0),
             0);
    QVERIFY(::rename(QFile::encodeName(path(QStringLiteral("b.bin"))).constData(),
                     QFile::encodeName(path(QStringLiteral("a.bin"))).constData()) == 0);
    QCOMPARE(cache.find(statOf(path(QStringLiteral("a.bin")))), QByteArray());
    QCOMPARE(cache.hits(), 1);
}

// A file whose change time is as new as the read is not kept: a change in
// the same clock tick could not be told.
void TestDigestCache::changedTooCloseToTheRead()
{
    QVERIFY(testsupport::writeFile(path(QStringLiteral("fresh.bin")), "just written"));
    DigestCache cache;
    cache.add(statOf(path(QStringLiteral("fresh.bin"))), testsupport::md5("just written"),
              DigestCache::nowNs());
    QCOMPARE(cache.added(), 0);
}

// A scan that does not see a file keeps its entry for the next scan that
// does.
void TestDigestCache::olderEntriesKept()
{
    QVERIFY(cacheFile(QStringLiteral("one.bin"), "one"));
    QVERIFY(cacheFile(QStringLiteral("two.bin"), "two"));
    DigestCache cache;
    QVERIFY(cache.load(path(QStringLiteral("digest.cache"))));
    QCOMPARE(cache.find(statOf(path(QStringLiteral("one.bin")))), testsupport::md5("one"));
    QCOMPARE(cache.find(statOf(path(QStringLiteral("two.bin")))), testsupport::md5("two"));
}

void TestDigestCache::untrustworthyFile_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("cut off") << QStringLiteral("truncate");
    QTest::newRow("a byte changed") << QStringLiteral("flip");
    QTest::newRow("another version") << QStringLiteral("version");
    QTest::newRow("not a cache at all") << QStringLiteral("garbage");
    QTest::newRow("empty") << QStringLiteral("empty");
}

// A cache file that is cut off, damaged or foreign gives nothing, and the
// next save replaces it with one that works.
void TestDigestCache::untrustworthyFile()
{
    QFETCH(QString, damage);
    QVERIFY(cacheFile(QStringLiteral("a.bin"), "cached"));
    const QString file = path(QStringLiteral("digest.cache"));
    QFile cacheFile(file);
    QVERIFY(cacheFile.open(QIODevice::ReadWrite));
    QByteArray bytes = cacheFile.readAll();
    if (damage == QLatin1String("truncate"))
        bytes.chop(7);
    else if (damage == QLatin1String("flip"))
        bytes[bytes.size() - 3] = char(bytes[bytes.size() - 3] ^ 0x40);
    else if (damage == QLatin1String("version"))
        bytes[8] = char(bytes[8] + 1);
    else if (damage == QLatin1String("garbage"))
        bytes = QByteArray(bytes.size(), 'x');
    else
        bytes.clear();
    QVERIFY(cacheFile.resize(0) && cacheFile.seek(0) && cacheFile.write(bytes) == bytes.size());
    cacheFile.close();

    DigestCache cache;
    QString why;
    QVERIFY(!cache.load(file, &why));
    QVERIFY(!why.isEmpty());
    QCOMPARE(cache.find(statOf(path(QStringLiteral("a.bin")))), QByteArray());
    cache.add(statOf(path(QStringLiteral("a.bin"))), testsupport::md5("cached"), muchLater());
    QString error;
    QVERIFY2(cache.save(file, &error), qPrintable(error));
    DigestCache rebuilt;
    QVERIFY(rebuilt.load(file));
    QCOMPARE(rebuilt.find(statOf(path(QStringLiteral("a.bin")))), testsupport::md5("cached"));
}

// A cache file is summed in the pieces it is written in and read back in
// others: any split gives the value of the whole, and any changed byte
// another value.
void TestDigestCache::checksumOfPiecesIsThatOfTheWhole()
{
    QByteArray bytes(1000, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 31 + 7);
    scanner::Checksum whole;
    whole.add(bytes.constData(), bytes.size());
    for (const int piece : {1, 3, 7, 8, 9, 17, 64, 999}) {
        scanner::Checksum pieces;
        for (int at = 0; at < bytes.size(); at += piece)
            pieces.add(bytes.constData() + at, std::min<qint64>(piece, bytes.size() - at));
        QCOMPARE(pieces.value(), whole.value());
    }
    for (const int at : {0, 7, 8, 995, 999}) {
        QByteArray changed = bytes;
        changed[at] = char(changed[at] ^ 1);
        scanner::Checksum other;
        other.add(changed.constData(), changed.size());
        QVERIFY(other.value() != whole.value());
    }
}

// The entries a scan adds come back sorted, however many runs went to the
// temporary file, and of equal ones the one added first comes first (a cache
// keeps the last).
struct Added
{
    int key;
    int order;
};
struct ByKey
{
    bool operator()(const Added& a, const Added& b) const { return a.key < b.key; }
};
using Spool = scanner::SortedSpool<Added, ByKey>;

void TestDigestCache::spoolGivesBackInOrder_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("keys"); // keys repeat every `keys` entries
    const int run = int(Spool::RunEntries);
    QTest::newRow("none") << 0 << 1;
    QTest::newRow("inMemory") << 1000 << 700;
    QTest::newRow("oneRunExactly") << run << run;
    QTest::newRow("runsWithRepeatsAcrossThem") << 2 * run + run / 2 << run + 17;
    QTest::newRow("everyKeyInEveryRun") << 3 * run << 5;
}

void TestDigestCache::spoolGivesBackInOrder()
{
    QFETCH(int, count);
    QFETCH(int, keys);
    Spool spool;
    // Keys in a scrambled order, each added again every `keys` entries.
    for (int i = 0; i < count; ++i)
        spool.add({int((qint64(i % keys) * 7919) % keys), i});
    QCOMPARE(spool.size(), qint64(count));
    auto reader = spool.read();
    int taken = 0;
    Added last{-1, -1};
    while (const Added* e = reader.peek()) {
        QVERIFY(e->key > last.key || (e->key == last.key && e->order > last.order));
        last = *e;
        reader.pop();
        ++taken;
    }
    QCOMPARE(taken, count);

    // Taken as a cache takes them: each key once, as it was added last.
    Spool again;
    QHash<int, int> lastOrder;
    for (int i = 0; i < count; ++i) {
        const int key = int((qint64(i % keys) * 7919) % keys);
        again.add({key, i});
        lastOrder[key] = i;
    }
    auto latest = again.read();
    Added e{};
    int previousKey = -1;
    while (latest.takeLast(&e)) {
        QVERIFY(e.key > previousKey);
        QCOMPARE(e.order, lastOrder.take(e.key));
        previousKey = e.key;
    }
    QVERIFY(lastOrder.isEmpty());
}

// Every hint, before, at and after the answer, and values below, between,
// on runs of equal entries and above them all.
void TestDigestCache::searchFromAHintIsALowerBound()
{
    for (int size = 0; size <= 40; ++size) {
        std::vector<int> sorted;
        for (int i = 0; i < size; ++i)
            sorted.push_back(2 * (i / 3)); // runs of three equal even numbers
        const int* first = sorted.data();
        const int* last = first + size;
        for (int value = -1; value <= 2 * (size / 3) + 2; ++value) {
            const int* wanted = std::lower_bound(first, last, value);
            for (int hint = 0; hint <= size; ++hint) {
                const int* found =
                    scanner::lowerBoundNear(first, last, first + hint, value, std::less<int>());
                QVERIFY2(found == wanted, qPrintable(QStringLiteral("size %1, value %2, hint %3")
                                                         .arg(size)
                                                         .arg(value)
                                                         .arg(hint)));
            }
        }
    }
}

void TestDigestCache::verdictsFoundWhateverTheirSpread_data()
{
    QTest::addColumn<int>("leadingBytesShared"); // by every digest
    QTest::addColumn<bool>("twoClusters");       // at both ends of the range

    QTest::newRow("even") << 0 << false;
    QTest::newRow("two clusters") << 0 << true;
    QTest::newRow("first 4 bytes shared") << 4 << false;
    QTest::newRow("first 12 bytes shared") << 12 << false;
}

// The verdict cache guesses where a digest lies from its leading bytes,
// which only helps when digests are spread evenly; whatever their spread,
// every kept verdict is found and no other digest is.
void TestDigestCache::verdictsFoundWhateverTheirSpread()
{
    QFETCH(int, leadingBytesShared);
    QFETCH(bool, twoClusters);
    std::mt19937 random(7);
    QSet<QByteArray> kept;
    QList<QByteArray> absent;
    const auto digest = [&](int i) {
        QByteArray bytes(16, '\0');
        for (char& b : bytes)
            b = char(random());
        for (int j = 0; j < leadingBytesShared; ++j)
            bytes[j] = char(0x5a);
        if (twoClusters)
            bytes[0] = char(i % 2 ? 0xff : 0x00);
        return bytes.toHex().toUpper();
    };
    for (int i = 0; i < 3000; ++i)
        kept.insert(digest(i));
    for (int i = 0; i < 3000; ++i) {
        const QByteArray d = digest(i);
        if (!kept.contains(d))
            absent << d;
    }

    const formats::TreeGeneration generation{"0123456789ABCDEF", 42};
    const QByteArray server = "http://127.0.0.1:1/";
    const QString file = path(QStringLiteral("verdict.cache"));
    {
        scanner::VerdictCache cache;
        cache.load(file);
        cache.moveTo(server, generation, std::nullopt);
        for (const QByteArray& d : std::as_const(kept))
            cache.add(d, scanner::VerdictCache::Lists::NotBlacklisted);
        QString error;
        QVERIFY2(cache.save(file, &error), qPrintable(error));
    }
    scanner::VerdictCache cache;
    cache.load(file);
    cache.moveTo(server, generation, std::nullopt);
    for (const QByteArray& d : std::as_const(kept))
        QVERIFY2(cache.clean(d, false), d.constData());
    for (const QByteArray& d : std::as_const(absent))
        QVERIFY2(!cache.clean(d, false), d.constData());
    QVERIFY(!cache.clean(QByteArray(32, '0'), false));
    QVERIFY(!cache.clean(QByteArray(32, 'F'), false));
}

QTEST_GUILESS_MAIN(TestDigestCache)
#include "tst_digestcache.moc"
