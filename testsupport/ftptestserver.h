#pragma once

// A real FTP server for tests, on 127.0.0.1 and a free port: pyftpdlib in a
// child process, with one account whose home folder is a temporary folder,
// optionally behind TLS with a certificate made for the run, and modes that
// fail the way real servers do.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>

namespace testsupport {

class FtpTestServer
{
public:
    enum class Mode
    {
        Normal,
        RefuseUpload, // the account may log in and list, but not store files
        CutData,      // the data connection is closed after cutAfterBytes of an upload
        Silent        // connections are accepted and never answered
    };

    struct Options
    {
        Mode mode = Mode::Normal;
        /// Explicit TLS, required by the server for the log-in and the data,
        /// with a certificate for 127.0.0.1 made for this server.
        bool tls = false;
        qint64 cutAfterBytes = 64 * 1024;
    };

    /// Listening once constructed (see isRunning()); stopped by the destructor.
    explicit FtpTestServer(const Options& options);
    FtpTestServer();
    ~FtpTestServer();
    FtpTestServer(const FtpTestServer&) = delete;
    FtpTestServer& operator=(const FtpTestServer&) = delete;

    /// False when the server could not be started; error() says why.
    bool isRunning() const;
    QString error() const;

    int port() const;
    /// "ftp://127.0.0.1:<port>/"
    QString url() const;
    QString userName() const;
    QByteArray password() const;
    /// The account's home folder, where uploads land.
    QString home() const;
    /// With TLS: the certificate to trust (it signs itself); empty otherwise.
    QString certificateFile() const;

    /// The names of the files in the home folder, sorted.
    QStringList storedFiles() const;
    /// The content of one stored file; empty when it is missing.
    QByteArray stored(const QString& name) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace testsupport
