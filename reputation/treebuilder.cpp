#include "reputation/treebuilder.h"

#include "reputation/digestlists.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Writes a new file (it must not exist) readable by all: a tree holds a
// million of them, so this is plain system calls.
bool writeNewFile(const QString& path, const QByteArray& body, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, errnoText());
        return false;
    }
    bool ok = ::fchmod(fd, 0644) == 0;
    for (qsizetype done = 0; ok && done < body.size();) {
        const ssize_t wrote =
            ::write(fd, body.constData() + done, static_cast<size_t>(body.size() - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        ok = wrote > 0;
        done += wrote > 0 ? wrote : 0;
    }
    if (!ok) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, errnoText());
        ::close(fd);
        ::unlink(name.constData());
        return false;
    }
    if (::close(fd) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, errnoText());
        ::unlink(name.constData());
        return false;
    }
    return true;
}

// Replaces the file at `path` with `body` in one rename: a reader opens
// either the old file or the new one.
bool replaceFile(const QString& path, const QByteArray& body, QString* error)
{
    const QString temporary =
        path + QStringLiteral(".tmp-%1").arg(QRandomGenerator::system()->generate64(), 16, 16,
                                             QLatin1Char('0'));
    if (!writeNewFile(temporary, body, error))
        return false;
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) !=
        0) {
        *error = QStringLiteral("cannot replace %1: %2").arg(path, errnoText());
        ::unlink(QFile::encodeName(temporary).constData());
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

bool publishTree(const QString& target, const std::function<bool(TreeWriter&, QString*)>& fill,
                 QString* error)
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
    TreeWriter writer(staging.path());
    if (!fill(writer, error))
        return false;
    // After an exchange the staging path holds the old tree, which the
    // temporary folder then removes.
    return swapInto(staging.path(), absoluteTarget, error);
}

bool buildTree(const QString& target, ReputationLists& lists,
               const QMap<QString, QByteArray>& resources, QStringList* warnings, TreeBuild* build,
               QString* error)
{
    const formats::TreeGeneration first = formats::newGenerationLine();
    qint64 files = 0;
    const bool ok = publishTree(
        target,
        [&](TreeWriter& writer, QString* fillError) {
            if (!lists.writeBuckets(
                    [&writer](const QString& path, const QByteArray& body, QString* writeError) {
                        return writer.write(path, body, writeError);
                    },
                    warnings, fillError))
                return false;
            for (auto it = resources.cbegin(); it != resources.cend(); ++it) {
                if (!writer.write(it.key(), it.value(), fillError))
                    return false;
            }
            if (!writer.write(QString::fromLatin1(formats::GenerationFileName),
                              formats::generationBody(first), fillError))
                return false;
            files = writer.filesWritten();
            return true;
        },
        error);
    if (ok)
        *build = TreeBuild{first, files};
    return ok;
}

namespace {

// The lines of a bucket body by tail, each with what follows its tail (a
// blacklist line's name). Lines too short to hold a tail (the probe
// bucket's lone line feed) are dropped.
QMap<QByteArray, QByteArray> bucketLines(const QByteArray& body)
{
    QMap<QByteArray, QByteArray> lines;
    qsizetype from = 0;
    while (from < body.size()) {
        qsizetype end = body.indexOf('\n', from);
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

bool readBucket(const QString& path, QByteArray* body, QString* error)
{
    body->clear();
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    if (!isRegularFile(info)) {
        *error = QStringLiteral("%1 is not a regular file; not changing it").arg(path);
        return false;
    }
    return readWhole(path, body, error);
}

} // namespace

bool updateTree(const QString& tree, ReputationLists& lists, QStringList* warnings,
                TreeUpdate* update, QString* error)
{
    const QString root = QFileInfo(tree).absoluteFilePath();
    const QFileInfo rootInfo(root);
    if (rootInfo.isSymLink() || !rootInfo.isDir() ||
        !isRegularFile(QFileInfo(root + QStringLiteral("/blacklist/0/0000")))) {
        *error = QStringLiteral("%1 holds no reputation tree (no blacklist/0/0000); build one "
                                "first")
                     .arg(tree);
        return false;
    }
    const int lockFd =
        ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        *error = lockFd < 0 ? QStringLiteral("cannot open %1: %2").arg(root, errnoText())
                            : QStringLiteral("another update of %1 is running").arg(root);
        if (lockFd >= 0)
            ::close(lockFd);
        return false;
    }
    const auto unlock = qScopeGuard([lockFd] { ::close(lockFd); });

    const QString generationPath = root + u'/' + QString::fromLatin1(formats::GenerationFileName);
    QByteArray generationText;
    if (!readBucket(generationPath, &generationText, error))
        return false;
    const std::optional<formats::TreeGeneration> current = formats::parseGeneration(generationText);
    if (!current && QFileInfo::exists(generationPath)) {
        warnings->append(QStringLiteral("%1 is no generation; the tree starts a new line of "
                                        "generations")
                             .arg(generationPath));
    }
    const formats::TreeGeneration next =
        current ? formats::nextGeneration(*current) : formats::newGenerationLine();

    QList<QByteArray> changed;
    const auto applySide = [&](const QByteArray& side, const QByteArray& bucket,
                               const QList<BucketEntry>& removals,
                               const QList<BucketEntry>& additions, QString* sideError) {
        if (removals.isEmpty() && additions.isEmpty())
            return true;
        const QByteArray relative = side + '/' + bucket;
        const QString path = root + u'/' + QString::fromLatin1(relative);
        QByteArray before;
        if (!readBucket(path, &before, sideError))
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
        for (auto it = lines.cbegin(); it != lines.cend(); ++it)
            after += it.key() + it.value() + '\n';
        const bool probe = relative == "blacklist/0/0000";
        if (probe && after.isEmpty())
            after = QByteArrayLiteral("\n");
        if (after == before)
            return true;
        if (after.isEmpty()) {
            if (::unlink(QFile::encodeName(path).constData()) != 0) {
                *sideError = QStringLiteral("cannot remove %1: %2").arg(path, errnoText());
                return false;
            }
        } else {
            if (!makeFolders(root, QString::fromLatin1(side + '/' + bucket.left(1)), sideError) ||
                !replaceFile(path, after, sideError))
                return false;
        }
        changed.append(relative);
        return true;
    };
    const bool applied = lists.forEachBucket(
        [&](BucketBatch& batch, QString* batchError) {
            return applySide("whitelist", batch.bucket, batch.removeGood, batch.good, batchError) &&
                   applySide("blacklist", batch.bucket, batch.removeBad, batch.bad, batchError);
        },
        warnings, error);

    // What changed is recorded even after a failure, so no client keeps an
    // answer the tree no longer gives.
    QString recordError;
    if (next.number > 1 &&
        (!makeFolders(root,
                      QString::fromLatin1(formats::ChangesFolderName) + u'/' +
                          QString::fromLatin1(next.line),
                      &recordError) ||
         !replaceFile(root + u'/' + QString::fromLatin1(formats::changeListPath(next)),
                      formats::changeListBody(changed), &recordError))) {
        *error = applied ? recordError : *error + QStringLiteral("; ") + recordError;
        return false;
    }
    if (!replaceFile(generationPath, formats::generationBody(next), &recordError)) {
        *error = applied ? recordError : *error + QStringLiteral("; ") + recordError;
        return false;
    }
    update->generation = next;
    update->changed = changed;
    return applied;
}

} // namespace reputation
