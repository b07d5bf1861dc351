#include "scanner/engine/inventory.h"

#include "formats/listingreport.h"
#include "platform/suitefolder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace scanner {

bool extensionQualifies(const QByteArray& path, const QByteArray& extensionList)
{
    const qsizetype dot = path.lastIndexOf('.');
    const QByteArray extension = '.' + (dot < 0 ? path : path.mid(dot + 1));
    return extensionList.contains(extension);
}

int wholePercent(qint64 done, qint64 total)
{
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
    return "dir " + driveText.toLatin1() + "\\*.* /b /a /s >drivelist.map";
}

QString LeftOutEntry::reason() const
{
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
        char* real = ::realpath(folder.constData(), nullptr);
        if (!real)
            continue;
        const QByteArray path(real);
        std::free(real);
        const bool isSuiteFolder = folder == ".";
        if (isSuiteFolder && root != path && liesInFolders(root, {path}))
            continue;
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
        if (colon < start.size())
            return std::nullopt;
        UnlistedFolder folder;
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

} // namespace scanner
