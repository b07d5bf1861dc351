#pragma once

// One HTTP GET on its own libcurl easy handle: the options every lookup uses
// (no redirects followed, http and https only, the CA file), what the
// callbacks see while it runs, and how its end becomes a FetchResult. The
// synchronous client and the fetch pool both drive their transfers through
// it, so an answer means the same wherever it was fetched.

#include "platform/httpfetch.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <curl/curl.h>
#include <optional>

namespace platform {

class HttpTransfer
{
public:
    using Clock = std::chrono::steady_clock;

    explicit HttpTransfer(const FetchLimits& limits);
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    /// False when libcurl could not give a handle.
    bool valid() const { return m_easy != nullptr; }
    CURL* easy() const { return m_easy; }
    const FetchLimits& limits() const { return m_limits; }

    /// Sets the address (a URL without a scheme is http://) and clears what
    /// the last transfer left.
    void prepare(const QByteArray& url);

    /// Whether the transfer that libcurl ended with `code` went out on a
    /// connection opened for earlier requests, and that connection ended
    /// before any byte of its answer came: a server ends a connection so
    /// after a number of requests (an HTTP/2 GOAWAY refuses the streams it
    /// will not answer). That is no answer and no failure of the request; it
    /// can be sent again on another connection.
    bool refusedWithItsConnection(CURLcode code) const;

    /// The result of a transfer that libcurl ended with `code`.
    FetchResult finish(CURLcode code);
    /// The result of a transfer ended for `error` (a limit, the loop).
    FetchResult failed(const QString& error);
    /// When the answer last made progress; nullopt while connecting, when
    /// the stall limit does not apply yet.
    std::optional<Clock::time_point> lastProgress() const;
    /// The words for a transfer that ran out of time or stalled.
    QString timeLimitText() const;
    QString stallText() const;

private:
    static int onRequestReady(void* self, char*, char*, int, int);
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    long responseCode() const;
    void noteActivity();

    FetchLimits m_limits;
    CURL* m_easy = nullptr;
    // What libcurl's callbacks note about the transfer in progress.
    QByteArray m_body;
    bool m_overflow = false;
    long m_unwanted = 0;      // a status whose body is never used
    QByteArray m_location;    // of a redirect
    bool m_connected = false; // a request went out on an open connection
    bool m_answered = false;  // a byte of the answer to that request came back
    Clock::time_point m_lastActivity;
};

} // namespace platform
