/*
 * Starts the scanner in one of three ways and runs it to an exit status. The way is picked from
 * the raw arguments before any Qt application exists, because only a window needs a QApplication
 * and a display. After that, main builds the application, declares the options in describe(),
 * rewrites the path options, parses them and enters the suite folder. A console run then goes to
 * scanWithoutWindow, which checks the options and hands them to one of three things: the
 * quarantine command, the plug-in setup or a headless scan. A windowed run opens either the
 * quarantine window or the main window and runs the event loop.
 */
#include "platform/commandline.h"
#include "platform/drives.h"
#include "platform/fonts.h"
#include "platform/messagebox.h"
#include "platform/settings.h"
#include "platform/suitefolder.h"
#include "scanner/fmd5test.h"
#include "scanner/headless.h"
#include "scanner/pluginsetup.h"
#include "scanner/quarantinecli.h"
#include "scanner/quarantinewindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Chosen by modeOf() from argv alone; main turns it into the kind of application object it builds
// and into whether scanWithoutWindow runs.
enum class Mode
{
    MainWindow,
    QuarantineWindow,
    Console
};

/// Only the windows need a display: with no arguments but "--drive", the
/// main window opens, with "--quarantine" alone the quarantine's window
/// (its list on the console where there is no display); everything else (a
/// scan, --help, --version, a mistake) is answered on the console, with or
/// without a display.
Mode modeOf(int argc, char* argv[])
{
    // Only exactly "scanner --quarantine" can open a window; "scanner --quarantine list" has three
    // arguments, fails the loop below at "--quarantine" and so runs on the console.
    if (argc == 2 && std::strcmp(argv[1], "--quarantine") == 0)
        return platform::canOpenWindow() ? Mode::QuarantineWindow : Mode::Console;
    // Every argument must be "--drive" with a value after it (the value is skipped) or
    // "--drive=..."; no arguments at all leave the loop empty and give MainWindow. A bare trailing
    // "--drive" has no value, fails both tests and gives Console, so the parser can report it
    // there.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--drive") == 0 && i + 1 < argc)
            ++i;
        else if (std::strncmp(argv[i], "--drive=", 8) != 0)
            return Mode::Console;
    }
    return Mode::MainWindow;
}

// The help text describes --quarantine as a flag without a value; its verb and digest are read
// from the positional arguments declared below.
void describe(QCommandLineParser& args)
{
    args.setApplicationDescription(QStringLiteral(
        "Without options: the scanner's window. With --scan: one scan without a window; "
        "the findings go to standard output; exit code 0 nothing found, 1 found, 2 error."));
    args.addHelpOption();
    args.addVersionOption();
    args.addOption({QStringLiteral("scan"),
                    QStringLiteral("Scan a drive (c:), a folder or one file without a window."),
                    QStringLiteral("drive, folder or file")});
    args.addOption(
        {QStringLiteral("plugins"),
         QStringLiteral("Set up the plug-ins for a drive (c:) or a folder in this terminal: "
                        "list it and ask, product by product, which to enable."),
         QStringLiteral("drive or folder")});
    args.addOption({QStringLiteral("accept-all"),
                    QStringLiteral("With --plugins: enable every product found without asking.")});
    args.addOption({QStringLiteral("drive"),
                    QStringLiteral("Select this drive (c:) in the window."),
                    QStringLiteral("drive")});
    args.addOption(
        {QStringLiteral("ignore-whitelist"), QStringLiteral("Skip the whitelist lookup.")});
    args.addOption({QStringLiteral("api-heuristics"),
                    QStringLiteral("Score executables against the API list (API Heuristics).")});
    args.addOption(
        {QStringLiteral("parental-control"),
         QStringLiteral("Match paths against the word list (Parental Control Scanning).")});
    args.addOption(
        {QStringLiteral("install-paths"),
         QStringLiteral("Match paths against the install-path list (Scan Common Install Paths).")});
    args.addOption({QStringLiteral("packers"),
                    QStringLiteral("Run the packer analyzer (Detect Executable Packers).")});
    args.addOption({QStringLiteral("port-scan"),
                    QStringLiteral("Look up the programs behind open ports (Legacy Port Scan).")});
    args.addOption({QStringLiteral("all-files"),
                    QStringLiteral("Digest every regular file, whatever its extension "
                                   "(AllFiles=1 in settings.ini does the same).")});
    args.addOption({QStringLiteral("no-cache"),
                    QStringLiteral("Read and look up every file again, instead of taking the "
                                   "digest of an unchanged file and a clean verdict the server's "
                                   "tree has not changed from the caches (DigestCache=0 and "
                                   "VerdictCache=0 in settings.ini, one each).")});
    args.addOption({QStringLiteral("no-summary"),
                    QStringLiteral("Leave out the summary that follows the findings.")});
    args.addOption({QStringLiteral("json"),
                    QStringLiteral("Write one JSON object per line (findings, files not scanned, "
                                   "notes, the summary) in place of the text; see the README.")});
    args.addOption({QStringLiteral("exclude"),
                    QStringLiteral("Leave out the files that <glob> matches: their name, or their "
                                   "whole path when it holds a \"/\". Repeatable."),
                    QStringLiteral("glob")});
    args.addOption({QStringLiteral("exclude-dir"),
                    QStringLiteral("Leave out every folder <glob> matches (its name, or its whole "
                                   "path when it holds a \"/\") and all below it. Repeatable; "
                                   "the Exclusions file of the suite folder adds its own."),
                    QStringLiteral("glob")});
    args.addOption({QStringLiteral("log"),
                    QStringLiteral("Append the findings and the summary of the scan, with its "
                                   "target and start time, to <file> (created 0600)."),
                    QStringLiteral("file")});
    args.addOption(
        {QStringLiteral("quarantine"),
         QStringLiteral("What is in the quarantine: list [--json], restore DIGEST [--to PATH] "
                        "[--origin N], delete DIGEST, purge --older-than DAYS; alone, its "
                        "window.")});
    args.addOption({QStringLiteral("to"),
                    QStringLiteral("With --quarantine restore: put the file here (an existing "
                                   "folder, or a new file's path) instead of where it was."),
                    QStringLiteral("path")});
    args.addOption({QStringLiteral("origin"),
                    QStringLiteral("With --quarantine restore: which of the places the copy came "
                                   "from, as the list numbers them (default 1, the newest)."),
                    QStringLiteral("n")});
    args.addOption({QStringLiteral("older-than"),
                    QStringLiteral("With --quarantine purge: remove the copies quarantined more "
                                   "than <days> days ago."),
                    QStringLiteral("days")});
    // Only --quarantine uses positionals; scanWithoutWindow rejects any of them in every other
    // run.
    args.addPositionalArgument(QStringLiteral("command"),
                               QStringLiteral("With --quarantine: list, restore, delete or purge, "
                                              "and the digest."),
                               QStringLiteral("[command [digest]]"));
    args.addOption(
        {QStringLiteral("copy"), QStringLiteral("Copy detected files to quarantine (default).")});
    args.addOption({QStringLiteral("move"), QStringLiteral("Move detected files to quarantine.")});
    args.addOption({QStringLiteral("delete"), QStringLiteral("Delete detected files.")});
}

// Prints each plug-in setup notice on its own line and flushes stdout every time, so the text is
// out before the setup waits on the terminal, even when stdout is buffered because it is a pipe or
// a file.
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

// Exit status 2 when the --plugins value names no drive or folder, or when the setup fails, each
// with its message on stderr; 0 after the completion line.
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
    // toInt sets ok to false for text that is not a number, so "--origin x" and "--origin 0"
    // (least 1) are both rejected; "--older-than 0" passes because its least is 0.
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
    // With no positional argument the verb is "list"; "--quarantine restore D" gives the verb
    // "restore" and the arguments [D].
    scanner::QuarantineCommand command;
    QStringList positional = args.positionalArguments();
    command.verb = positional.isEmpty() ? QStringLiteral("list") : positional.takeFirst();
    command.arguments = positional;
    command.json = args.isSet(QStringLiteral("json"));
    command.to = args.value(QStringLiteral("to"));
    if (args.isSet(QStringLiteral("origin"))) {
        const auto origin = countOption(args, QStringLiteral("origin"), 1, status);
        if (!origin)
            return std::nullopt;
        command.origin = *origin;
    }
    if (args.isSet(QStringLiteral("older-than"))) {
        // The optional is stored directly, so an empty value here means countOption has already
        // reported the error and set the status.
        command.olderThanDays = countOption(args, QStringLiteral("older-than"), 0, status);
        if (!command.olderThanDays)
            return std::nullopt;
    }
    // The options are each valid on their own; quarantineUsageProblem judges whether they fit the
    // verb.
    if (const auto problem = scanner::quarantineUsageProblem(command)) {
        *status = platform::reportUsageError(QCoreApplication::applicationName(), *problem);
        return std::nullopt;
    }
    return command;
}

// The checks run from the cheapest to the one that looks at the environment: conflicting actions,
// the quarantine command, stray positionals and a missing target come before the suite-folder
// check, so a usage mistake is reported even outside a suite folder. Each error returns 2.
int scanWithoutWindow(const QCommandLineParser& args)
{
    // Each flag counts 1. For example, "--move --delete" gives 2 and is refused; none of the three
    // gives 0, and the action falls to Copy below.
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
        // Starts at 2; every path on which quarantineCommand fails overwrites it with the status
        // of the usage report.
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
    // --quarantine or --plugins is enough on its own; any other console run needs --scan.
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
    // Quarantine comes first, then plug-ins, then the scan, so when options for several are given
    // only the first of these runs.
    if (command)
        return scanner::runQuarantineCommand(*command, stdout, stderr);
    if (args.isSet(QStringLiteral("plugins")))
        return setUpPluginsWithoutWindow(args);

    scanner::ScanRequest request;
    QString error;
    // Also sets request.singleFile when the target is one file rather than a drive or a folder.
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
    // Either source can switch this on; the setting defaults to off.
    request.options.allFiles = args.isSet(QStringLiteral("all-files")) ||
                               platform::setting(platform::Setting::AllFiles, false).toBool();
    // Both caches are on by default. A single --no-cache turns both off, while the two settings
    // turn them off one at a time.
    request.options.digestCache = !args.isSet(QStringLiteral("no-cache")) &&
                                  platform::setting(platform::Setting::DigestCache, true).toBool();
    request.options.verdictCache =
        !args.isSet(QStringLiteral("no-cache")) &&
        platform::setting(platform::Setting::VerdictCache, true).toBool();
    // At most one of these flags can be set by now, so the order of the tests does not matter.
    request.action = args.isSet(QStringLiteral("move"))     ? scanner::MalwareAction::Move
                     : args.isSet(QStringLiteral("delete")) ? scanner::MalwareAction::Delete
                                                            : scanner::MalwareAction::Copy;
    request.serverBaseUrl = platform::textSetting(platform::Setting::ServerBaseUrl);
    // Globs become local 8-bit file-name bytes, so they are matched against paths as byte strings.
    for (const QString& glob : args.values(QStringLiteral("exclude")))
        request.exclusions.files.append(QFile::encodeName(glob));
    for (const QString& glob : args.values(QStringLiteral("exclude-dir")))
        request.exclusions.addFolder(QFile::encodeName(glob));

    scanner::HeadlessOutput output;
    output.summary = !args.isSet(QStringLiteral("no-summary"));
    output.json = args.isSet(QStringLiteral("json"));
    // The log is opened before the scan starts, so a log that cannot be opened ends the run with 2
    // before any file is scanned.
    if (args.isSet(QStringLiteral("log"))) {
        output.log = scanner::openScanLog(args.value(QStringLiteral("log")), &error);
        if (!output.log) {
            std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
            return 2;
        }
    }
    // The scan's own status is what the process exits with: 0 nothing found, 1 found, 2 error.
    const int status = scanner::runHeadlessScan(request, output);
    if (output.log)
        std::fclose(output.log);
    return status;
}

} // namespace

// The order matters: the mode comes before the application object, parsing comes before entering
// the suite folder, and the suite-folder check comes before any window is shown.
int main(int argc, char* argv[])
{
    const Mode mode = modeOf(argc, argv);
    const bool windowed = mode != Mode::Console;
    // Checked before a QApplication is constructed, so a missing display gets the report from
    // reportDisplayMissing.
    if (windowed && !platform::canOpenWindow())
        return platform::reportDisplayMissing(QStringLiteral("scanner"));
    std::unique_ptr<QCoreApplication> app;
    if (windowed)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("scanner"));
    // The version has the build's version text with scanner::versionText() in parentheses after
    // it; --version prints it.
    QCoreApplication::setApplicationVersion(QStringLiteral(OVREL_VERSION " (") +
                                            scanner::versionText() + QLatin1Char(')'));

    QCommandLineParser args;
    describe(args);
    // Installed, the scanner runs in the user's own suite folder; a path on
    // its command line still means what it meant where it was started.
    const QStringList arguments = platform::argumentsForSuiteFolder(
        QCoreApplication::arguments(), {QStringLiteral("scan"), QStringLiteral("plugins"),
                                        QStringLiteral("log"), QStringLiteral("to")});
    // When a status comes back, main returns it without going further.
    if (const auto status = platform::parseArguments(args, arguments))
        return *status;
    // This runs after the path options were rewritten, so paths relative to the starting folder
    // are already fixed.
    if (QString error; !platform::enterSuiteFolder(&error))
        return platform::reportSuiteFolderProblem(QStringLiteral("scanner"), error);
    // A console run does its own outside-suite-folder check in scanWithoutWindow and reports it on
    // stderr.
    if (!windowed)
        return scanWithoutWindow(args);
    // A windowed run shows the same text in a message box, since there may be no terminal to read
    // it.
    if (const auto outside = platform::outsideSuiteFolderText(QStringLiteral("The scanner"))) {
        platform::messageBox({*outside, scanner::versionText(), platform::MessageButtons::Ok,
                              platform::MessageIcon::Critical});
        return 2;
    }

    platform::applySuiteFonts();
    // The quarantine window ends the process when the event loop ends.
    if (mode == Mode::QuarantineWindow) {
        scanner::QuarantineWindow window;
        window.show();
        return QApplication::exec();
    }
    // Closing the last window no longer ends exec(), so the main window's run lasts until
    // something calls quit.
    QApplication::setQuitOnLastWindowClosed(false);
    scanner::FMD5Test mainWindow;
    QString error;
    // If loading fails, the error is shown and the run exits 2 before the window is ever shown.
    if (!mainWindow.load(&error)) {
        platform::messageBox({error, scanner::versionText(), platform::MessageButtons::Ok,
                              platform::MessageIcon::Critical});
        return 2;
    }
    // The --drive value is applied only after a successful load, when the window can take it.
    if (args.isSet(QStringLiteral("drive")))
        mainWindow.selectDrive(args.value(QStringLiteral("drive")));
    return QApplication::exec();
}
