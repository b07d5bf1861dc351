#include "platform/suitefolder.h"

#include "formats/exchange.h"
#include "platform/commandline.h"
#include "platform/io.h"
#include "platform/settings.h"
#include "platform/textfile.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef OVREL_DATA_FROM_PROGRAMS
#error "OVREL_DATA_FROM_PROGRAMS names the installed data folder, seen from the programs' folder"
#endif
#ifndef OVREL_PREFIX_FROM_PROGRAMS
#error "OVREL_PREFIX_FROM_PROGRAMS names the installed prefix, seen from the programs' folder"
#endif

namespace platform {

namespace {

constexpr char SuiteFolderName[] = "ovrel-sentry";

/// "ovrel-sentry" in the folder an XDG base directory variable names, or in
/// `underHome` of the home folder when it is unset or no absolute path (the
/// XDG rules call a relative one invalid). Empty without either.
QString xdgFolder(const char* variable, const char* underHome)
{
    const QString chosen = qEnvironmentVariable(variable);
    if (QDir::isAbsolutePath(chosen))
        return QDir(chosen).filePath(QLatin1String(SuiteFolderName));
    const QString home = qEnvironmentVariable("HOME");
    if (!QDir::isAbsolutePath(home))
        return {};
    return QDir(home).filePath(QLatin1String(underHome) + QLatin1Char('/') +
                               QLatin1String(SuiteFolderName));
}

/// Makes a folder and any missing parents, each one private to the user
/// (as the XDG base directories ask for the folders a program makes).
bool makePrivateFolder(const QString& path, QString* error)
{
    const QString clean = QDir::cleanPath(path);
    qsizetype at = 0;
    while (at >= 0) {
        at = clean.indexOf(QLatin1Char('/'), at + 1);
        const QString part = at < 0 ? clean : clean.left(at);
        if (part.isEmpty())
            continue;
        const QByteArray native = QFile::encodeName(part);
        if (::mkdir(native.constData(), 0700) == 0 || errno != EEXIST)
            continue;
        struct stat st;
        if (::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        *error = QStringLiteral("%1 is there but is no folder").arg(part);
        return false;
    }
    if (!QFileInfo(clean).isDir()) {
        *error = QStringLiteral("the folder %1 could not be made").arg(clean);
        return false;
    }
    return true;
}

bool lacks(const QString& path)
{
    const QFileInfo info(path);
    return !info.exists() && !info.isSymLink();
}

/// The largest delivered file read: the data files are lists of a few
/// thousand lines and small pictures.
constexpr qint64 MaxDeliveredBytes = 256 * 1024 * 1024;

QByteArray digestOf(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

/// A file put in place whole: written under a temporary name in the target's
/// folder, then given the target's name beside nothing (`replace` false: a
/// file that appeared meanwhile stays) or over what is there (`replace` true).
bool placeFile(const QByteArray& bytes, const QString& to, bool replace, QString* error)
{
    AtomicFile part;
    if (!part.create(QFile::encodeName(to), ".part-") ||
        !part.write(bytes.constData(), size_t(bytes.size())) || !part.flushAndClose()) {
        *error = QStringLiteral("%1 could not be written: %2").arg(to, qt_error_string(errno));
        return false;
    }
    if (!part.place(replace ? Placement::Replace : Placement::NoReplace)) {
        if (!replace && errno == EEXIST)
            return true;
        *error = (replace ? QStringLiteral("%1 could not be replaced: %2")
                          : QStringLiteral("%1 could not be written: %2"))
                     .arg(to, qt_error_string(errno));
        return false;
    }
    syncFolder(part.folder());
    return true;
}

/// A copy cut off by a kill leaves its temporary file behind; one older
/// than any start still under way can only be such a leftover.
void removeStaleParts(const QDir& folder)
{
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-60);
    const QFileInfoList parts = folder.entryInfoList({QStringLiteral(".part-*")},
                                                     QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& part : parts) {
        if (part.lastModified().toUTC() < before)
            QFile::remove(part.filePath());
    }
}

/// What DeliveredListFile says of one delivered file: the digest of what was
/// copied into the suite folder ("-" when unknown: the copy predates the
/// list), and the digest of the newest delivered file seen, so a copy the
/// user changed is reported once for each newer delivery.
struct DeliveredEntry
{
    QByteArray copied;
    QByteArray seen;

    bool operator==(const DeliveredEntry&) const = default;
};

/// The delivered list: one line per file, "<copied> <seen> <path>", the path
/// relative to the suite folder.
using DeliveredList = QHash<QString, DeliveredEntry>;

DeliveredList readDeliveredList(const QString& file)
{
    DeliveredList list;
    QByteArray content;
    if (lacks(file) || !readDataFile(file, &content))
        return list;
    for (const QByteArray& line : splitLines(content)) {
        const qsizetype first = line.indexOf(' ');
        const qsizetype second = first < 0 ? -1 : line.indexOf(' ', first + 1);
        if (second < 0 || second + 1 >= line.size())
            continue;
        list.insert(QFile::decodeName(line.mid(second + 1)),
                    {line.left(first), line.mid(first + 1, second - first - 1)});
    }
    return list;
}

bool writeDeliveredList(const QString& file, const DeliveredList& list, QString* error)
{
    QStringList paths = list.keys();
    paths.sort();
    QByteArray content;
    for (const QString& path : std::as_const(paths)) {
        const DeliveredEntry& entry = list.value(path);
        content += entry.copied + ' ' + entry.seen + ' ' + QFile::encodeName(path) + '\n';
    }
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || !out.setPermissions(PrivateFile) ||
        out.write(content) != content.size() || !out.commit()) {
        *error = QStringLiteral("%1 could not be written: %2").arg(file, out.errorString());
        return false;
    }
    return true;
}

/// What earlier versions delivered, by the path in the suite folder and the
/// digest (as digestOf gives it): a copy made before DeliveredListFile was
/// kept, still as one of these, holds no change of the user's. When a
/// delivered file changes, the digest of its previous content is added here.
struct EarlierDelivery
{
    const char* name;
    const char* digest;
};
constexpr EarlierDelivery EarlierDeliveries[] = {
    {"AVSupport.dat", "80c5209d680affae8e586e26e6654a51d65f82dd095a6eb25655e2761d9f3a3a"},
    {"settings.ini", "26baa290516c543010984cb292ba8964adaba5e720b07ddc6124e204c0ed5665"},
    {"settings.ini", "4ff40bf21bc715b9ca11a35aff4b5162959af87f35a2314b1e9748860aaa42f7"},
};

bool deliveredEarlier(const QString& name, const QByteArray& digest)
{
    for (const EarlierDelivery& earlier : EarlierDeliveries) {
        if (name == QLatin1String(earlier.name) && digest == earlier.digest)
            return true;
    }
    return false;
}

/// Brings one delivered file into the suite folder: copies it when missing,
/// replaces a copy that is still what was delivered once the delivered file
/// changed, and keeps a copy the user changed, saying so once.
bool updateDelivered(const QString& from, const QString& to, const QString& name,
                     DeliveredList* list, QStringList* notes, QString* error)
{
    QByteArray bytes;
    QString why;
    if (!readDataFile(from, &bytes, &why, MaxDeliveredBytes)) {
        *error = QStringLiteral("%1 could not be read: %2").arg(from, why);
        return false;
    }
    const QByteArray delivered = digestOf(bytes);
    if (lacks(to)) {
        if (!placeFile(bytes, to, false, error))
            return false;
        list->insert(name, {delivered, delivered});
        return true;
    }
    // A link, a folder or a device put there is the user's own doing.
    if (!QFileInfo(to).isFile() || QFileInfo(to).isSymLink())
        return true;
    QByteArray present;
    if (!readDataFile(to, &present, &why, MaxDeliveredBytes))
        return true;
    const QByteArray current = digestOf(present);
    const auto known = list->constFind(name);
    if (current == delivered) {
        list->insert(name, {delivered, delivered});
        return true;
    }
    const bool unchanged =
        known != list->constEnd() ? current == known->copied : deliveredEarlier(name, current);
    if (unchanged) {
        if (!placeFile(bytes, to, true, error))
            return false;
        list->insert(name, {delivered, delivered});
        return true;
    }
    // Changed by the user, or copied before copies were listed and like no
    // earlier delivery: whose the changes are cannot be told, so it stays.
    if (known == list->constEnd() || known->seen != delivered) {
        if (notes)
            notes->append(QStringLiteral("%1 differs from the one delivered with this version "
                                         "and was kept, as it may hold your changes; the "
                                         "delivered file is %2.")
                              .arg(to, from));
        list->insert(name,
                     {known == list->constEnd() ? QByteArray("-") : known->copied, delivered});
    }
    return true;
}

/// `settingsFolder`, when not empty, receives the delivered settings.ini of
/// the top folder in place of `to`.
bool copyDelivered(const QDir& from, const QDir& to, const QString& prefix, DeliveredList* list,
                   QStringList* notes, QString* error, const QString& settingsFolder = {})
{
    removeStaleParts(to);
    const QFileInfoList entries = from.entryInfoList(
        QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString name = prefix + entry.fileName();
        const bool settingsElsewhere =
            !settingsFolder.isEmpty() && entry.isFile() && name == QLatin1String(SettingsFileName);
        const QString target =
            settingsElsewhere ? QDir(settingsFolder).filePath(name) : to.filePath(entry.fileName());
        if (entry.isDir()) {
            if (!makePrivateFolder(target, error) ||
                !copyDelivered(QDir(entry.filePath()), QDir(target), name + QLatin1Char('/'), list,
                               notes, error))
                return false;
        } else if (!name.contains(QLatin1Char('\n')) &&
                   !updateDelivered(entry.filePath(), target, name, list, notes, error)) {
            return false;
        }
    }
    return true;
}

QString userText(uid_t uid)
{
    const struct passwd* user = ::getpwuid(uid);
    return user ? QStringLiteral("%1 (%2)").arg(uid).arg(QString::fromLocal8Bit(user->pw_name))
                : QString::number(uid);
}

bool isDriveText(const QString& value)
{
    return value.size() == 2 && value.at(1) == QLatin1Char(':') && value.at(0).isLetter();
}

QString absoluteFrom(const QString& startFolder, const QString& value)
{
    if (value.isEmpty() || isDriveText(value) || QDir::isAbsolutePath(value))
        return value;
    return QDir::cleanPath(QDir(startFolder).absoluteFilePath(value));
}

} // namespace

bool isSuiteFolder(const QString& folder)
{
    const QDir dir(folder);
    return QFileInfo::exists(dir.filePath(QLatin1String(SettingsFileName))) ||
           QFileInfo::exists(dir.filePath(QStringLiteral("EXTSARC.DAT")));
}

std::optional<QString> outsideSuiteFolderText(const QString& program)
{
    const QString here = QDir::currentPath();
    if (isSuiteFolder(here))
        return std::nullopt;
    QString text = QStringLiteral("%1 was started outside a suite folder: %2 holds neither %3 "
                                  "nor EXTSARC.DAT, and nothing was written there.")
                       .arg(program, here, QLatin1String(SettingsFileName));
    const QString own = QCoreApplication::applicationDirPath();
    if (isSuiteFolder(own))
        text += QStringLiteral(" Its suite folder is %1: start it there.").arg(own);
    else
        text += QStringLiteral(" Start it in the suite folder, the folder that holds %1 and "
                               "EXTSARC.DAT.")
                    .arg(QLatin1String(SettingsFileName));
    return text;
}

QString programFolder()
{
    // Also before the application object exists: the programs choose their
    // kind of application only after they looked at their arguments.
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).path();
}

std::optional<QString> installedDataFolder()
{
    const QString programs = programFolder();
    if (isSuiteFolder(programs))
        return std::nullopt;
    const QString data =
        QDir::cleanPath(QDir(programs).filePath(QStringLiteral(OVREL_DATA_FROM_PROGRAMS)));
    if (!QFileInfo(QDir(data).filePath(QStringLiteral("EXTSARC.DAT"))).isFile())
        return std::nullopt;
    return data;
}

std::optional<QString> installedPrefix()
{
    if (!installedDataFolder())
        return std::nullopt;
    return QDir::cleanPath(
        QDir(programFolder()).filePath(QStringLiteral(OVREL_PREFIX_FROM_PROGRAMS)));
}

bool runsInstalled()
{
    static const bool installed = installedDataFolder().has_value();
    return installed;
}

QString userSuiteFolder()
{
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}

QString userConfigFolder()
{
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}

QString userCacheFolder()
{
    return xdgFolder("XDG_CACHE_HOME", ".cache");
}

QString suiteCacheFolder()
{
    return runsInstalled() ? userCacheFolder() : QString();
}

QByteArray quarantineFolder()
{
    const QString chosen = textSetting(Setting::QuarantineDir);
    return chosen.isEmpty() ? QByteArray(formats::QuarantineFolder) : QFile::encodeName(chosen);
}

int openQuarantineFolder(const QByteArray& folder)
{
    if (folder.isEmpty() || folder.contains('\0')) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    // O_DIRECTORY may say ENOTDIR for a link before O_NOFOLLOW says ELOOP.
    const int error = errno;
    struct stat st;
    errno = ::lstat(folder.constData(), &st) == 0 && S_ISLNK(st.st_mode) ? ELOOP : error;
    return -1;
}

QString quarantineFolderFailureText(const QByteArray& folder, int error)
{
    const QString shown = QFile::decodeName(folder);
    switch (error) {
    case ENOENT:
        return QStringLiteral("the folder %1 does not exist").arg(shown);
    case ELOOP:
        return QStringLiteral("the folder %1 is a symbolic link, which the quarantine never "
                              "follows: make it a folder, or name the folder to use in the "
                              "setting %2 of %3")
            .arg(shown, settingKey(Setting::QuarantineDir), settingsFile());
    case ENOTDIR:
        return QStringLiteral("%1 is not a folder").arg(shown);
    default:
        return QStringLiteral("the folder %1 cannot be opened: %2")
            .arg(shown, qt_error_string(error));
    }
}

QStringList workingFolders()
{
    return {QStringLiteral("plugins"), QStringLiteral("quarantine"), QStringLiteral("logs"),
            QStringLiteral("WrapscanResults"), QStringLiteral("images")};
}

bool prepareSuiteFolder(const QString& folder, const QString& dataFolder, QString* error,
                        QStringList* notes, const QString& settingsFolder)
{
    QString why;
    const auto fail = [&] {
        if (error)
            *error =
                QStringLiteral("The suite folder %1 could not be prepared: %2.").arg(folder, why);
        return false;
    };
    if (!makePrivateFolder(folder, &why))
        return fail();
    if (!settingsFolder.isEmpty()) {
        if (!makePrivateFolder(settingsFolder, &why))
            return fail();
        removeStaleParts(QDir(settingsFolder));
    }
    const QDir dir(folder);
    for (const QString& name : workingFolders()) {
        if (!makePrivateFolder(dir.filePath(name), &why))
            return fail();
    }
    const QString listFile = dir.filePath(QLatin1String(DeliveredListFile));
    DeliveredList list = readDeliveredList(listFile);
    const DeliveredList before = list;
    if (!copyDelivered(QDir(dataFolder), dir, QString(), &list, notes, &why, settingsFolder))
        return fail();
    if (list != before && !writeDeliveredList(listFile, list, &why))
        return fail();
    return true;
}

namespace {

void syncFolderAt(const QString& folder)
{
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        syncFolder(fd);
        ::close(fd);
    }
}

/// Puts `from` at `to` across file systems: a link as a link to what it
/// names, a file copied whole and synced; never over an entry named `to`
/// (`taken` then set). `from` stays. False with the reason otherwise.
bool copyInPlace(const QString& from, const QString& to, bool* taken, QString* why)
{
    const QFileInfo source(from);
    const QByteArray target = QFile::encodeName(to);
    if (source.isSymLink()) {
        if (::symlink(QFile::encodeName(source.symLinkTarget()).constData(), target.constData()) ==
            0)
            return true;
    } else {
        QByteArray bytes;
        if (!source.isFile()) {
            *why = QStringLiteral("it is no regular file");
            return false;
        }
        if (!readDataFile(from, &bytes, why, MaxDeliveredBytes))
            return false;
        AtomicFile part;
        if (part.create(target, ".part-") && part.write(bytes.constData(), size_t(bytes.size())) &&
            part.commit(Placement::NoReplace))
            return true;
    }
    *taken = errno == EEXIST;
    *why = qt_error_string(errno);
    return false;
}

} // namespace

bool moveOldSettingsFile(const QString& folder, const QString& settingsFolder, QStringList* notes,
                         QString* error)
{
    const QString old = QDir(folder).filePath(QLatin1String(SettingsFileName));
    const QString now = QDir(settingsFolder).filePath(QLatin1String(SettingsFileName));
    if (lacks(old))
        return true;
    if (!lacks(now)) {
        if (notes)
            notes->append(QStringLiteral("%1 is no longer read: the settings are read from %2. "
                                         "Remove it to end this note.")
                              .arg(old, now));
        return true;
    }
    const QByteArray from = QFile::encodeName(old);
    const QByteArray to = QFile::encodeName(now);
    bool moved =
        ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0;
    if (!moved && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
        // A file system without RENAME_NOREPLACE: a second name, then the
        // old one goes, which never replaces either.
        moved = ::link(from.constData(), to.constData()) == 0;
        if (moved)
            ::unlink(from.constData());
    }
    const int failure = moved ? 0 : errno;
    QString why = qt_error_string(failure);
    // Another program of the suite starting at the same time moved it
    // first, or put the delivered one in place.
    bool settled = failure == ENOENT || failure == EEXIST;
    if (failure == EXDEV) {
        moved = copyInPlace(old, now, &settled, &why);
        if (moved && ::unlink(from.constData()) != 0 && errno != ENOENT) {
            // Both are there now: the copy is read, and the next start says
            // the old one is not.
            const int cause = errno;
            if (notes)
                notes->append(QStringLiteral("Copied %1 to %2, but the old file could not be "
                                             "removed: %3.")
                                  .arg(old, now, qt_error_string(cause)));
            return true;
        }
    }
    if (settled)
        return true;
    if (!moved) {
        if (error)
            *error = QStringLiteral("The settings file %1 could not be moved to %2: %3. Move it "
                                    "there yourself; until then it is not read.")
                         .arg(old, now, why);
        return false;
    }
    syncFolderAt(settingsFolder);
    syncFolderAt(folder);
    if (notes)
        notes->append(QStringLiteral("Moved %1 to %2.").arg(old, now));
    return true;
}

std::optional<QString> untrustedPathProblem(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::lstat(native.constData(), &st) != 0)
        return std::nullopt;
    const uid_t me = ::geteuid();
    // Root owns the system already; anyone else could change what is there.
    const auto foreign = [me](uid_t owner) { return owner != me && owner != 0; };
    const auto ownerProblem = [&](uid_t owner) {
        return QStringLiteral("%1 belongs to user %2, not to you (user %3), so it is not "
                              "trusted: its owner could make the suite run their commands or "
                              "restore their files as you. Use a suite folder of your own "
                              "(after su, start a login shell with su -, or unset "
                              "XDG_DATA_HOME), or take it over with: chown %4 %1")
            .arg(path, userText(owner), userText(me))
            .arg(me);
    };
    if (S_ISLNK(st.st_mode)) {
        if (foreign(st.st_uid))
            return ownerProblem(st.st_uid);
        if (::stat(native.constData(), &st) != 0)
            return std::nullopt;
    }
    if (foreign(st.st_uid))
        return ownerProblem(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        const QString mode =
            QString::number(st.st_mode & 07777, 8).rightJustified(4, QLatin1Char('0'));
        return QStringLiteral("%1 can be changed by others than its owner (mode %2), so it is "
                              "not trusted: they could make the suite run their commands or "
                              "restore their files. Take that away with: chmod go-w %1")
            .arg(path, mode);
    }
    return std::nullopt;
}

std::optional<QString> untrustedSystemFileProblem(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::lstat(native.constData(), &st) != 0)
        return std::nullopt;
    const uid_t me = ::geteuid();
    const auto problemOf = [me](const QString& part) -> std::optional<QString> {
        const QByteArray bytes = QFile::encodeName(part);
        struct stat at;
        if (::lstat(bytes.constData(), &at) != 0)
            return std::nullopt;
        for (int step = 0; step < 2; ++step) {
            if (at.st_uid != 0 && at.st_uid != me)
                return QStringLiteral("%1 belongs to user %2, not to root, so the system "
                                      "settings are not read: its owner could change the "
                                      "suite's settings for every user. Give it to root with: "
                                      "chown root: %1")
                    .arg(part, userText(at.st_uid));
            if (!S_ISLNK(at.st_mode) && (at.st_mode & (S_IWGRP | S_IWOTH)) != 0)
                return QStringLiteral("%1 can be changed by others than its owner (mode %2), "
                                      "so the system settings are not read: they could change "
                                      "the suite's settings for every user. Take that away "
                                      "with: chmod go-w %1")
                    .arg(
                        part,
                        QString::number(at.st_mode & 07777, 8).rightJustified(4, QLatin1Char('0')));
            // A link is judged by its own owner, then by what it names.
            if (!S_ISLNK(at.st_mode) || ::stat(bytes.constData(), &at) != 0)
                break;
        }
        return std::nullopt;
    };
    for (const QString& part : {QFileInfo(path).path(), path}) {
        if (auto problem = problemOf(part))
            return problem;
    }
    if (::stat(native.constData(), &st) == 0 && !S_ISREG(st.st_mode))
        return QStringLiteral("%1 is no regular file, so the system settings are not read.")
            .arg(path);
    return std::nullopt;
}

std::optional<QString> suiteFolderTrustProblem(const QString& folder)
{
    const QDir dir(folder);
    // What decides which commands run and what a restore puts back; the
    // quarantine where QuarantineDir puts it, relative to the suite folder.
    const QDir quarantine(dir.absoluteFilePath(QFile::decodeName(quarantineFolder())));
    // An installed suite keeps the settings and the caches in folders of
    // their own; a staged one has them here, so both are the suite folder.
    const QString settings = dir.absoluteFilePath(settingsFile());
    const QString caches = suiteCacheFolder();
    const QString parts[] = {
        QFileInfo(settings).path(),
        settings,
        QFileInfo(dir.absoluteFilePath(QLatin1String(formats::CommandLineFile))).path(),
        dir.absoluteFilePath(QLatin1String(formats::CommandLineFile)),
        dir.absoluteFilePath(QLatin1String(formats::StatusFile)),
        quarantine.absolutePath(),
        quarantine.absoluteFilePath(QLatin1String(formats::QuarantineRecordsFile)),
        caches.isEmpty() ? dir.absolutePath() : caches};
    if (auto problem = untrustedPathProblem(QDir::cleanPath(dir.absolutePath())))
        return problem;
    for (const QString& part : parts) {
        if (auto problem = untrustedPathProblem(QDir::cleanPath(part)))
            return problem;
    }
    return std::nullopt;
}

bool enterSuiteFolder(QString* error)
{
    const std::optional<QString> data = installedDataFolder();
    if (!data)
        return true;
    const QString folder = userSuiteFolder();
    const QString config = userConfigFolder();
    const QString cache = userCacheFolder();
    const struct
    {
        const QString& path;
        const char* variable;
        const char* what;
    } places[] = {{folder, "XDG_DATA_HOME", "the user's suite folder"},
                  {config, "XDG_CONFIG_HOME", "the user's settings"},
                  {cache, "XDG_CACHE_HOME", "the scanner's caches"}};
    for (const auto& place : places) {
        if (place.path.isEmpty()) {
            if (error)
                *error = QStringLiteral("Neither %1 nor HOME names a folder, so there is no "
                                        "place for %2.")
                             .arg(QLatin1String(place.variable), QLatin1String(place.what));
            return false;
        }
        // Checked before anything is written into them, and once more with
        // what the preparation made.
        if (const auto problem = untrustedPathProblem(place.path)) {
            if (error)
                *error = *problem;
            return false;
        }
    }
    QStringList notes;
    const auto tell = [&notes] {
        for (const QString& note : std::as_const(notes))
            std::fprintf(stderr, "%s\n", note.toLocal8Bit().constData());
        notes.clear();
    };
    QString why;
    if (!makePrivateFolder(cache, &why) || !makePrivateFolder(config, &why)) {
        if (error)
            *error = QStringLiteral("The folder %1 could not be prepared: %2.")
                         .arg(why.contains(cache) ? cache : config, why);
        return false;
    }
    // Before the delivered settings.ini is placed, so the user's own is the
    // one that moves.
    const bool moved = moveOldSettingsFile(folder, config, &notes, error);
    tell();
    if (!moved || !prepareSuiteFolder(folder, *data, error, &notes, config))
        return false;
    tell();
    if (!QDir::setCurrent(folder)) {
        if (error)
            *error = QStringLiteral("The suite folder %1 could not be entered.").arg(folder);
        return false;
    }
    // Inside it, so that a QuarantineDir of its settings is judged too.
    if (const auto problem = suiteFolderTrustProblem(folder)) {
        if (error)
            *error = *problem;
        return false;
    }
    return true;
}

QStringList absolutePathArguments(const QStringList& arguments, const QStringList& pathOptions,
                                  bool plainValuesArePaths, const QString& startFolder)
{
    QStringList out;
    out.reserve(arguments.size());
    bool valueIsPath = false;
    bool optionsEnded = false;
    for (const QString& argument : arguments) {
        if (valueIsPath) {
            out << absoluteFrom(startFolder, argument);
            valueIsPath = false;
            continue;
        }
        if (optionsEnded || !argument.startsWith(QLatin1Char('-'))) {
            out << (plainValuesArePaths ? absoluteFrom(startFolder, argument) : argument);
            continue;
        }
        if (argument == QLatin1String("--")) {
            optionsEnded = true;
            out << argument;
            continue;
        }
        const QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
        const qsizetype equals = name.indexOf(QLatin1Char('='));
        if (equals < 0) {
            valueIsPath = pathOptions.contains(name);
            out << argument;
        } else if (pathOptions.contains(name.left(equals))) {
            out << argument.left(argument.size() - name.size() + equals + 1) +
                       absoluteFrom(startFolder, name.mid(equals + 1));
        } else {
            out << argument;
        }
    }
    return out;
}

QStringList argumentsForSuiteFolder(const QStringList& arguments, const QStringList& pathOptions,
                                    bool plainValuesArePaths)
{
    if (!installedDataFolder())
        return arguments;
    return absolutePathArguments(arguments, pathOptions, plainValuesArePaths, QDir::currentPath());
}

int reportSuiteFolderProblem(const QString& program, const QString& problem)
{
    std::fprintf(stderr, "%s: %s\n", program.toLocal8Bit().constData(),
                 problem.toLocal8Bit().constData());
    return ExitUsage;
}

} // namespace platform
