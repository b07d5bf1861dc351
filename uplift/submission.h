#pragma once

// Sending the quarantine folder to the vendor's FTP server: the settings and
// the stored password, which files count, the progress the window shows, one
// upload at a time, and the words the user reads at the end. Plain data and
// callbacks only, so the window, the terminal mode and the tests drive the
// same routine.

#include "formats/exchange.h"
#include "platform/credentials.h"
#include "platform/settings.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

namespace uplift {

/// The title of every message box.
inline constexpr char ProgramTitle[] = "Uplift";
inline constexpr char WindowCaption[] = "Malware Submission Tool - Harrowgate Labs";
inline constexpr char CompletedText[] = "Malware submission completed successfully.";
/// The folder below the working directory whose files are sent.
using formats::QuarantineFolder;

/// Where the files go: an ftp:// or ftps:// address ending in "/".
struct ServerAddress
{
    QByteArray baseUrl;
    /// The host alone, as the keyring and ~/.netrc know it.
    QString host;
};

/// Reads FtpServerUrl: "ftp://host[:port][/folder/]" or "ftps://..."
/// (TLS from the first byte, port 990 by default); a bare host name, with
/// or without a port and folder, is taken as ftp://. An address with a user
/// name or password in it, a query or a fragment is refused: the account
/// belongs in FtpUserName and the password in the keyring or ~/.netrc.
std::optional<ServerAddress> parseServerUrl(const QString& text, QString* error);

enum class TlsUse
{
    Try,    // asked for; the upload goes on in the clear when the server has none
    Require // no TLS, no upload
};

struct UploadSettings
{
    ServerAddress server;
    QString userName;
    /// The secret itself: only ever handed to the transfer.
    QByteArray password;
    TlsUse tls = TlsUse::Try;
    /// No progress for this long ends a transfer.
    int timeoutMs = int(platform::settingDefault(platform::Setting::FtpTimeoutMs));
    /// A further CA to trust besides the system's (the setting CaFile).
    QString caFile;
};

/// Reads FtpServerUrl, FtpUserName, FtpRequireTls, FtpTimeoutMs and CaFile
/// from settings.ini, and the password stored for that user and host. When
/// something is missing or unusable nothing is given, and problem names what
/// is missing and where to put it.
std::optional<UploadSettings>
loadUploadSettings(QString* problem, const platform::PasswordLookupOptions& lookup = {});

/// The names of the plain files in folder, sorted: no folders, no hidden
/// (dot) files, no links, FIFOs, sockets or devices. yield runs after each
/// name. A missing folder holds none.
QStringList quarantineFiles(const QString& folder, const std::function<void()>& yield = {});

/// Whether the server can be asked to store a file under name: a name
/// holding "/" would be a path, and a line break or another control
/// character cannot travel in an FTP command (CR and LF end it; the
/// transfer library refuses the rest). When it cannot, reason says why.
bool canSendUnder(const QString& name, QString* reason);

/// A file name as the status line and the messages show it: control
/// characters as "\xNN" and a backslash doubled (platform/terminaltext.h),
/// so a name can neither break the line nor drive a terminal.
QString shownName(const QString& name);

/// The progress bar's value with stillToSend of count files left: 100 minus
/// the floor of the remaining share in percent (three files give 34, 67,
/// 100).
int progressPercent(int stillToSend, int count);

struct FileFailure
{
    QString name;
    QString reason;
};

struct UploadReport
{
    int count = 0;
    int sent = 0;
    /// Every file that was counted but not sent, in order, with why.
    QList<FileFailure> failures;
    /// The window was closed during the upload.
    bool cancelled = false;

    bool allSent() const { return !cancelled && sent == count; }
};

/// The completion message when every file was sent; otherwise how many of
/// how many were sent and each file that was not, with its reason.
QString resultText(const UploadReport& report);

/// What the upload routine tells its caller, each optional.
struct UploadEvents
{
    /// "Submitting <name>..." as each file starts, the name as shownName
    /// gives it.
    std::function<void(const QString&)> status;
    /// The progress bar's value: 0 at the start, then after each file.
    std::function<void(int)> progress;
    /// Called while counting and while waiting; empty: the application's
    /// pending events are processed.
    std::function<void()> yield;
    /// Asked while waiting; true drops the transfer and ends the routine.
    std::function<bool()> cancelled;
};

/// The transfer client: FTP uploads, one at a time, each driven from the
/// calling thread until it ends. The connection stays open between uploads.
class FtpClient
{
public:
    explicit FtpClient(const UploadSettings& settings);
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    struct Result
    {
        bool sent = false;
        /// The server cannot take any file now (unreachable, silent, log-in
        /// or TLS refused): the files after this one would fail the same way.
        bool serverFailed = false;
        bool cancelled = false;
        /// Plain words with the server's reply where it gave one; never the
        /// password.
        QString reason;
    };

    /// Sends the local file under remoteName into the server's folder.
    Result put(const QString& localPath, const QString& remoteName, const UploadEvents& events);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

/// The upload routine: counts the files of folder, then sends each, in
/// order, and says how it went. A file whose name cannot be sent
/// (canSendUnder) is reported as not sent, with the reason, without a
/// transfer, and the next file follows. When the server cannot be reached
/// the remaining files are not tried; they are reported as not sent.
UploadReport uploadQuarantine(const QString& folder, const UploadSettings& settings,
                              const UploadEvents& events);

/// Without a window: the settings, one status line per file on out, the
/// final message (or what is missing) on out; 0 when every file was sent,
/// 1 otherwise. Needs a QCoreApplication.
int runInTerminal(std::FILE* out);

} // namespace uplift
