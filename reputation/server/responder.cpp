#include "reputation/server/responder.h"

#include "reputation/server/httpanswer.h"

#include <algorithm>

namespace reputation {

namespace {

// A request target could carry control characters (decoded or not) that
// would forge log lines; they are written as %XX.
std::string loggable(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string keepAliveHeader(const ServerLimits& limits)
{
    return "Keep-Alive: timeout=" +
           std::to_string(
               std::chrono::ceil<std::chrono::seconds>(limits.keepAliveTimeout).count()) +
           ", max=" + std::to_string(limits.keepAliveRequests) + "\r\n";
}

int statusOf(PathVerdict verdict)
{
    return verdict == PathVerdict::Serve ? 200 : verdict == PathVerdict::BadRequest ? 400 : 404;
}

} // namespace

Responder::Responder(std::string root, std::FILE* log, const ServerLimits& limits)
    : m_root(std::move(root)), m_log(log), m_keepAliveRequests(limits.keepAliveRequests),
      m_keepAliveHeader(keepAliveHeader(limits))
{}

void Responder::answer(Connection& c, const HttpRequest& request, std::size_t buffered)
{
    ++c.served;
    c.http10 = request.http10;
    int status = refusalStatus(request);
    RequestFile found;
    if (status == 0) {
        found = openRequestPath(m_root, decodedPath(request.target));
        status = statusOf(found.verdict);
    }
    const bool keepOpen =
        !endsConnection(status) && asksKeepAlive(request) && c.served < m_keepAliveRequests;
    expectBody(c, request, keepOpen, buffered);

    const bool head = request.method == "HEAD";
    if (status == 200 && !appendFile(c, std::move(found), head, keepOpen))
        status = 404;
    if (status != 200) {
        const std::string& page = pageFor(status);
        appendHead(c, status, page.size(), keepOpen, true);
        if (!head)
            c.out += page;
    }
    log(request.method, request.target, status);
}

// A body the request announced is dropped as it comes, unless the
// connection ends with this answer anyway.
void Responder::expectBody(Connection& c, const HttpRequest& request, bool keepOpen,
                           std::size_t buffered)
{
    if (!keepOpen) {
        c.lastAnswer = true;
    } else if (request.contentLength > 0) {
        if (request.expectContinue && !request.http10 && buffered < request.contentLength)
            c.out += "HTTP/1.1 100 Continue\r\n\r\n";
        c.discard = request.contentLength;
    }
}

void Responder::appendHead(Connection& c, int status, std::size_t length, bool keepOpen, bool html)
{
    std::string& out = c.out;
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reasonPhrase(status);
    out += "\r\n";
    if (status == 405)
        out += "Allow: GET, HEAD\r\n";
    if (!keepOpen)
        out += "Connection: close\r\n";
    else if (c.http10)
        out += "Connection: keep-alive\r\n";
    out += "Content-Length: ";
    out += std::to_string(length);
    out += html ? "\r\nContent-Type: text/html\r\n" : "\r\nContent-Type: text/plain\r\n";
    if (keepOpen)
        out += m_keepAliveHeader;
    out += "\r\n";
}

// The 200 answer with the file's bytes; false when the file cannot be read
// after all.
bool Responder::appendFile(Connection& c, RequestFile found, bool head, bool keepOpen)
{
    const std::size_t size = found.size;
    const std::size_t headStart = c.out.size();
    appendHead(c, 200, size, keepOpen, false);
    if (head)
        return true;
    if (size > SendBytes) {
        c.file = std::move(found.file);
        c.fileLeft = size;
        return true;
    }
    // One read to the end: a regular file gives less than asked only at its
    // end, so the byte more shows whether it grew since its size was taken.
    const std::size_t bodyStart = c.out.size();
    c.out.resize(bodyStart + size + 1);
    const ssize_t got = ::read(found.file.get(), c.out.data() + bodyStart, size + 1);
    if (got == static_cast<ssize_t>(size)) {
        c.out.resize(bodyStart + size);
        return true;
    }
    return appendChangedFile(c, found, headStart, bodyStart, got, keepOpen);
}

// The file changed since its size was taken: the answer gives the bytes it
// has now, to its end, in place of the head already written.
bool Responder::appendChangedFile(Connection& c, const RequestFile& found, std::size_t headStart,
                                  std::size_t bodyStart, ssize_t got, bool keepOpen)
{
    std::string bytes;
    if (got > 0)
        bytes.assign(c.out, bodyStart, static_cast<std::size_t>(got));
    c.out.resize(headStart);
    if (got < 0)
        return false;
    while (got > static_cast<ssize_t>(found.size)) {
        char chunk[16384];
        const ssize_t more = ::read(found.file.get(), chunk, sizeof chunk);
        if (more < 0)
            return false;
        if (more == 0)
            break;
        got += more;
        bytes.append(chunk, static_cast<std::size_t>(more));
    }
    appendHead(c, 200, bytes.size(), keepOpen, false);
    c.out += bytes;
    return true;
}

const std::string& Responder::pageFor(int status)
{
    for (const auto& [known, page] : m_pages) {
        if (known == status)
            return page;
    }
    m_pages.emplace_back(status, errorPage(status));
    return m_pages.back().second;
}

void Responder::log(std::string_view method, std::string_view target, int status)
{
    if (!m_log)
        return;
    const std::string line =
        loggable(method) + ' ' + loggable(target) + ' ' + std::to_string(status) + '\n';
    std::fputs(line.c_str(), m_log);
    m_logPending = true;
}

void Responder::flushLog()
{
    if (m_logPending)
        std::fflush(m_log);
    m_logPending = false;
}

} // namespace reputation
