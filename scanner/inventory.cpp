#include "scanner/inventory.h"

#include <algorithm>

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

QByteArray digestListLine(const QByteArray& digest, const QByteArray& path)
{
    return digest + path;
}

QByteArray digestOfLine(const QByteArray& line)
{
    return line.left(32);
}

QByteArray pathOfLine(const QByteArray& line)
{
    return line.mid(32);
}

} // namespace scanner
