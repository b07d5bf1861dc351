#include "scanner/reputation.h"

namespace scanner {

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

} // namespace scanner
