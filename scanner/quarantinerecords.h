#pragma once

// The record of the quarantine: one line for every action on a detected
// file (copy, move, delete) and one for everything done later to a copy
// (restored, deleted, purged), appended to the dot file
// formats::QuarantineRecordsFile in the quarantine folder. A copy can thus be
// put back where it came from, with its mode, owner and times, and a copy of
// one digest found in several places keeps every place.
//
// The file is only ever appended to, each line synced before the action it
// allows (a move's delete) goes on. A crash can leave a last line without its
// line end: that line is ignored, and the next append starts a line of its
// own. Lines of a kind this version does not know are passed over.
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

    /// Whether the action left a copy in the quarantine.
    bool copied() const { return action != "delete"; }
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

/// Appends one line to the record file in the quarantine folder open on
/// `folder` (created 0600, no link followed) and syncs it, or has `later`
/// sync it; a last line cut off by a crash is ended first. False, with the
/// reason, when it could not be written whole.
bool appendRecordLine(int folder, const QByteArray& line, QString* error,
                      DeferredSyncs* later = nullptr);

/// Reads the record file of the quarantine folder open on `folder`; no file
/// is an empty log.
bool readRecordLog(int folder, RecordLog* log, QString* error);

/// A fresh id for a scan: its start time (UTC) and the process.
QByteArray newScanId();

/// The time now, as records give it.
qint64 recordTimeNow();

} // namespace scanner
