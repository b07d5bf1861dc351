#pragma once

// Entries given back in order after any number were added, in memory that
// stays flat however many there are: what a cache gathers during a scan and
// merges into its file at the end.

#include <QtGlobal>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <queue>
#include <type_traits>
#include <vector>

namespace scanner {

/// The entries a scan adds to a cache, given back in order at the end while
/// memory stays flat however many files the scan reads: they are sorted in
/// runs of `RunEntries`, each run written to an unnamed temporary file, and
/// the runs merged when read. Without a temporary file (a full disk) the
/// entries stay in memory. `Less` orders entries; entries neither before
/// the other come back in the order they were added.
template <typename Entry, typename Less> class SortedSpool
{
    static_assert(std::is_trivially_copyable_v<Entry>, "entries go to the file as they are");

public:
    static constexpr std::size_t RunEntries = 65536;

    explicit SortedSpool(Less less = {}) : m_less(less) {}
    ~SortedSpool()
    {
        if (m_file)
            std::fclose(m_file);
    }
    SortedSpool(const SortedSpool&) = delete;
    SortedSpool& operator=(const SortedSpool&) = delete;

    void add(const Entry& entry)
    {
        m_memory.push_back(entry);
        ++m_count;
        if (m_memory.size() >= RunEntries)
            spill();
    }
    /// Entries added, the same one counted each time it was added.
    qint64 size() const { return m_count; }

    /// Reads the entries back in order, once: peek() is the next one
    /// (nullptr after the last), pop() moves on.
    class Reader
    {
    public:
        const Entry* peek() const { return m_heap.empty() ? nullptr : &m_heap.top().entry; }
        void pop()
        {
            Head head = m_heap.top();
            m_heap.pop();
            if (std::optional<Entry> next = m_spool->nextOf(head.run))
                m_heap.push({*next, head.run});
        }
        /// Takes the next entry and those equal to it: of these, the one
        /// added last. False after the last entry.
        bool takeLast(Entry* out)
        {
            const Entry* e = peek();
            if (!e)
                return false;
            do {
                *out = *e;
                pop();
            } while ((e = peek()) && !m_spool->m_less(*out, *e));
            return true;
        }

    private:
        friend class SortedSpool;
        struct Head
        {
            Entry entry;
            std::size_t run;
        };
        struct Later
        {
            Less less;
            // The heap's top is its greatest: the entry first in order, and
            // of equal ones the one added first.
            bool operator()(const Head& a, const Head& b) const
            {
                if (less(a.entry, b.entry))
                    return false;
                if (less(b.entry, a.entry))
                    return true;
                return a.run > b.run;
            }
        };
        SortedSpool* m_spool = nullptr;
        std::priority_queue<Head, std::vector<Head>, Later> m_heap;
    };

    Reader read()
    {
        std::stable_sort(m_memory.begin(), m_memory.end(), m_less);
        Reader reader;
        reader.m_spool = this;
        reader.m_heap = decltype(reader.m_heap)(typename Reader::Later{m_less});
        // The runs on file, then the one in memory, which was added last.
        for (Run& run : m_runs)
            run.buffer.clear();
        for (std::size_t i = 0; i <= m_runs.size(); ++i) {
            if (std::optional<Entry> first = nextOf(i))
                reader.m_heap.push({*first, i});
        }
        return reader;
    }

private:
    struct Run
    {
        long offset = 0;      // of its next entry not yet buffered
        std::size_t left = 0; // entries not yet buffered
        std::vector<Entry> buffer;
        std::size_t at = 0;
    };
    static constexpr std::size_t ReadEntries = 1024;

    void spill()
    {
        if (!m_file && m_runs.empty() && !m_noFile) {
            // Removed by the system as soon as it is closed.
            m_file = std::tmpfile();
            m_noFile = !m_file;
        }
        if (!m_file)
            return;
        std::stable_sort(m_memory.begin(), m_memory.end(), m_less);
        Run run;
        run.offset = m_fileSize;
        run.left = m_memory.size();
        if (std::fseek(m_file, m_fileSize, SEEK_SET) != 0 ||
            std::fwrite(m_memory.data(), sizeof(Entry), m_memory.size(), m_file) !=
                m_memory.size() ||
            std::fflush(m_file) != 0) {
            // What is already on file stays readable; the rest stays here.
            m_noFile = true;
            return;
        }
        m_fileSize += long(m_memory.size() * sizeof(Entry));
        m_runs.push_back(std::move(run));
        m_memory.clear();
    }

    // The next entry of run `i` (the one in memory when i is the count of
    // runs on file).
    std::optional<Entry> nextOf(std::size_t i)
    {
        if (i == m_runs.size()) {
            if (m_memoryAt >= m_memory.size())
                return std::nullopt;
            return m_memory[m_memoryAt++];
        }
        Run& run = m_runs[i];
        if (run.at == run.buffer.size()) {
            const std::size_t n = std::min(ReadEntries, run.left);
            run.buffer.resize(n);
            run.at = 0;
            if (n == 0 || std::fseek(m_file, run.offset, SEEK_SET) != 0 ||
                std::fread(run.buffer.data(), sizeof(Entry), n, m_file) != n) {
                run.buffer.clear();
                run.left = 0;
                return std::nullopt;
            }
            run.offset += long(n * sizeof(Entry));
            run.left -= n;
        }
        return run.buffer[run.at++];
    }

    Less m_less;
    std::vector<Entry> m_memory;
    std::size_t m_memoryAt = 0;
    std::vector<Run> m_runs;
    std::FILE* m_file = nullptr;
    long m_fileSize = 0;
    bool m_noFile = false;
    qint64 m_count = 0;
};

} // namespace scanner
