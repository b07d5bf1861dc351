#include "lockbox/outputfile.h"

#include <QFile>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lockbox {

namespace {

// How much of the destination's name the temporary name repeats: enough to
// tell whose it is, short enough to stay within the 255 bytes of a name.
constexpr qsizetype TemporaryStemLength = 200;
constexpr int TemporaryNameAttempts = 100;

struct Place
{
    QByteArray folder;
    QByteArray name; // empty when the path names no entry
};

Place split(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    const qsizetype slash = native.lastIndexOf('/');
    Place place;
    place.folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : native.left(slash);
    place.name = native.mid(slash + 1);
    if (place.name == "." || place.name == ".." || native.contains('\0'))
        place.name.clear();
    return place;
}

int openFolder(const QByteArray& folder)
{
    // The folders on the way are the user's choice and may be links; only
    // the last component is the destination itself.
    return ::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

QString namesNoFile(const QString& path)
{
    return QStringLiteral("\"%1\" does not name a file. Choose another destination.").arg(path);
}

QString kindRefusal(const struct stat& st, const QString& path)
{
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("\"%1\" is a symbolic link. Choose another destination.").arg(path);
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("\"%1\" is a folder. Choose another destination.").arg(path);
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("\"%1\" is not a regular file. Choose another destination.")
            .arg(path);
    return {};
}

QByteArray randomSuffix()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray suffix(8, '\0');
    for (char& c : suffix)
        c = letters[QRandomGenerator::global()->bounded(int(sizeof(letters) - 1))];
    return suffix;
}

} // namespace

QString destinationRefusal(const QString& path)
{
    const Place place = split(path);
    if (place.name.isEmpty())
        return namesNoFile(path);
    const platform::Descriptor folder(openFolder(place.folder));
    struct stat st
    {
    };
    if (!folder.valid() ||
        ::fstatat(folder.get(), place.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {};
    return kindRefusal(st, path);
}

OutputFile::~OutputFile()
{
    discard();
}

bool OutputFile::fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    discard();
    return false;
}

bool OutputFile::failWithErrno(QString* error, const char* what, int code)
{
    return fail(
        error,
        QStringLiteral("%1 \"%2\": %3").arg(QLatin1String(what), m_path, qt_error_string(code)));
}

bool OutputFile::open(const QString& path, bool overwrite, QString* error)
{
    discard();
    m_path = path;
    m_overwrite = overwrite;
    m_replacedMode = -1;
    m_keepApart = false;
    const Place place = split(path);
    if (place.name.isEmpty())
        return fail(error, namesNoFile(path));
    m_folder.reset(openFolder(place.folder));
    if (!m_folder.valid())
        return failWithErrno(error, "cannot create", errno);
    m_name = place.name;
    struct stat st
    {
    };
    if (::fstatat(m_folder.get(), m_name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return failWithErrno(error, "cannot create", errno);
        return true;
    }
    const QString refused = kindRefusal(st, path);
    if (!refused.isEmpty())
        return fail(error, refused);
    if (!overwrite)
        return fail(error, QStringLiteral("\"%1\" exists already").arg(path));
    m_replacedMode = int(st.st_mode & 0777);
    return true;
}

void OutputFile::keepApartFrom(int fd)
{
    struct stat st
    {
    };
    m_keepApart = ::fstat(fd, &st) == 0;
    m_sourceDevice = st.st_dev;
    m_sourceInode = st.st_ino;
}

bool OutputFile::createTemporary(QString* error)
{
    if (!m_folder.valid())
        return fail(error, QStringLiteral("\"%1\" was not checked before writing").arg(m_path));
    const QByteArray stem = '.' + m_name.left(TemporaryStemLength) + '.';
    const mode_t mode = m_replacedMode >= 0 ? mode_t(m_replacedMode) : 0666;
    for (int attempt = 0; attempt < TemporaryNameAttempts; ++attempt) {
        const QByteArray name = stem + randomSuffix();
        // O_EXCL with O_NOFOLLOW: a name someone else placed, link or not,
        // is never opened; another name is tried instead.
        const int fd =
            ::openat(m_folder.get(), name.constData(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return failWithErrno(error, "cannot create", errno);
        }
        m_file.reset(fd);
        m_temporaryName = name;
        // The replacement keeps the replaced file's mode exactly, beyond
        // what the umask lets the creation give.
        if (m_replacedMode >= 0 && ::fchmod(fd, mode) != 0)
            return failWithErrno(error, "cannot create", errno);
        return true;
    }
    return failWithErrno(error, "cannot create", EEXIST);
}

bool OutputFile::write(const char* data, qint64 size, QString* error)
{
    if (!m_file.valid() && !createTemporary(error))
        return false;
    while (size > 0) {
        const ssize_t done = ::write(m_file.get(), data, size_t(size));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return failWithErrno(error, "cannot write", done < 0 ? errno : EIO);
        data += done;
        size -= done;
    }
    return true;
}

bool OutputFile::commit(QString* error)
{
    if (!m_file.valid() && !createTemporary(error))
        return false;
    // The rename must not be able to overtake the data: a crash right after
    // it would otherwise leave an empty file where the old one was.
    if (::fsync(m_file.get()) != 0)
        return failWithErrno(error, "cannot write", errno);
    // Some file systems (NFS) report a failed write only when it is closed.
    if (::close(m_file.release()) != 0)
        return failWithErrno(error, "cannot write", errno);

    if (!m_overwrite)
        return putBesideNothing(error);
    struct stat st
    {
    };
    if (::fstatat(m_folder.get(), m_name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return failWithErrno(error, "cannot replace", errno);
        // Gone meanwhile: whatever takes the name now is not replaced either.
        return putBesideNothing(error);
    }
    const QString refused = kindRefusal(st, m_path);
    if (!refused.isEmpty())
        return fail(error, refused);
    if (m_keepApart && st.st_dev == m_sourceDevice && st.st_ino == m_sourceInode)
        return fail(error,
                    QStringLiteral("\"%1\" is the source file; it was left alone").arg(m_path));
    // Should the entry turn into a link after that look, rename still
    // replaces the link itself: nothing outside the folder is written.
    if (::renameat(m_folder.get(), m_temporaryName.constData(), m_folder.get(),
                   m_name.constData()) != 0)
        return failWithErrno(error, "cannot replace", errno);
    return placed();
}

bool OutputFile::putBesideNothing(QString* error)
{
    const auto taken = [this, error] {
        struct stat st
        {
        };
        QString text;
        if (::fstatat(m_folder.get(), m_name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            text = kindRefusal(st, m_path);
        return fail(error,
                    text.isEmpty() ? QStringLiteral("\"%1\" exists already").arg(m_path) : text);
    };
    const int folder = m_folder.get();
    const char* from = m_temporaryName.constData();
    const char* to = m_name.constData();
    if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0)
        return placed();
    if (errno == EEXIST)
        return taken();
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return failWithErrno(error, "cannot create", errno);

    // File systems without that rename (NFS, some FUSE): a second name for
    // the temporary file never replaces anything either.
    if (::linkat(folder, from, folder, to, 0) == 0) {
        // The output is complete under its name; a temporary name that
        // cannot be removed only leaves a hidden second name behind.
        ::unlinkat(folder, from, 0);
        return placed();
    }
    if (errno == EEXIST)
        return taken();
    if (errno != EPERM && errno != ENOSYS && errno != ENOTSUP)
        return failWithErrno(error, "cannot create", errno);

    // Neither (file systems without hard links): a last look, then a rename,
    // which never follows a link that appears in between.
    struct stat st
    {
    };
    if (::fstatat(folder, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return taken();
    if (errno != ENOENT)
        return failWithErrno(error, "cannot create", errno);
    if (::renameat(folder, from, folder, to) != 0)
        return failWithErrno(error, "cannot create", errno);
    return placed();
}

bool OutputFile::placed()
{
    m_temporaryName.clear();
    return true;
}

void OutputFile::discard()
{
    m_file.reset();
    if (!m_temporaryName.isEmpty())
        ::unlinkat(m_folder.get(), m_temporaryName.constData(), 0);
    m_temporaryName.clear();
}

} // namespace lockbox
