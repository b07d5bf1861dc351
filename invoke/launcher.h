#pragma once

#include "formats/exchange.h"
#include "platform/drives.h"
#include "platform/process.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace invoke {

inline const QString CommandLineFile = QLatin1String(formats::CommandLineFile);
inline const QString StatusFile = QLatin1String(formats::StatusFile);
inline const QString ProductsFile = QLatin1String(formats::ProductsFile);

/// What the command line asks for.
struct Options
{
    bool help = false;
    bool version = false;
    QString target;
    QString usageError;
};

/// Reads the arguments (without the program name): at most one target; "--"
/// ends the options, so a target may begin with "-".
Options parseArguments(const QStringList& arguments);

QString usageText();
QString versionLine();

/// The text that replaces "[path]": a drive text ("d:", "d:\", "d:/"), with or
/// without a leading "/", becomes that drive's root text from the table; any
/// other argument is the path it is; no argument gives empty text. No value,
/// with the reason, for a drive text the table does not hold.
std::optional<QString> targetText(const QString& argument, const QList<platform::Drive>& drives,
                                  QString* error);

/// The three plug-in files, line n of each belonging to product n.
struct PluginFiles
{
    QList<QByteArray> commandLines;
    QList<QByteArray> states;
    QList<QByteArray> names;
};

/// Reads the three files of the working directory. False with
/// "<file>: <failure>" when one cannot be read, or when the command file has
/// a first line and the status or product file has none for it, or with
/// what to fix when the suite folder cannot be trusted
/// (platform::suiteFolderTrustProblem()).
bool readPluginFiles(PluginFiles* files, QString* error);

/// An enabled line and the command it gives.
struct EnabledCommand
{
    /// The line's number, from 1.
    int line = 0;
    QByteArray text;
    /// No value when the line names no program.
    std::optional<platform::CommandLine> command;
};

/// The lines whose state is exactly "//enabled", in file order, each split
/// into program and arguments first and then given the target in place of
/// every "[path]" inside each argument. Lines without a state line are not
/// enabled; the product names are not looked at.
QList<EnabledCommand> enabledCommands(const PluginFiles& files, const QString& target);

/// Starts every command detached, without a shell and without waiting.
/// Returns a note for each one that could not be started.
QStringList startCommands(const QList<EnabledCommand>& commands);

/// The whole run for a target argument, in the working directory: false with
/// the error when nothing could be started; notes for single commands that
/// failed.
bool run(const QString& argument, QString* error, QStringList* notes);

} // namespace invoke
