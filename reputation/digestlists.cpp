/*
 * Reads hash lists of known-good and known-bad file digests and turns them into the bucket files
 * of a reputation tree. readList drives each list: ListReader hands out lines of bounded length,
 * and addGoodLine or addBadLine parses each one into m_good or m_bad. Both maps are keyed by the
 * upper-case digest and remember the source and line where the digest first appeared. Warner
 * collects each list's warnings up to a cap, and openListFile opens a path only when it names a
 * regular file. Lists can be added in any order; bucketFiles then writes out everything gathered,
 * sorted.
 */
#include "reputation/digestlists.h"

#include <QBuffer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

// Only spaces and tabs are trimmed; any other byte stays. "\t AB cd \t" gives "AB cd".
QByteArray trimmedBlanks(QByteArrayView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text.at(begin)))
        ++begin;
    while (end > begin && isBlank(text.at(end - 1)))
        --end;
    return text.sliced(begin, end - begin).toByteArray();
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
    // n is clamped, so a short text comes back whole instead of overrunning.
    return text.first(std::min(n, text.size()));
}

QString where(const QString& source, int line)
{
    return source + u':' + QString::number(line);
}

QString digestProblem(QByteArrayView text)
{
    // At most 40 bytes of the bad field are quoted, so a long line cannot flood the warning.
    return QStringLiteral("\"%1\" is not a digest of 32 hexadecimal digits")
        .arg(QString::fromLatin1(leftPart(text, 40)));
}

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

// The lines of a list, read a piece at a time. At most MaxListLineLength
// bytes of a line are ever held: the rest of a longer line is passed over.
class ListReader
{
public:
    // TooLong still counts as a line, so numbering stays right. Failed means a read error. End
    // comes only when no byte of a new line was seen.
    enum class Next
    {
        Line,
        TooLong,
        End,
        Failed,
    };

    explicit ListReader(QIODevice& device) : m_device(device) {}

    Next next(QByteArray* line)
    {
        line->clear();
        bool started = false;
        bool tooLong = false;
        for (;;) {
            if (m_pos == m_buffer.size() && !fill()) {
                // Checked before End, so a read error ends reading even when part of a line was
                // collected.
                if (m_failed)
                    return Next::Failed;
                if (!started)
                    return Next::End;
                ++m_lineNumber;
                return tooLong ? Next::TooLong : Next::Line;
            }
            // The LF of a CR LF that was split between two reads.
            if (m_skipLineFeed) {
                // Also reached within one chunk: every line that ends in CR sets the flag, and the
                // next call eats an LF right after it here.
                m_skipLineFeed = false;
                if (m_buffer.at(m_pos) == '\n') {
                    ++m_pos;
                    continue;
                }
            }
            started = true;
            const qsizetype end = lineEnd();
            const qsizetype length = end - m_pos;
            // Past the limit, the collected part is dropped and nothing more is appended. The rest
            // of the line is still read to its end, so the next call starts on the following line.
            if (!tooLong && line->size() + length > MaxListLineLength) {
                tooLong = true;
                line->clear();
            }
            if (!tooLong)
                line->append(m_buffer.constData() + m_pos, length);
            // No ending in this chunk: the line runs on into the next one, which the loop reads
            // and keeps appending.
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

    int lineNumber() const { return m_lineNumber; }
    QString errorString() const { return m_device.errorString(); }

private:
    static constexpr qsizetype ChunkSize = 64 * 1024;

    bool fill()
    {
        // One buffer of ChunkSize bytes is reused and cut to what was read. The result is false
        // both at the end of input (a read of 0) and on an error, which m_failed tells apart. The
        // cached positions point into the old contents, so they are reset.
        m_buffer.resize(ChunkSize);
        const qint64 got = m_device.read(m_buffer.data(), ChunkSize);
        m_failed = got < 0;
        m_buffer.resize(got > 0 ? got : 0);
        m_pos = 0;
        m_nextLineFeed = m_nextReturn = -1;
        return got > 0;
    }

    // The next CR or LF from m_pos on, or the end of the buffer. Both are
    // searched for with memchr and remembered, so a chunk of many short
    // lines is not searched again for every line.
    qsizetype lineEnd()
    {
        const auto find = [this](char c, qsizetype* cached) {
            // A cached position below m_pos is unset or already passed, so it is searched again.
            // One equal to the buffer's size means no such byte is left in this chunk, and it
            // stays valid. In "a\nb\nc\r\n", the first call finds LF at 1 and CR at 5; at m_pos 2
            // only LF is searched again, finding 3, while CR 5 is reused.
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

    QIODevice& m_device;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
    qsizetype m_nextLineFeed = -1;
    qsizetype m_nextReturn = -1;
    bool m_skipLineFeed = false;
    bool m_failed = false;
    // Counts every line handed out, skipped long ones included, so it is the number of the line
    // just returned.
    int m_lineNumber = 0;
};

} // namespace

// The warnings of one list, up to MaxWarningsPerList of them.
class ReputationLists::Warner
{
public:
    // The source is held by reference, so the string must outlive the Warner; readList's parameter
    // does.
    Warner(const QString& source, QStringList* warnings) : m_source(source), m_warnings(warnings) {}

    void warn(int line, const QString& text)
    {
        // Past the cap, warnings are only counted; finish adds one line with that count.
        if (m_shown == MaxWarningsPerList) {
            ++m_hidden;
            return;
        }
        ++m_shown;
        m_warnings->append(where(m_source, line) + QStringLiteral(": ") + text);
    }

    void finish()
    {
        if (m_hidden > 0) {
            m_warnings->append(QStringLiteral("%1: %2 more warnings not shown (at most %3 a list)")
                                   .arg(m_source)
                                   .arg(m_hidden)
                                   .arg(MaxWarningsPerList));
        }
    }

private:
    const QString& m_source;
    QStringList* m_warnings;
    int m_shown = 0;
    qint64 m_hidden = 0;
};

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
        return failed(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISREG(info.st_mode)) {
        *error = notAList(path, info.st_mode);
        return false;
    }
    // O_NONBLOCK keeps the open from waiting should a FIFO have taken the name since stat,
    // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
    // descriptor out of child processes.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return failed(QString::fromLocal8Bit(std::strerror(errno)));
    // The name may have been given to something else in between.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *error = notAList(path, info.st_mode);
        return false;
    }
    // With AutoCloseHandle the QFile owns the descriptor from here on and closes it; only when its
    // open fails is the descriptor closed by hand.
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return failed(file->errorString());
    }
    return true;
}

std::optional<QByteArray> normaliseDigest(QByteArrayView text)
{
    // Requires exactly DigestLength hexadecimal digits and upper-cases them, so lower- and
    // upper-case spellings are one key. Anything else, including extra characters, gives nullopt.
    if (text.size() != formats::DigestLength)
        return std::nullopt;
    for (char c : text) {
        if (!isHexDigit(c))
            return std::nullopt;
    }
    return text.toByteArray().toUpper();
}

bool ReputationLists::addKnownGood(QIODevice& list, const QString& source, QStringList* warnings,
                                   QString* error)
{
    return readList(list, source, false, warnings, error);
}

void ReputationLists::addKnownGood(const QByteArray& text, const QString& source,
                                   QStringList* warnings)
{
    // Read from a QBuffer over the text. Warnings are recorded as usual; the read error text is
    // dropped.
    QBuffer buffer;
    buffer.setData(text);
    buffer.open(QIODevice::ReadOnly);
    QString unused;
    readList(buffer, source, false, warnings, &unused);
}

bool ReputationLists::addKnownBad(QIODevice& list, const QString& source, QStringList* warnings,
                                  QString* error)
{
    return readList(list, source, true, warnings, error);
}

void ReputationLists::addKnownBad(const QByteArray& text, const QString& source,
                                  QStringList* warnings)
{
    QBuffer buffer;
    buffer.setData(text);
    buffer.open(QIODevice::ReadOnly);
    QString unused;
    readList(buffer, source, true, warnings, &unused);
}

bool ReputationLists::readList(QIODevice& list, const QString& source, bool knownBad,
                               QStringList* warnings, QString* error)
{
    // Returns false only on a read error. Warnings gathered so far are kept, and entries already
    // added stay in the maps.
    Warner warner(source, warnings);
    ListReader reader(list);
    QByteArray line;
    for (;;) {
        const ListReader::Next next = reader.next(&line);
        // lineNumber is read after next, so it is the number of the line just returned.
        const Origin origin{source, reader.lineNumber()};
        if (next == ListReader::Next::End)
            break;
        if (next == ListReader::Next::Failed) {
            // Finished first, so the count of hidden warnings is reported even when reading stops.
            warner.finish();
            *error = QStringLiteral("cannot read %1: %2").arg(source, reader.errorString());
            return false;
        }
        if (next == ListReader::Next::TooLong) {
            warner.warn(
                origin.line,
                QStringLiteral("skipped: the line is longer than %1 bytes").arg(MaxListLineLength));
        } else if (knownBad) {
            addBadLine(line, origin, warner);
        } else {
            addGoodLine(line, origin, warner);
        }
    }
    warner.finish();
    return true;
}

void ReputationLists::addGoodLine(const QByteArray& text, const Origin& origin, Warner& warner)
{
    // Only the first field counts; anything after the first blank, such as a file name, is
    // ignored. A repeat good digest is dropped without a warning, keeping the first origin.
    const QByteArray line = trimmedBlanks(text);
    if (line.isEmpty() || line.startsWith('#'))
        return;
    const qsizetype blank = firstBlank(line);
    const QByteArrayView field = QByteArrayView(line).first(blank < 0 ? line.size() : blank);
    const std::optional<QByteArray> digest = normaliseDigest(field);
    if (!digest) {
        warner.warn(origin.line, QStringLiteral("skipped: ") + digestProblem(field));
        return;
    }
    if (m_good.contains(*digest))
        return;
    // A digest also known bad is warned about and still added. addBadLine warns the other way, so
    // the warning appears whichever list is read first.
    if (const auto bad = m_bad.constFind(*digest); bad != m_bad.cend()) {
        warner.warn(origin.line, QStringLiteral("%1 is also known bad (%2); the scanner asks the "
                                                "whitelist first, so it will pass")
                                     .arg(QString::fromLatin1(*digest),
                                          where(bad->origin.source, bad->origin.line)));
    }
    m_good.insert(*digest, origin);
}

void ReputationLists::addBadLine(const QByteArray& text, const Origin& origin, Warner& warner)
{
    const QByteArray line = trimmedBlanks(text);
    if (line.isEmpty() || line.startsWith('#'))
        return;
    auto skip = [&](const QString& why) {
        warner.warn(origin.line, QStringLiteral("skipped: ") + why);
    };

    QByteArrayView digestField;
    QByteArray name;
    const qsizetype colon = line.indexOf(':');
    const qsizetype blank = firstBlank(line);
    // The colon form is taken only when a colon comes before any blank. "HASH:120:Trojan.A" splits
    // at its first two colons, so the name may hold more colons. "HASH Eicar:Test" has its colon
    // after the blank and takes the blank form.
    if (colon >= 0 && (blank < 0 || colon < blank)) {
        // DIGEST:size:name
        const qsizetype secondColon = line.indexOf(':', colon + 1);
        if (secondColon < 0) {
            skip(QStringLiteral("expected DIGEST:size:name"));
            return;
        }
        digestField = QByteArrayView(line).first(colon);
        const QByteArrayView size = QByteArrayView(line).sliced(colon + 1, secondColon - colon - 1);
        // The size must be one or more decimal digits; it is checked but not kept.
        bool sizeIsNumber = !size.isEmpty();
        for (char c : size)
            sizeIsNumber = sizeIsNumber && c >= '0' && c <= '9';
        if (!sizeIsNumber) {
            skip(QStringLiteral("the size \"%1\" is not a number")
                     .arg(QString::fromLatin1(leftPart(size, 40))));
            return;
        }
        name = trimmedBlanks(QByteArrayView(line).sliced(secondColon + 1));
    } else {
        digestField = QByteArrayView(line).first(blank < 0 ? line.size() : blank);
        if (blank >= 0)
            name = trimmedBlanks(QByteArrayView(line).sliced(blank));
    }

    const std::optional<QByteArray> digest = normaliseDigest(digestField);
    if (!digest) {
        skip(digestProblem(digestField));
        return;
    }
    if (name.isEmpty()) {
        skip(QStringLiteral("no malware name after the digest"));
        return;
    }
    // Line ends cannot reach here (they split the lines); a NUL would cut
    // the name short in the scanner's text buffer.
    if (name.contains('\0')) {
        skip(QStringLiteral("the malware name holds a NUL byte"));
        return;
    }
    if (const auto known = m_bad.constFind(*digest); known != m_bad.cend()) {
        // A repeat with the same name is dropped silently and one with another name is warned
        // about; either way the first entry stands.
        if (known->name != name) {
            warner.warn(
                origin.line,
                QStringLiteral("%1 is already listed as \"%2\" (%3); the first name is kept")
                    .arg(QString::fromLatin1(*digest), QString::fromUtf8(known->name),
                         where(known->origin.source, known->origin.line)));
        }
        return;
    }
    if (const auto good = m_good.constFind(*digest); good != m_good.cend()) {
        warner.warn(origin.line,
                    QStringLiteral("%1 is also known good (%2); the scanner asks the "
                                   "whitelist first, so it will pass")
                        .arg(QString::fromLatin1(*digest), where(good->source, good->line)));
    }
    // A digest already known good was warned about above but is still added.
    m_bad.insert(*digest, BadEntry{name, origin});
}

QMap<QString, QByteArray> ReputationLists::bucketFiles() const
{
    // QMap keeps the digests sorted, so each body lists its tails in order
    // and the same lists always give the same tree.
    QMap<QString, QByteArray> files;
    // Files are keyed by paths such as whitelist/ plus the bucket; each body holds one tail per
    // line. The map also sorts the files by path.
    for (auto it = m_good.cbegin(); it != m_good.cend(); ++it) {
        const QString path =
            QStringLiteral("whitelist/") + QString::fromLatin1(formats::digestBucket(it.key()));
        files[path] += formats::digestTail(it.key()) + '\n';
    }
    for (auto it = m_bad.cbegin(); it != m_bad.cend(); ++it) {
        const QString path =
            QStringLiteral("blacklist/") + QString::fromLatin1(formats::digestBucket(it.key()));
        // No blank between tail and name: the scanner takes everything after
        // the tail, up to the line feed, as the name.
        files[path] += formats::digestTail(it.key()) + it->name + '\n';
    }
    // This path is always present; when no known-bad digest falls in it, its body is a single line
    // feed.
    const QString probe = QStringLiteral("blacklist/0/0000");
    if (!files.contains(probe))
        files.insert(probe, QByteArrayLiteral("\n"));
    return files;
}

} // namespace reputation
