/*
 * Builds and updates a reputation tree on disk: a folder of bucket files, resource files, a
 * generation file and, for updates, change lists that clients read while the tree changes. A full
 * build collects resources, fills a staging folder beside the target through TreeWriter and swaps
 * it in by one exchange or two renames, so readers see the old tree or the new one whole. An
 * in-place update works through a descriptor on the open tree. It stages new bucket bodies in a
 * hidden folder, writes and syncs the change list, renames the buckets in, and writes the
 * generation file last. Both need a TreeLock taken by tryLock on a ".lock" file beside the tree;
 * removeLeftovers and the start of each update clear what stopped runs left.
 */
#include "reputation/treebuilder.h"

#include "formats/servertree.h"
#include "platform/suitelock.h"
#include "reputation/digestlists.h"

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

// Owner read-write and everyone else read-only; folders add execute for all so that they can be
// entered and listed.
constexpr QFile::Permissions FileMode =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
constexpr QFile::Permissions FolderMode =
    FileMode | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;

// True for a non-empty name made only of 0-9 and A-F; lower-case letters fail, so "1a" is refused
// while "1A" passes.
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

// True for a non-empty name of ASCII digits only; a sign or a space fails, so "-1" and "" are both
// refused.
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

// Reads the whole file into *bytes; a failed open and a read error after readAll both put a
// message in *error and return false.
bool readWhole(const QString& path, QByteArray* bytes, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    *bytes = file.readAll();
    // readAll alone cannot tell an empty file from a failed read, so the device error is checked
    // afterwards.
    if (file.error() != QFile::NoError) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// Links are refused even when they point to a file, so collection skips them like any other odd
// entry.
bool isRegularFile(const QFileInfo& info)
{
    return info.isFile() && !info.isSymLink();
}

// Adds each regular file of sourceDir/folder whose name validName accepts to *files, under the key
// "folder/name". A missing folder adds nothing and succeeds. A non-folder or link, an odd entry or
// a refused name only adds a warning. An unreadable folder or file fails the whole collection.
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
    // entryInfoList gives an empty list both for an empty folder and for one it could not read;
    // only the latter is an error.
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
        // Keys are relative paths, so the QMap keeps them sorted by path, and a later insert of
        // the same key replaces the body.
        files->insert(relative, body);
    }
    return true;
}

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Writes a new file (it must not exist) readable by all: a tree holds a
// million of them, so this is plain system calls.
bool writeNewFile(const QString& path, const QByteArray& body, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL makes an existing file an error instead of overwriting it; the 0644 here is filtered
    // by the umask, hence the fchmod after.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, errnoText());
        return false;
    }
    bool ok = ::fchmod(fd, 0644) == 0;
    // write may store fewer bytes than asked, so the loop advances by what was written, and EINTR
    // retries without counting. A zero-byte write ends the loop as a failure.
    for (qsizetype done = 0; ok && done < body.size();) {
        const ssize_t wrote =
            ::write(fd, body.constData() + done, static_cast<size_t>(body.size() - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        ok = wrote > 0;
        done += wrote > 0 ? wrote : 0;
    }
    // A partly written file is unlinked, so a retry is not refused by O_EXCL.
    if (!ok) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, errnoText());
        ::close(fd);
        ::unlink(name.constData());
        return false;
    }
    // close can report a delayed write error, so its result is checked and the file is removed on
    // failure too.
    if (::close(fd) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, errnoText());
        ::unlink(name.constData());
        return false;
    }
    return true;
}

// Creates each missing folder of relativeFolder below root one part at a time, so "a/b" makes
// root/a and then root/a/b. Parts that already are folders are passed over, and each new one gets
// FolderMode whatever the umask.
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
    // A link is refused rather than followed, because the later rename would replace the link
    // itself and not the folder behind it.
    if (info.isSymLink()) {
        *error = QStringLiteral("%1 is a symbolic link; give the folder it points to").arg(target);
        return false;
    }
    if (!info.isDir()) {
        *error = QStringLiteral("%1 exists and is not a folder").arg(target);
        return false;
    }
    const QDir dir(target);
    // An empty folder, hidden entries counted, has nothing to lose.
    if (dir.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        return true;
    // The probe file marks a tree this tool wrote, and it must be a regular file, not a link.
    const QString probePath = QString::fromLatin1(formats::ProbePath);
    const QFileInfo probe(target + u'/' + probePath);
    if (isRegularFile(probe))
        return true;
    *error = QStringLiteral("%1 is not empty and holds no reputation tree "
                            "(no %2); not replacing it")
                 .arg(target, probePath);
    return false;
}

// Puts staging in place of target by path renames, so both must be on one filesystem; publishTree
// creates staging beside target for that.
bool swapInto(const QString& staging, const QString& target, QString* error)
{
    const QByteArray from = QFile::encodeName(staging);
    const QByteArray to = QFile::encodeName(target);
    // With no target, a plain rename suffices.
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
    // EINVAL and ENOSYS are taken to mean the exchange is unavailable here; any other error stops
    // with the target untouched.
    if (errno != EINVAL && errno != ENOSYS) {
        *error = QStringLiteral("cannot swap the new tree into %1: %2")
                     .arg(target, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Filesystems without the exchange get two renames; the target is
    // missing for a moment in between, never half-written.
    QTemporaryDir aside(target + QStringLiteral(".old-XXXXXX"));
    // QTemporaryDir creates an empty folder with a unique name, and renaming the target onto it
    // works because rename may replace an empty folder.
    if (!aside.isValid()) {
        *error = QStringLiteral("cannot make room beside %1: %2").arg(target, aside.errorString());
        return false;
    }
    // Removed by hand below: after a failed second rename it holds the only
    // copy of the old tree.
    aside.setAutoRemove(false);
    const QByteArray asidePath = QFile::encodeName(aside.path());
    // The target was not moved, so only the empty aside folder is removed.
    if (::rename(to.constData(), asidePath.constData()) != 0) {
        *error = QStringLiteral("cannot move %1 aside: %2")
                     .arg(target, QString::fromLocal8Bit(std::strerror(errno)));
        QDir().rmdir(aside.path());
        return false;
    }
    // If this rename fails, the old tree is moved back. If that fails too, aside keeps the old
    // tree, and removeLeftovers leaves ".old-" folders alone while the tree is missing.
    if (::rename(from.constData(), to.constData()) != 0) {
        *error = QStringLiteral("cannot move the new tree to %1: %2")
                     .arg(target, QString::fromLocal8Bit(std::strerror(errno)));
        ::rename(asidePath.constData(), to.constData());
        return false;
    }
    // The old tree is deleted only once the new one is in place.
    QDir(aside.path()).removeRecursively();
    return true;
}

} // namespace

// Gathers the files a tree serves besides its buckets: the optional install list at the top of
// sourceDir and the files of the API and ports folders, keyed by their path relative to sourceDir.
// Only a missing sourceDir or a read failure returns false; anything skipped becomes a warning.
bool collectResources(const QString& sourceDir, QMap<QString, QByteArray>* files,
                      QStringList* warnings, QString* error)
{
    const QFileInfo source(sourceDir);
    if (!source.isDir()) {
        *error = QStringLiteral("the resource folder %1 does not exist").arg(sourceDir);
        return false;
    }
    const QString installationName = QString::fromLatin1(formats::InstallListPath);
    const QFileInfo installation(sourceDir + u'/' + installationName);
    // A missing install list is not an error, and the tree is built without it.
    if (installation.exists()) {
        if (!isRegularFile(installation)) {
            warnings->append(installation.filePath() +
                             QStringLiteral(": not a regular file: skipped"));
        } else {
            QByteArray body;
            if (!readWhole(installation.filePath(), &body, error))
                return false;
            files->insert(installationName, body);
        }
    }
    // The scanner asks for "API/" and the code in upper-case hexadecimal, and
    // for "ports/" and the port in decimal; other names would never be asked for.
    const auto apiName = [](const QString& name) {
        // The list file is accepted by its exact name, alongside the hexadecimal codes.
        return name == QLatin1String(formats::ApiListFileName) || isUpperHex(name);
    };
    if (!collectFolder(sourceDir, QString::fromLatin1(formats::ApiFolderName), apiName,
                       QStringLiteral("neither main.db nor a code in upper-case hexadecimal"),
                       files, warnings, error))
        return false;
    // If the ports folder fails, the API files already collected stay in *files, and the caller
    // gets false.
    return collectFolder(sourceDir, QString::fromLatin1(formats::PortsFolderName), isDecimal,
                         QStringLiteral("not a port number"), files, warnings, error);
}

// Writes one file at the relative path below m_root, creating its folders on first use. m_folders
// remembers the folders made, so many files in one folder cost a single makeFolders call. A path
// with no '/' past its first character makes no folder. writeNewFile refuses existing files, so
// each path may be written once, and m_files counts the files written.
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

// Publishes the given files as a whole tree, writing them in the map's key order.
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

// Publishes a tree filled by fill. It checks that an existing target may be replaced, makes the
// parent folder, fills a fresh staging folder beside the target and swaps it in. If fill fails,
// the target is untouched and the staging folder is removed when it goes out of scope.
bool publishTree(const QString& target, const std::function<bool(TreeWriter&, QString*)>& fill,
                 QString* error)
{
    const QString absoluteTarget = QFileInfo(target).absoluteFilePath();
    // exists() is false for a link whose target is missing, so the link check lets mayReplace see
    // such a link and refuse it.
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
    // The temporary folder is created for its owner only; FolderMode opens it for reading by all
    // before it becomes the tree.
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

// Writes a whole tree from scratch at the locked path: all buckets of lists, then the resources,
// then the generation file of a new line. step is called after each file written, and *build gets
// the generation and the file count only on success.
bool buildTree(const TreeLock& lock, ReputationLists& lists,
               const QMap<QString, QByteArray>& resources, QStringList* warnings, TreeBuild* build,
               QString* error, const StepHook& step)
{
    // An empty tree path means the lock was never taken.
    if (lock.tree().isEmpty()) {
        *error = QStringLiteral("the tree is not locked");
        return false;
    }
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
            // The generation file is written last, after every bucket and resource.
            if (!write(writer, QString::fromLatin1(formats::GenerationFileName),
                       formats::generationBody(first), fillError))
                return false;
            // Read inside fill, because the writer lives only within publishTree.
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

// Takes the lock of tree: an exclusive lock on the file named tree plus ".lock". A second call for
// the tree already held succeeds at once, and a call for another tree fails. Each kind of
// takeFileLock failure becomes its own message; Held means another process has the lock, and the
// caller is told to try later.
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
        struct stat held;
        if (::fstat(fd.get(), &held) != 0) {
            *error = QStringLiteral("cannot lock %1: %2").arg(file, errnoText());
            return false;
        }
        struct stat named;
        // The lock counts only if the name still leads to the inode that was locked. Example: a
        // holder ends and unlinks the file after this process opened it but before it locked it.
        // The lock then lands on an unlinked inode, lstat fails or finds a newer file, and the
        // loop tries again.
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

// Removes the folders named after the tree plus ".spool-", ".new-" or ".old-" and six letters or
// digits that stopped runs left beside it, and returns their paths. It does nothing unless this
// object holds the lock.
QStringList TreeLock::removeLeftovers()
{
    QStringList removed;
    if (!m_fd.valid())
        return removed;
    const QFileInfo treeInfo(m_tree);
    const QString base = treeInfo.fileName();
    // exists() is false for a dangling link, so a link under the tree's name still counts as the
    // tree being in place.
    const bool treeInPlace = treeInfo.exists() || treeInfo.isSymLink();
    const QDir parent = treeInfo.absoluteDir();
    // The names QTemporaryDir makes from our templates: six letters or digits.
    const QStringList entries = parent.entryList(
        {base + QStringLiteral(".spool-??????"), base + QStringLiteral(".new-??????"),
         base + QStringLiteral(".old-??????")},
        QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString& name : entries) {
        // A QDir wildcard '?' matches any character, so the last six are checked again to be ASCII
        // letters or digits.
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
        // lstat rejects a link put under the name after the listing, so nothing is removed through
        // it.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (QDir(path).removeRecursively())
            removed.append(path);
    }
    return removed;
}

// ---- Updates in place -------------------------------------------------------

namespace {

// Hidden folder inside the tree where new bucket bodies wait before being renamed into place;
// removeUpdateLeftovers deletes it at the start of each update.
constexpr char StagingFolderName[] = ".update-staging";
// The name of a bucket's new body in the staging folder, which is flat.
QByteArray stagedName(int slot)
{
    // Each '/' becomes '_', so "a/b" is staged as "a_b" directly in the staging folder.
    return formats::bucketPath(formats::bucketOfSlot(slot)).replace('/', '_');
}

// The lines of a bucket body by tail, each with what follows its tail (a
// blacklist line's name). Lines too short to hold a tail (the probe
// bucket's lone line feed) are dropped.
QMap<QByteArray, QByteArray> bucketLines(const QByteArray& body)
{
    // Lines are keyed by their first TailLength bytes. A later line with an earlier tail replaces
    // it, and the map comes back sorted by tail.
    QMap<QByteArray, QByteArray> lines;
    qsizetype from = 0;
    while (from < body.size()) {
        qsizetype end = body.indexOf('\n', from);
        // A last line without a line feed still counts.
        if (end < 0)
            end = body.size();
        if (end - from >= formats::TailLength) {
            lines.insert(body.mid(from, formats::TailLength),
                         body.mid(from + formats::TailLength, end - from - formats::TailLength));
        }
        from = end + 1;
    }
    return lines;
}

// Reads the regular file `relative` below the folder open on `dirFd`. A
// missing file is empty and not `*exists`; anything but a regular file (a
// link, a FIFO, a folder) is refused without being read.
bool readAt(int dirFd, const QByteArray& relative, const QString& root, QByteArray* body,
            bool* exists, QString* error)
{
    body->clear();
    *exists = false;
    const QString shown = root + u'/' + QString::fromLatin1(relative);
    platform::Descriptor fd(::openat(dirFd, relative.constData(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        // A missing file succeeds with an empty body and *exists false, so a missing bucket reads
        // like an empty one.
        if (errno == ENOENT)
            return true;
        *error = errno == ELOOP
                     ? QStringLiteral("%1 is not a regular file; not changing it").arg(shown)
                     : QStringLiteral("cannot read %1: %2").arg(shown, errnoText());
        return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = QStringLiteral("%1 is not a regular file; not changing it").arg(shown);
        return false;
    }
    *exists = true;
    // Reads in 64 KiB pieces until readSome reports the end of the file.
    char buffer[65536];
    for (;;) {
        const ssize_t got = platform::readSome(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(shown, errnoText());
            return false;
        }
        if (got == 0)
            return true;
        body->append(buffer, got);
    }
}

// Writes `body` as the new file `name` below the folder open on `dirFd`,
// readable by all; with `sync`, on the disk before this returns.
bool writeNewAt(int dirFd, const QByteArray& name, const QByteArray& body, const QString& shown,
                bool sync, QString* error)
{
    // O_EXCL and O_NOFOLLOW refuse an existing name or a link, and fchmod sets 0644 past the
    // umask.
    platform::Descriptor fd(::openat(dirFd, name.constData(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    bool ok = fd.valid() && ::fchmod(fd.get(), 0644) == 0 &&
              platform::writeAll(fd.get(), body.constData(), size_t(body.size())) &&
              (!sync || ::fsync(fd.get()) == 0);
    if (ok) {
        // release hands the descriptor to close, so its result is seen and the Descriptor does not
        // close it again.
        ok = ::close(fd.release()) == 0;
    }
    // On any failure the name is unlinked, so no partial file stays.
    if (!ok) {
        *error = QStringLiteral("cannot write %1: %2").arg(shown, errnoText());
        ::unlinkat(dirFd, name.constData(), 0);
    }
    return ok;
}

// Replaces `relative` below the folder open on `dirFd` in one rename.
bool replaceAt(int dirFd, const QByteArray& relative, const QByteArray& body, const QString& root,
               bool sync, QString* error)
{
    const QString shown = root + u'/' + QString::fromLatin1(relative);
    // The temporary name is the target plus ".tmp-" and 16 lower-case hexadecimal digits of a
    // random 64-bit number, zero-padded. isTemporaryName recognises that form, so a stopped run's
    // leftovers can be swept. Example: for "x" and the number 255, the name is
    // "x.tmp-00000000000000ff".
    const QByteArray temporary =
        relative + QStringLiteral(".tmp-%1")
                       .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'))
                       .toLatin1();
    if (!writeNewAt(dirFd, temporary, body, shown, sync, error))
        return false;
    // renameat within one folder replaces the target at once, so a reader sees either the old body
    // or the new one.
    if (::renameat(dirFd, temporary.constData(), dirFd, relative.constData()) != 0) {
        *error = QStringLiteral("cannot replace %1: %2").arg(shown, errnoText());
        ::unlinkat(dirFd, temporary.constData(), 0);
        return false;
    }
    return true;
}

// Makes the folders of `relativeFolder` below the folder open on `dirFd`.
bool makeFoldersAt(int dirFd, const QByteArray& relativeFolder, const QString& root, QString* error)
{
    QByteArray path;
    for (const QByteArray& part : relativeFolder.split('/')) {
        if (part.isEmpty())
            continue;
        path += (path.isEmpty() ? QByteArray() : QByteArray("/")) + part;
        // A new folder gets 0755 past the umask. An existing name is accepted only if it is a real
        // folder, not a link to one.
        if (::mkdirat(dirFd, path.constData(), 0755) == 0) {
            ::fchmodat(dirFd, path.constData(), 0755, 0);
            continue;
        }
        struct stat st;
        if (errno != EEXIST || ::fstatat(dirFd, path.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode)) {
            *error = QStringLiteral("cannot create the folder %1/%2")
                         .arg(root, QString::fromLatin1(path));
            return false;
        }
    }
    return true;
}

// The entries of the folder `relative` below `dirFd` for which `remove`
// says so are unlinked (not folders); the folder itself too with
// `removeFolder`, when that leaves it empty.
void sweepAt(int dirFd, const QByteArray& relative, const std::function<bool(const char*)>& remove,
             bool removeFolder)
{
    // With O_NOFOLLOW, a link in place of the folder is left alone; a missing or unopenable folder
    // is skipped without error.
    const int folderFd =
        ::openat(dirFd, relative.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0)
        return;
    DIR* dir = ::fdopendir(folderFd);
    if (!dir) {
        ::close(folderFd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        // unlinkat without AT_REMOVEDIR fails on subfolders, so they stay.
        if (remove(entry->d_name))
            ::unlinkat(folderFd, entry->d_name, 0);
    }
    ::closedir(dir);
    // AT_REMOVEDIR fails while anything remains, so a folder that still holds a subfolder is kept.
    if (removeFolder)
        ::unlinkat(dirFd, relative.constData(), AT_REMOVEDIR);
}

// Whether `name` is a temporary file of replaceAt(): "X.tmp-" and 16
// lower-case hexadecimal digits.
bool isTemporaryName(const char* name)
{
    // Example: "a.tmp-0123456789abcdef" is 22 characters; its last 21 are ".tmp-" and the 16
    // digits, and at least one character must come before them.
    const size_t length = std::strlen(name);
    constexpr size_t Suffix = 5 + 16;
    if (length <= Suffix || std::strncmp(name + length - Suffix, ".tmp-", 5) != 0)
        return false;
    return std::all_of(name + length - 16, name + length,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What updates that were stopped left in the tree: the staging folder and
// the temporary files of replaced files (of buckets too, which updates
// wrote that way before they staged them).
void removeUpdateLeftovers(int treeFd)
{
    // The staging folder goes first, with all its files.
    sweepAt(
        treeFd, StagingFolderName, [](const char*) { return true; }, true);
    sweepAt(treeFd, ".", isTemporaryName, false);
    // Each list has a folder per upper-case hexadecimal digit, and temporary files of replaced
    // buckets may sit in any of them.
    for (const formats::ServerList list :
         {formats::ServerList::Whitelist, formats::ServerList::Blacklist}) {
        for (const char digit : QByteArrayView(formats::UpperHexDigits))
            sweepAt(treeFd, formats::listFolderName(list) + '/' + digit, isTemporaryName, false);
    }
    const int changesFd = ::openat(treeFd, formats::ChangesFolderName,
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (changesFd < 0)
        return;
    // The subfolder names are gathered first, so the listing is closed before each one is swept;
    // hidden entries are passed over.
    QList<QByteArray> lines;
    if (DIR* dir = ::fdopendir(changesFd)) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.')
                lines.append(entry->d_name);
        }
        ::closedir(dir);
    } else {
        ::close(changesFd);
    }
    for (const QByteArray& line : std::as_const(lines))
        sweepAt(treeFd, formats::ChangesFolderName + ('/' + line), isTemporaryName, false);
}

// Whether the tree's name still leads to the folder open on `treeFd` and
// its generation file still says `generationText`: a tree swapped in under
// the name, or moved on by another writer, is not the one this update read.
bool stillTheTree(const QString& root, int treeFd, const QByteArray& generationText, QString* error)
{
    // Opens the tree's name afresh and compares device and inode with the descriptor this update
    // has used all along; with O_NOFOLLOW, a link now under the name fails. The generation file
    // must then equal, byte for byte, the text read at the start.
    struct stat opened;
    struct stat named;
    const platform::Descriptor fd(::open(QFile::encodeName(root).constData(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (::fstat(treeFd, &opened) != 0 || !fd.valid() || ::fstat(fd.get(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        *error = QStringLiteral("the tree %1 was replaced while this update ran (by a full "
                                "build?); the update was not published: run it again")
                     .arg(root);
        return false;
    }
    QByteArray now;
    bool exists = false;
    QString readError;
    // A failed read counts as a changed generation.
    if (!readAt(treeFd, formats::GenerationFileName, root, &now, &exists, &readError) ||
        now != generationText) {
        *error = QStringLiteral("the generation of %1 changed while this update ran; the update "
                                "was not published: run it again")
                     .arg(root);
        return false;
    }
    return true;
}

} // namespace

// Applies the pending changes of lists to the locked tree in place. It removes leftovers, reads
// the generation and stages every changed bucket. After checking the tree is unchanged, it writes
// and syncs the next generation's change list and moves the buckets in. After a second check, it
// writes the generation file. A stop part way leaves the previous generation file, with buckets
// old or new.
bool updateTree(const TreeLock& lock, ReputationLists& lists, QStringList* warnings,
                TreeUpdate* update, QString* error, const StepHook& step)
{
    const QString root = lock.tree();
    if (root.isEmpty()) {
        *error = QStringLiteral("the tree is not locked");
        return false;
    }
    // All further reads and writes go through this descriptor, so a tree swapped in under the name
    // later is not written into; stillTheTree detects such a swap.
    const platform::Descriptor tree(::open(QFile::encodeName(root).constData(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat probe;
    // A regular probe file is what shows that a tree is here.
    if (!tree.valid() ||
        ::fstatat(tree.get(), formats::ProbePath, &probe, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(probe.st_mode)) {
        *error = QStringLiteral("%1 holds no reputation tree (no %2); build one first")
                     .arg(root, QString::fromLatin1(formats::ProbePath));
        return false;
    }
    const int treeFd = tree.get();
    // Leftovers are removed before anything else, so the staging folder can be created fresh
    // below.
    removeUpdateLeftovers(treeFd);

    QByteArray generationText;
    bool generationExists = false;
    if (!readAt(treeFd, formats::GenerationFileName, root, &generationText, &generationExists,
                error))
        return false;
    const std::optional<formats::TreeGeneration> current = formats::parseGeneration(generationText);
    // A missing generation file starts a new line without a warning; one that exists but does not
    // parse adds a warning.
    if (!current && generationExists) {
        warnings->append(QStringLiteral("%1/%2 is no generation; the tree starts a new line of "
                                        "generations")
                             .arg(root, QString::fromLatin1(formats::GenerationFileName)));
    }
    formats::TreeGeneration next =
        current ? formats::nextGeneration(*current) : formats::newGenerationLine();

    // What this update does to each bucket, and the buckets its change
    // list names: those and the ones an earlier update that was stopped
    // named in the same list (it may have changed them).
    enum Action : quint8
    {
        Keep,
        Replace,
        Remove
    };
    std::vector<quint8> actions(formats::BucketSlotCount, Keep);
    std::vector<bool> named(formats::BucketSlotCount, false);
    // A change list for next exists already when an earlier update got that far and then stopped
    // before writing the generation. Its buckets are merged into this update's list. Example: it
    // named A and B, and this run changes B and C, so the new list names A, B and C.
    if (next.number > 1) {
        QByteArray earlier;
        bool exists = false;
        if (!readAt(treeFd, formats::changeListPath(next), root, &earlier, &exists, error))
            return false;
        const std::optional<QList<QByteArray>> paths =
            exists ? formats::parseChangeList(earlier) : std::nullopt;
        if (paths) {
            for (const QByteArray& path : *paths) {
                if (const std::optional<formats::ServerBucket> bucket =
                        formats::parseBucketPath(path))
                    named[size_t(formats::bucketSlot(*bucket))] = true;
            }
        } else if (exists) {
            // Which buckets it changed cannot be told: clients must drop all.
            warnings->append(QStringLiteral("%1/%2 is not a whole change list; the tree starts a "
                                            "new line of generations")
                                 .arg(root, QString::fromLatin1(formats::changeListPath(next))));
            next = formats::newGenerationLine();
        }
    }

    // The new bodies, staged where no client asks for them.
    if (::mkdirat(treeFd, StagingFolderName, 0755) != 0) {
        *error = QStringLiteral("cannot create the folder %1/%2: %3")
                     .arg(root, QString::fromLatin1(StagingFolderName), errnoText());
        return false;
    }
    // Every return from here on deletes the staging folder; after success the staged files have
    // all been renamed out, so only the empty folder goes.
    const auto dropStaging = qScopeGuard([treeFd] {
        sweepAt(
            treeFd, StagingFolderName, [](const char*) { return true; }, true);
    });
    const platform::Descriptor staging(
        ::openat(treeFd, StagingFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging.valid()) {
        *error = QStringLiteral("cannot open the folder %1/%2: %3")
                     .arg(root, QString::fromLatin1(StagingFolderName), errnoText());
        return false;
    }
    // Stages one list's side of one bucket. It reads the current body, drops removed tails, adds
    // new ones, counts each in the list's summary and stages the result. Example: a body with T1
    // and T2, removals T2 and T3, and additions T1 and T4. That gives digestsUsed 2 (T2, T4), one
    // "not in the tree" (T3), one duplicate (T1) and the body T1, T4.
    const auto stageSide = [&](formats::ServerList list, const QByteArray& bucketText,
                               const QList<BucketEntry>& removals,
                               const QList<BucketEntry>& additions, QString* sideError) {
        // With no changes for this side, its bucket is not even read.
        if (removals.isEmpty() && additions.isEmpty())
            return true;
        const formats::ServerBucket bucket{list, formats::bucketTextNumber(bucketText)};
        // bucketTextNumber gives a negative number for text that names no bucket.
        if (bucket.bucket < 0) {
            *sideError = QStringLiteral("no bucket: %1").arg(QString::fromLatin1(bucketText));
            return false;
        }
        const int index = formats::bucketSlot(bucket);
        const QByteArray relative = formats::bucketPath(bucket);
        QByteArray before;
        bool exists = false;
        if (!readAt(treeFd, relative, root, &before, &exists, sideError))
            return false;
        QMap<QByteArray, QByteArray> lines = bucketLines(before);
        for (const BucketEntry& entry : removals) {
            if (lines.remove(entry.tail) > 0)
                ++lists.summary(entry.list).digestsUsed;
            else
                ++lists.summary(entry.list).passedOver[QStringLiteral("not in the tree")];
        }
        for (const BucketEntry& entry : additions) {
            if (lines.contains(entry.tail)) {
                ++lists.summary(entry.list).duplicates;
                continue;
            }
            lines.insert(entry.tail, entry.name);
            ++lists.summary(entry.list).digestsUsed;
        }
        QByteArray after;
        // Lines are written back in tail order, each with its line feed.
        for (auto it = lines.cbegin(); it != lines.cend(); ++it)
            after += it.key() + it.value() + '\n';
        // An emptied probe bucket gets ProbeBody instead, so the probe file that marks the tree
        // stays.
        if (bucket == formats::ProbeBucket && after.isEmpty())
            after = formats::ProbeBody;
        // An unchanged body leaves the action at Keep and the bucket unnamed.
        if (after == before)
            return true;
        // An emptied bucket is not staged; its file is unlinked when the buckets are applied.
        if (!after.isEmpty() &&
            !writeNewAt(staging.get(), stagedName(index), after,
                        root + u'/' + QString::fromLatin1(relative), false, sideError))
            return false;
        actions[size_t(index)] = after.isEmpty() ? Remove : Replace;
        named[size_t(index)] = true;
        return true;
    };
    // A batch's whitelist side is staged before its blacklist side, and the first failure ends the
    // update with nothing published.
    if (!lists.forEachBucket(
            [&](BucketBatch& batch, QString* batchError) {
                return stageSide(formats::ServerList::Whitelist, batch.bucket, batch.removeGood,
                                 batch.good, batchError) &&
                       stageSide(formats::ServerList::Blacklist, batch.bucket, batch.removeBad,
                                 batch.bad, batchError);
            },
            warnings, error))
        return false;

    // Slots are taken in ascending order, so the change list comes out in slot order.
    QList<QByteArray> changed;
    for (int index = 0; index < formats::BucketSlotCount; ++index) {
        if (named[size_t(index)])
            changed.append(formats::bucketPath(formats::bucketOfSlot(index)));
    }

    // The change list goes to the disk before any bucket changes, so that
    // neither a stop nor a power cut can leave a changed bucket unnamed.
    if (!stillTheTree(root, treeFd, generationText, error))
        return false;
    // The change list's folder is fsynced after the replace, so the rename itself survives a power
    // cut.
    if (next.number > 1) {
        const QByteArray listPath = formats::changeListPath(next);
        const QByteArray folder = listPath.left(listPath.lastIndexOf('/'));
        if (!makeFoldersAt(treeFd, folder, root, error) ||
            !replaceAt(treeFd, listPath, formats::changeListBody(changed), root, true, error))
            return false;
        const platform::Descriptor folderFd(
            ::openat(treeFd, folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folderFd.valid() || ::fsync(folderFd.get()) != 0) {
            *error = QStringLiteral("cannot write %1/%2: %3")
                         .arg(root, QString::fromLatin1(folder), errnoText());
            return false;
        }
    }

    // The folders of the buckets ("whitelist/0"), made once each if missing.
    std::vector<bool> folderMade(32, false);
    for (int index = 0; index < formats::BucketSlotCount; ++index) {
        if (actions[size_t(index)] == Keep)
            continue;
        const QByteArray relative = formats::bucketPath(formats::bucketOfSlot(index));
        const QString shown = root + u'/' + QString::fromLatin1(relative);
        if (actions[size_t(index)] == Remove) {
            // A bucket that is already missing counts as removed.
            if (::unlinkat(treeFd, relative.constData(), 0) != 0 && errno != ENOENT) {
                *error = QStringLiteral("cannot remove %1: %2").arg(shown, errnoText());
                return false;
            }
        } else {
            // Slots that share a folder map to the same entry here, so makeFoldersAt runs at most
            // once per folder in this loop.
            const size_t folder = size_t(index / (formats::BucketCount / 16));
            if (!folderMade[folder]) {
                if (!makeFoldersAt(treeFd, relative.left(relative.lastIndexOf('/')), root, error))
                    return false;
                folderMade[folder] = true;
            }
            // The staged body replaces the bucket in one rename, and staging sits inside the tree,
            // so both are on one filesystem.
            if (::renameat(staging.get(), stagedName(index).constData(), treeFd,
                           relative.constData()) != 0) {
                *error = QStringLiteral("cannot replace %1: %2").arg(shown, errnoText());
                return false;
            }
        }
        // step is called once per bucket replaced or removed.
        if (step)
            step();
    }

    // The generation file is written only after every bucket is in place, and after a second check
    // that no other writer has moved the tree on.
    if (!stillTheTree(root, treeFd, generationText, error) ||
        !replaceAt(treeFd, formats::GenerationFileName, formats::generationBody(next), root, false,
                   error))
        return false;
    // changed holds every bucket path in the change list, those carried over from a stopped update
    // included.
    update->generation = next;
    update->changed = changed;
    return true;
}

} // namespace reputation
