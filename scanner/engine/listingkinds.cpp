/*
 * Reads the kinds file, which holds one byte for each listing line, in blocks of 64 KiB at
 * explicit offsets. A block is dropped as soon as a later line is asked for, so memory stays one
 * block however long the listing is.
 */
#include "scanner/engine/listingkinds.h"

#include "formats/exchange.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace scanner {

namespace {

constexpr qsizetype ReadSize = 64 << 10;

} // namespace

void ListingKinds::open(const QString& listingFile)
{
    const QByteArray name = QFile::encodeName(listingFile) + formats::ListingKindsSuffix;
    m_fd.reset(::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    m_buffer.clear();
    m_bufferStart = 0;
}

char ListingKinds::kindOf(qint64 line)
{
    // Lines already dropped with an earlier block, and any line when the file did not open, are
    // unknown.
    if (!m_fd.valid() || line < m_bufferStart)
        return 0;
    if (line >= m_bufferStart + m_buffer.size()) {
        // The lines before this one are never asked for again.
        m_bufferStart += m_buffer.size();
        m_buffer.clear();
        while (line >= m_bufferStart + m_buffer.size()) {
            const qsizetype had = m_buffer.size();
            m_buffer.resize(had + ReadSize);
            // pread reads at the file offset of the byte of line m_bufferStart + had, leaving the
            // descriptor's position alone.
            const ssize_t n = ::pread(m_fd.get(), m_buffer.data() + had, size_t(ReadSize),
                                      off_t(m_bufferStart + had));
            m_buffer.resize(had + (n > 0 ? qsizetype(n) : 0));
            if (n < 0 && errno == EINTR)
                continue;
            // The bytes read so far stay in the buffer, so a later ask reads again from where this
            // one stopped; the kinds file may have grown by then.
            if (n <= 0)
                return 0;
        }
    }
    const char kind = m_buffer.at(qsizetype(line - m_bufferStart));
    // Any other byte counts as unknown.
    return kind == formats::ListingFolderKind || kind == formats::ListingOtherKind ? kind : 0;
}

} // namespace scanner
