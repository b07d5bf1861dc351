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

#include "reputation/server/httpanswer.h"
#include "reputation/server/serverlimits.h"

#include <cstdio>
#include <memory>
#include <string>

namespace reputation {

class ServerLoop;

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
    std::unique_ptr<ServerLoop> d;
    int m_port = 0;
};

} // namespace reputation
