#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace platform {

/// Lets pending window events run once: the yield of every long step.
void yield();

/// A stored command line split into program and arguments with the usual
/// quoting (double quotes group blanks), then every `marker` replaced by
/// `replacement` inside each argument, so replaced text can never become an
/// extra argument or shell syntax.
struct CommandLine
{
    QString program;
    QStringList arguments;
};
std::optional<CommandLine> parseCommandLine(const QString& line, const QString& marker = {},
                                            const QString& replacement = {});

/// Starts a program directly (never through a shell) without waiting for it.
/// Gives false and a reason when it cannot be started.
bool startDetached(const CommandLine& command, QString* error = nullptr);

/// The path of a program of the suite: the binary of that name in the working
/// directory, else the one beside the running program.
QString suiteProgram(const QString& name);

} // namespace platform
