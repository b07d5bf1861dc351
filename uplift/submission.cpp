/*
 * Sends each file of the quarantine folder to an FTP or FTPS server through libcurl and records
 * how each one went. loadUploadSettings gathers the address, account, password, TLS use, timeout
 * and CA file into UploadSettings. uploadQuarantine lists the folder and hands each sendable name
 * to a single FtpClient, whose put() runs one transfer and sorts its failure. A failure of one
 * file lets the loop go on; a server failure marks the remaining files as not tried, and a cancel
 * marks them as stopped. resultText and runInTerminal turn the UploadReport into text and an exit
 * status.
 */
#include "uplift/submission.h"

#include "platform/commandline.h"
#include "platform/curltransfer.h"
#include "platform/safefile.h"
#include "platform/settings.h"
#include "platform/suitefolder.h"
#include "platform/terminaltext.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QUrl>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <curl/curl.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace uplift {

namespace {

using Clock = std::chrono::steady_clock;

constexpr platform::Setting ServerUrlKey = platform::Setting::FtpServerUrl;
constexpr platform::Setting UserNameKey = platform::Setting::FtpUserName;

// The server's reply as it may appear in a message: one line of printable
// text of sensible length.
QString shownReply(const QByteArray& reply)
{
    QString shown;
    for (const char c : reply) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes 0x80 to 0x9F would become the C1 controls.
        const bool control = u < 0x20 || (u >= 0x7F && u <= 0x9F);
        // Each byte becomes one Latin-1 character, so a UTF-8 reply shows its high bytes one by
        // one rather than decoded.
        shown += control ? QLatin1Char('?') : QChar::fromLatin1(c);
    }
    // A 250-character reply keeps its first 200 characters followed by "...", 203 in all; a reply
    // of 200 or fewer characters is returned as it is.
    return shown.size() > 200 ? shown.left(200) + QStringLiteral("...") : shown;
}

// These end one file's upload; any other failure means the server takes no
// file at all now (no connection, no answer, log-in or TLS refused, a bad
// address), and trying the next file would only fail again.
bool failsOneFileOnly(CURLcode code)
{
    switch (code) {
    case CURLE_UPLOAD_FAILED:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_REMOTE_DISK_FULL:
    case CURLE_REMOTE_FILE_EXISTS:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_READ_ERROR:
    // This is what libcurl returns when onRead aborts on a failed read, which is a fault of the
    // local file, not of the server.
    case CURLE_ABORTED_BY_CALLBACK:
        return true;
    default:
        return false;
    }
}

void processPendingEvents()
{
    // With no application object there are no events to serve, so the call does nothing.
    if (QCoreApplication::instance())
        QCoreApplication::processEvents();
}

} // namespace

// On success, returns a percent-encoded base URL ending in '/', to which a file name is appended,
// and the host used for the password lookup. On failure, error gets a short phrase that
// loadUploadSettings places after "cannot be used:".
std::optional<ServerAddress> parseServerUrl(const QString& text, QString* error)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        *error = QStringLiteral("it is empty");
        return std::nullopt;
    }
    const qsizetype schemeEnd = trimmed.indexOf(QStringLiteral("://"));
    const QString full = schemeEnd < 0 ? QStringLiteral("ftp://") + trimmed : trimmed;
    // Tolerant, so a folder written with blanks is taken as meant.
    const QUrl url(full, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()) {
        *error = QStringLiteral("it is no server address");
        return std::nullopt;
    }
    if (scheme != QLatin1String("ftp") && scheme != QLatin1String("ftps")) {
        *error = QStringLiteral("only ftp:// and ftps:// addresses can be used");
        return std::nullopt;
    }
    if (!url.userInfo().isEmpty()) {
        *error = QStringLiteral("it holds an account; the user name belongs in %1 and the "
                                "password in the desktop keyring or ~/.netrc")
                     .arg(platform::settingKey(UserNameKey));
        return std::nullopt;
    }
    if (url.hasQuery() || url.hasFragment()) {
        *error = QStringLiteral("a server address has no \"?\" or \"#\" part");
        return std::nullopt;
    }
    QUrl base = url;
    base.setScheme(scheme);
    QString path = url.path();
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    base.setPath(path);
    ServerAddress address;
    address.baseUrl = base.toEncoded();
    address.host = url.host();
    return address;
}

std::optional<UploadSettings> loadUploadSettings(QString* problem,
                                                 const platform::PasswordLookupOptions& lookup)
{
    // Both missing settings are reported together, one per line, before the address is parsed; the
    // password is looked up only once a host is known.
    QStringList missing;
    const QString serverText = platform::textSetting(ServerUrlKey);
    const QString user = platform::textSetting(UserNameKey);
    if (serverText.isEmpty())
        missing << platform::missingSettingText(ServerUrlKey);
    if (user.isEmpty())
        missing << platform::missingSettingText(UserNameKey);
    if (!missing.isEmpty()) {
        *problem = missing.join(QLatin1Char('\n'));
        return std::nullopt;
    }
    QString error;
    const std::optional<ServerAddress> server = parseServerUrl(serverText, &error);
    if (!server) {
        *problem = QStringLiteral("The setting %1 in %2 cannot be used: %3.")
                       .arg(platform::settingKey(ServerUrlKey),
                            platform::settingSource(ServerUrlKey), error);
        return std::nullopt;
    }

    const platform::StoredPassword stored = platform::lookUpPassword(server->host, user, lookup);
    if (!stored.found()) {
        *problem = stored.problem;
        return std::nullopt;
    }

    UploadSettings settings;
    settings.server = *server;
    settings.userName = user;
    settings.password = stored.password;
    settings.tls =
        platform::flagSetting(platform::Setting::FtpRequireTls) ? TlsUse::Require : TlsUse::Try;
    // The cap keeps the value within int range for the cast.
    settings.timeoutMs = int(platform::positiveSetting(platform::Setting::FtpTimeoutMs,
                                                       std::numeric_limits<int>::max()));
    settings.caFile = platform::textSetting(platform::Setting::CaFile);
    return settings;
}

// Returns bare file names, not paths, sorted so files are sent and reported in a fixed order.
// yield runs once per entry, so the caller can serve events while a large folder is being listed.
QStringList quarantineFiles(const QString& folder, const std::function<void()>& yield)
{
    // Without QDir::Hidden and QDir::System the listing leaves out dot files
    // (an interrupted copy's ".partial" among them), FIFOs, sockets and
    // devices; a link could point anywhere and is no quarantined file.
    QStringList names;
    QDirIterator it(folder, QDir::Files | QDir::NoSymLinks);
    while (it.hasNext()) {
        names << it.nextFileInfo().fileName();
        if (yield)
            yield();
    }
    names.sort();
    return names;
}

bool canSendUnder(const QString& name, QString* reason)
{
    // Only the name is judged: an empty name, a slash or any character below 0x20 refuses it and
    // sets reason; a tab, for example, gives "control character 0x09".
    if (name.isEmpty() || name.contains(QLatin1Char('/'))) {
        *reason = QStringLiteral("not a file name");
        return false;
    }
    for (const QChar c : name) {
        if (c.unicode() < 0x20) {
            *reason = c == QLatin1Char('\r') || c == QLatin1Char('\n')
                          ? QStringLiteral("its name holds a line break, which an FTP command "
                                           "cannot carry")
                          : QStringLiteral("its name holds the control character 0x%1, which "
                                           "an FTP command cannot carry")
                                .arg(c.unicode(), 2, 16, QLatin1Char('0'));
            return false;
        }
    }
    return true;
}

QString shownName(const QString& name)
{
    return QString::fromUtf8(
        platform::escapedForTerminal(name.toUtf8(), platform::LineFeeds::Escaped));
}

int progressPercent(int stillToSend, int count)
{
    // A count of 0 gives 0; with 3 of 4 files left the bar shows 25, and with none left it shows
    // 100.
    if (count <= 0)
        return 0;
    // In this order on purpose: the quotient first, then the product, as the
    // bar has always shown it (29 of 100 left shows 72).
    const double share = double(stillToSend) / double(count);
    const double percent = share * 100.0;
    const float value = float(100.0 - std::floor(percent));
    return int(value);
}

QString resultText(const UploadReport& report)
{
    // Otherwise the text is a count line such as "2 of 5 files were sent.", followed by one line
    // per failure in the order the failures were recorded.
    if (report.allSent())
        return QString::fromLatin1(CompletedText);
    QString text = report.cancelled
                       ? QStringLiteral("Malware submission was stopped: %1 of %2 files were sent.")
                       : QStringLiteral("Malware submission failed: %1 of %2 files were sent.");
    text = text.arg(report.sent).arg(report.count);
    if (!report.failures.isEmpty()) {
        text += QStringLiteral("\n\nNot sent:");
        for (const FileFailure& failure : report.failures)
            text += QStringLiteral("\n%1: %2").arg(shownName(failure.name), failure.reason);
    }
    return text;
}

// ---- the transfer client ---------------------------------------------------------

struct FtpClient::Private
{
    // Private's address is given to libcurl as callback data, so both callbacks reach this state;
    // it lives as long as the FtpClient.
    UploadSettings settings;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;

    // State of the upload in progress, touched by libcurl's callbacks.
    platform::Descriptor file;
    // Set by onRead when read() fails. put() clears it before each transfer and checks it
    // afterwards, so a local read failure is reported as such and not as libcurl's abort code.
    int readError = 0;
    QByteArray lastReply;
    // Moved on by every read and reply line; runTransfer reads it through lastProgress to tell a
    // stalled transfer from a slow one.
    Clock::time_point lastActivity;

    static size_t onRead(char* buffer, size_t size, size_t count, void* self)
    {
        auto* d = static_cast<Private*>(self);
        for (;;) {
            // A read interrupted by a signal is retried; a return of 0 at end of file tells
            // libcurl the upload data is complete.
            const ssize_t got = ::read(d->file.get(), buffer, size * count);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                d->readError = errno;
                return CURL_READFUNC_ABORT;
            }
            d->lastActivity = Clock::now();
            return size_t(got);
        }
    }

    // libcurl hands every reply line of the control connection here.
    static size_t onReply(char* data, size_t size, size_t count, void* self)
    {
        auto* d = static_cast<Private*>(self);
        const size_t n = size * count;
        d->lastActivity = Clock::now();
        // Only the last non-empty line is kept, so failureText can quote the reply that came just
        // before a failure.
        const QByteArray line = QByteArray(data, qsizetype(n)).trimmed();
        if (!line.isEmpty())
            d->lastReply = line;
        return n;
    }

    // Starts from libcurl's general text, replaces it with plainer words for a few codes, and
    // appends the last reply when it begins with 4 or 5: a reply "553 denied" adds (the server
    // said "553 denied").
    QString failureText(CURLcode code, const QString& general) const
    {
        QString reason = general;
        if (code == CURLE_PARTIAL_FILE)
            reason = QStringLiteral("the upload was cut short");
        else if (code == CURLE_USE_SSL_FAILED)
            reason = QStringLiteral("the server offers no TLS, which FtpRequireTls demands");
        else if (code == CURLE_FTP_ACCEPT_FAILED || code == CURLE_FTP_ACCEPT_TIMEOUT ||
                 code == CURLE_FTP_CANT_GET_HOST || code == CURLE_FTP_WEIRD_PASV_REPLY)
            reason = QStringLiteral("no data connection to the server");
        // A reply of 400 and above is the server's own reason for the failure.
        if (lastReply.size() >= 3 && (lastReply[0] == '4' || lastReply[0] == '5'))
            reason += QStringLiteral(" (the server said \"%1\")").arg(shownReply(lastReply));
        return reason;
    }
};

FtpClient::FtpClient(const UploadSettings& settings) : d(std::make_unique<Private>())
{
    d->settings = settings;
    // If libcurl is not ready the handles stay null, and every put() then fails as a server
    // failure.
    if (platform::curlReady()) {
        d->multi = curl_multi_init();
        d->easy = curl_easy_init();
    }
}

FtpClient::~FtpClient()
{
    if (d->easy)
        curl_easy_cleanup(d->easy);
    if (d->multi)
        curl_multi_cleanup(d->multi);
}

FtpClient::Result FtpClient::put(const QString& localPath, const QString& remoteName,
                                 const UploadEvents& events)
{
    Result result;
    if (!d->multi || !d->easy) {
        result.serverFailed = true;
        result.reason = QStringLiteral("the transfer library could not be set up");
        return result;
    }
    // The server is given a name, never a path it would resolve, and never
    // a command line cut in two.
    if (!canSendUnder(remoteName, &result.reason))
        return result;

    // O_NOFOLLOW refuses a symbolic link at the path. fstat then checks the descriptor that will
    // actually be read, not the name.
    d->file.reset(::open(QFile::encodeName(localPath).constData(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!d->file.valid() || ::fstat(d->file.get(), &st) != 0) {
        result.reason = QStringLiteral("cannot be read: ") + qt_error_string(errno);
        return result;
    }
    // A FIFO or a device is rejected and its descriptor closed before any connection is made.
    if (!S_ISREG(st.st_mode)) {
        d->file.reset();
        result.reason = QStringLiteral("not a plain file");
        return result;
    }
    // The size is taken once, announced to the server, and compared with the byte count libcurl
    // reports after the transfer.
    const curl_off_t size = st.st_size;
    d->readError = 0;
    d->lastReply.clear();
    d->lastActivity = Clock::now();

    const UploadSettings& s = d->settings;
    const QByteArray url = s.server.baseUrl + QUrl::toPercentEncoding(remoteName);
    const QByteArray user = s.userName.toUtf8();
    CURL* easy = d->easy;
    // One easy handle serves every file, so the options left by the previous file are cleared
    // first.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    // Limits libcurl to FTP and FTPS, whatever scheme the URL text carries.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp,ftps");
    // The account goes separately, so the address never carries the secret.
    curl_easy_setopt(easy, CURLOPT_USERNAME, user.constData());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, s.password.constData());
    curl_easy_setopt(easy, CURLOPT_USE_SSL,
                     long(s.tls == TlsUse::Require ? CURLUSESSL_ALL : CURLUSESSL_TRY));
    platform::trustCaFile(easy, s.caFile);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, size);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Private::onRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, d.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Private::onReply);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, d.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Bigger pieces than the default keep a fast link busy with fewer passes.
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);

    platform::TransferControl control;
    control.yield = events.yield;
    control.cancelled = events.cancelled;
    // A large file on a slow link may take long; only silence ends it.
    control.stallMs = s.timeoutMs;
    control.lastProgress = [this]() -> std::optional<Clock::time_point> { return d->lastActivity; };
    const platform::TransferOutcome outcome = platform::runTransfer(d->multi, easy, control);
    d->file.reset();

    using End = platform::TransferOutcome::End;
    // runTransfer decides cancel, timeout, stall or no run before libcurl's own code is looked at;
    // only Finished goes on to the checks below.
    switch (outcome.end) {
    case End::Cancelled:
        result.cancelled = true;
        result.reason = outcome.error;
        return result;
    case End::TimedOut:
    case End::Stalled:
    case End::NotRun:
        // These count as server failures, so the routine tries no further file.
        result.serverFailed = true;
        result.reason = d->failureText(outcome.code, outcome.error);
        return result;
    case End::Finished:
        break;
    }
    if (d->readError != 0) {
        result.reason = QStringLiteral("cannot be read: ") + qt_error_string(d->readError);
        return result;
    }
    if (!outcome.ok()) {
        // A code listed in failsOneFileOnly lets the next file be tried; any other code ends the
        // run.
        result.serverFailed = !failsOneFileOnly(outcome.code);
        result.reason = d->failureText(outcome.code, outcome.error);
        return result;
    }
    curl_off_t uploaded = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    // A transfer that libcurl reports as done can still have sent fewer bytes than fstat gave, for
    // example when the file shrank while it was being read.
    if (uploaded != size) {
        result.reason = QStringLiteral("only %1 of %2 bytes were sent").arg(uploaded).arg(size);
        return result;
    }
    result.sent = true;
    return result;
}

// ---- the routine -----------------------------------------------------------------

UploadReport uploadQuarantine(const QString& folder, const UploadSettings& settings,
                              const UploadEvents& events)
{
    // events.yield, when given, takes the place of serving pending Qt events.
    const auto yield = [&events] {
        if (events.yield)
            events.yield();
        else
            processPendingEvents();
    };
    const auto progress = [&events](int percent) {
        if (events.progress)
            events.progress(percent);
    };

    UploadReport report;
    // The quarantine is reached as the scanner reaches it: a link in its
    // place is refused, never followed to whatever it names.
    {
        const QByteArray native = QFile::encodeName(folder);
        const platform::Descriptor dir(platform::openQuarantineFolder(native));
        // Only a link (ELOOP) ends the run here; any other failure to open falls through to the
        // listing. A count of 1 with one failure makes the report read 0 of 1 sent.
        if (!dir.valid() && errno == ELOOP) {
            report.count = 1;
            report.failures.append({folder, platform::quarantineFolderFailureText(native, ELOOP)});
            progress(0);
            return report;
        }
    }
    const QStringList names = quarantineFiles(folder, yield);
    report.count = int(names.size());
    int stillToSend = report.count;
    progress(0);
    // An empty folder returns before any client is made, so no connection is opened.
    if (names.isEmpty())
        return report;

    FtpClient Inet1(settings);
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString& name = names[i];
        QString refusal;
        if (!canSendUnder(name, &refusal)) {
            // Told apart before the transfer: the failed command would look
            // like a server that takes no file at all.
            report.failures.append({name, refusal});
            --stillToSend;
            progress(progressPercent(stillToSend, report.count));
            yield();
            continue;
        }
        if (events.status)
            events.status(QStringLiteral("Submitting ") + shownName(name) + QStringLiteral("..."));
        const FtpClient::Result result = Inet1.put(folder + QLatin1Char('/') + name, name, events);
        if (result.cancelled) {
            report.cancelled = true;
            // Every name from i on, the current one included, is marked as stopped; files already
            // sent keep their count.
            for (qsizetype j = i; j < names.size(); ++j)
                report.failures.append({names[j], QStringLiteral("not sent: stopped")});
            return report;
        }
        if (result.sent)
            ++report.sent;
        else
            report.failures.append({name, result.reason});
        // The current file was recorded just above; the rest, from i + 1, are marked as not tried
        // and name the file the server failed on.
        if (result.serverFailed) {
            for (qsizetype j = i + 1; j < names.size(); ++j)
                report.failures.append(
                    {names[j],
                     QStringLiteral("not tried: the server failed on ") + shownName(name)});
            return report;
        }
        --stillToSend;
        progress(progressPercent(stillToSend, report.count));
        yield();
    }
    return report;
}

// Status lines are flushed at once, so each file shows as it starts; the exit status is
// ExitSuccess only when every file was sent.
int runInTerminal(std::FILE* out)
{
    QString problem;
    const std::optional<UploadSettings> settings = loadUploadSettings(&problem);
    if (!settings) {
        std::fprintf(out, "%s\n", problem.toLocal8Bit().constData());
        return platform::ExitFailure;
    }
    UploadEvents events;
    events.status = [out](const QString& text) {
        std::fprintf(out, "%s\n", text.toLocal8Bit().constData());
        std::fflush(out);
    };
    const UploadReport report =
        uploadQuarantine(QFile::decodeName(platform::quarantineFolder()), *settings, events);
    std::fprintf(out, "%s\n", resultText(report).toLocal8Bit().constData());
    return report.allSent() ? platform::ExitSuccess : platform::ExitFailure;
}

} // namespace uplift
