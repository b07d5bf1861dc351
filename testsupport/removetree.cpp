/*
 * Deletes a folder tree using only descriptors and single names, so no path longer than the
 * argument is ever built. removeTree holds one open folder at a time. clearFiles unlinks its
 * non-folder entries and names one remaining subfolder, and the walk descends into it. When a
 * folder has no subfolders left, the walk climbs through ".." and removes the emptied child by
 * name. The list of names below is the only record of the current depth.
 */
#include "testsupport/removetree.h"

#include <QList>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

// O_NOFOLLOW makes a symbolic link fail to open as a folder, so links are unlinked instead of
// followed.
constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool fail(QString* error, const QString& what)
{
    if (error)
        *error = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

// Removes every entry of the open folder that is not a folder itself and
// gives the name of one folder left in it; empty when none is left.
bool clearFiles(int fd, QByteArray* subfolder, QString* error)
{
    subfolder->clear();
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // listed and fd stays open for fstatat and unlinkat.
    const int listFd = ::dup(fd);
    if (listFd < 0)
        return fail(error, QStringLiteral("cannot list a folder"));
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return fail(error, QStringLiteral("cannot list a folder"));
    }
    QList<QByteArray> files;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        struct stat st;
        // An entry that fstatat cannot read is treated as a file. Only the last folder seen is
        // kept; the others are found on later passes.
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            *subfolder = name;
        else
            files.append(name);
    }
    ::closedir(dir);
    // ENOENT is ignored: an entry already gone counts as removed.
    for (const QByteArray& name : files)
        if (::unlinkat(fd, name.constData(), 0) != 0 && errno != ENOENT)
            return fail(error,
                        QStringLiteral("cannot remove %1").arg(QString::fromLocal8Bit(name)));
    return true;
}

} // namespace

bool removeTree(const QByteArray& path, QString* error)
{
    int fd = ::open(path.constData(), FolderFlags);
    if (fd < 0) {
        // A path that does not exist is already removed.
        if (errno == ENOENT)
            return true;
        // ENOTDIR or ELOOP means path is a file or a symbolic link, so it is unlinked directly.
        if (errno == ENOTDIR || errno == ELOOP)
            return ::unlink(path.constData()) == 0 ||
                   fail(error, QStringLiteral("cannot remove ") + QString::fromLocal8Bit(path));
        return fail(error, QStringLiteral("cannot open ") + QString::fromLocal8Bit(path));
    }
    // The names from path down to the open folder: going up is "..", so no
    // level needs a descriptor or a path of its own.
    QList<QByteArray> below;
    for (;;) {
        QByteArray subfolder;
        if (!clearFiles(fd, &subfolder, error)) {
            ::close(fd);
            return false;
        }
        if (!subfolder.isEmpty()) {
            const int child = ::openat(fd, subfolder.constData(), FolderFlags);
            if (child < 0) {
                ::close(fd);
                return fail(error, QStringLiteral("cannot open a folder below ") +
                                       QString::fromLocal8Bit(path));
            }
            ::close(fd);
            fd = child;
            below.append(subfolder);
            continue;
        }
        if (below.isEmpty())
            break;
        // Climbs through ".." instead of by path, then removes the emptied child by its name.
        const int parent = ::openat(fd, "..", FolderFlags);
        ::close(fd);
        if (parent < 0)
            return fail(error,
                        QStringLiteral("cannot go back up below ") + QString::fromLocal8Bit(path));
        fd = parent;
        if (::unlinkat(fd, below.takeLast().constData(), AT_REMOVEDIR) != 0) {
            ::close(fd);
            return fail(error, QStringLiteral("cannot remove a folder below ") +
                                   QString::fromLocal8Bit(path));
        }
    }
    ::close(fd);
    // The top folder is removed by path last, after its descriptor is closed.
    return ::rmdir(path.constData()) == 0 ||
           fail(error, QStringLiteral("cannot remove ") + QString::fromLocal8Bit(path));
}

} // namespace testsupport
