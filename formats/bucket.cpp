#include "formats/bucket.h"

#include <QByteArrayView>
#include <cctype>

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

bool isBucketBody(const QByteArray& body)
{
    qsizetype from = 0;
    while (from < body.size()) {
        qsizetype end = body.indexOf('\n', from);
        if (end < 0)
            end = body.size();
        QByteArrayView line(body.constData() + from, end - from);
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.isEmpty()) {
            if (line.size() < TailLength)
                return false;
            for (qsizetype i = 0; i < TailLength; ++i) {
                if (!std::isxdigit(static_cast<unsigned char>(line[i])))
                    return false;
            }
        }
        from = end + 1;
    }
    return true;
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
