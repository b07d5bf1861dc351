#pragma once

// The static server for a reputation tree: every resource is a file of the
// tree, served as text; anything else is answered with an HTML error page,
// which the scanner recognises by its leading "<!".
//
// One thread serves every connection from one event loop: sockets never
// block, each waiting connection costs a little memory and no thread, and a
// request on a kept-alive connection costs a receive, one send and, for a
// file that is there, its open, a look at its type and size, one read and
// its close (a missing one costs the open alone). Requests sent together
// share the receive and the send.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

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

class StaticServer
{
public:
    /// Serves the files below `root`. With `log`, every request is written
    /// to it as one line: method, request target and status.
    StaticServer(std::string root, std::FILE* log, const ServerLimits& limits = {});
    ~StaticServer();

    StaticServer(const StaticServer&) = delete;
    StaticServer& operator=(const StaticServer&) = delete;

    /// Binds to `host` (a numeric IPv4 or IPv6 address) and `port`; port 0
    /// takes a free port, which port() then gives.
    bool bind(const std::string& host, int port, std::string* error);
    int port() const { return m_port; }

    /// Answers requests until stop() is called; false when the loop could
    /// not run (no bound socket, or a failing system call).
    bool run();
    /// Safe from any thread, also before run(): run() returns at once,
    /// closing every connection.
    void stop();

private:
    class Loop;
    std::unique_ptr<Loop> d;
    int m_port = 0;
};

/// The error page sent with a status of 400 or more.
std::string errorPage(int status);

} // namespace reputation
