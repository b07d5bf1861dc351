#pragma once

// The command-line rules every program of the suite and its server tools
// share, so a script can tell a mistake in its own call from a failed run:
//   0  success (the scanner: nothing found)
//   1  the work failed (the scanner: something found)
//   2  a usage error, or an error before any work began
// A usage error is one line on standard error that names the problem and
// --help; --help and --version answer on standard output without a display.

#include <QString>
#include <QStringList>
#include <optional>

class QCommandLineParser;

namespace platform {

enum CommandLineStatus
{
    ExitSuccess = 0,
    ExitFailure = 1,
    ExitUsage = 2,
};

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

/// Whether an argument asks for the help text: -h, --help, or --help-all,
/// which Qt's parser lists beside them (no program of the suite takes
/// options of Qt's own, so it shows the same text). Every program answers
/// each of them with its help and does nothing else.
bool isHelpOption(const QString& argument);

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
