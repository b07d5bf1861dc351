// The polled transfer loop on its own: how each end is told, and that the
// handles serve the next transfer whatever the last one's end was.

#include "platform/curltransfer.h"
#include "testsupport/httptestserver.h"

#include <QByteArray>
#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>

namespace {

// A proxy set in the developer's environment must not divert the loopback
// server of these tests.
const bool loopbackWithoutProxy = [] {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    return true;
}();

using End = platform::TransferOutcome::End;

const char* endName(End end)
{
    switch (end) {
    case End::Finished:
        return "Finished";
    case End::Cancelled:
        return "Cancelled";
    case End::TimedOut:
        return "TimedOut";
    case End::Stalled:
        return "Stalled";
    case End::NotRun:
        return "NotRun";
    }
    return "?";
}

size_t collect(char* data, size_t size, size_t count, void* body)
{
    static_cast<QByteArray*>(body)->append(data, qsizetype(size * count));
    return size * count;
}

struct Handles
{
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    QByteArray body;

    Handles()
    {
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    }
    ~Handles()
    {
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
    }
    platform::TransferOutcome get(const QByteArray& url, const platform::TransferControl& control)
    {
        body.clear();
        curl_easy_setopt(easy, CURLOPT_URL, url.constData());
        return platform::runTransfer(multi, easy, control);
    }
};

struct EndCase
{
    const char* name;
    const char* path;
    int serverDelayMs;
    int timeoutMs;
    int stallMs;
    bool cancelAtOnce;
    bool stallNeverApplies; // the caller's progress says the limit does not apply yet
    End end;
    CURLcode code;
    const char* error;
    const char* body;
};

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

class Ends : public testing::TestWithParam<EndCase>
{
};

TEST_P(Ends, EachEndIsToldAndTheHandlesServeTheNextTransfer)
{
    ASSERT_TRUE(platform::curlReady());
    const EndCase& c = GetParam();
    testsupport::HttpTestServer server;
    server.setBody("ok", "fine\n");
    server.setBody("late", "late but fine\n");
    server.setDelay("late", c.serverDelayMs);
    Handles handles;

    platform::TransferControl control;
    int yields = 0;
    control.yield = [&] { ++yields; };
    control.cancelled = [&] { return c.cancelAtOnce; };
    control.timeoutMs = c.timeoutMs;
    control.stallMs = c.stallMs;
    if (c.stallNeverApplies)
        control.lastProgress = [] {
            return std::optional<std::chrono::steady_clock::time_point>();
        };

    const platform::TransferOutcome outcome = handles.get(server.url(c.path), control);
    EXPECT_STREQ(endName(outcome.end), endName(c.end));
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.error.toStdString(), c.error);
    EXPECT_EQ(outcome.ok(), c.end == End::Finished && c.code == CURLE_OK);
    EXPECT_EQ(outcome.cancelled(), c.end == End::Cancelled);
    EXPECT_EQ(handles.body.toStdString(), c.body);
    if (c.cancelAtOnce) {
        EXPECT_EQ(yields, 1);
    }

    const platform::TransferOutcome next = handles.get(server.url("ok"), {});
    EXPECT_TRUE(next.ok()) << next.error.toStdString();
    EXPECT_EQ(handles.body.toStdString(), "fine\n");
}

INSTANTIATE_TEST_SUITE_P(
    CurlTransfer, Ends,
    testing::Values(EndCase{"finished", "ok", 0, 0, 0, false, false, End::Finished, CURLE_OK, "",
                            "fine\n"},
                    EndCase{"finishedDespiteSilenceWhileTheStallLimitDoesNotApply", "late", 300, 0,
                            50, false, true, End::Finished, CURLE_OK, "", "late but fine\n"},
                    EndCase{"silentServerStalls", "late", 500, 0, 100, false, false, End::Stalled,
                            CURLE_OPERATION_TIMEDOUT, "no progress within 0.1 s", ""},
                    EndCase{"slowServerTimesOut", "late", 500, 100, 0, false, false, End::TimedOut,
                            CURLE_OPERATION_TIMEDOUT, "not complete within 0.1 s", ""},
                    EndCase{"cancelledAfterTheFirstYield", "late", 500, 0, 0, true, false,
                            End::Cancelled, CURLE_ABORTED_BY_CALLBACK, "cancelled", ""}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST(CurlTransfer, RefusedConnectionIsToldInPlainWords)
{
    ASSERT_TRUE(platform::curlReady());
    QByteArray url;
    {
        // A port that was just free: nobody listens there any more.
        const testsupport::HttpTestServer gone;
        url = gone.url("ok");
    }
    Handles handles;
    const platform::TransferOutcome outcome = handles.get(url, {});
    EXPECT_STREQ(endName(outcome.end), "Finished");
    EXPECT_EQ(outcome.code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(outcome.error.toStdString(), "connection refused");
}

TEST(CurlTransfer, HandleAlreadyRunningElsewhereIsNotRun)
{
    ASSERT_TRUE(platform::curlReady());
    testsupport::HttpTestServer server;
    server.setBody("ok", "fine\n");
    Handles handles;
    CURLM* other = curl_multi_init();
    ASSERT_EQ(curl_multi_add_handle(other, handles.easy), CURLM_OK);
    const platform::TransferOutcome outcome = handles.get(server.url("ok"), {});
    curl_multi_remove_handle(other, handles.easy);
    curl_multi_cleanup(other);
    EXPECT_STREQ(endName(outcome.end), "NotRun");
    EXPECT_EQ(outcome.error.toStdString(), "transfer could not start");
}

struct TextCase
{
    CURLcode code;
    long osErrno;
    const char* text;
};

class FailureTexts : public testing::TestWithParam<TextCase>
{
};

TEST_P(FailureTexts, PlainWordsNeverTheLibrarysJargon)
{
    const TextCase& c = GetParam();
    EXPECT_EQ(platform::curlFailureText(c.code, c.osErrno).toStdString(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    CurlTransfer, FailureTexts,
    testing::Values(TextCase{CURLE_OK, 0, ""},
                    TextCase{CURLE_COULDNT_CONNECT, ECONNREFUSED, "connection refused"},
                    TextCase{CURLE_COULDNT_CONNECT, EHOSTUNREACH, "server unreachable"},
                    TextCase{CURLE_COULDNT_CONNECT, 0, "could not connect to the server"},
                    TextCase{CURLE_LOGIN_DENIED, 0, "login refused by the server"},
                    TextCase{CURLE_UPLOAD_FAILED, 0, "upload refused by the server"},
                    TextCase{CURLE_REMOTE_ACCESS_DENIED, 0, "access denied by the server"}));

} // namespace
