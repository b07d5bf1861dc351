#include "reputation/lists/listfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace reputation {

namespace {

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a file");
}

QString notAList(const QString& path, mode_t mode)
{
    return QStringLiteral("%1 is %2, not a regular file; give a hash list file")
        .arg(path, kindOf(mode));
}

} // namespace

bool openListFile(const QString& path, QFile* file, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    const auto failed = [&](const QString& why) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, why);
        return false;
    };
    // Looked at before it is opened: opening a FIFO waits for a writer, and
    // opening a device may set it going.
    struct stat info
    {
    };
    if (::stat(name.constData(), &info) != 0)
        return failed(errnoText());
    if (!S_ISREG(info.st_mode)) {
        *error = notAList(path, info.st_mode);
        return false;
    }
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return failed(errnoText());
    // The name may have been given to something else in between.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *error = notAList(path, info.st_mode);
        return false;
    }
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return failed(file->errorString());
    }
    return true;
}

} // namespace reputation
