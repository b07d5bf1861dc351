#include "scanner/engine/identityspool.h"

#include <type_traits>

namespace scanner {

namespace {

// Records written out or read back at a time.
constexpr size_t BlockRecords = 4096;

static_assert(std::is_trivially_copyable_v<IdentitySpool::Record>,
              "records go to the file as they are");

} // namespace

IdentitySpool::~IdentitySpool()
{
    if (m_file)
        std::fclose(m_file);
}

void IdentitySpool::reset()
{
    if (m_file)
        std::fclose(m_file);
    // Removed by the system as soon as it is closed, whatever ends the scan.
    m_file = std::tmpfile();
    m_buffer.clear();
    m_buffer.shrink_to_fit();
    m_count = 0;
    m_written = 0;
    m_lost = 0;
    m_reading = false;
    m_bufferStart = 0;
}

void IdentitySpool::writeOut()
{
    if (!m_file || m_buffer.empty())
        return;
    if (std::fwrite(m_buffer.data(), sizeof(Record), m_buffer.size(), m_file) != m_buffer.size()) {
        // A full disk: what the file held is lost (the walk reads those
        // files again), the rest stays in memory.
        std::fclose(m_file);
        m_file = nullptr;
        m_lost = m_written + qint64(m_buffer.size());
        m_buffer.clear();
        return;
    }
    m_written += qint64(m_buffer.size());
    m_buffer.clear();
}

void IdentitySpool::append(const Record& record)
{
    m_buffer.push_back(record);
    ++m_count;
    if (m_file && m_buffer.size() >= BlockRecords)
        writeOut();
}

std::optional<IdentitySpool::Record> IdentitySpool::at(qint64 index)
{
    if (index < 0 || index >= m_count)
        return std::nullopt;
    if (!m_file) {
        if (index < m_lost)
            return std::nullopt;
        return m_buffer[size_t(index - m_lost)];
    }
    if (!m_reading) {
        // What is still in memory goes to the file too, then the file is
        // read from its start.
        writeOut();
        if (!m_file)
            return at(index);
        if (std::fseek(m_file, 0, SEEK_SET) != 0)
            return std::nullopt;
        m_reading = true;
        m_bufferStart = 0;
    }
    while (index >= m_bufferStart + qint64(m_buffer.size())) {
        m_bufferStart += qint64(m_buffer.size());
        m_buffer.resize(BlockRecords);
        const size_t got = std::fread(m_buffer.data(), sizeof(Record), BlockRecords, m_file);
        m_buffer.resize(got);
        if (got == 0)
            return std::nullopt;
    }
    if (index < m_bufferStart)
        return std::nullopt;
    return m_buffer[size_t(index - m_bufferStart)];
}

} // namespace scanner
