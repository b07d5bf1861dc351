#pragma once

// The identity of every file the inventory digested, by its line of the
// digest list, kept for the walk in an unnamed temporary file rather than
// in memory: the walk reads them back in the same order, so memory stays
// the same however many files a drive holds.

#include "platform/safefile.h"

#include <QByteArray>
#include <cstdio>
#include <optional>
#include <vector>

namespace scanner {

class IdentitySpool
{
public:
    struct Record
    {
        platform::FileIdentity identity;
        size_t pathHash = 0; // qHash of the path, to tell that the line still names it
    };

    IdentitySpool() = default;
    ~IdentitySpool();
    IdentitySpool(const IdentitySpool&) = delete;
    IdentitySpool& operator=(const IdentitySpool&) = delete;

    /// Starts an empty spool. Without a temporary file, the records are
    /// kept in memory instead.
    void reset();
    void append(const Record& record);
    qint64 size() const { return m_count; }
    /// The record of line `index`; indexes are asked for in rising order
    /// (a skipped one is passed over). Nothing past the end.
    std::optional<Record> at(qint64 index);

private:
    void writeOut();

    std::FILE* m_file = nullptr;
    std::vector<Record> m_buffer; // written out when full; read back in blocks
    qint64 m_count = 0;
    qint64 m_written = 0; // records in the file
    qint64 m_lost = 0;    // records before the ones in memory, when the file failed
    bool m_reading = false;
    qint64 m_bufferStart = 0; // index of m_buffer's first record while reading
};

} // namespace scanner
