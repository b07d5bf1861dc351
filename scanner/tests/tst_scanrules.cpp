// The plain rules of the inventory and the reputation lookups, and the file
// digest on real files.

#include "scanner/basmd5.h"
#include "scanner/inventory.h"
#include "scanner/reputation.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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

TEST(Reputation, BucketAndTail)
{
    const QByteArray d = "0123456789ABCDEF0123456789ABCDEF";
    EXPECT_EQ(digestBucket(d), QByteArray("0/1234"));
    EXPECT_EQ(digestTail(d), QByteArray("56789ABCDEF0123456789ABCDEF"));
    EXPECT_EQ(digestTail(d).size(), 27);
}

struct NameCase
{
    const char* body;
    const char* name;
};

class MalwareNameTest : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(MalwareNameTest, TakesTheNameAfterTheTail)
{
    const QByteArray tail = "56789ABCDEF0123456789ABCDEF";
    QByteArray body = GetParam().body;
    body.replace("TAIL", tail);
    EXPECT_EQ(malwareName(body, tail), QByteArray(GetParam().name));
}

INSTANTIATE_TEST_SUITE_P(
    Reputation, MalwareNameTest,
    ::testing::Values(NameCase{"TAILEicar-Test\n", "Eicar-Test\n"},
                      NameCase{"XXXXOtherName\nTAILWorm.A\nYYYY", "Worm.A\n"},
                      NameCase{"TAILNoLineFeed", ""}, // no closing line feed: no name
                      NameCase{"TAILA TAILB\n", ""},  // the name ends before the tail's next run
                      NameCase{"nothing here\n", ""}));

TEST(Reputation, ErrorPageAndProbeUrl)
{
    EXPECT_TRUE(isErrorPage("<!DOCTYPE html>"));
    EXPECT_TRUE(isErrorPage("<!-- x -->"));
    EXPECT_FALSE(isErrorPage(" <!DOCTYPE html>"));
    EXPECT_FALSE(isErrorPage(""));
    EXPECT_EQ(probeUrl(QStringLiteral("http://rep.example/")),
              QByteArray("rep.example/blacklist/0/0000"));
    EXPECT_EQ(probeUrl(QStringLiteral("https://rep.example/")),
              QByteArray("https://rep.example/blacklist/0/0000"));
    EXPECT_EQ(resourceUrl(QStringLiteral("http://h/"), "whitelist/0/1234"),
              QByteArray("http://h/whitelist/0/1234"));
}

// ---- File digest --------------------------------------------------------------

class DigestTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QByteArray path(const char* name) const
    {
        return QFile::encodeName(dir.filePath(QLatin1String(name)));
    }
    void write(const char* name, const QByteArray& content) const
    {
        QFile f(dir.filePath(QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
};

TEST_F(DigestTest, KnownVectors)
{
    EXPECT_EQ(HashMD5(""), QByteArray(EmptyFileDigest));
    EXPECT_EQ(HashMD5("abc"), QByteArray("900150983CD24FB0D6963F7D28E17F72"));
    write("fox", "The quick brown fox jumps over the lazy dog");
    EXPECT_EQ(GetFileMD5(path("fox")), QByteArray("9E107D9D372BB6826BD81D3542A419D6"));
    // Larger than one read chunk, so the streaming joins chunks correctly.
    QByteArray big(3 * 1024 * 1024 + 17, 'x');
    write("big", big);
    EXPECT_EQ(GetFileMD5(path("big")), HashMD5(big));
}

TEST_F(DigestTest, NoContentGivesTheEmptyFileDigest)
{
    write("empty", "");
    QDir(dir.path()).mkdir(QStringLiteral("folder"));
    ASSERT_EQ(::symlink(path("fox-target").constData(), path("link").constData()), 0);
    write("fox-target", "content");
    for (const char* name : {"empty", "missing", "folder", "link"})
        EXPECT_EQ(GetFileMD5(path(name)), QByteArray(EmptyFileDigest)) << name;
}

TEST_F(DigestTest, FifoDoesNotBlock)
{
    ASSERT_EQ(::mkfifo(path("fifo").constData(), 0600), 0);
    auto result = std::async(std::launch::async, [&] { return GetFileMD5(path("fifo")); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), QByteArray(EmptyFileDigest));
}

TEST_F(DigestTest, UnreadableFile)
{
    write("secret", "data");
    ASSERT_EQ(::chmod(path("secret").constData(), 0), 0);
    // Root reads anything; look at the file with the rights of an ordinary
    // account (the file-system identity is per thread and given back below).
    const bool root = ::geteuid() == 0;
    if (root)
        ::setfsuid(65534);
    const QByteArray digest = GetFileMD5(path("secret"));
    if (root)
        ::setfsuid(0);
    EXPECT_EQ(digest, QByteArray(EmptyFileDigest));
}

// A file that opens but fails to read part way has no digest at all: it must
// never pass for an empty, clean file.
TEST_F(DigestTest, ReadFailureGivesNoDigest)
{
    EXPECT_EQ(GetFileMD5("/proc/self/mem"), QByteArray());
}

TEST_F(DigestTest, IdentityOfTheFileRead)
{
    write("f", "12345");
    FileIdentity id;
    GetFileMD5(path("f"), &id);
    struct stat st;
    ASSERT_EQ(::stat(path("f").constData(), &st), 0);
    EXPECT_EQ(id.inode, st.st_ino);
    EXPECT_EQ(id.size, 5);
}

// A sparse file past 4 GiB: the whole content is digested, not its low 32
// bits of size, and memory stays flat while it streams.
TEST_F(DigestTest, SparseFileOverFourGiB)
{
    const qint64 size = (qint64(1) << 32) + 5;
    {
        QFile f(dir.filePath(QStringLiteral("sparse")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size));
    }
    struct rusage before;
    ::getrusage(RUSAGE_SELF, &before);
    const QByteArray digest = GetFileMD5(path("sparse"));
    struct rusage after;
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(digest, QByteArray("968A8809AA0886D87F385D88733A98D2"));
    // Peak resident size grows by far less than the file (kilobytes).
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
}

} // namespace
