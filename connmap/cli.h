#pragma once

#include <QString>
#include <QStringList>
#include <cstdio>

namespace connmap {

/// The command-line mode, for scripts, the scanner's headless scan and
/// machines without a display:
///   ConnMap --no-confirm     writes ports.map and prints each line to out
///   ConnMap --help | --version
/// With no arguments (only reached without a display) the texts of the
/// boxes go to err instead. Failures go to err. arguments excludes the
/// program name. Returns a platform::ExitCode.
int runCommandLine(const QStringList& arguments, std::FILE* out, std::FILE* err);

/// The text of --help.
QString usage();

} // namespace connmap
