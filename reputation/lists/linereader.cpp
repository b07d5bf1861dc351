#include "reputation/lists/linereader.h"

#include "reputation/lists/digestlists.h"

#include <algorithm>
#include <cstring>

namespace reputation {

ListReader::Next ListReader::next(QByteArray* line)
{
    line->clear();
    bool started = false;
    bool tooLong = false;
    for (;;) {
        if (m_pos == m_buffer.size() && !refill()) {
            if (failed())
                return Next::Failed;
            if (!started)
                return Next::End;
            ++m_lineNumber;
            return tooLong ? Next::TooLong : Next::Line;
        }
        // The LF of a CR LF that was split between two reads.
        if (m_skipLineFeed) {
            m_skipLineFeed = false;
            if (m_buffer.at(m_pos) == '\n') {
                ++m_pos;
                continue;
            }
        }
        started = true;
        const qsizetype end = lineEnd();
        const qsizetype length = end - m_pos;
        if (!tooLong && line->size() + length > MaxListLineLength) {
            tooLong = true;
            line->clear();
        }
        if (!tooLong)
            line->append(m_buffer.constData() + m_pos, length);
        if (end == m_buffer.size()) {
            m_pos = end;
            continue;
        }
        m_skipLineFeed = m_buffer.at(end) == '\r';
        m_pos = end + 1;
        ++m_lineNumber;
        return tooLong ? Next::TooLong : Next::Line;
    }
}

bool ListReader::refill()
{
    m_nextLineFeed = m_nextReturn = -1;
    return fill();
}

// The next CR or LF from m_pos on, or the end of the buffer. Both are
// searched for with memchr and remembered, so a chunk of many short lines is
// not searched again for every line.
qsizetype ListReader::lineEnd()
{
    const auto find = [this](char c, qsizetype* cached) {
        if (*cached < m_pos) {
            const void* hit = std::memchr(m_buffer.constData() + m_pos, c,
                                          static_cast<std::size_t>(m_buffer.size() - m_pos));
            *cached = hit ? static_cast<const char*>(hit) - m_buffer.constData() : m_buffer.size();
        }
        return *cached;
    };
    return std::min(find('\n', &m_nextLineFeed), find('\r', &m_nextReturn));
}

} // namespace reputation
