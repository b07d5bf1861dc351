#include "scanner/quarantine/store.h"

#include "formats/exchange.h"
#include "platform/io.h"
#include "platform/safefile.h"
#include "platform/terminaltext.h"
#include "scanner/basmd5.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace scanner {

namespace {

using platform::Descriptor;

/// A path in a message: a NUL byte or a control character in it (a record
/// may hold any byte) is written out, so the message reaches its end.
QString shown(const QByteArray& path)
{
    return QFile::decodeName(platform::escapedForTerminal(path, platform::LineFeeds::Escaped));
}

QString errorText(int error)
{
    return qt_error_string(error);
}

bool openQuarantine(const QByteArray& folder, Descriptor* fd, QString* error)
{
    fd->reset(platform::openQuarantineFolder(folder));
    if (fd->valid())
        return true;
    *error = QStringLiteral("The quarantine cannot be used: %1.")
                 .arg(platform::quarantineFolderFailureText(folder, errno));
    return false;
}

qint64 millisOf(const struct timespec& t)
{
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool readOrigins(int quarantine, const QByteArray& folder,
                 QMap<QByteArray, QList<QuarantineRecord>>* pending, QString* error,
                 const QByteArray& digest = {})
{
    QString why;
    if (readPendingOrigins(quarantine, pending, &why, digest))
        return true;
    *error = QStringLiteral("The record %1/%2 cannot be read: %3")
                 .arg(shown(folder), QLatin1String(formats::QuarantineRecordsFile), why);
    return false;
}

/// The copy of `digest`, open for reading, and its status.
bool openCopy(int quarantine, const QByteArray& digest, Descriptor* copy, struct stat* st,
              QString* error)
{
    // Looked at before it is opened: a device node or a FIFO standing in
    // for a copy is never opened at all.
    if (::fstatat(quarantine, digest.constData(), st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st->st_mode)) {
        *error = QStringLiteral("The copy %1 is not a regular file.").arg(QLatin1String(digest));
        return false;
    }
    copy->reset(::openat(quarantine, digest.constData(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!copy->valid()) {
        *error = errno == ENOENT ? QStringLiteral("There is no copy %1 in the quarantine.")
                                       .arg(QLatin1String(digest))
                                 : QStringLiteral("The copy %1 cannot be opened: %2")
                                       .arg(QLatin1String(digest), errorText(errno));
        return false;
    }
    if (::fstat(copy->get(), st) != 0 || !S_ISREG(st->st_mode)) {
        *error = QStringLiteral("The copy %1 is not a regular file.").arg(QLatin1String(digest));
        return false;
    }
    return true;
}

QByteArray baseName(const QByteArray& path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

/// Where a restore puts the file: the original path, or `to` (an existing
/// folder gets the file under its own name). Empty, with the reason, when
/// `to` is a symbolic link (to a folder or not).
QByteArray destinationOf(const RestoreRequest& request, const QuarantineRecord* origin,
                         QString* error)
{
    if (request.to.isEmpty())
        return origin->path;
    const int folder =
        platform::openFolderNoSymlinks(request.to, platform::FolderResolution::Kernel);
    if (folder < 0) {
        struct stat st;
        QByteArray to = request.to;
        while (to.size() > 1 && to.endsWith('/'))
            to.chop(1);
        if (errno == ELOOP || (::lstat(to.constData(), &st) == 0 && S_ISLNK(st.st_mode))) {
            *error = QStringLiteral("%1 cannot be restored there: %2 (name the folder itself).")
                         .arg(shown(request.to), platform::folderFailureText(ELOOP));
            return {};
        }
        return request.to;
    }
    ::close(folder);
    QByteArray to = request.to;
    while (to.size() > 1 && to.endsWith('/'))
        to.chop(1);
    return to + (to.endsWith('/') ? "" : "/") + baseName(origin ? origin->path : request.digest);
}

bool removeCopy(const QByteArray& digest, QuarantineEvent::Kind kind, QString* error,
                const QByteArray& folder)
{
    Descriptor quarantine;
    if (!openQuarantine(folder, &quarantine, error))
        return false;
    struct stat st;
    if (::fstatat(quarantine.get(), digest.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
        *error =
            QStringLiteral("There is no copy %1 in the quarantine.").arg(QLatin1String(digest));
        return false;
    }
    if (::unlinkat(quarantine.get(), digest.constData(), 0) != 0) {
        *error = QStringLiteral("The copy %1 could not be removed: %2")
                     .arg(QLatin1String(digest), errorText(errno));
        return false;
    }
    QString why;
    if (!appendRecordLine(quarantine.get(), eventLine({kind, recordTimeNow(), digest, {}, {}}),
                          &why)) {
        *error = QStringLiteral("The copy %1 was removed, but its record could not be written: %2")
                     .arg(QLatin1String(digest), why);
        return false;
    }
    return true;
}

} // namespace

QByteArray digestArgument(const QString& text)
{
    const QByteArray digest = text.trimmed().toLatin1().toUpper();
    return formats::isDigestText(digest) ? digest : QByteArray();
}

bool listQuarantine(QList<QuarantinedCopy>* copies, QString* error, const QByteArray& folder)
{
    copies->clear();
    Descriptor quarantine;
    if (!openQuarantine(folder, &quarantine, error))
        return false;
    QMap<QByteArray, QList<QuarantineRecord>> pending;
    if (!readOrigins(quarantine.get(), folder, &pending, error))
        return false;

    // The listing gets a descriptor of its own: closedir closes it.
    DIR* dir = ::fdopendir(::dup(quarantine.get()));
    if (!dir) {
        *error = QStringLiteral("The quarantine folder %1 cannot be read: %2")
                     .arg(shown(folder), errorText(errno));
        return false;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name = entry->d_name;
        struct stat st;
        if (!formats::isDigestText(name) ||
            ::fstatat(quarantine.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        QList<QuarantineRecord> origins = pending.value(name);
        // A move cut off between its record and its delete left the file
        // where it was: the list says so rather than "moved".
        for (QuarantineRecord& origin : origins) {
            struct stat there;
            origin.stillInPlace =
                origin.action == "move" && ::lstat(origin.path.constData(), &there) == 0 &&
                S_ISREG(there.st_mode) && there.st_size == origin.size &&
                qint64(there.st_mtim.tv_sec) * 1000000000 + there.st_mtim.tv_nsec == origin.mtimeNs;
        }
        copies->append({name, st.st_size, millisOf(st.st_mtim), origins});
    }
    ::closedir(dir);
    std::sort(copies->begin(), copies->end(),
              [](const QuarantinedCopy& a, const QuarantinedCopy& b) {
                  return a.newest() != b.newest() ? a.newest() > b.newest() : a.digest < b.digest;
              });
    return true;
}

void tidyQuarantine(const QByteArray& folder)
{
    Descriptor quarantine(platform::openQuarantineFolder(folder));
    if (!quarantine.valid())
        return;
    DIR* dir = ::fdopendir(::dup(quarantine.get()));
    if (dir) {
        QList<QByteArray> leftovers;
        while (const dirent* entry = ::readdir(dir)) {
            // ".<digest>.partial-<n>", as a copy is written before its rename.
            const QByteArray name = entry->d_name;
            if ((name.startsWith('.') && name.indexOf(".partial-") == 33 &&
                 formats::isDigestText(name.mid(1, 32))) ||
                name.startsWith(QByteArray(formats::QuarantineRecordsFile) + ".compact-"))
                leftovers << name;
        }
        ::closedir(dir);
        for (const QByteArray& name : std::as_const(leftovers))
            ::unlinkat(quarantine.get(), name.constData(), 0);
    }
    QString ignored;
    compactRecords(quarantine.get(), &ignored);
}

bool restoreCopy(const RestoreRequest& request, RestoreResult* result, QString* error,
                 const QByteArray& folder)
{
    *result = {};
    const QByteArray& digest = request.digest;
    Descriptor quarantine;
    if (!openQuarantine(folder, &quarantine, error))
        return false;
    Descriptor copy;
    struct stat copyStat;
    if (!openCopy(quarantine.get(), digest, &copy, &copyStat, error))
        return false;
    QMap<QByteArray, QList<QuarantineRecord>> pending;
    if (!readOrigins(quarantine.get(), folder, &pending, error, digest))
        return false;
    const QList<QuarantineRecord> origins = pending.value(digest);
    const QuarantineRecord* origin = nullptr;
    if (!origins.isEmpty()) {
        if (request.origin < 1 || request.origin > origins.size()) {
            *error = QStringLiteral("The copy %1 has %2 origin(s): choose one of 1 to %2.")
                         .arg(QLatin1String(digest))
                         .arg(origins.size());
            return false;
        }
        origin = &origins.at(request.origin - 1);
    } else if (request.origin != 1) {
        *error = QStringLiteral("Where %1 came from is unknown: it has no origin %2.")
                     .arg(QLatin1String(digest))
                     .arg(request.origin);
        return false;
    } else if (request.to.isEmpty()) {
        *error = QStringLiteral("Where %1 came from is unknown (it was quarantined before records "
                                "were kept): name where it goes with --to.")
                     .arg(QLatin1String(digest));
        return false;
    }
    // fchown() takes -1 for "leave it as it is": a record naming that id
    // would leave the file owned by whoever restores it.
    constexpr quint32 NoId = quint32(-1);
    if (origin && (origin->uid == NoId || origin->gid == NoId)) {
        *error = QStringLiteral("The record of %1 names no valid owner or group (%2:%3); it was "
                                "not restored.")
                     .arg(QLatin1String(digest))
                     .arg(origin->uid)
                     .arg(origin->gid);
        return false;
    }
    // The restore is recorded once the file is back: a record file that
    // cannot be written is found before anything is done.
    QString why;
    if (!canKeepRecord(quarantine.get(), 4096, 0, &why)) {
        *error = QStringLiteral("The restore of %1 could not be recorded (%2); nothing was "
                                "restored.")
                     .arg(QLatin1String(digest), why);
        return false;
    }

    const QByteArray destination = destinationOf(request, origin, error);
    if (destination.isEmpty())
        return false;
    Descriptor target;
    QByteArray name;
    if (!platform::locateFile(destination, &target, &name)) {
        const int failure = errno;
        *error = failure == ENOENT
                     ? QStringLiteral("%1 cannot be restored: its folder does not exist (restore "
                                      "it elsewhere with --to).")
                           .arg(shown(destination))
                     : QStringLiteral("%1 cannot be restored: %2")
                           .arg(shown(destination), platform::folderFailureText(failure));
        return false;
    }
    struct stat existing;
    if (::fstatat(target.get(), name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        *error =
            QStringLiteral("%1 already exists; nothing was overwritten.").arg(shown(destination));
        return false;
    }

    // Written under a name of its own first: the destination shows the file
    // only once it is whole, checked and given its mode and times.
    platform::AtomicFile partial;
    if (!partial.create(target.get(), name, "." + name.left(200) + ".restore-")) {
        *error =
            QStringLiteral("%1 cannot be restored: %2").arg(shown(destination), errorText(errno));
        return false;
    }
    const auto discard = [&](const QString& message) {
        partial.discard();
        *error = message;
        return false;
    };
    const QByteArray copied = copyWithDigest(copy.get(), partial.fd());
    if (copied.isEmpty())
        return discard(
            QStringLiteral("%1 cannot be restored: %2").arg(shown(destination), errorText(errno)));
    if (copied != digest)
        return discard(QStringLiteral("The copy %1 no longer matches its digest (its content "
                                      "gives %2); it was not restored.")
                           .arg(QLatin1String(digest), QLatin1String(copied)));
    if (origin && ::geteuid() == 0 && ::fchown(partial.fd(), origin->uid, origin->gid) != 0)
        return discard(QStringLiteral("%1 cannot be given its owner back: %2")
                           .arg(shown(destination), errorText(errno)));
    // Set-id bits come back only when asked for, and never in a place the
    // record does not name: they would lend the recorded owner's rights to
    // whoever can run the file there.
    const bool keepSetid = request.keepSetid && request.to.isEmpty();
    const mode_t mode = origin ? mode_t(origin->mode & (keepSetid ? 07777 : 01777)) : mode_t(0600);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    if (origin) {
        // Rounded down, so a time before 1970 keeps a fraction in 0..1e9.
        qint64 seconds = origin->mtimeNs / 1000000000;
        qint64 nanoseconds = origin->mtimeNs % 1000000000;
        if (nanoseconds < 0) {
            --seconds;
            nanoseconds += 1000000000;
        }
        times[1].tv_sec = time_t(seconds);
        times[1].tv_nsec = long(nanoseconds);
    } else {
        times[1] = copyStat.st_mtim;
    }
    struct stat placed;
    if (::fchmod(partial.fd(), mode) != 0 || ::futimens(partial.fd(), times) != 0 ||
        ::fstat(partial.fd(), &placed) != 0 || !partial.flushAndClose())
        return discard(
            QStringLiteral("%1 cannot be restored: %2").arg(shown(destination), errorText(errno)));
    if (!partial.place(platform::Placement::NoReplace)) {
        const int failure = errno;
        return discard(failure == EEXIST ? QStringLiteral("%1 already exists; nothing was "
                                                          "overwritten.")
                                               .arg(shown(destination))
                                         : QStringLiteral("%1 cannot be restored: %2")
                                               .arg(shown(destination), errorText(failure)));
    }

    // The history keeps the restore. Without that line the record would
    // still offer this origin while the file is back: the restore is taken
    // back instead (the file placed is ours as long as it is that inode).
    if (!appendRecordLine(quarantine.get(),
                          eventLine({QuarantineEvent::Kind::Restored, recordTimeNow(), digest,
                                     origin ? origin->id : QByteArray("-"), destination}),
                          &why)) {
        struct stat now;
        if (::fstatat(target.get(), name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == placed.st_dev && now.st_ino == placed.st_ino)
            ::unlinkat(target.get(), name.constData(), 0);
        *error = QStringLiteral("The restore of %1 could not be recorded (%2); nothing was "
                                "restored.")
                     .arg(QLatin1String(digest), why);
        return false;
    }
    result->destination = destination;

    // The copy goes with its last origin, once the restored file's name is
    // on disk: until then the copy is all there is.
    if (!platform::syncFolder(target.get())) {
        result->warning = QStringLiteral("The folder of %1 could not be flushed to disk (%2); "
                                         "the copy stays in the quarantine.")
                              .arg(shown(destination), errorText(errno));
        return true;
    }
    if (origins.size() <= 1) {
        if (::unlinkat(quarantine.get(), digest.constData(), 0) == 0)
            result->copyRemoved = true;
        else
            result->warning = QStringLiteral("The copy %1 could not leave the quarantine: %2")
                                  .arg(QLatin1String(digest), errorText(errno));
    }
    return true;
}

bool deleteCopy(const QByteArray& digest, QString* error, const QByteArray& folder)
{
    return removeCopy(digest, QuarantineEvent::Kind::Deleted, error, folder);
}

bool purgeCopies(qint64 cutoff, QList<QByteArray>* removed, QString* error,
                 const QByteArray& folder)
{
    removed->clear();
    QList<QuarantinedCopy> copies;
    if (!listQuarantine(&copies, error, folder))
        return false;
    QStringList failures;
    for (const QuarantinedCopy& copy : std::as_const(copies)) {
        if (copy.newest() >= cutoff)
            continue;
        QString why;
        if (removeCopy(copy.digest, QuarantineEvent::Kind::Purged, &why, folder))
            removed->append(copy.digest);
        else
            failures << why;
    }
    *error = failures.join(QLatin1Char('\n'));
    return failures.isEmpty();
}

} // namespace scanner
