#pragma once

// The static server for a reputation tree: every resource is a file of the
// tree, served as text; anything else is answered with an HTML error page,
// which the scanner recognises by its leading "<!".

#include <cstdio>
#include <memory>
#include <string>

namespace reputation {

class StaticServer
{
public:
    /// Serves the files below `root`. With `log`, every request is written
    /// to it as one line: method, request target and status.
    StaticServer(std::string root, std::FILE* log);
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
    struct Private;
    std::unique_ptr<Private> d;
    int m_port = 0;
};

/// The error page sent with a status of 400 or more.
std::string errorPage(int status);

} // namespace reputation
