// The cache-file template on a format of its own, small enough that its
// bound is reached: what save() keeps and in which order, which files
// load() refuses and why; and the tools it is built from: the checksum, the
// spool of added entries, the search from a hint.

#include "scanner/cache/cachefile.h"

#include <QHash>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

// A key and a value of one byte each: entries read in place at any offset,
// as after a preamble of any length.
struct Item
{
    quint8 key;
    quint8 value;
};
struct ByItemKey
{
    bool operator()(const Item& a, const Item& b) const { return a.key < b.key; }
};

struct TinyFormat
{
    using Entry = Item;
    struct Header
    {
        scanner::CacheFileStart start;
        quint32 preambleSize;
        quint32 reserved;
    };
    using Less = ByItemKey;
    static constexpr char Magic[8] = {'T', 'I', 'N', 'Y', 'F', 'I', 'L', 'E'};
    static constexpr quint32 Version = 3;
    static constexpr qint64 MaxEntries = 6;
    static constexpr quint32 MaxPreamble = 16;
    static qint64 preambleSize(const Header& header)
    {
        return header.preambleSize > MaxPreamble ? -1 : qint64(header.preambleSize);
    }
    static const Item* lowerBound(const Item* first, const Item* last, const Item*,
                                  const Item& wanted)
    {
        return std::lower_bound(first, last, wanted, ByItemKey{});
    }
};
using TinyFile = scanner::CacheFile<TinyFormat>;
constexpr qsizetype HeaderSize = sizeof(TinyFormat::Header);

// "1a 2b": key 1 valued 'a', then key 2 valued 'b'.
std::vector<Item> itemsOf(const QByteArray& text)
{
    std::vector<Item> items;
    for (const QByteArray& word : text.split(' ')) {
        if (word.size() == 2)
            items.push_back({quint8(word[0] - '0'), quint8(word[1])});
    }
    return items;
}

// Every entry the file holds, as itemsOf() reads them.
QByteArray textOf(TinyFile& file)
{
    QByteArrayList words;
    for (int key = 0; key <= 9; ++key) {
        if (const Item* item = file.find({quint8(key), 0}))
            words << QByteArray::number(key) + char(item->value);
    }
    return words.join(' ');
}

// Saves with `preamble`; the older entries whose keys `droppedKeys` holds
// are dropped.
bool save(TinyFile& file, const QString& path, const QByteArray& preamble, QString* error,
          const QByteArray& droppedKeys = {})
{
    TinyFormat::Header header{};
    header.preambleSize = quint32(preamble.size());
    return file.save(
        path, header, preamble,
        [&](const Item& old) {
            return droppedKeys.contains(char('0' + old.key)) ? scanner::OlderEntry::Dropped
                                                             : scanner::OlderEntry::KeptWhileRoom;
        },
        error);
}

} // namespace

class TestCacheFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void mergeOnSave_data();
    void mergeOnSave();
    void refusedFiles_data();
    void refusedFiles();
    void checksumOfPiecesIsThatOfTheWhole();
    void spoolGivesBackInOrder_data();
    void spoolGivesBackInOrder();
    void searchFromAHintIsALowerBound();

private:
    QString path() const { return m_dir->filePath(QStringLiteral("tiny.cache")); }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestCacheFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestCacheFile::mergeOnSave_data()
{
    QTest::addColumn<QByteArray>("inFile");
    QTest::addColumn<QByteArray>("keptKeys"); // taken by keep()
    QTest::addColumn<QByteArray>("droppedKeys");
    QTest::addColumn<QByteArray>("added");
    QTest::addColumn<QByteArray>("saved");
    // The bound is 6 entries.
    QTest::newRow("an added entry takes the place of its key, the last added wins")
        << QByteArray("1a 2a 3a") << QByteArray() << QByteArray() << QByteArray("2b 2c 4b")
        << QByteArray("1a 2c 3a 4b");
    QTest::newRow("older entries fill the room left, in order")
        << QByteArray("1a 2a 3a 4a 5a 6a") << QByteArray() << QByteArray() << QByteArray("7b 8b")
        << QByteArray("1a 2a 3a 4a 7b 8b");
    QTest::newRow("kept entries stay whatever the room")
        << QByteArray("1a 2a 3a 4a 5a 6a") << QByteArray("56") << QByteArray()
        << QByteArray("7b 8b") << QByteArray("1a 2a 5a 6a 7b 8b");
    QTest::newRow("a kept entry added again is saved once, as added")
        << QByteArray("1a 2a") << QByteArray("2") << QByteArray() << QByteArray("2b")
        << QByteArray("1a 2b");
    QTest::newRow("dropped older entries go")
        << QByteArray("1a 2a 3a") << QByteArray() << QByteArray("2") << QByteArray()
        << QByteArray("1a 3a");
    QTest::newRow("a kept entry stays though the rule would drop it")
        << QByteArray("1a 2a 3a") << QByteArray("2") << QByteArray("2") << QByteArray()
        << QByteArray("1a 2a 3a");
    QTest::newRow("every addition counts against the room, repeated or not")
        << QByteArray("1a 2a 3a 4a") << QByteArray() << QByteArray() << QByteArray("5a 5b 5c 6a")
        << QByteArray("1a 2a 5c 6a");
    QTest::newRow("added entries past the bound are cut in order, and leave no room")
        << QByteArray("1a") << QByteArray() << QByteArray() << QByteArray("9a 8a 7a 6a 5a 4a 3a")
        << QByteArray("3a 4a 5a 6a 7a 8a");
}

void TestCacheFile::mergeOnSave()
{
    QFETCH(QByteArray, inFile);
    QFETCH(QByteArray, keptKeys);
    QFETCH(QByteArray, droppedKeys);
    QFETCH(QByteArray, added);
    QFETCH(QByteArray, saved);
    QString error;
    {
        TinyFile first;
        for (const Item& item : itemsOf(inFile))
            first.add(item);
        QVERIFY2(save(first, path(), {}, &error), qPrintable(error));
    }
    TinyFile file;
    QString why;
    QVERIFY2(file.load(path(), &why), qPrintable(why));
    QCOMPARE(textOf(file), inFile);
    for (const char key : std::as_const(keptKeys)) {
        const Item* item = file.find({quint8(key - '0'), 0});
        QVERIFY(item);
        file.keep(item);
    }
    for (const Item& item : itemsOf(added))
        file.add(item);
    QCOMPARE(file.added(), qint64(itemsOf(added).size()));
    // Written over the file it still maps, as a scan does.
    QVERIFY2(save(file, path(), {}, &error, droppedKeys), qPrintable(error));
    TinyFile reloaded;
    QVERIFY2(reloaded.load(path(), &why), qPrintable(why));
    QCOMPARE(textOf(reloaded), saved);
}

void TestCacheFile::refusedFiles_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("why"); // empty: the file is taken
    QTest::newRow("intact") << QStringLiteral("none") << QString();
    QTest::newRow("empty") << QStringLiteral("empty") << QStringLiteral("it is cut off");
    QTest::newRow("shorter than a header")
        << QStringLiteral("header cut") << QStringLiteral("it is cut off");
    QTest::newRow("cut off") << QStringLiteral("cut") << QStringLiteral("it is cut off");
    QTest::newRow("a byte more") << QStringLiteral("longer") << QStringLiteral("it is cut off");
    QTest::newRow("another kind") << QStringLiteral("magic")
                                  << QStringLiteral("it is from another version");
    QTest::newRow("another version")
        << QStringLiteral("version") << QStringLiteral("it is from another version");
    QTest::newRow("another entry size")
        << QStringLiteral("entry size") << QStringLiteral("it is from another version");
    QTest::newRow("an entry changed") << QStringLiteral("entry") << QStringLiteral("it is damaged");
    QTest::newRow("the preamble changed")
        << QStringLiteral("preamble") << QStringLiteral("it is damaged");
    QTest::newRow("a preamble past its bound")
        << QStringLiteral("preamble size") << QStringLiteral("it is cut off");
    // Whole and summed right, yet more than a cache of the kind ever holds.
    QTest::newRow("more entries than the bound")
        << QStringLiteral("too many") << QStringLiteral("it is cut off");
}

// A file that is not one this cache wrote whole is refused with its reason,
// and the cache is empty.
void TestCacheFile::refusedFiles()
{
    QFETCH(QString, damage);
    QFETCH(QString, why);
    const QByteArray preamble = "abc";
    QString error;
    {
        TinyFile first;
        for (const Item& item : itemsOf("1a 2b"))
            first.add(item);
        QVERIFY2(save(first, path(), preamble, &error), qPrintable(error));
    }
    QFile file(path());
    QVERIFY(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    QCOMPARE(bytes.size(), HeaderSize + 3 + 2 * 2);
    const auto flip = [&](qsizetype at) { bytes[at] = char(bytes[at] ^ 0x20); };
    if (damage == QLatin1String("empty")) {
        bytes.clear();
    } else if (damage == QLatin1String("header cut")) {
        bytes.truncate(HeaderSize - 1);
    } else if (damage == QLatin1String("cut")) {
        bytes.chop(1);
    } else if (damage == QLatin1String("longer")) {
        bytes.append('x');
    } else if (damage == QLatin1String("magic")) {
        flip(0);
    } else if (damage == QLatin1String("version")) {
        flip(offsetof(scanner::CacheFileStart, version));
    } else if (damage == QLatin1String("entry size")) {
        flip(offsetof(scanner::CacheFileStart, entrySize));
    } else if (damage == QLatin1String("entry")) {
        flip(bytes.size() - 1);
    } else if (damage == QLatin1String("preamble")) {
        flip(HeaderSize);
    } else if (damage == QLatin1String("preamble size")) {
        // The entries' bytes read as more preamble: the sizes still agree.
        TinyFormat::Header header;
        std::memcpy(&header, bytes.constData(), sizeof header);
        header.preambleSize = TinyFormat::MaxPreamble + 1;
        header.start.count = 0;
        bytes.resize(HeaderSize + header.preambleSize);
        scanner::Checksum sum;
        sum.add(bytes.constData() + HeaderSize, bytes.size() - HeaderSize);
        header.start.checksum = sum.value();
        std::memcpy(bytes.data(), &header, sizeof header);
    } else if (damage == QLatin1String("too many")) {
        TinyFormat::Header header;
        std::memcpy(&header, bytes.constData(), sizeof header);
        header.start.count = TinyFormat::MaxEntries + 1;
        bytes.truncate(HeaderSize + preamble.size());
        for (int key = 0; key <= TinyFormat::MaxEntries; ++key)
            bytes.append(char(key)).append('z');
        scanner::Checksum sum;
        sum.add(bytes.constData() + HeaderSize, bytes.size() - HeaderSize);
        header.start.checksum = sum.value();
        std::memcpy(bytes.data(), &header, sizeof header);
    }
    QVERIFY(file.resize(0) && file.seek(0) && file.write(bytes) == bytes.size());
    file.close();

    TinyFile cache;
    QString reason;
    QCOMPARE(cache.load(path(), &reason), why.isEmpty());
    QCOMPARE(reason, why);
    if (why.isEmpty()) {
        QCOMPARE(cache.preamble(), preamble);
        QCOMPARE(textOf(cache), QByteArray("1a 2b"));
    } else {
        QCOMPARE(cache.count(), qint64(0));
        QVERIFY(cache.preamble().isEmpty());
        QCOMPARE(textOf(cache), QByteArray());
    }
}

// A cache file is summed in the pieces it is written in and read back in
// others: any split gives the value of the whole, and any changed byte
// another value.
void TestCacheFile::checksumOfPiecesIsThatOfTheWhole()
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
struct ByAddedKey
{
    bool operator()(const Added& a, const Added& b) const { return a.key < b.key; }
};
using Spool = scanner::SortedSpool<Added, ByAddedKey>;

void TestCacheFile::spoolGivesBackInOrder_data()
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

void TestCacheFile::spoolGivesBackInOrder()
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
void TestCacheFile::searchFromAHintIsALowerBound()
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

QTEST_GUILESS_MAIN(TestCacheFile)
#include "tst_cachefile.moc"
