#pragma once

// The static server for a reputation tree: every resource is a file of the
// tree, served as text; anything else is answered with an HTML error page,
// which the scanner recognises by its leading "<!".

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace reputation {

/// How long a client may take, and how many it takes to fill the server. A
/// connection holds a worker for as long as it is open, so every wait has an
/// end: a slow or silent client gives its worker up after these times.
struct ServerLimits
{
    /// A whole request, line and headers, from its first byte on; for a new
    /// connection, from the moment a worker takes it.
    std::chrono::milliseconds readTimeout{5000};
    /// A whole answer, from its first byte on.
    std::chrono::milliseconds writeTimeout{5000};
    /// How long an open connection may wait for its next request. While
    /// other connections wait for a worker, it is closed within a fraction
    /// of a second instead.
    std::chrono::milliseconds keepAliveTimeout{10000};
    /// Requests on one connection before the server closes it. The scanner
    /// keeps one connection for a whole scan, two requests per file.
    std::size_t keepAliveRequests = 100000;
    /// Connections served at once; further ones wait for a free worker.
    std::size_t workers = 64;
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

    /// Binds to `host` and `port`; port 0 takes a free port, which port()
    /// then gives.
    bool bind(const std::string& host, int port, std::string* error);
    int port() const { return m_port; }

    /// Answers requests until stop() is called from another thread.
    bool run();
    void stop();

private:
    class Server;
    std::unique_ptr<Server> d;
    int m_port = 0;
};

/// The error page sent with a status of 400 or more.
std::string errorPage(int status);

} // namespace reputation
