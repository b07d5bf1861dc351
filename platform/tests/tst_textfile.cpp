// Line reading of exchange files: CR LF, lone CR and lone LF end a line, on
// whole buffers and on a device read in pieces, and on a file still growing.

#include "platform/process.h"
#include "platform/textfile.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <vector>

namespace {

struct LinesCase
{
    const char* name;
    QByteArray input;
    QList<QByteArray> lines;
};

class LinesTest : public ::testing::TestWithParam<LinesCase>
{
};

TEST_P(LinesTest, SplitAndReaderAgree)
{
    const LinesCase& c = GetParam();
    EXPECT_EQ(platform::splitLines(c.input), c.lines);

    QBuffer buffer;
    buffer.setData(c.input);
    buffer.open(QIODevice::ReadOnly);
    platform::LineReader reader(buffer);
    QList<QByteArray> got;
    QByteArray line;
    while (reader.readLine(&line))
        got << line;
    EXPECT_EQ(got, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    TextFile, LinesTest,
    ::testing::Values(LinesCase{"crlf", "a\r\nb\r\n", {"a", "b"}},
                      LinesCase{"lf", "a\nb\n", {"a", "b"}}, LinesCase{"cr", "a\rb\r", {"a", "b"}},
                      LinesCase{"mixed", "a\r\n\nb\rc", {"a", "", "b", "c"}},
                      LinesCase{"empty", "", {}}, LinesCase{"blank lines", "\r\n\r\n", {"", ""}},
                      LinesCase{"lf cr is two ends", "a\n\rb", {"a", "", "b"}},
                      // A CR LF falling across the reader's 256 KiB chunk boundary.
                      LinesCase{"crlf across chunks",
                                QByteArray(256 * 1024 - 1, 'x') + "\r\ny\r\n",
                                {QByteArray(256 * 1024 - 1, 'x'), "y"}},
                      LinesCase{"line longer than a chunk",
                                QByteArray(600 * 1024, 'z') + "\nq",
                                {QByteArray(600 * 1024, 'z'), "q"}}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

// A listing still being written: an unfinished last line, or a CR that may
// be the first half of CR LF, is not a line until the input is complete.
TEST(TextFile, GrowingFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("growing"));
    QFile writer(path);
    ASSERT_TRUE(writer.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    platform::LineReader reader(file);
    QByteArray line;

    writer.write("first\r\nsec");
    ASSERT_TRUE(reader.readLine(&line, false));
    EXPECT_EQ(line, "first");
    EXPECT_FALSE(reader.readLine(&line, false));
    writer.write("ond\r");
    EXPECT_FALSE(reader.readLine(&line, false));
    writer.write("\nlast");
    ASSERT_TRUE(reader.readLine(&line, false));
    EXPECT_EQ(line, "second");
    EXPECT_FALSE(reader.readLine(&line, false));
    ASSERT_TRUE(reader.readLine(&line, true));
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(reader.readLine(&line, true));
}

TEST(TextFile, WriteAppendAndDelete)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.txt"));
    ASSERT_TRUE(platform::writeLines(path, {"one", "two"}));
    ASSERT_TRUE(platform::appendLine(path, "three"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "one\r\ntwo\r\nthree\r\n");
    f.close();
    QString error;
    EXPECT_FALSE(platform::writeLines(dir.filePath(QStringLiteral("no/such/f")), {"x"}, &error));
    EXPECT_FALSE(error.isEmpty());

    for (const char* name : {"map.bat", "map2.bat", "a.map", "b.fin", "keep.bat", "amap.bat"})
        ASSERT_TRUE(platform::writeLines(dir.filePath(QLatin1String(name)), {}));
    platform::deleteMatching(dir.path(), QStringLiteral("map*.bat"));
    platform::deleteMatching(dir.path(), QStringLiteral("*.map"));
    for (const char* gone : {"map.bat", "map2.bat", "a.map"})
        EXPECT_FALSE(QFile::exists(dir.filePath(QLatin1String(gone)))) << gone;
    for (const char* kept : {"b.fin", "keep.bat", "amap.bat"})
        EXPECT_TRUE(QFile::exists(dir.filePath(QLatin1String(kept)))) << kept;
}

struct CommandCase
{
    const char* line;
    const char* program;
    std::vector<const char*> arguments;
};

class CommandLineTest : public ::testing::TestWithParam<CommandCase>
{
};

TEST_P(CommandLineTest, SplitThenReplace)
{
    const CommandCase& c = GetParam();
    const auto parsed = platform::parseCommandLine(
        QString::fromUtf8(c.line), QStringLiteral("[path]"), QStringLiteral("/mnt/my \"share\"/"));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->program, QString::fromUtf8(c.program));
    QStringList expected;
    for (const char* a : c.arguments)
        expected << QString::fromUtf8(a);
    EXPECT_EQ(parsed->arguments, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Process, CommandLineTest,
    ::testing::Values(CommandCase{"scan.exe /path=[path] /log=[path]log.txt",
                                  "scan.exe",
                                  {"/path=/mnt/my \"share\"/", "/log=/mnt/my \"share\"/log.txt"}},
                      CommandCase{"scan.exe /x", "scan.exe", {"/x"}},
                      CommandCase{"\"my scanner\" \"a b\" [PATH]", "my scanner", {"a b", "[PATH]"}},
                      CommandCase{"s ;rm -rf / $(x) |y", "s", {";rm", "-rf", "/", "$(x)", "|y"}}));

TEST(Process, EmptyLineIsNoCommand)
{
    EXPECT_FALSE(platform::parseCommandLine(QString()).has_value());
    EXPECT_FALSE(platform::parseCommandLine(QStringLiteral("   ")).has_value());
    QString error;
    EXPECT_FALSE(platform::startDetached({QStringLiteral("/no/such/program"), {}}, &error));
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
