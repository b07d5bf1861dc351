#include "scanner/reputation.h"

QByteArray digestBucket(const QByteArray& digest)
{
    return digest.left(1) + '/' + digest.mid(1, 4);
}

QByteArray digestTail(const QByteArray& digest)
{
    return digest.mid(5, 27);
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

QByteArray resourceUrl(const QString& serverBaseUrl, const QByteArray& path)
{
    return serverBaseUrl.toUtf8() + path;
}

QByteArray probeUrl(const QString& serverBaseUrl)
{
    QByteArray base = serverBaseUrl.toUtf8();
    if (base.startsWith("http://"))
        base = base.mid(7);
    return base + "blacklist/0/0000";
}
