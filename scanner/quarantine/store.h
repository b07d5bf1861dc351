#pragma once

// What a person does with the quarantine after a scan: list the copies with
// where each came from, put one back, or remove it for good. The command
// line and the quarantine window both call these; each is given the
// quarantine folder (relative to the suite folder) and works without
// following a symbolic link anywhere on a destination's path.

#include "platform/suitefolder.h"
#include "scanner/quarantine/records.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace scanner {

/// One copy of the quarantine and where it came from.
struct QuarantinedCopy
{
    QByteArray digest;
    qint64 size = 0;
    qint64 copyTime = 0; // the copy's modification time, ms since the epoch
    /// The places it was found and not yet restored, newest first; none
    /// when it was quarantined before records were kept (origin unknown).
    QList<QuarantineRecord> origins;

    /// The time the list is ordered by: the newest origin, else the copy's.
    qint64 newest() const { return origins.isEmpty() ? copyTime : origins.first().time; }
};

/// Every copy (a regular file named by a digest text), newest first. A
/// move whose original is still in place (cut off before its delete) is
/// marked so, as the disk shows it.
bool listQuarantine(QList<QuarantinedCopy>* copies, QString* error,
                    const QByteArray& folder = platform::quarantineFolder());

/// The digest text of what a person typed (any case, blanks around); empty
/// when it is none.
QByteArray digestArgument(const QString& text);

struct RestoreRequest
{
    QByteArray digest;
    /// Where to put it instead of its original path: an existing folder
    /// (the file keeps its name) or a path whose folder exists.
    QByteArray to;
    /// Which origin, counted from 1 in the order listQuarantine() gives.
    int origin = 1;
    /// Give the file back its set-user-id and set-group-id bits; they are
    /// dropped otherwise, and always with `to`.
    bool keepSetid = false;
};

struct RestoreResult
{
    QByteArray destination;
    bool copyRemoved = false; // its last origin was restored
    /// Something that went wrong after the file was back (the record could
    /// not be written, the copy not removed); empty when nothing did.
    QString warning;
};

/// Puts a copy back byte for byte, with the recorded mode (set-id bits only
/// when asked for) and modification time (and owner when run as root). The
/// copy's digest is checked while it is copied, and nothing appears at the
/// destination unless it matches; an existing file is never overwritten; a
/// symbolic link on the destination's path is refused, and so is a record
/// whose owner or group is no id (-1). The restore is recorded (a restore
/// whose record cannot be written is taken back), and the copy leaves the
/// quarantine with its last origin once the destination is on disk. False,
/// with the reason, when nothing was restored.
bool restoreCopy(const RestoreRequest& request, RestoreResult* result, QString* error,
                 const QByteArray& folder = platform::quarantineFolder());

/// Removes a copy for good; its records are marked so.
bool deleteCopy(const QByteArray& digest, QString* error,
                const QByteArray& folder = platform::quarantineFolder());

/// What only a run holding the suite lock may do, at its start: removes
/// the half-written copies a killed run left in the quarantine, and
/// compacts the record file once it has grown past its bound. Nothing when
/// the folder cannot be opened.
void tidyQuarantine(const QByteArray& folder = platform::quarantineFolder());

/// Removes for good every copy whose newest action (or its own time, when
/// unrecorded) is older than `cutoff` (ms since the epoch); `removed` gets
/// their digests. False when one could not be removed (the others are).
bool purgeCopies(qint64 cutoff, QList<QByteArray>* removed, QString* error,
                 const QByteArray& folder = platform::quarantineFolder());

} // namespace scanner
