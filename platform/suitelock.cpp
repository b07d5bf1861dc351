#include "platform/suitelock.h"

#include <QDir>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace platform {

QString SuiteLock::fileName()
{
    return QStringLiteral(".ovrel.lock");
}

bool SuiteLock::tryLock(QString* error)
{
    if (m_fd.valid())
        return true;
    // O_NOFOLLOW: a link put here by someone else must not make us create or
    // lock a file elsewhere.
    Descriptor fd(::open(fileName().toLocal8Bit().constData(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        const int why = errno;
        if (why == EACCES || why == EROFS || why == EPERM)
            *error = QStringLiteral("The suite folder %1 cannot be written (%2): the suite keeps "
                                    "its working files there. Make it writable, or run the "
                                    "suite from a copy of it in a folder of your own.")
                         .arg(QDir::currentPath(), qt_error_string(why));
        else
            *error = QStringLiteral("The lock file %1 could not be opened: %2")
                         .arg(fileName(), qt_error_string(why));
        return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = QStringLiteral("The lock file %1 is not a regular file.").arg(fileName());
        return false;
    }
    int result;
    do {
        result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        *error = errno == EWOULDBLOCK
                     ? QStringLiteral("Another scan or plug-in set-up is running in this folder; "
                                      "try again when it has ended.")
                     : QStringLiteral("The lock file %1 could not be locked: %2")
                           .arg(fileName(), qt_error_string(errno));
        return false;
    }
    m_fd = std::move(fd);
    return true;
}

} // namespace platform
