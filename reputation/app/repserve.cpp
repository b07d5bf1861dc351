// repserve: serves a reputation tree over HTTP, on loopback unless told otherwise.

#include "platform/commandline.h"
#include "reputation/server/staticserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSaveFile>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>

namespace {

constexpr int DefaultPort = 8480;

// Each connection is a descriptor; the cap keeps a typing error from asking
// for millions.
constexpr std::size_t MaxConnections = 65536;

// Raises the limit on open descriptors (as far as the hard limit lets) so
// that `connections` fit beside the server's own; at the limit, further
// connections wait in the listen backlog.
void allowDescriptors(std::size_t connections)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const rlim_t wanted = static_cast<rlim_t>(connections) + 64;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void printLine(std::FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Anything that keeps the server from starting: nothing was served.
int cannotStart(const QString& text)
{
    printLine(stderr, QStringLiteral("repserve: ") + text);
    return platform::ExitUsage;
}

int usageError(const QString& problem)
{
    return platform::reportUsageError(QStringLiteral("repserve"), problem);
}

// A time in seconds, fractions allowed ("0.5"), up to a day.
bool parseSeconds(const QString& text, std::chrono::milliseconds* value)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !(seconds > 0 && seconds <= 86400))
        return false;
    *value = std::chrono::milliseconds(std::max(1LL, std::llround(seconds * 1000)));
    return true;
}

bool parseCount(const QString& text, std::size_t maximum, std::size_t* value)
{
    bool ok = false;
    const qulonglong count = text.toULongLong(&ok);
    if (!ok || count < 1 || count > maximum)
        return false;
    *value = static_cast<std::size_t>(count);
    return true;
}

bool writePortFile(const QString& path, int port, QString* error)
{
    // Written whole and renamed into place, so a script polling for it
    // never reads a half-written number.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::number(port) + '\n') < 0 ||
        !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("repserve"));
    QCoreApplication::setApplicationVersion(QStringLiteral(OVREL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Serves a reputation tree (built by repbuild) as static text files. Missing resources "
        "are answered with status 404 and an HTML page. Listens on 127.0.0.1 unless told "
        "otherwise.\n\nExit status: 0 stopped by SIGINT or SIGTERM, 1 serving failed, 2 wrong "
        "usage or the server could not start."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption listenOption(
        QStringLiteral("listen"),
        QStringLiteral("The address to listen on (default 127.0.0.1). An address that is not "
                       "loopback needs --listen-any."),
        QStringLiteral("address"));
    const QCommandLineOption anyOption(
        QStringLiteral("listen-any"),
        QStringLiteral("Allow listening on addresses other machines can reach; alone, listens "
                       "on all (0.0.0.0). Use https in front of it for other machines."));
    const QCommandLineOption portOption(
        QStringLiteral("port"),
        QStringLiteral("The port (default %1); 0 takes a free one.").arg(DefaultPort),
        QStringLiteral("port"));
    const QCommandLineOption portFileOption(
        QStringLiteral("port-file"), QStringLiteral("Write the port listened on to this file."),
        QStringLiteral("file"));
    const QCommandLineOption logOption(
        QStringLiteral("log"),
        QStringLiteral("Log every request (method, path, status) to this file; - for standard "
                       "output."),
        QStringLiteral("file"));
    const reputation::ServerLimits defaults;
    const auto secondsText = [](std::chrono::milliseconds time) {
        return QString::number(static_cast<double>(time.count()) / 1000.0);
    };
    const QCommandLineOption readTimeoutOption(
        QStringLiteral("read-timeout"),
        QStringLiteral("Seconds a client has to send a whole request (default %1); a new "
                       "connection's time runs from when it is accepted.")
            .arg(secondsText(defaults.readTimeout)),
        QStringLiteral("seconds"));
    const QCommandLineOption writeTimeoutOption(
        QStringLiteral("write-timeout"),
        QStringLiteral("Seconds a client has to take a whole answer once it stops taking it "
                       "(default %1).")
            .arg(secondsText(defaults.writeTimeout)),
        QStringLiteral("seconds"));
    const QCommandLineOption keepAliveTimeoutOption(
        QStringLiteral("keep-alive-timeout"),
        QStringLiteral("Seconds an open connection may wait for its next request (default %1); "
                       "at the connection limit, the one idle longest is closed for a new one.")
            .arg(secondsText(defaults.keepAliveTimeout)),
        QStringLiteral("seconds"));
    const QCommandLineOption keepAliveRequestsOption(
        QStringLiteral("keep-alive-requests"),
        QStringLiteral("Requests on one connection before it is closed (default %1).")
            .arg(defaults.keepAliveRequests),
        QStringLiteral("count"));
    // --workers is the option's old name, from when each connection had a
    // thread: scripts that give it keep working.
    const QCommandLineOption maxConnectionsOption(
        QStringList{QStringLiteral("max-connections"), QStringLiteral("workers")},
        QStringLiteral("Connections open at once (default %1, at most %2); more wait until "
                       "one closes. --workers is its old name.")
            .arg(defaults.maxConnections)
            .arg(MaxConnections),
        QStringLiteral("count"));
    parser.addOptions({listenOption, anyOption, portOption, portFileOption, logOption,
                       readTimeoutOption, writeTimeoutOption, keepAliveTimeoutOption,
                       keepAliveRequestsOption, maxConnectionsOption});
    parser.addPositionalArgument(QStringLiteral("tree"), QStringLiteral("The folder to serve."));
    if (const auto status = platform::parseArguments(parser, QCoreApplication::arguments(), {1}))
        return *status;

    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return usageError(QStringLiteral("give exactly one tree folder"));
    if (positional.constFirst().isEmpty())
        return usageError(QStringLiteral("the tree folder's name is empty"));
    const QFileInfo root(positional.constFirst());
    if (!root.isDir())
        return cannotStart(QStringLiteral("%1 is not a folder").arg(root.filePath()));

    const bool listenAny = parser.isSet(anyOption);
    QString host = parser.isSet(listenOption)
                       ? parser.value(listenOption)
                       : (listenAny ? QStringLiteral("0.0.0.0") : QStringLiteral("127.0.0.1"));
    if (host == QStringLiteral("localhost"))
        host = QStringLiteral("127.0.0.1");
    const QHostAddress address(host);
    if (address.isNull())
        return usageError(QStringLiteral("%1 is not an IP address").arg(host));
    if (!address.isLoopback() && !listenAny) {
        return usageError(QStringLiteral("%1 is not a loopback address; other machines could ask "
                                         "this server, so add --listen-any if that is meant")
                              .arg(host));
    }

    int port = DefaultPort;
    if (parser.isSet(portOption)) {
        bool ok = false;
        port = parser.value(portOption).toInt(&ok);
        if (!ok || port < 0 || port > 65535)
            return usageError(
                QStringLiteral("%1 is not a port number").arg(parser.value(portOption)));
    }

    reputation::ServerLimits limits;
    const struct
    {
        const QCommandLineOption& option;
        std::chrono::milliseconds* value;
    } times[] = {{readTimeoutOption, &limits.readTimeout},
                 {writeTimeoutOption, &limits.writeTimeout},
                 {keepAliveTimeoutOption, &limits.keepAliveTimeout}};
    for (const auto& time : times) {
        if (parser.isSet(time.option) && !parseSeconds(parser.value(time.option), time.value)) {
            return usageError(
                QStringLiteral("--%1 %2 is not a time in seconds (above 0, at most a day)")
                    .arg(time.option.names().constFirst(), parser.value(time.option)));
        }
    }
    if (parser.isSet(keepAliveRequestsOption) &&
        !parseCount(parser.value(keepAliveRequestsOption), SIZE_MAX, &limits.keepAliveRequests)) {
        return usageError(QStringLiteral("--keep-alive-requests %1 is not a count of 1 or more")
                              .arg(parser.value(keepAliveRequestsOption)));
    }
    if (parser.isSet(maxConnectionsOption) &&
        !parseCount(parser.value(maxConnectionsOption), MaxConnections, &limits.maxConnections)) {
        return usageError(QStringLiteral("--max-connections %1 is not a count from 1 to %2")
                              .arg(parser.value(maxConnectionsOption))
                              .arg(MaxConnections));
    }
    allowDescriptors(limits.maxConnections);

    std::FILE* log = nullptr;
    if (parser.isSet(logOption)) {
        const QString logPath = parser.value(logOption);
        log = logPath == QStringLiteral("-")
                  ? stdout
                  : std::fopen(QFile::encodeName(logPath).constData(), "a");
        if (!log)
            return cannotStart(QStringLiteral("cannot open the log %1").arg(logPath));
    }

    // Blocked here so that the serving thread inherits the mask and only
    // the waiting thread below takes SIGINT and SIGTERM.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    reputation::StaticServer server(QFile::encodeName(root.absoluteFilePath()).toStdString(), log,
                                    limits);
    std::string bindError;
    if (!server.bind(host.toStdString(), port, &bindError))
        return cannotStart(QString::fromStdString(bindError));
    if (parser.isSet(portFileOption)) {
        QString error;
        if (!writePortFile(parser.value(portFileOption), server.port(), &error))
            return cannotStart(QStringLiteral("cannot write the port file: %1").arg(error));
    }
    const QString shownHost =
        address.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + host + u']' : host;
    printLine(stdout, QStringLiteral("repserve: serving %1 on http://%2:%3/")
                          .arg(root.absoluteFilePath(), shownHost)
                          .arg(server.port()));

    std::thread signalWaiter([&server, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.stop();
        // The loop ends at once and the log is flushed as it ends; this is
        // the backstop should it not.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::_Exit(0);
    });
    signalWaiter.detach();

    const bool ok = server.run();
    if (log && log != stdout)
        std::fclose(log);
    return ok ? 0 : 1;
}
