#include "scanner/quarantine.h"

#include <QFile>
#include <QRandomGenerator>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

FileIdentity identityOf(const struct stat& st)
{
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.mtimeSec = st.st_mtim.tv_sec;
    id.mtimeNsec = st.st_mtim.tv_nsec;
    return id;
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

/// Opens the folder that holds the file at path and gives the file's name in
/// it; false with errno set when the folder cannot be reached without links
/// or the path names no file.
bool locateFile(const QByteArray& path, Descriptor* folder, QByteArray* name)
{
    const qsizetype slash = path.lastIndexOf('/');
    *name = path.mid(slash + 1);
    if (name->isEmpty() || *name == "." || *name == ".." || path.contains('\0')) {
        errno = EINVAL;
        return false;
    }
    const QByteArray folderPath = slash < 0    ? QByteArray(".")
                                  : slash == 0 ? QByteArray("/")
                                               : path.left(slash);
    folder->reset(openFolderNoSymlinks(folderPath, FolderResolution::Kernel));
    return folder->valid();
}

bool isDigestText(const QByteArray& digest)
{
    if (digest.size() != 32)
        return false;
    for (const char c : digest) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

QString errorText(int error)
{
    return qt_error_string(error);
}

QString folderFailure(int error)
{
    if (error == ELOOP)
        return QStringLiteral("a folder on its path is a symbolic link");
    if (error == EINVAL)
        return QStringLiteral("the path does not name a file");
    return errorText(error);
}

const QString NotExaminedFile = QStringLiteral("it is no longer the file that was examined");
const QString NowALink = QStringLiteral("it has been replaced by a symbolic link");

/// Why the name in folder does not stand for the expected file any more;
/// empty when it still does.
QString mismatchReason(int folder, const QByteArray& name, const FileIdentity& expected)
{
    struct stat st;
    if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errorText(errno);
    if (S_ISLNK(st.st_mode))
        return NowALink;
    if (!S_ISREG(st.st_mode) || identityOf(st) != expected)
        return NotExaminedFile;
    return {};
}

bool readSome(int fd, char* buffer, size_t size, ssize_t* got)
{
    do {
        *got = ::read(fd, buffer, size);
    } while (*got < 0 && errno == EINTR);
    return *got >= 0;
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= size_t(written);
    }
    return true;
}

/// Copies everything from source into target; false with errno set on the
/// first read or write error.
bool copyContents(int source, int target)
{
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        ssize_t got = 0;
        if (!readSome(source, buffer.data(), buffer.size(), &got))
            return false;
        if (got == 0)
            return true;
        if (!writeAll(target, buffer.data(), size_t(got)))
            return false;
    }
}

QByteArray temporaryName(const QByteArray& digest)
{
    return "." + digest + ".partial-" +
           QByteArray::number(QRandomGenerator::global()->generate64(), 16);
}

/// Outcome of one copy into the quarantine folder.
struct CopyResult
{
    bool copied = false;
    QString failure;     // why nothing was copied
    bool durable = true; // false when the renamed copy could not be flushed
    QString durabilityFailure;
};

CopyResult copyToQuarantine(int folder, const QByteArray& name, const FileIdentity& expected,
                            const QByteArray& digest, const QByteArray& quarantineDir)
{
    CopyResult result;
    if (!isDigestText(digest)) {
        result.failure = QStringLiteral("it has no valid digest text");
        return result;
    }

    Descriptor quarantineFolder(
        ::open(quarantineDir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!quarantineFolder.valid()) {
        const int error = errno;
        const QString shown = QFile::decodeName(quarantineDir);
        if (error == ENOENT)
            result.failure = QStringLiteral("the folder %1 does not exist").arg(shown);
        else if (error == ENOTDIR)
            result.failure = QStringLiteral("%1 is not a folder").arg(shown);
        else
            result.failure =
                QStringLiteral("the folder %1 cannot be opened: %2").arg(shown, errorText(error));
        return result;
    }

    // Looking before opening keeps a device node swapped in for the file from
    // being opened at all; the descriptor is checked again once open.
    result.failure = mismatchReason(folder, name, expected);
    if (!result.failure.isEmpty())
        return result;
    Descriptor source(::openat(folder, name.constData(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source.valid()) {
        result.failure = errno == ELOOP ? NowALink : errorText(errno);
        return result;
    }
    struct stat st;
    if (::fstat(source.get(), &st) != 0) {
        result.failure = errorText(errno);
        return result;
    }
    if (!S_ISREG(st.st_mode) || identityOf(st) != expected) {
        result.failure = NotExaminedFile;
        return result;
    }

    QByteArray temporary;
    Descriptor partial;
    for (int attempt = 0; attempt < 16 && !partial.valid(); ++attempt) {
        temporary = temporaryName(digest);
        partial.reset(::openat(quarantineFolder.get(), temporary.constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!partial.valid() && errno != EEXIST)
            break;
    }
    if (!partial.valid()) {
        result.failure = errorText(errno);
        return result;
    }

    // Until the rename, nothing under the digest name has changed; any
    // failure before it only has to take the partial file away again.
    const auto discard = [&](const QString& why) {
        partial.reset();
        ::unlinkat(quarantineFolder.get(), temporary.constData(), 0);
        result.failure = why;
        return result;
    };
    if (!copyContents(source.get(), partial.get()))
        return discard(errorText(errno));
    if (::fsync(partial.get()) != 0)
        return discard(errorText(errno));
    if (::fstat(source.get(), &st) != 0)
        return discard(errorText(errno));
    if (identityOf(st) != expected)
        return discard(QStringLiteral("it changed while it was being copied"));
    if (::close(partial.release()) != 0)
        return discard(errorText(errno));
    if (::renameat(quarantineFolder.get(), temporary.constData(), quarantineFolder.get(),
                   digest.constData()) != 0)
        return discard(errorText(errno));
    result.copied = true;

    // The rename must be on disk before a move deletes the only other copy.
    if (::fsync(quarantineFolder.get()) != 0 && errno != EINVAL) {
        result.durable = false;
        result.durabilityFailure = errorText(errno);
    }
    return result;
}

} // namespace

int openFolderNoSymlinks(const QByteArray& path, FolderResolution how)
{
    if (path.contains('\0')) {
        errno = EINVAL;
        return -1;
    }
    if (how == FolderResolution::Kernel) {
        struct open_how request = {};
        request.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        request.resolve = RESOLVE_NO_SYMLINKS;
        const long fd =
            ::syscall(SYS_openat2, AT_FDCWD, path.constData(), &request, sizeof(request));
        if (fd >= 0)
            return int(fd);
        // Kernels before 5.6 say ENOSYS; some container filters answer an
        // unknown call with EPERM, which opening a folder path never gives.
        if (errno != ENOSYS && errno != EPERM)
            return -1;
    }
    return openFolderByWalk(path);
}

std::optional<FileIdentity> identifyFile(const QByteArray& path)
{
    Descriptor folder;
    QByteArray name;
    if (!locateFile(path, &folder, &name))
        return std::nullopt;
    struct stat st;
    if (::fstatat(folder.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return std::nullopt;
    return identityOf(st);
}

ActionOutcome actOnDetectedFile(const QByteArray& path, const FileIdentity& expected,
                                const QByteArray& digestText, MalwareAction action,
                                const QByteArray& quarantineDir)
{
    ActionOutcome outcome;
    const QString shown = QFile::decodeName(path);
    const bool copies = action != MalwareAction::Delete;
    const bool deletes = action != MalwareAction::Copy;
    const auto copyFailed = [&](const QString& why) {
        QString line = QStringLiteral("Could not copy %1 to quarantine: %2").arg(shown, why);
        if (deletes)
            line += QStringLiteral("; the file was not deleted");
        outcome.problems << line;
    };
    const auto deleteFailed = [&](const QString& why) {
        outcome.problems << QStringLiteral("Could not delete %1: %2").arg(shown, why);
    };

    Descriptor folder;
    QByteArray name;
    if (!locateFile(path, &folder, &name)) {
        const QString why = folderFailure(errno);
        if (copies)
            copyFailed(why);
        else
            deleteFailed(why);
        return outcome;
    }

    if (copies) {
        const CopyResult copy =
            copyToQuarantine(folder.get(), name, expected, digestText, quarantineDir);
        outcome.copied = copy.copied;
        if (!copy.copied) {
            copyFailed(copy.failure);
            return outcome;
        }
        if (deletes && !copy.durable) {
            deleteFailed(QStringLiteral("its copy in quarantine could not be flushed to disk: %1")
                             .arg(copy.durabilityFailure));
            return outcome;
        }
    }
    if (!deletes)
        return outcome;

    // The name is looked at once more right before unlinking it, so a file
    // put in its place since the check above is not the one removed.
    const QString mismatch = mismatchReason(folder.get(), name, expected);
    if (!mismatch.isEmpty()) {
        deleteFailed(mismatch);
        return outcome;
    }
    if (::unlinkat(folder.get(), name.constData(), 0) != 0) {
        deleteFailed(errorText(errno));
        return outcome;
    }
    outcome.deleted = true;
    return outcome;
}
