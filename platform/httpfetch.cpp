#include "platform/httpfetch.h"

#include "platform/curltransfer.h"
#include "platform/settings.h"

#include <QFile>
#include <QUrl>
#include <chrono>
#include <curl/curl.h>
#include <limits>
#include <optional>
#include <utility>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

/// Where a redirect pointed, for the user to fix the address: without any
/// user name or password it may carry, and cut to a sensible length.
QString shownLocation(const QByteArray& location)
{
    if (location.isEmpty())
        return QStringLiteral("nowhere");
    const QUrl url = QUrl::fromEncoded(location);
    QString shown = url.isValid() ? url.adjusted(QUrl::RemoveUserInfo).toString()
                                  : QString::fromLatin1(location);
    for (QChar& c : shown) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char('?');
    }
    return shown.size() > 200 ? shown.left(200) + QStringLiteral("...") : shown;
}

bool isSchemeChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// The server probe is asked for by host and path alone; it must still go out
// as plain HTTP like every other lookup, not be guessed at by the library.
QByteArray withScheme(const QByteArray& url)
{
    const bool startsAlpha =
        !url.isEmpty() && ((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'));
    if (startsAlpha) {
        qsizetype i = 1;
        while (i < url.size() && isSchemeChar(url[i]))
            ++i;
        if (url.mid(i, 3) == "://")
            return url;
    }
    return QByteArrayLiteral("http://") + url;
}

// The library's generic words, except where an HTTP fetch can say more.
QString httpFailureText(CURLcode code, long osErrno)
{
    if (code == CURLE_UNSUPPORTED_PROTOCOL)
        return QStringLiteral("not an http or https address");
    if (code == CURLE_WEIRD_SERVER_REPLY)
        return QStringLiteral("not an HTTP answer");
    return curlFailureText(code, osErrno);
}

} // namespace

FetchLimits fetchLimitsFromSettings()
{
    FetchLimits limits;
    const auto positive = [](const char* key, qint64 fallback, qint64 max) {
        bool ok = false;
        const qint64 value = setting(QLatin1String(key)).toLongLong(&ok);
        if (!ok || value <= 0)
            return fallback;
        return std::min(value, max);
    };
    constexpr qint64 intMax = std::numeric_limits<int>::max();
    limits.timeoutMs = int(positive("FetchTimeoutMs", limits.timeoutMs, intMax));
    limits.stallMs = int(positive("FetchStallMs", limits.stallMs, intMax));
    limits.maxBodyBytes =
        positive("FetchMaxBytes", limits.maxBodyBytes, std::numeric_limits<qint64>::max());
    limits.caFile = textSetting(QStringLiteral("CaFile"));
    return limits;
}

void trustCaFile(void* easy, const QString& caFile)
{
    // The system's CAs stay trusted through the CA folder libcurl was built
    // with; the file replaces only the bundle file.
    if (caFile.isEmpty())
        return;
    const QByteArray file = QFile::encodeName(caFile);
    curl_easy_setopt(static_cast<CURL*>(easy), CURLOPT_CAINFO, file.constData());
}

struct HttpClient::Private
{
    FetchLimits limits;
    std::function<void()> yield;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    bool busy = false;

    // State of the fetch in progress, touched by libcurl's callbacks.
    FetchLimits active;
    QByteArray body;
    bool overflow = false;
    long unwanted = 0;      // a status whose body is never used
    QByteArray location;    // of a redirect
    bool connected = false; // a request went out on an open connection
    bool answered = false;  // a byte of the answer to that request came back
    Clock::time_point lastActivity;

    void begin(const FetchLimits& fetchLimits)
    {
        active = fetchLimits;
        body = QByteArray();
        overflow = false;
        unwanted = 0;
        location.clear();
        connected = false;
        answered = false;
        lastActivity = Clock::now();
    }

    void noteActivity()
    {
        answered = true;
        lastActivity = Clock::now();
    }

    long responseCode() const
    {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    QString timeLimitText() const
    {
        if (!connected) {
            const bool connectFirst =
                active.connectTimeoutMs > 0 &&
                (active.timeoutMs <= 0 || active.connectTimeoutMs < active.timeoutMs);
            return QStringLiteral("no connection within ") +
                   secondsText(connectFirst ? active.connectTimeoutMs : active.timeoutMs);
        }
        if (!answered)
            return QStringLiteral("no answer within ") + secondsText(active.timeoutMs);
        return QStringLiteral("answer not complete within ") + secondsText(active.timeoutMs);
    }

    QString stallText() const
    {
        if (!answered)
            return QStringLiteral("no answer within ") + secondsText(active.stallMs);
        return QStringLiteral("answer stalled");
    }

    QString oversizeText() const
    {
        return QStringLiteral("answer larger than %1 bytes").arg(active.maxBodyBytes);
    }

    static int onRequestReady(void* self, char*, char*, int, int)
    {
        auto* d = static_cast<Private*>(self);
        d->connected = true;
        d->answered = false;
        d->lastActivity = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* self)
    {
        auto* d = static_cast<Private*>(self);
        const size_t n = size * count;
        d->noteActivity();
        const QByteArray line = QByteArray(data, qsizetype(n)).trimmed();
        if (line.size() > 9 && qstrnicmp(line.constData(), "location:", 9) == 0)
            d->location = line.mid(9).trimmed();
        const bool headersEnd = line.isEmpty();
        if (!headersEnd)
            return n;
        const long code = d->responseCode();
        // A 404 page is read and dropped, so the connection stays usable for
        // the next lookup; the body of any other status but 200 is never
        // used, so the transfer ends here.
        if (code != 200 && code != 404 && code != 410) {
            d->unwanted = code;
            return 0;
        }
        return n;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self)
    {
        auto* d = static_cast<Private*>(self);
        const size_t n = size * count;
        d->noteActivity();
        if (d->active.maxBodyBytes > 0 &&
            qint64(n) > d->active.maxBodyBytes - qint64(d->body.size())) {
            d->overflow = true;
            return 0;
        }
        d->body.append(data, qsizetype(n));
        return n;
    }

    FetchResult finish(CURLcode code)
    {
        FetchResult result;
        result.httpStatus = responseCode();
        if (unwanted != 0) {
            result.error = QStringLiteral("HTTP status %1").arg(unwanted);
            if (unwanted >= 300 && unwanted < 400)
                result.error += QStringLiteral(", redirected to %1 (redirects are not followed)")
                                    .arg(shownLocation(location));
        } else if (overflow || code == CURLE_FILESIZE_EXCEEDED) {
            result.error = oversizeText();
        } else if (code == CURLE_OPERATION_TIMEDOUT) {
            result.error = timeLimitText();
        } else if (code == CURLE_UNSUPPORTED_PROTOCOL && connected) {
            // The library's word for a peer that answered without any HTTP
            // status line, such as a different service on the port.
            result.error = QStringLiteral("not an HTTP answer");
        } else if (code != CURLE_OK) {
            long osErrno = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
            result.error = httpFailureText(code, osErrno);
        } else if (result.httpStatus == 404 || result.httpStatus == 410) {
            result.status = FetchStatus::NotListed;
        } else {
            result.status = FetchStatus::Ok;
            result.body = std::exchange(body, QByteArray());
        }
        body = QByteArray();
        return result;
    }

    FetchResult failed(const QString& error)
    {
        FetchResult result;
        result.httpStatus = responseCode();
        result.error = error;
        body = QByteArray();
        return result;
    }
};

HttpClient::HttpClient(FetchLimits limits) : d(std::make_unique<Private>())
{
    d->limits = limits;
    if (!curlReady())
        return;
    d->multi = curl_multi_init();
    d->easy = curl_easy_init();
    if (!d->multi || !d->easy)
        return;
    CURL* easy = d->easy;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is an answer of its own: the lists are read where the
    // settings say, never where a server or something in between points.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Private::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, d.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Private::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, d.get());
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Private::onRequestReady);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, d.get());
    trustCaFile(easy, limits.caFile);
}

HttpClient::~HttpClient()
{
    if (d->easy)
        curl_easy_cleanup(d->easy);
    if (d->multi)
        curl_multi_cleanup(d->multi);
}

FetchResult HttpClient::fetch(const QByteArray& url, const std::function<bool()>& cancelled)
{
    if (d->busy) {
        FetchResult busy;
        busy.error = QStringLiteral("busy");
        return busy;
    }
    if (!d->multi || !d->easy) {
        FetchResult broken;
        broken.error = QStringLiteral("transfer library not available");
        return broken;
    }

    struct Busy
    {
        Private* d;
        explicit Busy(Private* p) : d(p) { d->busy = true; }
        ~Busy() { d->busy = false; }
    } busy(d.get());

    const FetchLimits& limits = d->limits;
    d->begin(limits);

    const QByteArray target = withScheme(url);
    CURL* easy = d->easy;
    curl_easy_setopt(easy, CURLOPT_URL, target.constData());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(std::max(limits.timeoutMs, 0)));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(std::max(limits.connectTimeoutMs, 0)));
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                     curl_off_t(std::max<qint64>(limits.maxBodyBytes, 0)));

    TransferControl control;
    // A copy, so that a yield that sets another one changes the next fetch
    // instead of destroying the function running now.
    control.yield = d->yield;
    control.cancelled = cancelled;
    control.timeoutMs = limits.timeoutMs;
    control.stallMs = limits.stallMs;
    // Only an answer that has started can stall: connecting has its own limit.
    control.lastProgress = [p = d.get()]() -> std::optional<std::chrono::steady_clock::time_point> {
        if (!p->connected)
            return std::nullopt;
        return p->lastActivity;
    };
    const TransferOutcome outcome = runTransfer(d->multi, easy, control);
    switch (outcome.end) {
    case TransferOutcome::End::Finished:
        return d->finish(outcome.code);
    case TransferOutcome::End::TimedOut:
        return d->failed(d->timeLimitText());
    case TransferOutcome::End::Stalled:
        return d->failed(d->stallText());
    case TransferOutcome::End::Cancelled: {
        d->body = QByteArray();
        FetchResult result;
        result.status = FetchStatus::Cancelled;
        return result;
    }
    case TransferOutcome::End::NotRun:
        break;
    }
    return d->failed(outcome.error);
}

bool HttpClient::stillExecuting() const
{
    return d->busy;
}

void HttpClient::setYield(std::function<void()> yield)
{
    d->yield = std::move(yield);
}

} // namespace platform
