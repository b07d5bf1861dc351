#include "reputation/treebuilder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace reputation {

namespace {

constexpr QFile::Permissions FileMode =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
constexpr QFile::Permissions FolderMode =
    FileMode | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;

bool isUpperHex(const QString& name)
{
    if (name.isEmpty())
        return false;
    for (QChar c : name) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')))
            return false;
    }
    return true;
}

bool isDecimal(const QString& name)
{
    if (name.isEmpty())
        return false;
    for (QChar c : name) {
        if (!(c >= u'0' && c <= u'9'))
            return false;
    }
    return true;
}

bool readWhole(const QString& path, QByteArray* bytes, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    *bytes = file.readAll();
    if (file.error() != QFile::NoError) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool isRegularFile(const QFileInfo& info)
{
    return info.isFile() && !info.isSymLink();
}

bool collectFolder(const QString& sourceDir, const QString& folder,
                   bool (*validName)(const QString&), const QString& nameRule,
                   QMap<QString, QByteArray>* files, QStringList* warnings, QString* error)
{
    const QFileInfo folderInfo(sourceDir + u'/' + folder);
    if (!folderInfo.exists())
        return true;
    if (!folderInfo.isDir() || folderInfo.isSymLink()) {
        warnings->append(folderInfo.filePath() + QStringLiteral(": not a folder: skipped"));
        return true;
    }
    const QDir dir(folderInfo.filePath());
    const QFileInfoList entries = dir.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    if (entries.isEmpty() && !dir.isReadable()) {
        *error = QStringLiteral("cannot read the folder %1").arg(dir.path());
        return false;
    }
    for (const QFileInfo& entry : entries) {
        const QString relative = folder + u'/' + entry.fileName();
        if (!isRegularFile(entry)) {
            warnings->append(entry.filePath() + QStringLiteral(": not a regular file: skipped"));
            continue;
        }
        if (!validName(entry.fileName())) {
            warnings->append(entry.filePath() + QStringLiteral(": skipped: ") + nameRule);
            continue;
        }
        QByteArray body;
        if (!readWhole(entry.filePath(), &body, error))
            return false;
        files->insert(relative, body);
    }
    return true;
}

bool writeFile(const QString& path, const QByteArray& body, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(body) != body.size() ||
        !file.setPermissions(FileMode) || !file.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    file.close();
    if (file.error() != QFile::NoError) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool makeFolders(const QString& root, const QString& relativeFolder, QString* error)
{
    QString path = root;
    const QStringList parts = relativeFolder.split(u'/', Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        path += u'/' + part;
        if (QFileInfo(path).isDir())
            continue;
        if (!QDir().mkdir(path) || !QFile::setPermissions(path, FolderMode)) {
            *error = QStringLiteral("cannot create the folder %1").arg(path);
            return false;
        }
    }
    return true;
}

// An existing target is replaced only when nothing of value can be lost:
// it is empty, or it is a tree this tool wrote.
bool mayReplace(const QString& target, QString* error)
{
    const QFileInfo info(target);
    if (info.isSymLink()) {
        *error = QStringLiteral("%1 is a symbolic link; give the folder it points to").arg(target);
        return false;
    }
    if (!info.isDir()) {
        *error = QStringLiteral("%1 exists and is not a folder").arg(target);
        return false;
    }
    const QDir dir(target);
    if (dir.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        return true;
    const QFileInfo probe(target + QStringLiteral("/blacklist/0/0000"));
    if (isRegularFile(probe))
        return true;
    *error = QStringLiteral("%1 is not empty and holds no reputation tree "
                            "(no blacklist/0/0000); not replacing it")
                 .arg(target);
    return false;
}

bool swapInto(const QString& staging, const QString& target, QString* error)
{
    const QByteArray from = QFile::encodeName(staging);
    const QByteArray to = QFile::encodeName(target);
    if (!QFileInfo::exists(target)) {
        if (::rename(from.constData(), to.constData()) == 0)
            return true;
        *error = QStringLiteral("cannot move the new tree to %1: %2")
                     .arg(target, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // One exchange: a reader sees either the whole old tree or the whole new one.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) {
        *error = QStringLiteral("cannot swap the new tree into %1: %2")
                     .arg(target, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Filesystems without the exchange get two renames; the target is
    // missing for a moment in between, never half-written.
    QTemporaryDir aside(target + QStringLiteral(".old-XXXXXX"));
    if (!aside.isValid()) {
        *error = QStringLiteral("cannot make room beside %1: %2").arg(target, aside.errorString());
        return false;
    }
    // Removed by hand below: after a failed second rename it holds the only
    // copy of the old tree.
    aside.setAutoRemove(false);
    const QByteArray asidePath = QFile::encodeName(aside.path());
    if (::rename(to.constData(), asidePath.constData()) != 0) {
        *error = QStringLiteral("cannot move %1 aside: %2")
                     .arg(target, QString::fromLocal8Bit(std::strerror(errno)));
        QDir().rmdir(aside.path());
        return false;
    }
    if (::rename(from.constData(), to.constData()) != 0) {
        *error = QStringLiteral("cannot move the new tree to %1: %2")
                     .arg(target, QString::fromLocal8Bit(std::strerror(errno)));
        ::rename(asidePath.constData(), to.constData());
        return false;
    }
    QDir(aside.path()).removeRecursively();
    return true;
}

} // namespace

bool collectResources(const QString& sourceDir, QMap<QString, QByteArray>* files,
                      QStringList* warnings, QString* error)
{
    const QFileInfo source(sourceDir);
    if (!source.isDir()) {
        *error = QStringLiteral("the resource folder %1 does not exist").arg(sourceDir);
        return false;
    }
    const QFileInfo installation(sourceDir + QStringLiteral("/installation.db"));
    if (installation.exists()) {
        if (!isRegularFile(installation)) {
            warnings->append(installation.filePath() +
                             QStringLiteral(": not a regular file: skipped"));
        } else {
            QByteArray body;
            if (!readWhole(installation.filePath(), &body, error))
                return false;
            files->insert(QStringLiteral("installation.db"), body);
        }
    }
    // The scanner asks for "API/" and the code in upper-case hexadecimal, and
    // for "ports/" and the port in decimal; other names would never be asked for.
    const auto apiName = [](const QString& name) {
        return name == QStringLiteral("main.db") || isUpperHex(name);
    };
    if (!collectFolder(sourceDir, QStringLiteral("API"), apiName,
                       QStringLiteral("neither main.db nor a code in upper-case hexadecimal"),
                       files, warnings, error))
        return false;
    return collectFolder(sourceDir, QStringLiteral("ports"), isDecimal,
                         QStringLiteral("not a port number"), files, warnings, error);
}

bool publishTree(const QString& target, const QMap<QString, QByteArray>& files, QString* error)
{
    const QString absoluteTarget = QFileInfo(target).absoluteFilePath();
    if (QFileInfo(absoluteTarget).exists() || QFileInfo(absoluteTarget).isSymLink()) {
        if (!mayReplace(absoluteTarget, error))
            return false;
    }
    const QString parent = QFileInfo(absoluteTarget).absolutePath();
    if (!QDir().mkpath(parent)) {
        *error = QStringLiteral("cannot create the folder %1").arg(parent);
        return false;
    }

    // Beside the target, so that the swap is a rename on one filesystem.
    QTemporaryDir staging(absoluteTarget + QStringLiteral(".new-XXXXXX"));
    if (!staging.isValid()) {
        *error = QStringLiteral("cannot create a folder beside %1: %2")
                     .arg(absoluteTarget, staging.errorString());
        return false;
    }
    if (!QFile::setPermissions(staging.path(), FolderMode)) {
        *error = QStringLiteral("cannot set the permissions of %1").arg(staging.path());
        return false;
    }
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString& relative = it.key();
        const qsizetype slash = relative.lastIndexOf(u'/');
        if (slash > 0 && !makeFolders(staging.path(), relative.left(slash), error))
            return false;
        if (!writeFile(staging.path() + u'/' + relative, it.value(), error))
            return false;
    }
    // After an exchange the staging path holds the old tree, which the
    // temporary folder then removes.
    return swapInto(staging.path(), absoluteTarget, error);
}

} // namespace reputation
