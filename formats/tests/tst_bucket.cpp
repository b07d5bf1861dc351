// The bucket rules the server tree builder and the scanner share.

#include "formats/bucket.h"

#include <gtest/gtest.h>

using namespace formats;

TEST(Bucket, BucketAndTail)
{
    const QByteArray d = "0123456789ABCDEF0123456789ABCDEF";
    EXPECT_EQ(digestBucket(d), QByteArray("0/1234"));
    EXPECT_EQ(digestTail(d), QByteArray("56789ABCDEF0123456789ABCDEF"));
    EXPECT_EQ(digestTail(d).size(), TailLength);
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
    Bucket, MalwareNameTest,
    ::testing::Values(NameCase{"TAILEicar-Test\n", "Eicar-Test\n"},
                      NameCase{"XXXXOtherName\nTAILWorm.A\nYYYY", "Worm.A\n"},
                      NameCase{"TAILNoLineFeed", ""}, // no closing line feed: no name
                      NameCase{"TAILA TAILB\n", ""},  // the name ends before the tail's next run
                      NameCase{"nothing here\n", ""}));

TEST(Bucket, ErrorPage)
{
    EXPECT_TRUE(isErrorPage("<!DOCTYPE html>"));
    EXPECT_TRUE(isErrorPage("<!-- x -->"));
    EXPECT_FALSE(isErrorPage(" <!DOCTYPE html>"));
    EXPECT_FALSE(isErrorPage(""));
}

struct BodyCase
{
    const char* name;
    const char* body;
    bool bucket;
};

class BucketBodyTest : public ::testing::TestWithParam<BodyCase>
{
};

TEST_P(BucketBodyTest, TellsAListFromAnyOtherPage)
{
    EXPECT_EQ(isBucketBody(GetParam().body), GetParam().bucket);
}

INSTANTIATE_TEST_SUITE_P(
    Bucket, BucketBodyTest,
    ::testing::Values(
        BodyCase{"empty", "", true}, BodyCase{"lineFeedOnly", "\n", true},
        BodyCase{"whitelist", "56789ABCDEF0123456789ABCDEF\n00000000000000000000000000A\n", true},
        BodyCase{"blacklistCrLf", "56789abcdef0123456789abcdefWorm.A\r\n", true},
        BodyCase{"noClosingLineFeed", "56789ABCDEF0123456789ABCDEFWorm.A", true},
        BodyCase{"portalPage", "<!DOCTYPE html><title>Sign in</title>", false},
        BodyCase{"plainText", "Welcome to the hotel network\n", false},
        BodyCase{"shortLine", "56789ABCDEF\n", false},
        BodyCase{"oneBadLineAmongGood", "56789ABCDEF0123456789ABCDEF\n<html>\n", false}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });
