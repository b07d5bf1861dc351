/*
 * Gives the machine's mounted folders drive letters. driveTable reads /proc/self/mounts through
 * readMounts and parseMounts and keeps the mount points that statx reports as folders. It gathers
 * [Drives] overrides from the settings files through driveOverrides and readDriveOverrides, and
 * buildDriveTable then fixes c: to "/", places the overrides and hands out d: onward to the
 * remaining real mounts. findDrive, driveRootText, driveListEntry and currentDriveIndex only read
 * a finished table, which driveTable builds anew on each call.
 */
#include "platform/drives.h"

#include "platform/settings.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <algorithm>
#include <array>
#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

namespace {

// File systems that exist for the kernel's own bookkeeping or live in memory;
// listing them as drives would only offer the user folders without files to
// scan, or with files that vanish at the next boot.
constexpr std::array<const char*, 29> PseudoFileSystems = {"autofs",
                                                           "binfmt_misc",
                                                           "bpf",
                                                           "cgroup",
                                                           "cgroup2",
                                                           "configfs",
                                                           "debugfs",
                                                           "devpts",
                                                           "devtmpfs",
                                                           "efivarfs",
                                                           "fuse.gvfsd-fuse",
                                                           "fuse.portal",
                                                           "fusectl",
                                                           "hugetlbfs",
                                                           "mqueue",
                                                           "nfsd",
                                                           "nsfs",
                                                           "pipefs",
                                                           "proc",
                                                           "pstore",
                                                           "ramfs",
                                                           "rootfs",
                                                           "rpc_pipefs",
                                                           "securityfs",
                                                           "selinuxfs",
                                                           "sockfs",
                                                           "sysfs",
                                                           "tmpfs",
                                                           "tracefs"};

// Decodes each backslash followed by three octal digits into one byte, as in "/mnt/my\040disk"
// giving "/mnt/my disk". Any other backslash is copied as it stands.
QByteArray decodeMountField(const QByteArray& field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field.at(i);
        // A backslash needs three characters after it, so a trailing "\04" stays literal.
        if (c == '\\' && i + 3 < field.size()) {
            const char a = field.at(i + 1), b = field.at(i + 2), d = field.at(i + 3);
            const auto octal = [](char x) { return x >= '0' && x <= '7'; };
            if (octal(a) && octal(b) && octal(d)) {
                out.append(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (d - '0')));
                i += 3;
                continue;
            }
        }
        out.append(c);
    }
    return out;
}

// "c:" from "c", "C" or "c:"; empty when the key names no letter.
QString letterFromKey(const QString& key)
{
    // Surrounding blanks and one closing colon are dropped first: " D: " gives "d:", while "dd" or
    // "" give an empty result.
    QString k = key.trimmed();
    if (k.endsWith(QLatin1Char(':')))
        k.chop(1);
    if (k.size() != 1)
        return {};
    const char16_t c = k.at(0).unicode();
    if (c >= u'A' && c <= u'Z')
        return QString(QChar(c + (u'a' - u'A'))) + QLatin1Char(':');
    if (c >= u'a' && c <= u'z')
        return QString(QChar(c)) + QLatin1Char(':');
    return {};
}

/// "~" and "~/..." in the home folder; without an absolute $HOME they stay
/// as written, no absolute root, and are passed over with the others.
QString homeExpanded(const QString& root)
{
    // Only "~" and "~/..." are expanded; "~name" is left as written.
    if (root != QLatin1String("~") && !root.startsWith(QLatin1String("~/")))
        return root;
    const QString home = qEnvironmentVariable("HOME");
    // With $HOME empty or relative, the root stays "~..." and buildDriveTable later drops it for
    // not starting with "/".
    if (!QDir::isAbsolutePath(home))
        return root;
    // cleanPath merges the doubled slash: a HOME of "/home/u/" plus "/x" gives "/home/u/x".
    return QDir::cleanPath(home + root.mid(1));
}

QByteArray normalizedRoot(const QByteArray& root)
{
    QByteArray r = root;
    // "/srv/share//" gives "/srv/share", and "/" stays "/" because of the size check.
    while (r.size() > 1 && r.endsWith('/'))
        r.chop(1);
    return r;
}

} // namespace

QList<MountEntry> parseMounts(const QByteArray& text)
{
    QList<MountEntry> mounts;
    for (const QByteArray& line : text.split('\n')) {
        // simplified() collapses runs of blanks so the fields split on single spaces. Blanks
        // inside a mount point are escaped as octal and do not split it. Field 1 is the mount
        // point and field 2 the type.
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Short lines, including the empty one after the last line feed, are skipped.
        if (fields.size() < 3)
            continue;
        mounts.append({decodeMountField(fields.at(1)), decodeMountField(fields.at(2))});
    }
    return mounts;
}

QList<MountEntry> readMounts()
{
    QFile file(QStringLiteral("/proc/self/mounts"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The file reports a size of zero, so read until the end instead.
    return parseMounts(file.readAll());
}

bool isPseudoFileSystem(const QByteArray& fsType)
{
    // Names must match exactly, so a type such as "fuse.sshfs" counts as real while "fuse.portal"
    // does not.
    return std::any_of(PseudoFileSystems.begin(), PseudoFileSystems.end(),
                       [&](const char* name) { return fsType == name; });
}

QList<Drive> buildDriveTable(const QList<MountEntry>& mounts,
                             const QMap<QString, QByteArray>& overrides)
{
    QMap<QString, QByteArray> byLetter;
    // Inserted before the overrides, so an override keyed "c" replaces it.
    byLetter.insert(QStringLiteral("c:"), QByteArrayLiteral("/"));
    for (auto it = overrides.cbegin(); it != overrides.cend(); ++it) {
        const QString letter = letterFromKey(it.key());
        const QByteArray root = normalizedRoot(it.value());
        if (letter.isEmpty() || !root.startsWith('/'))
            continue;
        byLetter.insert(letter, root);
    }

    QList<QByteArray> points;
    for (const MountEntry& m : mounts) {
        const QByteArray root = normalizedRoot(m.mountPoint);
        // "/" never gets an automatic letter, even when an override has moved c: elsewhere.
        if (!root.startsWith('/') || root == "/" || isPseudoFileSystem(m.fsType))
            continue;
        points.append(root);
    }
    // QByteArray compares bytes as unsigned values: plain mount-point order.
    std::sort(points.begin(), points.end());
    // Duplicates are removed after sorting, so a folder mounted more than once gets one letter.
    points.erase(std::unique(points.begin(), points.end()), points.end());

    // next only moves forward across the loop, so the automatic letters rise with mount-point
    // order.
    char next = 'd';
    for (const QByteArray& root : points) {
        // Searches the map's values: a mount that an override, or c:, already names is skipped.
        if (std::find(byLetter.cbegin(), byLetter.cend(), root) != byLetter.cend())
            continue;
        // Letters taken by overrides are stepped over. With an override for e:, the first two
        // mounts get d: and f:.
        while (next <= 'z' && byLetter.contains(QString(QLatin1Char(next)) + QLatin1Char(':')))
            ++next;
        // Once z: is used, the remaining mounts get no letter.
        if (next > 'z')
            break;
        byLetter.insert(QString(QLatin1Char(next)) + QLatin1Char(':'), root);
    }

    QList<Drive> table;
    // QMap iterates in key order, so the table comes out sorted by letter.
    for (auto it = byLetter.cbegin(); it != byLetter.cend(); ++it)
        table.append({it.key(), it.value()});
    return table;
}

QMap<QString, QByteArray> readDriveOverrides(const QString& settingsPath)
{
    QMap<QString, QByteArray> overrides;
    // A missing file simply gives no overrides; a file that isUsableSettingsFile refuses also
    // gives none.
    if (!QFile::exists(settingsPath))
        return overrides;
    if (!isUsableSettingsFile(settingsPath))
        return {};
    QSettings settings(settingsPath, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Drives"));
    const QStringList keys = settings.childKeys();
    for (const QString& key : keys) {
        const QVariant value = settings.value(key);
        // An unquoted value holding a comma comes back as a list; a root may
        // well hold one, so put it together again.
        const QString text = value.typeId() == QMetaType::QStringList
                                 ? value.toStringList().join(QLatin1Char(','))
                                 : value.toString();
        // Keys are kept as written; driveOverrides and buildDriveTable turn them into letters.
        overrides.insert(key, QFile::encodeName(homeExpanded(text)));
    }
    return overrides;
}

QMap<QString, QByteArray> driveOverrides(const QStringList& files)
{
    QMap<QString, QByteArray> merged;
    // Walks the files last to first so that earlier files insert later and win. With files [user,
    // system] both naming t:, the user's root remains.
    for (auto file = files.crbegin(); file != files.crend(); ++file) {
        const QMap<QString, QByteArray> overrides = readDriveOverrides(*file);
        for (auto it = overrides.cbegin(); it != overrides.cend(); ++it) {
            // Normalizing here makes "T" in one file and "t:" in another the same letter.
            const QString letter = letterFromKey(it.key());
            if (!letter.isEmpty())
                merged.insert(letter, it.value());
        }
    }
    return merged;
}

QList<Drive> driveTable()
{
    QList<MountEntry> mounts;
    for (const MountEntry& m : readMounts()) {
        // A single file bound over another (containers do that for
        // /etc/hosts) is a mount but no folder to list. Cached attributes
        // will do: a network share that stopped answering must not hold up
        // the drive list, nor an automount be triggered just by looking.
        struct statx st;
        // A mount point that statx cannot read is left out of the table.
        if (::statx(AT_FDCWD, m.mountPoint.constData(), AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
                    STATX_TYPE, &st) == 0 &&
            S_ISDIR(st.stx_mode))
            mounts.append(m);
    }
    return buildDriveTable(mounts, driveOverrides(settingsFilesRead()));
}

std::optional<Drive> findDrive(const QList<Drive>& table, const QString& driveText)
{
    // Exactly two characters ending in a colon are required, so a bare "c" is refused here
    // although letterFromKey would take it.
    if (driveText.size() != 2 || driveText.at(1) != QLatin1Char(':'))
        return std::nullopt;
    const QString letter = letterFromKey(driveText);
    if (letter.isEmpty())
        return std::nullopt;
    for (const Drive& d : table) {
        if (d.letter == letter)
            return d;
    }
    return std::nullopt;
}

QByteArray driveRootText(const Drive& drive)
{
    // "/" is returned as is; "/srv/share" gives "/srv/share/".
    return drive.root.endsWith('/') ? drive.root : drive.root + '/';
}

QString driveListEntry(const Drive& drive)
{
    return drive.letter + QStringLiteral(" [") + QFile::decodeName(drive.root) + QLatin1Char(']');
}

int currentDriveIndex(const QList<Drive>& table, const QByteArray& workingDir)
{
    int best = -1;
    qsizetype bestLength = -1;
    for (int i = 0; i < table.size(); ++i) {
        const QByteArray& root = table.at(i).root;
        // The slash test keeps "/srv/a" from holding "/srv/ab". The at() call reads in range,
        // because a path that starts with root and is not equal to it is longer. "/" holds every
        // absolute path.
        const bool holds = root == "/" ? workingDir.startsWith('/')
                                       : workingDir == root || (workingDir.startsWith(root) &&
                                                                workingDir.at(root.size()) == '/');
        // Strictly longer roots win, so with c: "/" and d: "/home", a workingDir of "/home/x"
        // picks d:. Among roots of equal length, the first index is kept.
        if (holds && root.size() > bestLength) {
            best = i;
            bestLength = root.size();
        }
    }
    return best;
}

} // namespace platform
