/*
 * Starts an FTP server script as a child Python process for tests, and reports its port or why it
 * failed. The constructor makes a temporary folder for the account's home and, with TLS, a
 * self-signed certificate and key from openssl. It passes the account, mode and cut size to the
 * script as arguments, then reads standard output until a first line that must be "PORT <n>".
 * Private owns the folder and the process. The destructor kills the process if it still runs, and
 * the accessors read the home folder directly to find uploaded files.
 */
#include "testsupport/ftptestserver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace testsupport {

namespace {

// pyftpdlib comes from a Debian package, so it lives with the system's own
// interpreter, not with any other python3 that PATH may find first.
QString pythonProgram()
{
    const QString system = QStringLiteral("/usr/bin/python3");
    return QFile::exists(system) ? system : QStringLiteral("python3");
}

// Maps the mode to the script's --mode value. Normal breaks out of the switch to reach the
// "normal" fallback, which also covers any value outside the enum.
QString modeName(FtpTestServer::Mode mode)
{
    switch (mode) {
    case FtpTestServer::Mode::Normal:
        break;
    case FtpTestServer::Mode::RefuseUpload:
        return QStringLiteral("refuse");
    case FtpTestServer::Mode::CutData:
        return QStringLiteral("cut");
    case FtpTestServer::Mode::Silent:
        return QStringLiteral("silent");
    }
    return QStringLiteral("normal");
}

// One limit in milliseconds for openssl to finish, python to start, the port line to arrive, and
// the process to end after kill().
constexpr int StartWaitMs = 20000;

} // namespace

// dir is declared first, so the paths built from it are valid, and process is destroyed before dir
// removes the folder.
struct FtpTestServer::Private
{
    QTemporaryDir dir;
    QString home;
    QString certificate;
    QProcess process;
    // Stays 0 unless the script announced a port, and isRunning() relies on that.
    int port = 0;
    QString error;

    bool makeCertificate()
    {
        certificate = dir.filePath(QStringLiteral("cert.pem"));
        const QString key = dir.filePath(QStringLiteral("key.pem"));
        QProcess openssl;
        // Merged channels let the error text carry openssl's diagnostics whichever stream they
        // went to.
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                       QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                       QStringLiteral("-keyout"), key, QStringLiteral("-out"), certificate,
                       QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                       QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                       QStringLiteral("subjectAltName=IP:127.0.0.1")});
        // A timeout and a nonzero exit both count as failure; certificate keeps its path even
        // then.
        if (!openssl.waitForFinished(StartWaitMs) || openssl.exitCode() != 0) {
            error = QStringLiteral("openssl could not make the test certificate: ") +
                    QString::fromLocal8Bit(openssl.readAll());
            return false;
        }
        return true;
    }
};

FtpTestServer::FtpTestServer() : FtpTestServer(Options{}) {}

FtpTestServer::FtpTestServer(const Options& options) : d(std::make_unique<Private>())
{
    // Without a folder there is nowhere for the home or the certificate, so the server stays
    // unstarted with port 0.
    if (!d->dir.isValid()) {
        d->error = QStringLiteral("no temporary folder");
        return;
    }
    d->home = d->dir.filePath(QStringLiteral("home"));
    QDir().mkpath(d->home);
    // --cut-after is passed for every mode, not only CutData.
    QStringList arguments = {QStringLiteral(OVREL_FTP_SERVER_SCRIPT),
                             QStringLiteral("--home"),
                             d->home,
                             QStringLiteral("--user"),
                             userName(),
                             QStringLiteral("--password"),
                             QString::fromLatin1(password()),
                             QStringLiteral("--mode"),
                             modeName(options.mode),
                             QStringLiteral("--cut-after"),
                             QString::number(options.cutAfterBytes)};
    if (options.tls) {
        if (!d->makeCertificate())
            return;
        // The key path is rebuilt here because makeCertificate() keeps only the certificate path
        // in Private.
        arguments << QStringLiteral("--cert") << d->certificate << QStringLiteral("--key")
                  << d->dir.filePath(QStringLiteral("key.pem"));
    }
    // Separate channels keep stderr out of the stdout announcement; stderr then becomes the error
    // text on failure.
    d->process.setProcessChannelMode(QProcess::SeparateChannels);
    d->process.start(pythonProgram(), arguments);
    if (!d->process.waitForStarted(StartWaitMs)) {
        d->error = QStringLiteral("python3 did not start: ") + d->process.errorString();
        return;
    }
    // One deadline covers all reads, so a series of partial reads cannot stretch the wait past
    // StartWaitMs.
    const QDeadlineTimer deadline(StartWaitMs);
    QByteArray announced;
    // Output can arrive in pieces, so reads are appended until a newline appears, the deadline
    // passes or no more data comes.
    while (!announced.contains('\n') && !deadline.hasExpired()) {
        if (!d->process.waitForReadyRead(int(deadline.remainingTime())))
            break;
        announced += d->process.readAllStandardOutput();
    }
    // For example, stdout "PORT 40123\n" gives the line "PORT 40123".
    const QByteArray line = announced.left(announced.indexOf('\n')).trimmed();
    if (!line.startsWith("PORT ")) {
        d->error = QStringLiteral("the FTP server did not start: ") +
                   QString::fromLocal8Bit(d->process.readAllStandardError());
        return;
    }
    // mid(5) skips "PORT ". toInt() gives 0 for digits it cannot read, and then isRunning() stays
    // false.
    d->port = line.mid(5).toInt();
}

FtpTestServer::~FtpTestServer()
{
    // kill() before the wait, so a server stuck in Silent mode cannot hold up the test's end.
    if (d->process.state() != QProcess::NotRunning) {
        d->process.kill();
        d->process.waitForFinished(StartWaitMs);
    }
}

bool FtpTestServer::isRunning() const
{
    // Requires both an announced port and a process that has not exited since.
    return d->port > 0 && d->process.state() == QProcess::Running;
}

QString FtpTestServer::error() const
{
    return d->error;
}

int FtpTestServer::port() const
{
    return d->port;
}

QString FtpTestServer::url() const
{
    return QStringLiteral("ftp://127.0.0.1:%1/").arg(d->port);
}

QString FtpTestServer::userName() const
{
    return QStringLiteral("sentry");
}

QByteArray FtpTestServer::password() const
{
    return QByteArrayLiteral("Qz7-never-shown-3kP");
}

QString FtpTestServer::home() const
{
    return d->home;
}

QString FtpTestServer::certificateFile() const
{
    return d->certificate;
}

QStringList FtpTestServer::storedFiles() const
{
    // Hidden and System make dot-files and special entries appear too; only the top level of the
    // home folder is listed.
    return QDir(d->home).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

QByteArray FtpTestServer::stored(const QString& name) const
{
    QFile file(QDir(d->home).filePath(name));
    // A missing or unreadable file gives an empty array, just as an empty upload does.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace testsupport
