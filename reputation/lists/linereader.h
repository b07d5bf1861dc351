#pragma once

// The lines of a list, read a piece at a time. Lines end with LF, CR LF or
// CR. At most MaxListLineLength bytes of a line are ever held: the rest of a
// longer line is passed over.

#include "reputation/lists/chunkreader.h"

namespace reputation {

class ListReader : private ChunkReader
{
public:
    enum class Next
    {
        Line,
        TooLong,
        End,
        Failed,
    };

    explicit ListReader(QIODevice& device) : ChunkReader(device) {}
    using ChunkReader::errorString;

    Next next(QByteArray* line);

    qint64 lineNumber() const { return m_lineNumber; }

private:
    bool refill();
    qsizetype lineEnd();

    qsizetype m_nextLineFeed = -1;
    qsizetype m_nextReturn = -1;
    bool m_skipLineFeed = false;
    qint64 m_lineNumber = 0;
};

} // namespace reputation
