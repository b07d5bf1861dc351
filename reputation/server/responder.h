#pragma once

// Answering a request that was read: the status (a refusal, or what the
// path names below the root), the head of the answer, the file's bytes or
// the error page, what becomes of the connection after it, and the line of
// the request log.

#include "reputation/server/connection.h"
#include "reputation/server/httprequest.h"
#include "reputation/server/serverlimits.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace reputation {

class Responder
{
public:
    Responder(std::string root, std::FILE* log, const ServerLimits& limits);

    /// Adds the answer to `request` to the connection's output. `buffered`:
    /// the bytes after the request already received.
    void answer(Connection& c, const HttpRequest& request, std::size_t buffered);

    /// Once per round of the loop rather than per line.
    void flushLog();

private:
    void expectBody(Connection& c, const HttpRequest& request, bool keepOpen, std::size_t buffered);
    // `keepOpen`: the connection stays open after this answer (an HTTP/1.0
    // client is told so, since it expects the end otherwise).
    void appendHead(Connection& c, int status, std::size_t length, bool keepOpen, bool html);
    bool appendFile(Connection& c, RequestFile found, bool head, bool keepOpen);
    bool appendChangedFile(Connection& c, const RequestFile& found, std::size_t headStart,
                           std::size_t bodyStart, ssize_t got, bool keepOpen);
    const std::string& pageFor(int status);
    void log(std::string_view method, std::string_view target, int status);

    const std::string m_root;
    std::FILE* const m_log;
    const std::size_t m_keepAliveRequests;
    const std::string m_keepAliveHeader;
    std::vector<std::pair<int, std::string>> m_pages;
    bool m_logPending = false;
};

} // namespace reputation
