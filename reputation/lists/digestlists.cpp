#include "reputation/lists/digestlists.h"

#include "formats/bucket.h"
#include "reputation/lists/gzipreader.h"

#include <QBuffer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace reputation {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

QByteArrayView trimmedBlanks(QByteArrayView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text.at(begin)))
        ++begin;
    while (end > begin && isBlank(text.at(end - 1)))
        --end;
    return text.sliced(begin, end - begin);
}

qsizetype firstBlank(QByteArrayView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isBlank(text.at(i)))
            return i;
    }
    return -1;
}

QByteArrayView leftPart(QByteArrayView text, qsizetype n)
{
    return text.first(std::min(n, text.size()));
}

QString where(const QString& source, qint64 line)
{
    return source + u':' + QString::number(line);
}

QString digestProblem(QByteArrayView text)
{
    return QStringLiteral("\"%1\" is not a digest of 32 hexadecimal digits")
        .arg(QString::fromLatin1(leftPart(text, 40)));
}

// Hash sets list SHA-1, SHA-256 and SHA-512 digests beside (or instead of)
// MD5 ones. Such a line is no fault of the list: it is counted, not warned.
bool isOtherDigest(QByteArrayView text)
{
    return (text.size() == 40 || text.size() == 64 || text.size() == 128) &&
           std::all_of(text.begin(), text.end(), isHexDigit);
}

const QString OtherDigest = QStringLiteral("digests other than MD5");
const QString BlankOrComment = QStringLiteral("blank lines and comments");
const QString NotADigest = QStringLiteral("no digest of 32 hexadecimal digits");
const QString TooLong = QStringLiteral("longer than 64 KiB");
const QString NoName = QStringLiteral("no malware name");
const QString BadSize = QStringLiteral("a size that is no number");
const QString ShortRow = QStringLiteral("rows without the MD5 column");
const QString BadQuoting = QStringLiteral("rows with wrong quoting");
const QString NoDigest = QStringLiteral("no MD5 value");
const QString NotInTree = QStringLiteral("not in the tree");
const QString Header = QStringLiteral("header");

QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a file");
}

QString notAList(const QString& path, mode_t mode)
{
    return QStringLiteral("%1 is %2, not a regular file; give a hash list file")
        .arg(path, kindOf(mode));
}

// A buffered reader over a device, shared by the line and CSV readers.
class ChunkReader
{
public:
    explicit ChunkReader(QIODevice& device) : m_device(device) {}

    // False at the end or on a failure (then failed() is true).
    bool fill()
    {
        m_buffer.resize(ChunkSize);
        const qint64 got = m_device.read(m_buffer.data(), ChunkSize);
        m_failed = got < 0;
        m_buffer.resize(got > 0 ? got : 0);
        m_pos = 0;
        return got > 0;
    }
    bool failed() const { return m_failed; }
    QString errorString() const { return m_device.errorString(); }

protected:
    static constexpr qsizetype ChunkSize = 64 * 1024;

    QIODevice& m_device;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
    bool m_failed = false;
};

// The lines of a list, read a piece at a time. At most MaxListLineLength
// bytes of a line are ever held: the rest of a longer line is passed over.
class ListReader : private ChunkReader
{
public:
    enum class Next
    {
        Line,
        TooLong,
        End,
        Failed,
    };

    explicit ListReader(QIODevice& device) : ChunkReader(device) {}
    using ChunkReader::errorString;

    Next next(QByteArray* line)
    {
        line->clear();
        bool started = false;
        bool tooLong = false;
        for (;;) {
            if (m_pos == m_buffer.size() && !refill()) {
                if (failed())
                    return Next::Failed;
                if (!started)
                    return Next::End;
                ++m_lineNumber;
                return tooLong ? Next::TooLong : Next::Line;
            }
            // The LF of a CR LF that was split between two reads.
            if (m_skipLineFeed) {
                m_skipLineFeed = false;
                if (m_buffer.at(m_pos) == '\n') {
                    ++m_pos;
                    continue;
                }
            }
            started = true;
            const qsizetype end = lineEnd();
            const qsizetype length = end - m_pos;
            if (!tooLong && line->size() + length > MaxListLineLength) {
                tooLong = true;
                line->clear();
            }
            if (!tooLong)
                line->append(m_buffer.constData() + m_pos, length);
            if (end == m_buffer.size()) {
                m_pos = end;
                continue;
            }
            m_skipLineFeed = m_buffer.at(end) == '\r';
            m_pos = end + 1;
            ++m_lineNumber;
            return tooLong ? Next::TooLong : Next::Line;
        }
    }

    qint64 lineNumber() const { return m_lineNumber; }

private:
    bool refill()
    {
        m_nextLineFeed = m_nextReturn = -1;
        return fill();
    }

    // The next CR or LF from m_pos on, or the end of the buffer. Both are
    // searched for with memchr and remembered, so a chunk of many short
    // lines is not searched again for every line.
    qsizetype lineEnd()
    {
        const auto find = [this](char c, qsizetype* cached) {
            if (*cached < m_pos) {
                const void* hit = std::memchr(m_buffer.constData() + m_pos, c,
                                              static_cast<std::size_t>(m_buffer.size() - m_pos));
                *cached =
                    hit ? static_cast<const char*>(hit) - m_buffer.constData() : m_buffer.size();
            }
            return *cached;
        };
        return std::min(find('\n', &m_nextLineFeed), find('\r', &m_nextReturn));
    }

    qsizetype m_nextLineFeed = -1;
    qsizetype m_nextReturn = -1;
    bool m_skipLineFeed = false;
    qint64 m_lineNumber = 0;
};

// The records of a CSV text (RFC 4180): fields separated by commas, a field
// in double quotes may hold commas, line breaks and doubled quotes. Blanks
// around a field outside its quotes are dropped, as exports write ", ".
class CsvReader : private ChunkReader
{
public:
    enum class Next
    {
        Record,
        TooLong,
        BadQuoting,
        End,
        Failed,
    };

    explicit CsvReader(QIODevice& device) : ChunkReader(device) {}
    using ChunkReader::errorString;

    Next next(QList<QByteArray>* fields)
    {
        fields->clear();
        m_field.clear();
        m_size = 0;
        m_tooLong = false;
        m_badQuoting = false;
        m_comment = false;
        State state = State::FieldStart;
        bool started = false;
        m_recordLine = m_line + 1;
        for (;;) {
            if (m_pos == m_buffer.size() && !fill()) {
                if (failed())
                    return Next::Failed;
                if (!started)
                    return Next::End;
                if (state == State::Quoted)
                    m_badQuoting = true;
                return endRecord(fields, state);
            }
            const char c = m_buffer.at(m_pos++);
            if (m_skipLineFeed) {
                m_skipLineFeed = false;
                if (c == '\n')
                    continue;
            }
            if (!started && c == '#') {
                m_comment = true;
                started = true;
                continue;
            }
            started = true;
            const bool lineEnd = c == '\n' || c == '\r';
            if (lineEnd) {
                m_skipLineFeed = c == '\r';
                ++m_line;
            }
            // Every byte of a record counts against the cap, separators and
            // quotes too (a line of commas is as many fields), but not the
            // line end that closes it. Past the cap the record is dropped
            // and the reader skips to the next line end, whatever the
            // quotes: one unclosed quote costs at most the records within
            // the cap, not the rest of the list.
            if ((!lineEnd || state == State::Quoted) && ++m_size > MaxListLineLength &&
                !m_tooLong) {
                m_tooLong = true;
                fields->clear();
                m_field.clear();
                state = State::Skip;
            }
            // A comment ends with its line, whatever its quotes.
            if (lineEnd && m_comment && state == State::Quoted) {
                m_badQuoting = true;
                return endRecord(fields, state);
            }
            switch (state) {
            case State::FieldStart:
                if (isBlank(c))
                    break;
                if (c == '"') {
                    state = State::Quoted;
                    break;
                }
                if (c == ',') {
                    endField(fields, state);
                    break;
                }
                if (lineEnd)
                    return endRecord(fields, state);
                state = State::Unquoted;
                append(c);
                break;
            case State::Unquoted:
                if (c == ',') {
                    endField(fields, state);
                } else if (lineEnd) {
                    return endRecord(fields, state);
                } else if (c == '"') {
                    m_badQuoting = true;
                    state = State::Skip;
                } else {
                    append(c);
                }
                break;
            case State::Quoted:
                if (c == '"')
                    state = State::QuoteInQuoted;
                else
                    append(c);
                break;
            case State::QuoteInQuoted:
                if (c == '"') {
                    append(c);
                    state = State::Quoted;
                } else if (c == ',') {
                    endField(fields, state);
                } else if (lineEnd) {
                    return endRecord(fields, state);
                } else if (isBlank(c)) {
                    state = State::AfterQuoted;
                } else {
                    m_badQuoting = true;
                    state = State::Skip;
                }
                break;
            case State::AfterQuoted:
                if (c == ',') {
                    endField(fields, state);
                } else if (lineEnd) {
                    return endRecord(fields, state);
                } else if (!isBlank(c)) {
                    m_badQuoting = true;
                    state = State::Skip;
                }
                break;
            case State::Skip:
                if (lineEnd)
                    return endRecord(fields, state);
                break;
            }
        }
    }

    // The line the last record began on.
    qint64 recordLine() const { return m_recordLine; }

    // Whether the last record began with "#": a comment, or a header some
    // exports write as one ("# "first_seen","md5_hash",..."); its fields
    // are read without the "#".
    bool comment() const { return m_comment; }

private:
    enum class State
    {
        FieldStart,
        Unquoted,
        Quoted,
        QuoteInQuoted,
        AfterQuoted,
        Skip,
    };

    void append(char c) { m_field.append(c); }

    void endField(QList<QByteArray>* fields, State& state)
    {
        const bool quoted = state != State::Unquoted;
        fields->append(quoted ? m_field : trimmedBlanks(m_field).toByteArray());
        m_field.clear();
        state = State::FieldStart;
    }

    Next endRecord(QList<QByteArray>* fields, State state)
    {
        if (m_tooLong)
            return Next::TooLong;
        if (m_badQuoting)
            return Next::BadQuoting;
        // A blank line is no record.
        if (fields->isEmpty() && state == State::FieldStart)
            return Next::Record;
        endField(fields, state);
        return Next::Record;
    }

    QByteArray m_field;
    qsizetype m_size = 0;
    bool m_tooLong = false;
    bool m_badQuoting = false;
    bool m_comment = false;
    bool m_skipLineFeed = false;
    qint64 m_line = 0;
    qint64 m_recordLine = 0;
};

// Header names of the columns read from a CSV export, in order of preference.
const QList<QByteArray> DigestColumns{"md5_hash", "md5"};
const QList<QByteArray> NameColumns{"signature", "malware_name", "malware", "threat", "name"};

qsizetype findColumn(const QList<QByteArray>& header, const QList<QByteArray>& names)
{
    for (const QByteArray& name : names) {
        for (qsizetype i = 0; i < header.size(); ++i) {
            if (trimmedBlanks(header.at(i)).toByteArray().toLower() == name)
                return i;
        }
    }
    return -1;
}

// The CSV fields of one line, for telling a header apart.
QList<QByteArray> splitHeaderLine(const QByteArray& line)
{
    QBuffer buffer;
    buffer.setData(line);
    buffer.open(QIODevice::ReadOnly);
    CsvReader reader(buffer);
    QList<QByteArray> fields;
    reader.next(&fields);
    return fields;
}

ListFormat detectFormat(const QByteArray& head, ListRole role)
{
    if (head.startsWith(QByteArrayView("SQLite format 3\0", 16)))
        return ListFormat::Sqlite;
    qsizetype from = 0;
    while (from < head.size()) {
        qsizetype end = from;
        while (end < head.size() && head.at(end) != '\n' && head.at(end) != '\r')
            ++end;
        const QByteArrayView line = trimmedBlanks(QByteArrayView(head).sliced(from, end - from));
        from = end + 1;
        if (line.isEmpty())
            continue;
        if (line.contains(',')) {
            if (findColumn(splitHeaderLine(line.toByteArray()), DigestColumns) >= 0)
                return ListFormat::Csv;
        }
        if (line.startsWith('#'))
            continue;
        if (role != ListRole::KnownBad)
            return ListFormat::Plain;
        // A known-bad list whose first line is a bare digest lists no names.
        return normaliseDigest(line) ? ListFormat::Plain : ListFormat::HashSig;
    }
    return role == ListRole::KnownBad ? ListFormat::HashSig : ListFormat::Plain;
}

constexpr int PartCount = 256;
constexpr int RecordHeader = 1 + 16 + 8 + 4;
constexpr int LineBits = 40;
constexpr quint64 LineMask = (quint64(1) << LineBits) - 1;

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

std::optional<ListFormat> listFormatFromName(const QString& name)
{
    for (ListFormat format : {ListFormat::Auto, ListFormat::Plain, ListFormat::Csv,
                              ListFormat::HashSig, ListFormat::Sqlite}) {
        if (listFormatName(format) == name.toLower())
            return format;
    }
    return std::nullopt;
}

QString listFormatName(ListFormat format)
{
    switch (format) {
    case ListFormat::Auto:
        return QStringLiteral("auto");
    case ListFormat::Plain:
        return QStringLiteral("plain");
    case ListFormat::Csv:
        return QStringLiteral("csv");
    case ListFormat::HashSig:
        return QStringLiteral("hashsig");
    case ListFormat::Sqlite:
        return QStringLiteral("sqlite");
    }
    return QString();
}

QString ListSummary::text() const
{
    QString line = QStringLiteral("%1 (%2): %3 %4 read, %5 digests %6, %7 duplicates")
                       .arg(source, listFormatName(format))
                       .arg(linesRead)
                       .arg(format == ListFormat::Sqlite ? QStringLiteral("rows")
                            : format == ListFormat::Csv  ? QStringLiteral("records")
                                                         : QStringLiteral("lines"))
                       .arg(digestsUsed)
                       .arg(role == ListRole::RemoveGood || role == ListRole::RemoveBad
                                ? QStringLiteral("removed")
                                : QStringLiteral("used"))
                       .arg(duplicates);
    if (!passedOver.isEmpty()) {
        QStringList parts;
        for (auto it = passedOver.cbegin(); it != passedOver.cend(); ++it)
            parts.append(QStringLiteral("%1 %2").arg(it.value()).arg(it.key()));
        line += QStringLiteral("; passed over: ") + parts.join(QStringLiteral(", "));
    }
    if (namesReplaced > 0) {
        line += QStringLiteral("; %1 names replaced by %2")
                    .arg(namesReplaced)
                    .arg(QString::fromLatin1(DefaultMalwareName));
    }
    return line;
}

bool openListFile(const QString& path, QFile* file, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    const auto failed = [&](const QString& why) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, why);
        return false;
    };
    // Looked at before it is opened: opening a FIFO waits for a writer, and
    // opening a device may set it going.
    struct stat info
    {
    };
    if (::stat(name.constData(), &info) != 0)
        return failed(errnoText());
    if (!S_ISREG(info.st_mode)) {
        *error = notAList(path, info.st_mode);
        return false;
    }
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return failed(errnoText());
    // The name may have been given to something else in between.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *error = notAList(path, info.st_mode);
        return false;
    }
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return failed(file->errorString());
    }
    return true;
}

std::optional<QByteArray> normaliseDigest(QByteArrayView text)
{
    if (text.size() != formats::DigestLength)
        return std::nullopt;
    for (char c : text) {
        if (!isHexDigit(c))
            return std::nullopt;
    }
    return text.toByteArray().toUpper();
}

namespace {

// One record of the spool, as held in memory; its name lies in a store
// beside the records.
struct Record
{
    unsigned char digest[16];
    quint64 order;
    qsizetype nameAt;
    quint32 nameSize;
    quint8 kind;
};

QByteArrayView nameOf(const Record& record, const QByteArray& names)
{
    return QByteArrayView(names).sliced(record.nameAt, record.nameSize);
}

// Reads the whole records at the front of `bytes` into `records`, their names
// into `names`; the bytes taken (a record cut at the end is left).
qsizetype parseRecords(QByteArrayView bytes, std::vector<Record>* records, QByteArray* names)
{
    qsizetype at = 0;
    while (at + RecordHeader <= bytes.size()) {
        quint32 nameSize = 0;
        std::memcpy(&nameSize, bytes.data() + at + 25, 4);
        if (at + RecordHeader + qsizetype(nameSize) > bytes.size())
            break;
        Record record{};
        record.kind = static_cast<quint8>(bytes.at(at));
        std::memcpy(record.digest, bytes.data() + at + 1, 16);
        std::memcpy(&record.order, bytes.data() + at + 17, 8);
        record.nameAt = names->size();
        record.nameSize = nameSize;
        names->append(bytes.sliced(at + RecordHeader, nameSize));
        records->push_back(record);
        at += RecordHeader + nameSize;
    }
    return at;
}

void appendRecord(QByteArray* out, quint8 kind, const unsigned char* digest, quint64 order,
                  QByteArrayView name)
{
    const quint32 nameSize = static_cast<quint32>(name.size());
    const qsizetype at = out->size();
    out->resize(at + RecordHeader + nameSize);
    char* to = out->data() + at;
    to[0] = static_cast<char>(kind);
    std::memcpy(to + 1, digest, 16);
    std::memcpy(to + 17, &order, 8);
    std::memcpy(to + 25, &nameSize, 4);
    if (nameSize > 0)
        std::memcpy(to + RecordHeader, name.data(), nameSize);
}

// Drops every record that repeats an earlier one of the same kind, digest
// and name: it changes nothing in a bucket, and a list of one digest
// repeated a billion times must cost what one listing costs. Each dropped
// record's order goes to `dropped`, for the count of duplicates. Records of
// one digest under other names are all kept: they are warned about when the
// buckets are made.
void dropRepeats(std::vector<Record>* records, QByteArray* names,
                 const std::function<void(quint64)>& dropped)
{
    std::sort(records->begin(), records->end(), [names](const Record& a, const Record& b) {
        if (const int byDigest = std::memcmp(a.digest, b.digest, 16); byDigest != 0)
            return byDigest < 0;
        if (a.kind != b.kind)
            return a.kind < b.kind;
        if (const int byName = nameOf(a, *names).compare(nameOf(b, *names)); byName != 0)
            return byName < 0;
        return a.order < b.order;
    });
    QByteArray kept;
    size_t out = 0;
    for (size_t i = 0; i < records->size(); ++i) {
        Record record = (*records)[i];
        const Record* last = out > 0 ? &(*records)[out - 1] : nullptr;
        if (last && std::memcmp(last->digest, record.digest, 16) == 0 &&
            last->kind == record.kind &&
            QByteArrayView(kept).sliced(last->nameAt, last->nameSize) == nameOf(record, *names)) {
            dropped(record.order);
            continue;
        }
        const QByteArrayView name = nameOf(record, *names);
        record.nameAt = kept.size();
        kept.append(name);
        (*records)[out++] = record;
    }
    records->resize(out);
    *names = kept;
}

} // namespace

// The spool: one file per part (the first byte of the digest), each a run
// of records "kind, digest (16 bytes), order (8), name length (4), name".
// The order is the list number and the line number, so the first listing
// of a digest can be told from later ones once a part is sorted.
class ReputationLists::Spool
{
public:
    explicit Spool(const QString& spoolTemplate)
        : m_dir(spoolTemplate.isEmpty() ? QString() : spoolTemplate)
    {
        m_fds.fill(-1);
    }
    ~Spool()
    {
        for (int fd : m_fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    // Given the order of each record dropped as a repeat.
    void setDropped(std::function<void(quint64)> dropped) { m_dropped = std::move(dropped); }

    bool add(quint8 kind, const unsigned char* digest, quint64 order, QByteArrayView name,
             QString* error)
    {
        const int part = digest[0];
        QByteArray& buffer = m_buffers[part];
        appendRecord(&buffer, kind, digest, order, name);
        if (buffer.size() < BufferSize)
            return true;
        // Repeats are dropped before the part is written; a buffer they
        // made up mostly stays in memory to gather more.
        std::vector<Record> records;
        QByteArray names;
        parseRecords(buffer, &records, &names);
        dropRepeats(&records, &names, m_dropped);
        buffer.clear();
        for (const Record& record : records)
            appendRecord(&buffer, record.kind, record.digest, record.order, nameOf(record, names));
        return buffer.size() < BufferSize / 2 || flushPart(part, error);
    }

    bool flush(QString* error)
    {
        for (int part = 0; part < PartCount; ++part) {
            if (!flushPart(part, error))
                return false;
        }
        return true;
    }

    // Reads a part in pieces of about `pieceSize` bytes, giving each to
    // `take` with what is left of the one before; `take` says how many
    // bytes it used (whole records).
    bool readPart(int part, qsizetype pieceSize,
                  const std::function<qsizetype(QByteArrayView)>& take, QString* error)
    {
        if (m_fds[part] < 0)
            return true;
        const off_t size = ::lseek(m_fds[part], 0, SEEK_END);
        if (size < 0) {
            *error = QStringLiteral("cannot read the spool: %1").arg(errnoText());
            return false;
        }
        QByteArray bytes;
        qsizetype carried = 0;
        for (off_t offset = 0; offset < size;) {
            const qsizetype want = static_cast<qsizetype>(
                std::min<off_t>(std::max<qsizetype>(pieceSize, 1), size - offset));
            bytes.resize(carried + want);
            qsizetype done = 0;
            while (done < want) {
                const ssize_t got = ::pread(m_fds[part], bytes.data() + carried + done,
                                            static_cast<size_t>(want - done), offset + done);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0) {
                    *error = QStringLiteral("cannot read the spool: %1")
                                 .arg(got < 0 ? errnoText() : QStringLiteral("it ends early"));
                    return false;
                }
                done += got;
            }
            offset += want;
            const qsizetype used = take(bytes);
            carried = bytes.size() - used;
            std::memmove(bytes.data(), bytes.constData() + used, static_cast<size_t>(carried));
        }
        if (carried > 0) {
            *error = QStringLiteral("cannot read the spool: it ends inside a record");
            return false;
        }
        return true;
    }

private:
    static constexpr qsizetype BufferSize = 64 * 1024;

    bool flushPart(int part, QString* error)
    {
        QByteArray& buffer = m_buffers[part];
        if (buffer.isEmpty())
            return true;
        if (!m_dir.isValid()) {
            *error = QStringLiteral("cannot make a spool folder: %1").arg(m_dir.errorString());
            return false;
        }
        if (m_fds[part] < 0) {
            const QByteArray path =
                QFile::encodeName(m_dir.path() + QStringLiteral("/part-%1").arg(part));
            m_fds[part] =
                ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_APPEND, 0600);
            if (m_fds[part] < 0) {
                *error = QStringLiteral("cannot write the spool in %1: %2")
                             .arg(m_dir.path(), errnoText());
                return false;
            }
        }
        qsizetype done = 0;
        while (done < buffer.size()) {
            const ssize_t wrote = ::write(m_fds[part], buffer.constData() + done,
                                          static_cast<size_t>(buffer.size() - done));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote < 0) {
                *error = QStringLiteral("cannot write the spool in %1: %2")
                             .arg(m_dir.path(), errnoText());
                return false;
            }
            done += wrote;
        }
        buffer.clear();
        return true;
    }

    QTemporaryDir m_dir;
    std::array<int, PartCount> m_fds{};
    std::array<QByteArray, PartCount> m_buffers;
    std::function<void(quint64)> m_dropped = [](quint64) {};
};

struct ReputationLists::ListState
{
    ListSummary summary;
    QByteArray defaultName;
    QStringList* warnings = nullptr;
    int index = 0;
    int shown = 0;
    qint64 hidden = 0;
    qint64 taken = 0; ///< digests sent to the spool

    void warn(qint64 line, const QString& text)
    {
        if (shown == MaxWarningsPerList) {
            ++hidden;
            return;
        }
        ++shown;
        warnings->append(where(summary.source, line) + QStringLiteral(": ") + text);
    }

    void reportHidden()
    {
        if (hidden > 0) {
            warnings->append(QStringLiteral("%1: %2 more warnings not shown (at most %3 a list)")
                                 .arg(summary.source)
                                 .arg(hidden)
                                 .arg(MaxWarningsPerList));
            hidden = 0;
        }
    }

    void passOver(qint64 line, const QString& reason, const QString& warning = QString())
    {
        ++summary.passedOver[reason];
        if (!warning.isEmpty())
            warn(line, QStringLiteral("skipped: ") + warning);
    }
};

namespace {

enum Kind : quint8
{
    GoodKind,
    BadKind,
    RemoveGoodKind,
    RemoveBadKind,
};

Kind kindOf(ListRole role)
{
    switch (role) {
    case ListRole::KnownGood:
        return GoodKind;
    case ListRole::KnownBad:
        return BadKind;
    case ListRole::RemoveGood:
        return RemoveGoodKind;
    case ListRole::RemoveBad:
        return RemoveBadKind;
    }
    return GoodKind;
}

} // namespace

ReputationLists::ReputationLists(const QString& spoolTemplate)
    : m_spool(std::make_unique<Spool>(spoolTemplate))
{
    m_spool->setDropped(
        [this](quint64 order) { ++m_lists.at(order >> LineBits)->summary.duplicates; });
}

ReputationLists::~ReputationLists() = default;

void ReputationLists::setProgress(std::function<void(const QString&)> progress)
{
    m_progress = std::move(progress);
}

QList<ListSummary> ReputationLists::summaries() const
{
    QList<ListSummary> all;
    for (const auto& state : m_lists)
        all.append(state->summary);
    return all;
}

ListSummary& ReputationLists::summary(int list)
{
    return m_lists.at(static_cast<size_t>(list))->summary;
}

ReputationLists::ListState& ReputationLists::beginList(const QString& source, ListRole role,
                                                       ListFormat format, QStringList* warnings)
{
    auto state = std::make_unique<ListState>();
    state->summary.source = source;
    state->summary.role = role;
    state->summary.format = format;
    state->warnings = warnings;
    state->index = static_cast<int>(m_lists.size());
    m_lists.push_back(std::move(state));
    return *m_lists.back();
}

bool ReputationLists::finishList(ListState& state, bool ok)
{
    state.reportHidden();
    return ok;
}

bool ReputationLists::endList(ListState& state, QString* error)
{
    // Lines that are not meant as digests (blank lines, comments, the
    // header) or that are digests of another kind say nothing against a
    // list. But a list that had lines meant as MD5 digests and gave not one
    // is a list read wrongly (a format taken for another, quoting that
    // swallowed it), and publishing a tree without its digests would pass
    // its files as unknown.
    qint64 unusable = 0;
    for (auto it = state.summary.passedOver.cbegin(); it != state.summary.passedOver.cend(); ++it) {
        if (it.key() != BlankOrComment && it.key() != Header && it.key() != OtherDigest)
            unusable += it.value();
    }
    if (state.taken == 0 && unusable > 0) {
        *error = QStringLiteral("cannot use %1: not one of its %2 %3 read as %4 holds a usable "
                                "MD5 digest (%5 passed over, see the warnings)")
                     .arg(state.summary.source)
                     .arg(state.summary.linesRead)
                     .arg(state.summary.format == ListFormat::Sqlite ? QStringLiteral("rows")
                          : state.summary.format == ListFormat::Csv  ? QStringLiteral("records")
                                                                     : QStringLiteral("lines"),
                          listFormatName(state.summary.format))
                     .arg(unusable);
        return finishList(state, false);
    }
    return finishList(state, true);
}

namespace {

// What the readers of every format share: where a digest goes, and how its
// name is checked.
class Intake
{
public:
    using Add =
        std::function<bool(quint8, const unsigned char*, quint64, QByteArrayView, QString*)>;

    Intake(ListRole role, int list, const QByteArray& defaultName, ListSummary& summary, Add add,
           const std::function<void(const QString&)>& progress)
        : m_kind(kindOf(role)), m_list(list), m_defaultName(defaultName), m_summary(summary),
          m_add(std::move(add)), m_progress(progress)
    {}

    bool knownBad() const { return m_kind == BadKind; }

    void lineRead()
    {
        if ((++m_summary.linesRead & 0xfffff) == 0 && m_progress) {
            m_progress(QStringLiteral("reading %1: %2 lines")
                           .arg(m_summary.source)
                           .arg(m_summary.linesRead));
        }
    }

    // `digest` is 32 hexadecimal digits. A known-bad digest without a usable
    // name gets the default one; `named` tells whether the list gave one.
    bool take(QByteArrayView digest, QByteArrayView name, bool named, qint64 line, QString* error)
    {
        unsigned char bytes[16];
        formats::digestBytes(digest, bytes);
        QByteArrayView kept;
        if (m_kind == BadKind) {
            kept = trimmedBlanks(name);
            if (!isUsableName(kept)) {
                if (named)
                    ++m_summary.namesReplaced;
                kept = m_defaultName;
            }
        }
        const quint64 order = quint64(m_list) << LineBits | (quint64(line) & LineMask);
        return m_add(m_kind, bytes, order, kept, error);
    }

private:
    Kind m_kind;
    int m_list;
    QByteArray m_defaultName;
    ListSummary& m_summary;
    Add m_add;
    const std::function<void(const QString&)>& m_progress;
};

} // namespace

bool ReputationLists::addKnownGood(QIODevice& list, const QString& source, QStringList* warnings,
                                   QString* error)
{
    return addList(list, source, ListRole::KnownGood, ListFormat::Plain, DefaultMalwareName,
                   warnings, error);
}

void ReputationLists::addKnownGood(const QByteArray& text, const QString& source,
                                   QStringList* warnings)
{
    QBuffer buffer;
    buffer.setData(text);
    buffer.open(QIODevice::ReadOnly);
    QString unused;
    addKnownGood(buffer, source, warnings, &unused);
}

bool ReputationLists::addKnownBad(QIODevice& list, const QString& source, QStringList* warnings,
                                  QString* error)
{
    return addList(list, source, ListRole::KnownBad, ListFormat::HashSig, DefaultMalwareName,
                   warnings, error);
}

void ReputationLists::addKnownBad(const QByteArray& text, const QString& source,
                                  QStringList* warnings)
{
    QBuffer buffer;
    buffer.setData(text);
    buffer.open(QIODevice::ReadOnly);
    QString unused;
    addKnownBad(buffer, source, warnings, &unused);
}

bool ReputationLists::addFile(const QString& path, ListRole role, ListFormat format,
                              const QByteArray& defaultName, QStringList* warnings, QString* error)
{
    QFile file;
    if (!openListFile(path, &file, error))
        return false;
    const bool gzipped = looksGzipped(file.peek(2));
    if (!gzipped) {
        const bool sqlite =
            format == ListFormat::Sqlite ||
            (format == ListFormat::Auto && detectFormat(file.peek(16), role) == ListFormat::Sqlite);
        if (!sqlite)
            return addList(file, path, role, format, defaultName, warnings, error);
        file.close();
        return addDataSet(path, role, defaultName, warnings, error);
    }
    GzipReader unpacked(file);
    unpacked.open(QIODevice::ReadOnly);
    if (format == ListFormat::Sqlite ||
        (format == ListFormat::Auto &&
         detectFormat(unpacked.peek(16), role) == ListFormat::Sqlite)) {
        *error = QStringLiteral("cannot read %1: an SQLite data set is read in place; unpack it "
                                "first (gzip -dk)")
                     .arg(path);
        return false;
    }
    return addList(unpacked, path, role, format, defaultName, warnings, error);
}

bool ReputationLists::addDataSet(const QString& path, ListRole role, const QByteArray& defaultName,
                                 QStringList* warnings, QString* error)
{
    ListState& state = beginList(path, role, ListFormat::Sqlite, warnings);
    Intake intake(
        role, state.index, defaultName, state.summary,
        [this, &state](quint8 k, const unsigned char* d, quint64 o, QByteArrayView n, QString* e) {
            ++state.taken;
            return m_spool->add(k, d, o, n, e);
        },
        m_progress);
    // Opened read-only through SQLite; the data set is never changed.
    sqlite3* db = nullptr;
    const auto closeDb = qScopeGuard([&db] { sqlite3_close(db); });
    const auto failed = [&](const QString& why) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, why);
        return finishList(state, false);
    };
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK)
        return failed(QString::fromUtf8(sqlite3_errmsg(db)));
    // The data set comes from elsewhere: nothing its schema defines (a view,
    // a trigger, a function in a default) is trusted to run.
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    const auto notADataSet = [&]() {
        return failed(QStringLiteral("not a hash data set with a FILE table and an md5 "
                                     "column (%1)")
                          .arg(QString::fromUtf8(sqlite3_errmsg(db))));
    };
    // FILE must be a stored table: a view (or a virtual table) computes its
    // rows, and a recursive one never runs out of them.
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT type, sql FROM main.sqlite_master WHERE type IN ('table', "
                           "'view') AND name = 'FILE' COLLATE NOCASE",
                           -1, &query, nullptr) != SQLITE_OK)
        return notADataSet();
    QByteArray type;
    QByteArray definition;
    if (sqlite3_step(query) == SQLITE_ROW) {
        type = QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)));
        definition = QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(query, 1)));
    }
    sqlite3_finalize(query);
    query = nullptr;
    if (!type.isEmpty() && (type != "table" || !definition.startsWith("CREATE TABLE "))) {
        return failed(
            QStringLiteral("its FILE is a %1, not a table; only a table's stored rows "
                           "are read")
                .arg(type == "table" ? QStringLiteral("virtual table") : QString::fromUtf8(type)));
    }
    // One query streams every row: nothing of the data set is held.
    if (sqlite3_prepare_v2(db, "SELECT md5 FROM main.FILE", -1, &query, nullptr) != SQLITE_OK)
        return notADataSet();
    const auto finalize = qScopeGuard([&query] { sqlite3_finalize(query); });
    int status;
    while ((status = sqlite3_step(query)) == SQLITE_ROW) {
        if (state.summary.linesRead >= m_limits.dataSetRows) {
            return failed(QStringLiteral("its FILE table has more than %1 rows, the most "
                                         "read from a data set")
                              .arg(m_limits.dataSetRows));
        }
        intake.lineRead();
        const qint64 row = state.summary.linesRead;
        if (sqlite3_column_type(query, 0) == SQLITE_NULL) {
            state.passOver(row, NoDigest);
            continue;
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
        const QByteArrayView value(text, sqlite3_column_bytes(query, 0));
        if (value.size() == formats::DigestLength &&
            std::all_of(value.begin(), value.end(), isHexDigit)) {
            if (!intake.take(value, {}, false, row, error))
                return finishList(state, false);
            continue;
        }
        if (isOtherDigest(value))
            state.passOver(row, OtherDigest);
        else
            state.passOver(row, NotADigest, QStringLiteral("row ") + digestProblem(value));
    }
    if (status != SQLITE_DONE)
        return failed(QString::fromUtf8(sqlite3_errmsg(db)));
    return endList(state, error);
}

bool ReputationLists::addList(QIODevice& list, const QString& source, ListRole role,
                              ListFormat format, const QByteArray& defaultName,
                              QStringList* warnings, QString* error)
{
    // A byte order mark that some exports write before the first line is no
    // part of it: left in, it would hide a CSV header from the detection and
    // spoil the first line of any format.
    if (list.peek(3) == QByteArrayView("\xEF\xBB\xBF"))
        list.skip(3);
    if (format == ListFormat::Auto)
        format = detectFormat(list.peek(MaxListLineLength), role);
    if (format == ListFormat::Sqlite) {
        *error = QStringLiteral("cannot read %1: an SQLite data set must be a file").arg(source);
        return false;
    }
    ListState& state = beginList(source, role, format, warnings);
    Intake intake(
        role, state.index, defaultName, state.summary,
        [this, &state](quint8 k, const unsigned char* d, quint64 o, QByteArrayView n, QString* e) {
            ++state.taken;
            return m_spool->add(k, d, o, n, e);
        },
        m_progress);
    const auto readFailed = [&](const QString& why) {
        *error = QStringLiteral("cannot read %1: %2").arg(source, why);
        return finishList(state, false);
    };

    if (format == ListFormat::Csv) {
        CsvReader reader(list);
        QList<QByteArray> fields;
        qsizetype digestColumn = -1;
        qsizetype nameColumn = -1;
        for (;;) {
            const CsvReader::Next next = reader.next(&fields);
            if (next == CsvReader::Next::End)
                break;
            if (next == CsvReader::Next::Failed)
                return readFailed(reader.errorString());
            const qint64 line = reader.recordLine();
            if (next == CsvReader::Next::Record && fields.isEmpty() && !reader.comment())
                continue;
            intake.lineRead();
            if (reader.comment()) {
                if (digestColumn < 0 && next == CsvReader::Next::Record &&
                    findColumn(fields, DigestColumns) >= 0) {
                    digestColumn = findColumn(fields, DigestColumns);
                    nameColumn = findColumn(fields, NameColumns);
                    ++state.summary.passedOver[Header];
                } else {
                    state.passOver(line, BlankOrComment);
                }
                continue;
            }
            if (next == CsvReader::Next::TooLong) {
                state.passOver(
                    line, TooLong,
                    QStringLiteral("the record is longer than %1 bytes").arg(MaxListLineLength));
                continue;
            }
            if (next == CsvReader::Next::BadQuoting) {
                state.passOver(line, BadQuoting,
                               QStringLiteral("wrong quoting (a quote inside a field, text after "
                                              "a closing quote or a quote never closed)"));
                continue;
            }
            if (digestColumn < 0) {
                digestColumn = findColumn(fields, DigestColumns);
                if (digestColumn < 0) {
                    return readFailed(QStringLiteral("line %1: a header naming an MD5 column "
                                                     "(md5_hash or md5) was expected")
                                          .arg(line));
                }
                nameColumn = findColumn(fields, NameColumns);
                ++state.summary.passedOver[Header];
                continue;
            }
            if (fields.size() <= digestColumn) {
                state.passOver(line, ShortRow,
                               QStringLiteral("the row has %1 fields, the MD5 column is field %2")
                                   .arg(fields.size())
                                   .arg(digestColumn + 1));
                continue;
            }
            const QByteArrayView digest = trimmedBlanks(fields.at(digestColumn));
            if (digest.isEmpty()) {
                state.passOver(line, NoDigest);
                continue;
            }
            if (!normaliseDigest(digest)) {
                if (isOtherDigest(digest))
                    state.passOver(line, OtherDigest);
                else
                    state.passOver(line, NotADigest, digestProblem(digest));
                continue;
            }
            const bool named = nameColumn >= 0 && fields.size() > nameColumn;
            if (!intake.take(digest,
                             named ? QByteArrayView(fields.at(nameColumn)) : QByteArrayView(),
                             named, line, error))
                return finishList(state, false);
        }
        if (digestColumn < 0 && state.summary.linesRead > 0)
            return readFailed(QStringLiteral("no header naming an MD5 column (md5_hash or md5)"));
        return endList(state, error);
    }

    ListReader reader(list);
    QByteArray text;
    for (;;) {
        const ListReader::Next next = reader.next(&text);
        if (next == ListReader::Next::End)
            break;
        if (next == ListReader::Next::Failed)
            return readFailed(reader.errorString());
        const qint64 number = reader.lineNumber();
        intake.lineRead();
        if (next == ListReader::Next::TooLong) {
            state.passOver(
                number, TooLong,
                QStringLiteral("the line is longer than %1 bytes").arg(MaxListLineLength));
            continue;
        }
        const QByteArrayView line = trimmedBlanks(text);
        if (line.isEmpty() || line.startsWith('#')) {
            state.passOver(number, BlankOrComment);
            continue;
        }
        const qsizetype blank = firstBlank(line);
        const qsizetype colon = format == ListFormat::HashSig ? line.indexOf(':') : -1;
        QByteArrayView digest;
        QByteArrayView name;
        bool named = false;
        if (colon >= 0 && (blank < 0 || colon < blank)) {
            // DIGEST:size:name
            const qsizetype secondColon = line.indexOf(':', colon + 1);
            digest = line.first(colon);
            if (isOtherDigest(digest)) {
                state.passOver(number, OtherDigest);
                continue;
            }
            if (secondColon < 0) {
                state.passOver(number, NoName, QStringLiteral("expected DIGEST:size:name"));
                continue;
            }
            // "*" stands for any size in hash-signature files.
            const QByteArrayView size = line.sliced(colon + 1, secondColon - colon - 1);
            if (size != "*" &&
                (size.isEmpty() || !std::all_of(size.begin(), size.end(),
                                                [](char c) { return c >= '0' && c <= '9'; }))) {
                state.passOver(number, BadSize,
                               QStringLiteral("the size \"%1\" is not a number")
                                   .arg(QString::fromLatin1(leftPart(size, 40))));
                continue;
            }
            name = trimmedBlanks(line.sliced(secondColon + 1));
            named = true;
        } else {
            digest = line.first(blank < 0 ? line.size() : blank);
            if (blank >= 0 && format == ListFormat::HashSig) {
                name = trimmedBlanks(line.sliced(blank));
                named = true;
            }
        }
        if (!normaliseDigest(digest)) {
            if (isOtherDigest(digest))
                state.passOver(number, OtherDigest);
            else
                state.passOver(number, NotADigest, digestProblem(digest));
            continue;
        }
        if (intake.knownBad() && format == ListFormat::HashSig && name.isEmpty()) {
            state.passOver(number, NoName, QStringLiteral("no malware name after the digest"));
            continue;
        }
        if (!intake.take(digest, name, named, number, error))
            return finishList(state, false);
    }
    return endList(state, error);
}

namespace {

// The bucket of a digest, as 20 bits: the first five hexadecimal digits.
quint32 bucketKey(const unsigned char* digest)
{
    return quint32(digest[0]) << 12 | quint32(digest[1]) << 4 | digest[2] >> 4;
}

QByteArray bucketText(quint32 key)
{
    QByteArray text(6, '/');
    text[0] = formats::UpperHexDigits[key >> 16 & 0xf];
    for (int i = 0; i < 4; ++i)
        text[2 + i] = formats::UpperHexDigits[key >> (12 - 4 * i) & 0xf];
    return text;
}

QByteArray tailOf(const unsigned char* digest)
{
    return formats::digestText(digest).sliced(formats::DigestLength - formats::TailLength);
}

} // namespace

bool ReputationLists::forEachBucket(const std::function<bool(BucketBatch&, QString*)>& visit,
                                    QStringList* warnings, QString* error)
{
    if (!m_spool->flush(error))
        return false;
    if (warnings) {
        for (auto& state : m_lists)
            state->warnings = warnings;
    }
    const auto origin = [this](quint64 order) {
        return where(m_lists.at(order >> LineBits)->summary.source, qint64(order & LineMask));
    };
    const auto dropped = [this](quint64 order) {
        ++m_lists.at(order >> LineBits)->summary.duplicates;
    };
    QByteArray names;
    std::vector<Record> records;
    for (int part = 0; part < PartCount; ++part) {
        if (m_progress && (part & 15) == 15)
            m_progress(QStringLiteral("making buckets: %1 of 256 parts").arg(part + 1));
        // The part is read a piece at a time, and its repeats dropped
        // whenever the records held have doubled since: memory follows the
        // distinct listings, not the size of the part.
        records.clear();
        names.clear();
        size_t distinct = 0;
        const bool read = m_spool->readPart(
            part, m_limits.spoolPiece,
            [&](QByteArrayView piece) {
                const qsizetype used = parseRecords(piece, &records, &names);
                m_mostRecordsHeld = std::max(m_mostRecordsHeld, qint64(records.size()));
                if (records.size() > 2 * distinct) {
                    dropRepeats(&records, &names, dropped);
                    distinct = records.size();
                }
                return used;
            },
            error);
        if (!read)
            return false;
        dropRepeats(&records, &names, dropped);
        std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
            const int byDigest = std::memcmp(a.digest, b.digest, 16);
            if (byDigest != 0)
                return byDigest < 0;
            return a.kind != b.kind ? a.kind < b.kind : a.order < b.order;
        });

        BucketBatch batch;
        quint32 current = 0;
        const auto flushBatch = [&]() {
            if (batch.good.isEmpty() && batch.bad.isEmpty() && batch.removeGood.isEmpty() &&
                batch.removeBad.isEmpty())
                return true;
            batch.bucket = bucketText(current);
            const bool ok = visit(batch, error);
            batch = BucketBatch();
            return ok;
        };
        for (size_t i = 0; i < records.size();) {
            // The records of one digest: first listing of each kind kept.
            size_t end = i + 1;
            while (end < records.size() &&
                   std::memcmp(records[end].digest, records[i].digest, 16) == 0)
                ++end;
            const quint32 key = bucketKey(records[i].digest);
            if (key != current && !flushBatch())
                return false;
            current = key;
            const QByteArray tail = tailOf(records[i].digest);
            const Record* firstGood = nullptr;
            const Record* firstBad = nullptr;
            for (size_t j = i; j < end; ++j) {
                const Record& record = records[j];
                const bool first = j == i || records[j - 1].kind != record.kind;
                ListState& state = *m_lists.at(record.order >> LineBits);
                const int list = state.index;
                if (!first) {
                    ++state.summary.duplicates;
                    if (record.kind == BadKind && firstBad &&
                        nameOf(*firstBad, names) != nameOf(record, names)) {
                        state.warn(qint64(record.order & LineMask),
                                   QStringLiteral("%1 is already listed as \"%2\" (%3); the "
                                                  "first name is kept")
                                       .arg(QString::fromLatin1(formats::digestText(record.digest)),
                                            QString::fromUtf8(nameOf(*firstBad, names)),
                                            origin(firstBad->order)));
                    }
                    continue;
                }
                BucketEntry entry{tail, QByteArray(), list};
                switch (record.kind) {
                case GoodKind:
                    firstGood = &record;
                    batch.good.append(entry);
                    break;
                case BadKind:
                    firstBad = &record;
                    entry.name = nameOf(record, names).toByteArray();
                    batch.bad.append(entry);
                    break;
                case RemoveGoodKind:
                    batch.removeGood.append(entry);
                    break;
                default:
                    batch.removeBad.append(entry);
                    break;
                }
            }
            if (firstGood && firstBad) {
                const bool goodLater = firstGood->order > firstBad->order;
                const Record& later = goodLater ? *firstGood : *firstBad;
                const Record& earlier = goodLater ? *firstBad : *firstGood;
                m_lists.at(later.order >> LineBits)
                    ->warn(qint64(later.order & LineMask),
                           QStringLiteral("%1 is also known %2 (%3); the scanner asks the "
                                          "whitelist first, so it will pass")
                               .arg(QString::fromLatin1(formats::digestText(later.digest)),
                                    goodLater ? QStringLiteral("bad") : QStringLiteral("good"),
                                    origin(earlier.order)));
            }
            i = end;
        }
        if (!flushBatch())
            return false;
    }
    for (auto& state : m_lists)
        state->reportHidden();
    return true;
}

bool ReputationLists::writeBuckets(
    const std::function<bool(const QString&, const QByteArray&, QString*)>& write,
    QStringList* warnings, QString* error)
{
    bool probeWritten = false;
    const bool ok = forEachBucket(
        [&](BucketBatch& batch, QString* visitError) {
            const QString bucket = QString::fromLatin1(batch.bucket);
            if (!batch.good.isEmpty()) {
                QByteArray body;
                body.reserve(batch.good.size() * (formats::TailLength + 1));
                for (const BucketEntry& entry : std::as_const(batch.good)) {
                    body += entry.tail + '\n';
                    ++summary(entry.list).digestsUsed;
                }
                m_goodWritten += batch.good.size();
                if (!write(QStringLiteral("whitelist/") + bucket, body, visitError))
                    return false;
            }
            if (!batch.bad.isEmpty()) {
                QByteArray body;
                for (const BucketEntry& entry : std::as_const(batch.bad)) {
                    // No blank between tail and name: the scanner takes
                    // everything after the tail, up to the line feed, as the name.
                    body += entry.tail + entry.name + '\n';
                    ++summary(entry.list).digestsUsed;
                }
                m_badWritten += batch.bad.size();
                probeWritten = probeWritten || batch.bucket == "0/0000";
                if (!write(QStringLiteral("blacklist/") + bucket, body, visitError))
                    return false;
            }
            return true;
        },
        warnings, error);
    if (!ok)
        return false;
    return probeWritten ||
           write(QStringLiteral("blacklist/0/0000"), QByteArrayLiteral("\n"), error);
}

QMap<QString, QByteArray> ReputationLists::bucketFiles(QStringList* warnings)
{
    QMap<QString, QByteArray> files;
    QString error;
    writeBuckets(
        [&files](const QString& path, const QByteArray& body, QString*) {
            files.insert(path, body);
            return true;
        },
        warnings, &error);
    return files;
}

bool isUsableName(QByteArrayView name)
{
    if (name.isEmpty())
        return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return false;
    }
    return true;
}

} // namespace reputation
