/*
 * Holds file and folder globs, decides whether a path is excluded, and reads globs from an
 * exclusions file. readExclusions reads the bytes, parseExclusions turns each line into a file
 * glob or, through addFolder, a folder glob, and the result is merged into the caller's set.
 * excludes tests a path against every file glob, then every folder glob against each folder above
 * it, all through fnmatch.
 */
#include "scanner/engine/exclusions.h"

#include "platform/textfile.h"

#include <QFile>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <sys/stat.h>

namespace scanner {

namespace {

bool matches(const QByteArray& glob, const QByteArray& text)
{
    // FNM_PATHNAME keeps wildcards from matching a slash; constData gives the NUL-terminated bytes
    // fnmatch needs.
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
    // Trailing slashes are cut one by one but the last character is kept, so "a//" becomes "a" and
    // "/" stays; a glob left empty is dropped.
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
    // Each slash from index 1 up to the last one ends a folder; e.g. path "/home/u/x/f" with root
    // "/home/u" gives "/home", "/home/u" and "/home/u/x", of which only the last is longer than
    // root, so name-only globs are tried on "x" alone.
    for (qsizetype slash = path.indexOf('/', 1); slash > 0 && slash <= lastSlash;
         slash = path.indexOf('/', slash + 1)) {
        const QByteArray folder = path.left(slash);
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

void Exclusions::addResolvedSpellings()
{
    const auto literalPart = [](const QByteArray& glob) -> QByteArray {
        if (!glob.startsWith('/'))
            return {};
        // The leading folders that hold no wildcard: for a folder glob
        // without one the whole glob, else up to the last "/" before the
        // first wildcard (a file glob's own name is never resolved: the walk
        // does not follow a link to a file either).
        qsizetype wild = 0;
        while (wild < glob.size() && !std::strchr("*?[\\", glob.at(wild)))
            ++wild;
        return glob.left(wild);
    };
    const auto respell = [](const QByteArray& glob, qsizetype literal) -> QByteArray {
        const QByteArray folder = glob.left(literal);
        char* real = ::realpath(folder.isEmpty() ? "/" : folder.constData(), nullptr);
        if (!real)
            return {};
        QByteArray escaped;
        for (const char* c = real; *c; ++c) {
            if (std::strchr("*?[\\", *c))
                escaped += '\\';
            escaped += *c;
        }
        std::free(real);
        // When the folder resolves to the root and glob text follows, that text begins with a
        // slash, so the root's own slash is dropped to avoid a doubled one.
        if (escaped == "/" && literal < glob.size())
            escaped.clear();
        const QByteArray spelled = escaped + glob.mid(literal);
        return spelled == glob ? QByteArray() : spelled;
    };
    const auto add = [&](QList<QByteArray>* globs, bool wholeIsFolder) {
        const qsizetype count = globs->size();
        // Only the globs present on entry are resolved, so appended spellings are not resolved
        // again; the contains test keeps duplicates out.
        for (qsizetype i = 0; i < count; ++i) {
            const QByteArray glob = globs->at(i);
            const QByteArray literal = literalPart(glob);
            if (literal.isEmpty())
                continue;
            const qsizetype end = wholeIsFolder && literal.size() == glob.size()
                                      ? glob.size()
                                      : literal.lastIndexOf('/');
            const QByteArray spelled = respell(glob, end);
            if (!spelled.isEmpty() && !globs->contains(spelled))
                globs->append(spelled);
        }
    };
    add(&files, false);
    add(&folders, true);
}

Exclusions parseExclusions(const QByteArray& content, QString* error)
{
    Exclusions exclusions;
    const QByteArray bom("\xEF\xBB\xBF");
    const QList<QByteArray> lines =
        platform::splitLines(content.startsWith(bom) ? content.mid(bom.size()) : content);
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QByteArray& line = lines.at(n);
        if (line.contains('\0')) {
            if (error)
                *error =
                    QStringLiteral("line %1 holds a NUL byte, which no path can hold").arg(n + 1);
            // Any NUL rejects the whole content, reporting the line numbered from 1.
            return {};
        }
        qsizetype start = 0;
        qsizetype end = line.size();
        while (start < end && std::isspace(uchar(line.at(start))))
            ++start;
        while (end > start && std::isspace(uchar(line.at(end - 1))))
            --end;
        // A blank after an odd run of backslashes is escaped: part of the
        // glob, as a name that ends in a blank needs.
        qsizetype backslashes = 0;
        while (end - backslashes > start && line.at(end - backslashes - 1) == '\\')
            ++backslashes;
        if (backslashes % 2 == 1 && end < line.size())
            ++end;
        const QByteArray glob = line.mid(start, end - start);
        // The "#" test runs after leading blanks are trimmed, so an indented "#" line is skipped
        // too.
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
    // Only a missing file counts as empty; any other lstat failure goes on to readDataFile, which
    // reports it.
    if (::lstat(QFile::encodeName(file).constData(), &st) != 0 && errno == ENOENT)
        return true;
    QByteArray content;
    if (!platform::readDataFile(file, &content, error))
        return false;
    QString invalid;
    const Exclusions read = parseExclusions(content, &invalid);
    // parseExclusions returns an empty set for invalid and for empty content alike, so the error
    // text tells them apart.
    if (!invalid.isEmpty()) {
        if (error)
            *error = invalid;
        return false;
    }
    exclusions->add(read);
    return true;
}

} // namespace scanner
