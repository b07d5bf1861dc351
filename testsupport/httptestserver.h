#pragma once

// A real web server for tests, on 127.0.0.1 and a free port: it answers each
// path as the case says, answers anything else with an HTML error page, and
// records what it was asked for.

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>

namespace testsupport {

class HttpTestServer
{
public:
    /// Listening once constructed; stopped by the destructor. Each open
    /// connection holds one of `threads` while it is served; further ones
    /// wait.
    explicit HttpTestServer(int threads = 64);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    /// "http://127.0.0.1:<port>/"
    QString baseUrl() const;
    /// The address of path on this server ("/ok" or "ok" give ".../ok").
    QByteArray url(const QByteArray& path) const;
    int port() const;

    // What a path answers. A path is given with or without its leading "/";
    // a later call for the same path replaces the earlier answer.

    /// 200 with body as text/plain.
    void setBody(const QByteArray& path, const QByteArray& body);
    /// Any status with any body.
    void setAnswer(const QByteArray& path, int status, const QByteArray& body,
                   const QByteArray& contentType = "text/html");
    /// A redirect to location (not checked: any text is sent as it is).
    void setRedirect(const QByteArray& path, const QByteArray& location, int status = 302);

    enum class Framing
    {
        Chunked, // chunked transfer encoding, no length announced
        Length   // Content-Length announced, then the bytes
    };
    /// 200 with `bytes` bytes of 'x', made while sending in 64 KiB pieces, so
    /// a huge answer costs no memory; streamedBytes() counts what went out.
    void setStream(const QByteArray& path, qint64 bytes, Framing framing);

    /// Answers path only after ms milliseconds.
    void setDelay(const QByteArray& path, int ms);
    /// Answers every path with this status and an HTML error page from now
    /// on; 200 goes back to the answers set per path.
    void failWith(int status);

    /// The paths asked for, with their leading "/", in the order asked.
    QList<QByteArray> paths() const;
    void clearPaths();
    /// How many client connections have sent a request so far.
    int connectionsUsed() const;
    /// Bytes that setStream() answers have sent so far.
    qint64 streamedBytes() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace testsupport
