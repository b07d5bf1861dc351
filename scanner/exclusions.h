#pragma once

// The files and folders a scan leaves out: globs given on the command line
// and those of the exclusions file in the suite folder.
//
// The exclusions file holds one glob per line; a line ending in "/" names
// folders, any other line files. Blank lines and lines whose first
// non-blank character is "#" are skipped. A glob holding a "/" is matched
// against the whole path, any other against one name; "*", "?" and "[...]"
// never match a "/", as in the shell. An excluded file is neither digested
// nor checked; an excluded folder leaves out everything below it.

#include <QByteArray>
#include <QList>
#include <QString>

namespace scanner {

/// The name of the exclusions file in the suite folder.
inline constexpr char ExclusionsFile[] = "Exclusions";

struct Exclusions
{
    /// Globs that name files, and folders (without a trailing "/").
    QList<QByteArray> files;
    QList<QByteArray> folders;

    bool isEmpty() const { return files.isEmpty() && folders.isEmpty(); }
    /// Adds the globs of `other`.
    void add(const Exclusions& other);
    /// Adds a folder glob, its trailing "/" taken off ("/" itself stays).
    void addFolder(QByteArray glob);

    /// Whether the file at `path` (absolute native bytes) is left out: a
    /// file glob matches it, or a folder glob matches a folder above it.
    /// Folder globs without a "/" are tried on the folders below `root`
    /// only, so a name that happens to be in the scanned folder's own path
    /// does not leave out the whole scan.
    bool excludes(const QByteArray& path, const QByteArray& root) const;
};

/// The globs of an exclusions file's content.
Exclusions parseExclusions(const QByteArray& content);

/// Reads the exclusions file `file`; a file that is not there excludes
/// nothing. False, with the reason, when it is there but cannot be read.
bool readExclusions(const QString& file, Exclusions* exclusions, QString* error);

} // namespace scanner
