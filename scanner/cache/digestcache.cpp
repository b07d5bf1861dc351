#include "scanner/cache/digestcache.h"

#include "formats/bucket.h"
#include "platform/clock.h"
#include "platform/textfile.h"
#include "scanner/cache/cachefile.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

namespace scanner {

namespace {

static_assert(sizeof(DigestCache::Entry) == 56, "the entry is the file's layout");

// File systems whose inode numbers and times need not stay what they were
// (network shares, FUSE), whose times a write through a shared mapping
// never moves (memory), or whose times are whatever the image or disk says,
// as another system wrote it (read-only images, optical discs, FAT-style
// and NTFS file systems, which other systems write and whose change time,
// where they have one, any writer may set).
constexpr unsigned long UntrustedFileSystems[] = {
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
    0x01021994, // tmpfs
    0x858458F6, // ramfs
    0x73717368, // squashfs
    0xE0F5E1E2, // erofs
    0x28CD3D45, // cramfs
    0x7275,     // romfs
    0x9660,     // iso9660
    0x15013346, // udf
    0x4D44,     // msdos, vfat
    0x2011BAB0, // exfat
    0x5346544E, // ntfs
    0x7366746E, // ntfs3
};

// The loop driver's major device number.
constexpr unsigned LoopMajor = 7;

bool removableSysfsDevice(const QString& folder, int depth)
{
    // A loop device has a folder "loop"; a partition keeps "removable" in
    // its disk's folder; a mapped device (an encrypted stick) names the
    // devices it is built on under "slaves".
    const QString device = QFileInfo(folder).canonicalFilePath();
    if (device.isEmpty() || depth > 4)
        return false;
    if (QFileInfo::exists(device + QStringLiteral("/loop")))
        return true;
    QByteArray removable;
    const bool partition = QFileInfo::exists(device + QStringLiteral("/partition"));
    const QString disk = partition ? QFileInfo(device).path() : device;
    if (platform::readFirstLine(disk + QStringLiteral("/removable"), &removable) &&
        removable.trimmed() == "1")
        return true;
    const QStringList slaves =
        QDir(device + QStringLiteral("/slaves")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& slave : slaves) {
        if (removableSysfsDevice(device + QStringLiteral("/slaves/") + slave, depth + 1))
            return true;
    }
    return false;
}

qint64 nanos(const struct timespec& t)
{
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool before(const DigestCache::Entry& a, const DigestCache::Entry& b)
{
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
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

bool keepsDigestsOn(unsigned long fileSystemType, unsigned deviceMajor, bool removableDevice)
{
    if (deviceMajor == LoopMajor || removableDevice)
        return false;
    return std::find(std::begin(UntrustedFileSystems), std::end(UntrustedFileSystems),
                     fileSystemType) == std::end(UntrustedFileSystems);
}

bool removableBlockDevice(dev_t device, const QString& sysBlock)
{
    return removableSysfsDevice(
        sysBlock + QStringLiteral("/%1:%2").arg(major(device)).arg(minor(device)), 0);
}

bool DigestCache::ByFile::operator()(const Entry& a, const Entry& b) const
{
    return before(a, b);
}

qint64 DigestCache::nowNs()
{
    return platform::nowMsecsSinceEpoch() * 1'000'000;
}

bool DigestCache::load(const QString& file, QString* why)
{
    return m_file.load(file, why);
}

bool DigestCache::cacheable(const QByteArray& path, const struct stat& st)
{
    if (!S_ISREG(st.st_mode))
        return false;
    const auto known = m_trustedDevices.constFind(quint64(st.st_dev));
    if (known != m_trustedDevices.constEnd())
        return known.value();
    struct statfs fs;
    bool trusted = false;
    if (::statfs(path.constData(), &fs) == 0)
        trusted = keepsDigestsOn(static_cast<unsigned long>(fs.f_type), major(st.st_dev),
                                 removableBlockDevice(st.st_dev));
    m_trustedDevices.insert(quint64(st.st_dev), trusted);
    return trusted;
}

const DigestCache::Entry* DigestCache::FileFormat::lowerBound(const Entry* first, const Entry* last,
                                                              const Entry* near,
                                                              const Entry& wanted)
{
    // The files of a folder come one after the other and mostly lie near
    // each other in inode order: the search starts where the last ended.
    return lowerBoundNear(first, last, near, wanted, before);
}

QByteArray DigestCache::find(const struct stat& st)
{
    const Entry wanted = entryOf(st);
    const Entry* at = m_file.find(wanted);
    if (!at || at->size != wanted.size || at->mtimeNs != wanted.mtimeNs ||
        at->ctimeNs != wanted.ctimeNs)
        return {};
    // What the last scan saw is kept; older entries fill what room is left.
    m_file.keep(at);
    ++m_hits;
    m_file.looked();
    return formats::digestText(at->md5);
}

void DigestCache::add(const struct stat& st, const QByteArray& digestText, qint64 readStartNs)
{
    Entry e = entryOf(st);
    if (e.ctimeNs >= readStartNs - RecentNs || e.mtimeNs >= readStartNs - RecentNs)
        return;
    if (formats::digestBytes(digestText, e.md5))
        m_file.add(e);
}

bool DigestCache::save(const QString& file, QString* error)
{
    // One entry a file: the digest read last wins.
    return m_file.save(
        file, {}, {}, [](const Entry&) { return OlderEntry::KeptWhileRoom; }, error);
}

void DigestCache::removeLeftovers(const QString& file)
{
    CacheFile<FileFormat>::removeLeftovers(file);
}

} // namespace scanner
