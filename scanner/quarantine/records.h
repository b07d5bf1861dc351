#pragma once

// The record of the quarantine: one line for every action on a detected
// file (copy, move, delete) and one for everything done later to a copy
// (restored, deleted, purged), appended to the dot file
// formats::QuarantineRecordsFile in the quarantine folder. A copy can thus be
// put back where it came from, with its mode, owner and times, and a copy of
// one digest found in several places keeps every place.
//
// The file is appended to, each line synced before the action it allows (a
// move's delete) goes on. A crash can leave a last line without its line
// end: that line is ignored, and the next append starts a line of its own.
// Lines of a kind this version does not know are passed over. Past a bound
// the file is compacted: written anew beside it with the records of every
// origin still waiting in the quarantine, and renamed over it. It is always
// read a piece at a time, so reading it takes the same memory at any size.
//
// Line layout, fields separated by TAB, text fields with "%", TAB, CR, LF
// and every other control byte written as "%XX", and every line closed by a
// last field "." (a line cut off inside its last text is known by its lack):
//   action <id> <time> <scan> <copy|move|delete> <digest> <check> <name>
//          <size> <mode, octal> <uid> <gid> <mtime, ns> <path>
//   restored <time> <digest> <record id> <destination>
//   deleted|purged <time> <digest>
//   kept <time> <digest> <record id> <why>   (a move or delete that left
//                                             the original in place)
// Times are milliseconds since the epoch (UTC).

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

namespace scanner {

class DeferredSyncs;

/// One action of a scan on a detected file, and the file as it was.
struct QuarantineRecord
{
    QByteArray id;   // the scan's id, ".", the action's number in the scan
    qint64 time = 0; // of the action
    QByteArray scan;
    QByteArray action; // "copy", "move" or "delete"
    QByteArray digest;
    QByteArray check; // as the JSON output names it ("blacklist")
    QByteArray name;  // the malware name or the code
    qint64 size = 0;
    quint32 mode = 0; // permission bits, set-id and sticky bits included
    quint32 uid = 0;
    quint32 gid = 0;
    qint64 mtimeNs = 0;
    QByteArray path; // native bytes, as found

    /// Not kept in the file: a move whose original is still at its path,
    /// with its recorded size and modification time (the move was cut off
    /// between its record and the delete). Set by listQuarantine().
    bool stillInPlace = false;

    /// Whether the action left a copy in the quarantine.
    bool copied() const { return action != "delete"; }
    /// Whether `other` records the same file found at the same place, by
    /// the same kind of action.
    bool sameOrigin(const QuarantineRecord& other) const;
};

/// Something done to a copy after the scan.
struct QuarantineEvent
{
    enum class Kind
    {
        Restored, // one origin put back; `recordId`, `detail` the destination
        Deleted,  // the copy removed for good by hand
        Purged,   // the copy removed for good by age
        Kept,     // the original of `recordId` stayed; `detail` says why
    };
    Kind kind = Kind::Restored;
    qint64 time = 0;
    QByteArray digest;
    QByteArray recordId;
    QByteArray detail;
};

QByteArray recordLine(const QuarantineRecord& record);
QByteArray eventLine(const QuarantineEvent& event);

/// What the record file holds, in its order.
struct RecordLog
{
    QList<QuarantineRecord> records;
    QList<QuarantineEvent> events;
    /// Every record and event by its position in the file, to fold them in
    /// order: an index into records (>= 0) or into events (-1 - index).
    QList<int> order;
    /// Lines passed over: a last line cut off, or a line no reader knows.
    int ignoredLines = 0;
};

RecordLog parseRecordLog(const QByteArray& content);

/// The origins of every digest that are still waiting in the quarantine:
/// the copies and moves not yet restored and not removed since, newest
/// first.
QMap<QByteArray, QList<QuarantineRecord>> pendingOrigins(const RecordLog& log);

/// The origins still waiting, folded from records and events in their
/// order; the same origin recorded again (a rescan that copied the same
/// file again) is kept once, as its newest record.
class OriginFold
{
public:
    void add(const QuarantineRecord& record);
    void add(const QuarantineEvent& event);
    /// Every digest's origins, newest first.
    QMap<QByteArray, QList<QuarantineRecord>> result() const;

private:
    QMap<QByteArray, QList<QuarantineRecord>> m_pending;
};

/// Reads the record file of the quarantine folder open on `folder` a piece
/// at a time and folds it into the origins still waiting; with `digest`,
/// those of that digest only. No file: none.
bool readPendingOrigins(int folder, QMap<QByteArray, QList<QuarantineRecord>>* pending,
                        QString* error, const QByteArray& digest = {});

/// The size past which compactRecords() rewrites the record file.
inline constexpr qint64 RecordCompactionBound = 16 * 1024 * 1024;

/// When the record file is larger than `bound`, writes beside it the
/// records of every origin still waiting (oldest first, with their ids) and
/// renames that over it. False, with the reason, when that failed; the file
/// is then as it was.
bool compactRecords(int folder, QString* error, qint64 bound = RecordCompactionBound);

/// Whether a line of `bytes` can be kept: the record file can be opened for
/// appending, is a regular file, and its file system has room for `bytes`
/// more (and what else an action writes there, `alsoWritten`). False with
/// the reason otherwise.
bool canKeepRecord(int folder, qint64 bytes, qint64 alsoWritten, QString* error);

/// Appends one line to the record file in the quarantine folder open on
/// `folder` (created 0600, no link followed) and syncs it, or has `later`
/// sync it; a last line cut off by a crash is ended first. False, with the
/// reason, when it could not be written whole.
bool appendRecordLine(int folder, const QByteArray& line, QString* error,
                      DeferredSyncs* later = nullptr);

/// A fresh id for a scan: its start time (UTC) and the process.
QByteArray newScanId();

/// The time now, as records give it.
qint64 recordTimeNow();

} // namespace scanner
