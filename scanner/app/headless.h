#pragma once

// The scan without a window, for scripts and schedulers: the results pane
// goes to standard output as it grows, an error to standard error.

#include "scanner/engine/scan.h"

#include <cstdio>
#include <optional>

namespace scanner {

/// The drive a headless scan names: a drive text of the drive table ("d:"),
/// or a folder, which becomes a drive of its own for this one scan under the
/// last letter the table leaves free. With `file` given, a regular file is
/// taken too: its folder becomes the drive and `file` its full path (set
/// empty for a drive or a folder). Nothing is given when the target is none
/// of these, with the reason.
std::optional<platform::Drive> resolveScanTarget(const QString& target,
                                                 const QList<platform::Drive>& table,
                                                 QString* error, QByteArray* file = nullptr);

/// What --drive names for the scanner's window.
struct DriveChoice
{
    /// The drive to select: for a drive text only its letter is known (the
    /// window passes over one its list lacks, as it always has).
    platform::Drive drive;
    /// The drive is none of the table's, made for a folder for this run:
    /// the window adds it to its list.
    bool added = false;
};

/// The drive --drive names: a drive text ("d:") as it is; a folder, the
/// drive of the table whose root it is, else a drive of its own for this
/// run as resolveScanTarget() makes one. Nothing, with the reason, for
/// anything else.
std::optional<DriveChoice> chooseWindowDrive(const QString& value,
                                             const QList<platform::Drive>& table, QString* error);

/// The progress line of a headless scan on a terminal: files and bytes
/// done, the rate, the percentage and the time left, from the figures of
/// the phase and the seconds it has run.
QByteArray progressLine(const ScanProgress& progress, double seconds);

/// The summary printed at the end of a headless scan: the figures of the
/// scan's summary, one to a line, the files not scanned by reason and the
/// findings by check, ending in a line feed.
QByteArray summaryText(const ScanOutcome& outcome);

/// Where a headless scan writes, and what.
struct HeadlessOutput
{
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    /// The summary follows the findings on out.
    bool summary = true;
    /// out gets one JSON object per line (see jsonoutput.h) in place of
    /// the pane text and the summary text.
    bool json = false;
    /// The scan is appended here too, when given.
    std::FILE* log = nullptr;
    /// Every finding, every file not scanned and the summary go to the
    /// systemd journal as well (journalentry.h). Should the journal refuse
    /// one, err says so once and the scan goes on; where no journal runs at
    /// all, libsystemd drops the entries without a word.
    bool journal = false;
};

/// Runs one scan and gives the exit status: 1 when something was found;
/// otherwise 2 when the scan stopped on an error (written to err), a file
/// that qualifies could not be scanned, or a check that was asked for could
/// not run (each reason written to err); 0 only when every such file was
/// scanned, every check asked for ran and nothing was found. A finding wins
/// over a file not scanned and a check not run alike: 1 says "act on what
/// was found", and err still says what was left undone. SIGINT or SIGTERM
/// during the scan cancels it as Cancel does: it stops at its next test of the
/// flag (the inventory too), err says so, the summary follows with the result
/// "cancelled", and the status is 1 when something was found before, else 2.
/// When out is a terminal, control
/// characters in what it prints are shown escaped, so a file name cannot
/// move the cursor or hide a line. When err is a terminal, one line on it
/// shows the progress, rewritten in place and gone at the end. With
/// `summary`, the summary follows the pane text on out, whatever the outcome.
/// With a `log`, the scan is appended to it as well: a line naming the
/// target and the start time, the pane text as it is (nothing escaped), the
/// reasons written to err, and the summary text (whether or not out gets a
/// summary, and in JSON too).
/// While another scan holds the suite folder's lock, the scan waits up to
/// `waitLockSeconds` for it (saying so once on err; a stop signal ends the
/// wait, and the scan, at once) before it fails as it does at once without.
int runHeadlessScan(const ScanRequest& request, const HeadlessOutput& output,
                    int waitLockSeconds = 0);

/// Opens the log of a headless scan for appending, created private to its
/// owner (0600); nothing, with the reason, when it cannot be opened.
std::FILE* openScanLog(const QString& path, QString* error);

} // namespace scanner
