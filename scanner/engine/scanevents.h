#pragma once

// What a scan tells whoever runs it (the main window, the headless mode)
// while it runs.

#include "platform/suitelock.h"
#include "scanner/findings.h"

#include <QByteArray>
#include <QString>

namespace scanner {

/// How far a scan has come, for a progress display that says more than the
/// bar: refreshed together with the bar.
struct ScanProgress
{
    bool walking = false; // the walk (false: the inventory)
    int percent = 0;      // the bar's figure
    qint64 files = 0;     // files digested (inventory) or looked up (walk) so far
    qint64 bytes = 0;     // their sizes
};

/// What a scan shows while it runs. Status, bar and current file are
/// refreshed at most about ten times a second, not for every file. The receiver keeps the
/// window-level state (the cancel flag, the status line, the results pane).
class ScanEvents
{
public:
    virtual ~ScanEvents() = default;
    /// The status line.
    virtual void statusText(const QString& text) = 0;
    /// The file being examined (native bytes).
    virtual void currentFile(const QByteArray& path) = 0;
    /// The progress bar, 0 to 100.
    virtual void progress(int percent) = 0;
    /// The results pane is emptied for a new scan.
    virtual void paneCleared() = 0;
    /// Text for the end of the results pane, in native bytes; a finding ends
    /// in CR LF, every other line in LF.
    virtual void paneText(const QByteArray& text) = 0;
    /// A piece of pane text with what it says (a finding, a file not
    /// scanned, a note); by default only its text goes to paneText(). A
    /// finding may come without text, when the pane does not show it.
    virtual void paneEntry(const PaneEntry& entry)
    {
        if (!entry.text.isEmpty())
            paneText(entry.text);
    }
    /// The scan stops on an error; said once, when it happens.
    virtual void failure(const QString& reason) = 0;
    /// True while the cancel flag is 1; asked at the points the scan tests it.
    virtual bool cancelRequested() = 0;
    /// True when a cancel, once requested, is never taken back (no timer
    /// clears the flag, as when a headless scan is told to stop by a
    /// signal): the inventory then stops at once, since no walk can follow.
    virtual bool cancelIsFinal() { return false; }
    /// Files and bytes done, with every refresh of the bar.
    virtual void progressDetail(const ScanProgress&) {}
    /// Takes the suite lock before the scan touches the working files; by
    /// default without waiting. False, with the reason, when it was not
    /// taken: the scan then fails with that reason.
    virtual bool takeSuiteLock(platform::SuiteLock& lock, QString* error)
    {
        return lock.tryLock(error);
    }
};

} // namespace scanner
