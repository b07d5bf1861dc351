#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace platform {

/// Lets pending window events run once: the yield of every long step.
void yield();

/// True when windows can be shown to a person: a display is named, or Qt is
/// told to use a platform that has a screen. The offscreen and minimal
/// platforms show nothing to anyone, so a question there would wait for ever:
/// they count as no display.
bool hasDisplay();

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

/// What the platform adds to a program's name to make the name of its binary:
/// empty here, ".exe" where executables carry one. A rule that recognises an
/// executable by the name of a program to run (the plug-in detector, which
/// looks for product names with an executable ending) appends this; rules
/// about Windows executables found on a scanned drive keep their own ".EXE"
/// and "MZ" tests.
inline constexpr char ExecutableSuffix[] = "";

/// The path of a program of the suite: the binary of that name in the working
/// directory, else the one beside the running program.
QString suiteProgram(const QString& name);

} // namespace platform
