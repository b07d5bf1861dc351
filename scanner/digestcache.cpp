#include "scanner/digestcache.h"

#include "formats/bucket.h"
#include "scanner/cachefile.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/vfs.h>

namespace scanner {

namespace {

static_assert(sizeof(DigestCache::Entry) == 56, "the entry is the file's layout");

constexpr char Magic[8] = {'O', 'V', 'D', 'C', 'A', 'C', 'H', 'E'};
constexpr quint32 Version = 2;

using Header = CacheFileStart;

// A file changed this close to its read may have changed in the same tick
// of a coarse clock (FAT keeps two seconds).
constexpr qint64 RacyNs = 2'000'000'000;

// File systems whose inode numbers and times need not stay what they were:
// network shares, FUSE, and the like.
constexpr unsigned long UnstableFileSystems[] = {
    0x6969,     // NFS
    0x517B,     // SMB
    0xFF534D42, // CIFS
    0xFE534D42, // SMB2
    0x65735546, // FUSE
    0x01021997, // 9P
    0x00C36400, // Ceph
    0x5346414F, // AFS
    0x73757245, // Coda
    0x47504653, // GPFS
    0x0BD00BD0, // Lustre
};

qint64 nanos(const struct timespec& t)
{
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool before(const DigestCache::Entry& a, const DigestCache::Entry& b)
{
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
}

bool sameFile(const DigestCache::Entry& a, const DigestCache::Entry& b)
{
    return a.device == b.device && a.inode == b.inode;
}

DigestCache::Entry entryOf(const struct stat& st)
{
    DigestCache::Entry e{};
    e.device = quint64(st.st_dev);
    e.inode = quint64(st.st_ino);
    e.size = st.st_size;
    e.mtimeNs = nanos(st.st_mtim);
    e.ctimeNs = nanos(st.st_ctim);
    return e;
}

} // namespace

bool DigestCache::ByFile::operator()(const Entry& a, const Entry& b) const
{
    return before(a, b);
}

DigestCache::~DigestCache()
{
    if (m_map)
        m_file.unmap(m_map);
}

qint64 DigestCache::nowNs()
{
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanos(now);
}

bool DigestCache::load(const QString& file, QString* why)
{
    const auto refuse = [&](const QString& reason) {
        if (m_map)
            m_file.unmap(m_map);
        m_map = nullptr;
        m_pages.reset(nullptr, 0);
        m_entries = nullptr;
        m_count = 0;
        m_file.close();
        if (why)
            *why = reason;
        return false;
    };
    m_file.setFileName(file);
    if (!m_file.open(QIODevice::ReadOnly))
        return refuse(m_file.errorString());
    const qint64 size = m_file.size();
    if (size < qint64(sizeof(Header)))
        return refuse(QStringLiteral("it is cut off"));
    m_map = m_file.map(0, size);
    if (!m_map)
        return refuse(m_file.errorString());
    Header header;
    std::memcpy(&header, m_map, sizeof header);
    if (!header.isOf(Magic, Version, sizeof(Entry)))
        return refuse(QStringLiteral("it is from another version"));
    if (header.count > quint64(MaxEntries) ||
        size != qint64(sizeof(Header)) + qint64(header.count) * qint64(sizeof(Entry)))
        return refuse(QStringLiteral("it is cut off"));
    const uchar* entries = m_map + sizeof(Header);
    m_pages.reset(m_map, size);
    if (m_pages.checksumOf(sizeof(Header), size - qint64(sizeof(Header))) != header.checksum)
        return refuse(QStringLiteral("it is damaged"));
    m_entries = reinterpret_cast<const Entry*>(entries);
    m_count = qint64(header.count);
    m_seen.assign(size_t(m_count), false);
    return true;
}

bool DigestCache::cacheable(const QByteArray& path, const struct stat& st)
{
    if (!S_ISREG(st.st_mode))
        return false;
    const auto known = m_localDevices.constFind(quint64(st.st_dev));
    if (known != m_localDevices.constEnd())
        return known.value();
    struct statfs fs;
    bool local = false;
    if (::statfs(path.constData(), &fs) == 0) {
        const auto type = static_cast<unsigned long>(fs.f_type);
        local = std::find(std::begin(UnstableFileSystems), std::end(UnstableFileSystems), type) ==
                std::end(UnstableFileSystems);
    }
    m_localDevices.insert(quint64(st.st_dev), local);
    return local;
}

QByteArray DigestCache::find(const struct stat& st)
{
    if (m_count == 0)
        return {};
    const Entry wanted = entryOf(st);
    const Entry* end = m_entries + m_count;
    // The files of a folder come one after the other and mostly lie near
    // each other in inode order: the search starts where the last ended.
    const Entry* at = lowerBoundNear(m_entries, end, m_entries + m_near, wanted, before);
    m_near = at - m_entries;
    if (at == end || !sameFile(*at, wanted) || at->size != wanted.size ||
        at->mtimeNs != wanted.mtimeNs || at->ctimeNs != wanted.ctimeNs)
        return {};
    m_seen[size_t(at - m_entries)] = true;
    ++m_hits;
    m_pages.looked();
    return formats::digestText(at->md5);
}

void DigestCache::add(const struct stat& st, const QByteArray& digestText, qint64 readStartNs)
{
    Entry e = entryOf(st);
    if (e.ctimeNs >= readStartNs - RacyNs || e.mtimeNs >= readStartNs - RacyNs)
        return;
    if (formats::digestBytes(digestText, e.md5))
        m_added.add(e);
}

bool DigestCache::save(const QString& file, QString* error)
{
    // One entry a file: the digest read last wins.
    auto added = m_added.read();

    // What the last scan saw is kept; older entries fill what room is left.
    qint64 seen = 0;
    for (qint64 i = 0; i < m_count; ++i)
        seen += m_seen[size_t(i)] ? 1 : 0;
    qint64 room = std::max<qint64>(0, MaxEntries - m_added.size() - seen);

    ReplacingFile out(file);
    // Room for the header, written once the count and checksum are known.
    if (!out.open(error))
        return false;
    out.skip(sizeof(Header));

    std::vector<Entry> block;
    block.reserve(4096);
    quint64 count = 0;
    Checksum sum;
    // The checksum runs over the entries in the order they are written; a
    // failed write is kept by `out` and said at commit().
    const auto flush = [&]() {
        const qint64 size = qint64(block.size() * sizeof(Entry));
        sum.add(block.data(), size);
        out.write(block.data(), size);
        block.clear();
    };
    const auto put = [&](const Entry& e) {
        if (count >= quint64(MaxEntries))
            return;
        block.push_back(e);
        ++count;
        if (block.size() == block.capacity())
            flush();
    };
    Entry next;
    bool hasNext = added.takeLast(&next);
    Entry lastAdded;
    bool putAdded = false;
    for (qint64 i = 0; i <= m_count; ++i) {
        const Entry* old = i < m_count ? mapped(i) : nullptr;
        // The new entries that come before this old one.
        while (hasNext && (!old || !before(*old, next))) {
            put(next);
            lastAdded = next;
            putAdded = true;
            hasNext = added.takeLast(&next);
        }
        if (!old || (putAdded && sameFile(lastAdded, *old)))
            continue;
        if (!m_seen[size_t(i)]) {
            if (room == 0)
                continue;
            --room;
        }
        put(*old);
    }
    flush();

    const Header header = Header::of(Magic, Version, sizeof(Entry), count, sum.value());
    out.writeAt(0, &header, sizeof header);
    return out.commit(error);
}

} // namespace scanner
