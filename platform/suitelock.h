#pragma once

#include "platform/safefile.h"

#include <QString>
#include <functional>

namespace platform {

/// What kept takeFileLock() from taking its lock.
enum class FileLockFailure
{
    Open,       ///< the file could not be opened or made (errno says why)
    NotRegular, ///< something other than a regular file has the name
    Held,       ///< another open file description holds the lock
    Lock,       ///< flock failed otherwise (errno says why)
};

/// Opens the lock file `path` (made 0600 when missing; never through a
/// symbolic link, so a link put there cannot make us create or lock a file
/// elsewhere) and takes an exclusive flock on it without waiting. The
/// descriptor holds the lock until it is closed; an invalid one on failure,
/// with `failure` and errno set.
Descriptor takeFileLock(const QByteArray& path, FileLockFailure* failure);

/// The lock that lets only one scan or plug-in set-up at a time write the
/// working files of a suite folder: an exclusive flock on a lock file there,
/// held until the object goes away (or the process ends, however it ends).
class SuiteLock
{
public:
    SuiteLock() = default;
    SuiteLock(const SuiteLock&) = delete;
    SuiteLock& operator=(const SuiteLock&) = delete;

    /// Takes the lock of the working directory without waiting. False, with
    /// the reason in plain words, when another program holds it or the lock
    /// file cannot be made.
    bool tryLock(QString* error);

    /// Takes the lock as tryLock() does, but while another program holds
    /// it tries again about every 200 ms for up to `seconds`. `waiting` is
    /// called once, when the first try finds the lock held; `stop` is asked
    /// between the tries, and true ends the wait at once. False, with the
    /// reason of the last try, when the lock was not taken; `stopped` then
    /// says whether `stop` ended the wait.
    bool lockWaiting(int seconds, const std::function<void()>& waiting,
                     const std::function<bool()>& stop, QString* error, bool* stopped);

    /// The lock file's name in the suite folder.
    static QString fileName();

private:
    bool take(FileLockFailure* failure, QString* error);

    Descriptor m_fd;
};

} // namespace platform
