/*
 * Builds a reputation tree, a folder of many small files, in a staging folder beside the target
 * and then swaps it into place, so that readers see either the old tree or the new one.
 * collectResources reads the installation list and the API and ports folders from a source folder
 * into a map keyed by relative path, skipping names the scanner would never ask for. publishTree
 * checks that the target may be replaced, lets a fill callback write files through a TreeWriter
 * into a temporary folder, and then swaps that folder in. buildTree needs a TreeLock that names a
 * tree, and writes the list buckets, the resources and the generation file, in that order.
 * TreeLock guards each tree with a "<tree>.lock" file beside it, and removeLeftovers deletes the
 * staging and aside folders that stopped runs leave behind.
 */
#include "reputation/tree/treebuilder.h"

#include "formats/hex.h"
#include "formats/servertree.h"
#include "platform/io.h"
#include "platform/suitelock.h"
#include "reputation/lists/digestlists.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace reputation {

namespace {

// FileMode matches 0644. FolderMode adds execute for everyone, which matches 0755. Both are
// applied explicitly, so the result does not depend on the umask or on the owner-only mode
// QTemporaryDir gives its folder.
constexpr QFile::Permissions FileMode =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
constexpr QFile::Permissions FolderMode =
    FileMode | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;

bool isUpperHex(const QString& name)
{
    // A letter beyond Latin-1 turns into "?", which is no digit either.
    return !name.isEmpty() && formats::isUpperHexText(name.toLatin1());
}

// Accepts only a non-empty run of ASCII digits of any length, so "0", "007" and "99999" all pass.
// Digits from other scripts fail the comparison.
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

// readAll gives no status of its own, so the error is checked after it as well as after open. On
// failure *bytes may hold part of the file, and both callers then return false without using it.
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

// QFileInfo::isFile follows links, so a symbolic link to a file would pass without the second
// test.
bool isRegularFile(const QFileInfo& info)
{
    return info.isFile() && !info.isSymLink();
}

// A missing folder yields nothing and no error, and a non-folder or symbolic link is only warned
// about. Entries are taken in name order, and each accepted file is stored under "folder/name".
// The first read failure aborts the whole collection.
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
    // An unreadable folder also lists as empty, so readability is only worth checking when the
    // listing is empty.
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

QString errnoText()
{
    // Reads errno at the moment of the call, so every error path below formats the message before
    // close or unlink can change errno.
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Writes a new file (it must not exist) readable by all: a tree holds a
// million of them, so this is plain system calls.
bool writeNewFile(const QString& path, const QByteArray& body, QString* error)
{
    // O_EXCL turns an existing file into an error instead of overwriting it. The mode passed to
    // open is cut by the umask, which is why fchmod sets 0644 again.
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, errnoText());
        return false;
    }
    const bool ok = ::fchmod(fd, 0644) == 0 &&
                    platform::writeAll(fd, body.constData(), static_cast<size_t>(body.size()));
    // A partly written file is unlinked, so the tree holds no truncated file under a valid name.
    if (!ok) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, errnoText());
        ::close(fd);
        ::unlink(name.constData());
        return false;
    }
    // Some filesystems report a failed write only at close, so close is checked like the writes.
    if (::close(fd) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, errnoText());
        ::unlink(name.constData());
        return false;
    }
    return true;
}

// Creates one path component at a time. For example, "blacklist/0" under root creates
// root/blacklist and then root/blacklist/0, skipping any that is already a folder. Each new folder
// gets FolderMode, and a failed mkdir or chmod stops the walk.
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
    // A regular file at formats::ProbePath marks the folder as a tree, so it may be replaced. A
    // symbolic link at that path does not count.
    const QFileInfo probe(target + u'/' + QString::fromLatin1(formats::ProbePath));
    if (isRegularFile(probe))
        return true;
    *error = QStringLiteral("%1 is not empty and holds no reputation tree "
                            "(no blacklist/0/0000); not replacing it")
                 .arg(target);
    return false;
}

// A target that does not exist gets a plain rename. An existing one is first exchanged atomically,
// with two renames through a ".old-" folder as the fallback.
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
    // Only EINVAL and ENOSYS mean the exchange is unsupported. Any other error is a real failure,
    // and the new tree stays in staging.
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
        // The aside folder is still the empty one QTemporaryDir made, so rmdir is enough.
        QDir().rmdir(aside.path());
        return false;
    }
    if (::rename(from.constData(), to.constData()) != 0) {
        *error = QStringLiteral("cannot move the new tree to %1: %2")
                     .arg(target, QString::fromLocal8Bit(std::strerror(errno)));
        ::rename(asidePath.constData(), to.constData());
        return false;
    }
    // Past the second rename the new tree is in place, so the moved-aside old tree is deleted.
    QDir(aside.path()).removeRecursively();
    return true;
}

} // namespace

// Fails only if the source folder is missing or a file cannot be read. Wrong types and wrong names
// become warnings. The installation list is optional.
bool collectResources(const QString& sourceDir, QMap<QString, QByteArray>* files,
                      QStringList* warnings, QString* error)
{
    const QFileInfo source(sourceDir);
    if (!source.isDir()) {
        *error = QStringLiteral("the resource folder %1 does not exist").arg(sourceDir);
        return false;
    }
    const QFileInfo installation(sourceDir + u'/' + QString::fromLatin1(formats::InstallListPath));
    if (installation.exists()) {
        if (!isRegularFile(installation)) {
            warnings->append(installation.filePath() +
                             QStringLiteral(": not a regular file: skipped"));
        } else {
            QByteArray body;
            if (!readWhole(installation.filePath(), &body, error))
                return false;
            files->insert(QString::fromLatin1(formats::InstallListPath), body);
        }
    }
    // The scanner asks for "API/" and the code in upper-case hexadecimal, and
    // for "ports/" and the port in decimal; other names would never be asked for.
    const auto apiName = [](const QString& name) {
        return name == QLatin1StringView(formats::ApiListFileName) || isUpperHex(name);
    };
    if (!collectFolder(sourceDir, QString::fromLatin1(formats::ApiFolderName), apiName,
                       QStringLiteral("neither main.db nor a code in upper-case hexadecimal"),
                       files, warnings, error))
        return false;
    return collectFolder(sourceDir, QString::fromLatin1(formats::PortsFolderName), isDecimal,
                         QStringLiteral("not a port number"), files, warnings, error);
}

// Each distinct parent folder is created once and remembered in m_folders, so writing thousands of
// files into one folder checks it only once. A path with no slash, or with a slash only at index
// 0, creates no folder. m_files counts only files written in full.
bool TreeWriter::write(const QString& relative, const QByteArray& body, QString* error)
{
    const qsizetype slash = relative.lastIndexOf(u'/');
    if (slash > 0) {
        const QString folder = relative.left(slash);
        if (!m_folders.contains(folder)) {
            if (!makeFolders(m_root, folder, error))
                return false;
            m_folders.insert(folder);
        }
    }
    if (!writeNewFile(m_root + u'/' + relative, body, error))
        return false;
    ++m_files;
    return true;
}

// Writes the map entries in key order, and stops at the first failure.
bool publishTree(const QString& target, const QMap<QString, QByteArray>& files, QString* error)
{
    return publishTree(
        target,
        [&files](TreeWriter& writer, QString* fillError) {
            for (auto it = files.cbegin(); it != files.cend(); ++it) {
                if (!writer.write(it.key(), it.value(), fillError))
                    return false;
            }
            return true;
        },
        error);
}

// The order matters: check the target, create its parent, make the staging folder beside it, open
// up its permissions, fill it, then swap. If fill or the swap fails, the QTemporaryDir destructor
// deletes the staging folder with whatever was written into it.
bool publishTree(const QString& target, const std::function<bool(TreeWriter&, QString*)>& fill,
                 QString* error)
{
    const QString absoluteTarget = QFileInfo(target).absoluteFilePath();
    // exists() follows links and reports false for a dangling one, so isSymLink is tested too.
    // Every link is then refused by mayReplace.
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
    // QTemporaryDir creates the folder for its owner only, and it becomes the root of the
    // published tree, so it is widened to FolderMode.
    if (!QFile::setPermissions(staging.path(), FolderMode)) {
        *error = QStringLiteral("cannot set the permissions of %1").arg(staging.path());
        return false;
    }
    TreeWriter writer(staging.path());
    if (!fill(writer, error))
        return false;
    // After an exchange the staging path holds the old tree, which the
    // temporary folder then removes.
    return swapInto(staging.path(), absoluteTarget, error);
}

// The lock only supplies the tree path. The step hook runs after each file, including the
// generation file, which is written last so it appears only once everything before it is written.
// *build is set only on success.
bool buildTree(const TreeLock& lock, ReputationLists& lists,
               const QMap<QString, QByteArray>& resources, QStringList* warnings, TreeBuild* build,
               QString* error, const StepHook& step)
{
    // An empty tree path means tryLock has never succeeded on this lock.
    if (lock.tree().isEmpty()) {
        *error = QStringLiteral("the tree is not locked");
        return false;
    }
    // The generation line is made once, so the file and *build carry the same value.
    const formats::TreeGeneration first = formats::newGenerationLine();
    qint64 files = 0;
    const auto write = [&step](TreeWriter& writer, const QString& path, const QByteArray& body,
                               QString* writeError) {
        if (!writer.write(path, body, writeError))
            return false;
        if (step)
            step();
        return true;
    };
    const bool ok = publishTree(
        lock.tree(),
        [&](TreeWriter& writer, QString* fillError) {
            if (!lists.writeBuckets(
                    [&](const QString& path, const QByteArray& body, QString* writeError) {
                        return write(writer, path, body, writeError);
                    },
                    warnings, fillError))
                return false;
            for (auto it = resources.cbegin(); it != resources.cend(); ++it) {
                if (!write(writer, it.key(), it.value(), fillError))
                    return false;
            }
            if (!write(writer, QString::fromLatin1(formats::GenerationFileName),
                       formats::generationBody(first), fillError))
                return false;
            // The count includes the resources and the generation file, as well as the buckets.
            files = writer.filesWritten();
            return true;
        },
        error);
    if (ok)
        *build = TreeBuild{first, files};
    return ok;
}

// ---- The lock and what stopped runs leave -----------------------------------

TreeLock::~TreeLock()
{
    // Removed while still held: whoever opened the file meanwhile finds,
    // once it has the lock, that its file is no longer the one of that name
    // and takes the lock again on a new one.
    if (m_fd.valid())
        ::unlink(m_file.constData());
}

// Calling it again for the same tree while holding the lock succeeds, but a different tree is
// refused. The lock file sits beside the tree, never inside it, so it is unaffected when swapInto
// exchanges the tree.
bool TreeLock::tryLock(const QString& tree, QString* error)
{
    const QString absolute = QFileInfo(tree).absoluteFilePath();
    if (m_fd.valid() && absolute == m_tree)
        return true;
    if (m_fd.valid()) {
        *error = QStringLiteral("already holding the lock of %1").arg(m_tree);
        return false;
    }
    const QString file = absolute + QStringLiteral(".lock");
    const QByteArray name = QFile::encodeName(file);
    // A lock file removed by the holder that ends between our open and our
    // flock is a file nobody else will look at: try again on the new one.
    for (int attempt = 0; attempt < 100; ++attempt) {
        platform::FileLockFailure failure;
        platform::Descriptor fd = platform::takeFileLock(name, &failure);
        if (!fd.valid()) {
            switch (failure) {
            case platform::FileLockFailure::Open:
                *error = QStringLiteral("cannot open the lock file %1: %2").arg(file, errnoText());
                break;
            case platform::FileLockFailure::NotRegular:
                *error = QStringLiteral("the lock file %1 is not a regular file").arg(file);
                break;
            case platform::FileLockFailure::Held:
                *error = QStringLiteral("another build or update of %1 is running (it holds "
                                        "%2); try again when it has ended")
                             .arg(absolute, file);
                break;
            case platform::FileLockFailure::Lock:
                *error = QStringLiteral("cannot lock %1: %2").arg(file, errnoText());
                break;
            }
            return false;
        }
        // A lock taken on an unlinked file guards nothing. The device and inode of the held
        // descriptor are compared with what the name now refers to, and on a mismatch, or if the
        // name is gone, the loop tries again, up to 100 times.
        struct stat held;
        if (::fstat(fd.get(), &held) != 0) {
            *error = QStringLiteral("cannot lock %1: %2").arg(file, errnoText());
            return false;
        }
        struct stat named;
        if (::lstat(name.constData(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            m_tree = absolute;
            m_file = name;
            m_fd = std::move(fd);
            return true;
        }
    }
    *error = QStringLiteral("cannot lock %1: it keeps being replaced").arg(file);
    return false;
}

// Runs only while the lock is held, so no live build can own these folders. QDir's "?" matches any
// character, so the six-character tail is checked again. For example, "tree.new-a1B2c3" is
// removed, but "tree.new-a1-2c3" is skipped.
QStringList TreeLock::removeLeftovers()
{
    QStringList removed;
    if (!m_fd.valid())
        return removed;
    const QFileInfo treeInfo(m_tree);
    const QString base = treeInfo.fileName();
    // A symbolic link at the tree's name counts as a tree in place, so any ".old-" folders are
    // then removed.
    const bool treeInPlace = treeInfo.exists() || treeInfo.isSymLink();
    const QDir parent = treeInfo.absoluteDir();
    // The names QTemporaryDir makes from our templates: six letters or digits.
    const QStringList entries = parent.entryList(
        {base + QStringLiteral(".spool-??????"), base + QStringLiteral(".new-??????"),
         base + QStringLiteral(".old-??????")},
        QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString& name : entries) {
        const QString tail = name.right(6);
        if (!std::all_of(tail.begin(), tail.end(), [](QChar c) {
                return c.isDigit() || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
            }))
            continue;
        // An old tree moved aside is the only copy while the tree itself is
        // missing (a build stopped between its two renames): kept then.
        if (name.startsWith(base + QStringLiteral(".old-")) && !treeInPlace)
            continue;
        const QString path = parent.filePath(name);
        struct stat st;
        // lstat is used so that a name replaced by a link or a file after the listing is left
        // alone. Only the folders actually deleted are returned, and failures are dropped
        // silently.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (QDir(path).removeRecursively())
            removed.append(path);
    }
    return removed;
}

// ---- Updates in place -------------------------------------------------------

} // namespace reputation
