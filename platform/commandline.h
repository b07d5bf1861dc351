#pragma once

// The command-line rules every program of the suite and its server tools
// share, so a script can tell a mistake in its own call from a failed run.
// A usage error is one line on standard error that names the problem and
// --help; --help and --version answer on standard output without a display.

#include <QString>
#include <QStringList>
#include <optional>

class QCommandLineParser;

namespace platform {

/// The exit status of every program of the suite. A number may carry two
/// names: the scanner tells its findings apart from a failed run, so its 1
/// and 2 say what the scan met, while they mean a failure and a wrong call
/// to every other program; the number a script sees stays the same.
enum ExitCode
{
    ExitSuccess = 0,
    /// The work failed; the message says why.
    ExitFailure = 1,
    /// A usage error, or an error before any work began.
    ExitUsage = 2,
    /// The scanner: something was found.
    ExitFound = 1,
    /// The scanner: nothing was found, but an error stopped the scan or the
    /// plug-in set-up, or a file the scan should have read or a check asked
    /// for was left undone.
    ExitScanError = 2,
    /// Lockbox: the destination was written but the original could not be
    /// deleted.
    ExitOriginalKept = 3,
};

/// The name to give the running program in its messages and help: the
/// command the user typed when it was started through an installed command
/// link ("ovrel-scanner" for the program "scanner": the basename of argv[0]
/// is "ovrel-" and the program's name in lower case), else `program`, as a
/// staged program is called by its own name. usageErrorLine() and all that
/// report through it apply it themselves; --version keeps the program's own
/// name, as the manual pages are made from it.
QString commandName(const QString& program);
/// The same for a program installed under a command of another name
/// ("ovrel-update" for "repupdate").
QString commandName(const QString& program, const QString& command);

/// "<program> <version>", the line of --version.
QString versionLine(const QString& program);

/// The one line of a usage error: "<program>: <problem> (see <program> --help)".
QString usageErrorLine(const QString& program, const QString& problem);

/// Writes usageErrorLine() to standard error; returns ExitUsage.
int reportUsageError(const QString& program, const QString& problem);

/// True when a window can be opened: a display is named, or a Qt platform
/// is chosen explicitly (offscreen included, as the tests use). Without
/// either a QApplication aborts.
bool canOpenWindow();

/// For a program started for its window where none can open: one line on
/// standard error that says so and names --help; returns ExitUsage.
int reportDisplayMissing(const QString& program);

/// The names of the options that ask for the help text: -h, --help, and
/// --help-all, which Qt's parser lists beside them (no program of the suite
/// takes options of Qt's own, so it shows the same text). Every program
/// answers each of them with its help and does nothing else.
inline constexpr const char* HelpOptionNames[] = {"h", "help", "help-all"};
inline constexpr char VersionOptionName[] = "version";

/// Whether an argument is one of HelpOptionNames.
bool isHelpOption(const QString& argument);

/// Whether an argument is --version.
bool isVersionOption(const QString& argument);

/// One option of a program that reads its command line with
/// parseArguments(). A program keeps its options in one table of these: the
/// parser is told of them from it, and the program asks the parser about
/// them through it, so no option is spelled twice.
struct CommandOption
{
    /// The name without dashes ("scan" for --scan).
    const char* name;
    const char* description;
    /// The name of its value in the help text; none for a flag.
    const char* valueName = nullptr;
    /// Given more than once, its values add up (ArgumentRules::repeatable).
    bool repeatable = false;
    /// Its value is a path, which argumentsForSuiteFolder() makes absolute.
    bool pathValue = false;
};

/// The option's name as the parser knows it.
QString optionName(const CommandOption& option);

/// Tells `parser` of the option.
void addOption(QCommandLineParser& parser, const CommandOption& option);

/// What a program's command line may hold besides its options' names.
struct ArgumentRules
{
    /// Positional arguments taken at most; the first beyond them is a usage
    /// error that names it. AnyNumber leaves them to the program.
    int positional = 0;
    static constexpr int AnyNumber = -1;
    /// Every name of the options with a value that may be given more than
    /// once, their values adding up. Any other option with a value given
    /// twice is a usage error: only one of the values could count.
    QStringList repeatable = {};
};

/// Parses arguments (the program name first, as QCoreApplication gives
/// them) with a parser that holds the help and version options. Answers
/// every help option (the parser's help text) and --version (versionLine()
/// of the application's name and version) on standard output, and a
/// mistake, a positional argument too many or an option given twice
/// against `rules` included, with reportUsageError(). Returns the exit
/// status when the program should end here, nothing when it goes on.
std::optional<int> parseArguments(QCommandLineParser& parser, const QStringList& arguments,
                                  const ArgumentRules& rules);

} // namespace platform
