/*
 * Builds fetch limits from settings and runs one synchronous HTTP GET at a time through one
 * reusable HttpTransfer and a private multi handle. fetch() refuses reentry, reads file URLs
 * directly, hands the transfer to runTransfer() with the limits and a copied yield, then maps the
 * outcome to a FetchResult.
 */
#include "platform/httpfetch.h"

#include "platform/curltransfer.h"
#include "platform/httptransfer.h"
#include "platform/localfetch.h"
#include "platform/settings.h"

#include <curl/curl.h>
#include <limits>
#include <utility>

namespace platform {

FetchLimits fetchLimitsFromSettings()
{
    FetchLimits limits;
    constexpr qint64 intMax = std::numeric_limits<int>::max();
    limits.timeoutMs = int(positiveSetting(Setting::FetchTimeoutMs, intMax));
    limits.stallMs = int(positiveSetting(Setting::FetchStallMs, intMax));
    limits.maxBodyBytes =
        positiveSetting(Setting::FetchMaxBytes, std::numeric_limits<qint64>::max());
    limits.caFile = textSetting(Setting::CaFile);
    return limits;
}

struct HttpClient::Private
{
    explicit Private(const FetchLimits& limits) : transfer(limits) {}

    HttpTransfer transfer;
    std::function<void()> yield;
    CURLM* multi = nullptr;
    bool busy = false;
};

HttpClient::HttpClient(FetchLimits limits) : d(std::make_unique<Private>(limits))
{
    // Without a valid easy handle the multi handle is never made, and fetch() then reports the
    // library unavailable; file URLs still work.
    if (d->transfer.valid())
        d->multi = curl_multi_init();
}

HttpClient::~HttpClient()
{
    if (d->multi)
        curl_multi_cleanup(d->multi);
}

FetchResult HttpClient::fetch(const QByteArray& url, const std::function<bool()>& cancelled)
{
    // A fetch started from inside the yield or cancel callback of a running one lands here, since
    // both would share the one transfer.
    if (d->busy) {
        FetchResult busy;
        busy.error = QStringLiteral("busy");
        return busy;
    }
    // A local tree is read at once: there is nothing to wait for.
    if (isFileUrl(url))
        return fetchLocalFile(url, d->transfer.limits().maxBodyBytes);
    if (!d->multi || !d->transfer.valid()) {
        FetchResult broken;
        broken.error = QStringLiteral("transfer library not available");
        return broken;
    }

    // Sets busy for the rest of the call and clears it on every way out, including stack unwinding
    // from a throwing callback.
    struct Busy
    {
        Private* d;
        explicit Busy(Private* p) : d(p) { d->busy = true; }
        ~Busy() { d->busy = false; }
    } busy(d.get());

    HttpTransfer& transfer = d->transfer;
    const FetchLimits& limits = transfer.limits();
    transfer.prepare(url);

    TransferControl control;
    // A copy, so that a yield that sets another one changes the next fetch
    // instead of destroying the function running now.
    control.yield = d->yield;
    control.cancelled = cancelled;
    control.timeoutMs = limits.timeoutMs;
    control.stallMs = limits.stallMs;
    // Stall checks read the progress time live; it stays empty until the request has gone out.
    control.lastProgress = [&transfer] { return transfer.lastProgress(); };
    const TransferOutcome outcome = runTransfer(d->multi, transfer.easy(), control);
    switch (outcome.end) {
    case TransferOutcome::End::Finished:
        return transfer.finish(outcome.code);
    case TransferOutcome::End::TimedOut:
        return transfer.failed(transfer.timeLimitText());
    case TransferOutcome::End::Stalled:
        return transfer.failed(transfer.stallText());
    // failed() is called only to clear the transfer's body; its result is replaced by a bare
    // Cancelled with no error or HTTP status.
    case TransferOutcome::End::Cancelled: {
        transfer.failed(QString());
        FetchResult result;
        result.status = FetchStatus::Cancelled;
        return result;
    }
    // NotRun falls through to a failure carrying the outcome's own error text.
    case TransferOutcome::End::NotRun:
        break;
    }
    return transfer.failed(outcome.error);
}

const FetchLimits& HttpClient::limits() const
{
    return d->transfer.limits();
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
