// Updating a tree in place: the buckets a list changes are staged in the
// tree, named in the change list of the next generation (on the disk before
// any bucket moves), moved into place one by one, and the generation file
// written last, so that a client always finds every changed bucket named.

#include "formats/generation.h"
#include "formats/servertree.h"
#include "platform/io.h"
#include "reputation/lists/digestlists.h"
#include "reputation/tree/treebuilder.h"

#include <QFile>
#include <QScopeGuard>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace reputation {

namespace {

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

constexpr char StagingFolderName[] = ".update-staging";
// What replaceAt() puts between a file's name and the random digits of its
// temporary.
constexpr char TemporaryInfix[] = ".tmp-";

// A bucket resource as a number (formats::bucketSlot()); -1 for a text that
// names no bucket.
int bucketIndex(bool whitelist, const QByteArray& bucket)
{
    const int number = formats::bucketTextNumber(bucket);
    if (number < 0)
        return -1;
    return formats::bucketSlot(
        {whitelist ? formats::ServerList::Whitelist : formats::ServerList::Blacklist, number});
}

QByteArray bucketPath(int index)
{
    return formats::bucketPath(formats::bucketOfSlot(index));
}

// The name of a bucket's new body in the staging folder, which is flat.
QByteArray stagedName(int index)
{
    return bucketPath(index).replace('/', '_');
}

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
    platform::Descriptor fd(::openat(dirFd, name.constData(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    bool ok = fd.valid() && ::fchmod(fd.get(), 0644) == 0 &&
              platform::writeAll(fd.get(), body.constData(), size_t(body.size())) &&
              (!sync || ::fsync(fd.get()) == 0);
    if (ok) {
        ok = ::close(fd.release()) == 0;
    }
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
    // Without `sync` the data is not flushed: the caller orders its writes
    // so that a crash cannot leave a file naming what is not on disk.
    const platform::SyncFunction noSync = [](int) { return true; };
    platform::AtomicFile file;
    if (!file.create(dirFd, relative, relative + TemporaryInfix, 0644) ||
        ::fchmod(file.fd(), 0644) != 0 ||
        !file.write(body.constData(), static_cast<std::size_t>(body.size())) ||
        !file.flushAndClose(sync ? platform::SyncFunction() : noSync)) {
        *error = QStringLiteral("cannot write %1: %2").arg(shown, errnoText());
        return false;
    }
    if (!file.place(platform::Placement::Replace)) {
        *error = QStringLiteral("cannot replace %1: %2").arg(shown, errnoText());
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
        if (::mkdirat(dirFd, path.constData(), 0755) == 0) {
            // The umask may have taken bits the tree's readers need.
            if (::fchmodat(dirFd, path.constData(), 0755, 0) != 0) {
                *error = QStringLiteral("cannot set the mode of the folder %1/%2: %3")
                             .arg(root, QString::fromLatin1(path), errnoText());
                return false;
            }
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
        if (remove(entry->d_name))
            ::unlinkat(folderFd, entry->d_name, 0);
    }
    ::closedir(dir);
    if (removeFolder)
        ::unlinkat(dirFd, relative.constData(), AT_REMOVEDIR);
}

// Whether `name` is a temporary file of replaceAt(): "X.tmp-" and up to 16
// lower-case hexadecimal digits (platform::AtomicFile writes its random
// number without leading zeros; earlier versions wrote all 16).
bool isTemporaryName(const char* name)
{
    const auto isDigit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const size_t length = std::strlen(name);
    size_t digits = 0;
    while (digits < 16 && digits < length && isDigit(name[length - 1 - digits]))
        ++digits;
    const size_t infix = std::strlen(TemporaryInfix);
    return digits >= 1 && length > digits + infix &&
           std::strncmp(name + length - digits - infix, TemporaryInfix, infix) == 0;
}

// What updates that were stopped left in the tree: the staging folder and
// the temporary files of replaced files (of buckets too, which updates
// wrote that way before they staged them).
void removeUpdateLeftovers(int treeFd)
{
    sweepAt(
        treeFd, StagingFolderName, [](const char*) { return true; }, true);
    sweepAt(treeFd, ".", isTemporaryName, false);
    for (const auto list : {formats::ServerList::Whitelist, formats::ServerList::Blacklist}) {
        for (const char digit : QByteArrayView(formats::UpperHexDigits))
            sweepAt(treeFd, formats::listFolderName(list) + '/' + digit, isTemporaryName, false);
    }
    const int changesFd = ::openat(treeFd, formats::ChangesFolderName,
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (changesFd < 0)
        return;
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
    if (!readAt(treeFd, formats::GenerationFileName, root, &now, &exists, &readError) ||
        now != generationText) {
        *error = QStringLiteral("the generation of %1 changed while this update ran; the update "
                                "was not published: run it again")
                     .arg(root);
        return false;
    }
    return true;
}

// What an update does to a bucket.
enum Action : quint8
{
    Keep,
    Replace,
    Remove
};

class TreeUpdater
{
public:
    TreeUpdater(const QString& root, ReputationLists& lists, QStringList* warnings, QString* error,
                const StepHook& step)
        : m_root(root), m_lists(lists), m_warnings(warnings), m_error(error), m_step(step),
          m_actions(formats::BucketSlotCount, Keep), m_named(formats::BucketSlotCount, false)
    {}

    bool run(TreeUpdate* update)
    {
        if (!openTree() || !readGeneration() || !readEarlierChangeList() || !makeStaging())
            return false;
        const auto dropStaging = qScopeGuard([this] {
            sweepAt(
                treeFd(), StagingFolderName, [](const char*) { return true; }, true);
        });
        if (!openStaging() || !stageBuckets())
            return false;
        const QList<QByteArray> changed = changedBuckets();
        // The change list goes to the disk before any bucket changes, so
        // that neither a stop nor a power cut can leave a changed bucket
        // unnamed.
        if (!stillTheTree(m_root, treeFd(), m_generationText, m_error) ||
            !writeChangeList(changed) || !placeBuckets() ||
            !stillTheTree(m_root, treeFd(), m_generationText, m_error) ||
            !replaceAt(treeFd(), formats::GenerationFileName, formats::generationBody(m_next),
                       m_root, false, m_error))
            return false;
        update->generation = m_next;
        update->changed = changed;
        return true;
    }

private:
    int treeFd() const { return m_tree.get(); }

    bool openTree()
    {
        m_tree = platform::Descriptor(::open(QFile::encodeName(m_root).constData(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat probe;
        if (!m_tree.valid() ||
            ::fstatat(treeFd(), formats::ProbePath, &probe, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(probe.st_mode)) {
            *m_error = QStringLiteral("%1 holds no reputation tree (no blacklist/0/0000); build "
                                      "one first")
                           .arg(m_root);
            return false;
        }
        removeUpdateLeftovers(treeFd());
        return true;
    }

    bool readGeneration()
    {
        bool exists = false;
        if (!readAt(treeFd(), formats::GenerationFileName, m_root, &m_generationText, &exists,
                    m_error))
            return false;
        const std::optional<formats::TreeGeneration> current =
            formats::parseGeneration(m_generationText);
        if (!current && exists) {
            m_warnings->append(QStringLiteral("%1/%2 is no generation; the tree starts a new line "
                                              "of generations")
                                   .arg(m_root, QString::fromLatin1(formats::GenerationFileName)));
        }
        m_next = current ? formats::nextGeneration(*current) : formats::newGenerationLine();
        return true;
    }

    // The change list names the buckets this update changes and those an
    // earlier update that was stopped named in the same list (it may have
    // changed them).
    bool readEarlierChangeList()
    {
        if (m_next.number <= 1)
            return true;
        QByteArray earlier;
        bool exists = false;
        if (!readAt(treeFd(), formats::changeListPath(m_next), m_root, &earlier, &exists, m_error))
            return false;
        const std::optional<QList<QByteArray>> paths =
            exists ? formats::parseChangeList(earlier) : std::nullopt;
        if (paths) {
            for (const QByteArray& path : *paths) {
                if (const auto bucket = formats::parseBucketPath(path))
                    m_named[size_t(formats::bucketSlot(*bucket))] = true;
            }
        } else if (exists) {
            // Which buckets it changed cannot be told: clients must drop all.
            m_warnings->append(
                QStringLiteral("%1/%2 is not a whole change list; the tree starts a new line of "
                               "generations")
                    .arg(m_root, QString::fromLatin1(formats::changeListPath(m_next))));
            m_next = formats::newGenerationLine();
        }
        return true;
    }

    // The new bodies are staged where no client asks for them.
    bool makeStaging()
    {
        if (::mkdirat(treeFd(), StagingFolderName, 0755) != 0) {
            *m_error = QStringLiteral("cannot create the folder %1/%2: %3")
                           .arg(m_root, QString::fromLatin1(StagingFolderName), errnoText());
            return false;
        }
        return true;
    }

    bool openStaging()
    {
        m_staging = platform::Descriptor(
            ::openat(treeFd(), StagingFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!m_staging.valid()) {
            *m_error = QStringLiteral("cannot open the folder %1/%2: %3")
                           .arg(m_root, QString::fromLatin1(StagingFolderName), errnoText());
            return false;
        }
        return true;
    }

    bool stageBuckets()
    {
        return m_lists.forEachBucket(
            [this](BucketBatch& batch, QString* batchError) {
                return stageSide(true, batch.bucket, batch.removeGood, batch.good, batchError) &&
                       stageSide(false, batch.bucket, batch.removeBad, batch.bad, batchError);
            },
            m_warnings, m_error);
    }

    bool stageSide(bool whitelist, const QByteArray& bucket, const QList<BucketEntry>& removals,
                   const QList<BucketEntry>& additions, QString* error)
    {
        if (removals.isEmpty() && additions.isEmpty())
            return true;
        const int index = bucketIndex(whitelist, bucket);
        if (index < 0) {
            *error = QStringLiteral("no bucket: %1").arg(QString::fromLatin1(bucket));
            return false;
        }
        const QByteArray relative = bucketPath(index);
        QByteArray before;
        bool exists = false;
        if (!readAt(treeFd(), relative, m_root, &before, &exists, error))
            return false;
        QByteArray after = changedBody(before, removals, additions);
        if (relative == formats::ProbePath && after.isEmpty())
            after = QByteArray(formats::ProbeBody);
        if (after == before)
            return true;
        if (!after.isEmpty() &&
            !writeNewAt(m_staging.get(), stagedName(index), after,
                        m_root + u'/' + QString::fromLatin1(relative), false, error))
            return false;
        m_actions[size_t(index)] = after.isEmpty() ? Remove : Replace;
        m_named[size_t(index)] = true;
        return true;
    }

    // The body of a bucket once `removals` are out and `additions` in, in
    // the order of the tails; each entry counted in its list's summary.
    QByteArray changedBody(const QByteArray& before, const QList<BucketEntry>& removals,
                           const QList<BucketEntry>& additions)
    {
        QMap<QByteArray, QByteArray> lines = bucketLines(before);
        for (const BucketEntry& entry : removals) {
            if (lines.remove(entry.tail) > 0)
                ++m_lists.summary(entry.list).digestsUsed;
            else
                ++m_lists.summary(entry.list).passedOver[QStringLiteral("not in the tree")];
        }
        for (const BucketEntry& entry : additions) {
            if (lines.contains(entry.tail)) {
                ++m_lists.summary(entry.list).duplicates;
                continue;
            }
            lines.insert(entry.tail, entry.name);
            ++m_lists.summary(entry.list).digestsUsed;
        }
        QByteArray after;
        for (auto it = lines.cbegin(); it != lines.cend(); ++it)
            after += it.key() + it.value() + '\n';
        return after;
    }

    QList<QByteArray> changedBuckets() const
    {
        QList<QByteArray> changed;
        for (int index = 0; index < formats::BucketSlotCount; ++index) {
            if (m_named[size_t(index)])
                changed.append(bucketPath(index));
        }
        return changed;
    }

    bool writeChangeList(const QList<QByteArray>& changed)
    {
        if (m_next.number <= 1)
            return true;
        const QByteArray listPath = formats::changeListPath(m_next);
        const QByteArray folder = listPath.left(listPath.lastIndexOf('/'));
        if (!makeFoldersAt(treeFd(), folder, m_root, m_error) ||
            !replaceAt(treeFd(), listPath, formats::changeListBody(changed), m_root, true, m_error))
            return false;
        const platform::Descriptor folderFd(
            ::openat(treeFd(), folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folderFd.valid() || ::fsync(folderFd.get()) != 0) {
            *m_error = QStringLiteral("cannot write %1/%2: %3")
                           .arg(m_root, QString::fromLatin1(folder), errnoText());
            return false;
        }
        return true;
    }

    bool placeBuckets()
    {
        // The folders of the buckets ("whitelist/0"), made once each if missing.
        std::vector<bool> folderMade(32, false);
        for (int index = 0; index < formats::BucketSlotCount; ++index) {
            if (m_actions[size_t(index)] == Keep)
                continue;
            if (!placeBucket(index, &folderMade))
                return false;
            if (m_step)
                m_step();
        }
        return true;
    }

    bool placeBucket(int index, std::vector<bool>* folderMade)
    {
        const QByteArray relative = bucketPath(index);
        const QString shown = m_root + u'/' + QString::fromLatin1(relative);
        if (m_actions[size_t(index)] == Remove) {
            if (::unlinkat(treeFd(), relative.constData(), 0) != 0 && errno != ENOENT) {
                *m_error = QStringLiteral("cannot remove %1: %2").arg(shown, errnoText());
                return false;
            }
            return true;
        }
        const size_t folder = size_t(index / (formats::BucketCount / 16));
        if (!(*folderMade)[folder]) {
            if (!makeFoldersAt(treeFd(), relative.left(relative.lastIndexOf('/')), m_root, m_error))
                return false;
            (*folderMade)[folder] = true;
        }
        if (::renameat(m_staging.get(), stagedName(index).constData(), treeFd(),
                       relative.constData()) != 0) {
            *m_error = QStringLiteral("cannot replace %1: %2").arg(shown, errnoText());
            return false;
        }
        return true;
    }

    const QString m_root;
    ReputationLists& m_lists;
    QStringList* m_warnings;
    QString* m_error;
    const StepHook& m_step;
    platform::Descriptor m_tree;
    platform::Descriptor m_staging;
    QByteArray m_generationText;
    formats::TreeGeneration m_next;
    std::vector<quint8> m_actions;
    std::vector<bool> m_named;
};

} // namespace

bool updateTree(const TreeLock& lock, ReputationLists& lists, QStringList* warnings,
                TreeUpdate* update, QString* error, const StepHook& step)
{
    if (lock.tree().isEmpty()) {
        *error = QStringLiteral("the tree is not locked");
        return false;
    }
    return TreeUpdater(lock.tree(), lists, warnings, error, step).run(update);
}

} // namespace reputation
