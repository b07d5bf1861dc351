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

/// Text that carries a byte string without loss, for paths and command lines
/// read from the exchange files: UTF-8 is decoded, and every byte that is not
/// part of a valid UTF-8 sequence becomes the lone surrogate U+DC00 + byte
/// (no valid UTF-8 decodes to one). A folder named in another encoding thus
/// keeps its bytes through the command-line splitting to the process start.
QString bytesAsText(const QByteArray& bytes);

/// The bytes that bytesAsText() carried; other text is encoded as UTF-8.
QByteArray textAsBytes(const QString& text);

/// A stored command line split into program and arguments with the usual
/// quoting (double quotes group blanks), then every `marker` replaced by
/// `replacement` inside each argument, so replaced text can never become an
/// extra argument or shell syntax. An argument that held nothing but markers
/// and became empty is dropped, as the marker would vanish from the unsplit
/// line ("foo /s [path]" with no target runs foo with /s alone), unless it
/// stood between quotes: `foo /s "[path]"` with no target runs foo with /s
/// and one empty argument, as if the text had been put in before splitting.
/// An argument holding other text keeps it. No value when the line names no
/// program.
struct CommandLine
{
    QString program;
    QStringList arguments;
    /// "NAME=value" entries set in the started program's environment only,
    /// over the ones this program has.
    QList<QByteArray> environment = {};
};
std::optional<CommandLine> parseCommandLine(const QString& line, const QString& marker = {},
                                            const QString& replacement = {});

/// Starts a program directly (never through a shell) without waiting for it.
/// The program and the arguments reach the system as textAsBytes() gives
/// them. Gives false and a reason when it cannot be started.
bool startDetached(const CommandLine& command, QString* error = nullptr);

/// What the platform adds to a program's name to make the name of its binary:
/// empty here, ".exe" where executables carry one. A rule that recognises an
/// executable by the name of a program to run (the plug-in detector, which
/// looks for product names with an executable ending) appends this; rules
/// about Windows executables found on a scanned drive keep their own ".EXE"
/// and "MZ" tests.
inline constexpr char ExecutableSuffix[] = "";

/// The path of a program of the suite: the binary of that name in the working
/// directory, else the one beside the running program. Installed, always the
/// one beside the running program (see platform/suitefolder.h).
QString suiteProgram(const QString& name);

} // namespace platform
