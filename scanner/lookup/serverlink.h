#pragma once

// The scan's one way to the reputation server outside its lookups: a single
// client for the probe and the single fetches (the checks' lists, the port
// scan, the tree's generation), the connection policy of the lookups' pool,
// which the probe's answer decides, and the words a failed fetch is reported
// in. A file:// base address is a tree in a local folder, read through the
// same client and pool (platform/localfetch.h).

#include "platform/httpfetch.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

namespace platform {
class FetchPool;
}

namespace scanner {

class ServerLink
{
public:
    /// `baseUrl` as the settings hold it, ending in "/".
    ServerLink(const QString& baseUrl, const platform::FetchLimits& limits);
    ~ServerLink();
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    /// Fetches the probe resource (probeUrl()) once, and keeps what its
    /// answer says of the server for lookupPool(). For a local tree the
    /// folder must be one that can be read, and the probe resource must be
    /// in it: a missing one fails.
    platform::FetchResult probe();
    /// Fetches a resource below the base address as every lookup reads it
    /// (checkedAnswer()), tried once more when it failed. With `cancelled`
    /// it may end Cancelled; without it, it runs to its end.
    platform::FetchResult fetch(const QByteArray& path, const std::function<bool()>& cancelled);
    /// The pool the lookups run on. A server that answered the probe over
    /// HTTP/2 takes many lookups on each connection, so they do not wait on
    /// its distance; a far HTTP/1.1 server gets more connections instead.
    std::unique_ptr<platform::FetchPool> lookupPool() const;
    /// The message of a failed fetch: the server (the folder, for a local
    /// tree), and the reason or status.
    QString failureText(const platform::FetchResult& result) const;

private:
    platform::FetchResult probeLocalTree();

    QString m_baseUrl;
    std::unique_ptr<platform::HttpClient> m_client;
    /// The server answered the probe over HTTP/2.
    bool m_multiplexed = false;
    qint64 m_probeRoundTripUs = 0;
    /// The base address is file://.
    bool m_localTree = false;
};

} // namespace scanner
