/*
 * Presents gzip data read from another device as a sequential QIODevice, unpacking as the caller
 * reads. readData() pulls the source in 256 KiB chunks, inflates straight into the caller's
 * buffer, and resets the inflater for each further member. After the last member it accepts only
 * zero bytes. Any failure sticks: later reads return -1, with the stored error string.
 */
#include "reputation/lists/gzipreader.h"

#include <algorithm>
#include <climits>

namespace reputation {

namespace {

constexpr qint64 InputChunk = 256 * 1024;

} // namespace

bool looksGzipped(QByteArrayView head)
{
    // The two gzip magic bytes; a head shorter than two bytes is never taken for gzip.
    return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1f &&
           static_cast<unsigned char>(head[1]) == 0x8b;
}

GzipReader::GzipReader(QIODevice& source) : m_source(source)
{
    // 15 + 16: a gzip header and trailer around the deflate data.
    m_initialised = inflateInit2(&m_stream, 15 + 16) == Z_OK;
}

GzipReader::~GzipReader()
{
    if (m_initialised)
        inflateEnd(&m_stream);
}

bool GzipReader::fail(const QString& why)
{
    m_failed = true;
    setErrorString(why);
    return false;
}

qint64 GzipReader::readData(char* data, qint64 maxSize)
{
    if (m_failed)
        return -1;
    if (!m_initialised) {
        fail(QStringLiteral("cannot unpack gzip data: out of memory"));
        return -1;
    }
    qint64 produced = 0;
    while (produced < maxSize) {
        if (m_stream.avail_in == 0 && !m_sourceDone) {
            m_input.resize(InputChunk);
            const qint64 got = m_source.read(m_input.data(), InputChunk);
            if (got < 0) {
                fail(m_source.errorString());
                // Bytes already unpacked are handed over first; the next call returns -1 through
                // m_failed.
                return produced > 0 ? produced : -1;
            }
            m_input.resize(got);
            // A read of zero bytes marks the source's end; no read is tried after it.
            m_sourceDone = got == 0;
            m_stream.next_in = reinterpret_cast<Bytef*>(m_input.data());
            m_stream.avail_in = static_cast<uInt>(got);
        }
        if (m_memberDone) {
            // Another member may follow; only blank input ends the stream.
            if (m_stream.avail_in == 0 && m_sourceDone)
                break;
            if (m_stream.avail_in == 0)
                continue;
            // Zeros after the last member pad the file to a block size, as
            // tape archivers and some uploads leave it; gzip ignores them, and
            // so does this. Anything else after them is damage.
            const auto* next = m_stream.next_in;
            if (m_padding || *next == 0) {
                m_padding = true;
                // m_padding stays set, so once zeros have begun every later chunk must be all
                // zeros too, and a member after the padding is refused.
                if (std::any_of(next, next + m_stream.avail_in, [](Bytef b) { return b != 0; })) {
                    fail(QStringLiteral("corrupt gzip data: bytes other than zeros after the "
                                        "end of the data"));
                    return produced > 0 ? produced : -1;
                }
                m_stream.avail_in = 0;
                continue;
            }
            // A nonzero byte after a finished member starts another member, unpacked with the same
            // stream.
            inflateReset(&m_stream);
            m_memberDone = false;
        }
        // The source is spent while a member is still open, so the data was cut short.
        if (m_stream.avail_in == 0 && m_sourceDone) {
            fail(QStringLiteral("the gzip data ends early (cut off?)"));
            return produced > 0 ? produced : -1;
        }
        // avail_out is an unsigned int, so one inflate() call fills at most INT_MAX bytes of a
        // larger request; the loop goes on for the rest.
        const qint64 room = std::min<qint64>(maxSize - produced, INT_MAX);
        m_stream.next_out = reinterpret_cast<Bytef*>(data + produced);
        m_stream.avail_out = static_cast<uInt>(room);
        const int status = inflate(&m_stream, Z_NO_FLUSH);
        produced += room - m_stream.avail_out;
        if (status == Z_STREAM_END) {
            m_memberDone = true;
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            fail(QStringLiteral("corrupt gzip data: %1")
                     .arg(QString::fromLatin1(m_stream.msg ? m_stream.msg : "unreadable")));
            return produced > 0 ? produced : -1;
        }
    }
    // Can fall short of maxSize only once the last member has ended and the source is spent.
    return produced;
}

} // namespace reputation
