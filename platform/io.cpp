/*
 * Implements the descriptor loops declared beside it and AtomicFile's steps. readSome() and
 * writeSome() repeat a call only when EINTR cut it; readFull(), writeAll() and copyAll() build on
 * them to go on after short transfers. AtomicFile keeps the folder descriptor, the target name and
 * the temporary's name: create() fills them, write() and flushAndClose() work on the open
 * temporary, place() renames it only once it is closed, and discard() removes it while its name is
 * still recorded.
 */
#include "platform/io.h"

#include <QRandomGenerator>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// The one buffer copyAll() allocates per call, so its memory does not grow with the file.
constexpr std::size_t CopyChunkSize = 256 * 1024;
// Only EEXIST leads to another draw, so after 16 taken names create() returns false with errno
// still EEXIST.
constexpr int TemporaryNameAttempts = 16;

} // namespace

ssize_t readSome(int fd, void* buffer, std::size_t size)
{
    ssize_t got;
    do {
        got = ::read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

ssize_t readFull(int fd, void* buffer, std::size_t size)
{
    std::size_t have = 0;
    while (have < size) {
        const ssize_t got = readSome(fd, static_cast<char*>(buffer) + have, size - have);
        if (got < 0)
            return -1;
        // A zero read is the end of the file: the count so far is returned, so a 10-byte file read
        // with size 16 yields 10.
        if (got == 0)
            break;
        have += std::size_t(got);
    }
    return ssize_t(have);
}

ssize_t writeSome(int fd, const void* data, std::size_t size)
{
    ssize_t written;
    do {
        written = ::write(fd, data, size);
    } while (written < 0 && errno == EINTR);
    return written;
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = writeSome(fd, data, size);
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return false;
        }
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

bool copyAll(int source, int target, const CopyChunk& each)
{
    std::vector<char> buffer(CopyChunkSize);
    for (;;) {
        const ssize_t got = readSome(source, buffer.data(), buffer.size());
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        // The callback sees each piece before it is written; when it refuses, none of that piece
        // reaches the target, while earlier pieces stay written.
        if ((each && !each(buffer.data(), std::size_t(got))) ||
            !writeAll(target, buffer.data(), std::size_t(got)))
            return false;
    }
}

bool AtomicFile::create(int folder, const QByteArray& name, const QByteArray& temporaryPrefix,
                        mode_t mode)
{
    discard();
    m_folder = folder;
    m_name = name;
    for (int attempt = 0; attempt < TemporaryNameAttempts; ++attempt) {
        // The prefix is followed by a 64-bit random value in hexadecimal: prefix ".tmp-" and value
        // 255 give ".tmp-ff".
        const QByteArray temporary =
            temporaryPrefix + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        m_file.reset(::openat(folder, temporary.constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                              mode));
        if (m_file.valid()) {
            m_temporary = temporary;
            return true;
        }
        // Any other error ends the attempts at once with the open's errno.
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool AtomicFile::create(const QByteArray& path, const QByteArray& temporaryPrefix, mode_t mode)
{
    discard();
    const qsizetype slash = path.lastIndexOf('/');
    // With no slash, lastIndexOf gives -1 and mid(0) takes the whole path; a path ending in '/'
    // leaves an empty name, refused below.
    const QByteArray name = path.mid(slash + 1);
    if (name.isEmpty() || name == "." || name == ".." || path.contains('\0')) {
        errno = EINVAL;
        return false;
    }
    // "a.txt" uses ".", "/a.txt" uses "/", and "dir/sub/a.txt" uses "dir/sub".
    const QByteArray folder = slash < 0    ? QByteArray(".")
                              : slash == 0 ? QByteArray("/")
                                           : path.left(slash);
    Descriptor opened(::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid())
        return false;
    if (!create(opened.get(), name, temporaryPrefix, mode))
        return false;
    m_ownFolder = std::move(opened);
    return true;
}

bool AtomicFile::write(const char* data, std::size_t size)
{
    if (!m_file.valid()) {
        errno = EBADF;
        return false;
    }
    return writeAll(m_file.get(), data, size);
}

bool AtomicFile::flushAndClose(const SyncFunction& sync)
{
    if (!m_file.valid()) {
        errno = EBADF;
        return false;
    }
    if (sync ? !sync(m_file.get()) : ::fsync(m_file.get()) != 0)
        return false;
    // release() hands the descriptor to close(), leaving m_file without one, which place()
    // requires before it renames.
    return ::close(m_file.release()) == 0;
}

bool AtomicFile::place(Placement how)
{
    // place() needs a temporary that exists and has been closed; otherwise it refuses with EBADF.
    if (m_temporary.isEmpty() || m_file.valid()) {
        errno = EBADF;
        return false;
    }
    const char* from = m_temporary.constData();
    const char* to = m_name.constData();
    if (how == Placement::Replace) {
        if (::renameat(m_folder, from, m_folder, to) != 0)
            return false;
    } else if (::renameat2(m_folder, from, m_folder, to, RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
            return false;
        // File systems without that rename (NFS, some FUSE): a second name
        // never replaces anything either. A temporary name that cannot be
        // removed only leaves a hidden second name of the placed file.
        if (::linkat(m_folder, from, m_folder, to, 0) != 0)
            return false;
        ::unlinkat(m_folder, from, 0);
    }
    // With the name cleared, discard() and the destructor no longer unlink anything, so the placed
    // file stays.
    m_temporary.clear();
    return true;
}

bool AtomicFile::commit(Placement how, int* folderError, const SyncFunction& sync)
{
    if (!flushAndClose(sync) || !place(how))
        return false;
    // The file already has its name here, so a failed folder sync only reaches folderError and
    // commit() still returns true.
    const bool synced = syncFolder(m_folder);
    if (folderError)
        *folderError = synced ? 0 : errno;
    return true;
}

void AtomicFile::discard()
{
    m_file.reset();
    if (!m_temporary.isEmpty())
        ::unlinkat(m_folder, m_temporary.constData(), 0);
    m_temporary.clear();
}

} // namespace platform
