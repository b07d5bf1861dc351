#pragma once

// Reaching files on a drive that may belong to someone else. Its owner can
// put a symbolic link, a FIFO or a device where a program expects a plain
// file or folder, and swap one for another at any moment. These calls never
// follow a symbolic link in any component of a path, and never open anything
// but a regular file for reading, so nothing on the drive can redirect them
// elsewhere or make them block.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <sys/types.h>

struct stat;

namespace platform {

/// What tells one file apart from another that later takes its path: a file
/// acted on after it was examined must still be this same file, with the
/// same content. The change time is part of it: a rewrite in place that puts
/// the size and modification time back (as a copy tool may) still moves it,
/// and nobody but the kernel can set it.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeSec = 0;
    std::int64_t mtimeNsec = 0;
    std::int64_t ctimeSec = 0;
    std::int64_t ctimeNsec = 0;

    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& st);

/// Owns one file descriptor and closes it.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : m_fd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    /// Closes the descriptor held and takes fd instead.
    void reset(int fd = -1);
    /// Gives the descriptor up without closing it.
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

/// lstat() for many paths in a row, such as the lines of a listing: the
/// folder of the last path stays open, so a path in the same folder costs a
/// lookup of its own name instead of a walk through every folder above it
/// (on a deep drive, most of what a status costs). A path whose folder
/// cannot be opened is looked at by lstat() itself.
class ListingStatus
{
public:
    bool lstat(const QByteArray& path, struct stat* st);

private:
    QByteArray m_folder;
    Descriptor m_fd;
};

/// How a path is resolved without following symbolic links: by the kernel in
/// one call, or one component at a time (the fallback for kernels without
/// that call, chosen on its own where the kernel lacks it).
enum class FolderResolution
{
    Kernel,
    ComponentWalk
};

/// Opens the folder at path as an O_PATH descriptor, refusing a symbolic link
/// in any of its components (errno ELOOP). Returns -1 with errno set on
/// failure.
int openFolderNoSymlinks(const QByteArray& path, FolderResolution how);

/// Opens the folder that holds the entry at path (as openFolderNoSymlinks
/// does) and gives the entry's name in it. False with errno set when that
/// folder cannot be reached without links, or EINVAL when the path names no
/// entry (empty, "." or ".." as last component, a closing slash, a NUL byte).
bool locateFile(const QByteArray& path, Descriptor* folder, QByteArray* name,
                FolderResolution how = FolderResolution::Kernel);

/// A regular file opened for reading, or why none was.
struct OpenedFile
{
    Descriptor fd;         // open read-only when valid
    FileIdentity identity; // of the file opened
    /// errno of the failure, ELOOP when a folder on the path is a symbolic
    /// link; 0 when opened or when the path names something else than a
    /// regular file.
    int error = 0;
    bool notRegular = false; // a folder, FIFO, socket, device or symbolic link is there
    QString why;             // plain words for the user; empty when opened

    bool isOpen() const { return fd.valid(); }
};

/// Opens the regular file at path for reading without following a symbolic
/// link in any component of the path, the last one included. The entry is
/// looked at through an O_PATH descriptor first, so a FIFO or a device is
/// never opened and the call cannot block or touch hardware. The reasons
/// given are "a folder on its path is a symbolic link", "it is not a regular
/// file", "the path does not name a file" and the system's text for errno
/// ("No such file or directory", "Permission denied", ...).
OpenedFile openRegularFile(const QByteArray& path, FolderResolution how = FolderResolution::Kernel);

/// openRegularFile() for many paths in a row, such as the lines of a
/// listing: the folder of the last path, reached without a symbolic link as
/// openRegularFile() reaches it, stays open, so a file in the same folder
/// costs a lookup of its own name instead of a walk through every folder
/// above it. A folder replaced by a link once it is open is not followed:
/// the files are opened in the folder that was reached. A path whose folder
/// cannot be reached is given to openRegularFile() itself, for its reason.
class ListingOpener
{
public:
    OpenedFile open(const QByteArray& path);

private:
    QByteArray m_folder;
    Descriptor m_fd;
};

/// Flushes the entries of the folder open on `fd` to disk (a rename or
/// unlink in it). An O_PATH descriptor, as openFolderNoSymlinks() gives,
/// cannot be synced itself: the folder is opened for reading through it. A
/// file system that cannot sync a folder (EINVAL) is no failure. False with
/// errno set otherwise.
bool syncFolder(int fd);

/// The plain reason for errno `error` from reaching a folder on a path:
/// "a folder on its path is a symbolic link" for ELOOP, "the path does not
/// name a file" for EINVAL, the system's text otherwise.
QString folderFailureText(int error);

} // namespace platform
