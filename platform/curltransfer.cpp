/*
 * Drives one prepared easy handle through a multi handle on the calling thread and reports how it
 * ended. runTransfer adds the handle and then loops: perform, the finished check, the
 * whole-transfer and stall limits, a socket wait of up to 20 ms, a yield or Qt event pass, and the
 * cancel question. A scope guard removes the handle on every return. ByteCountWatch gives the
 * stall clock when the caller supplies none, takeFinished picks out this handle's completion
 * message, and curlFailureText turns libcurl results into words for the user.
 */
#include "platform/curltransfer.h"

#include <QCoreApplication>
#include <QFile>
#include <cerrno>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Long enough not to spin, short enough that clicks during a transfer feel
// immediate and a cancel ends it at once.
constexpr int passWaitMs = 20;

/// Progress as the byte counts show it, for transfers that do not tell
/// their own.
class ByteCountWatch
{
public:
    // m_last starts at the transfer's start, so a transfer that never moves a byte counts as
    // stalled from that moment.
    ByteCountWatch(CURL* easy, Clock::time_point start) : m_easy(easy), m_last(start) {}

    // Adds up the bytes sent, received and in headers, and moves the progress time to now whenever
    // that sum changes. For example, a sum of 512 at t1 and 512 again at t2 returns t1 both times.
    Clock::time_point lastProgress(Clock::time_point now)
    {
        curl_off_t sent = 0;
        curl_off_t received = 0;
        long headers = 0;
        curl_easy_getinfo(m_easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        curl_easy_getinfo(m_easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
        curl_easy_getinfo(m_easy, CURLINFO_HEADER_SIZE, &headers);
        // Header bytes count, so a reply whose headers are still arriving before any body byte is
        // not taken for a stall.
        const curl_off_t total = sent + received + headers;
        if (total != m_total) {
            m_total = total;
            m_last = now;
        }
        return m_last;
    }

private:
    CURL* m_easy;
    Clock::time_point m_last;
    // Starts at 0, so the first nonzero sum already counts as progress.
    curl_off_t m_total = 0;
};

// Takes messages off the multi handle's queue until the done message for this easy handle appears.
// It returns true with that result in *code, or false when the queue runs dry first.
bool takeFinished(CURLM* multi, CURL* easy, CURLcode* code)
{
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
            *code = msg->data.result;
            return true;
        }
    }
    return false;
}

TransferOutcome ended(TransferOutcome::End end, CURLcode code, const QString& error)
{
    TransferOutcome outcome;
    outcome.end = end;
    outcome.code = code;
    outcome.error = error;
    return outcome;
}

} // namespace

bool curlReady()
{
    // curl_global_init must run once before any other libcurl call and must
    // not race with itself; a function-local static gives both.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// The test is >=, so a limit of 5000 ms has passed at exactly 5000 ms elapsed. A limit of 0 never
// passes.
bool limitExceeded(Clock::time_point since, Clock::time_point now, int limitMs)
{
    return limitMs > 0 && now - since >= std::chrono::milliseconds(limitMs);
}

void trustCaFile(CURL* easy, const QString& caFile)
{
    // The system's CAs stay trusted through the CA folder libcurl was built
    // with; the file replaces only the bundle file.
    if (caFile.isEmpty())
        return;
    const QByteArray file = QFile::encodeName(caFile);
    // libcurl copies string options, so the local byte array may go out of scope after this call.
    curl_easy_setopt(easy, CURLOPT_CAINFO, file.constData());
}

QString secondsText(int ms)
{
    // QString::number drops trailing zeros: 300 gives "0.3 s" and 5000 gives "5 s".
    return QString::number(ms / 1000.0) + QStringLiteral(" s");
}

TransferOutcome runTransfer(CURLM* multi, CURL* easy, const TransferControl& control)
{
    using End = TransferOutcome::End;
    // A null handle here means the caller's handle creation failed; nothing is added to the multi
    // handle.
    if (!multi || !easy)
        return ended(End::NotRun, CURLE_FAILED_INIT,
                     QStringLiteral("transfer library not available"));
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
        return ended(End::NotRun, CURLE_FAILED_INIT, QStringLiteral("transfer could not start"));
    // Removing the handle is also what drops a cancelled or failed transfer.
    struct Attached
    {
        CURLM* multi;
        CURL* easy;
        // Runs on every return below, including the early ones for perform failure, limits and
        // cancel, so no path leaves the handle attached.
        ~Attached() { curl_multi_remove_handle(multi, easy); }
    } attached{multi, easy};

    // Taken after the handle is added; both the whole-transfer limit and the default stall clock
    // count from here.
    const auto start = Clock::now();
    ByteCountWatch byteCounts(easy, start);
    for (;;) {
        int running = 0;
        // Perform comes first, so a transfer that completes in the same pass a limit runs out is
        // still reported as finished.
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            return ended(End::NotRun, CURLE_FAILED_INIT, QStringLiteral("transfer failed"));
        CURLcode code = CURLE_OK;
        if (takeFinished(multi, easy, &code)) {
            if (code == CURLE_OK)
                return ended(End::Finished, code, QString());
            // The errno of the failed system call, or 0 when there was none; only the connect case
            // below uses it.
            long osErrno = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
            return ended(End::Finished, code, curlFailureText(code, osErrno));
        }

        const auto now = Clock::now();
        // The whole-transfer limit is checked before the stall limit, so when both have passed the
        // outcome is TimedOut.
        if (limitExceeded(start, now, control.timeoutMs))
            return ended(End::TimedOut, CURLE_OPERATION_TIMEDOUT,
                         QStringLiteral("not complete within ") + secondsText(control.timeoutMs));
        if (control.stallMs > 0) {
            // The caller's clock replaces the byte counts entirely. A nullopt from it skips the
            // stall test for this pass, and the byte watch is only consulted while a stall limit
            // is set.
            const std::optional<Clock::time_point> last =
                control.lastProgress ? control.lastProgress() : byteCounts.lastProgress(now);
            if (last && limitExceeded(*last, now, control.stallMs))
                return ended(End::Stalled, CURLE_OPERATION_TIMEDOUT,
                             QStringLiteral("no progress within ") + secondsText(control.stallMs));
        }

        // Returns early on socket activity, otherwise after passWaitMs.
        curl_multi_poll(multi, nullptr, 0, passWaitMs, nullptr);
        // A given yield replaces the Qt event pass rather than adding to it.
        if (control.yield)
            control.yield();
        else if (QCoreApplication::instance())
            QCoreApplication::processEvents();
        // Asked after the yield, so a cancel clicked during it ends the transfer in this same
        // pass.
        if (control.cancelled && control.cancelled())
            return ended(End::Cancelled, CURLE_ABORTED_BY_CALLBACK, QStringLiteral("cancelled"));
    }
}

QString curlFailureText(CURLcode code, long osErrno)
{
    switch (code) {
    case CURLE_OK:
        return {};
    case CURLE_COULDNT_CONNECT:
        // The errno only refines a failed connect; for example, ECONNREFUSED gives "connection
        // refused".
        if (osErrno == ECONNREFUSED)
            return QStringLiteral("connection refused");
        if (osErrno == EHOSTUNREACH || osErrno == ENETUNREACH)
            return QStringLiteral("server unreachable");
        return QStringLiteral("could not connect to the server");
    case CURLE_COULDNT_RESOLVE_HOST:
        return QStringLiteral("unknown server name");
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QStringLiteral("unknown proxy name");
    case CURLE_UNSUPPORTED_PROTOCOL:
        return QStringLiteral("unsupported kind of address");
    case CURLE_URL_MALFORMAT:
        return QStringLiteral("malformed address");
    case CURLE_TOO_MANY_REDIRECTS:
        return QStringLiteral("too many redirects");
    case CURLE_GOT_NOTHING:
        return QStringLiteral("connection closed without an answer");
    case CURLE_PARTIAL_FILE:
        return QStringLiteral("answer cut short");
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return QStringLiteral("connection broken");
    case CURLE_WEIRD_SERVER_REPLY:
        return QStringLiteral("the server's answer was not understood");
    case CURLE_PEER_FAILED_VERIFICATION:
        return QStringLiteral("server certificate not trusted");
    case CURLE_SSL_CONNECT_ERROR:
        return QStringLiteral("secure connection failed");
    case CURLE_OPERATION_TIMEDOUT:
        return QStringLiteral("time limit reached");
    case CURLE_LOGIN_DENIED:
        return QStringLiteral("login refused by the server");
    case CURLE_REMOTE_ACCESS_DENIED:
        return QStringLiteral("access denied by the server");
    case CURLE_UPLOAD_FAILED:
        return QStringLiteral("upload refused by the server");
    case CURLE_REMOTE_DISK_FULL:
        return QStringLiteral("the server's disk is full");
    case CURLE_READ_ERROR:
        return QStringLiteral("the data to send could not be read");
    case CURLE_ABORTED_BY_CALLBACK:
        return QStringLiteral("cancelled");
    default:
        // Codes without their own words fall back to libcurl's own description.
        return QString::fromLatin1(curl_easy_strerror(code));
    }
}

} // namespace platform
