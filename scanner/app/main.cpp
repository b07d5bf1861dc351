// The scanner without its windows (scanner/startup.h): a scan, the
// quarantine's commands and the plug-in set-up on the terminal; for a window
// it becomes the window program beside it.

#include "platform/commandline.h"
#include "platform/drives.h"
#include "platform/settings.h"
#include "platform/suitefolder.h"
#include "platform/windowprogram.h"
#include "scanner/app/headless.h"
#include "scanner/app/pluginsetup.h"
#include "scanner/app/quarantinecli.h"
#include "scanner/app/startup.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <cstdio>

namespace {

class TerminalNotice : public scanner::PluginSetupEvents
{
public:
    void notice(const QString& text) override
    {
        if (!text.isEmpty())
            std::printf("%s\n", text.toLocal8Bit().constData());
        std::fflush(stdout);
    }
};

int setUpPluginsWithoutWindow(const QCommandLineParser& args)
{
    QString error;
    const auto drive = scanner::resolveScanTarget(args.value(QStringLiteral("plugins")),
                                                  platform::driveTable(), &error);
    if (!drive) {
        std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
        return 2;
    }
    TerminalNotice notices;
    const scanner::PluginSetupOutcome outcome =
        scanner::runPluginSetup({*drive, true, args.isSet(QStringLiteral("accept-all"))}, notices);
    if (!outcome.ok) {
        std::fprintf(stderr, "%s\n", outcome.error.toLocal8Bit().constData());
        return 2;
    }
    std::printf("Plugin Module Configuration Complete\n");
    return 0;
}

/// A whole number of at least `least` from an option, or a usage error.
std::optional<int> countOption(const QCommandLineParser& args, const QString& name, int least,
                               int* status)
{
    bool ok = false;
    const int n = args.value(name).toInt(&ok);
    if (ok && n >= least)
        return n;
    *status = platform::reportUsageError(
        QCoreApplication::applicationName(),
        QStringLiteral("--%1 takes a whole number of at least %2").arg(name).arg(least));
    return std::nullopt;
}

/// The quarantine command of the command line; nothing, with the exit
/// status in `status`, when it is given wrongly.
std::optional<scanner::QuarantineCommand> quarantineCommand(const QCommandLineParser& args,
                                                            int* status)
{
    scanner::QuarantineCommand command;
    QStringList positional = args.positionalArguments();
    command.verb = positional.isEmpty() ? QStringLiteral("list") : positional.takeFirst();
    command.arguments = positional;
    command.json = args.isSet(QStringLiteral("json"));
    command.to = args.value(QStringLiteral("to"));
    command.keepSetid = args.isSet(QStringLiteral("keep-setid"));
    if (args.isSet(QStringLiteral("origin"))) {
        const auto origin = countOption(args, QStringLiteral("origin"), 1, status);
        if (!origin)
            return std::nullopt;
        command.origin = *origin;
    }
    if (args.isSet(QStringLiteral("older-than"))) {
        command.olderThanDays = countOption(args, QStringLiteral("older-than"), 0, status);
        if (!command.olderThanDays)
            return std::nullopt;
    }
    if (const auto problem = scanner::quarantineUsageProblem(command)) {
        *status = platform::reportUsageError(QCoreApplication::applicationName(), *problem);
        return std::nullopt;
    }
    return command;
}

int scanWithoutWindow(const QCommandLineParser& args)
{
    const int actions = int(args.isSet(QStringLiteral("copy"))) +
                        int(args.isSet(QStringLiteral("move"))) +
                        int(args.isSet(QStringLiteral("delete")));
    if (actions > 1) {
        return platform::reportUsageError(
            QCoreApplication::applicationName(),
            QStringLiteral("choose one of --copy, --move and --delete"));
    }
    const bool quarantine = args.isSet(QStringLiteral("quarantine"));
    std::optional<scanner::QuarantineCommand> command;
    if (quarantine) {
        int status = 2;
        command = quarantineCommand(args, &status);
        if (!command)
            return status;
    }
    if (!quarantine && !args.positionalArguments().isEmpty()) {
        return platform::reportUsageError(
            QCoreApplication::applicationName(),
            QStringLiteral("unexpected argument %1").arg(args.positionalArguments().first()));
    }
    if (!quarantine && !args.isSet(QStringLiteral("plugins")) &&
        !args.isSet(QStringLiteral("scan"))) {
        return platform::reportUsageError(QCoreApplication::applicationName(),
                                          QStringLiteral("name what to scan with --scan"));
    }
    // Its working files, its lock and its quarantine belong in a suite
    // folder: started anywhere else, it writes nothing there.
    if (const auto outside = platform::outsideSuiteFolderText(QStringLiteral("The scanner"))) {
        std::fprintf(stderr, "%s\n", outside->toLocal8Bit().constData());
        return 2;
    }
    if (command)
        return scanner::runQuarantineCommand(*command, stdout, stderr);
    if (args.isSet(QStringLiteral("plugins")))
        return setUpPluginsWithoutWindow(args);

    scanner::ScanRequest request;
    QString error;
    const auto drive = scanner::resolveScanTarget(
        args.value(QStringLiteral("scan")), platform::driveTable(), &error, &request.singleFile);
    if (!drive) {
        std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
        return 2;
    }
    request.drive = *drive;
    request.options.ignoreWhitelist = args.isSet(QStringLiteral("ignore-whitelist"));
    request.options.apiHeuristics = args.isSet(QStringLiteral("api-heuristics"));
    request.options.parentalControl = args.isSet(QStringLiteral("parental-control"));
    request.options.installPaths = args.isSet(QStringLiteral("install-paths"));
    request.options.detectPackers = args.isSet(QStringLiteral("packers"));
    request.options.portScan = args.isSet(QStringLiteral("port-scan"));
    request.options.allFiles = args.isSet(QStringLiteral("all-files")) ||
                               platform::setting(platform::Setting::AllFiles, false).toBool();
    request.options.digestCache = !args.isSet(QStringLiteral("no-cache")) &&
                                  platform::setting(platform::Setting::DigestCache, true).toBool();
    request.options.verdictCache =
        !args.isSet(QStringLiteral("no-cache")) &&
        platform::setting(platform::Setting::VerdictCache, true).toBool();
    request.action = args.isSet(QStringLiteral("move"))     ? scanner::MalwareAction::Move
                     : args.isSet(QStringLiteral("delete")) ? scanner::MalwareAction::Delete
                                                            : scanner::MalwareAction::Copy;
    request.serverBaseUrl = platform::textSetting(platform::Setting::ServerBaseUrl);
    for (const QString& glob : args.values(QStringLiteral("exclude")))
        request.exclusions.files.append(QFile::encodeName(glob));
    for (const QString& glob : args.values(QStringLiteral("exclude-dir")))
        request.exclusions.addFolder(QFile::encodeName(glob));

    scanner::HeadlessOutput output;
    output.summary = !args.isSet(QStringLiteral("no-summary"));
    output.json = args.isSet(QStringLiteral("json"));
    if (args.isSet(QStringLiteral("log"))) {
        output.log = scanner::openScanLog(args.value(QStringLiteral("log")), &error);
        if (!output.log) {
            std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
            return 2;
        }
    }
    const int status = scanner::runHeadlessScan(request, output);
    if (output.log)
        std::fclose(output.log);
    return status;
}

} // namespace

int main(int argc, char* argv[])
{
    if (scanner::startModeOf(argc, argv) != scanner::StartMode::Console) {
        if (!platform::canOpenWindow())
            return platform::reportDisplayMissing(QStringLiteral("scanner"));
        return platform::startWindowProgram(QStringLiteral("scanner"), scanner::WindowProgram,
                                            argv);
    }
    QCoreApplication app(argc, argv);
    QCommandLineParser args;
    if (const auto status = scanner::startUp(args))
        return *status;
    return scanWithoutWindow(args);
}
