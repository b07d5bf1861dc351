/*
 * Implements the plain rules the inventory applies to a drive listing: the extension test, the
 * progress percentage and its text, the reading of the interpreter's report lines, and the folders
 * a scan must skip. entryFate joins them for each listed entry. The entry's name, the listing's
 * kind byte and a status call made only when needed decide whether the entry is a folder, left
 * out, excluded, digested or passed over. ListFile gathers lines in memory and writes them in
 * blocks, remembering a failed write until finish() reports it.
 */
#include "scanner/engine/inventory.h"

#include "formats/exchange.h"
#include "formats/listingreport.h"
#include "platform/safefile.h"
#include "platform/suitefolder.h"
#include "platform/textfile.h"
#include "scanner/engine/contenttype.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace scanner {

bool extensionQualifies(const QByteArray& path, const QByteArray& extensionList)
{
    // For "/d/a.EXE" the extension is ".EXE"; for "/d/v1.2/readme" the last dot lies in a folder
    // name and ".2/readme" is searched; with no dot at all the whole path, prefixed with ".", is
    // searched.
    const qsizetype dot = path.lastIndexOf('.');
    const QByteArray extension = '.' + (dot < 0 ? path : path.mid(dot + 1));
    return extensionList.contains(extension);
}

int wholePercent(qint64 done, qint64 total)
{
    // A negative done also gives 0; a done past the total, as when the total was measured earlier,
    // gives 100 rather than a larger figure; 3 of 7 gives 300 / 7 = 42.
    if (total <= 0 || done <= 0)
        return 0;
    if (done >= total)
        return 100;
    // done < total here, so done * 100 cannot overflow for any file length
    // a file system can hold (below 2^56).
    return int(std::min<qint64>(100, done * 100 / total));
}

QString percentText(const QString& prefix, int percent)
{
    return prefix + QLatin1Char(' ') + QString::number(percent);
}

QByteArray listingBatchLine(const QString& driveText)
{
    // For "c:" this gives "dir c:\*.* /b /a /s >drivelist.map": bare paths, entries of every
    // attribute and every subfolder, written to the listing file the scan reads.
    return "dir " + driveText.toLatin1() + "\\*.* /b /a /s >drivelist.map";
}

QString LeftOutEntry::reason() const
{
    // lastIndexOf gives -1 when the path holds no '/', so the whole path is the name; a line break
    // before the last '/' lies in a folder's name.
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    return name.contains('\n') || name.contains('\r')
               ? QStringLiteral("its name holds a line break")
               : QStringLiteral("the name of a folder on its path holds a line break");
}

std::optional<LeftOutEntry> leftOutEntry(const QByteArray& reportLine)
{
    const QByteArrayView prefix(formats::LeftOutReport);
    if (!reportLine.startsWith(prefix))
        return std::nullopt;
    LeftOutEntry entry;
    entry.shown = reportLine.mid(prefix.size());
    // A report whose text cannot be unescaped names no entry at all, rather than a wrong path.
    const std::optional<QByteArray> path = formats::unescapedPath(entry.shown);
    if (!path)
        return std::nullopt;
    entry.path = *path;
    return entry;
}

QList<QByteArray> suiteFoldersLeftOut(const QByteArray& root)
{
    QList<QByteArray> folders;
    // Resolved as the listing names its paths: from a root made canonical,
    // never through a link below it.
    for (const QByteArray& folder : {QByteArray("."), platform::quarantineFolder()}) {
        // realpath allocates the canonical path, which is freed once copied; a folder that does
        // not exist or cannot be resolved is skipped.
        char* real = ::realpath(folder.constData(), nullptr);
        if (!real)
            continue;
        const QByteArray path(real);
        std::free(real);
        const bool isSuiteFolder = folder == ".";
        // With the suite folder /s, a root of /s/data leaves /s off the list and the quarantine
        // stays on it; a root of / or of /s itself puts /s on the list.
        if (isSuiteFolder && root != path && liesInFolders(root, {path}))
            continue;
        // A quarantine that resolves inside a folder already listed adds nothing.
        if (!liesInFolders(path, folders))
            folders.append(path);
    }
    return folders;
}

bool liesInFolders(const QByteArray& path, const QList<QByteArray>& folders)
{
    for (const QByteArray& folder : folders) {
        if (!path.startsWith(folder))
            continue;
        // "/" holds every path; "/a" holds "/a" and "/a/x", not "/ab".
        if (folder == "/" || path.size() == folder.size() || path.at(folder.size()) == '/')
            return true;
    }
    return false;
}

std::optional<UnlistedFolder> unlistedFolder(const QByteArray& reportLine)
{
    static const QByteArray prefix = QByteArray(formats::ReportPrefix);
    struct Kind
    {
        const char* report;
        const char* reason;
    };
    static const Kind kinds[] = {
        {formats::FolderPassedOver, "the folder could not be listed (%1)"},
        {formats::FolderReadInPart, "the folder could not be listed in full (%1)"},
    };
    for (const Kind& kind : kinds) {
        const QByteArray start = prefix + kind.report + ' ';
        if (!reportLine.startsWith(start))
            continue;
        // The path is escaped and the system's reasons hold no ": ", so the
        // last one ends the path, whatever the folder's name holds.
        const qsizetype colon = reportLine.lastIndexOf(": ");
        // Also covers no ": " at all, where lastIndexOf gives -1.
        if (colon < start.size())
            return std::nullopt;
        UnlistedFolder folder;
        // For a line of the form start + "/a/b: denied", the path text is "/a/b" and "denied"
        // fills the reason's %1.
        folder.shown = reportLine.mid(start.size(), colon - start.size());
        const std::optional<QByteArray> path = formats::unescapedPath(folder.shown);
        if (!path)
            return std::nullopt;
        folder.path = *path;
        folder.reason =
            QString::fromLatin1(kind.reason).arg(QString::fromLocal8Bit(reportLine.mid(colon + 2)));
        return folder;
    }
    return std::nullopt;
}

std::optional<QString> notScannedReason(const QByteArray& path, const QString& why)
{
    struct stat st;
    // lstat does not follow a link, so a link is reported as such; when lstat fails, as for an
    // entry gone since it was listed, the digest's reason or the default is given.
    if (::lstat(path.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return std::nullopt;
        if (S_ISLNK(st.st_mode))
            return QStringLiteral("it is a symbolic link");
    }
    return why.isEmpty() ? QStringLiteral("its content could not be read") : why;
}

bool ListFile::create(QString* error)
{
    QFile::remove(m_file.fileName());
    if (m_file.open(QIODevice::WriteOnly | QIODevice::Append, platform::PrivateFile))
        return true;
    *error = m_file.errorString();
    return false;
}

void ListFile::add(const QByteArray& line)
{
    m_out += line;
    m_out += platform::LineEnd;
    // Lines reach the file in blocks of at least 64 KiB.
    if (m_out.size() >= 64 * 1024)
        writeOut();
}

bool ListFile::finish(QString* error)
{
    writeOut();
    // A single failed block makes the whole list incomplete, and so does a failed flush.
    const bool ok = m_written && m_file.flush();
    if (!ok)
        *error = m_file.errorString();
    m_file.close();
    return ok;
}

void ListFile::writeOut()
{
    // Once a write has failed, the && skips every later write, and the buffer is only cleared.
    m_written = m_written && m_file.write(m_out) == m_out.size();
    m_out.clear();
}

EntryFate entryFate(const QByteArray& path, char kind, const EntryRules& rules,
                    platform::ListingStatus& status, struct stat* st, bool* known,
                    platform::ListingOpener& opener)
{
    const bool byName = extensionQualifies(path, rules.extensions);
    // Of an entry its name leaves out, only the counts need to know whether
    // it is a folder, which the listing may have said already.
    const bool looked = byName || rules.allFiles || rules.contentTypes || kind == 0;
    *known = looked && status.lstat(path, st);
    // When the entry was looked at, its status decides whether it is a folder; otherwise only the
    // listing's kind byte does.
    if (looked ? *known && S_ISDIR(st->st_mode) : kind == formats::ListingFolderKind)
        return byName ? EntryFate::NamedFolder : EntryFate::Folder;
    // Tested before the exclusions, so an entry in a suite folder is always counted as the
    // suite's, even when an exclusion would also take it.
    if (liesInFolders(path, rules.foldersLeftOut))
        return EntryFate::SuiteFolder;
    if (!rules.exclusions.isEmpty() && rules.exclusions.excludes(path, rules.root))
        return EntryFate::Excluded;
    // A qualifying name is enough, whatever the file is; the digest then finds out whether it can
    // be read.
    if (byName)
        return EntryFate::Digested;
    const bool regular = *known && S_ISREG(st->st_mode);
    // The name test runs first so the file is opened through opener only when its name says
    // nothing, and only a regular file is ever opened.
    if (regular && (rules.allFiles || (rules.contentTypes && (isProgramOrArchiveName(path) ||
                                                              contentQualifies(path, opener)))))
        return EntryFate::Digested;
    return EntryFate::PassedOver;
}

} // namespace scanner
