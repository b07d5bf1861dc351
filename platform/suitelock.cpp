#include "platform/suitelock.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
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
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *failure = FileLockFailure::NotRegular;
        return Descriptor();
    }
    int result;
    do {
        result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        *failure = errno == EWOULDBLOCK ? FileLockFailure::Held : FileLockFailure::Lock;
        const int why = errno;
        fd = Descriptor();
        errno = why;
    }
    return fd;
}

bool SuiteLock::tryLock(QString* error)
{
    if (m_fd.valid())
        return true;
    FileLockFailure failure;
    Descriptor fd = takeFileLock(QFile::encodeName(fileName()), &failure);
    if (!fd.valid()) {
        const int why = errno;
        switch (failure) {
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
