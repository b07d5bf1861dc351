#pragma once

// What the scanner's cache files of the suite folder share: the checksum
// that tells a damaged file, and the way a file is replaced whole, so a
// reader sees the old file or the new one and never half of either.

#include "platform/safefile.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <queue>
#include <type_traits>
#include <vector>

namespace scanner {

/// FNV-1a, 64 bits, a word of 8 bytes at a time: enough to tell a damaged
/// file, and fast enough to run over a whole cache file on every load. The
/// bytes may come in pieces of any size; the value is that of all of them.
class Checksum
{
public:
    void add(const void* data, qint64 size);
    quint64 value() const;

private:
    static constexpr quint64 Prime = 1099511628211ull;
    quint64 m_hash = 14695981039346656037ull;
    unsigned char m_partial[8] = {};
    int m_partialSize = 0;
};

/// How both cache files begin: which kind of file and version it is, the
/// size and number of its entries, and the checksum of what follows.
struct CacheFileStart
{
    char magic[8];
    quint32 version;
    quint32 entrySize;
    quint64 count;
    quint64 checksum;

    static CacheFileStart of(const char (&kind)[8], quint32 version, quint32 entrySize,
                             quint64 count, quint64 checksum)
    {
        CacheFileStart start{};
        std::memcpy(start.magic, kind, sizeof start.magic);
        start.version = version;
        start.entrySize = entrySize;
        start.count = count;
        start.checksum = checksum;
        return start;
    }
    /// Whether a file begun so is of this kind, version and entry size.
    bool isOf(const char (&kind)[8], quint32 wantedVersion, quint32 wantedEntrySize) const
    {
        return std::memcmp(magic, kind, sizeof magic) == 0 && version == wantedVersion &&
               entrySize == wantedEntrySize;
    }
};
static_assert(sizeof(CacheFileStart) == 32, "the start is the files' layout");

/// std::lower_bound for lookups that tend to land near the one before, as
/// the files of one folder mostly lie near each other in a cache sorted by
/// inode: it gallops out from `hint` a few strides, and halves what is left
/// when they do not reach the answer, so a lookup next to the last costs a
/// few comparisons and a far one a few more than a binary search.
template <typename T, typename Less>
const T* lowerBoundNear(const T* first, const T* last, const T* hint, const T& value, Less less)
{
    constexpr int Strides = 4;
    if (hint < first || hint > last)
        hint = first;
    std::ptrdiff_t stride = 1;
    if (hint == last || !less(*hint, value)) {
        // At or before the hint: every entry from `high` on is not below.
        const T* high = hint;
        for (int i = 0; i < Strides && high - first > stride; ++i, stride *= 2) {
            if (less(*(high - stride), value))
                return std::lower_bound(high - stride + 1, high, value, less);
            high -= stride;
        }
        return std::lower_bound(first, high, value, less);
    }
    // After the hint: every entry before `low` is below.
    const T* low = hint + 1;
    for (int i = 0; i < Strides && last - low > stride; ++i, stride *= 2) {
        if (!less(*(low + stride - 1), value))
            return std::lower_bound(low, low + stride - 1, value, less);
        low += stride;
    }
    return std::lower_bound(low, last, value, less);
}

/// Opens the cache file at `path` for reading (and mapping): only a regular
/// file, reached without following a link and without waiting, since a FIFO
/// of that name would hold the scan, and the suite lock with it, for good.
/// False, with the reason, otherwise.
bool openCacheFile(QFile& file, const QString& path, QString* why);

/// A file written under a name of its own beside `path` (0600, no link
/// followed) and put in its place only by commit(), once whole and synced;
/// dropped when not committed. A process killed meanwhile leaves it behind:
/// removeLeftovers() takes such files away.
class ReplacingFile
{
public:
    explicit ReplacingFile(const QString& path);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    /// False, with the reason, when the file could not be made.
    bool open(QString* error);
    bool write(const void* data, qint64 size);
    /// Writes at `offset` (a header left room for at the start).
    bool writeAt(qint64 offset, const void* data, qint64 size);
    bool skip(qint64 size);
    /// Syncs the file and renames it over `path`.
    bool commit(QString* error);
    /// The reason of the last failure.
    QString errorText() const;

    /// Removes the files that writers of `path` killed before their commit
    /// left beside it. Only while no other writer can run (under the suite
    /// lock).
    static void removeLeftovers(const QString& path);

private:
    QByteArray m_target;
    QByteArray m_temporary;
    platform::Descriptor m_fd;
    int m_errno = 0;
    bool m_folderInTheWay = false;
    bool m_committed = false;
};

/// A cache file mapped for lookups. Its pages are the system's file cache,
/// yet they count as the scanner's memory for as long as they stay mapped
/// in: every few thousand lookups they are let go (read again from the file
/// cache when needed), so a cache of a million files does not make the
/// scan's memory grow with it.
class MappedPages
{
public:
    void reset(const uchar* map, qint64 size)
    {
        m_map = map;
        m_size = size;
        m_lookups = 0;
    }
    void looked()
    {
        if (++m_lookups % DropEvery == 0)
            drop(0, m_size);
    }
    /// The checksum of `size` bytes from `offset`, read a slice at a time
    /// and let go behind.
    quint64 checksumOf(qint64 offset, qint64 size);

private:
    static constexpr qint64 DropEvery = 16384;
    void drop(qint64 offset, qint64 size);

    const uchar* m_map = nullptr;
    qint64 m_size = 0;
    qint64 m_lookups = 0;
};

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
