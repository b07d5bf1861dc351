#include "scanner/quarantine.h"

#include "scanner/deferredsyncs.h"
#include "scanner/quarantinerecords.h"

#include <QFile>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace scanner {

namespace {

using platform::Descriptor;
using platform::FileIdentity;
using platform::identityOf;

QString errorText(int error)
{
    return qt_error_string(error);
}

const QString NotExaminedFile = QStringLiteral("it is no longer the file that was examined");
const QString NowALink = QStringLiteral("it has been replaced by a symbolic link");

/// Why the name in folder does not stand for the expected file any more;
/// empty when it still does.
QString mismatchReason(int folder, const QByteArray& name, const FileIdentity& expected)
{
    struct stat st;
    if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errorText(errno);
    if (S_ISLNK(st.st_mode))
        return NowALink;
    if (!S_ISREG(st.st_mode) || identityOf(st) != expected)
        return NotExaminedFile;
    return {};
}

/// Copies everything from source into target; false with errno set on the
/// first read or write error.
bool copyContents(int source, int target)
{
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t got = platform::readSome(source, buffer.data(), buffer.size());
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (!platform::writeAll(target, buffer.data(), size_t(got)))
            return false;
    }
}

QByteArray temporaryName(const QByteArray& digest)
{
    return "." + digest + ".partial-" +
           QByteArray::number(QRandomGenerator::global()->generate64(), 16);
}

/// Outcome of one copy into the quarantine folder.
struct CopyResult
{
    bool copied = false;
    QString failure;     // why nothing was copied
    bool durable = true; // false when the renamed copy could not be flushed
    QString durabilityFailure;
};

/// Whether the copy under `digest` in the quarantine already holds exactly
/// the bytes of `source` (read from its start; its offset is put back to 0).
bool holdsSameBytes(int quarantineFolder, const QByteArray& digest, int source, qint64 size)
{
    Descriptor copy(::openat(quarantineFolder, digest.constData(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!copy.valid() || ::fstat(copy.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != size)
        return false;
    std::vector<char> ours(256 * 1024);
    std::vector<char> theirs(ours.size());
    bool same = true;
    for (;;) {
        const ssize_t got = platform::readSome(source, ours.data(), ours.size());
        if (got <= 0) {
            same = got == 0 && platform::readSome(copy.get(), theirs.data(), 1) == 0;
            break;
        }
        qsizetype have = 0;
        while (have < got) {
            const ssize_t more =
                platform::readSome(copy.get(), theirs.data() + have, size_t(got - have));
            if (more <= 0)
                break;
            have += more;
        }
        if (have != got || std::memcmp(ours.data(), theirs.data(), size_t(got)) != 0) {
            same = false;
            break;
        }
    }
    return ::lseek(source, 0, SEEK_SET) == 0 && same;
}

CopyResult copyToQuarantine(int folder, const QByteArray& name, const FileIdentity& expected,
                            const QByteArray& digest, const QByteArray& quarantineDir, bool forMove,
                            DeferredSyncs* later)
{
    // Only a copy that removes nothing may be synced while the walk goes on.
    if (forMove)
        later = nullptr;
    CopyResult result;
    if (!formats::isDigestText(digest)) {
        result.failure = QStringLiteral("it has no valid digest text");
        return result;
    }

    Descriptor quarantineFolder(
        ::open(quarantineDir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!quarantineFolder.valid()) {
        const int error = errno;
        const QString shown = QFile::decodeName(quarantineDir);
        if (error == ENOENT)
            result.failure = QStringLiteral("the folder %1 does not exist").arg(shown);
        else if (error == ENOTDIR)
            result.failure = QStringLiteral("%1 is not a folder").arg(shown);
        else
            result.failure =
                QStringLiteral("the folder %1 cannot be opened: %2").arg(shown, errorText(error));
        return result;
    }

    // Looking before opening keeps a device node swapped in for the file from
    // being opened at all; the descriptor is checked again once open.
    result.failure = mismatchReason(folder, name, expected);
    if (!result.failure.isEmpty())
        return result;
    Descriptor source(::openat(folder, name.constData(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source.valid()) {
        result.failure = errno == ELOOP ? NowALink : errorText(errno);
        return result;
    }
    struct stat st;
    if (::fstat(source.get(), &st) != 0) {
        result.failure = errorText(errno);
        return result;
    }
    if (!S_ISREG(st.st_mode) || identityOf(st) != expected) {
        result.failure = NotExaminedFile;
        return result;
    }

    // A rescan finds the same file again: a copy of exactly its bytes is
    // there already, and writing it anew would change nothing but cost two
    // syncs. Before a move deletes the original it is synced all the same.
    if (holdsSameBytes(quarantineFolder.get(), digest, source.get(), st.st_size)) {
        Descriptor copy(::openat(quarantineFolder.get(), digest.constData(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        result.copied = copy.valid();
        if (!result.copied) {
            result.failure = errorText(errno);
            return result;
        }
        if (forMove && (::fsync(copy.get()) != 0 || ::fsync(quarantineFolder.get()) != 0)) {
            result.durable = false;
            result.durabilityFailure = errorText(errno);
        }
        return result;
    }

    QByteArray temporary;
    Descriptor partial;
    for (int attempt = 0; attempt < 16 && !partial.valid(); ++attempt) {
        temporary = temporaryName(digest);
        partial.reset(::openat(quarantineFolder.get(), temporary.constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!partial.valid() && errno != EEXIST)
            break;
    }
    if (!partial.valid()) {
        result.failure = errorText(errno);
        return result;
    }

    // Until the rename, nothing under the digest name has changed; any
    // failure before it only has to take the partial file away again.
    const auto discard = [&](const QString& why) {
        partial.reset();
        ::unlinkat(quarantineFolder.get(), temporary.constData(), 0);
        result.failure = why;
        return result;
    };
    if (!copyContents(source.get(), partial.get()))
        return discard(errorText(errno));
    if (!syncOrDefer(partial.get(), later))
        return discard(errorText(errno));
    if (::fstat(source.get(), &st) != 0)
        return discard(errorText(errno));
    if (identityOf(st) != expected)
        return discard(QStringLiteral("it changed while it was being copied"));
    if (::close(partial.release()) != 0)
        return discard(errorText(errno));
    if (::renameat(quarantineFolder.get(), temporary.constData(), quarantineFolder.get(),
                   digest.constData()) != 0)
        return discard(errorText(errno));
    result.copied = true;

    // The rename must be on disk before a move deletes the only other copy.
    if (!syncOrDefer(quarantineFolder.get(), later) && errno != EINVAL) {
        result.durable = false;
        result.durabilityFailure = errorText(errno);
    }
    return result;
}

QByteArray actionWord(MalwareAction action)
{
    switch (action) {
    case MalwareAction::Copy:
        return "copy";
    case MalwareAction::Move:
        return "move";
    case MalwareAction::Delete:
        return "delete";
    }
    return {};
}

/// Appends the record of an action on the file `original` describes.
bool recordAction(const QByteArray& quarantineDir, const ActionRecord& context,
                  MalwareAction action, const QByteArray& digest, const QByteArray& path,
                  const struct stat& original, QString* error, DeferredSyncs* later)
{
    Descriptor records(::open(quarantineDir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!records.valid()) {
        *error = QStringLiteral("the folder %1 cannot be opened: %2")
                     .arg(QFile::decodeName(quarantineDir), errorText(errno));
        return false;
    }
    QuarantineRecord record;
    record.id = context.id;
    record.time = recordTimeNow();
    record.scan = context.scan;
    record.action = actionWord(action);
    record.digest = digest;
    record.check = context.check;
    record.name = context.name;
    record.size = original.st_size;
    record.mode = original.st_mode & 07777;
    record.uid = original.st_uid;
    record.gid = original.st_gid;
    record.mtimeNs = qint64(original.st_mtim.tv_sec) * 1000000000 + original.st_mtim.tv_nsec;
    record.path = path;
    return appendRecordLine(records.get(), recordLine(record), error,
                            action == MalwareAction::Copy ? later : nullptr);
}

/// A move or delete that was recorded left its original in place: said in
/// the record too, so the history does not claim the file went.
void keptInPlace(const QByteArray& quarantineDir, const QByteArray& recordId,
                 const QByteArray& digest, const QString& why)
{
    if (recordId.isEmpty())
        return;
    Descriptor records(::open(quarantineDir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QString ignored;
    if (records.valid())
        appendRecordLine(records.get(),
                         eventLine({QuarantineEvent::Kind::Kept, recordTimeNow(), digest, recordId,
                                    why.toUtf8()}),
                         &ignored);
}

} // namespace

ActionOutcome actOnDetectedFile(const QByteArray& path, const FileIdentity& expected,
                                const QByteArray& digestText, MalwareAction action,
                                const QByteArray& quarantineDir, const ActionRecord* record,
                                DeferredSyncs* later)
{
    ActionOutcome outcome;
    const QString shown = QFile::decodeName(path);
    const bool copies = action != MalwareAction::Delete;
    const bool deletes = action != MalwareAction::Copy;
    const auto copyFailed = [&](const QString& why) {
        QString line = QStringLiteral("Could not copy %1 to quarantine: %2").arg(shown, why);
        if (deletes)
            line += QStringLiteral("; the file was not deleted");
        outcome.problems << line;
    };
    const auto deleteFailed = [&](const QString& why) {
        outcome.problems << QStringLiteral("Could not delete %1: %2").arg(shown, why);
    };

    Descriptor folder;
    QByteArray name;
    if (!platform::locateFile(path, &folder, &name)) {
        const QString why = platform::folderFailureText(errno);
        if (copies)
            copyFailed(why);
        else
            deleteFailed(why);
        return outcome;
    }

    // The file as it is now, for the record: the action goes on only while
    // it is still the file that was examined.
    struct stat original;
    const bool known =
        ::fstatat(folder.get(), name.constData(), &original, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(original.st_mode) && identityOf(original) == expected;
    // Written and synced before the original can go: a move or a delete
    // that would leave no trace keeps the file instead.
    const auto writeRecord = [&]() {
        if (!record)
            return true;
        QString why = NotExaminedFile;
        if (known) {
            outcome.recordId = record->id;
            if (recordAction(quarantineDir, *record, action, digestText, path, original, &why,
                             later))
                return true;
        }
        outcome.recordId.clear();
        outcome.problems
            << QStringLiteral("The action on %1 could not be recorded: %2").arg(shown, why);
        return false;
    };

    if (copies) {
        const CopyResult copy = copyToQuarantine(folder.get(), name, expected, digestText,
                                                 quarantineDir, deletes, later);
        outcome.copied = copy.copied;
        if (!copy.copied) {
            copyFailed(copy.failure);
            return outcome;
        }
        if (deletes && !copy.durable) {
            deleteFailed(QStringLiteral("its copy in quarantine could not be flushed to disk: %1")
                             .arg(copy.durabilityFailure));
            return outcome;
        }
    }
    if (!writeRecord() && deletes) {
        deleteFailed(QStringLiteral("without its record it could not be restored"));
        return outcome;
    }
    if (!deletes)
        return outcome;

    // The name is looked at once more right before unlinking it, so a file
    // put in its place since the check above is not the one removed.
    const QString mismatch = mismatchReason(folder.get(), name, expected);
    if (!mismatch.isEmpty()) {
        deleteFailed(mismatch);
        keptInPlace(quarantineDir, outcome.recordId, digestText, mismatch);
        return outcome;
    }
    if (::unlinkat(folder.get(), name.constData(), 0) != 0) {
        const QString why = errorText(errno);
        deleteFailed(why);
        keptInPlace(quarantineDir, outcome.recordId, digestText, why);
        return outcome;
    }
    outcome.deleted = true;
    return outcome;
}

} // namespace scanner
