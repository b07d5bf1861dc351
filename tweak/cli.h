#pragma once

#include "tweak/detector.h"

#include <QStringList>
#include <cstdio>

namespace tweak {

/// What the command line asks for.
struct Options
{
    bool help = false;
    bool version = false;
    bool acceptAll = false;
    /// Set when the arguments are not understood: the problem, for the
    /// one line of a usage error.
    QString usageError;
};

/// Reads the arguments (without the program name).
Options parseArguments(const QStringList& arguments);

QString usageText();
QString versionLine();

/// The detection on a terminal: every question is written to `out` and
/// answered by a line of `in` ("y" or "n"); the end of the input answers No.
/// With acceptAll every product found is accepted without reading `in`.
/// Errors go to `err`. Returns the exit status: platform::ExitFailure when a
/// file could not be read or written or the support list is broken (the
/// message names the file and the failure).
int runOnTerminal(bool acceptAll, FILE* in, FILE* out, FILE* err);

} // namespace tweak
