// The digest cache on real files: what it may give back, what it must not,
// the file systems it does not trust, and a cache file that cannot be
// trusted. The rule that a file changed too close to its read is not kept is
// met by telling the cache the read began long after the change. The files
// lie in the build tree, on a disk: the system's temporary folder may be
// tmpfs, which is never cached.

#include "scanner/cache/digestcache.h"
#include "scanner/cache/verdictcache.h"
#include "testsupport/testfiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <thread>
#include <tuple>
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
    void changedTooCloseToTheRead_data();
    void changedTooCloseToTheRead();
    void olderEntriesKept();
    void untrustworthyFile_data();
    void untrustworthyFile();
    void notAFileInItsPlace_data();
    void notAFileInItsPlace();
    void verdictsOfAnUnreadableGenerationRefused();
    void fileSystemsTrusted_data();
    void fileSystemsTrusted();
    void removableDevices_data();
    void removableDevices();
    void untrustedFileSystemsOnDisk_data();
    void untrustedFileSystemsOnDisk();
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
    m_dir = std::make_unique<QTemporaryDir>(
        testsupport::diskTemporaryTemplate(QStringLiteral("tst_digestcache")));
    QVERIFY(m_dir->isValid());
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
    // time has moved (written again until a clock tick has passed, so it is
    // seen to move).
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    struct stat rewritten = before;
    const auto rewrite = [&] {
        if (!testsupport::writeFile(path(QStringLiteral("a.bin")), "other content") ||
            ::utimensat(AT_FDCWD, QFile::encodeName(path(QStringLiteral("a.bin"))).constData(),
                        times, 0) != 0)
            return false;
        rewritten = statOf(path(QStringLiteral("a.bin")));
        return rewritten.st_ctim.tv_sec != before.st_ctim.tv_sec ||
               rewritten.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
    };
    QTRY_VERIFY(rewrite());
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

void TestDigestCache::changedTooCloseToTheRead_data()
{
    QTest::addColumn<qint64>("readAfterMs"); // the last change; -1: now
    QTest::addColumn<bool>("kept");
    QTest::newRow("read now") << qint64(-1) << false;
    QTest::newRow("in the same second") << qint64(0) << false;
    QTest::newRow("3 s after") << qint64(3000) << false;
    // Within the time a page written through a shared mapping may wait
    // before it is written back and the file's times move.
    QTest::newRow("30 s after") << qint64(30000) << false;
    QTest::newRow("40 s after") << qint64(40000) << true;
}

// A file whose change time is too close to the read is not kept: a change in
// the same clock tick, or one through a mapping not written back yet, could
// not be told.
void TestDigestCache::changedTooCloseToTheRead()
{
    QFETCH(qint64, readAfterMs);
    QFETCH(bool, kept);
    QVERIFY(testsupport::writeFile(path(QStringLiteral("fresh.bin")), "just written"));
    const struct stat st = statOf(path(QStringLiteral("fresh.bin")));
    const qint64 changed = std::max(st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec,
                                    st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec);
    DigestCache cache;
    cache.add(st, testsupport::md5("just written"),
              readAfterMs < 0 ? DigestCache::nowNs() : changed + readAfterMs * 1'000'000);
    QCOMPARE(cache.added(), kept ? 1 : 0);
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

void TestDigestCache::notAFileInItsPlace_data()
{
    QTest::addColumn<QString>("cacheName");
    QTest::addColumn<QString>("inPlace");
    QTest::addColumn<bool>("rebuilt");
    for (const char* name : {"digest.cache", "verdict.cache"}) {
        const QString cacheName = QLatin1String(name);
        // A FIFO would hold a reader for good, and the suite lock with it.
        QTest::addRow("%s: FIFO", name) << cacheName << QStringLiteral("fifo") << true;
        QTest::addRow("%s: empty folder", name) << cacheName << QStringLiteral("folder") << true;
        // Whatever the folder holds is not the cache's to delete.
        QTest::addRow("%s: folder holding a file", name)
            << cacheName << QStringLiteral("full folder") << false;
        QTest::addRow("%s: link to a cache", name) << cacheName << QStringLiteral("link") << true;
    }
}

// Something else than a regular file in the cache's place is no cache: it is
// read without waiting and gives nothing, and the save puts a cache in its
// place unless that would delete something.
void TestDigestCache::notAFileInItsPlace()
{
    QFETCH(QString, cacheName);
    QFETCH(QString, inPlace);
    QFETCH(bool, rebuilt);
    const bool digests = cacheName == QLatin1String("digest.cache");
    const QString file = path(cacheName);
    const QByteArray fileName = QFile::encodeName(file);
    const QByteArray digest = testsupport::md5("cached");
    const formats::TreeGeneration generation{"0123456789ABCDEF", 7};
    const QByteArray server = "http://127.0.0.1:1/";
    QVERIFY(testsupport::writeFile(path(QStringLiteral("a.bin")), "cached"));
    const struct stat st = statOf(path(QStringLiteral("a.bin")));
    // Fills a cache of the kind and saves it to `to`.
    const auto save = [&](const QString& to, QString* error) {
        if (digests) {
            DigestCache cache;
            cache.add(st, digest, muchLater());
            return cache.save(to, error);
        }
        scanner::VerdictCache cache;
        cache.moveTo(server, generation, std::nullopt);
        cache.add(digest, scanner::VerdictCache::Lists::NotBlacklisted);
        return cache.save(to, error);
    };
    // Whether the cache at `from` gives the digest back.
    const auto knows = [&](const QString& from) {
        if (digests) {
            DigestCache cache;
            cache.load(from);
            return cache.find(st) == digest;
        }
        scanner::VerdictCache cache;
        cache.load(from);
        cache.moveTo(server, generation, std::nullopt);
        return cache.find(digest, false);
    };

    const QString elsewhere = path(QStringLiteral("elsewhere.cache"));
    if (inPlace == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(fileName.constData(), 0600), 0);
    } else if (inPlace == QLatin1String("link")) {
        QString error;
        QVERIFY2(save(elsewhere, &error), qPrintable(error));
        QVERIFY(QFile::link(elsewhere, file));
    } else {
        QVERIFY(QDir().mkpath(file));
        if (inPlace == QLatin1String("full folder"))
            QVERIFY(testsupport::writeFile(file + QStringLiteral("/notes.txt"), "mine"));
    }

    // A reader that would wait on the FIFO is let go by a writer, and the
    // case fails instead of hanging.
    std::atomic<bool> loaded{false};
    bool known = true;
    std::thread reader([&] {
        known = knows(file);
        loaded = true;
    });
    if (!QTest::qWaitFor([&] { return loaded.load(); }, 10000)) {
        const int writer = ::open(fileName.constData(), O_WRONLY | O_NONBLOCK);
        reader.join();
        ::close(writer);
        QFAIL("reading the cache waited on what stood in its place");
    }
    reader.join();
    QVERIFY(!known);

    QString error;
    QCOMPARE(save(file, &error), rebuilt);
    if (rebuilt) {
        struct stat saved;
        QCOMPARE(::lstat(fileName.constData(), &saved), 0);
        QVERIFY(S_ISREG(saved.st_mode));
        QVERIFY(knows(file));
    } else {
        QVERIFY2(error.contains(QStringLiteral("folder")), qPrintable(error));
        QCOMPARE(testsupport::readAll(file + QStringLiteral("/notes.txt")), QByteArray("mine"));
    }
    // A link's target is never written through it.
    if (inPlace == QLatin1String("link"))
        QVERIFY(knows(elsewhere));
    // Nothing is left beside the cache.
    QCOMPARE(
        QDir(m_dir->path()).entryList({cacheName + QStringLiteral(".new-*")}, QDir::AllEntries),
        QStringList());
}

// The generation a verdict cache was saved at lies in its header, outside
// the checksum: one that does not read as a generation refuses the file, as
// a damaged one.
void TestDigestCache::verdictsOfAnUnreadableGenerationRefused()
{
    const QString file = path(QStringLiteral("verdict.cache"));
    const QByteArray server = "http://127.0.0.1:1/";
    const formats::TreeGeneration generation{"0123456789ABCDEF", 7};
    const QByteArray digest = testsupport::md5("clean");
    {
        scanner::VerdictCache cache;
        cache.moveTo(server, generation, std::nullopt);
        cache.add(digest, scanner::VerdictCache::Lists::NotBlacklisted);
        QString error;
        QVERIFY2(cache.save(file, &error), qPrintable(error));
    }
    {
        scanner::VerdictCache cache;
        QVERIFY(cache.load(file));
        QVERIFY(cache.savedAt(server) == generation);
    }
    // The line's first digit, after the common start and the number.
    QByteArray bytes = testsupport::readAll(file);
    QCOMPARE(bytes.at(40), '0');
    bytes[40] = 'g';
    QVERIFY(testsupport::writeFile(file, bytes));
    scanner::VerdictCache cache;
    QString why;
    QVERIFY(!cache.load(file, &why));
    QCOMPARE(why, QStringLiteral("it is damaged"));
    QVERIFY(!cache.savedAt(server));
    cache.moveTo(server, generation, std::nullopt);
    QVERIFY(!cache.find(digest, false));
}

void TestDigestCache::fileSystemsTrusted_data()
{
    QTest::addColumn<qulonglong>("type");
    QTest::addColumn<uint>("major");
    QTest::addColumn<bool>("removable");
    QTest::addColumn<bool>("trusted");
    constexpr qulonglong ext4 = 0xEF53;
    QTest::newRow("ext4 on a disk") << ext4 << 8u << false << true;
    QTest::newRow("xfs on a mapped device") << qulonglong(0x58465342) << 253u << false << true;
    QTest::newRow("btrfs (anonymous device)") << qulonglong(0x9123683E) << 0u << false << true;
    QTest::newRow("ext4 on a loop device") << ext4 << 7u << false << false;
    QTest::newRow("ext4 on a removable disk") << ext4 << 8u << true << false;
    QTest::newRow("tmpfs") << qulonglong(0x01021994) << 0u << false << false;
    QTest::newRow("ramfs") << qulonglong(0x858458F6) << 0u << false << false;
    QTest::newRow("squashfs") << qulonglong(0x73717368) << 7u << false << false;
    QTest::newRow("squashfs on a disk partition") << qulonglong(0x73717368) << 8u << false << false;
    QTest::newRow("erofs") << qulonglong(0xE0F5E1E2) << 8u << false << false;
    QTest::newRow("cramfs") << qulonglong(0x28CD3D45) << 8u << false << false;
    QTest::newRow("iso9660") << qulonglong(0x9660) << 11u << false << false;
    QTest::newRow("udf") << qulonglong(0x15013346) << 11u << false << false;
    QTest::newRow("vfat") << qulonglong(0x4D44) << 8u << false << false;
    QTest::newRow("exfat") << qulonglong(0x2011BAB0) << 8u << false << false;
    QTest::newRow("ntfs3") << qulonglong(0x7366746E) << 8u << false << false;
    QTest::newRow("NFS") << qulonglong(0x6969) << 0u << false << false;
    QTest::newRow("FUSE") << qulonglong(0x65735546) << 0u << false << false;
}

void TestDigestCache::fileSystemsTrusted()
{
    QFETCH(qulonglong, type);
    QFETCH(uint, major);
    QFETCH(bool, removable);
    QFETCH(bool, trusted);
    QCOMPARE(scanner::keepsDigestsOn(static_cast<unsigned long>(type), major, removable), trusted);
}

void TestDigestCache::removableDevices_data()
{
    QTest::addColumn<QString>("device"); // major:minor
    QTest::addColumn<bool>("removable");
    QTest::newRow("fixed disk") << QStringLiteral("8:0") << false;
    QTest::newRow("partition of a fixed disk") << QStringLiteral("8:1") << false;
    QTest::newRow("removable disk") << QStringLiteral("8:16") << true;
    QTest::newRow("partition of a removable disk") << QStringLiteral("8:17") << true;
    QTest::newRow("loop device") << QStringLiteral("7:0") << true;
    QTest::newRow("mapped on a fixed partition") << QStringLiteral("253:0") << false;
    QTest::newRow("mapped on a removable partition") << QStringLiteral("253:1") << true;
    QTest::newRow("mapped on a loop device") << QStringLiteral("253:2") << true;
    QTest::newRow("not listed (anonymous)") << QStringLiteral("0:45") << false;
}

// The block folder of sysfs, laid out as the kernel does it: the device
// links to its folder, a partition lies in its disk's folder, a mapped
// device links to what it is built on under "slaves".
void TestDigestCache::removableDevices()
{
    QFETCH(QString, device);
    QFETCH(bool, removable);
    const QString devices = path(QStringLiteral("devices"));
    const QString block = path(QStringLiteral("block"));
    QVERIFY(QDir().mkpath(block));
    const auto put = [&](const QString& folder, const QString& number, const QString& attribute,
                         const QByteArray& value) {
        QVERIFY(QDir().mkpath(devices + folder));
        if (!attribute.isEmpty())
            QVERIFY(testsupport::writeFile(devices + folder + attribute, value));
        QVERIFY(QFile::link(devices + folder, block + QLatin1Char('/') + number));
    };
    put(QStringLiteral("/sda"), QStringLiteral("8:0"), QStringLiteral("/removable"), "0\n");
    put(QStringLiteral("/sda/sda1"), QStringLiteral("8:1"), QStringLiteral("/partition"), "1\n");
    put(QStringLiteral("/sdb"), QStringLiteral("8:16"), QStringLiteral("/removable"), "1\n");
    put(QStringLiteral("/sdb/sdb1"), QStringLiteral("8:17"), QStringLiteral("/partition"), "1\n");
    put(QStringLiteral("/loop0"), QStringLiteral("7:0"), QStringLiteral("/loop/backing_file"),
        "/srv/image\n");
    for (const auto& [mapped, number, on] :
         {std::tuple{"/dm-0", "253:0", "/sda/sda1"}, std::tuple{"/dm-1", "253:1", "/sdb/sdb1"},
          std::tuple{"/dm-2", "253:2", "/loop0"}}) {
        put(QLatin1String(mapped), QLatin1String(number), QStringLiteral("/removable"), "0\n");
        QVERIFY(QDir().mkpath(devices + QLatin1String(mapped) + QStringLiteral("/slaves")));
        QVERIFY(QFile::link(devices + QLatin1String(on),
                            devices + QLatin1String(mapped) + QStringLiteral("/slaves/") +
                                QFileInfo(QLatin1String(on)).fileName()));
    }
    const QStringList numbers = device.split(QLatin1Char(':'));
    QCOMPARE(
        scanner::removableBlockDevice(makedev(numbers[0].toUInt(), numbers[1].toUInt()), block),
        removable);
}

void TestDigestCache::untrustedFileSystemsOnDisk_data()
{
    QTest::addColumn<QString>("where");
    QTest::newRow("tmpfs") << QStringLiteral("tmpfs");
    QTest::newRow("ext2 on a loop device") << QStringLiteral("loop");
}

// The same rules on real mounts: a file in tmpfs and one on a loop-mounted
// image are not cached, while one in the fixture's folder on disk is.
void TestDigestCache::untrustedFileSystemsOnDisk()
{
    QFETCH(QString, where);
    QVERIFY(testsupport::writeFile(path(QStringLiteral("on-disk.bin")), "on disk"));
    {
        DigestCache cache;
        QVERIFY(cache.cacheable(QFile::encodeName(path(QStringLiteral("on-disk.bin"))),
                                statOf(path(QStringLiteral("on-disk.bin")))));
    }

    QString file;
    std::unique_ptr<QTemporaryDir> memory;
    const QString mountPoint = path(QStringLiteral("mounted"));
    bool mounted = false;
    const auto unmount = qScopeGuard([&] {
        if (mounted)
            QProcess::execute(QStringLiteral("umount"), {mountPoint});
    });
    if (where == QLatin1String("tmpfs")) {
        memory = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/tst_digestcache-XXXXXX"));
        struct statfs fs;
        if (!memory->isValid() ||
            ::statfs(QFile::encodeName(memory->path()).constData(), &fs) != 0 ||
            fs.f_type != 0x01021994)
            QSKIP("/dev/shm is not tmpfs here");
        file = memory->filePath(QStringLiteral("in-memory.bin"));
    } else {
        if (::geteuid() != 0)
            QSKIP("mounting an image needs root");
        const QString image = path(QStringLiteral("image.ext2"));
        QFile sized(image);
        QVERIFY(sized.open(QIODevice::WriteOnly) && sized.resize(2 * 1024 * 1024));
        sized.close();
        QVERIFY(QDir().mkpath(mountPoint));
        if (QProcess::execute(QStringLiteral("mke2fs"),
                              {QStringLiteral("-q"), QStringLiteral("-F"), image}) != 0)
            QSKIP("mke2fs cannot make an image here");
        if (QProcess::execute(QStringLiteral("mount"),
                              {QStringLiteral("-o"), QStringLiteral("loop"), image, mountPoint}) !=
            0)
            QSKIP("mounting a loop device is not allowed here");
        mounted = true;
        file = mountPoint + QStringLiteral("/image.bin");
    }
    QVERIFY(testsupport::writeFile(file, "forgeable"));
    DigestCache cache;
    QVERIFY(!cache.cacheable(QFile::encodeName(file), statOf(file)));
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
        QVERIFY2(cache.find(d, false), d.constData());
    for (const QByteArray& d : std::as_const(absent))
        QVERIFY2(!cache.find(d, false), d.constData());
    QVERIFY(!cache.find(QByteArray(32, '0'), false));
    QVERIFY(!cache.find(QByteArray(32, 'F'), false));
}

QTEST_GUILESS_MAIN(TestDigestCache)
#include "tst_digestcache.moc"
