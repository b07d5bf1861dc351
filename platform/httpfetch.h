#pragma once

#include "platform/settings.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>

namespace platform {

/// Bounds on one fetch. A value of 0 or less switches that bound off.
struct FetchLimits
{
    // the whole request, redirects included
    int timeoutMs = int(settingDefault(Setting::FetchTimeoutMs));
    int connectTimeoutMs = 10000;
    // no byte from a connected server for this long
    int stallMs = int(settingDefault(Setting::FetchStallMs));
    qint64 maxBodyBytes = settingDefault(Setting::FetchMaxBytes);
    /// A CA certificate file (PEM) trusted besides the system's CAs; empty
    /// for the system's alone.
    QString caFile;
};

/// The limits from settings.ini in the working directory ([General] keys
/// FetchTimeoutMs, FetchStallMs, FetchMaxBytes, CaFile). A missing,
/// non-numeric or non-positive value keeps its default.
FetchLimits fetchLimitsFromSettings();

enum class FetchStatus
{
    Ok,        // 200: the body is the answer
    Cancelled, // the caller's cancel ended the wait
    Failed,    // no answer that can be used: see FetchResult::error
    NotListed  // 404 or 410: the resource does not exist, whatever the page says
};

struct FetchResult
{
    FetchStatus status = FetchStatus::Failed;
    QByteArray body;     // only for Ok
    long httpStatus = 0; // of the last answer, 0 when none came
    QString error;       // plain words for the user when Failed; never holds the URL
    /// The answer came over HTTP/2 or later: the connection can carry many
    /// requests at once.
    bool multiplexed = false;
    /// From the request's last byte sent to its answer's first byte, in
    /// microseconds (0 when no answer came): the server's distance and its
    /// work, without the time taken to connect.
    qint64 roundTripUs = 0;
};

/// The HTTP side of a window's internet-transfer component: one synchronous
/// GET at a time, driven from the calling thread. The connection to the
/// server stays open between fetches.
class HttpClient
{
public:
    explicit HttpClient(FetchLimits limits = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    /// GETs url (http:// or https://; a URL without a scheme is http://). A
    /// file:// address is read from the local folder instead, as
    /// fetchLocalFile() (platform/localfetch.h) says, with no wait.
    /// While waiting it yields about every 20 ms and then asks `cancelled`;
    /// when that says true the transfer is dropped and the result is
    /// Cancelled at once.
    ///
    /// Ok: the server answered 200, and the body is its whole answer.
    /// NotListed: it answered 404 or 410. Failed: every other answer (1xx,
    /// 204, any redirect, which is never followed and whose Location the
    /// error names, 401, 403, 429, other 4xx, 5xx), no connection, no answer,
    /// a stalled, cut-short or oversized answer, or a fetch asked for while
    /// another one runs ("busy"). Nothing but a 200 ever gives a body.
    ///
    /// The client must outlive the call, so neither the yield nor `cancelled`
    /// may destroy it.
    FetchResult fetch(const QByteArray& url, const std::function<bool()>& cancelled = {});

    /// The bounds every fetch of this client keeps.
    const FetchLimits& limits() const;

    /// True while fetch() runs, also when asked from inside its yield.
    bool stillExecuting() const;

    /// What fetch() calls once per pass of its wait. The default, also
    /// restored by an empty function, lets the application's pending events
    /// be processed when a QCoreApplication exists, and does nothing
    /// otherwise.
    void setYield(std::function<void()> yield);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace platform
