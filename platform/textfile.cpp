/*
 * Line-based file helpers. splitLines and LineReader both end a line at CR LF, a lone CR or a lone
 * LF. LineReader reads a device in 256 KiB pieces and can hold back an unfinished line while a
 * file is still growing. readDataFile opens a regular file without blocking and reads it through
 * readToEnd under a size cap, and readFirstLine builds on both. writeLines and appendLine write CR
 * LF-ended lines to private files, and deleteMatching removes files by wildcard.
 */
#include "platform/textfile.h"

#include "platform/io.h"
#include "platform/safefile.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

// Worked through "a\r\n\nb\rc": the CR at 1 gives "a" and skips the LF at 2, the LF at 3 gives "",
// and the CR at 5 gives "b". The tail "c" is appended because start 6 < 7, while a final line end
// leaves start == n and adds nothing.
QList<QByteArray> splitLines(const QByteArray& bytes)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = bytes.at(i);
        if (c != '\r' && c != '\n')
            continue;
        lines.append(bytes.mid(start, i - start));
        if (c == '\r' && i + 1 < n && bytes.at(i + 1) == '\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines.append(bytes.mid(start));
    return lines;
}

// Only a reference to the device is kept, so the device must outlive the reader.
LineReader::LineReader(QIODevice& device) : m_device(device) {}

// Returns whether any bytes arrived; the buffer keeps the unread tail followed by the new data.
bool LineReader::fill()
{
    // Drop what has been taken already; positions before m_pos are never
    // looked at again, and callers hold no index across a fill.
    if (m_pos > 0) {
        m_buffer.remove(0, m_pos);
        m_pos = 0;
    }
    const qsizetype before = m_buffer.size();
    constexpr qint64 Chunk = 256 * 1024;
    m_buffer.resize(before + Chunk);
    const qint64 got = m_device.read(m_buffer.data() + before, Chunk);
    // A read error (-1) is treated like end of data, and the buffer is trimmed back to the bytes
    // that really arrived.
    m_buffer.resize(before + (got > 0 ? got : 0));
    return got > 0;
}

// Returns false when no whole line is available yet or nothing is left; m_pos is left in place so
// a later call resumes from it.
bool LineReader::readLine(QByteArray* line, bool inputComplete)
{
    for (;;) {
        const char* data = m_buffer.constData();
        const qsizetype n = m_buffer.size();
        qsizetype i = m_pos;
        while (i < n && data[i] != '\r' && data[i] != '\n')
            ++i;
        if (i == n) {
            // fill compacts the buffer to start at index 0, and the scan then restarts from the
            // new m_pos.
            if (fill())
                continue;
            const qsizetype size = m_buffer.size();
            // While input is incomplete an unterminated tail is held back; once complete, it is
            // returned as the last line.
            if (!inputComplete || m_pos >= size)
                return false;
            *line = m_buffer.mid(m_pos);
            m_pos = size;
            return true;
        }
        qsizetype end = i + 1;
        if (data[i] == '\r') {
            if (end == n) {
                // A CR at the end of the buffer may be the first half of CR LF.
                if (fill())
                    continue;
                if (!inputComplete)
                    return false;
                // Nothing more can come: the CR ends the last line.
                *line = m_buffer.mid(m_pos, m_buffer.size() - 1 - m_pos);
                m_pos = m_buffer.size();
                return true;
            } else if (data[end] == '\n') {
                ++end;
            }
        }
        *line = m_buffer.mid(m_pos, i - m_pos);
        m_pos = end;
        return true;
    }
}

// A negative regularSize means the size is unknown. Reading stops when readSome returns 0, or when
// exactly regularSize bytes arrive with room to spare. With regularSize 10 the buffer is 11 bytes,
// so a read of 10 stops at once; a file that grew fills all 11, and the loop grows the buffer and
// goes on.
bool readToEnd(int fd, QByteArray* bytes, QString* error, qint64 maxBytes, qint64 regularSize)
{
    const auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    const auto tooLarge = [&] {
        return fail(QStringLiteral("it is larger than %1 bytes").arg(maxBytes));
    };
    if (regularSize > maxBytes)
        return tooLarge();
    bytes->clear();
    qsizetype have = 0;
    // A byte more than the size finds the end in the same read.
    bytes->resize(regularSize >= 0 ? qsizetype(regularSize) + 1 : 65536);
    for (;;) {
        if (have == bytes->size())
            bytes->resize(std::max<qsizetype>(bytes->size() * 2, 65536));
        const ssize_t got = readSome(fd, bytes->data() + have, size_t(bytes->size() - have));
        if (got < 0) {
            // errno is captured at once so the calls that follow cannot overwrite it.
            const int why = errno;
            bytes->clear();
            return fail(qt_error_string(why));
        }
        have += got;
        // The cap is checked again while reading, so a file that grows past maxBytes after fstat
        // still fails.
        if (have > maxBytes) {
            bytes->clear();
            return tooLarge();
        }
        if (got == 0 || (have == regularSize && have < bytes->size()))
            break;
    }
    bytes->resize(have);
    return true;
}

bool readDataFile(const QString& path, QByteArray* bytes, QString* error, qint64 maxBytes)
{
    const auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    // O_NONBLOCK: a FIFO put in the file's place must not hold the program.
    Descriptor fd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid())
        return fail(qt_error_string(errno));
    struct stat st;
    // fstat runs on the opened descriptor, so the type check and the read concern the same file.
    if (::fstat(fd.get(), &st) != 0)
        return fail(qt_error_string(errno));
    if (!S_ISREG(st.st_mode))
        return fail(QStringLiteral("it is not a regular file"));
    return readToEnd(fd.get(), bytes, error, maxBytes, st.st_size);
}

bool readFirstLine(const QString& path, QByteArray* line, QString* error)
{
    QByteArray bytes;
    if (!readDataFile(path, &bytes, error))
        return false;
    QBuffer file(&bytes);
    file.open(QIODevice::ReadOnly);
    LineReader reader(file);
    // An empty file gives no line, while a file holding only a line end gives an empty line and
    // succeeds.
    if (!reader.readLine(line)) {
        if (error)
            *error = QStringLiteral("the file holds no line");
        return false;
    }
    return true;
}

bool writeLines(const QString& path, const QList<QByteArray>& lines, QString* error)
{
    QFile file(path);
    // The permissions passed to open apply only when the file is created, so setPermissions also
    // narrows an existing file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, PrivateFile) ||
        !file.setPermissions(PrivateFile)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    QByteArray out;
    for (const QByteArray& l : lines)
        out += l + LineEnd;
    if (file.write(out) != out.size() || !file.flush()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

bool appendLine(const QString& path, const QByteArray& line, QString* error)
{
    const auto fail = [error](int code) {
        if (error)
            *error = qt_error_string(code);
        return false;
    };
    // One write of the whole line on an O_APPEND descriptor: programs that
    // append to the same file at once interleave whole lines, never parts.
    Descriptor fd(::open(QFile::encodeName(path).constData(),
                         O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd.valid())
        return fail(errno);
    const QByteArray out = line + LineEnd;
    const ssize_t written = writeSome(fd.get(), out.constData(), size_t(out.size()));
    if (written < 0)
        return fail(errno);
    if (written != out.size())
        return fail(ENOSPC);
    // release hands the descriptor over so it is closed only once here, and the result of close is
    // checked as well.
    if (::close(fd.release()) != 0)
        return fail(errno);
    return true;
}

void deleteMatching(const QString& folder, const QString& pattern)
{
    QDir dir(folder);
    const QStringList names =
        dir.entryList({pattern}, QDir::Files | QDir::Hidden | QDir::System | QDir::CaseSensitive);
    for (const QString& name : names)
        dir.remove(name);
}

} // namespace platform
