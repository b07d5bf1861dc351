/*
 * Builds and splits digest-list lines: the first 32 characters are the digest text, the rest the
 * path.
 */
#include "scanner/digestlist.h"

namespace scanner {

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
