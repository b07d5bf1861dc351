#pragma once

// The digest list: one line for each listed file, its digest text followed at
// once by its path. The walk writes it; the checks read their path and digest
// from its lines.

#include <QByteArray>

namespace scanner {

/// One line of the digest list: the digest text followed at once by the path.
QByteArray digestListLine(const QByteArray& digest, const QByteArray& path);

/// Characters 1 to 32 and 33 on of a digest-list line.
QByteArray digestOfLine(const QByteArray& line);
QByteArray pathOfLine(const QByteArray& line);

} // namespace scanner
