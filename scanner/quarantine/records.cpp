/*
 * Keeps the quarantine's record file as tab-separated lines, each closed by a lone "." field.
 * recordLine() and eventLine() write action records and later events, and parseRecordLog() and
 * forEachLine() read them back, counting cut-off or malformed lines as ignored. OriginFold replays
 * records and events in file order to find, for each digest, the copies whose origins still wait.
 * pendingOrigins() and readPendingOrigins() feed it from memory or from the file. canKeepRecord()
 * checks for room before an action, appendRecordLine() appends and syncs (possibly through
 * DeferredSyncs), and compactRecords() rewrites the file down to the still-pending records.
 */
#include "scanner/quarantine/records.h"

#include "formats/exchange.h"
#include "formats/hex.h"
#include "platform/io.h"
#include "platform/safefile.h"
#include "scanner/quarantine/deferredsyncs.h"

#include <QDateTime>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace scanner {

namespace {

using platform::Descriptor;

/// The last field of every line: a line cut off anywhere before it, even
/// inside its last text, lacks it.
const QByteArray LineClose = ".";

// Control bytes, DEL and '%' itself are written as '%' plus the byte in hex, so a tab or newline
// inside a text cannot split a field or a line. For example, "a%b" becomes "a%25b" and unescaped()
// turns it back.
QByteArray escaped(const QByteArray& text)
{
    QByteArray out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '%') {
            out += '%';
            formats::appendHexByte(out, byte);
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

bool parseRecord(const QList<QByteArray>& f, QuarantineRecord* r)
{
    // 14 fields are counted after parseLine has taken off the closing ".": the word "action" and
    // then the 13 values in recordLine's order.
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
    // recordLine writes the mode in octal, so it is read back with base 8. For example, 0644 is
    // stored as "644".
    r->mode = f[9].toUInt(&ok[2], 8);
    r->uid = f[10].toUInt(&ok[3]);
    r->gid = f[11].toUInt(&ok[4]);
    r->mtimeNs = f[12].toLongLong(&ok[5]);
    r->path = unescaped(f[13]);
    // Any other action word makes the whole line count as no record.
    ok[6] = r->action == "copy" || r->action == "move" || r->action == "delete";
    return std::all_of(std::begin(ok), std::end(ok), [](bool b) { return b; }) &&
           !r->path.isEmpty();
}

bool parseEvent(const QList<QByteArray>& f, QuarantineEvent* e)
{
    static const QuarantineEvent::Kind Kinds[] = {
        QuarantineEvent::Kind::Restored, QuarantineEvent::Kind::Deleted,
        QuarantineEvent::Kind::Purged, QuarantineEvent::Kind::Kept};
    // The first field is matched against every known event word. An "action" line that failed
    // parseRecord lands here and is rejected, because "action" is no event word.
    const auto kind = std::find_if(std::begin(Kinds), std::end(Kinds),
                                   [&](QuarantineEvent::Kind k) { return eventWord(k) == f[0]; });
    if (kind == std::end(Kinds))
        return false;
    e->kind = *kind;
    const bool withRecord =
        *kind == QuarantineEvent::Kind::Restored || *kind == QuarantineEvent::Kind::Kept;
    // Restored and Kept carry a record id and a detail, so they have 5 fields. Deleted and Purged
    // have 3.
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

enum class LineKind
{
    Ignored,
    Record,
    Event
};

LineKind parseLine(const QByteArray& line, QuarantineRecord* record, QuarantineEvent* event)
{
    QList<QByteArray> fields = line.split('\t');
    // Removing the closing field here means a line cut off before its final "." has no match and
    // is ignored.
    if (fields.size() < 2 || fields.takeLast() != LineClose)
        return LineKind::Ignored;
    if (fields[0] == "action" && parseRecord(fields, record))
        return LineKind::Record;
    if (parseEvent(fields, event))
        return LineKind::Event;
    return LineKind::Ignored;
}

/// Longer than any line written (a path of PATH_MAX bytes, each escaped):
/// a longer one is no record and is passed over without being held whole.
constexpr qsizetype MaxLineBytes = 1024 * 1024;

/// Gives every whole line of the record file open on `fd` (from its start)
/// to `each`, a piece of the file at a time; what follows the last line end
/// (a line cut off) and over-long lines are counted in `ignored`.
template <typename Each> bool forEachLine(int fd, Each each, int* ignored, QString* error)
{
    std::vector<char> buffer(256 * 1024);
    QByteArray line;
    bool overlong = false;
    for (;;) {
        const ssize_t got = platform::readSome(fd, buffer.data(), buffer.size());
        if (got < 0) {
            *error = qt_error_string(errno);
            return false;
        }
        if (got == 0)
            break;
        const char* at = buffer.data();
        const char* const end = at + got;
        while (at < end) {
            const char* const lineEnd = static_cast<const char*>(std::memchr(at, '\n', end - at));
            const char* const stop = lineEnd ? lineEnd : end;
            // Once a line has passed MaxLineBytes, the rest of it up to the next newline is
            // skipped without being buffered.
            if (!overlong) {
                line.append(at, stop - at);
                if (line.size() > MaxLineBytes) {
                    overlong = true;
                    line.clear();
                }
            }
            // No newline is left in this buffer, so the partial line carries over to the next
            // read.
            if (!lineEnd)
                break;
            if (overlong)
                ++*ignored;
            else if (!line.isEmpty())
                each(line);
            line.clear();
            overlong = false;
            at = lineEnd + 1;
        }
    }
    // Bytes after the last newline belong to a line cut off mid-write.
    if (overlong || !line.isEmpty())
        ++*ignored;
    return true;
}

/// The record file, open for reading; an invalid descriptor and no error
/// when there is none.
bool openForReading(int folder, Descriptor* file, QString* error)
{
    file->reset(::openat(folder, formats::QuarantineRecordsFile,
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // A missing record file counts as success with an invalid descriptor. For any other errno, the
    // comma expression stores the error text and yields false.
    if (!file->valid())
        return errno == ENOENT || (*error = qt_error_string(errno), false);
    struct stat st;
    if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = QStringLiteral("%1 is not a regular file")
                     .arg(QLatin1String(formats::QuarantineRecordsFile));
        return false;
    }
    return true;
}

} // namespace

// Compares everything that ties a record to one file in one place (action, digest, path, size,
// mode, owner and mtime). It ignores the id, time, scan, check and name that differ between scans.
bool QuarantineRecord::sameOrigin(const QuarantineRecord& o) const
{
    return action == o.action && digest == o.digest && path == o.path && size == o.size &&
           mode == o.mode && uid == o.uid && gid == o.gid && mtimeNs == o.mtimeNs;
}

// The field order must match the indices parseRecord reads; for example, the digest is f[5] there.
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
        QuarantineRecord record;
        QuarantineEvent event;
        switch (parseLine(line, &record, &event)) {
        case LineKind::Record:
            // order holds a record as its index, and an event as -1 minus its index: event 0 is -1
            // and event 2 is -3. pendingOrigins decodes this with the same formula to replay the
            // file in its order.
            log.order.append(int(log.records.size()));
            log.records.append(record);
            break;
        case LineKind::Event:
            log.order.append(-1 - int(log.events.size()));
            log.events.append(event);
            break;
        case LineKind::Ignored:
            ++log.ignoredLines;
            break;
        }
    }
    return log;
}

void OriginFold::add(const QuarantineRecord& record)
{
    // Records for which copied() is false never enter the fold.
    if (!record.copied())
        return;
    QList<QuarantineRecord>& origins = m_pending[record.digest];
    // A newer record of the same origin replaces the older one and goes to the front, so each list
    // runs newest first with each origin once.
    origins.removeIf([&](const QuarantineRecord& r) { return r.sameOrigin(record); });
    origins.prepend(record);
}

void OriginFold::add(const QuarantineEvent& event)
{
    const auto found = m_pending.find(event.digest);
    if (found == m_pending.end())
        return;
    // Restored removes only the record it names. Deleted and Purged drop every origin of the
    // digest. Kept leaves them all waiting.
    switch (event.kind) {
    case QuarantineEvent::Kind::Restored:
        found->removeIf([&](const QuarantineRecord& r) { return r.id == event.recordId; });
        break;
    case QuarantineEvent::Kind::Deleted:
    case QuarantineEvent::Kind::Purged:
        found->clear();
        break;
    case QuarantineEvent::Kind::Kept:
        break;
    }
    // Digests with no origin left are erased, so the map holds only copies that still wait.
    if (found->isEmpty())
        m_pending.erase(found);
}

QMap<QByteArray, QList<QuarantineRecord>> OriginFold::result() const
{
    return m_pending;
}

QMap<QByteArray, QList<QuarantineRecord>> pendingOrigins(const RecordLog& log)
{
    OriginFold fold;
    for (const int at : log.order) {
        if (at >= 0)
            fold.add(log.records.at(at));
        else
            fold.add(log.events.at(-1 - at));
    }
    return fold.result();
}

bool readPendingOrigins(int folder, QMap<QByteArray, QList<QuarantineRecord>>* pending,
                        QString* error, const QByteArray& digest)
{
    pending->clear();
    Descriptor file;
    if (!openForReading(folder, &file, error))
        return false;
    if (!file.valid())
        return true;
    OriginFold fold;
    int ignored = 0;
    const auto each = [&](const QByteArray& line) {
        // Only the lines of one digest need parsing to restore it.
        if (!digest.isEmpty() && !line.contains(digest))
            return;
        QuarantineRecord record;
        QuarantineEvent event;
        switch (parseLine(line, &record, &event)) {
        case LineKind::Record:
            if (digest.isEmpty() || record.digest == digest)
                fold.add(record);
            break;
        case LineKind::Event:
            if (digest.isEmpty() || event.digest == digest)
                fold.add(event);
            break;
        case LineKind::Ignored:
            break;
        }
    };
    if (!forEachLine(file.get(), each, &ignored, error))
        return false;
    *pending = fold.result();
    return true;
}

bool compactRecords(int folder, QString* error, qint64 bound)
{
    Descriptor file;
    if (!openForReading(folder, &file, error))
        return false;
    struct stat st;
    // A file no larger than bound is left untouched.
    if (!file.valid() || (::fstat(file.get(), &st) == 0 && st.st_size <= bound))
        return true;
    QMap<QByteArray, QList<QuarantineRecord>> pending;
    if (!readPendingOrigins(folder, &pending, error))
        return false;
    QList<QuarantineRecord> kept;
    for (const QList<QuarantineRecord>& origins : std::as_const(pending))
        kept.append(origins);
    // Sorted by time; the stable sort keeps records with equal times in the order they came.
    // Events and records no longer pending are not written again.
    std::stable_sort(
        kept.begin(), kept.end(),
        [](const QuarantineRecord& a, const QuarantineRecord& b) { return a.time < b.time; });

    platform::AtomicFile out;
    if (!out.create(folder, formats::QuarantineRecordsFile,
                    QByteArray(formats::QuarantineRecordsFile) + ".compact-")) {
        *error = qt_error_string(errno);
        return false;
    }
    // When running as root, the rewritten file is given the old file's owner and group.
    bool written = ::geteuid() != 0 || ::fchown(out.fd(), st.st_uid, st.st_gid) == 0;
    for (qsizetype i = 0; written && i < kept.size(); ++i) {
        const QByteArray line = recordLine(kept.at(i));
        written = out.write(line.constData(), size_t(line.size()));
    }
    if (!written || !out.commit(platform::Placement::Replace)) {
        *error = qt_error_string(errno);
        return false;
    }
    return true;
}

bool canKeepRecord(int folder, qint64 bytes, qint64 alsoWritten, QString* error)
{
    Descriptor file(::openat(folder, formats::QuarantineRecordsFile,
                             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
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
    // A block more than the line itself: the file may need one of its own.
    struct statvfs fs;
    // When fstatvfs fails or reports no fragment size, the room check is skipped and the record is
    // allowed.
    if (::fstatvfs(file.get(), &fs) == 0 && fs.f_frsize > 0) {
        const qint64 room =
            qint64(::geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * qint64(fs.f_frsize);
        // For example, with 4096-byte fragments, a 200-byte line and a 10000-byte copy, at least
        // 14296 bytes must be free.
        if (room < bytes + alsoWritten + qint64(fs.f_frsize)) {
            *error = qt_error_string(ENOSPC);
            return false;
        }
    }
    return true;
}

bool appendRecordLine(int folder, const QByteArray& line, QString* error, DeferredSyncs* later)
{
    // O_RDWR rather than write-only, so pread below can look at the last byte.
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
    // When the file ends without a newline (a line cut off earlier), a newline is put first. The
    // new line then starts on its own, and the cut one stays ignored.
    if (st.st_size > 0 && ::pread(file.get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
        text.prepend('\n');
    if (!platform::writeAll(file.get(), text.constData(), size_t(text.size())) ||
        !syncOrDefer(file.get(), later)) {
        *error = qt_error_string(errno);
        return false;
    }
    return true;
}

QByteArray newScanId()
{
    // Formats the current UTC time to milliseconds and adds the process id, so two scans started
    // in the same millisecond by different processes still differ.
    return QDateTime::currentDateTimeUtc()
               .toString(QStringLiteral("yyyyMMddTHHmmsszzzZ"))
               .toLatin1() +
           '-' + QByteArray::number(::getpid());
}

qint64 recordTimeNow()
{
    // Milliseconds since the epoch. This is the unit the record's time field and compactRecords'
    // sort use.
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace scanner
