#pragma once

// Plain rules of the file inventory and of the progress shown during a walk.

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace scanner {

/// The extension test: the text after the last "." of the listed path (the
/// whole path when it holds none), with "." in front, searched in the
/// extension list. Case matters, and a match anywhere in the list counts.
bool extensionQualifies(const QByteArray& path, const QByteArray& extensionList);

/// The whole percentage of `done` in `total`, in 64 bits and never above
/// 100; 0 when the total is not positive.
int wholePercent(qint64 done, qint64 total);

/// The status text of a walk: the prefix, then the percentage with one
/// leading blank ("Initializing... %" and 57 give "Initializing... % 57").
QString percentText(const QString& prefix, int percent);

/// The single line of the listing batch for a drive text such as "c:".
QByteArray listingBatchLine(const QString& driveText);

/// An entry the command interpreter left out of the listing because its path
/// holds a line break (no line of the listing can carry it).
struct LeftOutEntry
{
    QByteArray path;  // its bytes, line breaks included
    QByteArray shown; // the escaped form of the report, for one line of the pane
    /// Why the scan cannot name it: its own name holds the line break, or
    /// the name of a folder above it.
    QString reason() const;
};

/// The entry a line of the interpreter's report names, when the line is
/// such a report; nothing for any other line, and for an escape the
/// interpreter never writes.
std::optional<LeftOutEntry> leftOutEntry(const QByteArray& reportLine);

/// The folders a scan of `root` (canonical) never digests, checks or acts
/// on, wherever they lie below it: the suite folder (the working directory)
/// with everything in it (quarantine, records, caches, logs), and the
/// quarantine folder, also where it resolves to another place. A folder
/// scanned inside the suite folder was named by the user and is scanned,
/// all but the quarantine. Canonical native paths without a closing "/"; a
/// folder that cannot be resolved is not in the list. A scan that reached
/// them would take its own quarantine copies for findings and move them
/// onto themselves.
QList<QByteArray> suiteFoldersLeftOut(const QByteArray& root);

/// Whether `path` (absolute native bytes) is one of `folders` or lies below
/// one of them.
bool liesInFolders(const QByteArray& path, const QList<QByteArray>& folders);

/// A folder the command interpreter could not list, or not in full: its
/// path and the reason, for the pane line that names it as not scanned.
struct UnlistedFolder
{
    QByteArray path;  // its bytes
    QByteArray shown; // the escaped form of the report, for one line of the pane
    QString reason;
};

/// The folder a line of the interpreter's report names as one it could not
/// list, or list in full; nothing for any other line (a mount point passed
/// over is another drive, not a failure).
std::optional<UnlistedFolder> unlistedFolder(const QByteArray& reportLine);

} // namespace scanner
