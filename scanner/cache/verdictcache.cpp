#include "scanner/cache/verdictcache.h"

#include "formats/bucket.h"
#include "scanner/cache/cachefile.h"

#include <algorithm>
#include <cstring>

namespace scanner {

namespace {

constexpr char Magic[8] = {'O', 'V', 'V', 'C', 'A', 'C', 'H', 'E'};
constexpr quint32 Version = 2;
constexpr qint64 EntrySize = 17;
constexpr int BucketCount = 1 << 20;

struct Header
{
    CacheFileStart start;
    quint64 generation;
    char line[16];
    quint32 serverSize;
    quint32 reserved;
};
static_assert(sizeof(Header) == 64, "the header is the file's layout");

int bucketOf(const unsigned char* md5)
{
    return (int(md5[0]) << 12) | (int(md5[1]) << 4) | (int(md5[2]) >> 4);
}

// The first 8 bytes of a digest as a number, for guessing its place.
double leadOf(const unsigned char* md5)
{
    quint64 lead = 0;
    for (int i = 0; i < 8; ++i)
        lead = lead << 8 | md5[i];
    return double(lead);
}

} // namespace

VerdictCache::~VerdictCache()
{
    if (m_map)
        m_file.unmap(m_map);
}

void VerdictCache::load(const QString& file)
{
    const auto refuse = [&] {
        if (m_map)
            m_file.unmap(m_map);
        m_map = nullptr;
        m_pages.reset(nullptr, 0);
        m_entries = nullptr;
        m_count = 0;
        m_savedServer.clear();
        m_file.close();
    };
    QString unopened;
    if (!openCacheFile(m_file, file, &unopened) || m_file.size() < qint64(sizeof(Header)))
        return refuse();
    const qint64 size = m_file.size();
    m_map = m_file.map(0, size);
    if (!m_map)
        return refuse();
    Header header;
    std::memcpy(&header, m_map, sizeof header);
    const qint64 body = qint64(sizeof(Header)) + qint64(header.serverSize);
    if (!header.start.isOf(Magic, Version, EntrySize) || header.start.count > quint64(MaxEntries) ||
        header.serverSize > 4096 || size != body + qint64(header.start.count) * EntrySize)
        return refuse();
    m_pages.reset(m_map, size);
    if (m_pages.checksumOf(sizeof(Header), size - qint64(sizeof(Header))) != header.start.checksum)
        return refuse();
    const auto generation = formats::parseGeneration(QByteArray(header.line, 16) + ' ' +
                                                     QByteArray::number(header.generation) + '\n');
    if (!generation)
        return refuse();
    m_savedAt = *generation;
    m_savedServer = QByteArray(reinterpret_cast<const char*>(m_map + sizeof(Header)),
                               qsizetype(header.serverSize));
    m_entries = m_map + body;
    m_count = qint64(header.start.count);
}

std::optional<formats::TreeGeneration> VerdictCache::savedAt(const QByteArray& server) const
{
    if (m_count > 0 && m_savedServer == server)
        return m_savedAt;
    return std::nullopt;
}

void VerdictCache::moveTo(const QByteArray& server, const formats::TreeGeneration& generation,
                          const std::optional<std::vector<bool>>& changedBuckets)
{
    m_server = server;
    m_generation = generation;
    m_dropAll = m_savedServer != server || m_savedAt.line != generation.line ||
                m_savedAt.number > generation.number ||
                (m_savedAt.number < generation.number && !changedBuckets);
    if (changedBuckets && changedBuckets->size() == size_t(BucketCount))
        m_droppedBuckets = *changedBuckets;
    else
        m_droppedBuckets.assign(BucketCount, false);
}

void VerdictCache::settleCurrent(const std::optional<std::vector<bool>>& changedNow)
{
    m_keepNone = !changedNow || changedNow->size() != size_t(BucketCount);
    if (m_keepNone) {
        m_dropAll = true;
        m_unsettledBuckets.clear();
        return;
    }
    m_unsettledBuckets = *changedNow;
    for (size_t bucket = 0; bucket < m_unsettledBuckets.size(); ++bucket) {
        if (m_unsettledBuckets[bucket])
            m_droppedBuckets[bucket] = true;
    }
}

bool VerdictCache::usable(qint64 i) const
{
    return !m_dropAll && !m_droppedBuckets[size_t(bucketOf(entryAt(i)))];
}

qint64 VerdictCache::lowerBound(const unsigned char* md5) const
{
    // Digests spread evenly over their range: the place of one is guessed
    // from its leading bytes, between the entries that bound it so far, and
    // a few guesses close in on it. Halving takes over after them, so no
    // spread of digests costs more than a binary search.
    qint64 low = 0;
    qint64 high = m_count;
    const double lead = leadOf(md5);
    for (int guess = 0; guess < 4 && high - low > 8; ++guess) {
        const double lowLead = leadOf(entryAt(low));
        const double highLead = leadOf(entryAt(high - 1));
        if (lead <= lowLead || highLead <= lowLead)
            break;
        if (lead > highLead) {
            low = high;
            break;
        }
        const double share = (lead - lowLead) / (highLead - lowLead);
        const qint64 at = std::clamp(low + qint64(share * double(high - 1 - low)), low, high - 1);
        if (std::memcmp(entryAt(at), md5, 16) < 0)
            low = at + 1;
        else
            high = at;
    }
    while (low < high) {
        const qint64 mid = low + (high - low) / 2;
        if (std::memcmp(entryAt(mid), md5, 16) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

bool VerdictCache::clean(const QByteArray& digest, bool ignoreWhitelist) const
{
    unsigned char md5[16];
    if (m_count == 0 || m_dropAll || m_server.isEmpty() || !formats::digestBytes(digest, md5))
        return false;
    const qint64 low = lowerBound(md5);
    if (low == m_count || std::memcmp(entryAt(low), md5, 16) != 0 || !usable(low))
        return false;
    m_pages.looked();
    const auto lists = Lists(entryAt(low)[16]);
    const bool known =
        lists == Lists::NotBlacklisted || (lists == Lists::BothLists && !ignoreWhitelist);
    if (known)
        ++m_hits;
    return known;
}

void VerdictCache::add(const QByteArray& digest, Lists lists)
{
    Entry entry;
    if (m_keepNone || !formats::digestBytes(digest, entry.md5) ||
        (!m_unsettledBuckets.empty() && m_unsettledBuckets[size_t(bucketOf(entry.md5))]))
        return;
    entry.lists = quint8(lists);
    m_added.add(entry);
}

bool VerdictCache::ByDigest::operator()(const Entry& a, const Entry& b) const
{
    return std::memcmp(a.md5, b.md5, 16) < 0;
}

bool VerdictCache::save(const QString& file, QString* error)
{
    // One verdict a digest: the one of this scan given last wins.
    auto added = m_added.read();

    ReplacingFile out(file);
    if (!out.open(error))
        return false;
    // Room for the header, written once the count and checksum are known.
    out.skip(sizeof(Header));
    out.write(m_server.constData(), m_server.size());
    Checksum sum;
    sum.add(m_server.constData(), m_server.size());
    QByteArray block;
    block.reserve(4096 * EntrySize);
    quint64 count = 0;
    const auto flush = [&]() {
        sum.add(block.constData(), block.size());
        out.write(block.constData(), block.size());
        block.clear();
    };
    const auto put = [&](const unsigned char* md5, quint8 lists) {
        if (qint64(count) >= MaxEntries)
            return;
        block.append(reinterpret_cast<const char*>(md5), 16);
        block.append(char(lists));
        ++count;
        if (block.size() >= 4096 * EntrySize)
            flush();
    };

    // The verdicts of this scan, then the older ones still valid, merged in
    // order and cut at the bound (the older ones go first).
    qint64 olderRoom = std::max<qint64>(0, MaxEntries - m_added.size());
    Entry next;
    bool hasNext = added.takeLast(&next);
    Entry lastAdded;
    bool putAdded = false;
    for (qint64 i = 0; i <= m_count; ++i) {
        const unsigned char* old = i < m_count ? entryAt(i) : nullptr;
        while (hasNext && (!old || std::memcmp(next.md5, old, 16) <= 0)) {
            put(next.md5, next.lists);
            lastAdded = next;
            putAdded = true;
            hasNext = added.takeLast(&next);
        }
        if (!old || !usable(i) || olderRoom == 0 ||
            (putAdded && std::memcmp(lastAdded.md5, old, 16) == 0))
            continue;
        put(old, old[16]);
        --olderRoom;
    }
    flush();

    Header header{};
    header.start = CacheFileStart::of(Magic, Version, EntrySize, count, sum.value());
    header.generation = m_generation.number;
    std::memcpy(header.line, m_generation.line.leftJustified(16, '0', true).constData(), 16);
    header.serverSize = quint32(m_server.size());
    out.writeAt(0, &header, sizeof header);
    return out.commit(error);
}

} // namespace scanner
