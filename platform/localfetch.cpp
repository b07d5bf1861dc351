#include "platform/localfetch.h"

#include "platform/io.h"
#include "platform/safefile.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr char FileScheme[] = "file://";
// sizeof counts the closing NUL, so the length is 7.
constexpr qsizetype FileSchemeLength = sizeof(FileScheme) - 1;

// Read at a time; a bucket is far smaller, a list may be larger.
constexpr qsizetype ReadPiece = 64 * 1024;

QString shownPath(const QByteArray& path)
{
    return QFile::decodeName(path);
}

QString typeName(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISREG(mode))
        return QStringLiteral("a file");
    return QStringLiteral("something else");
}

FetchResult failure(const QString& why)
{
    FetchResult result;
    result.status = FetchStatus::Failed;
    result.error = why;
    return result;
}

} // namespace

bool isFileUrl(QByteArrayView url)
{
    return url.size() >= FileSchemeLength &&
           qstrnicmp(url.data(), FileSchemeLength, FileScheme, FileSchemeLength) == 0;
}

std::optional<QByteArray> fileUrlPath(QByteArrayView url, QString* why)
{
    if (!isFileUrl(url)) {
        *why = QStringLiteral("not a file:// address");
        return std::nullopt;
    }
    const QByteArrayView rest = url.sliced(FileSchemeLength);
    const qsizetype slash = rest.indexOf('/');
    const QByteArrayView host = slash < 0 ? rest : rest.first(slash);
    if (!host.isEmpty() && qstrnicmp(host.data(), host.size(), "localhost", 9) != 0) {
        *why = QStringLiteral("a file:// address can only name a folder on this machine "
                              "(file:///path/to/tree/), not one on \"%1\"")
                   .arg(QString::fromUtf8(host.data(), host.size()));
        return std::nullopt;
    }
    if (slash < 0) {
        *why = QStringLiteral("a file:// address needs the folder's absolute path "
                              "(file:///path/to/tree/)");
        return std::nullopt;
    }
    // Decoded one component at a time: no escape may add a component
    // boundary, and no component may climb out of the folder named.
    QByteArray path;
    for (const QByteArray& raw : rest.sliced(slash + 1).toByteArray().split('/')) {
        // Only a component holding '%' is decoded; since the split came first, "a%2Fb" decodes to
        // "a/b" and is refused below instead of becoming two components.
        const QByteArray component = raw.contains('%') ? QByteArray::fromPercentEncoding(raw) : raw;
        if (component.contains('/') || component.contains('\0')) {
            *why = QStringLiteral("the address holds an escaped \"/\" or NUL byte");
            return std::nullopt;
        }
        if (component == "..") {
            *why = QStringLiteral("the address holds a \"..\" component");
            return std::nullopt;
        }
        path += '/' + component;
    }
    return path;
}

FetchResult fetchLocalFile(QByteArrayView url, qint64 maxBodyBytes)
{
    QString why;
    const std::optional<QByteArray> path = fileUrlPath(url, &why);
    if (!path)
        return failure(why);
    int fd;
    do {
        // Never blocks: a FIFO opens at once (and is refused below), a
        // terminal does not become the controlling one.
        fd = ::open(path->constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Nothing at the path is answered as a 404 would be: NotListed, not a failure.
        if (errno == ENOENT) {
            FetchResult missing;
            missing.status = FetchStatus::NotListed;
            return missing;
        }
        return failure(QStringLiteral("%1 cannot be opened: %2")
                           .arg(shownPath(*path), qt_error_string(errno)));
    }
    const Descriptor file(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return failure(QStringLiteral("%1 cannot be examined: %2")
                           .arg(shownPath(*path), qt_error_string(errno)));
    // The open did not block even for a FIFO; this type check is what keeps it from being read.
    if (!S_ISREG(st.st_mode))
        return failure(QStringLiteral("%1 is %2, not a regular file")
                           .arg(shownPath(*path), typeName(st.st_mode)));
    // A list anybody may rewrite could say that anything is clean.
    if (st.st_mode & S_IWOTH)
        return failure(QStringLiteral("%1 may be changed by every user").arg(shownPath(*path)));
    const auto tooLarge = [&] {
        return failure(
            QStringLiteral("%1 is larger than %2 bytes").arg(shownPath(*path)).arg(maxBodyBytes));
    };
    // 0 or less means no limit.
    const bool bounded = maxBodyBytes > 0;
    if (bounded && st.st_size > maxBodyBytes)
        return tooLarge();

    // The size is only a hint: the file may grow while it is read.
    QByteArray body;
    // Past the size check above, the file's reported size is at most the limit, so this reserves
    // what the file reports.
    body.reserve(qsizetype(std::min<qint64>(st.st_size, bounded ? maxBodyBytes : st.st_size)));
    for (;;) {
        const qsizetype at = body.size();
        // Grows by a full piece, reads into its tail, then shrinks back to what came: 100 bytes
        // read after 65536 leave size 65636.
        body.resize(at + ReadPiece);
        const ssize_t got = readSome(fd, body.data() + at, size_t(ReadPiece));
        if (got < 0)
            return failure(QStringLiteral("%1 cannot be read: %2")
                               .arg(shownPath(*path), qt_error_string(errno)));
        body.resize(at + got);
        // Checked after every read, so a file that grows past the limit while it is read is
        // refused although its first size fit.
        if (bounded && body.size() > maxBodyBytes)
            return tooLarge();
        // Only a zero read ends the loop; the resize above already dropped the empty piece.
        if (got == 0)
            break;
    }
    FetchResult result;
    result.status = FetchStatus::Ok;
    result.body = std::move(body);
    return result;
}

std::optional<QString> localFolderProblem(QByteArrayView url)
{
    QString why;
    const std::optional<QByteArray> path = fileUrlPath(url, &why);
    if (!path)
        return why;
    struct stat st;
    if (::stat(path->constData(), &st) != 0) {
        if (errno == ENOENT)
            return QStringLiteral("the folder does not exist");
        return qt_error_string(errno);
    }
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("it is %1, not a folder").arg(typeName(st.st_mode));
    // A folder every user may write passes only with the sticky bit, where users cannot remove or
    // rename each other's entries, as in /tmp.
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
        return QStringLiteral("every user may change the folder");
    // access() checks with the real user's IDs that the folder can be listed and entered.
    if (::access(path->constData(), R_OK | X_OK) != 0)
        return QStringLiteral("the folder cannot be read: %1").arg(qt_error_string(errno));
    return std::nullopt;
}

} // namespace platform
