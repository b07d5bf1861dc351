#pragma once

#include <QStringList>

namespace lockbox {

/// The command-line mode for scripts:
///   lockbox --encrypt|--decrypt SOURCE DESTINATION [--overwrite] [--delete-original]
///   lockbox --help | --version
/// The passphrase is one line on standard input, never an argument. Runs the
/// same steps as the windows and prints their messages; progress goes to
/// standard error when that is a terminal. arguments excludes the program name.
/// Returns a platform::ExitCode, ExitOriginalKept among them.
int runCommandLine(const QStringList& arguments);

/// Usage text of the command-line mode.
QString commandLineUsage();

} // namespace lockbox
