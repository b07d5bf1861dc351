/*
 * Splits a request head into its method, target, version and the few headers the server acts on,
 * and finds where a head ends in a growing buffer. Both heads that are complete and heads that
 * never finish are turned into an HttpRequest. The refusal, keep-alive and connection-ending rules
 * then read only that struct. A helper decodes the target's path for lookup in the tree.
 */
#include "reputation/server/httprequest.h"

#include <algorithm>
#include <cstring>

namespace reputation {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isTokenChar(unsigned char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    // Without the zero check, strchr would find the string's terminating NUL and let a zero byte
    // pass as a token character.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return isTokenChar(static_cast<unsigned char>(c));
    });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // Only ASCII A to Z are folded, by adding 32; every other byte must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

void readHeader(std::string_view name, std::string_view value, HttpRequest* request)
{
    if (equalsIgnoringCase(name, "Connection")) {
        while (!value.empty()) {
            const std::size_t comma = std::min(value.find(','), value.size());
            const std::string_view option = trimmed(value.substr(0, comma));
            if (equalsIgnoringCase(option, "close"))
                request->close = true;
            else if (equalsIgnoringCase(option, "keep-alive"))
                request->keepAlive = true;
            // For the last option, comma equals the size, so this empties the view and ends the
            // loop.
            value.remove_prefix(std::min(comma + 1, value.size()));
        }
    } else if (equalsIgnoringCase(name, "Content-Length")) {
        // Digits only, and one length: a body whose end is unclear would
        // turn into a request of its own.
        if (value.empty() || value.size() > 18 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            request->error = 400;
            return;
        }
        // At most 18 digits keep the value below 10^18, so this sum cannot overflow a 64-bit
        // size_t.
        std::size_t length = 0;
        for (char c : value)
            length = length * 10 + std::size_t(c - '0');
        // A repeated header with the same value is accepted; a different value makes the request
        // 400.
        if (request->hasLength && request->contentLength != length)
            request->error = 400;
        request->hasLength = true;
        request->contentLength = length;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
        request->transferCoding = true;
    } else if (equalsIgnoringCase(name, "Expect")) {
        // Any other value clears the flag, so the last Expect header decides.
        request->expectContinue = equalsIgnoringCase(value, "100-continue");
    }
}

} // namespace

HttpRequest parseRequestHead(std::string_view head)
{
    HttpRequest request;
    // With no CRLF, the whole head is taken as the request line.
    const std::size_t lineEnd = std::min(head.find("\r\n"), head.size());
    const std::string_view line = head.substr(0, lineEnd);
    if (line.size() > MaxRequestLineBytes) {
        request.error = 414;
        return request;
    }
    const std::size_t firstSpace = line.find(' ');
    if (firstSpace == std::string_view::npos) {
        request.error = 400;
        return request;
    }
    const std::size_t secondSpace = line.find(' ', firstSpace + 1);
    request.method = line.substr(0, firstSpace);
    // "GET /" has no second space, so the target runs to the end, the version is empty and the
    // check below refuses it 400.
    request.target = line.substr(firstSpace + 1, secondSpace == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : secondSpace - firstSpace - 1);
    const std::string_view version =
        secondSpace == std::string_view::npos ? std::string_view() : line.substr(secondSpace + 1);
    request.http10 = version == "HTTP/1.0";
    if (!isToken(request.method) || request.target.empty() ||
        (version != "HTTP/1.1" && !request.http10)) {
        request.error = 400;
        return request;
    }
    // This can pass the end of the head; the loop condition then reads no header.
    std::size_t start = lineEnd + 2;
    while (start < head.size() && request.error == 0) {
        const std::size_t end = std::min(head.find("\r\n", start), head.size());
        const std::string_view field = head.substr(start, end - start);
        start = end + 2;
        // A name must be a token right up to its colon: no space before it,
        // and no line folded onto the one before.
        const std::size_t colon = field.find(':');
        if (colon == std::string_view::npos || !isToken(field.substr(0, colon))) {
            request.error = 400;
            break;
        }
        readHeader(field.substr(0, colon), trimmed(field.substr(colon + 1)), &request);
    }
    return request;
}

HeadSearch findHeadEnd(std::string_view window, std::size_t scanned)
{
    // Stepping back three bytes finds a "\r\n\r\n" split across reads: with "\r\n\r" at bytes 7 to
    // 9 and scanned 10, the search starts at 7.
    const std::size_t from = scanned >= 3 ? scanned - 3 : 0;
    const std::size_t end = window.find("\r\n\r\n", from);
    if (end != std::string_view::npos)
        return {HeadEnd::Complete, end};
    // CRLF line ends never hold "\n\n", so this matches only once a bare LF ends a line.
    if (window.find("\n\n", from) != std::string_view::npos)
        return {HeadEnd::BareLineFeeds, 0};
    // There is still room below the limit, so the caller waits for more bytes.
    if (window.size() < MaxRequestBytes)
        return {HeadEnd::Incomplete, 0};
    return {HeadEnd::TooLarge, 0};
}

HttpRequest bareLineFeedRequest(std::string_view window)
{
    // The line is cut at the first LF, so a CR before it stays in the version and the line can
    // only fail to parse.
    HttpRequest request = parseRequestHead(window.substr(0, window.find('\n')));
    request.error = 400;
    return request;
}

std::optional<HttpRequest> unfinishedRequest(std::string_view start)
{
    const std::size_t lineEnd = start.find("\r\n");
    if (lineEnd == std::string_view::npos)
        return std::nullopt;
    HttpRequest request = parseRequestHead(start.substr(0, lineEnd));
    // A 414 or a 400 from the line itself is kept.
    if (request.error == 0)
        request.error = 400;
    return request;
}

int refusalStatus(const HttpRequest& request)
{
    if (request.error != 0)
        return request.error;
    // Parse errors come first: a POST with Content-Length 20000 is refused 413, not 405.
    if (request.transferCoding)
        return 411; // a chunked body has no length to drop it by
    if (request.contentLength > MaxPayloadBytes)
        return 413;
    if (request.method != "GET" && request.method != "HEAD")
        return 405;
    return 0;
}

bool asksKeepAlive(const HttpRequest& request)
{
    // For HTTP/1.0, "close" wins when both options are sent.
    return request.http10 ? request.keepAlive && !request.close : !request.close;
}

bool endsConnection(int status)
{
    // 404 and 405 leave the connection open, since the request was read whole and its body, if
    // any, is dropped.
    return status == 400 || status == 411 || status == 413 || status == 414;
}

std::string decodedPath(std::string_view target)
{
    // Everything from the first "?" or "#" on is dropped before decoding.
    target = target.substr(0, target.find_first_of("?#"));
    std::string path;
    path.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        // A "%" needs two following bytes. "/a%2Fb" becomes "/a/b", while "%zz" and a trailing
        // "%4" are copied as they are.
        if (target[i] == '%' && i + 2 < target.size()) {
            const int high = hexValue(target[i + 1]);
            const int low = hexValue(target[i + 2]);
            if (high >= 0 && low >= 0) {
                // "%00" yields a NUL byte here; openRequestPath refuses such a path as a bad
                // request.
                path += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        path += target[i];
    }
    return path;
}

} // namespace reputation
