// The plain rules of the inventory and the reputation lookups, and the file
// digest on real files.

#include "scanner/basmd5.h"
#include "scanner/digestlist.h"
#include "scanner/engine/contenttype.h"
#include "scanner/engine/identityspool.h"
#include "scanner/engine/inventory.h"
#include "scanner/engine/listingkinds.h"
#include "scanner/lookup/reputation.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <memory>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace scanner;

namespace {

QByteArray md5Of(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper();
}

// A stand-in identity, so a test sees whether the digest wrote one.
platform::FileIdentity untouchedIdentity()
{
    platform::FileIdentity id;
    id.inode = 424242;
    return id;
}

} // namespace

class TestScanRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void identitySpool();
    void listingKindsOfAGrowingListing();

    void extensionQualifies_data();
    void extensionQualifies();
    void contentMarks_data();
    void contentMarks();
    void contentNames_data();
    void contentNames();
    void wholePercent_data();
    void wholePercent();
    void statusAndLineTexts();
    void probeAndResourceUrls();

    void digestReadsTheWholeFile_data();
    void digestReadsTheWholeFile();
    void noContentGivesTheEmptyFileDigestAndWhy_data();
    void noContentGivesTheEmptyFileDigestAndWhy();
    void fifoDoesNotBlock();
    void folderSwappedForALinkNeverGivesTheOutsideDigest();
    void unreadableFile();
    void readFailureGivesNoDigest();

private:
    QByteArray path(const char* name) const
    {
        return QFile::encodeName(m_root + QLatin1Char('/') + QLatin1String(name));
    }
    bool write(const char* name, const QByteArray& content) const
    {
        QFile f(QFile::decodeName(path(name)));
        return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    // A link in the temporary folder's own path would make every file
    // unreachable, so the cases work below its resolved path.
    QString m_root;
};

void TestScanRules::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_root = QDir(m_dir->path()).canonicalPath();
}

void TestScanRules::cleanup()
{
    m_dir.reset();
}

// The kinds are read while the listing program still writes them; a line
// they do not reach, or a byte that is no kind, is not known.
void TestScanRules::listingKindsOfAGrowingListing()
{
    const QString listing = m_root + QStringLiteral("/drivelist.map");
    ListingKinds missing;
    missing.open(listing);
    QCOMPARE(missing.kindOf(0), char(0));

    QVERIFY(write("drivelist.map.kinds", "df"));
    ListingKinds kinds;
    kinds.open(listing);
    QCOMPARE(kinds.kindOf(0), 'd');
    QCOMPARE(kinds.kindOf(1), 'f');
    QCOMPARE(kinds.kindOf(2), char(0)); // not written yet

    // More lines, past one read's worth, then a byte that is no kind.
    QByteArray more = "dff" + QByteArray(70000, 'f') + "d?";
    QFile file(QFile::decodeName(path("drivelist.map.kinds")));
    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write(more), more.size());
    file.close();
    QCOMPARE(kinds.kindOf(2), 'd');
    QCOMPARE(kinds.kindOf(4), 'f');
    QCOMPARE(kinds.kindOf(70004), 'f');
    QCOMPARE(kinds.kindOf(70005), 'd');
    QCOMPARE(kinds.kindOf(70006), char(0));
    QCOMPARE(kinds.kindOf(70007), char(0));
}

void TestScanRules::extensionQualifies_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<bool>("qualifies");
    QTest::newRow("listed") << QByteArray("/a/b.exe") << QByteArray(".exe") << true;
    QTest::newRow("case matters") << QByteArray("/a/B.EXE") << QByteArray(".exe") << false;
    QTest::newRow("\".ex\" lies inside \".exe\"")
        << QByteArray("/a/b.ex") << QByteArray(".exe") << true;
    QTest::newRow("run together") << QByteArray("/a/b.dll") << QByteArray(".exe.com.dll") << true;
    QTest::newRow("any separator")
        << QByteArray("/a/b.dll") << QByteArray(".exe;.com;.dll") << true;
    QTest::newRow("tested as \".d/file\"")
        << QByteArray("/a.d/file") << QByteArray(".d.exe") << false;
    QTest::newRow("no extension") << QByteArray("/a/noext") << QByteArray(".exe") << false;
    QTest::newRow("\".\" and the whole path")
        << QByteArray("/a/noext") << QByteArray("./a/noext") << true;
    QTest::newRow("\".\" alone is in every list")
        << QByteArray("/a/b.") << QByteArray(".exe") << true;
    QTest::newRow("empty list") << QByteArray("/a/b.exe") << QByteArray("") << false;
    QTest::newRow("last extension") << QByteArray("/a/b.tar.gz") << QByteArray(".gz") << true;
    QTest::newRow("not the one before") << QByteArray("/a/b.tar.gz") << QByteArray(".tar") << false;
}

void TestScanRules::extensionQualifies()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, list);
    QFETCH(bool, qualifies);
    QCOMPARE(scanner::extensionQualifies(path, list), qualifies);
}

void TestScanRules::contentMarks_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<bool>("marked");
    const auto bytes = [](const char* text, int size) { return QByteArray(text, size); };
    const auto markAt = [](int offset, const QByteArray& mark, int size = 512) {
        QByteArray head(size + mark.size(), '\0');
        head.replace(offset, mark.size(), mark);
        return head.left(size);
    };
    QTest::newRow("ELF") << bytes("\x7F"
                                  "ELF\x02\x01",
                                  6)
                         << true;
    QTest::newRow("PE") << bytes("MZ\x90\x00", 4) << true;
    QTest::newRow("Mach-O 32, big-endian") << bytes("\xFE\xED\xFA\xCE", 4) << true;
    QTest::newRow("Mach-O 64, big-endian") << bytes("\xFE\xED\xFA\xCF", 4) << true;
    QTest::newRow("Mach-O 32, little-endian") << bytes("\xCE\xFA\xED\xFE", 4) << true;
    QTest::newRow("Mach-O 64, little-endian") << bytes("\xCF\xFA\xED\xFE", 4) << true;
    QTest::newRow("Mach-O fat") << bytes("\xCA\xFE\xBA\xBE", 4) << true;
    QTest::newRow("script") << QByteArray("#!/bin/sh\n") << true;
    QTest::newRow("zip") << bytes("PK\x03\x04\x14\x00", 6) << true;
    QTest::newRow("gzip") << bytes("\x1F\x8B\x08", 3) << true;
    QTest::newRow("bzip2") << QByteArray("BZh91AY&SY") << true;
    QTest::newRow("xz") << bytes("\xFD"
                                 "7zXZ\x00\x00",
                                 7)
                        << true;
    QTest::newRow("zstd") << bytes("\x28\xB5\x2F\xFD", 4) << true;
    QTest::newRow("7z") << bytes("7z\xBC\xAF\x27\x1C\x00", 7) << true;
    QTest::newRow("rar") << bytes("Rar!\x1A\x07\x01\x00", 8) << true;
    QTest::newRow("ar (.deb)") << QByteArray("!<arch>\ndebian-binary") << true;
    QTest::newRow("tar") << markAt(257, "ustar") << true;
    QTest::newRow("tar, head cut at the mark's end") << markAt(257, "ustar", 262) << true;
    QTest::newRow("cab") << QByteArray("MSCF\0\0\0\0") << true;

    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("text") << QByteArray("plain words\n") << false;
    QTest::newRow("ELF cut short") << bytes("\x7F"
                                            "EL",
                                            3)
                                   << false;
    QTest::newRow("one M") << QByteArray("M") << false;
    QTest::newRow("xz without its NUL") << bytes("\xFD"
                                                 "7zXZ!",
                                                 6)
                                        << false;
    QTest::newRow("zip's end record first") << bytes("PK\x05\x06", 4) << false;
    QTest::newRow("ar without its line feed") << QByteArray("!<arch> ") << false;
    QTest::newRow("\"ustar\" at the start") << QByteArray("ustar") << false;
    QTest::newRow("\"ustar\" a byte early") << markAt(256, "ustar") << false;
    QTest::newRow("tar, head cut inside the mark") << markAt(257, "ustar", 261) << false;
}

void TestScanRules::contentMarks()
{
    QFETCH(QByteArray, head);
    QFETCH(bool, marked);
    QCOMPARE(scanner::isProgramOrArchive(head), marked);
}

void TestScanRules::contentNames_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("named");
    QTest::newRow("AppImage, any case") << QByteArray("/d/Tool-x86_64.AppImage") << true;
    QTest::newRow("package") << QByteArray("/d/tool_1.0_amd64.deb") << true;
    QTest::newRow("script") << QByteArray("/d/setup.py") << true;
    QTest::newRow("compressed tar") << QByteArray("/d/src.tar.gz") << true;
    QTest::newRow("no extension") << QByteArray("/d/tool") << false;
    QTest::newRow("text") << QByteArray("/d/notes.txt") << false;
    QTest::newRow("a folder's suffix is not the name's") << QByteArray("/d/x.deb/readme") << false;
    QTest::newRow("a hidden file that is only the suffix") << QByteArray("/d/.py") << false;
    QTest::newRow("suffix inside the name") << QByteArray("/d/debian.txt") << false;
}

void TestScanRules::contentNames()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, named);
    QCOMPARE(scanner::isProgramOrArchiveName(path), named);
}

void TestScanRules::wholePercent_data()
{
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("percent");
    QTest::newRow("none") << qint64(0) << qint64(100) << 0;
    QTest::newRow("some") << qint64(57) << qint64(100) << 57;
    QTest::newRow("rounded down") << qint64(1) << qint64(3) << 33;
    QTest::newRow("an empty list never divides by zero") << qint64(5) << qint64(0) << 0;
    QTest::newRow("past the end") << qint64(150) << qint64(100) << 100;
    QTest::newRow("far past the signed 32-bit range of counter x 100")
        << qint64(21'474'837) << qint64(21'474'837 * 2) << 50;
    QTest::newRow("huge") << (qint64(1) << 50) - 1 << (qint64(1) << 50) << 99;
}

void TestScanRules::wholePercent()
{
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(int, percent);
    QCOMPARE(scanner::wholePercent(done, total), percent);
}

void TestScanRules::statusAndLineTexts()
{
    QCOMPARE(percentText(QStringLiteral("Initializing... %"), 57),
             QStringLiteral("Initializing... % 57"));
    QCOMPARE(listingBatchLine(QStringLiteral("c:")),
             QByteArray("dir c:\\*.* /b /a /s >drivelist.map"));
    const QByteArray line = digestListLine("0123456789ABCDEF0123456789ABCDEF", "/d/x y.exe");
    QCOMPARE(line, QByteArray("0123456789ABCDEF0123456789ABCDEF/d/x y.exe"));
    QCOMPARE(digestOfLine(line), QByteArray("0123456789ABCDEF0123456789ABCDEF"));
    QCOMPARE(pathOfLine(line), QByteArray("/d/x y.exe"));
}

void TestScanRules::probeAndResourceUrls()
{
    QCOMPARE(probeUrl(QStringLiteral("http://rep.example/")),
             QByteArray("rep.example/blacklist/0/0000"));
    QCOMPARE(probeUrl(QStringLiteral("https://rep.example/")),
             QByteArray("https://rep.example/blacklist/0/0000"));
    QCOMPARE(resourceUrl(QStringLiteral("http://h/"), "whitelist/0/1234"),
             QByteArray("http://h/whitelist/0/1234"));
}

// ---- File digest --------------------------------------------------------------

void TestScanRules::digestReadsTheWholeFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("digest"); // empty: as QCryptographicHash computes it
    QTest::newRow("empty") << QByteArray() << QByteArray(EmptyFileDigest);
    QTest::newRow("fox") << QByteArray("The quick brown fox jumps over the lazy dog")
                         << QByteArray("9E107D9D372BB6826BD81D3542A419D6");
    // Larger than one read chunk, so the streaming joins chunks correctly.
    QTest::newRow("several chunks") << QByteArray(3 * 1024 * 1024 + 17, 'x') << QByteArray();
    QTest::newRow("binary") << QByteArray("\0\xff\r\n\x1a", 5) << QByteArray();
}

void TestScanRules::digestReadsTheWholeFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, digest);
    QVERIFY(write("file", content));
    platform::FileIdentity id = untouchedIdentity();
    QString why = QStringLiteral("left from before");
    QCOMPARE(GetFileMD5(path("file"), &id, &why), digest.isEmpty() ? md5Of(content) : digest);
    QCOMPARE(why, QString());
    struct stat st;
    QCOMPARE(::stat(path("file").constData(), &st), 0);
    QVERIFY(id == platform::identityOf(st));
    QCOMPARE(id.size, content.size());
}

// Whatever is not a regular file reached without links is digested as no
// content at all, and the reason says which it was.
void TestScanRules::noContentGivesTheEmptyFileDigestAndWhy_data()
{
    QTest::addColumn<QByteArray>("target"); // in the test folder, unless absolute
    QTest::addColumn<QString>("why");
    QTest::newRow("missing") << QByteArray("missing.exe")
                             << QStringLiteral("No such file or directory");
    QTest::newRow("folder") << QByteArray("folder") << QStringLiteral("it is not a regular file");
    QTest::newRow("link to a file")
        << QByteArray("link.exe") << QStringLiteral("it is not a regular file");
    QTest::newRow("file behind a linked folder")
        << QByteArray("linked/inside.exe")
        << QStringLiteral("a folder on its path is a symbolic link");
    QTest::newRow("socket") << QByteArray("socket.exe")
                            << QStringLiteral("it is not a regular file");
    QTest::newRow("device") << QByteArray("/dev/null")
                            << QStringLiteral("it is not a regular file");
    QTest::newRow("closing slash")
        << QByteArray("folder/") << QStringLiteral("the path does not name a file");
    QTest::newRow("file as a folder")
        << QByteArray("target.exe/x") << QStringLiteral("Not a directory");
}

void TestScanRules::noContentGivesTheEmptyFileDigestAndWhy()
{
    QFETCH(QByteArray, target);
    QFETCH(QString, why);
    QVERIFY(write("target.exe", "content"));
    QVERIFY(QDir(m_root).mkdir(QStringLiteral("folder")));
    QVERIFY(write("folder/inside.exe", "content"));
    QCOMPARE(::symlink(path("target.exe").constData(), path("link.exe").constData()), 0);
    QCOMPARE(::symlink(path("folder").constData(), path("linked").constData()), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(sock >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray socketPath = path("socket.exe");
    QVERIFY(size_t(socketPath.size()) < sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socketPath.constData(), size_t(socketPath.size()));
    const bool bound = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;

    const QByteArray file = target.startsWith('/') ? target : path(target.constData());
    platform::FileIdentity id = untouchedIdentity();
    QString reason;
    const QByteArray digest = GetFileMD5(file, &id, &reason);
    ::close(sock);
    QVERIFY(bound);
    QCOMPARE(digest, QByteArray(EmptyFileDigest));
    QCOMPARE(reason, why);
    QVERIFY(id == untouchedIdentity());
}

void TestScanRules::fifoDoesNotBlock()
{
    QCOMPARE(::mkfifo(path("fifo").constData(), 0600), 0);
    auto result = std::async(std::launch::async, [&] {
        QString why;
        const QByteArray digest = GetFileMD5(path("fifo"), nullptr, &why);
        return std::make_pair(digest, why);
    });
    QVERIFY(result.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    const auto [digest, why] = result.get();
    QCOMPARE(digest, QByteArray(EmptyFileDigest));
    QCOMPARE(why, QStringLiteral("it is not a regular file"));
}

// Someone who owns a folder of the scanned drive swaps it for a link to a
// folder elsewhere, over and over, while the file below it is digested: the
// digest is of the file in the tree or of nothing, never of the outside one.
void TestScanRules::folderSwappedForALinkNeverGivesTheOutsideDigest()
{
    QVERIFY(QDir(m_root).mkpath(QStringLiteral("tree/dir")));
    QVERIFY(QDir(m_root).mkpath(QStringLiteral("outside")));
    QVERIFY(write("tree/dir/file.exe", "inside"));
    QVERIFY(write("outside/file.exe", "outside"));
    const QByteArray insideDigest = md5Of("inside");
    const QByteArray outsideDigest = md5Of("outside");
    const QByteArray dir = path("tree/dir");
    const QByteArray parked = path("tree/parked");
    const QByteArray outside = path("outside");
    const QByteArray file = path("tree/dir/file.exe");

    // The two states the swapper moves between, each held still: the folder
    // gives the file in the tree, the link gives no content at all.
    QString why;
    QCOMPARE(GetFileMD5(file, nullptr, &why), insideDigest);
    QCOMPARE(why, QString());
    QCOMPARE(::rename(dir.constData(), parked.constData()), 0);
    QCOMPARE(::symlink(outside.constData(), dir.constData()), 0);
    const QByteArray swapped = GetFileMD5(file, nullptr, &why);
    QCOMPARE(::unlink(dir.constData()), 0);
    QCOMPARE(::rename(parked.constData(), dir.constData()), 0);
    QVERIFY(swapped != outsideDigest);
    QCOMPARE(swapped, QByteArray(EmptyFileDigest));
    QCOMPARE(why, QStringLiteral("a folder on its path is a symbolic link"));

    // And while they change under the digest: whichever moment each step of
    // the digest meets, the outside file never answers. The digests go on
    // until the swapper has done its share, however the threads are run.
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!stop) {
            if (::rename(dir.constData(), parked.constData()) != 0)
                continue;
            // A link that could not be made leaves a round of plain moves.
            if (::symlink(outside.constData(), dir.constData()) == 0)
                ::unlink(dir.constData());
            ::rename(parked.constData(), dir.constData());
            ++swaps;
        }
    });
    QByteArray racedOutside;
    int digests = 0;
    for (; digests < 3000 || swaps.load() < 100; ++digests) {
        const QByteArray digest = GetFileMD5(file, nullptr, &why);
        if (digest == outsideDigest) {
            racedOutside = digest;
            break;
        }
    }
    stop = true;
    swapper.join();
    QVERIFY2(racedOutside.isEmpty(),
             qPrintable(QStringLiteral("the outside file's digest after %1 digests").arg(digests)));

    // The swapper always ends with the folder back in place.
    QCOMPARE(GetFileMD5(file, nullptr, &why), insideDigest);
}

void TestScanRules::unreadableFile()
{
    QVERIFY(write("secret", "data"));
    QCOMPARE(::chmod(path("secret").constData(), 0), 0);
    // Root reads anything; look at the file with the rights of an ordinary
    // account (the file-system identity is per thread and given back below).
    const bool asRoot = ::geteuid() == 0;
    if (asRoot)
        ::setfsuid(65534);
    platform::FileIdentity id = untouchedIdentity();
    QString why;
    const QByteArray digest = GetFileMD5(path("secret"), &id, &why);
    if (asRoot)
        ::setfsuid(0);
    QCOMPARE(digest, QByteArray(EmptyFileDigest));
    QCOMPARE(why, QStringLiteral("Permission denied"));
    QVERIFY(id == untouchedIdentity());
}

// A file that opens but fails to read part way has no digest at all: it must
// never pass for an empty, clean file.
void TestScanRules::readFailureGivesNoDigest()
{
    platform::FileIdentity id = untouchedIdentity();
    QString why;
    // Reading a process's memory from address 0 fails with EIO. /proc/self is
    // itself a link, so the process is named by its number.
    const QByteArray mem = "/proc/" + QByteArray::number(::getpid()) + "/mem";
    QCOMPARE(GetFileMD5(mem, &id, &why), QByteArray());
    QCOMPARE(why, QStringLiteral("Input/output error"));
    QVERIFY(id == untouchedIdentity());
}

// The identities of many files come back in order, across the blocks the
// spool writes and reads, skipped lines passed over; past the end is none.
void TestScanRules::identitySpool()
{
    scanner::IdentitySpool spool;
    spool.reset();
    const auto recordOf = [](qint64 i) {
        scanner::IdentitySpool::Record record;
        record.identity.inode = ino_t(i * 7 + 1);
        record.identity.size = i;
        record.pathHash = size_t(i) * 31;
        return record;
    };
    const qint64 count = 10001; // more than two blocks, and a part of one
    for (qint64 i = 0; i < count; ++i)
        spool.append(recordOf(i));
    QCOMPARE(spool.size(), count);
    for (qint64 i = 0; i < count; i += (i % 1000 == 0 ? 3 : 1)) {
        const auto record = spool.at(i);
        QVERIFY2(record, qPrintable(QString::number(i)));
        QCOMPARE(record->identity, recordOf(i).identity);
        QCOMPARE(record->pathHash, recordOf(i).pathHash);
    }
    QVERIFY(!spool.at(count));
    spool.reset();
    QCOMPARE(spool.size(), qint64(0));
    QVERIFY(!spool.at(0));
}

QTEST_GUILESS_MAIN(TestScanRules)
#include "tst_scanrules.moc"
