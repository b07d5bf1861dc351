#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <optional>

namespace platform {

/// One drive: a letter and a colon standing for one root folder.
struct Drive
{
    /// "c:", always lower case.
    QString letter;
    /// Native root folder without a closing slash, except for "/" itself.
    QByteArray root;

    friend bool operator==(const Drive&, const Drive&) = default;
};

struct MountEntry
{
    QByteArray mountPoint;
    QByteArray fsType;

    friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

/// Parses the text of a mount table in the /proc/self/mounts form; the octal
/// escapes the kernel writes for blanks, tabs, line feeds and backslashes in a
/// mount point are decoded. Lines that are not mount lines are passed over.
QList<MountEntry> parseMounts(const QByteArray& text);

/// The mounts of this process, from /proc/self/mounts; empty when it cannot be
/// read.
QList<MountEntry> readMounts();

/// True for file systems that hold no user files (proc, sysfs, cgroup, tmpfs
/// and the like): they get no drive letter.
bool isPseudoFileSystem(const QByteArray& fsType);

/// Builds the drive table. "c:" is "/"; every further real mounted file system
/// takes the next free letter from "d:" on, in mount-point order. The
/// overrides (letter to root, from the [Drives] settings group) are placed
/// first, so an automatic letter never takes one of theirs and a mount that an
/// override already names gets no second letter. Keys may be "t" or "t:" in
/// either case; a key that is no letter or a root that is not absolute is
/// passed over. Mounts beyond "z:" get no letter. Sorted by letter.
QList<Drive> buildDriveTable(const QList<MountEntry>& mounts,
                             const QMap<QString, QByteArray>& overrides);

/// The [Drives] group of the INI file at settingsPath, letter to root. A
/// root "~", or one that starts with "~/", is in the home folder ($HOME), so
/// one file can give every user a drive of their own.
QMap<QString, QByteArray> readDriveOverrides(const QString& settingsPath);

/// The [Drives] groups of `files` (as readDriveOverrides() reads each), by
/// letter ("t:"): for a letter that more than one gives, the first file's
/// root.
QMap<QString, QByteArray> driveOverrides(const QStringList& files);

/// The drive table of this machine: the mounted folders of readMounts(), the
/// [Drives] groups of the settings files (platform::settingsFilesRead()):
/// the user's, then the system's.
QList<Drive> driveTable();

/// The drive named by a drive text such as "c:" or "C:".
std::optional<Drive> findDrive(const QList<Drive>& table, const QString& driveText);

/// The root folder with a closing "/": "/" or "/srv/share/". It stands where
/// the system writes "c:\".
QByteArray driveRootText(const Drive& drive);

/// The entry of the drive list: "c: [/]". Its first two characters are the
/// drive text.
QString driveListEntry(const Drive& drive);

/// Index of the drive whose root holds workingDir, the longest root winning;
/// -1 when none does. workingDir is an absolute native path.
int currentDriveIndex(const QList<Drive>& table, const QByteArray& workingDir);

} // namespace platform
