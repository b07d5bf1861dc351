/*
 * Holds the command-line options in one table indexed by Option, registers them with the parser in
 * that order, and answers every lookup of an option's name, flag or value through it. startModeOf
 * reads the raw arguments before any Qt application exists to choose a window or the console.
 * startUp then names the program, describes the options, rewrites path values for the suite
 * folder, parses, and enters the suite folder; a status it returns ends the run.
 */
#include "scanner/app/startup.h"

#include "platform/commandline.h"
#include "platform/suitefolder.h"
#include "scanner/version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstring>

namespace scanner {

namespace {

struct OptionRow
{
    Option which;
    platform::CommandOption option;
};

// In the order of Option, which --help follows.
constexpr OptionRow Options[] = {
    {Option::Scan,
     {.name = "scan",
      .description = "Scan a drive (c:), a folder or one file without a window.",
      .valueName = "drive, folder or file",
      .pathValue = true}},
    {Option::Plugins,
     {.name = "plugins",
      .description = "Set up the plug-ins for a drive (c:) or a folder in this terminal: list it "
                     "and ask, product by product, which to enable.",
      .valueName = "drive or folder",
      .pathValue = true}},
    {Option::AcceptAll,
     {.name = "accept-all",
      .description = "With --plugins: enable every product found without asking."}},
    {Option::Drive,
     {.name = "drive",
      .description = "Select this drive (c:) in the window, or the drive whose root is this "
                     "folder; a folder that is no drive's root is added to the list for this run.",
      .valueName = "drive or folder",
      .pathValue = true}},
    {Option::IgnoreWhitelist,
     {.name = "ignore-whitelist", .description = "Skip the whitelist lookup."}},
    {Option::ApiHeuristics,
     {.name = "api-heuristics",
      .description = "Score executables against the API list (API Heuristics)."}},
    {Option::ParentalControl,
     {.name = "parental-control",
      .description = "Match paths against the word list (Parental Control Scanning)."}},
    {Option::InstallPaths,
     {.name = "install-paths",
      .description = "Match paths against the install-path list (Scan Common Install Paths)."}},
    {Option::Packers,
     {.name = "packers", .description = "Run the packer analyzer (Detect Executable Packers)."}},
    {Option::PortScan,
     {.name = "port-scan",
      .description = "Look up the programs behind open ports (Legacy Port Scan)."}},
    {Option::AllFiles,
     {.name = "all-files",
      .description = "Digest every regular file, whatever its extension (AllFiles=1 in "
                     "settings.ini does the same)."}},
    {Option::ContentTypes,
     {.name = "content-types",
      .description = "Digest also the files whose extension is not listed when their first bytes "
                     "mark a program or an archive (ELF, a \"#!\" script, a zip, a .deb...; "
                     "QualifyByContent=1 in settings.ini does the same)."}},
    {Option::NoCache,
     {.name = "no-cache",
      .description = "Read and look up every file again, instead of taking the digest of an "
                     "unchanged file and a clean verdict the server's tree has not changed from "
                     "the caches (DigestCache=0 and VerdictCache=0 in settings.ini, one each)."}},
    {Option::NoSummary,
     {.name = "no-summary", .description = "Leave out the summary that follows the findings."}},
    {Option::Json,
     {.name = "json",
      .description = "Write one JSON object per line (findings, files not scanned, notes, the "
                     "summary) in place of the text; see the README."}},
    {Option::Exclude,
     {.name = "exclude",
      .description = "Leave out the files that <glob> matches: their name, or their whole path "
                     "when it holds a \"/\". Repeatable.",
      .valueName = "glob",
      .repeatable = true}},
    {Option::ExcludeDir,
     {.name = "exclude-dir",
      .description = "Leave out every folder <glob> matches (its name, or its whole path when it "
                     "holds a \"/\") and all below it. Repeatable; the Exclusions file of the "
                     "suite folder adds its own.",
      .valueName = "glob",
      .repeatable = true}},
    {Option::Log,
     {.name = "log",
      .description = "Append the findings and the summary of the scan, with its target and start "
                     "time, to <file> (created 0600).",
      .valueName = "file",
      .pathValue = true}},
    {Option::WaitLock,
     {.name = "wait-lock",
      .description = "With --scan: while another scan of this suite folder runs, wait up to "
                     "<seconds> for it to end instead of failing at once.",
      .valueName = "seconds"}},
    {Option::Journal,
     {.name = "journal",
      .description = "With --scan: send every finding, every file not scanned and the summary "
                     "to the systemd journal too, with fields of their own (see the README)."}},
    {Option::Quarantine,
     {.name = "quarantine",
      .description =
          "What is in the quarantine: list [--json], restore DIGEST [--to PATH] [--origin N] "
          "[--keep-setid], delete DIGEST, purge --older-than DAYS; alone, its window."}},
    {Option::To,
     {.name = "to",
      .description = "With --quarantine restore: put the file here (an existing folder, or a new "
                     "file's path) instead of where it was.",
      .valueName = "path",
      .pathValue = true}},
    {Option::KeepSetid,
     {.name = "keep-setid",
      .description = "With --quarantine restore: give the file back its set-user-id and "
                     "set-group-id bits (dropped otherwise; never with --to)."}},
    {Option::Origin,
     {.name = "origin",
      .description = "With --quarantine restore: which of the places the copy came from, as the "
                     "list numbers them (default 1, the newest).",
      .valueName = "n"}},
    {Option::OlderThan,
     {.name = "older-than",
      .description =
          "With --quarantine purge: remove the copies quarantined more than <days> days ago.",
      .valueName = "days"}},
    {Option::Copy, {.name = "copy", .description = "Copy detected files to quarantine (default)."}},
    {Option::Move, {.name = "move", .description = "Move detected files to quarantine."}},
    {Option::Delete, {.name = "delete", .description = "Delete detected files."}},
};

// Checked at compile time: each row's Option equals its position and the rows end at
// Option::Delete, so Options[int(option)] is that option's row.
constexpr bool tableFollowsEnum()
{
    int index = 0;
    for (const OptionRow& row : Options) {
        if (int(row.which) != index++)
            return false;
    }
    return index == int(Option::Delete) + 1;
}
static_assert(tableFollowsEnum(), "Options must hold every Option in its order");

// What follows "--" and the option's name in `argument`: "" for the option
// alone, "=value" for one with its value; nothing for another argument.
const char* afterOptionName(const char* argument, Option option)
{
    const char* name = Options[int(option)].option.name;
    const size_t length = std::strlen(name);
    // A prefix match: with Drive, "--drive=c:" gives "=c:", "--drive" gives "" and "--drives"
    // gives "s", which callers take as another argument since it is neither empty nor "=".
    if (std::strncmp(argument, "--", 2) != 0 || std::strncmp(argument + 2, name, length) != 0)
        return nullptr;
    return argument + 2 + length;
}

void describe(QCommandLineParser& args)
{
    args.setApplicationDescription(QStringLiteral(
        "Without options: the scanner's window. With --scan: one scan without a window; "
        "the findings go to standard output; exit code 0 nothing found, 1 found, 2 error."));
    args.addHelpOption();
    args.addVersionOption();
    // Registering in table order makes --help list the options in Option's order.
    for (const OptionRow& row : Options)
        platform::addOption(args, row.option);
    args.addPositionalArgument(QStringLiteral("command"),
                               QStringLiteral("With --quarantine: list, restore, delete or purge, "
                                              "and the digest."),
                               QStringLiteral("[command [digest]]"));
}

} // namespace

const platform::CommandOption& commandOption(Option option)
{
    return Options[int(option)].option;
}

QString optionName(Option option)
{
    return platform::optionName(commandOption(option));
}

bool isSet(const QCommandLineParser& args, Option option)
{
    return args.isSet(optionName(option));
}

QString value(const QCommandLineParser& args, Option option)
{
    return args.value(optionName(option));
}

QStringList values(const QCommandLineParser& args, Option option)
{
    return args.values(optionName(option));
}

StartMode startModeOf(int argc, char* argv[])
{
    if (argc == 2) {
        // Only "--quarantine" alone opens the quarantine window; without a display it stays on the
        // console, where no verb means list. "--quarantine=x" is not alone and falls to the loop.
        if (const char* rest = afterOptionName(argv[1], Option::Quarantine); rest && !*rest)
            return platform::canOpenWindow() ? StartMode::QuarantineWindow : StartMode::Console;
    }
    // Only --drive options give the main window: "--drive c:" skips its value, "--drive=c:"
    // passes, and a final "--drive" with no value, like any other argument, means the console; no
    // arguments at all open the main window.
    for (int i = 1; i < argc; ++i) {
        const char* rest = afterOptionName(argv[i], Option::Drive);
        if (rest && !*rest && i + 1 < argc)
            ++i;
        else if (!rest || *rest != '=')
            return StartMode::Console;
    }
    return StartMode::MainWindow;
}

std::optional<int> startUp(QCommandLineParser& args)
{
    // Named "scanner" whichever program runs, as --version and every usage
    // line give it.
    QCoreApplication::setApplicationName(QStringLiteral("scanner"));
    // The version shows the version macro followed by versionText() in parentheses.
    QCoreApplication::setApplicationVersion(QStringLiteral(OVREL_VERSION " (") + versionText() +
                                            QLatin1Char(')'));
    describe(args);
    // Installed, the scanner runs in the user's own suite folder; a path on
    // its command line still means what it meant where it was started.
    QStringList pathOptions;
    // The quarantine's commands and a stray argument are told apart once the
    // options are known; of the options with a value only the exclusions add
    // up.
    platform::ArgumentRules rules{platform::ArgumentRules::AnyNumber};
    for (const OptionRow& row : Options) {
        if (row.option.pathValue)
            pathOptions << platform::optionName(row.option);
        if (row.option.repeatable)
            rules.repeatable << platform::optionName(row.option);
    }
    const QStringList arguments =
        platform::argumentsForSuiteFolder(QCoreApplication::arguments(), pathOptions);
    // A parse that ends the run, as --help, --version or a usage error does, returns its status.
    if (const auto status = platform::parseArguments(args, arguments, rules))
        return status;
    // The suite folder is entered only after parsing, since the path values were rewritten for it
    // from where the program started.
    if (QString error; !platform::enterSuiteFolder(&error))
        return platform::reportSuiteFolderProblem(platform::commandName(QStringLiteral("scanner")),
                                                  error);
    return std::nullopt;
}

} // namespace scanner
