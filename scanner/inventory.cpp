/*
 * Small helpers for the drive inventory: an extension test, a whole-number percentage, the batch
 * line that lists a drive, the digest-list line form (a 32-character digest followed directly by
 * the path) and the decoding of left-out report lines into raw paths.
 */
#include "scanner/inventory.h"

#include "platform/batchrun/dirlisting.h"

#include <algorithm>
#include <cstring>

namespace scanner {

namespace {

// The interpreter writes lower-case digits only.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

bool extensionQualifies(const QByteArray& path, const QByteArray& extensionList)
{
    const qsizetype dot = path.lastIndexOf('.');
    // "a/b.TXT" gives ".TXT", and a path with no dot is taken whole, so "readme" gives ".readme".
    // The test is a case-sensitive substring search of the list.
    const QByteArray extension = '.' + (dot < 0 ? path : path.mid(dot + 1));
    return extensionList.contains(extension);
}

int wholePercent(qint64 done, qint64 total)
{
    if (total <= 0 || done <= 0)
        return 0;
    // A done at or past total gives 100, and a total of zero or less gives 0.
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
    // "c:" gives "dir c:\*.* /b /a /s >drivelist.map".
    return "dir " + driveText.toLatin1() + "\\*.* /b /a /s >drivelist.map";
}

QByteArray digestListLine(const QByteArray& digest, const QByteArray& path)
{
    // No separator is written; digestOfLine and pathOfLine split the line at 32 bytes.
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

QString LeftOutEntry::reason() const
{
    // With no '/', lastIndexOf gives -1 and mid(0) takes the whole path as the name.
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    return name.contains('\n') || name.contains('\r')
               ? QStringLiteral("its name holds a line break")
               : QStringLiteral("the name of a folder on its path holds a line break");
}

std::optional<LeftOutEntry> leftOutEntry(const QByteArray& reportLine)
{
    const QByteArrayView prefix(batchrun::LeftOutReport);
    if (!reportLine.startsWith(prefix))
        return std::nullopt;
    LeftOutEntry entry;
    entry.shown = reportLine.mid(prefix.size());
    const QByteArray& s = entry.shown;
    // Recognized escapes are \\, \n, \r and \x with two lower-case hex digits; any other escape,
    // or one cut short, rejects the whole line. For example, "\x2f" gives the byte 2*16+15 = 47.
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            entry.path += s[i];
            continue;
        }
        const char kind = i + 1 < s.size() ? s[i + 1] : '\0';
        if (kind == '\\' || kind == 'n' || kind == 'r') {
            entry.path += kind == 'n' ? '\n' : kind == 'r' ? '\r' : '\\';
            ++i;
            continue;
        }
        // The i + 3 < size test makes sure both hex digits exist before they are read.
        const int high = i + 3 < s.size() ? hexDigit(s[i + 2]) : -1;
        const int low = i + 3 < s.size() ? hexDigit(s[i + 3]) : -1;
        if (kind != 'x' || high < 0 || low < 0)
            return std::nullopt;
        entry.path += char(high * 16 + low);
        i += 3;
    }
    // A line that decodes to an empty path is rejected like a malformed one.
    if (entry.path.isEmpty())
        return std::nullopt;
    return entry;
}

} // namespace scanner
