// The polled transfer loop on its own: how each end is told, and that the
// handles serve the next transfer whatever the last one's end was.

#include "platform/curltransfer.h"
#include "testsupport/httptestserver.h"

#include <QByteArray>
#include <QTest>
#include <cerrno>
#include <cstdlib>

namespace {

using End = platform::TransferOutcome::End;

// Gives each end its name so that a QCOMPARE on byte arrays prints a readable value when the ends
// differ; "?" covers a value outside the enum.
QByteArray endName(End end)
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

// libcurl write callback: appends size times count bytes to the QByteArray passed as user data and
// returns the same count, since returning fewer bytes makes libcurl fail the transfer.
size_t collect(char* data, size_t size, size_t count, void* body)
{
    static_cast<QByteArray*>(body)->append(data, qsizetype(size * count));
    return size * count;
}

// Owns one multi and one easy handle for a test; get reuses the same pair for every transfer,
// which lets a test check that a transfer still works after any earlier end.
struct Handles
{
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    QByteArray body;

    Handles()
    {
        // Keeps libcurl from using signals, as it may for name lookup timeouts, which a process
        // with several threads cannot share.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
        // The bytes go into this object's own buffer through collect.
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    }
    ~Handles()
    {
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
    }
    // Clears the buffer so body holds only this transfer's bytes, sets the URL and runs the polled
    // loop on the shared handles.
    platform::TransferOutcome get(const QByteArray& url, const platform::TransferControl& control)
    {
        body.clear();
        curl_easy_setopt(easy, CURLOPT_URL, url.constData());
        return platform::runTransfer(multi, easy, control);
    }
};

} // namespace

class TestCurlTransfer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void eachEndIsToldAndTheHandlesServeTheNextTransfer_data();
    void eachEndIsToldAndTheHandlesServeTheNextTransfer();
    void refusedConnectionIsToldInPlainWords();
    void handleAlreadyRunningElsewhereIsNotRun();
    void plainWordsNeverTheLibrarysJargon_data();
    void plainWordsNeverTheLibrarysJargon();
};

void TestCurlTransfer::initTestCase()
{
    // A proxy set in the developer's environment must not divert the
    // loopback server of these tests.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    // Stops every test at once when libcurl is not ready for use.
    QVERIFY(platform::curlReady());
}

void TestCurlTransfer::eachEndIsToldAndTheHandlesServeTheNextTransfer_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("serverDelayMs");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("stallMs");
    QTest::addColumn<bool>("cancelAtOnce");
    // The caller's progress says the stall limit does not apply yet.
    QTest::addColumn<bool>("stallNeverApplies");
    // The expected end given by its name through endName, so a mismatch prints readably.
    QTest::addColumn<QByteArray>("end");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("finished") << QByteArray("ok") << 0 << 0 << 0 << false << false
                              << endName(End::Finished) << int(CURLE_OK) << QString()
                              << QByteArray("fine\n");
    // The server is silent for 300 ms against a 50 ms stall limit, but lastProgress returning no
    // time keeps the limit from applying, so the transfer finishes; the 0 timeout sets no limit.
    QTest::newRow("finishedDespiteSilenceWhileTheStallLimitDoesNotApply")
        << QByteArray("late") << 300 << 0 << 50 << false << true << endName(End::Finished)
        << int(CURLE_OK) << QString() << QByteArray("late but fine\n");
    // After 100 ms of silence out of 500 the loop stops as Stalled with libcurl's timeout code,
    // and the message gives the limit in seconds, 100 ms as 0.1 s.
    QTest::newRow("silentServerStalls")
        << QByteArray("late") << 500 << 0 << 100 << false << false << endName(End::Stalled)
        << int(CURLE_OPERATION_TIMEDOUT) << QStringLiteral("no progress within 0.1 s")
        << QByteArray();
    // An overall limit of 100 ms ends the 500 ms wait as TimedOut, with the same libcurl code as a
    // stall but a different message.
    QTest::newRow("slowServerTimesOut")
        << QByteArray("late") << 500 << 100 << 0 << false << false << endName(End::TimedOut)
        << int(CURLE_OPERATION_TIMEDOUT) << QStringLiteral("not complete within 0.1 s")
        << QByteArray();
    // cancelled is true from the start; the loop is expected to yield exactly once before it
    // notices, then to report the abort code with no body.
    QTest::newRow("cancelledAfterTheFirstYield")
        << QByteArray("late") << 500 << 0 << 0 << true << false << endName(End::Cancelled)
        << int(CURLE_ABORTED_BY_CALLBACK) << QStringLiteral("cancelled") << QByteArray();
}

void TestCurlTransfer::eachEndIsToldAndTheHandlesServeTheNextTransfer()
{
    QFETCH(QByteArray, path);
    QFETCH(int, serverDelayMs);
    QFETCH(int, timeoutMs);
    QFETCH(int, stallMs);
    QFETCH(bool, cancelAtOnce);
    QFETCH(bool, stallNeverApplies);
    QFETCH(QByteArray, end);
    QFETCH(int, code);
    QFETCH(QString, error);
    QFETCH(QByteArray, body);

    testsupport::HttpTestServer server;
    server.setBody("ok", "fine\n");
    server.setBody("late", "late but fine\n");
    server.setDelay("late", serverDelayMs);
    Handles handles;

    platform::TransferControl control;
    int yields = 0;
    // Counts how often the loop hands control back to the caller.
    control.yield = [&] { ++yields; };
    control.cancelled = [&] { return cancelAtOnce; };
    control.timeoutMs = timeoutMs;
    control.stallMs = stallMs;
    // Set only in the row where the stall limit must not apply; the other rows leave lastProgress
    // empty.
    if (stallNeverApplies)
        control.lastProgress = [] {
            return std::optional<std::chrono::steady_clock::time_point>();
        };

    const platform::TransferOutcome outcome = handles.get(server.url(path), control);
    QCOMPARE(endName(outcome.end), end);
    QCOMPARE(int(outcome.code), code);
    QCOMPARE(outcome.error, error);
    // ok() must hold only for a Finished end with CURLE_OK, and cancelled() only for a Cancelled
    // end.
    QCOMPARE(outcome.ok(), end == endName(End::Finished) && code == CURLE_OK);
    QCOMPARE(outcome.cancelled(), end == endName(End::Cancelled));
    QCOMPARE(handles.body, body);
    if (cancelAtOnce)
        QCOMPARE(yields, 1);

    // A second plain transfer on the same handles must succeed whatever ended the first, and the
    // cleared buffer must hold only its bytes.
    const platform::TransferOutcome next = handles.get(server.url("ok"), {});
    QVERIFY2(next.ok(), qPrintable(next.error));
    QCOMPARE(handles.body, QByteArray("fine\n"));
}

void TestCurlTransfer::refusedConnectionIsToldInPlainWords()
{
    QByteArray url;
    {
        // A port that was just free: nobody listens there any more.
        const testsupport::HttpTestServer gone;
        url = gone.url("ok");
    }
    Handles handles;
    const platform::TransferOutcome outcome = handles.get(url, {});
    // A refused connection still ends as Finished; the failure shows in the libcurl code and a
    // plain message instead.
    QCOMPARE(endName(outcome.end), endName(End::Finished));
    QCOMPARE(outcome.code, CURLE_COULDNT_CONNECT);
    QCOMPARE(outcome.error, QStringLiteral("connection refused"));
}

void TestCurlTransfer::handleAlreadyRunningElsewhereIsNotRun()
{
    testsupport::HttpTestServer server;
    server.setBody("ok", "fine\n");
    Handles handles;
    // Adding the easy handle to another multi handle first leaves it busy there, so runTransfer
    // cannot add it to its own.
    CURLM* other = curl_multi_init();
    QCOMPARE(curl_multi_add_handle(other, handles.easy), CURLM_OK);
    const platform::TransferOutcome outcome = handles.get(server.url("ok"), {});
    // Taken out of the other multi before that one is cleaned up; the checks come afterwards so
    // this cleanup runs even when they fail.
    curl_multi_remove_handle(other, handles.easy);
    curl_multi_cleanup(other);
    QCOMPARE(endName(outcome.end), endName(End::NotRun));
    QCOMPARE(outcome.error, QStringLiteral("transfer could not start"));
}

void TestCurlTransfer::plainWordsNeverTheLibrarysJargon_data()
{
    QTest::addColumn<int>("code");
    // OS error number next to the libcurl code; the same connect failure reads differently for
    // ECONNREFUSED, EHOSTUNREACH or no errno at all.
    QTest::addColumn<long>("osErrno");
    QTest::addColumn<QString>("text");
    // CURLE_OK gives an empty text.
    QTest::newRow("ok") << int(CURLE_OK) << 0L << QString();
    QTest::newRow("refused") << int(CURLE_COULDNT_CONNECT) << long(ECONNREFUSED)
                             << QStringLiteral("connection refused");
    QTest::newRow("unreachable") << int(CURLE_COULDNT_CONNECT) << long(EHOSTUNREACH)
                                 << QStringLiteral("server unreachable");
    QTest::newRow("no connection")
        << int(CURLE_COULDNT_CONNECT) << 0L << QStringLiteral("could not connect to the server");
    QTest::newRow("login denied") << int(CURLE_LOGIN_DENIED) << 0L
                                  << QStringLiteral("login refused by the server");
    QTest::newRow("upload failed")
        << int(CURLE_UPLOAD_FAILED) << 0L << QStringLiteral("upload refused by the server");
    QTest::newRow("access denied")
        << int(CURLE_REMOTE_ACCESS_DENIED) << 0L << QStringLiteral("access denied by the server");
}

void TestCurlTransfer::plainWordsNeverTheLibrarysJargon()
{
    QFETCH(int, code);
    QFETCH(long, osErrno);
    QFETCH(QString, text);
    QCOMPARE(platform::curlFailureText(CURLcode(code), osErrno), text);
}

QTEST_GUILESS_MAIN(TestCurlTransfer)
#include "tst_curltransfer.moc"
