#include "scanner/quarantine/actions.h"

#include "platform/io.h"
#include "platform/suitefolder.h"
#include "scanner/basmd5.h"
#include "scanner/quarantine/deferredsyncs.h"
#include "scanner/quarantine/records.h"

#include <QFile>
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

const QString ChangedWhileScanned = QStringLiteral("it changed while it was scanned");

/// Why the name in folder does not stand for the expected file any more;
/// empty when it still does. `changed` tells a regular file that is still
/// there but changed (its content may be another) from one gone or
/// replaced.
QString mismatchReason(int folder, const QByteArray& name, const FileIdentity& expected,
                       bool* changed = nullptr)
{
    struct stat st;
    if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errorText(errno);
    if (S_ISLNK(st.st_mode))
        return NowALink;
    if (!S_ISREG(st.st_mode))
        return NotExaminedFile;
    if (identityOf(st) != expected) {
        if (changed)
            *changed = true;
        return NotExaminedFile;
    }
    return {};
}

/// Outcome of one copy into the quarantine folder.
struct CopyResult
{
    bool copied = false;
    bool changed = false; // not copied: the file is no longer what was judged
    bool existed = false; // the copy under the digest name held these bytes already
    QString failure;      // why nothing was copied
    bool durable = true;  // false when the renamed copy could not be flushed
    QString durabilityFailure;
};

/// Whether the copy under `digest` in the quarantine already holds exactly
/// the bytes of `source` (read from its start; its offset is put back to 0)
/// and those bytes are the ones of `digest`.
bool holdsSameBytes(int quarantineFolder, const QByteArray& digest, int source, qint64 size)
{
    Md5Digest md5;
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
            same = got == 0 && platform::readSome(copy.get(), theirs.data(), 1) == 0 &&
                   md5.text() == digest;
            break;
        }
        md5.add(ours.data(), size_t(got));
        if (platform::readFull(copy.get(), theirs.data(), size_t(got)) != got ||
            std::memcmp(ours.data(), theirs.data(), size_t(got)) != 0) {
            same = false;
            break;
        }
    }
    return ::lseek(source, 0, SEEK_SET) == 0 && same;
}

CopyResult copyToQuarantine(int folder, const QByteArray& name, const FileIdentity& expected,
                            const QByteArray& digest, const Descriptor& quarantineFolder,
                            bool forMove, DeferredSyncs* later)
{
    // Only a copy that removes nothing may be synced while the walk goes on.
    if (forMove)
        later = nullptr;
    CopyResult result;
    if (!formats::isDigestText(digest)) {
        result.failure = QStringLiteral("it has no valid digest text");
        return result;
    }

    // Looking before opening keeps a device node swapped in for the file from
    // being opened at all; the descriptor is checked again once open.
    result.failure = mismatchReason(folder, name, expected, &result.changed);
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
        result.changed = S_ISREG(st.st_mode);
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
        result.existed = true;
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

    platform::AtomicFile partial;
    if (!partial.create(quarantineFolder.get(), digest, "." + digest + ".partial-")) {
        result.failure = errorText(errno);
        return result;
    }

    // Until the rename, nothing under the digest name has changed; any
    // failure before it only has to take the partial file away again.
    const auto discard = [&](const QString& why) {
        partial.discard();
        result.failure = why;
        return result;
    };
    // The copy is hashed as it is written: what lands under the digest's
    // name must be the very bytes that were judged, or a move would delete
    // a file whose new content its copy cannot give back.
    const QByteArray copied = copyWithDigest(source.get(), partial.fd());
    if (copied.isEmpty())
        return discard(errorText(errno));
    if (::fstat(source.get(), &st) != 0)
        return discard(errorText(errno));
    if (copied != digest || identityOf(st) != expected) {
        result.changed = true;
        return discard(ChangedWhileScanned);
    }
    if (!partial.flushAndClose([later](int fd) { return syncOrDefer(fd, later); }) ||
        !partial.place(platform::Placement::Replace))
        return discard(errorText(errno));
    result.copied = true;

    // The rename must be on disk before a move deletes the only other copy.
    if (later ? !syncOrDefer(quarantineFolder.get(), later) && errno != EINVAL
              : !platform::syncFolder(quarantineFolder.get())) {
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

/// The record of an action on the file `original` describes.
QuarantineRecord recordOf(const ActionRecord& context, MalwareAction action,
                          const QByteArray& digest, const QByteArray& path,
                          const struct stat& original)
{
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
    return record;
}

/// The id of a copy's origin recorded already as `record` says, when the
/// quarantine still waits on it; empty otherwise.
QByteArray recordedOrigin(int quarantine, const QuarantineRecord& record)
{
    QMap<QByteArray, QList<QuarantineRecord>> pending;
    QString ignored;
    if (!readPendingOrigins(quarantine, &pending, &ignored, record.digest))
        return {};
    for (const QuarantineRecord& origin : pending.value(record.digest)) {
        if (origin.sameOrigin(record))
            return origin.id;
    }
    return {};
}

/// A move or delete that was recorded left its original in place: said in
/// the record too, so the history does not claim the file went.
void keptInPlace(int quarantine, const QByteArray& recordId, const QByteArray& digest,
                 const QString& why)
{
    if (recordId.isEmpty() || quarantine < 0)
        return;
    QString ignored;
    appendRecordLine(
        quarantine,
        eventLine({QuarantineEvent::Kind::Kept, recordTimeNow(), digest, recordId, why.toUtf8()}),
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
    const auto unrecordable = [&](const QString& why) {
        outcome.problems
            << QStringLiteral("The action on %1 could not be recorded: %2").arg(shown, why);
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
    if (!known) {
        QString why = mismatchReason(folder.get(), name, expected, &outcome.changed);
        if (why.isEmpty())
            why = NotExaminedFile;
        if (copies)
            copyFailed(why);
        else
            deleteFailed(why);
        return outcome;
    }

    Descriptor quarantine;
    if (copies || record) {
        quarantine.reset(platform::openQuarantineFolder(quarantineDir));
        if (!quarantine.valid()) {
            const QString why = platform::quarantineFolderFailureText(quarantineDir, errno);
            if (copies) {
                copyFailed(why);
            } else {
                unrecordable(why);
                deleteFailed(QStringLiteral("without its record it could not be restored"));
            }
            return outcome;
        }
    }
    const QuarantineRecord recorded =
        record ? recordOf(*record, action, digestText, path, original) : QuarantineRecord();

    // A move or delete that could not be recorded would leave nothing to
    // put the file back from: it is refused before anything is done.
    if (record && deletes) {
        QString why;
        if (!canKeepRecord(quarantine.get(), recordLine(recorded).size(),
                           copies ? qint64(original.st_size) : 0, &why)) {
            unrecordable(why);
            if (copies)
                copyFailed(QStringLiteral("without its record it could not be restored"));
            else
                deleteFailed(QStringLiteral("without its record it could not be restored"));
            return outcome;
        }
    }

    bool copyExisted = false;
    if (copies) {
        const CopyResult copy =
            copyToQuarantine(folder.get(), name, expected, digestText, quarantine, deletes, later);
        outcome.copied = copy.copied;
        outcome.changed = copy.changed;
        copyExisted = copy.existed;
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

    // Written and synced before the original can go.
    if (record) {
        QString why;
        bool written = false;
        // A rescan that copies the same file from the same place again adds
        // nothing to the history: the record there says it all.
        const QByteArray earlier =
            !deletes && copyExisted ? recordedOrigin(quarantine.get(), recorded) : QByteArray();
        if (!earlier.isEmpty()) {
            outcome.recordId = earlier;
            written = true;
        } else if (appendRecordLine(quarantine.get(), recordLine(recorded), &why,
                                    action == MalwareAction::Copy ? later : nullptr)) {
            outcome.recordId = record->id;
            written = true;
        }
        if (!written) {
            unrecordable(why);
            if (deletes) {
                deleteFailed(QStringLiteral("without its record it could not be restored"));
                return outcome;
            }
        }
    }
    if (!deletes)
        return outcome;

    // The name is looked at once more right before unlinking it, so a file
    // put in its place since the check above is not the one removed.
    const QString mismatch = mismatchReason(folder.get(), name, expected, &outcome.changed);
    if (!mismatch.isEmpty()) {
        deleteFailed(mismatch);
        keptInPlace(quarantine.get(), outcome.recordId, digestText, mismatch);
        return outcome;
    }
    if (::unlinkat(folder.get(), name.constData(), 0) != 0) {
        const QString why = errorText(errno);
        deleteFailed(why);
        keptInPlace(quarantine.get(), outcome.recordId, digestText, why);
        return outcome;
    }
    outcome.deleted = true;
    return outcome;
}

} // namespace scanner
