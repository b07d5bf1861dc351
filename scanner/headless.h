#pragma once

// The scan without a window, for scripts and schedulers: the results pane
// goes to standard output as it grows, an error to standard error.

#include "scanner/scan.h"

#include <cstdio>
#include <optional>

namespace scanner {

/// The drive a headless scan names: a drive text of the drive table ("d:"),
/// or a folder, which becomes a drive of its own for this one scan under the
/// last letter the table leaves free. Nothing is given when the target is
/// neither, with the reason.
std::optional<platform::Drive>
resolveScanTarget(const QString& target, const QList<platform::Drive>& table, QString* error);

/// Runs one scan and gives the exit status: 0 when nothing was found, 1 when
/// something was, 2 when the scan stopped on an error (written to err).
int runHeadlessScan(const ScanRequest& request, std::FILE* out, std::FILE* err);

} // namespace scanner
