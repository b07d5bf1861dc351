#pragma once

// Reading, writing and copying through file descriptors, and replacing a
// file so that it is never seen half written. Every call goes on after a
// signal interrupts it (EINTR) and after a short read or write where the
// contract asks for all of it; every failure is "false (or -1) with errno
// set", so each caller words it for its own user with qt_error_string().

#include "platform/safefile.h"

#include <QByteArray>
#include <cstddef>
#include <functional>
#include <sys/types.h>

namespace platform {

/// Reads up to `size` bytes of the file open on fd, again when a signal cut
/// the read short: the bytes read, 0 at the end of the file, -1 with errno
/// set on an error.
ssize_t readSome(int fd, void* buffer, std::size_t size);

/// Reads until `size` bytes are in or the file ends: the bytes read (fewer
/// than `size` only at the end), -1 with errno set on an error.
ssize_t readFull(int fd, void* buffer, std::size_t size);

/// One write of up to `size` bytes, again when a signal interrupted it
/// before anything was written: the bytes written, -1 with errno set. For a
/// line that must reach an O_APPEND file in one piece or not at all.
ssize_t writeSome(int fd, const void* data, std::size_t size);

/// Writes all `size` bytes to fd, going on after a short or interrupted
/// write; false with errno set on an error (EIO when the file takes nothing).
bool writeAll(int fd, const char* data, std::size_t size);

/// Given each piece copyAll() has read, before it is written; false stops
/// the copy, with errno as the function leaves it.
using CopyChunk = std::function<bool(const char* data, std::size_t size)>;

/// Copies everything from `source` to `target`, each from its present
/// offset, a piece at a time (memory stays flat for any size). `each`, when
/// given, sees every piece in order before it is written (to hash what is
/// copied). False with errno set on the first read or write error.
bool copyAll(int source, int target, const CopyChunk& each = {});

/// Flushes the data of the file open on fd to disk (fsync); false with
/// errno set. A caller that batches its syncs gives one of its own.
using SyncFunction = std::function<bool(int fd)>;

/// Whether the temporary of an AtomicFile may take the place of an entry
/// that already has the target's name.
enum class Placement
{
    Replace,  // rename over whatever has the name (never through a link: the link itself goes)
    NoReplace // EEXIST when the name is taken, whatever it names
};

/// Writing a file beside its target and putting it in place whole: the
/// data goes to a temporary in the target's own folder, is flushed to disk,
/// and only then takes the target's name in one rename, after which the
/// folder is flushed too. A crash or a kill at any moment leaves either the
/// old target or the new one, never a mix; a failure before commit() leaves
/// the old target as it was. Every step names entries relative to the
/// folder descriptor, so a folder renamed or replaced meanwhile is not
/// followed elsewhere.
///
/// The temporary is removed by discard() and by the destructor unless it
/// took its name. A process killed before that leaves it behind under the
/// prefix it was given, for the owner to recognise and remove.
///
/// Failures are "false with errno set": the step that failed is the call
/// that returned false (create, write, flushAndClose, place), so a caller
/// keeps its own wording for each.
class AtomicFile
{
public:
    AtomicFile() = default;
    ~AtomicFile() { discard(); }
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    /// Creates the temporary for the entry `name` of the folder open on
    /// `folder` (an O_PATH descriptor will do; the caller keeps it open while
    /// this object lives). Its name is `temporaryPrefix` followed by random
    /// hexadecimal digits; it is created with O_EXCL and O_NOFOLLOW, so an
    /// entry someone else placed, link or not, is never opened: another name
    /// is drawn. `mode` is given to open() (the umask applies). False with
    /// errno set; EEXIST when every name drawn was taken.
    bool create(int folder, const QByteArray& name, const QByteArray& temporaryPrefix,
                mode_t mode = 0600);

    /// The same for the file at `path`. Its folder is opened here (folders on
    /// the way are followed as an ordinary path follows them) and held by
    /// this object; EINVAL when the path names no entry ("", ".", "..", a
    /// closing slash, a NUL byte).
    bool create(const QByteArray& path, const QByteArray& temporaryPrefix, mode_t mode = 0600);

    /// The temporary, open for writing until flushAndClose(); -1 otherwise.
    int fd() const { return m_file.get(); }
    /// The folder that holds the temporary and the target.
    int folder() const { return m_folder; }
    const QByteArray& name() const { return m_name; }
    /// The temporary's name in folder(); empty once placed or discarded.
    const QByteArray& temporaryName() const { return m_temporary; }

    /// writeAll() on the temporary.
    bool write(const char* data, std::size_t size);

    /// Flushes the temporary's data to disk (through `sync` when given,
    /// fsync otherwise) and closes it, so a rename cannot overtake the data.
    /// A failed close is a failure too: some file systems (NFS) report a
    /// failed write only then.
    bool flushAndClose(const SyncFunction& sync = {});

    /// Gives the flushed temporary the target's name. NoReplace uses
    /// renameat2(RENAME_NOREPLACE); where the file system refuses that call
    /// (EINVAL, ENOSYS, ENOTSUP) a hard link under the name is made and the
    /// temporary unlinked, which never replaces either. A failure leaves the
    /// temporary as it was, for another try or for discard().
    bool place(Placement how);

    /// flushAndClose(), place(), then syncFolder() on the folder. True once
    /// the file has the target's name, even when the folder could not be
    /// flushed: `folderError` (when given) receives that errno, 0 when it
    /// was flushed. False with errno set when the file did not take the
    /// name; the old target, if any, is untouched.
    bool commit(Placement how, int* folderError = nullptr, const SyncFunction& sync = {});

    /// Closes and removes the temporary unless it took the target's name.
    void discard();

private:
    Descriptor m_ownFolder; // the folder create(path) opened
    int m_folder = -1;
    Descriptor m_file;
    QByteArray m_name;
    QByteArray m_temporary;
};

} // namespace platform
