#include "platform/commandline.h"
#include "platform/drives.h"
#include "platform/fonts.h"
#include "platform/messagebox.h"
#include "platform/settings.h"
#include "platform/suitefolder.h"
#include "scanner/fmd5test.h"
#include "scanner/headless.h"
#include "scanner/pluginsetup.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

/// Only the window needs a display: with no arguments but "--drive", the
/// window opens; everything else (a scan, --help, --version, a mistake) is
/// answered on the console, with or without a display.
bool wantsWindow(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--drive") == 0 && i + 1 < argc)
            ++i;
        else if (std::strncmp(argv[i], "--drive=", 8) != 0)
            return false;
    }
    return true;
}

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
        {QStringLiteral("copy"), QStringLiteral("Copy detected files to quarantine (default).")});
    args.addOption({QStringLiteral("move"), QStringLiteral("Move detected files to quarantine.")});
    args.addOption({QStringLiteral("delete"), QStringLiteral("Delete detected files.")});
}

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
    if (!args.isSet(QStringLiteral("plugins")) && !args.isSet(QStringLiteral("scan"))) {
        return platform::reportUsageError(QCoreApplication::applicationName(),
                                          QStringLiteral("name what to scan with --scan"));
    }
    // Its working files, its lock and its quarantine belong in a suite
    // folder: started anywhere else, it writes nothing there.
    if (const auto outside = platform::outsideSuiteFolderText(QStringLiteral("The scanner"))) {
        std::fprintf(stderr, "%s\n", outside->toLocal8Bit().constData());
        return 2;
    }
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
    const bool windowed = wantsWindow(argc, argv);
    if (windowed && !platform::canOpenWindow())
        return platform::reportDisplayMissing(QStringLiteral("scanner"));
    std::unique_ptr<QCoreApplication> app;
    if (windowed)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("scanner"));
    QCoreApplication::setApplicationVersion(QStringLiteral(OVREL_VERSION " (") +
                                            scanner::versionText() + QLatin1Char(')'));

    QCommandLineParser args;
    describe(args);
    // Installed, the scanner runs in the user's own suite folder; a path on
    // its command line still means what it meant where it was started.
    const QStringList arguments = platform::argumentsForSuiteFolder(
        QCoreApplication::arguments(),
        {QStringLiteral("scan"), QStringLiteral("plugins"), QStringLiteral("log")});
    if (const auto status = platform::parseArguments(args, arguments))
        return *status;
    if (QString error; !platform::enterSuiteFolder(&error))
        return platform::reportSuiteFolderProblem(QStringLiteral("scanner"), error);
    if (!windowed)
        return scanWithoutWindow(args);
    if (const auto outside = platform::outsideSuiteFolderText(QStringLiteral("The scanner"))) {
        platform::messageBox({*outside, scanner::versionText(), platform::MessageButtons::Ok,
                              platform::MessageIcon::Critical});
        return 2;
    }

    QApplication::setQuitOnLastWindowClosed(false);
    platform::applySuiteFonts();
    scanner::FMD5Test mainWindow;
    QString error;
    if (!mainWindow.load(&error)) {
        platform::messageBox({error, scanner::versionText(), platform::MessageButtons::Ok,
                              platform::MessageIcon::Critical});
        return 2;
    }
    if (args.isSet(QStringLiteral("drive")))
        mainWindow.selectDrive(args.value(QStringLiteral("drive")));
    return QApplication::exec();
}
