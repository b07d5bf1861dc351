#include "platform/httptransfer.h"

#include "platform/curltransfer.h"

#include <QUrl>
#include <utility>

namespace platform {

namespace {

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

HttpTransfer::HttpTransfer(const FetchLimits& limits) : m_limits(limits)
{
    if (!curlReady())
        return;
    m_easy = curl_easy_init();
    if (!m_easy)
        return;
    CURL* easy = m_easy;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is an answer of its own: the lists are read where the
    // settings say, never where a server or something in between points.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpTransfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpTransfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &HttpTransfer::onRequestReady);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(std::max(limits.timeoutMs, 0)));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(std::max(limits.connectTimeoutMs, 0)));
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                     curl_off_t(std::max<qint64>(limits.maxBodyBytes, 0)));
    trustCaFile(easy, limits.caFile);
}

HttpTransfer::~HttpTransfer()
{
    if (m_easy)
        curl_easy_cleanup(m_easy);
}

void HttpTransfer::prepare(const QByteArray& url)
{
    m_body = QByteArray();
    m_overflow = false;
    m_unwanted = 0;
    m_location.clear();
    m_connected = false;
    m_answered = false;
    m_lastActivity = Clock::now();
    const QByteArray target = withScheme(url);
    curl_easy_setopt(m_easy, CURLOPT_URL, target.constData());
}

void HttpTransfer::noteActivity()
{
    m_answered = true;
    m_lastActivity = Clock::now();
}

long HttpTransfer::responseCode() const
{
    long code = 0;
    if (m_easy)
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

std::optional<HttpTransfer::Clock::time_point> HttpTransfer::lastProgress() const
{
    // Only an answer that has started can stall: connecting has its own limit.
    if (!m_connected)
        return std::nullopt;
    return m_lastActivity;
}

QString HttpTransfer::timeLimitText() const
{
    if (!m_connected) {
        const bool connectFirst =
            m_limits.connectTimeoutMs > 0 &&
            (m_limits.timeoutMs <= 0 || m_limits.connectTimeoutMs < m_limits.timeoutMs);
        return QStringLiteral("no connection within ") +
               secondsText(connectFirst ? m_limits.connectTimeoutMs : m_limits.timeoutMs);
    }
    if (!m_answered)
        return QStringLiteral("no answer within ") + secondsText(m_limits.timeoutMs);
    return QStringLiteral("answer not complete within ") + secondsText(m_limits.timeoutMs);
}

QString HttpTransfer::stallText() const
{
    if (!m_answered)
        return QStringLiteral("no answer within ") + secondsText(m_limits.stallMs);
    return QStringLiteral("answer stalled");
}

int HttpTransfer::onRequestReady(void* self, char*, char*, int, int)
{
    auto* t = static_cast<HttpTransfer*>(self);
    t->m_connected = true;
    t->m_answered = false;
    t->m_lastActivity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

size_t HttpTransfer::onHeader(char* data, size_t size, size_t count, void* self)
{
    auto* t = static_cast<HttpTransfer*>(self);
    const size_t n = size * count;
    t->noteActivity();
    const QByteArray line = QByteArray(data, qsizetype(n)).trimmed();
    if (line.size() > 9 && qstrnicmp(line.constData(), "location:", 9) == 0)
        t->m_location = line.mid(9).trimmed();
    const bool headersEnd = line.isEmpty();
    if (!headersEnd)
        return n;
    const long code = t->responseCode();
    // A 404 page is read and dropped, so the connection stays usable for
    // the next lookup; the body of any other status but 200 is never used,
    // so the transfer ends here.
    if (code != 200 && code != 404 && code != 410) {
        t->m_unwanted = code;
        return 0;
    }
    return n;
}

size_t HttpTransfer::onBody(char* data, size_t size, size_t count, void* self)
{
    auto* t = static_cast<HttpTransfer*>(self);
    const size_t n = size * count;
    t->noteActivity();
    if (t->m_limits.maxBodyBytes > 0 &&
        qint64(n) > t->m_limits.maxBodyBytes - qint64(t->m_body.size())) {
        t->m_overflow = true;
        return 0;
    }
    t->m_body.append(data, qsizetype(n));
    return n;
}

bool HttpTransfer::refusedWithItsConnection(CURLcode code) const
{
    switch (code) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        break;
    default:
        return false;
    }
    long connects = 0;
    return !m_answered && m_easy &&
           curl_easy_getinfo(m_easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0;
}

FetchResult HttpTransfer::finish(CURLcode code)
{
    FetchResult result;
    result.httpStatus = responseCode();
    long version = 0;
    if (m_easy && curl_easy_getinfo(m_easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK)
        result.multiplexed = version >= CURL_HTTP_VERSION_2_0;
    curl_off_t sent = 0;
    curl_off_t answered = 0;
    if (m_easy && curl_easy_getinfo(m_easy, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK &&
        curl_easy_getinfo(m_easy, CURLINFO_STARTTRANSFER_TIME_T, &answered) == CURLE_OK &&
        answered > sent)
        result.roundTripUs = qint64(answered - sent);
    if (m_unwanted != 0) {
        result.error = QStringLiteral("HTTP status %1").arg(m_unwanted);
        if (m_unwanted >= 300 && m_unwanted < 400)
            result.error += QStringLiteral(", redirected to %1 (redirects are not followed)")
                                .arg(shownLocation(m_location));
    } else if (m_overflow || code == CURLE_FILESIZE_EXCEEDED) {
        result.error = QStringLiteral("answer larger than %1 bytes").arg(m_limits.maxBodyBytes);
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
        result.error = timeLimitText();
    } else if (code == CURLE_UNSUPPORTED_PROTOCOL && m_connected) {
        // The library's word for a peer that answered without any HTTP
        // status line, such as a different service on the port.
        result.error = QStringLiteral("not an HTTP answer");
    } else if (code != CURLE_OK) {
        long osErrno = 0;
        curl_easy_getinfo(m_easy, CURLINFO_OS_ERRNO, &osErrno);
        result.error = httpFailureText(code, osErrno);
    } else if (result.httpStatus == 404 || result.httpStatus == 410) {
        result.status = FetchStatus::NotListed;
    } else {
        result.status = FetchStatus::Ok;
        result.body = std::exchange(m_body, QByteArray());
    }
    m_body = QByteArray();
    return result;
}

FetchResult HttpTransfer::failed(const QString& error)
{
    FetchResult result;
    result.httpStatus = responseCode();
    result.error = error;
    m_body = QByteArray();
    return result;
}

} // namespace platform
