#pragma once

// A buffered reader over a device, shared by the line and CSV readers: they
// scan its buffer a byte or a line at a time and refill it as it runs out.

#include <QByteArray>
#include <QIODevice>
#include <QString>

namespace reputation {

class ChunkReader
{
public:
    explicit ChunkReader(QIODevice& device) : m_device(device) {}

    /// False at the end or on a failure (then failed() is true).
    bool fill()
    {
        m_buffer.resize(ChunkSize);
        const qint64 got = m_device.read(m_buffer.data(), ChunkSize);
        m_failed = got < 0;
        m_buffer.resize(got > 0 ? got : 0);
        m_pos = 0;
        return got > 0;
    }
    bool failed() const { return m_failed; }
    QString errorString() const { return m_device.errorString(); }

protected:
    static constexpr qsizetype ChunkSize = 64 * 1024;

    QIODevice& m_device;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
    bool m_failed = false;
};

} // namespace reputation
