#pragma once

// What the optional per-file checks of the walk (parental-control words, API
// heuristics, install paths) need from the scan that runs them. Each check is
// an object the scan creates at the start of its walk and drops at its end:
// what a check loads from the suite folder (its lists, its search automaton)
// is loaded once per scan, never kept between scans, so a list changed or
// removed by hand takes effect at the next scan.
//
// Per digest-list line the scan calls, for the boxes that are ticked and in
// this order: ParentalCheck::process, ApiCheck::process,
// InstallPathCheck::process, each with the whole current line (the digest
// text followed at once by the path). Once a check has called stop(), the
// scan runs nothing more for that line and ends. The checks keep a reference
// to their context, which therefore outlives them.

#include "platform/httpfetch.h"
#include "scanner/findings.h"

#include <QByteArray>
#include <QString>
#include <functional>

namespace scanner {

struct CheckContext
{
    /// Fetches a server resource ("API/main.db", "installation.db",
    /// "API/1A"), already tried once more when the first try failed. Ok only
    /// for a 200 answer; the checks themselves treat a 200 body beginning
    /// "<!" as not listed. It may yield, and may end with Cancelled when the
    /// cancel flag is set.
    std::function<platform::FetchResult(const QByteArray& path)> fetch;
    /// Appends text to the results pane (native bytes). Findings end in
    /// CR LF, every other line in LF, as the scan's own lines do.
    std::function<void(const QByteArray& text)> pane;
    /// A finding of the check, with its pane text (empty for a finding that
    /// goes only to the check's own findings file).
    std::function<void(const PaneEntry& entry)> found;
    /// True while the cancel flag is 1.
    std::function<bool()> cancelled;
    /// The scan must stop: a fetch whose answer decides a verdict failed
    /// even when tried again. The scan says so naming the server and the
    /// failure (status or reason), as for a failed digest lookup.
    std::function<void(const platform::FetchResult& failure)> stop;
    /// The check cannot run, or not in full, for this scan (its list could
    /// not be had or read); `why` is its pane line without the line end.
    /// The scan goes on; its outcome counts the check as not run. May be
    /// empty.
    std::function<void(const QString& why)> notRun;
};

namespace checks {

/// How a list the server serves is kept in the suite folder.
enum class ListState
{
    Present,    // the local file exists (downloaded now or earlier)
    Unavailable // not downloaded; the pane says why; try again at the next scan
};

/// Makes sure the local copy `file` of the server's list `resource` exists:
/// a file of that name already there (even empty) is used as it is;
/// otherwise the list is fetched and written as received followed by CR LF,
/// private to its owner and never half-written. A failed fetch, a "not
/// listed" answer, an error page, a list that would make a file larger than
/// `maxBytes` or a write that fails leaves no file and one pane line naming
/// the check (`who`), the list and the reason, which also goes to notRun().
/// Cancelled leaves no file and says nothing; `cancelled` tells the caller.
ListState ensureList(CheckContext& ctx, const QString& who, const QByteArray& resource,
                     const QString& file, qint64 maxBytes, bool* cancelled);

/// Reads the local list `file` whole. A list larger than `maxBytes` is
/// refused as refuseList() does; a file that cannot be read is named in the
/// pane and to notRun() with the reason, and kept. False in both cases: the check does not
/// run this scan.
bool readList(CheckContext& ctx, const QString& who, const QString& file, qint64 maxBytes,
              QByteArray* bytes);

/// Refuses the local list `file` for `reason`: one pane line says so (and
/// goes to notRun()), and
/// the file is removed, as a list that failed to download is never kept, so
/// the next scan fetches it again.
void refuseList(CheckContext& ctx, const QString& who, const QString& file, const QString& reason);

/// A check cannot run, or not in full, for this scan: `line` goes to the
/// pane (with its line end) and to ctx.notRun.
void reportNotRun(CheckContext& ctx, const QString& line);

/// True when an entry named `file` exists in the working directory, a
/// symbolic link included.
bool entryExists(const QString& file);

/// The first two fields of a TAB-separated list line; false for a line
/// without a TAB, which the lists skip.
bool splitListLine(const QByteArray& line, QByteArray* field0, QByteArray* field1);

} // namespace checks

} // namespace scanner
