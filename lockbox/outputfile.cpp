#include "lockbox/outputfile.h"

#include <QFile>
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
    const mode_t mode = m_replacedMode >= 0 ? mode_t(m_replacedMode) : 0666;
    if (!m_output.create(m_folder.get(), m_name, '.' + m_name.left(TemporaryStemLength) + '.',
                         mode))
        return failWithErrno(error, "cannot create", errno);
    // The replacement keeps the replaced file's mode exactly, beyond what
    // the umask lets the creation give.
    if (m_replacedMode >= 0 && ::fchmod(m_output.fd(), mode) != 0)
        return failWithErrno(error, "cannot create", errno);
    return true;
}

bool OutputFile::write(const char* data, qint64 size, QString* error)
{
    if (m_output.fd() < 0 && !createTemporary(error))
        return false;
    if (!m_output.write(data, size_t(size)))
        return failWithErrno(error, "cannot write", errno);
    return true;
}

bool OutputFile::commit(QString* error)
{
    if (m_output.fd() < 0 && !createTemporary(error))
        return false;
    if (!m_output.flushAndClose())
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
    if (!m_output.place(platform::Placement::Replace))
        return failWithErrno(error, "cannot replace", errno);
    return true;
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
    if (m_output.place(platform::Placement::NoReplace))
        return true;
    if (errno == EEXIST)
        return taken();
    if (errno != EPERM && errno != ENOSYS && errno != ENOTSUP)
        return failWithErrno(error, "cannot create", errno);

    // File systems without hard links either: a last look, then a rename,
    // which never follows a link that appears in between.
    struct stat st
    {
    };
    if (::fstatat(m_folder.get(), m_name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return taken();
    if (errno != ENOENT)
        return failWithErrno(error, "cannot create", errno);
    if (!m_output.place(platform::Placement::Replace))
        return failWithErrno(error, "cannot create", errno);
    return true;
}

void OutputFile::discard()
{
    m_output.discard();
}

} // namespace lockbox
