#pragma once

// How the scanner starts, shared by its two programs: `scanner`, which needs
// Qt Core only and answers everything but the windows (a scan, the
// quarantine's commands, the plug-in set-up on the terminal, --help,
// --version, a mistake), and the window program beside it, which `scanner`
// becomes (platform/windowprogram.h) when a window is to open. A headless
// scan, as the scripts and the scheduled scans run it, thus never loads Qt
// Gui or Qt Widgets.

#include "platform/commandline.h"

#include <optional>

class QCommandLineParser;

namespace scanner {

/// Every option of the scanner, in the order its help lists them.
enum class Option
{
    Scan,
    Plugins,
    AcceptAll,
    Drive,
    IgnoreWhitelist,
    ApiHeuristics,
    ParentalControl,
    InstallPaths,
    Packers,
    PortScan,
    AllFiles,
    ContentTypes,
    NoCache,
    NoSummary,
    Json,
    Exclude,
    ExcludeDir,
    Log,
    WaitLock,
    Journal,
    Quarantine,
    To,
    KeepSetid,
    Origin,
    OlderThan,
    Copy,
    Move,
    Delete,
};

/// The option's row of the scanner's table: its name, its help and what
/// its value is.
const platform::CommandOption& commandOption(Option option);

/// The option's name as the parser knows it.
QString optionName(Option option);

/// What the parser that startUp() filled holds of the option.
bool isSet(const QCommandLineParser& args, Option option);
QString value(const QCommandLineParser& args, Option option);
QStringList values(const QCommandLineParser& args, Option option);

/// The window program's file name, beside the scanner.
inline constexpr char WindowProgram[] = "scanner-window";

enum class StartMode
{
    MainWindow,
    QuarantineWindow,
    Console
};

/// Only the windows need a display: with no arguments but "--drive", the
/// main window opens, with "--quarantine" alone the quarantine's window
/// (its list on the console where there is no display); everything else (a
/// scan, --help, --version, a mistake) is answered on the console, with or
/// without a display. Decided from the arguments and the environment alone,
/// before any application object exists.
StartMode startModeOf(int argc, char* argv[]);

/// What both programs do first, once their application object exists:
/// name the application "scanner" with its version and that of its data
/// files, describe and parse the options (every relative path among them
/// made absolute from where the scanner was started) and enter the suite
/// folder. The exit status when the program ends here (--help, --version,
/// a mistake, no suite folder).
std::optional<int> startUp(QCommandLineParser& args);

} // namespace scanner
