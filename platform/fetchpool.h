#pragma once

// Many HTTP GETs at once, on a thread of their own: a small pool of
// keep-alive connections to the server (or one connection carrying many
// streams where the server speaks HTTP/2). The caller submits addresses with
// a tag of its own and takes the results as they finish; every answer is
// judged exactly as HttpClient judges it. A file:// address is read from the
// local folder at once, during submit() (platform/localfetch.h); its result
// is taken as any other.

#include "platform/httpfetch.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>
#include <memory>

namespace platform {

class FetchPool
{
public:
    struct Finished
    {
        quint64 tag = 0;
        FetchResult result;
    };

    /// `connections`: the most connections open; `streams`: the requests
    /// one connection carries at once where the server speaks HTTP/2 (on an
    /// HTTP/1.1 server keep it 1: more would only wait for a connection,
    /// their time limit running).
    FetchPool(const FetchLimits& limits, int connections, int streams = 1);
    /// Drops whatever still runs.
    ~FetchPool();
    FetchPool(const FetchPool&) = delete;
    FetchPool& operator=(const FetchPool&) = delete;

    /// Queues a GET of url. An urgent one goes before everything queued and
    /// starts as soon as a place is free; the others may wait for a batch to
    /// gather, at most a few tens of milliseconds, or for flush().
    void submit(quint64 tag, const QByteArray& url, bool urgent = false);
    /// Starts what is queued without waiting for a batch to gather.
    void flush();
    /// The fetches finished since the last call, in the order they finished.
    QList<Finished> takeFinished();
    /// Waits up to `ms` for a fetch to finish; true when results are waiting.
    bool waitForFinished(int ms);
    /// Drops every queued fetch, every transfer in flight and every result
    /// not taken yet, and returns once the transfers are gone: nothing more
    /// goes to the server for them. Fetches submitted later run as usual.
    void cancelAll();
    /// Fetches submitted whose results have not been taken yet.
    int outstanding() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

/// How many connections the lookups open: the setting LookupConnections in
/// [General] when it is set (1 to 256). Otherwise 16 for a server that
/// speaks HTTP/2 (each carries LookupStreamsPerConnection lookups) or is
/// near. An HTTP/1.1 connection carries one lookup at a time, so a far one
/// gets 16 more for every 2.5 ms of the probe's `roundTripUs`, up to 256: as
/// many lookups stay under way as keep a near server busy.
int lookupConnections(qint64 roundTripUs, bool multiplexed);

/// Requests one HTTP/2 connection carries at once for the lookups.
inline constexpr int LookupStreamsPerConnection = 16;

} // namespace platform
