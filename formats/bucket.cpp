#include "formats/bucket.h"

namespace formats {

QByteArray digestBucket(const QByteArray& digest)
{
    return digest.left(1) + '/' + digest.mid(1, 4);
}

QByteArray digestTail(const QByteArray& digest)
{
    return digest.mid(5, TailLength);
}

bool isErrorPage(const QByteArray& body)
{
    return body.startsWith("<!");
}

QByteArray malwareName(const QByteArray& body, const QByteArray& tail)
{
    const qsizetype at = body.indexOf(tail);
    if (tail.isEmpty() || at < 0)
        return {};
    const qsizetype from = at + tail.size();
    const qsizetype next = body.indexOf(tail, from);
    const QByteArray rest = next < 0 ? body.mid(from) : body.mid(from, next - from);
    const qsizetype lf = rest.indexOf('\n');
    return lf < 0 ? QByteArray() : rest.left(lf + 1);
}

} // namespace formats
