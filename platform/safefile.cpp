#include "platform/safefile.h"

#include <QList>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

const QString LinkOnPath = QStringLiteral("a folder on its path is a symbolic link");
const QString NotRegular = QStringLiteral("it is not a regular file");
const QString NamesNoFile = QStringLiteral("the path does not name a file");

/// openat2 with RESOLVE_NO_SYMLINKS; -1 with errno set on failure, and
/// errno ENOSYS where the kernel cannot resolve that way.
int openNoSymlinks(const QByteArray& path, int flags)
{
    struct open_how request = {};
    request.flags = std::uint64_t(flags) | O_CLOEXEC;
    request.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.constData(), &request, sizeof(request));
    if (fd >= 0)
        return int(fd);
    // Kernels before 5.6 say ENOSYS; some container filters answer an unknown
    // call with EPERM, which resolving a path never gives. A path longer than
    // the kernel takes in one call is resolved a folder at a time instead.
    if (errno == EPERM || errno == ENAMETOOLONG)
        errno = ENOSYS;
    return -1;
}

int openFolderByWalk(const QByteArray& path)
{
    Descriptor current(::open(path.startsWith('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid())
        return -1;
    const QList<QByteArray> parts = path.split('/');
    for (const QByteArray& part : parts) {
        if (part.isEmpty() || part == ".")
            continue;
        const int next = ::openat(current.get(), part.constData(),
                                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // With O_PATH a link is not refused by O_NOFOLLOW but by
            // O_DIRECTORY, which says ENOTDIR; callers must see it as a link.
            const int error = errno;
            struct stat st;
            const bool isLink =
                error == ENOTDIR &&
                ::fstatat(current.get(), part.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode);
            errno = isLink ? ELOOP : error;
            return -1;
        }
        current.reset(next);
    }
    return current.release();
}

/// The last component of path, or empty when the path names no entry.
QByteArray entryName(const QByteArray& path, qsizetype* slash)
{
    *slash = path.lastIndexOf('/');
    const QByteArray name = path.mid(*slash + 1);
    if (name.isEmpty() || name == "." || name == ".." || path.contains('\0'))
        return {};
    return name;
}

OpenedFile failure(int error, const QString& why)
{
    OpenedFile out;
    out.error = error;
    out.why = why;
    return out;
}

OpenedFile systemFailure(int error)
{
    return failure(error, error == ELOOP ? LinkOnPath : qt_error_string(error));
}

OpenedFile notRegularFile()
{
    OpenedFile out;
    out.notRegular = true;
    out.why = NotRegular;
    return out;
}

/// The regular file `entry` (an O_PATH descriptor for `name` in the folder
/// open on `folderFd`) looks at, opened for reading; why not when it is no
/// regular file.
OpenedFile openedEntry(const Descriptor& entry, int folderFd, const QByteArray& name);

/// Opens for reading the very file that `entry` (an O_PATH descriptor) looks
/// at. Going through /proc reaches that inode and nothing else; where /proc
/// cannot be used (not mounted, or another file-system identity in force),
/// the name is opened again, without links and without waiting on a FIFO.
/// Opens the entry for reading; `sameEntry` tells whether the descriptor is
/// known to be the very entry (reopened through it, not by name again).
int reopenForReading(int entry, int folder, const QByteArray& name, bool* sameEntry)
{
    constexpr int ReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
    const QByteArray viaProc = "/proc/self/fd/" + QByteArray::number(entry);
    const int fd = ::open(viaProc.constData(), (ReadFlags & ~O_NOFOLLOW) | O_CLOEXEC);
    *sameEntry = fd >= 0;
    if (fd >= 0)
        return fd;
    if (folder == AT_FDCWD) {
        const int again = openNoSymlinks(name, ReadFlags);
        if (again >= 0 || errno != ENOSYS)
            return again;
    }
    return ::openat(folder, name.constData(), ReadFlags | O_CLOEXEC);
}

} // namespace

FileIdentity identityOf(const struct stat& st)
{
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.mtimeSec = st.st_mtim.tv_sec;
    id.mtimeNsec = st.st_mtim.tv_nsec;
    id.ctimeSec = st.st_ctim.tv_sec;
    id.ctimeNsec = st.st_ctim.tv_nsec;
    return id;
}

void Descriptor::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

int openFolderNoSymlinks(const QByteArray& path, FolderResolution how)
{
    if (path.contains('\0')) {
        errno = EINVAL;
        return -1;
    }
    if (how == FolderResolution::Kernel) {
        const int fd = openNoSymlinks(path, O_PATH | O_DIRECTORY);
        if (fd >= 0 || errno != ENOSYS)
            return fd;
    }
    return openFolderByWalk(path);
}

bool locateFile(const QByteArray& path, Descriptor* folder, QByteArray* name, FolderResolution how)
{
    qsizetype slash = -1;
    *name = entryName(path, &slash);
    if (name->isEmpty()) {
        errno = EINVAL;
        return false;
    }
    const QByteArray folderPath = slash < 0    ? QByteArray(".")
                                  : slash == 0 ? QByteArray("/")
                                               : path.left(slash);
    folder->reset(openFolderNoSymlinks(folderPath, how));
    return folder->valid();
}

OpenedFile openRegularFile(const QByteArray& path, FolderResolution how)
{
    Descriptor entry;
    Descriptor folder;
    QByteArray name;
    int folderFd = AT_FDCWD;
    if (how == FolderResolution::Kernel) {
        qsizetype slash = -1;
        if (entryName(path, &slash).isEmpty())
            return failure(EINVAL, NamesNoFile);
        // With O_PATH and O_NOFOLLOW a link as last component is given as
        // itself, so ELOOP here always means a folder on the path.
        entry.reset(openNoSymlinks(path, O_PATH | O_NOFOLLOW));
        if (!entry.valid() && errno != ENOSYS)
            return systemFailure(errno);
        name = path;
    }
    if (!entry.valid()) {
        if (!locateFile(path, &folder, &name, FolderResolution::ComponentWalk))
            return errno == EINVAL ? failure(EINVAL, NamesNoFile) : systemFailure(errno);
        entry.reset(::openat(folder.get(), name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry.valid())
            return systemFailure(errno);
        folderFd = folder.get();
    }

    return openedEntry(entry, folderFd, name);
}

OpenedFile ListingOpener::open(const QByteArray& path)
{
    qsizetype slash = -1;
    const QByteArray name = entryName(path, &slash);
    if (name.isEmpty() || slash < 0)
        return openRegularFile(path);
    const QByteArray folder = slash == 0 ? QByteArray("/") : path.left(slash);
    if (folder != m_folder) {
        m_fd.reset(openFolderNoSymlinks(folder, FolderResolution::Kernel));
        m_folder = m_fd.valid() ? folder : QByteArray();
    }
    // The whole path says why the folder cannot be reached.
    if (!m_fd.valid())
        return openRegularFile(path);
    Descriptor entry(::openat(m_fd.get(), name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid())
        return systemFailure(errno);
    return openedEntry(entry, m_fd.get(), name);
}

namespace {

OpenedFile openedEntry(const Descriptor& entry, int folderFd, const QByteArray& name)
{
    struct stat st;
    if (::fstat(entry.get(), &st) != 0)
        return systemFailure(errno);
    if (!S_ISREG(st.st_mode))
        return notRegularFile();

    OpenedFile out;
    bool sameEntry = false;
    out.fd.reset(reopenForReading(entry.get(), folderFd, name, &sameEntry));
    if (!out.fd.valid())
        return errno == ELOOP ? notRegularFile() : systemFailure(errno);
    // The name may have been given to another entry between the look and a
    // reopening by name; only a regular file is ever read.
    if (!sameEntry && ::fstat(out.fd.get(), &st) != 0)
        return systemFailure(errno);
    if (!S_ISREG(st.st_mode))
        return notRegularFile();
    out.identity = identityOf(st);
    return out;
}

} // namespace

bool ListingStatus::lstat(const QByteArray& path, struct stat* st)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0 || slash == path.size() - 1)
        return ::lstat(path.constData(), st) == 0;
    const QByteArray folder = slash == 0 ? QByteArray("/") : path.left(slash);
    if (folder != m_folder) {
        // Folders on the way are followed as lstat() follows them.
        m_fd.reset(::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        m_folder = m_fd.valid() ? folder : QByteArray();
    }
    if (!m_fd.valid())
        return ::lstat(path.constData(), st) == 0;
    return ::fstatat(m_fd.get(), path.constData() + slash + 1, st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool syncFolder(int fd)
{
    int result = ::fsync(fd);
    if (result != 0 && errno == EBADF) {
        const Descriptor readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!readable.valid())
            return false;
        result = ::fsync(readable.get());
    }
    return result == 0 || errno == EINVAL;
}

QString folderFailureText(int error)
{
    if (error == ELOOP)
        return LinkOnPath;
    if (error == EINVAL)
        return NamesNoFile;
    return qt_error_string(error);
}

} // namespace platform
