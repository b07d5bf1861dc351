#pragma once

// The files and folders a scan leaves out: globs given on the command line
// and those of the exclusions file in the suite folder.
//
// The exclusions file holds one glob per line; a line ending in "/" names
// folders, any other line files. Blank lines and lines whose first
// non-blank character is "#" are skipped. Blanks around a glob are not part
// of it; a blank the glob needs at its start or end is written "\ " (as in
// the shell, a backslash takes the next character as it is). A UTF-8 byte
// order mark before the first line is no part of it. A glob holding a "/" is
// matched against the whole path, any other against one name; "*", "?" and
// "[...]" never match a "/", as in the shell. An excluded file is neither
// digested nor checked; an excluded folder leaves out everything below it.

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

    /// Adds, for every absolute glob whose leading folders pass through a
    /// symbolic link, the same glob with those folders resolved: the scan
    /// sees every path with its root resolved, so the glob as the user
    /// spelled it would never match.
    void addResolvedSpellings();
};

/// The globs of an exclusions file's content. A line holding a NUL byte
/// (which no path can hold, and which would cut the glob short) makes the
/// whole content invalid: nothing, with `error` set when given.
Exclusions parseExclusions(const QByteArray& content, QString* error = nullptr);

/// Reads the exclusions file `file`; a file that is not there excludes
/// nothing. False, with the reason, when it is there but cannot be read.
bool readExclusions(const QString& file, Exclusions* exclusions, QString* error);

} // namespace scanner
