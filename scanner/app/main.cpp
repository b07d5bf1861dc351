// The scanner without its windows (scanner/startup.h): a scan, the
// quarantine's commands and the plug-in set-up on the terminal; for a window
// it becomes the window program beside it.

#include "platform/commandline.h"
#include "platform/drives.h"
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

using scanner::Option;

// Writes each plug-in set-up notice as a line on standard output; an empty notice, which the
// set-up sends to clear its notice line, prints nothing but is still flushed.
class TerminalNotice : public scanner::PluginSetupEvents
{
public:
    void notice(const QString& text) override
    {
        if (!text.isEmpty())
            std::printf("%s\n", text.toLocal8Bit().constData());
        // Flushing at once puts the notice on the terminal before the set-up goes on to run the
        // listing and the detector, which share this terminal.
        std::fflush(stdout);
    }
};

// Runs the plug-in set-up for the --plugins target in the foreground of this terminal, passing
// --accept-all through; an unresolvable target is a usage error and a failed set-up a scan error.
int setUpPluginsWithoutWindow(const QCommandLineParser& args)
{
    QString error;
    const auto drive = scanner::resolveScanTarget(scanner::value(args, Option::Plugins),
                                                  platform::driveTable(), &error);
    if (!drive) {
        std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
        return platform::ExitUsage;
    }
    TerminalNotice notices;
    const scanner::PluginSetupOutcome outcome =
        scanner::runPluginSetup({*drive, true, scanner::isSet(args, Option::AcceptAll)}, notices);
    if (!outcome.ok) {
        std::fprintf(stderr, "%s\n", outcome.error.toLocal8Bit().constData());
        return platform::ExitScanError;
    }
    std::printf("Plugin Module Configuration Complete\n");
    return platform::ExitSuccess;
}

/// A whole number of at least `least` from an option, or a usage error.
std::optional<int> countOption(const QCommandLineParser& args, Option option, int least,
                               int* status)
{
    bool ok = false;
    // toInt fails on an empty or non-numeric value, so "--origin abc" is a usage error like
    // "--origin 0" with least 1, while "--older-than 0" with least 0 passes.
    const int n = scanner::value(args, option).toInt(&ok);
    if (ok && n >= least)
        return n;
    *status = platform::reportUsageError(QCoreApplication::applicationName(),
                                         QStringLiteral("--%1 takes a whole number of at least %2")
                                             .arg(scanner::optionName(option))
                                             .arg(least));
    return std::nullopt;
}

/// The quarantine command of the command line; nothing, with the exit
/// status in `status`, when it is given wrongly.
std::optional<scanner::QuarantineCommand> quarantineCommand(const QCommandLineParser& args,
                                                            int* status)
{
    scanner::QuarantineCommand command;
    QStringList positional = args.positionalArguments();
    // With no positional argument the verb is list; otherwise the first one is the verb and the
    // rest its arguments, so "--quarantine restore D" gives verb restore and arguments [D].
    command.verb = positional.isEmpty() ? QStringLiteral("list") : positional.takeFirst();
    command.arguments = positional;
    command.json = scanner::isSet(args, Option::Json);
    command.to = scanner::value(args, Option::To);
    command.keepSetid = scanner::isSet(args, Option::KeepSetid);
    if (scanner::isSet(args, Option::Origin)) {
        // An origin must be at least 1, the list's first number; without --origin the command
        // keeps its default of 1.
        const auto origin = countOption(args, Option::Origin, 1, status);
        if (!origin)
            return std::nullopt;
        command.origin = *origin;
    }
    if (scanner::isSet(args, Option::OlderThan)) {
        // Without --older-than the days stay unset, which quarantineUsageProblem then rejects for
        // purge.
        command.olderThanDays = countOption(args, Option::OlderThan, 0, status);
        if (!command.olderThanDays)
            return std::nullopt;
    }
    // The command's shape is checked here, so a mistake ends as a usage error before the suite
    // folder is looked at.
    if (const auto problem = scanner::quarantineUsageProblem(command)) {
        *status = platform::reportUsageError(QCoreApplication::applicationName(), *problem);
        return std::nullopt;
    }
    return command;
}

// Checks the options against each other, refuses to run outside a suite folder, then runs one of a
// quarantine command, the plug-in set-up or a scan, in that order of precedence.
int scanWithoutWindow(const QCommandLineParser& args)
{
    // Counting the three flags rejects any two of them together; with none set the action falls
    // back to Copy below.
    const int actions = int(scanner::isSet(args, Option::Copy)) +
                        int(scanner::isSet(args, Option::Move)) +
                        int(scanner::isSet(args, Option::Delete));
    if (actions > 1) {
        return platform::reportUsageError(
            QCoreApplication::applicationName(),
            QStringLiteral("choose one of --copy, --move and --delete"));
    }
    const bool quarantine = scanner::isSet(args, Option::Quarantine);
    std::optional<scanner::QuarantineCommand> command;
    if (quarantine) {
        int status = platform::ExitUsage;
        command = quarantineCommand(args, &status);
        if (!command)
            return status;
    }
    // Positional arguments belong only to --quarantine; any other use names the first one as
    // unexpected.
    if (!quarantine && !args.positionalArguments().isEmpty()) {
        return platform::reportUsageError(
            QCoreApplication::applicationName(),
            QStringLiteral("unexpected argument %1").arg(args.positionalArguments().first()));
    }
    // --plugins counts as a target here, so only a run with neither it, --scan nor --quarantine is
    // told to name one.
    if (!quarantine && !scanner::isSet(args, Option::Plugins) &&
        !scanner::isSet(args, Option::Scan)) {
        return platform::reportUsageError(QCoreApplication::applicationName(),
                                          QStringLiteral("name what to scan with --scan"));
    }
    // Its working files, its lock and its quarantine belong in a suite
    // folder: started anywhere else, it writes nothing there.
    if (const auto outside = platform::outsideSuiteFolderText(QStringLiteral("The scanner"))) {
        std::fprintf(stderr, "%s\n", outside->toLocal8Bit().constData());
        return platform::ExitUsage;
    }
    // With --quarantine given, --plugins and --scan are not acted on.
    if (command)
        return scanner::runQuarantineCommand(*command, stdout, stderr);
    if (scanner::isSet(args, Option::Plugins))
        return setUpPluginsWithoutWindow(args);

    scanner::ScanRequest request;
    QString error;
    const auto drive = scanner::resolveScanTarget(
        scanner::value(args, Option::Scan), platform::driveTable(), &error, &request.singleFile);
    if (!drive) {
        std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
        return platform::ExitUsage;
    }
    request.drive = *drive;
    request.options.ignoreWhitelist = scanner::isSet(args, Option::IgnoreWhitelist);
    request.options.apiHeuristics = scanner::isSet(args, Option::ApiHeuristics);
    request.options.parentalControl = scanner::isSet(args, Option::ParentalControl);
    request.options.installPaths = scanner::isSet(args, Option::InstallPaths);
    request.options.detectPackers = scanner::isSet(args, Option::Packers);
    request.options.portScan = scanner::isSet(args, Option::PortScan);
    // The settings are applied after the flags above and before the three options below, so
    // --all-files, --content-types and --no-cache take effect whatever the settings say of them.
    scanner::applyScanSettings(&request);
    if (scanner::isSet(args, Option::AllFiles))
        request.options.allFiles = true;
    if (scanner::isSet(args, Option::ContentTypes))
        request.options.contentTypes = true;
    if (scanner::isSet(args, Option::NoCache)) {
        request.options.digestCache = false;
        request.options.verdictCache = false;
    }
    // The check at the top leaves at most one of --move and --delete set, so this order only picks
    // it.
    request.action = scanner::isSet(args, Option::Move)     ? scanner::MalwareAction::Move
                     : scanner::isSet(args, Option::Delete) ? scanner::MalwareAction::Delete
                                                            : scanner::MalwareAction::Copy;
    // Globs are turned into local 8-bit bytes, the encoding QFile uses for file names.
    for (const QString& glob : scanner::values(args, Option::Exclude))
        request.exclusions.files.append(QFile::encodeName(glob));
    for (const QString& glob : scanner::values(args, Option::ExcludeDir))
        request.exclusions.addFolder(QFile::encodeName(glob));

    // Without --wait-lock the wait is zero seconds.
    int waitLockSeconds = 0;
    if (scanner::isSet(args, Option::WaitLock)) {
        int status = platform::ExitUsage;
        const auto seconds = countOption(args, Option::WaitLock, 0, &status);
        if (!seconds)
            return status;
        waitLockSeconds = *seconds;
    }

    scanner::HeadlessOutput output;
    output.summary = !scanner::isSet(args, Option::NoSummary);
    output.json = scanner::isSet(args, Option::Json);
    // The log is opened before the scan starts, so a log that cannot be opened stops the run with
    // a usage error before anything is scanned.
    if (scanner::isSet(args, Option::Log)) {
        output.log = scanner::openScanLog(scanner::value(args, Option::Log), &error);
        if (!output.log) {
            std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
            return platform::ExitUsage;
        }
    }
    output.journal = scanner::isSet(args, Option::Journal);
    const int status = scanner::runHeadlessScan(request, output, waitLockSeconds);
    if (output.log)
        std::fclose(output.log);
    return status;
}

} // namespace

// The start mode is read from the raw arguments before any Qt application exists; only the console
// mode builds a QCoreApplication, parses and enters the suite folder here, and any other mode
// hands argv to the window program or reports that no display can be opened.
int main(int argc, char* argv[])
{
    if (scanner::startModeOf(argc, argv) != scanner::StartMode::Console) {
        if (!platform::canOpenWindow())
            return platform::reportDisplayMissing(QStringLiteral("scanner"));
        return platform::startWindowProgram(platform::commandName(QStringLiteral("scanner")),
                                            scanner::WindowProgram, argv);
    }
    QCoreApplication app(argc, argv);
    QCommandLineParser args;
    // A status from startUp means parsing or entering the suite folder ended the run, as with
    // --help or a usage error.
    if (const auto status = scanner::startUp(args))
        return *status;
    return scanWithoutWindow(args);
}
