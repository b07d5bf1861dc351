#include "scanner/cache/cachefile.h"

#include "platform/io.h"
#include "platform/suitefolder.h"
#include "platform/textfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

namespace {

// What the name of a file being written beside its target adds to it.
constexpr char TemporarySuffix[] = ".new-";

} // namespace

bool MappedFile::open(const QString& path, qint64 minimumSize, QString* why)
{
    close();
    platform::OpenedFile opened = platform::openRegularFile(QFile::encodeName(path));
    if (!opened.isOpen()) {
        *why = opened.why;
        return false;
    }
    if (!m_file.open(opened.fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        *why = m_file.errorString();
        return false;
    }
    opened.fd.release();
    const qint64 size = m_file.size();
    if (size < minimumSize) {
        *why = QStringLiteral("it is cut off");
        close();
        return false;
    }
    m_map = m_file.map(0, size);
    if (!m_map) {
        *why = m_file.errorString();
        close();
        return false;
    }
    m_size = size;
    return true;
}

void MappedFile::close()
{
    if (m_map)
        m_file.unmap(m_map);
    m_map = nullptr;
    m_size = 0;
    m_lookups = 0;
    m_file.close();
}

void MappedFile::drop(qint64 offset, qint64 size)
{
    // The mapping starts on a page; a slice is let go from the page it
    // starts in.
    static const qint64 page = ::sysconf(_SC_PAGESIZE);
    const qint64 start = offset - offset % page;
    if (m_map && size > 0)
        ::madvise(const_cast<uchar*>(m_map) + start, size_t(offset + size - start), MADV_DONTNEED);
}

quint64 MappedFile::checksumOf(qint64 offset, qint64 size)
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

CacheFileWriter::CacheFileWriter(const QString& path) : m_target(QFile::encodeName(path)) {}

void CacheFileWriter::removeLeftovers(const QString& path)
{
    const QFileInfo target(path);
    platform::deleteMatching(target.path(),
                             target.fileName() + QLatin1String(TemporarySuffix) + QLatin1Char('*'));
}

bool CacheFileWriter::open(qint64 headerSize, QString* error)
{
    m_errno = m_file.create(m_target, m_target.mid(m_target.lastIndexOf('/') + 1) + TemporarySuffix)
                  ? 0
                  : errno;
    if (m_errno == 0 && ::lseek(m_file.fd(), headerSize, SEEK_CUR) < 0)
        m_errno = errno;
    if (m_errno != 0)
        *error = errorText();
    return m_errno == 0;
}

void CacheFileWriter::write(const void* data, qint64 size)
{
    m_sum.add(data, size);
    if (m_errno == 0 && !m_file.write(static_cast<const char*>(data), size_t(size)))
        m_errno = errno;
}

bool CacheFileWriter::commit(const void* header, qint64 headerSize, QString* error)
{
    if (m_errno == 0 && ::pwrite(m_file.fd(), header, size_t(headerSize), 0) != headerSize)
        m_errno = errno != 0 ? errno : EIO;
    if (m_errno == 0 && !m_file.commit(platform::Placement::Replace)) {
        m_errno = errno;
        // A folder of the target's name would keep the file from ever being
        // replaced. An empty one holds nothing and goes; one that holds
        // anything is left alone for its owner to look at.
        if (m_errno == EISDIR &&
            ::unlinkat(m_file.folder(), m_file.name().constData(), AT_REMOVEDIR) == 0 &&
            m_file.place(platform::Placement::Replace)) {
            platform::syncFolder(m_file.folder());
            m_errno = 0;
        }
        m_folderInTheWay = m_errno == EISDIR;
    }
    if (m_errno != 0) {
        m_file.discard();
        *error = errorText();
    }
    return m_errno == 0;
}

QString cacheFilePath(const char* name)
{
    const QString folder = platform::suiteCacheFolder();
    return folder.isEmpty() ? QLatin1String(name) : QDir(folder).filePath(QLatin1String(name));
}

void retireSuiteFolderCacheFile(const char* name)
{
    const QString target = cacheFilePath(name);
    if (target == QLatin1String(name))
        return;
    CacheFileWriter::removeLeftovers(QLatin1String(name));
    struct stat st;
    if (::lstat(name, &st) != 0)
        return;
    // Only a file the scanner could have written moves; whatever else has
    // the name is the user's and stays.
    if (!S_ISREG(st.st_mode))
        return;
    if (::renameat2(AT_FDCWD, name, AT_FDCWD, QFile::encodeName(target).constData(),
                    RENAME_NOREPLACE) != 0)
        ::unlink(name);
}

QString CacheFileWriter::errorText() const
{
    if (m_folderInTheWay)
        return QStringLiteral("a folder of that name is in its place; move it away and the file "
                              "is written again");
    return qt_error_string(m_errno);
}

} // namespace scanner
