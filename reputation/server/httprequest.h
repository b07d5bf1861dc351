#pragma once

// Reading an HTTP/1.x request's line and headers: where its head ends in the
// bytes received, what the server needs of it, and which requests are
// refused before any file is looked for. Pure functions over bytes, so every
// refusal is decided here and nowhere in the event loop.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace reputation {

// The scanner's requests are about a hundred bytes. A request line and
// headers beyond this are refused, so no client can make the server hold
// more of a request than this.
constexpr std::size_t MaxRequestBytes = 64 * 1024;
constexpr std::size_t MaxRequestLineBytes = 8 * 1024;

// Nothing the tree serves takes a request body; a small one is read and
// dropped, a larger one refused.
constexpr std::size_t MaxPayloadBytes = 16 * 1024;

/// What the server needs of a request's line and headers. The views point
/// into the bytes parsed.
struct HttpRequest
{
    std::string_view method; ///< empty when the line could not be split
    std::string_view target;
    int error = 0; ///< the status refusing the request, or 0
    bool http10 = false;
    bool close = false;     ///< "Connection: close"
    bool keepAlive = false; ///< "Connection: keep-alive"
    bool transferCoding = false;
    bool expectContinue = false;
    bool hasLength = false;
    std::size_t contentLength = 0;
};

/// Parses a request's line and headers, `head` ending before the blank line
/// (CR LF line ends). A line longer than MaxRequestLineBytes is refused 414;
/// a line that is not "METHOD TARGET HTTP/1.1" (or 1.0), a header line
/// without a token name and a colon, or a Content-Length that is not one
/// plain number, 400.
HttpRequest parseRequestHead(std::string_view head);

/// How far the head of a request has come.
enum class HeadEnd
{
    Incomplete,    ///< no blank line yet, and room for more
    Complete,      ///< the blank line came: the head is `length` bytes
    BareLineFeeds, ///< lines ended by a bare LF: not a request this server reads
    TooLarge,      ///< MaxRequestBytes came without a blank line
};

struct HeadSearch
{
    HeadEnd end = HeadEnd::Incomplete;
    std::size_t length = 0;
};

/// Looks for the end of the head in `window`, the bytes of a request from
/// its first (at most MaxRequestBytes). `scanned` bytes were searched
/// before, so that a request sent a byte at a time costs no more than one
/// sent whole.
HeadSearch findHeadEnd(std::string_view window, std::size_t scanned);

/// The request answered for a head whose lines end in bare LFs: its first
/// line as far as it parses, refused 400 whatever it says.
HttpRequest bareLineFeedRequest(std::string_view window);

/// The request answered for one that cannot be read whole (too large, or
/// cut off by the client): its request line, refused 400 unless the line
/// itself is refused otherwise. Nothing when not even the line came whole;
/// the connection then closes unanswered.
std::optional<HttpRequest> unfinishedRequest(std::string_view start);

/// The status refusing a request before any file is looked for (a parse
/// error, a body of unknown or too large a size, a method other than GET
/// and HEAD), or 0.
int refusalStatus(const HttpRequest& request);

/// Whether the client asked to keep the connection (HTTP/1.1 unless it said
/// close; HTTP/1.0 only when it said keep-alive).
bool asksKeepAlive(const HttpRequest& request);

/// After a request that could not be read the next one cannot be told from
/// its leftovers; after a refused body, the body is still on its way.
bool endsConnection(int status);

/// The path of a request target, without its query, %XX decoded (an
/// encoded "/" or ".." is then what the path rules see). A "%" not followed
/// by two hexadecimal digits stands for itself.
std::string decodedPath(std::string_view target);

} // namespace reputation
