#pragma once

#include <QByteArray>
#include <optional>

namespace batchrun {

/// One "dir" line of a listing batch.
struct DirCommand
{
    /// "c:" as written (either case).
    QByteArray driveText;
    /// Wildcard pattern for the entry names; "*" when the line gives none.
    QByteArray pattern;
    bool bare = false;       // "/b"
    bool allEntries = false; // "/a": hidden entries too
    bool recursive = false;  // "/s"
    /// A plain file name in the working directory; empty for standard output.
    QByteArray outputFile;
    bool append = false; // ">>" rather than ">"
};

/// True for a line that holds nothing to run (blank, or only blanks and tabs).
bool isBlankLine(const QByteArray& line);

/// Reads one batch line. Only "dir <drive>:\<pattern> [/b] [/a] [/s]" with an
/// optional ">name" or ">>name" at its end is understood; everything else,
/// above all any character the system's command interpreter gives a meaning
/// (& | < ^ " % ! ( ) and the like), is refused with the reason in *error.
std::optional<DirCommand> parseBatchLine(const QByteArray& line, QByteArray* error);

/// Splits the bytes of a batch file into lines at CR LF, a lone CR or a lone LF.
QList<QByteArray> splitBatchLines(const QByteArray& text);

} // namespace batchrun
