/*
 * Decides which files a scan leaves out, using two lists of globs. readExclusions reads the file,
 * parseExclusions sorts each kept line into file or folder globs, and add merges them into globs
 * already gathered. excludes then tries the file globs on the path or its last name, and the
 * folder globs on each folder above the file.
 */
#include "scanner/exclusions.h"

#include "platform/textfile.h"

#include <QFile>
#include <cerrno>
#include <fnmatch.h>
#include <sys/stat.h>

namespace scanner {

namespace {

// FNM_PATHNAME keeps wildcards from matching "/"; any non-zero fnmatch result, an error included,
// counts as no match.
bool matches(const QByteArray& glob, const QByteArray& text)
{
    return ::fnmatch(glob.constData(), text.constData(), FNM_PATHNAME) == 0;
}

/// The glob matched against the whole path when it names one, else
/// against the name alone.
bool matchesEntry(const QByteArray& glob, const QByteArray& path, qsizetype nameStart)
{
    if (glob.contains('/'))
        return matches(glob, path);
    return matches(glob, path.mid(nameStart));
}

} // namespace

void Exclusions::add(const Exclusions& other)
{
    files += other.files;
    folders += other.folders;
}

void Exclusions::addFolder(QByteArray glob)
{
    // Slashes come off while more than one character is left, so "build//" becomes "build" and "/"
    // stays.
    while (glob.size() > 1 && glob.endsWith('/'))
        glob.chop(1);
    if (!glob.isEmpty())
        folders.append(glob);
}

bool Exclusions::excludes(const QByteArray& path, const QByteArray& root) const
{
    const qsizetype lastSlash = path.lastIndexOf('/');
    for (const QByteArray& glob : files) {
        if (matchesEntry(glob, path, lastSlash + 1))
            return true;
    }
    if (folders.isEmpty())
        return false;
    // Every folder above the file, from the top: "/a", "/a/b", ...
    qsizetype nameStart = 1;
    // For "/a/b/f", the slashes at 2 and 4 give "/a" and "/a/b"; the file's own name is never
    // tried as a folder.
    for (qsizetype slash = path.indexOf('/', 1); slash > 0 && slash <= lastSlash;
         slash = path.indexOf('/', slash + 1)) {
        const QByteArray folder = path.left(slash);
        // With root "/home/u", neither "/home" nor "/home/u" is below root, so only globs holding
        // "/" are tried on them.
        const bool belowRoot = folder.size() > root.size();
        for (const QByteArray& glob : folders) {
            if (glob.contains('/') ? matches(glob, folder)
                                   : belowRoot && matches(glob, folder.mid(nameStart)))
                return true;
        }
        nameStart = slash + 1;
    }
    return false;
}

Exclusions parseExclusions(const QByteArray& content)
{
    Exclusions exclusions;
    for (const QByteArray& line : platform::splitLines(content)) {
        const QByteArray glob = line.trimmed();
        if (glob.isEmpty() || glob.startsWith('#'))
            continue;
        if (glob.endsWith('/'))
            exclusions.addFolder(glob);
        else
            exclusions.files.append(glob);
    }
    return exclusions;
}

bool readExclusions(const QString& file, Exclusions* exclusions, QString* error)
{
    struct stat st;
    if (::lstat(QFile::encodeName(file).constData(), &st) != 0 && errno == ENOENT)
        return true;
    QByteArray content;
    if (!platform::readDataFile(file, &content, error))
        return false;
    exclusions->add(parseExclusions(content));
    return true;
}

} // namespace scanner
