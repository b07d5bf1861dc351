#pragma once

// A program whose window needs Qt Widgets and Qt Gui (and everything they
// bring) keeps that window in a program of its own beside it, which it
// becomes (exec) only when a window is to open. Its runs on a terminal, in a
// script or from a timer thus start with Qt Core alone.

#include <QString>

namespace platform {

/// Replaces this process with the window program `windowProgram` from the
/// running program's own folder (links resolved) and nowhere else, so a
/// program of that name in the working folder or on the PATH is never started
/// in its place. The window program gets the same arguments (argv[0]
/// included), environment, standard streams and working folder. Returns only
/// when it cannot be started: then one line on standard error says so,
/// "<program>: the window could not be started: <path>: <reason>", and the
/// result is ExitUsage.
int startWindowProgram(const QString& program, const char* windowProgram, char** argv);

} // namespace platform
