#pragma once

// Plain rules of the file inventory and of the progress shown during a walk,
// and the lists the inventory writes.

#include "scanner/engine/exclusions.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <optional>

struct stat;

namespace platform {
class ListingOpener;
class ListingStatus;
} // namespace platform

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

/// Why a listed entry that qualifies was not digested, or nothing when it
/// is a folder (a folder is no file to scan, whatever its name). `why` is
/// the reason the digest gave, if any.
std::optional<QString> notScannedReason(const QByteArray& path, const QString& why);

/// A list the inventory writes line by line: created private and empty,
/// written in large blocks, and complete once finish() says so.
class ListFile
{
public:
    explicit ListFile(const QString& name) : m_file(name) {}

    /// Replaces any file of its name with an empty one.
    bool create(QString* error);
    /// Adds a line; it reaches the file in blocks.
    void add(const QByteArray& line);
    /// Writes what is left and closes the file; false when any write failed.
    bool finish(QString* error);

private:
    void writeOut();

    QFile m_file;
    QByteArray m_out;
    bool m_written = true;
};

/// What decides whether a listed entry is digested; it refers to what the
/// scan holds, for the length of one decision.
struct EntryRules
{
    /// The extension list (EXTSARC.DAT's first line).
    const QByteArray& extensions;
    /// Every regular file is digested, whatever its extension.
    bool allFiles;
    /// A regular file whose extension is not listed is digested still when
    /// its first bytes mark a program or an archive (contenttype.h).
    bool contentTypes;
    /// The folders the scan never looks into (suiteFoldersLeftOut()).
    const QList<QByteArray>& foldersLeftOut;
    /// Files and folders the scan leaves out, and the scanned root their
    /// globs are read against.
    const Exclusions& exclusions;
    const QByteArray& root;
};

/// What the inventory makes of a listed entry.
enum class EntryFate
{
    Folder,      // no file: counted neither as listed nor as passed over
    NamedFolder, // a folder whose name qualifies: tried, never counted
    SuiteFolder, // lies in a folder the scan never looks into (excluded)
    Excluded,    // an exclusion leaves it out
    Digested,    // to be digested
    PassedOver   // its extension is not listed (nor its content, when asked)
};

/// Decides the fate of the listed `path`. `kind` is what the listing says
/// the entry is, 0 when it says nothing; an entry its name leaves out is
/// looked at (through `status`) only when its kind is not known, or every
/// file or its content is asked for. `st` and `known` are its status when
/// it was looked at. With `rules.contentTypes`, a regular file its name
/// leaves out and no exclusion takes is opened through `opener` for its
/// first bytes.
EntryFate entryFate(const QByteArray& path, char kind, const EntryRules& rules,
                    platform::ListingStatus& status, struct stat* st, bool* known,
                    platform::ListingOpener& opener);

} // namespace scanner
