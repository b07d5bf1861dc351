#pragma once

// Hash sets are often published gzip-compressed. This device reads the
// unpacked bytes of such a file as it goes, so a list of gigabytes is never
// unpacked to disk or held in memory.

#include <QByteArray>
#include <QIODevice>
#include <zlib.h>

namespace reputation {

/// True when `head` begins like gzip data.
bool looksGzipped(QByteArrayView head);

/// A read-only, sequential device giving the unpacked content of the gzip
/// data `source` holds (several members one after another, as `cat a.gz
/// b.gz` makes, read as one), and zero bytes padding the end. Corrupt or cut-off data fails the
/// read with a reason in errorString(); it is never taken for the end of the list.
class GzipReader : public QIODevice
{
public:
    explicit GzipReader(QIODevice& source);
    ~GzipReader() override;

    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    bool fail(const QString& why);

    QIODevice& m_source;
    z_stream m_stream{};
    QByteArray m_input;
    bool m_initialised = false;
    bool m_sourceDone = false;
    bool m_memberDone = false;
    bool m_padding = false;
    bool m_failed = false;
};

} // namespace reputation
