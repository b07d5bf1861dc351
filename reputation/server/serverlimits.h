#pragma once

// What the server allows its clients: how long each may take, and how many
// are served at once.

#include <chrono>
#include <cstddef>

namespace reputation {

/// How long a client may take, and how many connections are open at once.
/// Every wait on a client has an end, so a slow or silent client is closed
/// after these times.
struct ServerLimits
{
    /// A whole request, line and headers, from its first byte on; for a new
    /// connection, from the moment it is accepted.
    std::chrono::milliseconds readTimeout{5000};
    /// A whole answer (or the answers to requests sent together), from the
    /// moment the client stops taking it.
    std::chrono::milliseconds writeTimeout{5000};
    /// How long an open connection may wait for its next request. At the
    /// connection limit, the connection idle longest is closed at once for a
    /// new one.
    std::chrono::milliseconds keepAliveTimeout{10000};
    /// Requests on one connection before the server closes it. The scanner
    /// keeps its connections for a whole scan.
    std::size_t keepAliveRequests = 100000;
    /// Connections open at once. Further ones wait in the listen backlog
    /// until one closes (an idle one is closed for them).
    std::size_t maxConnections = 4096;
};

} // namespace reputation
