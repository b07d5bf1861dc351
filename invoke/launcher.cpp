/*
 * Turns a target argument and the three plug-in files of the working directory into detached
 * processes. run resolves the target with targetText first. readPluginFiles then checks the suite
 * folder and reads the files. enabledCommands keeps the lines whose state is the enabled marker
 * and puts the target in, and startCommands starts them. Any failure before starting ends the run
 * with one error; a command that fails to start only adds a note.
 */
#include "invoke/launcher.h"

#include "platform/commandline.h"
#include "platform/suitefolder.h"
#include "platform/textfile.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace invoke {

namespace {

QString decoded(const QByteArray& bytes)
{
    return QString::fromLocal8Bit(bytes);
}

// A missing file is "file not found", a missing folder on its way "path not
// found"; other failures keep the reason the system gives.
bool readPluginFile(const QString& path, QList<QByteArray>* lines, QString* error)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        *error = path + QStringLiteral(": ") +
                 (QFileInfo(info.absolutePath()).isDir() ? QStringLiteral("file not found")
                                                         : QStringLiteral("path not found"));
        return false;
    }
    QByteArray bytes;
    QString why;
    if (!platform::readDataFile(path, &bytes, &why)) {
        *error = path + QStringLiteral(": ") + why;
        return false;
    }
    *lines = platform::splitLines(bytes);
    return true;
}

} // namespace

// Options are recognised only until "--"; after it each argument counts as a target, so "-- -rf"
// gives the target "-rf". Each usage error overwrites the one before, and main checks it before
// help or version.
Options parseArguments(const QStringList& arguments)
{
    Options options;
    bool optionsEnded = false;
    int targets = 0;
    for (const QString& argument : arguments) {
        if (!optionsEnded && argument == QLatin1String("--")) {
            optionsEnded = true;
        } else if (!optionsEnded && platform::isHelpOption(argument)) {
            options.help = true;
        } else if (!optionsEnded && platform::isVersionOption(argument)) {
            options.version = true;
        } else if (!optionsEnded && argument.startsWith(QLatin1Char('-')) && argument.size() > 1) {
            options.usageError = QStringLiteral("unknown option %1").arg(argument);
        } else if (++targets == 1) {
            options.target = argument;
        } else {
            options.usageError =
                QStringLiteral("give one target; put a path holding blanks between quotes");
        }
    }
    return options;
}

QString usageText()
{
    return QStringLiteral(
               "Usage: %1 [--] [target]\n"
               "       %1 --help | --version\n"
               "Starts every plug-in command line of plugins/commandline.dat whose line in\n"
               "plugins/status.dat is exactly //enabled, with each [path] replaced by the\n"
               "target, and does not wait for them. Run it in the suite folder.\n"
               "The target is a drive (d: or /d:\\, replaced by the drive's root folder) or a\n"
               "path, taken as it is; without one [path] is replaced by nothing.\n"
               "Exit status: 0 started, 1 a plug-in file could not be read, the suite folder\n"
               "is not the user's own or the drive is unknown (nothing started), 2 wrong\n"
               "arguments.\n")
        .arg(platform::commandName(QStringLiteral("invoke")));
}

QString versionLine()
{
    return platform::versionLine(QStringLiteral("invoke"));
}

std::optional<QString> targetText(const QString& argument, const QList<platform::Drive>& drives,
                                  QString* error)
{
    // Matches only a whole drive text: an optional leading slash, a letter with its colon, and at
    // most one slash or backslash. So "/c:\" captures "c:", while "c:/x" or an empty argument is
    // returned unchanged.
    static const QRegularExpression driveText(QStringLiteral("^/?([A-Za-z]:)[\\\\/]?$"));
    const QRegularExpressionMatch match = driveText.match(argument);
    if (!match.hasMatch())
        return argument;
    const QString letter = match.captured(1);
    const std::optional<platform::Drive> drive = platform::findDrive(drives, letter);
    if (!drive) {
        *error = QStringLiteral("There is no drive %1.").arg(letter.toLower());
        return std::nullopt;
    }
    return platform::bytesAsText(platform::driveRootText(*drive));
}

bool readPluginFiles(PluginFiles* files, QString* error)
{
    // The lines run as the user who starts the launcher: they are read only
    // from a suite folder nobody else may change.
    if (const auto problem = platform::suiteFolderTrustProblem(QDir::currentPath())) {
        *error = *problem;
        return false;
    }
    // The files are read in this order and the first one that fails stops the rest, so its error
    // is the one reported.
    if (!readPluginFile(CommandLineFile, &files->commandLines, error) ||
        !readPluginFile(StatusFile, &files->states, error) ||
        !readPluginFile(ProductsFile, &files->names, error))
        return false;
    // An empty command file gives no commands, so the other files may then be empty. Otherwise
    // each must have at least one line, though their lengths are never compared.
    if (files->commandLines.isEmpty())
        return true;
    if (files->states.isEmpty()) {
        *error = StatusFile + QStringLiteral(": input past end of file");
        return false;
    }
    if (files->names.isEmpty()) {
        *error = ProductsFile + QStringLiteral(": input past end of file");
        return false;
    }
    return true;
}

QList<EnabledCommand> enabledCommands(const PluginFiles& files, const QString& target)
{
    QList<EnabledCommand> commands;
    // Command lines past the end of the status file have no state and are skipped: with four
    // command lines and three states, only the first three are checked.
    const qsizetype stated = std::min(files.commandLines.size(), files.states.size());
    for (qsizetype i = 0; i < stated; ++i) {
        // Whole bytes are compared, so "//enabled " with a trailing blank is not enabled.
        if (files.states.at(i) != formats::EnabledState)
            continue;
        EnabledCommand enabled;
        // The number counts every line of the file, empty ones included, and is the number shown
        // in a note.
        enabled.line = int(i + 1);
        enabled.text = files.commandLines.at(i);
        // The program's path is carried byte for byte: a folder whose name is no
        // UTF-8 must still be the folder that is started.
        enabled.command = platform::parseCommandLine(platform::bytesAsText(enabled.text),
                                                     QLatin1String(formats::PathMarker), target);
        commands.append(enabled);
    }
    return commands;
}

QStringList startCommands(const QList<EnabledCommand>& commands)
{
    QStringList notes;
    for (const EnabledCommand& enabled : commands) {
        // Stays as the reason when the line parsed to no command; startDetached is handed the same
        // string for its own failure.
        QString why = QStringLiteral("the line names no program");
        if (enabled.command && platform::startDetached(*enabled.command, &why))
            continue;
        notes << QStringLiteral("Plug-in command line %1 was not started (%2): %3")
                     .arg(enabled.line)
                     .arg(why, decoded(enabled.text));
    }
    return notes;
}

bool run(const QString& argument, QString* error, QStringList* notes)
{
    // The target is resolved before any file is read, so an unknown drive fails with nothing read
    // or started.
    const std::optional<QString> target = targetText(argument, platform::driveTable(), error);
    if (!target)
        return false;
    PluginFiles files;
    if (!readPluginFiles(&files, error))
        return false;
    *notes = startCommands(enabledCommands(files, *target));
    return true;
}

} // namespace invoke
