#pragma once

#include <QString>
#include <QStringList>
#include <cstdio>

namespace connmap {

/// Whether message boxes can be shown to someone: a display server is named,
/// or Qt is told to use a platform that has a screen. The offscreen and
/// minimal platforms have none, so a box there would wait for ever.
bool hasDisplay();

/// The command-line mode, for scripts, the scanner's headless scan and
/// machines without a display:
///   ConnMap --no-confirm     writes ports.map and prints each line to out
///   ConnMap --help | --version
/// With no arguments (only reached without a display) the texts of the
/// boxes go to err instead. Failures go to err. arguments excludes the
/// program name. Returns an ExitCode.
int runCommandLine(const QStringList& arguments, std::FILE* out, std::FILE* err);

/// The text of --help.
QString usage();

} // namespace connmap
