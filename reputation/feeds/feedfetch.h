#pragma once

// One feed download with libcurl: a conditional GET over http or https, or a
// read of a file:// address, streamed to a sink with a bound on its size.
// Unlike platform::HttpClient (one lookup's answer in memory, no redirect)
// a feed is large, is kept on disk and is often published behind a
// redirect to a download host.

#include <QByteArray>
#include <QString>
#include <functional>

namespace reputation {

struct FeedRequest
{
    /// http://, https:// or file://; redirects are followed only to http
    /// and https, at most `maxRedirects` of them.
    QByteArray url;
    /// Sent as If-None-Match and If-Modified-Since when not empty (http
    /// and https only): the validators of the copy kept from before.
    QByteArray etag;
    QByteArray lastModified;
    /// A longer body is refused, whether its length is announced or not.
    qint64 maxBytes = 0;
    int connectTimeoutMs = 30000;
    /// No byte for this long ends the download.
    int stallMs = 60000;
    int maxRedirects = 5;
};

struct FeedAnswer
{
    enum class Outcome
    {
        Body,        // the whole body went to the sink
        NotModified, // 304: the copy kept from before is current
        Failed,      // see `error`; what went to the sink must be thrown away
    };
    Outcome outcome = Outcome::Failed;
    long httpStatus = 0; // of the last answer; 0 for file:// and when none came
    qint64 bytes = 0;
    /// The SHA-256 of the body, lower-case hexadecimal.
    QByteArray sha256;
    /// The validators of the answer, when it gave them in a form that can
    /// be sent back (printable, one line, at most 1 KiB).
    QByteArray etag;
    QByteArray lastModified;
    /// Plain words; never holds the address (it may carry a password).
    QString error;
};

/// Gives each piece of the body; false when it could not be kept, which
/// ends the download.
using FeedSink = std::function<bool(const char* data, qint64 size)>;

/// Downloads `request.url` into `sink`. Only a 200 answer (or a file read)
/// gives the sink anything; every other status but 304 is a failure naming
/// it.
FeedAnswer fetchFeed(const FeedRequest& request, const FeedSink& sink);

/// The first word of a published checksum file ("HEX  name" as sha256sum
/// writes it), in lower case, when it is a SHA-256 digest (64 hexadecimal
/// digits); empty otherwise.
QByteArray publishedSha256(const QByteArray& body);

} // namespace reputation
