/*
 * Writes and reads the quarantine's record file, one TAB-separated line per action or event, each
 * closed by a lone "." field. recordLine() and eventLine() build the lines and appendRecordLine()
 * adds them. readRecordLog() reads the whole file and parseRecordLog() splits it, passing over any
 * line that lacks the closing field or fails to parse, while RecordLog::order keeps the file
 * order. pendingOrigins() replays that order to find, per digest, the origins still waiting to be
 * restored.
 */
#include "scanner/quarantinerecords.h"

#include "formats/exchange.h"
#include "platform/safefile.h"
#include "platform/textfile.h"
#include "scanner/deferredsyncs.h"

#include <QDateTime>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scanner {

namespace {

using platform::Descriptor;

/// The last field of every line: a line cut off anywhere before it, even
/// inside its last text, lacks it.
const QByteArray LineClose = ".";

// Writes each control byte (below 0x20, and 0x7f) and "%" as "%" plus two upper-case hex digits,
// so a text field never holds the TAB or line feed that splits fields and lines; "a\tb" becomes
// "a%09b". Every other byte passes through.
QByteArray escaped(const QByteArray& text)
{
    static const char Hex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '%') {
            out += '%';
            out += Hex[byte >> 4];
            out += Hex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

QByteArray unescaped(const QByteArray& text)
{
    return QByteArray::fromPercentEncoding(text);
}

QByteArray number(qint64 n)
{
    return QByteArray::number(n);
}

QByteArray eventWord(QuarantineEvent::Kind kind)
{
    switch (kind) {
    case QuarantineEvent::Kind::Restored:
        return "restored";
    case QuarantineEvent::Kind::Deleted:
        return "deleted";
    case QuarantineEvent::Kind::Purged:
        return "purged";
    case QuarantineEvent::Kind::Kept:
        return "kept";
    }
    return {};
}

// Expects the 14 fields of an action line, its closing "." already taken off, with field 0 the
// word "action". Every number must parse (mode as octal), the action must be one of the three
// known words and the path must not be empty, or the line is ignored.
bool parseRecord(const QList<QByteArray>& f, QuarantineRecord* r)
{
    if (f.size() != 14)
        return false;
    bool ok[7];
    r->id = f[1];
    r->time = f[2].toLongLong(&ok[0]);
    r->scan = f[3];
    r->action = f[4];
    r->digest = f[5];
    r->check = unescaped(f[6]);
    r->name = unescaped(f[7]);
    r->size = f[8].toLongLong(&ok[1]);
    r->mode = f[9].toUInt(&ok[2], 8);
    r->uid = f[10].toUInt(&ok[3]);
    r->gid = f[11].toUInt(&ok[4]);
    r->mtimeNs = f[12].toLongLong(&ok[5]);
    r->path = unescaped(f[13]);
    ok[6] = r->action == "copy" || r->action == "move" || r->action == "delete";
    return std::all_of(std::begin(ok), std::end(ok), [](bool b) { return b; }) &&
           !r->path.isEmpty();
}

bool parseEvent(const QList<QByteArray>& f, QuarantineEvent* e)
{
    static const QuarantineEvent::Kind Kinds[] = {
        QuarantineEvent::Kind::Restored, QuarantineEvent::Kind::Deleted,
        QuarantineEvent::Kind::Purged, QuarantineEvent::Kind::Kept};
    const auto kind = std::find_if(std::begin(Kinds), std::end(Kinds),
                                   [&](QuarantineEvent::Kind k) { return eventWord(k) == f[0]; });
    if (kind == std::end(Kinds))
        return false;
    e->kind = *kind;
    const bool withRecord =
        *kind == QuarantineEvent::Kind::Restored || *kind == QuarantineEvent::Kind::Kept;
    if (f.size() != (withRecord ? 5 : 3))
        return false;
    bool ok = false;
    e->time = f[1].toLongLong(&ok);
    e->digest = f[2];
    if (withRecord) {
        e->recordId = f[3];
        e->detail = unescaped(f[4]);
    }
    return ok;
}

} // namespace

// Fields come in the order parseRecord() reads them, then the closing "."; only check, name and
// path are escaped.
QByteArray recordLine(const QuarantineRecord& r)
{
    return QByteArrayList{"action",
                          r.id,
                          number(r.time),
                          r.scan,
                          r.action,
                          r.digest,
                          escaped(r.check),
                          escaped(r.name),
                          number(r.size),
                          QByteArray::number(r.mode, 8),
                          QByteArray::number(r.uid),
                          QByteArray::number(r.gid),
                          number(r.mtimeNs),
                          escaped(r.path),
                          LineClose}
               .join('\t') +
           '\n';
}

QByteArray eventLine(const QuarantineEvent& e)
{
    QByteArrayList fields{eventWord(e.kind), number(e.time), e.digest};
    if (e.kind == QuarantineEvent::Kind::Restored || e.kind == QuarantineEvent::Kind::Kept)
        fields << e.recordId << escaped(e.detail);
    fields << LineClose;
    return fields.join('\t') + '\n';
}

// split() leaves an empty last element when the content ends with a line feed, so a non-empty one
// is an unfinished line; it is counted as ignored and never parsed.
RecordLog parseRecordLog(const QByteArray& content)
{
    RecordLog log;
    QList<QByteArray> lines = content.split('\n');
    // What follows the last line end is a line cut off (or nothing).
    if (!lines.takeLast().isEmpty())
        ++log.ignoredLines;
    for (const QByteArray& line : std::as_const(lines)) {
        if (line.isEmpty())
            continue;
        QList<QByteArray> fields = line.split('\t');
        // A line cut off before its last field lacks the lone "."; a line with no TAB at all is
        // rejected too.
        if (fields.size() < 2 || fields.takeLast() != LineClose) {
            ++log.ignoredLines;
            continue;
        }
        QuarantineRecord record;
        QuarantineEvent event;
        if (fields[0] == "action" && parseRecord(fields, &record)) {
            // Records are stored by index and events as -1 - index, so event 0 is -1 and event 2
            // is -3.
            log.order.append(int(log.records.size()));
            log.records.append(record);
        } else if (parseEvent(fields, &event)) {
            log.order.append(-1 - int(log.events.size()));
            log.events.append(event);
        } else {
            ++log.ignoredLines;
        }
    }
    return log;
}

// Each copy or move goes to the front of its digest's list, so the list ends newest first. A
// restored event drops the origin with its record id, and deleted or purged drop them all. A copy
// recorded after a deletion therefore starts a fresh list.
QMap<QByteArray, QList<QuarantineRecord>> pendingOrigins(const RecordLog& log)
{
    QMap<QByteArray, QList<QuarantineRecord>> pending;
    for (const int at : log.order) {
        if (at >= 0) {
            const QuarantineRecord& record = log.records.at(at);
            if (record.copied())
                pending[record.digest].prepend(record);
            continue;
        }
        const QuarantineEvent& event = log.events.at(-1 - at);
        QList<QuarantineRecord>& origins = pending[event.digest];
        switch (event.kind) {
        case QuarantineEvent::Kind::Restored:
            origins.removeIf([&](const QuarantineRecord& r) { return r.id == event.recordId; });
            break;
        case QuarantineEvent::Kind::Deleted:
        case QuarantineEvent::Kind::Purged:
            origins.clear();
            break;
        case QuarantineEvent::Kind::Kept:
            break;
        }
    }
    pending.removeIf([](const auto& entry) { return entry.value().isEmpty(); });
    return pending;
}

// O_NOFOLLOW refuses a symbolic link as the file's name, and the fstat check refuses anything that
// is not a regular file.
bool appendRecordLine(int folder, const QByteArray& line, QString* error, DeferredSyncs* later)
{
    Descriptor file(::openat(folder, formats::QuarantineRecordsFile,
                             O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                             0600));
    struct stat st;
    if (!file.valid() || ::fstat(file.get(), &st) != 0) {
        *error = qt_error_string(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = QStringLiteral("%1 is not a regular file")
                     .arg(QLatin1String(formats::QuarantineRecordsFile));
        return false;
    }
    QByteArray text = line;
    char last = '\n';
    // A file not ending in a line feed had its last line cut off, so this line starts on a new
    // line and stays whole. The cut line, lacking its ".", is ignored on reading.
    if (st.st_size > 0 && ::pread(file.get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
        text.prepend('\n');
    if (!platform::writeAll(file.get(), text.constData(), size_t(text.size())) ||
        !syncOrDefer(file.get(), later)) {
        *error = qt_error_string(errno);
        return false;
    }
    return true;
}

// O_NONBLOCK keeps the open from waiting on a FIFO, which fstat then rejects. A missing file gives
// an empty log and true.
bool readRecordLog(int folder, RecordLog* log, QString* error)
{
    Descriptor file(::openat(folder, formats::QuarantineRecordsFile,
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT) {
            *log = {};
            return true;
        }
        *error = qt_error_string(errno);
        return false;
    }
    struct stat st;
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = QStringLiteral("%1 is not a regular file")
                     .arg(QLatin1String(formats::QuarantineRecordsFile));
        return false;
    }
    QByteArray content;
    if (!platform::readToEnd(file.get(), &content, error, 256 * 1024 * 1024, st.st_size))
        return false;
    *log = parseRecordLog(content);
    return true;
}

// UTC time to the millisecond with literal T and Z, then "-" and the process id.
QByteArray newScanId()
{
    return QDateTime::currentDateTimeUtc()
               .toString(QStringLiteral("yyyyMMddTHHmmsszzzZ"))
               .toLatin1() +
           '-' + QByteArray::number(::getpid());
}

qint64 recordTimeNow()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace scanner
