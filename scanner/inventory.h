#pragma once

// Plain rules of the file inventory and of the progress shown during a walk.

#include <QByteArray>
#include <QString>
#include <optional>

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

/// An entry the command interpreter left out of the listing because its path
/// holds a line break (no line of the listing can carry it).
struct LeftOutEntry
{
    QByteArray path;  // its bytes, line breaks included
    QByteArray shown; // the escaped form of the report, for one line of the pane
    /// Why the scan cannot name it: its own name holds the line break, or
    /// the name of a folder above it.
    QString reason() const;
};

/// The entry a line of the interpreter's report names, when the line is
/// such a report; nothing for any other line, and for an escape the
/// interpreter never writes.
std::optional<LeftOutEntry> leftOutEntry(const QByteArray& reportLine);

} // namespace scanner
