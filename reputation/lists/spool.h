#pragma once

// The spool: every digest read from the lists, on disk, in one file per part
// (the first byte of the digest), each a run of records "kind, digest (16
// bytes), order (8), name length (4), name". The order is the list number
// and the line number, so the first listing of a digest can be told from
// later ones once a part is sorted.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QTemporaryDir>
#include <array>
#include <functional>
#include <vector>

namespace reputation {

constexpr int PartCount = 256;
constexpr int RecordHeader = 1 + 16 + 8 + 4;

// An order: the list in the high bits, the line in the low ones.
constexpr int LineBits = 40;
constexpr quint64 LineMask = (quint64(1) << LineBits) - 1;

inline quint64 orderOf(int list, qint64 line)
{
    return quint64(list) << LineBits | (quint64(line) & LineMask);
}
inline std::size_t listOfOrder(quint64 order)
{
    return order >> LineBits;
}
inline qint64 lineOfOrder(quint64 order)
{
    return qint64(order & LineMask);
}

/// What a spool record says of its digest.
enum Kind : quint8
{
    GoodKind,
    BadKind,
    RemoveGoodKind,
    RemoveBadKind,
};

/// One record of the spool, as held in memory; its name lies in a store
/// beside the records.
struct Record
{
    unsigned char digest[16];
    quint64 order;
    qsizetype nameAt;
    quint32 nameSize;
    quint8 kind;
};

QByteArrayView nameOf(const Record& record, const QByteArray& names);

/// Reads the whole records at the front of `bytes` into `records`, their
/// names into `names`; the bytes taken (a record cut at the end is left).
qsizetype parseRecords(QByteArrayView bytes, std::vector<Record>* records, QByteArray* names);

void appendRecord(QByteArray* out, quint8 kind, const unsigned char* digest, quint64 order,
                  QByteArrayView name);

/// Drops every record that repeats an earlier one of the same kind, digest
/// and name: it changes nothing in a bucket, and a list of one digest
/// repeated a billion times must cost what one listing costs. Each dropped
/// record's order goes to `dropped`, for the count of duplicates. Records of
/// one digest under other names are all kept: they are warned about when the
/// buckets are made.
void dropRepeats(std::vector<Record>* records, QByteArray* names,
                 const std::function<void(quint64)>& dropped);

class Spool
{
public:
    explicit Spool(const QString& spoolTemplate);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    /// Given the order of each record dropped as a repeat.
    void setDropped(std::function<void(quint64)> dropped) { m_dropped = std::move(dropped); }

    bool add(quint8 kind, const unsigned char* digest, quint64 order, QByteArrayView name,
             QString* error);

    bool flush(QString* error);

    /// Reads a part in pieces of about `pieceSize` bytes, giving each to
    /// `take` with what is left of the one before; `take` says how many
    /// bytes it used (whole records).
    bool readPart(int part, qsizetype pieceSize,
                  const std::function<qsizetype(QByteArrayView)>& take, QString* error);

private:
    static constexpr qsizetype BufferSize = 64 * 1024;

    bool flushPart(int part, QString* error);

    QTemporaryDir m_dir;
    std::array<int, PartCount> m_fds{};
    std::array<QByteArray, PartCount> m_buffers;
    std::function<void(quint64)> m_dropped = [](quint64) {};
};

} // namespace reputation
