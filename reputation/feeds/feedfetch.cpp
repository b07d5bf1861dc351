/*
 * Downloads one feed with a libcurl easy handle. fetchFeed sets the options, runs the transfer
 * synchronously and turns the result into a FeedAnswer. During the transfer, writeBody receives a
 * shared Download record, passes each piece to the sink, counts bytes against the bound and feeds
 * the SHA-256. The response status and validators are read back only after the transfer ends.
 * Deleters free the handle and the header list on every return path.
 */
#include "reputation/feeds/feedfetch.h"

#include "platform/curltransfer.h"

#include <QCryptographicHash>
#include <QUrl>
#include <curl/curl.h>
#include <memory>

namespace reputation {

namespace {

struct EasyDeleter
{
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter
{
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the write callback shares with the download.
struct Download
{
    CURL* easy = nullptr;
    const FeedSink* sink = nullptr;
    qint64 maxBytes = 0;
    bool http = false;
    qint64 bytes = 0;
    bool tooLarge = false;
    bool sinkFailed = false;
    QCryptographicHash hash{QCryptographicHash::Sha256};
};

size_t writeBody(char* data, size_t size, size_t count, void* user)
{
    auto* download = static_cast<Download*>(user);
    const size_t n = size * count;
    // A body with any status other than 200 is consumed without reaching the sink. Returning n
    // keeps libcurl going instead of failing the transfer.
    if (download->http) {
        // An error page is not the feed.
        long status = 0;
        curl_easy_getinfo(download->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200)
            return n;
    }
    // Returning 0 makes libcurl stop with a write error, and the flag tells fetchFeed why. With
    // maxBytes 100 and 90 bytes kept, a 20-byte piece sets the flag and nothing of it is kept.
    if (download->bytes + qint64(n) > download->maxBytes) {
        download->tooLarge = true;
        return 0;
    }
    // The sink runs before counting and hashing, so bytes and hash cover only what the sink
    // accepted.
    if (!(*download->sink)(data, qint64(n))) {
        download->sinkFailed = true;
        return 0;
    }
    download->bytes += qint64(n);
    download->hash.addData(QByteArrayView(data, qsizetype(n)));
    return n;
}

// A validator as the last answer gave it, when it can go back in a header.
QByteArray validator(CURL* easy, const char* name)
{
    curl_header* header = nullptr;
    // Request -1 picks the last request, so after redirects the header comes from the final
    // answer.
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header)
        return {};
    const QByteArray value = QByteArray(header->value).trimmed();
    // Empty values, values over 1024 bytes and values with any non-printable byte are dropped, so
    // what is kept can go back as one header line.
    if (value.isEmpty() || value.size() > 1024)
        return {};
    for (const char c : value) {
        if (c < 0x20 || c > 0x7e)
            return {};
    }
    return value;
}

QString sizeText(qint64 bytes)
{
    return QStringLiteral("%1 bytes").arg(bytes);
}

} // namespace

FeedAnswer fetchFeed(const FeedRequest& request, const FeedSink& sink)
{
    FeedAnswer answer;
    if (!platform::curlReady()) {
        answer.error = QStringLiteral("libcurl could not be set up");
        return answer;
    }
    const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        answer.error = QStringLiteral("libcurl could not be set up");
        return answer;
    }
    const QString scheme = QUrl(QString::fromUtf8(request.url)).scheme().toLower();
    Download download;
    download.easy = easy.get();
    download.sink = &sink;
    download.maxBytes = request.maxBytes;
    download.http = scheme != QStringLiteral("file");

    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, request.url.constData());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https,file");
    // Redirects may reach only http and https, so a redirect never leads to a local file.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, long(request.maxRedirects));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(request.connectTimeoutMs));
    // Less than one byte a second for the stall time, in whole seconds.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The stall time is rounded up to whole seconds: 60000 ms gives 60, 1500 ms gives 2, and 0
    // still gives 1.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, long(std::max(1, (request.stallMs + 999) / 1000)));
    // This refuses a body whose announced length is too large. writeBody enforces the same bound
    // when no length is announced.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(request.maxBytes));
    curl_easy_setopt(e, CURLOPT_USERAGENT, "ovrel-update/" OVREL_VERSION);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &download);
    // The header list must outlive curl_easy_perform, so it is owned here until fetchFeed returns.
    std::unique_ptr<curl_slist, ListDeleter> headers;
    if (download.http) {
        curl_slist* list = nullptr;
        if (!request.etag.isEmpty())
            list = curl_slist_append(list, ("If-None-Match: " + request.etag).constData());
        if (!request.lastModified.isEmpty())
            list =
                curl_slist_append(list, ("If-Modified-Since: " + request.lastModified).constData());
        headers.reset(list);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    }

    const CURLcode code = curl_easy_perform(e);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.httpStatus);
    // The size check comes first because writeBody's refusal would otherwise surface as a generic
    // write failure from curl.
    if (download.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        answer.error = QStringLiteral("the body is larger than its bound of %1")
                           .arg(sizeText(request.maxBytes));
        return answer;
    }
    if (download.sinkFailed) {
        answer.error = QStringLiteral("the body could not be kept");
        return answer;
    }
    if (code != CURLE_OK) {
        long osErrno = 0;
        curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
        answer.error = platform::curlFailureText(code, osErrno);
        return answer;
    }
    if (download.http) {
        // Validators are read before the status is branched on, so a 304 answer carries them too.
        answer.etag = validator(e, "ETag");
        answer.lastModified = validator(e, "Last-Modified");
        if (answer.httpStatus == 304) {
            answer.outcome = FeedAnswer::Outcome::NotModified;
            return answer;
        }
        if (answer.httpStatus != 200) {
            answer.error = QStringLiteral("the server answered %1").arg(answer.httpStatus);
            return answer;
        }
    }
    answer.outcome = FeedAnswer::Outcome::Body;
    answer.bytes = download.bytes;
    // This is the hash of exactly the bytes the sink took, in lower-case hexadecimal.
    answer.sha256 = download.hash.result().toHex();
    return answer;
}

QByteArray publishedSha256(const QByteArray& body)
{
    // simplified() turns whitespace and line ends into single spaces, so "HEX  name\n" gives HEX
    // as the first word. Upper-case digits are lowered; an empty body gives an empty first word
    // and so an empty result.
    const QList<QByteArray> words = body.simplified().split(' ');
    const QByteArray first = words.isEmpty() ? QByteArray() : words.constFirst().toLower();
    if (first.size() != 64)
        return {};
    for (const char c : first) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return {};
    }
    return first;
}

} // namespace reputation
