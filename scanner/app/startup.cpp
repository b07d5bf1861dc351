#include "scanner/app/startup.h"

#include "platform/commandline.h"
#include "platform/suitefolder.h"
#include "scanner/version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstring>

namespace scanner {

namespace {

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
         QStringLiteral(
             "What is in the quarantine: list [--json], restore DIGEST [--to PATH] "
             "[--origin N] [--keep-setid], delete DIGEST, purge --older-than DAYS; alone, its "
             "window.")});
    args.addOption({QStringLiteral("to"),
                    QStringLiteral("With --quarantine restore: put the file here (an existing "
                                   "folder, or a new file's path) instead of where it was."),
                    QStringLiteral("path")});
    args.addOption({QStringLiteral("keep-setid"),
                    QStringLiteral("With --quarantine restore: give the file back its set-user-id "
                                   "and set-group-id bits (dropped otherwise; never with --to).")});
    args.addOption({QStringLiteral("origin"),
                    QStringLiteral("With --quarantine restore: which of the places the copy came "
                                   "from, as the list numbers them (default 1, the newest)."),
                    QStringLiteral("n")});
    args.addOption({QStringLiteral("older-than"),
                    QStringLiteral("With --quarantine purge: remove the copies quarantined more "
                                   "than <days> days ago."),
                    QStringLiteral("days")});
    args.addPositionalArgument(QStringLiteral("command"),
                               QStringLiteral("With --quarantine: list, restore, delete or purge, "
                                              "and the digest."),
                               QStringLiteral("[command [digest]]"));
    args.addOption(
        {QStringLiteral("copy"), QStringLiteral("Copy detected files to quarantine (default).")});
    args.addOption({QStringLiteral("move"), QStringLiteral("Move detected files to quarantine.")});
    args.addOption({QStringLiteral("delete"), QStringLiteral("Delete detected files.")});
}

} // namespace

StartMode startModeOf(int argc, char* argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--quarantine") == 0)
        return platform::canOpenWindow() ? StartMode::QuarantineWindow : StartMode::Console;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--drive") == 0 && i + 1 < argc)
            ++i;
        else if (std::strncmp(argv[i], "--drive=", 8) != 0)
            return StartMode::Console;
    }
    return StartMode::MainWindow;
}

std::optional<int> startUp(QCommandLineParser& args)
{
    // Named "scanner" whichever program runs, as --version and every usage
    // line give it.
    QCoreApplication::setApplicationName(QStringLiteral("scanner"));
    QCoreApplication::setApplicationVersion(QStringLiteral(OVREL_VERSION " (") + versionText() +
                                            QLatin1Char(')'));
    describe(args);
    // Installed, the scanner runs in the user's own suite folder; a path on
    // its command line still means what it meant where it was started.
    const QStringList arguments = platform::argumentsForSuiteFolder(
        QCoreApplication::arguments(), {QStringLiteral("scan"), QStringLiteral("plugins"),
                                        QStringLiteral("log"), QStringLiteral("to")});
    // The quarantine's commands and a stray argument are told apart once the
    // options are known; of the options with a value only the exclusions add
    // up.
    const platform::ArgumentRules rules{platform::ArgumentRules::AnyNumber,
                                        {QStringLiteral("exclude"), QStringLiteral("exclude-dir")}};
    if (const auto status = platform::parseArguments(args, arguments, rules))
        return status;
    if (QString error; !platform::enterSuiteFolder(&error))
        return platform::reportSuiteFolderProblem(QStringLiteral("scanner"), error);
    return std::nullopt;
}

} // namespace scanner
