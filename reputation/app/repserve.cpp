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
#include <optional>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>

namespace {

// The port used when --port is absent; the help text for --port shows the same number.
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
    // When the limits cannot be read, nothing changes and the server keeps the limit it inherited.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // The 64 leaves room for the descriptors the server holds besides connections: 1024
    // connections ask for 1088.
    const rlim_t wanted = static_cast<rlim_t>(connections) + 64;
    // Only ever raises the limit; an unlimited or large enough soft limit is left alone. With a
    // hard limit of 4096 the soft limit becomes 1088; with a hard limit of 1050 it becomes 1050.
    // If setrlimit refuses, the old limit stays.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// What begins each line the program prints: the name it was called by.
QString said()
{
    return platform::commandName(QStringLiteral("repserve")) + QStringLiteral(": ");
}

// Converts to the locale's encoding and flushes every line, so a script reading through a pipe
// sees the serving line as soon as it is printed.
void printLine(std::FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Anything that keeps the server from starting: nothing was served.
int cannotStart(const QString& text)
{
    printLine(stderr, said() + text);
    return platform::ExitUsage;
}

// The exit status and the message's form come from the shared platform helper, under the fixed
// program name.
int usageError(const QString& problem)
{
    return platform::reportUsageError(QStringLiteral("repserve"), problem);
}

// A time in seconds, fractions allowed ("0.5"), up to a day.
bool parseSeconds(const QString& text, std::chrono::milliseconds* value)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    // The test is written negated so that a NaN, for which every comparison is false, is refused
    // too; the upper bound also refuses infinity.
    if (!ok || !(seconds > 0 && seconds <= 86400))
        return false;
    *value = std::chrono::milliseconds(std::max(1LL, std::llround(seconds * 1000)));
    return true;
}

bool parseCount(const QString& text, std::size_t maximum, std::size_t* value)
{
    bool ok = false;
    const qulonglong count = text.toULongLong(&ok);
    // Both bounds are inclusive: with a maximum of 65536, "65536" passes while "65537" and "0"
    // fail. The output is written only on success.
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
    // The body is the number and a line feed, e.g. "8480\n". A QSaveFile that is never committed
    // leaves any file already at the path as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::number(port) + '\n') < 0 ||
        !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

// Read only for the defaults shown in the help. Options::limits starts from the same default
// construction, so the help matches what an absent option gives.
const reputation::ServerLimits Defaults;

// Milliseconds shown as seconds: 500 gives "0.5" and 30000 gives "30".
QString secondsText(std::chrono::milliseconds time)
{
    return QString::number(static_cast<double>(time.count()) / 1000.0);
}

// The options of the command line, declared once.
struct CommandLine
{
    // The options are members, so the reading code asks isSet and value about the same objects the
    // constructor added to the parser.
    const QCommandLineOption listen{
        QStringLiteral("listen"),
        QStringLiteral("The address to listen on (default 127.0.0.1). An address that is not "
                       "loopback needs --listen-any."),
        QStringLiteral("address")};
    const QCommandLineOption any{
        QStringLiteral("listen-any"),
        QStringLiteral("Allow listening on addresses other machines can reach; alone, listens "
                       "on all (0.0.0.0). Use https in front of it for other machines.")};
    const QCommandLineOption port{
        QStringLiteral("port"),
        QStringLiteral("The port (default %1); 0 takes a free one.").arg(DefaultPort),
        QStringLiteral("port")};
    const QCommandLineOption portFile{QStringLiteral("port-file"),
                                      QStringLiteral("Write the port listened on to this file."),
                                      QStringLiteral("file")};
    const QCommandLineOption log{
        QStringLiteral("log"),
        QStringLiteral("Log every request (method, path, status) to this file; - for standard "
                       "output."),
        QStringLiteral("file")};
    const QCommandLineOption readTimeout{
        QStringLiteral("read-timeout"),
        QStringLiteral("Seconds a client has to send a whole request (default %1); a new "
                       "connection's time runs from when it is accepted.")
            .arg(secondsText(Defaults.readTimeout)),
        QStringLiteral("seconds")};
    const QCommandLineOption writeTimeout{
        QStringLiteral("write-timeout"),
        QStringLiteral("Seconds a client has to take a whole answer once it stops taking it "
                       "(default %1).")
            .arg(secondsText(Defaults.writeTimeout)),
        QStringLiteral("seconds")};
    const QCommandLineOption keepAliveTimeout{
        QStringLiteral("keep-alive-timeout"),
        QStringLiteral("Seconds an open connection may wait for its next request (default %1); "
                       "at the connection limit, the one idle longest is closed for a new one.")
            .arg(secondsText(Defaults.keepAliveTimeout)),
        QStringLiteral("seconds")};
    const QCommandLineOption keepAliveRequests{
        QStringLiteral("keep-alive-requests"),
        QStringLiteral("Requests on one connection before it is closed (default %1).")
            .arg(Defaults.keepAliveRequests),
        QStringLiteral("count")};
    // --workers is the option's old name, from when each connection had a
    // thread: scripts that give it keep working.
    const QCommandLineOption maxConnections{
        QStringList{QStringLiteral("max-connections"), QStringLiteral("workers")},
        QStringLiteral("Connections open at once (default %1, at most %2); more wait until "
                       "one closes. --workers is its old name.")
            .arg(Defaults.maxConnections)
            .arg(MaxConnections),
        QStringLiteral("count")};
    // Members are built in declaration order, and the constructor body runs after all of them, so
    // every option exists before it is added.
    QCommandLineParser parser;

    CommandLine()
    {
        parser.setApplicationDescription(QStringLiteral(
            "Serves a reputation tree (built by repbuild) as static text files. Missing resources "
            "are answered with status 404 and an HTML page. Listens on 127.0.0.1 unless told "
            "otherwise.\n\nExit status: 0 stopped by SIGINT or SIGTERM, 1 serving failed, 2 wrong "
            "usage or the server could not start."));
        parser.addHelpOption();
        parser.addVersionOption();
        parser.addOptions({listen, any, port, portFile, log, readTimeout, writeTimeout,
                           keepAliveTimeout, keepAliveRequests, maxConnections});
        // Declared for the help text; parseOptions checks how many positional arguments were
        // given.
        parser.addPositionalArgument(QStringLiteral("tree"),
                                     QStringLiteral("The folder to serve."));
    }
};

// What the command line asks for.
struct Options
{
    // Checked to be a folder while parsing; its absolute path is both served and printed.
    QFileInfo root;
    // The text given to bind and printed; "localhost" has already become 127.0.0.1.
    QString host;
    // The parsed form of host, used for the loopback check and to decide whether the printed URL
    // needs brackets.
    QHostAddress address;
    // 0 lets bind take a free port; start reads the real one back from the server.
    int port = DefaultPort;
    std::optional<QString> portFile;
    std::optional<QString> logPath; ///< "-" for standard output
    // Starts as the defaults; readLimits overwrites only the options that were given.
    reputation::ServerLimits limits;
};

// The address to listen on: loopback unless --listen-any allows others.
std::optional<int> readAddress(const CommandLine& line, Options* options)
{
    const QCommandLineParser& parser = line.parser;
    const bool listenAny = parser.isSet(line.any);
    QString host = parser.isSet(line.listen)
                       ? parser.value(line.listen)
                       : (listenAny ? QStringLiteral("0.0.0.0") : QStringLiteral("127.0.0.1"));
    // QHostAddress only takes numeric addresses, so "localhost" is the one name turned into an
    // address by hand. Any other name fails the null check below.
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
    options->host = host;
    options->address = address;
    if (parser.isSet(line.port)) {
        bool ok = false;
        options->port = parser.value(line.port).toInt(&ok);
        // "0" is accepted (any free port); "65536", "-1" and "http" are usage errors.
        if (!ok || options->port < 0 || options->port > 65535)
            return usageError(
                QStringLiteral("%1 is not a port number").arg(parser.value(line.port)));
    }
    return std::nullopt;
}

std::optional<int> readLimits(const CommandLine& line, reputation::ServerLimits* limits)
{
    const QCommandLineParser& parser = line.parser;
    // One table ties each time option to the field it fills, so one loop checks all three. The
    // error names the option by its first name, e.g. "--read-timeout 0 is not a time in seconds".
    const struct
    {
        const QCommandLineOption& option;
        std::chrono::milliseconds* value;
    } times[] = {{line.readTimeout, &limits->readTimeout},
                 {line.writeTimeout, &limits->writeTimeout},
                 {line.keepAliveTimeout, &limits->keepAliveTimeout}};
    for (const auto& time : times) {
        if (parser.isSet(time.option) && !parseSeconds(parser.value(time.option), time.value)) {
            return usageError(
                QStringLiteral("--%1 %2 is not a time in seconds (above 0, at most a day)")
                    .arg(time.option.names().constFirst(), parser.value(time.option)));
        }
    }
    if (parser.isSet(line.keepAliveRequests) &&
        !parseCount(parser.value(line.keepAliveRequests), SIZE_MAX, &limits->keepAliveRequests)) {
        return usageError(QStringLiteral("--keep-alive-requests %1 is not a count of 1 or more")
                              .arg(parser.value(line.keepAliveRequests)));
    }
    if (parser.isSet(line.maxConnections) &&
        !parseCount(parser.value(line.maxConnections), MaxConnections, &limits->maxConnections)) {
        return usageError(QStringLiteral("--max-connections %1 is not a count from 1 to %2")
                              .arg(parser.value(line.maxConnections))
                              .arg(MaxConnections));
    }
    return std::nullopt;
}

// The options, or the exit status when the program ends here (help,
// version, wrong usage, no tree to serve).
std::optional<int> parseOptions(const QStringList& arguments, Options* options)
{
    // Stops at the first problem, in this order: parsing, the count of positional arguments, an
    // empty name, the folder, the address and port, then the limits. A tree that is not a folder
    // goes through cannotStart, not usageError. The port file and log are only recorded here; they
    // are written or opened later.
    CommandLine line;
    if (const auto status = platform::parseArguments(line.parser, arguments, {1}))
        return status;
    const QCommandLineParser& parser = line.parser;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return usageError(QStringLiteral("give exactly one tree folder"));
    if (positional.constFirst().isEmpty())
        return usageError(QStringLiteral("the tree folder's name is empty"));
    options->root = QFileInfo(positional.constFirst());
    if (!options->root.isDir())
        return cannotStart(QStringLiteral("%1 is not a folder").arg(options->root.filePath()));
    if (const auto status = readAddress(line, options))
        return status;
    if (const auto status = readLimits(line, &options->limits))
        return status;
    if (parser.isSet(line.portFile))
        options->portFile = parser.value(line.portFile);
    if (parser.isSet(line.log))
        options->logPath = parser.value(line.log);
    return std::nullopt;
}

// Blocked before the server's thread starts, so that it inherits the mask
// and only the waiting thread takes SIGINT and SIGTERM.
sigset_t blockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The mask covers the calling thread and every thread it creates afterwards. A SIGINT or
    // SIGTERM stays pending until sigwait takes it, instead of ending the process at once.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

void stopOnSignal(reputation::StaticServer& server, sigset_t stopSignals)
{
    std::thread signalWaiter([&server, stopSignals] {
        int signal = 0;
        // Returns when either signal arrives; which one it was is not used.
        sigwait(&stopSignals, &signal);
        server.stop();
        // The loop ends at once and the log is flushed as it ends; this is
        // the backstop should it not.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Ends the process with status 0 at once, skipping destructors and atexit handlers, in
        // case server.run has not returned within the second.
        std::_Exit(0);
    });
    // Detached so nothing has to join it.
    signalWaiter.detach();
}

// Binds, writes the port file and says where it serves; an exit status
// when the server cannot start.
std::optional<int> start(reputation::StaticServer& server, const Options& options)
{
    std::string bindError;
    // Binding comes first so that with port 0, server.port() reports the port actually taken. The
    // port file and the printed line both use it: --port 0 might bind 41234, and the file then
    // holds "41234".
    if (!server.bind(options.host.toStdString(), options.port, &bindError))
        return cannotStart(QString::fromStdString(bindError));
    if (options.portFile) {
        QString error;
        if (!writePortFile(*options.portFile, server.port(), &error))
            return cannotStart(QStringLiteral("cannot write the port file: %1").arg(error));
    }
    const QString shownHost = options.address.protocol() == QAbstractSocket::IPv6Protocol
                                  ? u'[' + options.host + u']'
                                  : options.host;
    printLine(stdout, said() + QStringLiteral("serving %1 on http://%2:%3/")
                                   .arg(options.root.absoluteFilePath(), shownHost)
                                   .arg(server.port()));
    return std::nullopt;
}

int run(const Options& options)
{
    // Raised before the server is constructed, so the limit already holds when the first
    // connection comes in.
    allowDescriptors(options.limits.maxConnections);
    std::FILE* log = nullptr;
    if (options.logPath) {
        // "-" shares standard output with the serving line. Any other path is opened for
        // appending, so earlier entries stay.
        log = *options.logPath == QStringLiteral("-")
                  ? stdout
                  : std::fopen(QFile::encodeName(*options.logPath).constData(), "a");
        if (!log)
            return cannotStart(QStringLiteral("cannot open the log %1").arg(*options.logPath));
    }
    // Done after the log is opened, so a log error still returns normally, and before the server
    // is constructed.
    const sigset_t stopSignals = blockStopSignals();
    reputation::StaticServer server(
        QFile::encodeName(options.root.absoluteFilePath()).toStdString(), log, options.limits);
    // A bind or port-file failure returns here, before the signal thread exists.
    if (const auto status = start(server, options))
        return *status;
    stopOnSignal(server, stopSignals);
    // Blocks until the server stops; its result gives exit status 0 or 1. Standard output is
    // shared, so only a log opened here is closed.
    const bool ok = server.run();
    if (log && log != stdout)
        std::fclose(log);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    // Built first: QCoreApplication::arguments, and the name and version that --help and --version
    // print, come from it.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("repserve"));
    QCoreApplication::setApplicationVersion(QStringLiteral(OVREL_VERSION));
    Options options;
    if (const auto status = parseOptions(QCoreApplication::arguments(), &options))
        return *status;
    return run(options);
}
