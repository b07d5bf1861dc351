// Exchange and data files are read line by line, some of them while the
// program that writes them is still at work. Whatever the pieces the bytes
// arrive in, the lines must be the ones splitLines() finds in the whole.

#include "fuzz/fuzzsupport.h"
#include "platform/textfile.h"

#include <QBuffer>
#include <QIODevice>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// A device whose content grows while it is read: it gives at most `piece`
// bytes a read and nothing beyond what has "been written" so far, and can be
// told to fail once a given number of bytes has been read.
class GrowingDevice : public QIODevice
{
public:
    GrowingDevice(const QByteArray& content, qint64 piece, qint64 failAt)
        : m_content(content), m_piece(piece), m_failAt(failAt)
    {}

    bool isSequential() const override { return true; }
    void grow(qint64 bytes) { m_written = std::min<qint64>(m_content.size(), m_written + bytes); }
    bool complete() const { return m_written == m_content.size(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        if (m_failAt >= 0 && m_read >= m_failAt)
            return -1;
        qint64 count = std::min({maxSize, m_piece, m_written - m_read});
        if (m_failAt >= 0)
            count = std::min(count, m_failAt - m_read);
        std::memcpy(data, m_content.constData() + m_read, static_cast<std::size_t>(count));
        m_read += count;
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_content;
    qint64 m_piece;
    qint64 m_failAt;
    qint64 m_written = 0;
    qint64 m_read = 0;
};

QList<QByteArray> readAll(platform::LineReader& reader, bool inputComplete)
{
    QList<QByteArray> lines;
    QByteArray line;
    while (reader.readLine(&line, inputComplete))
        lines.append(line);
    return lines;
}

} // namespace

// The first two bytes shape the delivery: how many bytes a read gives, how
// many are written between two looks, and whether the device fails part way.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const qint64 piece = 1 + (data[0] & 0x3f);
    const qint64 growth = 1 + (data[1] & 0x7f);
    const bool failing = (data[0] & 0x80) != 0;
    const QByteArray text(reinterpret_cast<const char*>(data + 2),
                          static_cast<qsizetype>(size - 2));
    const QList<QByteArray> expected = platform::splitLines(text);
    FUZZ_CHECK(text.isEmpty() == expected.isEmpty());

    {
        QBuffer buffer;
        buffer.setData(text);
        buffer.open(QIODevice::ReadOnly);
        platform::LineReader reader(buffer);
        FUZZ_CHECK(readAll(reader, true) == expected);
    }

    {
        GrowingDevice device(text, piece, -1);
        device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        platform::LineReader reader(device);
        QList<QByteArray> lines;
        for (;;) {
            const QList<QByteArray> now = readAll(reader, false);
            lines += now;
            if (device.complete())
                break;
            device.grow(growth);
        }
        lines += readAll(reader, true);
        FUZZ_CHECK(lines == expected);
    }

    if (failing) {
        // A read error ends the input; the lines before it are still whole
        // lines of the text.
        GrowingDevice device(text, piece, growth * 3);
        device.grow(text.size());
        device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        platform::LineReader reader(device);
        const QList<QByteArray> lines = readAll(reader, false);
        FUZZ_CHECK(lines.size() <= expected.size());
        for (qsizetype i = 0; i < lines.size(); ++i)
            FUZZ_CHECK(lines.at(i) == expected.at(i));
    }
    return 0;
}
