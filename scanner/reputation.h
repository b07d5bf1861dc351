#pragma once

// How the scanner names reputation-server resources.

#include <QByteArray>
#include <QString>

namespace scanner {

/// The URL of a resource below the server's base address.
QByteArray resourceUrl(const QString& serverBaseUrl, const QByteArray& path);

/// The connectivity probe's URL: the base address without its "http://"
/// scheme, followed by "blacklist/0/0000".
QByteArray probeUrl(const QString& serverBaseUrl);

} // namespace scanner
