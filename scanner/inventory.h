#pragma once

// Plain rules of the file inventory and of the progress shown during a walk.

#include <QByteArray>
#include <QString>

namespace scanner {

/// The extension test: the text after the last "." of the listed path (the
/// whole path when it holds none), with "." in front, searched in the
/// extension list. Case matters, and a match anywhere in the list counts.
bool extensionQualifies(const QByteArray& path, const QByteArray& extensionList);

/// The whole percentage of `done` in `total`, in 64 bits and never above
/// 100; 0 when the total is not positive.
int wholePercent(qint64 done, qint64 total);

/// The status text of a walk: the prefix, then the percentage with one
/// leading blank ("Initializing... %" and 57 give "Initializing... % 57").
QString percentText(const QString& prefix, int percent);

/// The single line of the listing batch for a drive text such as "c:".
QByteArray listingBatchLine(const QString& driveText);

/// One line of the digest list: the digest text followed at once by the path.
QByteArray digestListLine(const QByteArray& digest, const QByteArray& path);

/// Characters 1 to 32 and 33 on of a digest-list line.
QByteArray digestOfLine(const QByteArray& line);
QByteArray pathOfLine(const QByteArray& line);

} // namespace scanner
