#include "scanner/cachefile.h"

#include "platform/io.h"
#include "platform/textfile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace scanner {

void Checksum::add(const void* data, qint64 size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    const auto mix = [this](const unsigned char* word) {
        quint64 w;
        std::memcpy(&w, word, 8);
        m_hash = (m_hash ^ w) * Prime;
    };
    // A word begun by the last piece is completed first; the bound keeps
    // every write inside the word.
    while (m_partialSize > 0 && m_partialSize < int(sizeof m_partial) && size > 0) {
        m_partial[m_partialSize++] = *bytes++;
        --size;
    }
    if (m_partialSize == int(sizeof m_partial)) {
        mix(m_partial);
        m_partialSize = 0;
    }
    for (; size >= 8; bytes += 8, size -= 8)
        mix(bytes);
    // Less than a word is left, and no word is begun: it waits for the next
    // piece.
    if (size > 0) {
        std::memcpy(m_partial, bytes, size_t(size));
        m_partialSize = int(size);
    }
}

quint64 Checksum::value() const
{
    quint64 hash = m_hash;
    for (int i = 0; i < m_partialSize; ++i)
        hash = (hash ^ m_partial[i]) * Prime;
    return hash;
}

void MappedPages::drop(qint64 offset, qint64 size)
{
    // The mapping starts on a page; a slice is let go from the page it
    // starts in.
    static const qint64 page = ::sysconf(_SC_PAGESIZE);
    const qint64 start = offset - offset % page;
    if (m_map && size > 0)
        ::madvise(const_cast<uchar*>(m_map) + start, size_t(offset + size - start), MADV_DONTNEED);
}

quint64 MappedPages::checksumOf(qint64 offset, qint64 size)
{
    constexpr qint64 Slice = 4 << 20;
    Checksum sum;
    for (qint64 done = 0; done < size; done += Slice) {
        const qint64 n = std::min(Slice, size - done);
        sum.add(m_map + offset + done, n);
        drop(offset + done, n);
    }
    return sum.value();
}

namespace {

// What the name of a file being written beside its target adds to it.
constexpr char TemporarySuffix[] = ".new-";

} // namespace

bool openCacheFile(QFile& file, const QString& path, QString* why)
{
    platform::OpenedFile opened = platform::openRegularFile(QFile::encodeName(path));
    if (!opened.isOpen()) {
        *why = opened.why;
        return false;
    }
    if (!file.open(opened.fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        *why = file.errorString();
        return false;
    }
    opened.fd.release();
    return true;
}

ReplacingFile::ReplacingFile(const QString& path)
    : m_target(QFile::encodeName(path)),
      m_temporary(m_target + TemporarySuffix +
                  QByteArray::number(QRandomGenerator::global()->generate64(), 16))
{}

void ReplacingFile::removeLeftovers(const QString& path)
{
    const QFileInfo target(path);
    platform::deleteMatching(target.path(),
                             target.fileName() + QLatin1String(TemporarySuffix) + QLatin1Char('*'));
}

ReplacingFile::~ReplacingFile()
{
    if (!m_committed) {
        m_fd.reset();
        ::unlink(m_temporary.constData());
    }
}

bool ReplacingFile::open(QString* error)
{
    m_fd.reset(::open(m_temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600));
    m_errno = m_fd.valid() ? 0 : errno;
    if (m_errno != 0)
        *error = errorText();
    return m_errno == 0;
}

bool ReplacingFile::write(const void* data, qint64 size)
{
    if (m_errno == 0 &&
        !platform::writeAll(m_fd.get(), static_cast<const char*>(data), size_t(size)))
        m_errno = errno;
    return m_errno == 0;
}

bool ReplacingFile::writeAt(qint64 offset, const void* data, qint64 size)
{
    if (m_errno == 0 && ::pwrite(m_fd.get(), data, size_t(size), offset) != size)
        m_errno = errno != 0 ? errno : EIO;
    return m_errno == 0;
}

bool ReplacingFile::skip(qint64 size)
{
    if (m_errno == 0 && ::lseek(m_fd.get(), size, SEEK_CUR) < 0)
        m_errno = errno;
    return m_errno == 0;
}

bool ReplacingFile::commit(QString* error)
{
    if (m_errno == 0 && ::fsync(m_fd.get()) != 0)
        m_errno = errno;
    m_fd.reset();
    if (m_errno == 0 && ::rename(m_temporary.constData(), m_target.constData()) != 0) {
        m_errno = errno;
        // A folder of the target's name would keep the file from ever being
        // replaced. An empty one holds nothing and goes; one that holds
        // anything is left alone for its owner to look at.
        if (m_errno == EISDIR && ::rmdir(m_target.constData()) == 0 &&
            ::rename(m_temporary.constData(), m_target.constData()) == 0)
            m_errno = 0;
        m_folderInTheWay = m_errno == EISDIR;
    }
    m_committed = m_errno == 0;
    if (!m_committed)
        *error = errorText();
    return m_committed;
}

QString ReplacingFile::errorText() const
{
    if (m_folderInTheWay)
        return QStringLiteral("a folder of that name is in its place; move it away and the file "
                              "is written again");
    return qt_error_string(m_errno);
}

} // namespace scanner
