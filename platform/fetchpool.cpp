#include "platform/fetchpool.h"

#include "platform/curltransfer.h"
#include "platform/httptransfer.h"
#include "platform/localfetch.h"
#include "platform/settings.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long the transfer thread sleeps at most when nothing happens on its
// sockets; a submit or a cancel wakes it at once.
constexpr int idleWaitMs = 50;

// How often one request is sent again after its connection ended without
// answering it, at most: should a server end every connection so, the
// request fails in the end like any other.
constexpr int MaxResent = 8;

} // namespace

struct FetchPool::Private
{
    struct Request
    {
        quint64 tag = 0;
        QByteArray url;
        int resent = 0; // after its connection ended without answering it
    };
    struct Slot
    {
        std::unique_ptr<HttpTransfer> transfer;
        bool busy = false;
        Request request;
        Clock::time_point start;
    };

    FetchLimits limits;
    CURLM* multi = nullptr;
    std::vector<Slot> slots;

    // Shared with the transfer thread, under `lock`.
    mutable std::mutex lock;
    std::condition_variable changed;
    std::deque<Request> queue;
    QList<Finished> finished;
    int outstanding = 0;
    quint64 cancelRequested = 0;
    quint64 cancelDone = 0;
    bool stopping = false;
    bool waiting = false; // the transfer thread waits on its sockets
    bool woken = false;   // and has been told to stop waiting

    std::thread worker;

    void run();
    void startQueued();
    void dropRunning();
    void complete(Slot& slot, FetchResult result);
    /// Sends the slot's request again, first in the queue, when its
    /// connection ended before answering it: a server that ends its
    /// connections after so many requests (nginx's keepalive_requests
    /// sends an HTTP/2 GOAWAY) has refused it, not failed it.
    bool resend(Slot& slot, CURLcode code);
};

void FetchPool::Private::startQueued()
{
    for (Slot& slot : slots) {
        if (slot.busy)
            continue;
        if (queue.empty())
            return;
        Request request = std::move(queue.front());
        queue.pop_front();
        slot.transfer->prepare(request.url);
        if (curl_multi_add_handle(multi, slot.transfer->easy()) != CURLM_OK) {
            FetchResult broken;
            broken.error = QStringLiteral("transfer could not start");
            finished.append({request.tag, broken});
            changed.notify_all();
            continue;
        }
        slot.busy = true;
        slot.request = std::move(request);
        slot.start = Clock::now();
    }
}

void FetchPool::Private::dropRunning()
{
    // Removing a running transfer closes its connection: nothing more of it
    // goes out or is waited for.
    for (Slot& slot : slots) {
        if (!slot.busy)
            continue;
        curl_multi_remove_handle(multi, slot.transfer->easy());
        slot.transfer->failed(QString());
        slot.busy = false;
    }
}

void FetchPool::Private::complete(Slot& slot, FetchResult result)
{
    curl_multi_remove_handle(multi, slot.transfer->easy());
    slot.busy = false;
    std::lock_guard<std::mutex> guard(lock);
    finished.append({slot.request.tag, std::move(result)});
    changed.notify_all();
}

bool FetchPool::Private::resend(Slot& slot, CURLcode code)
{
    if (!slot.transfer->refusedWithItsConnection(code) || slot.request.resent >= MaxResent)
        return false;
    curl_multi_remove_handle(multi, slot.transfer->easy());
    slot.busy = false;
    ++slot.request.resent;
    std::lock_guard<std::mutex> guard(lock);
    queue.push_front(std::move(slot.request));
    return true;
}

void FetchPool::Private::run()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopping) {
                dropRunning();
                return;
            }
            if (cancelDone != cancelRequested) {
                dropRunning();
                cancelDone = cancelRequested;
                changed.notify_all();
            }
            startQueued();
        }

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            for (Slot& slot : slots) {
                if (slot.busy && slot.transfer->easy() == msg->easy_handle) {
                    const CURLcode code = msg->data.result;
                    if (!resend(slot, code))
                        complete(slot, slot.transfer->finish(code));
                    break;
                }
            }
        }

        // The same limits as a single fetch: the whole transfer, and an
        // answer that stops coming.
        const auto now = Clock::now();
        for (Slot& slot : slots) {
            if (!slot.busy)
                continue;
            HttpTransfer& t = *slot.transfer;
            if (limitExceeded(slot.start, now, limits.timeoutMs)) {
                complete(slot, t.failed(t.timeLimitText()));
                continue;
            }
            const auto last = t.lastProgress();
            if (limits.stallMs > 0 && last && limitExceeded(*last, now, limits.stallMs))
                complete(slot, t.failed(t.stallText()));
        }

        // A place freed while fetches wait in the queue: start them now
        // rather than after the next wait. Otherwise wait, and let a submit
        // wake the wait once (not once per fetch).
        bool startable = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!queue.empty()) {
                for (const Slot& slot : slots)
                    startable = startable || !slot.busy;
            }
            waiting = !startable;
            woken = false;
        }
        if (!startable) {
            curl_multi_poll(multi, nullptr, 0, idleWaitMs, nullptr);
            std::lock_guard<std::mutex> guard(lock);
            waiting = false;
        }
    }
}

FetchPool::FetchPool(const FetchLimits& limits, int connections, int streams)
    : d(std::make_unique<Private>())
{
    d->limits = limits;
    const int parallel = std::max(connections, 1);
    streams = std::max(streams, 1);
    for (int i = 0; i < parallel * streams; ++i) {
        Private::Slot slot;
        slot.transfer = std::make_unique<HttpTransfer>(limits);
        if (!slot.transfer->valid())
            break;
        // Several lookups may share one HTTP/2 connection: a new one waits
        // to learn whether the first can carry it before opening another.
        // Not on an HTTP/1.1 server, where every lookup would wait for the
        // first answer of the first connection, however slow.
        if (streams > 1)
            curl_easy_setopt(slot.transfer->easy(), CURLOPT_PIPEWAIT, 1L);
        d->slots.push_back(std::move(slot));
    }
    if (d->slots.empty())
        return;
    d->multi = curl_multi_init();
    if (!d->multi)
        return;
    curl_multi_setopt(d->multi, CURLMOPT_MAX_HOST_CONNECTIONS, long(parallel));
    curl_multi_setopt(d->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, long(parallel));
    // Every connection stays open between lookups; the library's own cache
    // size follows the handles attached at the moment, which come and go.
    curl_multi_setopt(d->multi, CURLMOPT_MAXCONNECTS, long(parallel));
    curl_multi_setopt(d->multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(d->multi, CURLMOPT_MAX_CONCURRENT_STREAMS, long(streams));
    d->worker = std::thread([p = d.get()] { p->run(); });
}

FetchPool::~FetchPool()
{
    if (d->worker.joinable()) {
        {
            std::lock_guard<std::mutex> guard(d->lock);
            d->stopping = true;
        }
        curl_multi_wakeup(d->multi);
        d->worker.join();
    }
    // The easy handles go before the multi handle that held them.
    d->slots.clear();
    if (d->multi)
        curl_multi_cleanup(d->multi);
}

void FetchPool::submit(quint64 tag, const QByteArray& url, bool urgent)
{
    if (isFileUrl(url)) {
        // A local file is read here, outside the lock: a bounded read of a
        // regular file, no transfer to wait for.
        FetchResult result = fetchLocalFile(url, d->limits.maxBodyBytes);
        std::lock_guard<std::mutex> guard(d->lock);
        ++d->outstanding;
        d->finished.append({tag, std::move(result)});
        d->changed.notify_all();
        return;
    }
    std::lock_guard<std::mutex> guard(d->lock);
    ++d->outstanding;
    if (!d->worker.joinable()) {
        FetchResult broken;
        broken.error = QStringLiteral("transfer library not available");
        d->finished.append({tag, broken});
        return;
    }
    if (urgent)
        d->queue.push_front({tag, url});
    else
        d->queue.push_back({tag, url});
    // Woken for a batch, not for every fetch: while the caller is busy
    // between submits, one wake-up per batch is enough to keep every place
    // in use. An urgent fetch is started at once.
    const bool batch = d->queue.size() >= d->slots.size();
    if (d->waiting && !d->woken && (urgent || batch)) {
        d->woken = true;
        curl_multi_wakeup(d->multi);
    }
}

void FetchPool::flush()
{
    std::lock_guard<std::mutex> guard(d->lock);
    if (d->waiting && !d->woken && !d->queue.empty()) {
        d->woken = true;
        curl_multi_wakeup(d->multi);
    }
}

QList<FetchPool::Finished> FetchPool::takeFinished()
{
    std::lock_guard<std::mutex> guard(d->lock);
    QList<Finished> taken = std::move(d->finished);
    d->finished.clear();
    d->outstanding -= int(taken.size());
    return taken;
}

bool FetchPool::waitForFinished(int ms)
{
    std::unique_lock<std::mutex> guard(d->lock);
    return d->changed.wait_for(guard, std::chrono::milliseconds(ms),
                               [this] { return !d->finished.isEmpty(); });
}

void FetchPool::cancelAll()
{
    std::unique_lock<std::mutex> guard(d->lock);
    d->queue.clear();
    d->finished.clear();
    d->outstanding = 0;
    if (!d->worker.joinable())
        return;
    const quint64 wanted = ++d->cancelRequested;
    curl_multi_wakeup(d->multi);
    d->changed.wait(guard, [&] { return d->cancelDone >= wanted; });
    // A transfer that ended while the cancel was on its way is dropped too.
    d->finished.clear();
}

int FetchPool::outstanding() const
{
    std::lock_guard<std::mutex> guard(d->lock);
    return d->outstanding;
}

int lookupConnections(qint64 roundTripUs, bool multiplexed)
{
    constexpr int perStep = 16;
    constexpr qint64 stepUs = 2500;
    constexpr int most = 256;
    bool ok = false;
    const int value = setting(Setting::LookupConnections).toInt(&ok);
    if (ok && value > 0)
        return std::min(value, most);
    if (multiplexed)
        return perStep;
    const qint64 steps = std::max<qint64>(1, (roundTripUs + stepUs - 1) / stepUs);
    return int(std::min<qint64>(perStep * steps, most));
}

} // namespace platform
