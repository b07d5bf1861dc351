/*
 * Takes the suite lock: takeFileLock() opens the lock file and flocks it without waiting, and
 * SuiteLock keeps the descriptor in m_fd, which holds the lock for the object's lifetime.
 * tryLock() tries once, while lockWaiting() repeats take() only while the lock is held by another
 * and the deadline has not passed. take() turns each failure kind into a text for the user and
 * returns at once when m_fd already holds the lock.
 */
#include "platform/suitelock.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace platform {

QString SuiteLock::fileName()
{
    return QStringLiteral(".ovrel.lock");
}

Descriptor takeFileLock(const QByteArray& path, FileLockFailure* failure)
{
    Descriptor fd(
        ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        *failure = FileLockFailure::Open;
        return fd;
    }
    struct stat st;
    // A name that opens but is no regular file, such as a FIFO or device, is refused, and the
    // opened descriptor is dropped.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *failure = FileLockFailure::NotRegular;
        return Descriptor();
    }
    int result;
    // A signal arriving during flock() restarts it instead of counting as a failure.
    do {
        result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        *failure = errno == EWOULDBLOCK ? FileLockFailure::Held : FileLockFailure::Lock;
        // errno is saved across dropping the descriptor, since callers read it to tell why the
        // lock failed.
        const int why = errno;
        fd = Descriptor();
        errno = why;
    }
    return fd;
}

bool SuiteLock::tryLock(QString* error)
{
    FileLockFailure failure;
    return take(&failure, error);
}

bool SuiteLock::lockWaiting(int seconds, const std::function<void()>& waiting,
                            const std::function<bool()>& stop, QString* error, bool* stopped)
{
    *stopped = false;
    // The deadline starts before the first try, so with seconds 0 a held lock gives exactly one
    // try: hasExpired() is already true.
    const QDeadlineTimer deadline{std::chrono::seconds(seconds)};
    FileLockFailure failure;
    bool saidWaiting = false;
    while (!take(&failure, error)) {
        // Only a lock held by another is worth waiting for; any other failure returns its text at
        // once.
        if (failure != FileLockFailure::Held || deadline.hasExpired())
            return false;
        if (!saidWaiting) {
            waiting();
            saidWaiting = true;
        }
        if (stop()) {
            *stopped = true;
            return false;
        }
        // poll() is never restarted after a signal handler, so a stop
        // signal ends the pause at once and is seen by the next stop().
        ::poll(nullptr, 0, int(std::min<qint64>(200, deadline.remainingTime())));
    }
    return true;
}

bool SuiteLock::take(FileLockFailure* failure, QString* error)
{
    if (m_fd.valid())
        return true;
    // The name is relative, so the lock taken is that of whatever folder is current when take()
    // runs.
    Descriptor fd = takeFileLock(QFile::encodeName(fileName()), failure);
    if (!fd.valid()) {
        // errno is read before the text is built, since building strings may change it.
        const int why = errno;
        switch (*failure) {
        case FileLockFailure::Open:
            if (why == EACCES || why == EROFS || why == EPERM)
                *error = QStringLiteral("The suite folder %1 cannot be written (%2): the suite "
                                        "keeps its working files there. Make it writable, or run "
                                        "the suite from a copy of it in a folder of your own.")
                             .arg(QDir::currentPath(), qt_error_string(why));
            else
                *error = QStringLiteral("The lock file %1 could not be opened: %2")
                             .arg(fileName(), qt_error_string(why));
            break;
        case FileLockFailure::NotRegular:
            *error = QStringLiteral("The lock file %1 is not a regular file.").arg(fileName());
            break;
        case FileLockFailure::Held:
            *error = QStringLiteral("Another scan or plug-in set-up is running in this folder; "
                                    "try again when it has ended.");
            break;
        case FileLockFailure::Lock:
            *error = QStringLiteral("The lock file %1 could not be locked: %2")
                         .arg(fileName(), qt_error_string(why));
            break;
        }
        return false;
    }
    m_fd = std::move(fd);
    return true;
}

} // namespace platform
