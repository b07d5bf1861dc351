#pragma once

// One file of the suite folder that a cache of the scanner keeps from one
// scan to the next, whatever its entries: a header saying which kind of file
// and version it is, how many entries it holds and their checksum, then
// (for some kinds) a few bytes of their own, then fixed-size entries in the
// cache's order. It is mapped rather than read, and replaced whole on save
// (written beside, synced, renamed), so a reader sees the old file or the
// new one and never half of either; a file that is cut off, damaged, of
// another kind or version, or no regular file at all is refused.

#include "platform/io.h"
#include "scanner/cache/sortedspool.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

namespace scanner {

// ---- The format ----------------------------------------------------------------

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

/// How every cache file begins: which kind of file and version it is, the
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

// ---- Reading -------------------------------------------------------------------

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

/// A cache file mapped for lookups. Its pages are the system's file cache,
/// yet they count as the scanner's memory for as long as they stay mapped
/// in: every few thousand lookups they are let go (read again from the file
/// cache when needed), so a cache of a million files does not make the
/// scan's memory grow with it.
class MappedFile
{
public:
    MappedFile() = default;
    ~MappedFile() { close(); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    /// Maps the file at `path`: only a regular file, reached without
    /// following a link and without waiting, since a FIFO of that name would
    /// hold the scan, and the suite lock with it, for good. False, with the
    /// reason, when it cannot be, or is shorter than `minimumSize`.
    bool open(const QString& path, qint64 minimumSize, QString* why);
    void close();

    const uchar* data() const { return m_map; }
    qint64 size() const { return m_size; }

    /// Counts a lookup that read the pages.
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

    QFile m_file;
    uchar* m_map = nullptr;
    qint64 m_size = 0;
    qint64 m_lookups = 0;
};

// ---- Writing -------------------------------------------------------------------

/// A cache file written under a name of its own beside `path` (0600, no
/// link followed), the header last, and put in its place only by commit(),
/// once whole and synced; dropped when not committed. A process killed
/// meanwhile leaves it behind: removeLeftovers() takes such files away.
/// A failed write is kept and said by commit().
class CacheFileWriter
{
public:
    explicit CacheFileWriter(const QString& path);
    CacheFileWriter(const CacheFileWriter&) = delete;
    CacheFileWriter& operator=(const CacheFileWriter&) = delete;

    /// Makes the file, with room for a header of `headerSize` bytes; false,
    /// with the reason, when it could not be made.
    bool open(qint64 headerSize, QString* error);
    /// Writes what follows the header, which the checksum covers.
    void write(const void* data, qint64 size);
    /// The checksum of all written so far.
    quint64 checksum() const { return m_sum.value(); }
    /// Writes the header in the room left for it, syncs the file and
    /// renames it over `path`.
    bool commit(const void* header, qint64 headerSize, QString* error);

    /// Removes the files that writers of `path` killed before their commit
    /// left beside it. Only while no other writer can run (under the suite
    /// lock).
    static void removeLeftovers(const QString& path);

private:
    QString errorText() const;

    QByteArray m_target;
    platform::AtomicFile m_file; // removes the file unless committed
    Checksum m_sum;
    int m_errno = 0;
    bool m_folderInTheWay = false;
};

// ---- Where the files are ------------------------------------------------------------

/// Where the cache file `name` (DigestCacheFile, VerdictCacheFile) is kept:
/// in the user's cache folder (platform::suiteCacheFolder()) for an
/// installed suite; `name` itself, in the working directory, for a staged
/// one, whose suite folder that is.
QString cacheFilePath(const char* name);

/// For an installed suite, whose earlier versions kept the caches in the
/// suite folder (the working directory): moves the file `name` found there
/// to cacheFilePath() when no file is there yet and a rename can (the same
/// file system), and removes it otherwise, with what a killed writer left
/// beside it. A cache only saves time: copying one across file systems
/// would cost more at a start than the scan it spares, and the next scan
/// rebuilds it. Nothing for a staged suite. Only under the suite lock, as
/// removeLeftovers().
void retireSuiteFolderCacheFile(const char* name);

// ---- A cache ---------------------------------------------------------------------

/// Whether an entry of the file (one not taken by keep()) stays on save.
enum class OlderEntry
{
    Dropped,
    KeptWhileRoom,
};

/// The cache file of one kind, as a cache uses it: load() maps it, find()
/// looks an entry up, add() records one of this scan, save() merges them.
/// `Format` gives:
///   Entry      the on-disk entry (trivially copyable, no padding);
///   Header     the on-disk header, beginning with `CacheFileStart start`;
///   Less       the order of the entries; entries neither before the other
///              are the same key, which the file holds once;
///   Magic, Version, MaxEntries;
///   preambleSize(header)  the bytes between the header and the entries
///              (in the checksum), -1 when the header's figure is out of
///              bounds; a format whose preamble varies has entries of
///              byte alignment, as they are read where they lie;
///   lowerBound(first, last, near, wanted)  the first entry not before
///              `wanted`, `near` being where the last search ended.
template <typename Format> class CacheFile
{
public:
    using Entry = typename Format::Entry;
    using Header = typename Format::Header;
    using Less = typename Format::Less;
    static_assert(std::is_trivially_copyable_v<Header> && std::is_standard_layout_v<Header> &&
                      offsetof(Header, start) == 0,
                  "the header goes to the file as it is, and begins as every cache file does");
    static_assert(std::has_unique_object_representations_v<Entry>,
                  "entries go to the file as they are, with no padding of unknown bytes");

    CacheFile() = default;
    CacheFile(const CacheFile&) = delete;
    CacheFile& operator=(const CacheFile&) = delete;

    /// Maps the file; false (and an empty cache) when there is none or it
    /// cannot be used, which `why` says.
    bool load(const QString& path, QString* why)
    {
        const auto refuse = [&](const QString& reason) {
            close();
            if (why)
                *why = reason;
            return false;
        };
        close();
        QString unopened;
        if (!m_mapped.open(path, sizeof(Header), &unopened))
            return refuse(unopened);
        std::memcpy(&m_header, m_mapped.data(), sizeof m_header);
        if (!m_header.start.isOf(Format::Magic, Format::Version, sizeof(Entry)))
            return refuse(QStringLiteral("it is from another version"));
        const qint64 preamble = Format::preambleSize(m_header);
        if (preamble < 0 || m_header.start.count > quint64(Format::MaxEntries) ||
            m_mapped.size() != qint64(sizeof(Header)) + preamble +
                                   qint64(m_header.start.count) * qint64(sizeof(Entry)))
            return refuse(QStringLiteral("it is cut off"));
        // Entries are read in place: a preamble that would leave them out of
        // line for their type is no file of this format.
        if ((qint64(sizeof(Header)) + preamble) % qint64(alignof(Entry)) != 0)
            return refuse(QStringLiteral("it is damaged"));
        if (m_mapped.checksumOf(sizeof(Header), m_mapped.size() - qint64(sizeof(Header))) !=
            m_header.start.checksum)
            return refuse(QStringLiteral("it is damaged"));
        m_preamble = QByteArray(reinterpret_cast<const char*>(m_mapped.data() + sizeof(Header)),
                                qsizetype(preamble));
        m_entries = reinterpret_cast<const Entry*>(m_mapped.data() + sizeof(Header) + preamble);
        m_count = qint64(m_header.start.count);
        return true;
    }

    /// Lets the file go: the cache is empty, as one that failed to load.
    void close()
    {
        m_mapped.close();
        m_header = Header{};
        m_preamble.clear();
        m_entries = nullptr;
        m_count = 0;
        m_near = 0;
        m_kept.clear();
    }

    /// The loaded file's header and the bytes that follow it.
    const Header& header() const { return m_header; }
    const QByteArray& preamble() const { return m_preamble; }
    qint64 count() const { return m_count; }

    /// The entry of the file with `wanted`'s key, or nullptr.
    const Entry* find(const Entry& wanted)
    {
        if (m_count == 0)
            return nullptr;
        const Entry* end = m_entries + m_count;
        const Entry* at = Format::lowerBound(m_entries, end, m_entries + m_near, wanted);
        m_near = at - m_entries;
        if (at == end || Less{}(wanted, *at))
            return nullptr;
        return at;
    }
    /// Counts a lookup whose entry was used (see MappedFile::looked()).
    void looked() { m_mapped.looked(); }

    /// Keeps the entry find() gave on save, whatever the room.
    void keep(const Entry* entry)
    {
        if (m_kept.empty())
            m_kept.assign(size_t(m_count), false);
        m_kept[size_t(entry - m_entries)] = true;
    }

    /// Records an entry of this scan; of those with one key, the last added
    /// is saved.
    void add(const Entry& entry) { m_added.add(entry); }
    /// Entries added since load(), the same key counted each time.
    qint64 added() const { return m_added.size(); }

    /// Writes the file anew: `header` as given (its start filled in here),
    /// `preamble`, then the entries added, those of the file keep() took,
    /// and the other entries `older` keeps while there is room, in order and
    /// cut at MaxEntries. An added entry replaces the file's of its key.
    template <typename Older>
    bool save(const QString& path, Header header, const QByteArray& preamble, Older older,
              QString* error)
    {
        const Less less{};
        auto added = m_added.read();
        const qint64 kept = std::count(m_kept.begin(), m_kept.end(), true);
        qint64 room = std::max<qint64>(0, Format::MaxEntries - m_added.size() - kept);

        CacheFileWriter out(path);
        if (!out.open(sizeof(Header), error))
            return false;
        out.write(preamble.constData(), preamble.size());
        std::vector<Entry> block;
        block.reserve(BlockEntries);
        quint64 count = 0;
        const auto flush = [&]() {
            out.write(block.data(), qint64(block.size() * sizeof(Entry)));
            block.clear();
        };
        const auto put = [&](const Entry& e) {
            if (count >= quint64(Format::MaxEntries))
                return;
            block.push_back(e);
            ++count;
            if (block.size() == BlockEntries)
                flush();
        };
        Entry next;
        bool hasNext = added.takeLast(&next);
        Entry lastAdded;
        bool putAdded = false;
        for (qint64 i = 0; i <= m_count; ++i) {
            const Entry* old = i < m_count ? m_entries + i : nullptr;
            // The added entries that come before this one of the file, or
            // take its place.
            while (hasNext && (!old || !less(*old, next))) {
                put(next);
                lastAdded = next;
                putAdded = true;
                hasNext = added.takeLast(&next);
            }
            if (!old || (putAdded && !less(lastAdded, *old)))
                continue;
            if (m_kept.empty() || !m_kept[size_t(i)]) {
                if (older(*old) == OlderEntry::Dropped || room == 0)
                    continue;
                --room;
            }
            put(*old);
        }
        flush();

        header.start = CacheFileStart::of(Format::Magic, Format::Version, sizeof(Entry), count,
                                          out.checksum());
        return out.commit(&header, sizeof header, error);
    }

    /// What writers of the file at `path` killed before they were done
    /// left beside it (see CacheFileWriter::removeLeftovers()).
    static void removeLeftovers(const QString& path) { CacheFileWriter::removeLeftovers(path); }

private:
    static constexpr size_t BlockEntries = 4096;

    MappedFile m_mapped;
    Header m_header{};
    QByteArray m_preamble;
    const Entry* m_entries = nullptr;
    qint64 m_count = 0;
    qint64 m_near = 0; // where the last search ended
    std::vector<bool> m_kept;
    SortedSpool<Entry, Less> m_added;
};

} // namespace scanner
