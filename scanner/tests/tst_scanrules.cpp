// The plain rules of the inventory and the reputation lookups, and the file
// digest on real files.

#include "scanner/basmd5.h"
#include "scanner/inventory.h"
#include "scanner/reputation.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace scanner;

namespace {

struct ExtensionCase
{
    const char* path;
    const char* list;
    bool qualifies;
};

class ExtensionTest : public ::testing::TestWithParam<ExtensionCase>
{
};

TEST_P(ExtensionTest, Qualifies)
{
    const ExtensionCase& c = GetParam();
    EXPECT_EQ(extensionQualifies(c.path, c.list), c.qualifies) << c.path << " in " << c.list;
}

INSTANTIATE_TEST_SUITE_P(
    Inventory, ExtensionTest,
    ::testing::Values(ExtensionCase{"/a/b.exe", ".exe", true},
                      ExtensionCase{"/a/B.EXE", ".exe", false}, // case matters
                      ExtensionCase{"/a/b.ex", ".exe", true},   // ".ex" lies inside ".exe"
                      ExtensionCase{"/a/b.dll", ".exe.com.dll", true},
                      ExtensionCase{"/a/b.dll", ".exe;.com;.dll", true}, // any separator
                      ExtensionCase{"/a.d/file", ".d.exe", false},       // tested as ".d/file"
                      ExtensionCase{"/a/noext", ".exe", false},
                      ExtensionCase{"/a/noext", "./a/noext", true}, // "." and the whole path
                      ExtensionCase{"/a/b.", ".exe", true},         // "." alone is in every list
                      ExtensionCase{"/a/b.exe", "", false},
                      ExtensionCase{"/a/b.tar.gz", ".gz", true},
                      ExtensionCase{"/a/b.tar.gz", ".tar", false}));

struct PercentCase
{
    qint64 done;
    qint64 total;
    int percent;
};

class PercentTest : public ::testing::TestWithParam<PercentCase>
{
};

TEST_P(PercentTest, WholePercent)
{
    const PercentCase& c = GetParam();
    EXPECT_EQ(wholePercent(c.done, c.total), c.percent);
}

INSTANTIATE_TEST_SUITE_P(
    Inventory, PercentTest,
    ::testing::Values(PercentCase{0, 100, 0}, PercentCase{57, 100, 57}, PercentCase{1, 3, 33},
                      PercentCase{5, 0, 0}, // an empty list never divides by zero
                      PercentCase{150, 100, 100},
                      // far past the signed 32-bit range of counter x 100
                      PercentCase{21'474'837, 21'474'837 * 2, 50},
                      PercentCase{(qint64(1) << 50) - 1, qint64(1) << 50, 99}));

TEST(Inventory, StatusAndLineTexts)
{
    EXPECT_EQ(percentText(QStringLiteral("Initializing... %"), 57),
              QStringLiteral("Initializing... % 57"));
    EXPECT_EQ(listingBatchLine(QStringLiteral("c:")),
              QByteArray("dir c:\\*.* /b /a /s >drivelist.map"));
    const QByteArray line = digestListLine("0123456789ABCDEF0123456789ABCDEF", "/d/x y.exe");
    EXPECT_EQ(line, QByteArray("0123456789ABCDEF0123456789ABCDEF/d/x y.exe"));
    EXPECT_EQ(digestOfLine(line), QByteArray("0123456789ABCDEF0123456789ABCDEF"));
    EXPECT_EQ(pathOfLine(line), QByteArray("/d/x y.exe"));
}

TEST(Reputation, ProbeAndResourceUrls)
{
    EXPECT_EQ(probeUrl(QStringLiteral("http://rep.example/")),
              QByteArray("rep.example/blacklist/0/0000"));
    EXPECT_EQ(probeUrl(QStringLiteral("https://rep.example/")),
              QByteArray("https://rep.example/blacklist/0/0000"));
    EXPECT_EQ(resourceUrl(QStringLiteral("http://h/"), "whitelist/0/1234"),
              QByteArray("http://h/whitelist/0/1234"));
}

// ---- File digest --------------------------------------------------------------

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

class DigestTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    // A link in the temporary folder's own path would make every file
    // unreachable, so the cases work below its resolved path.
    QString root = QDir(dir.path()).canonicalPath();
    QByteArray path(const char* name) const
    {
        return QFile::encodeName(root + QLatin1Char('/') + QLatin1String(name));
    }
    void write(const char* name, const QByteArray& content) const
    {
        QFile f(QFile::decodeName(path(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
};

struct ContentCase
{
    const char* name;
    QByteArray content;
    const char* digest; // nullptr: as QCryptographicHash computes it
};

class DigestContentTest : public DigestTest, public ::testing::WithParamInterface<ContentCase>
{
};

TEST_P(DigestContentTest, ReadsTheWholeFile)
{
    const ContentCase& c = GetParam();
    write("file", c.content);
    platform::FileIdentity id = untouchedIdentity();
    QString why = QStringLiteral("left from before");
    const QByteArray digest = GetFileMD5(path("file"), &id, &why);
    EXPECT_EQ(digest, c.digest ? QByteArray(c.digest) : md5Of(c.content));
    EXPECT_EQ(why.toStdString(), "");
    struct stat st;
    ASSERT_EQ(::stat(path("file").constData(), &st), 0);
    EXPECT_EQ(id, platform::identityOf(st));
    EXPECT_EQ(id.size, c.content.size());
}

INSTANTIATE_TEST_SUITE_P(
    Digest, DigestContentTest,
    ::testing::Values(ContentCase{"empty", "", EmptyFileDigest},
                      ContentCase{"fox", "The quick brown fox jumps over the lazy dog",
                                  "9E107D9D372BB6826BD81D3542A419D6"},
                      // Larger than one read chunk, so the streaming joins chunks correctly.
                      ContentCase{"several chunks", QByteArray(3 * 1024 * 1024 + 17, 'x'), nullptr},
                      ContentCase{"binary", QByteArray("\0\xff\r\n\x1a", 5), nullptr}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

struct NoContentCase
{
    const char* name;
    const char* path; // in the test folder, unless absolute
    const char* why;
};

class DigestNoContentTest : public DigestTest, public ::testing::WithParamInterface<NoContentCase>
{
};

// Whatever is not a regular file reached without links is digested as no
// content at all, and the reason says which it was.
TEST_P(DigestNoContentTest, GivesTheEmptyFileDigestAndWhy)
{
    const NoContentCase& c = GetParam();
    write("target.exe", "content");
    QDir(dir.path()).mkdir(QStringLiteral("folder"));
    write("folder/inside.exe", "content");
    ASSERT_EQ(::symlink(path("target.exe").constData(), path("link.exe").constData()), 0);
    ASSERT_EQ(::symlink(path("folder").constData(), path("linked").constData()), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray socketPath = path("socket.exe");
    ASSERT_LT(size_t(socketPath.size()), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socketPath.constData(), size_t(socketPath.size()));
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const QByteArray target = c.path[0] == '/' ? QByteArray(c.path) : path(c.path);
    platform::FileIdentity id = untouchedIdentity();
    QString why;
    const QByteArray digest = GetFileMD5(target, &id, &why);
    ::close(sock);
    EXPECT_EQ(digest, QByteArray(EmptyFileDigest));
    EXPECT_EQ(why.toStdString(), c.why);
    EXPECT_EQ(id, untouchedIdentity());
}

INSTANTIATE_TEST_SUITE_P(
    Digest, DigestNoContentTest,
    ::testing::Values(NoContentCase{"missing", "missing.exe", "No such file or directory"},
                      NoContentCase{"folder", "folder", "it is not a regular file"},
                      NoContentCase{"link to a file", "link.exe", "it is not a regular file"},
                      NoContentCase{"file behind a linked folder", "linked/inside.exe",
                                    "a folder on its path is a symbolic link"},
                      NoContentCase{"socket", "socket.exe", "it is not a regular file"},
                      NoContentCase{"device", "/dev/null", "it is not a regular file"},
                      NoContentCase{"closing slash", "folder/", "the path does not name a file"},
                      NoContentCase{"file as a folder", "target.exe/x", "Not a directory"}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST_F(DigestTest, FifoDoesNotBlock)
{
    ASSERT_EQ(::mkfifo(path("fifo").constData(), 0600), 0);
    auto result = std::async(std::launch::async, [&] {
        QString why;
        const QByteArray digest = GetFileMD5(path("fifo"), nullptr, &why);
        return std::make_pair(digest, why);
    });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [digest, why] = result.get();
    EXPECT_EQ(digest, QByteArray(EmptyFileDigest));
    EXPECT_EQ(why.toStdString(), "it is not a regular file");
}

// Someone who owns a folder of the scanned drive swaps it for a link to a
// folder elsewhere, over and over, while the file below it is digested: the
// digest is of the file in the tree or of nothing, never of the outside one.
TEST_F(DigestTest, FolderSwappedForALinkNeverGivesTheOutsideDigest)
{
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("tree/dir")));
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("outside")));
    write("tree/dir/file.exe", "inside");
    write("outside/file.exe", "outside");
    const QByteArray outsideDigest =
        QCryptographicHash::hash("outside", QCryptographicHash::Md5).toHex().toUpper();
    const QByteArray dir = path("tree/dir");
    const QByteArray parked = path("tree/parked");
    const QByteArray outside = path("outside");

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!stop) {
            if (::rename(dir.constData(), parked.constData()) != 0)
                continue;
            ::symlink(outside.constData(), dir.constData());
            ::unlink(dir.constData());
            ::rename(parked.constData(), dir.constData());
            ++swaps;
        }
    });
    int inside = 0;
    for (int i = 0; i < 3000; ++i) {
        QString why;
        const QByteArray digest = GetFileMD5(path("tree/dir/file.exe"), nullptr, &why);
        ASSERT_NE(digest, outsideDigest) << "after " << i << " digests";
        inside += why.isEmpty() ? 1 : 0;
    }
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(inside, 0);
}

TEST_F(DigestTest, UnreadableFile)
{
    write("secret", "data");
    ASSERT_EQ(::chmod(path("secret").constData(), 0), 0);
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
    EXPECT_EQ(digest, QByteArray(EmptyFileDigest));
    EXPECT_EQ(why.toStdString(), "Permission denied");
    EXPECT_EQ(id, untouchedIdentity());
}

// A file that opens but fails to read part way has no digest at all: it must
// never pass for an empty, clean file.
TEST_F(DigestTest, ReadFailureGivesNoDigest)
{
    platform::FileIdentity id = untouchedIdentity();
    QString why;
    // Reading a process's memory from address 0 fails with EIO. /proc/self is
    // itself a link, so the process is named by its number.
    const QByteArray mem = "/proc/" + QByteArray::number(::getpid()) + "/mem";
    EXPECT_EQ(GetFileMD5(mem, &id, &why), QByteArray());
    EXPECT_EQ(why.toStdString(), "Input/output error");
    EXPECT_EQ(id, untouchedIdentity());
}

} // namespace
