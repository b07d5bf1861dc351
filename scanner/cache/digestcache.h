#pragma once

// The digests of files that have not changed since they were last read: a
// rescan takes them from here instead of reading the files again.
//
// A file is known by its device and inode, and counts as unchanged only
// while its size, modification time and change time (to the nanosecond) are
// what they were when it was digested. The change time cannot be set by
// hand, so a file written in place and given its old size and modification
// time back is read again; a file put in the place of another has another
// inode. A file whose change time was within about half a minute of the
// moment it was read is not kept: a change in the same clock tick as the
// read cannot hide, nor a write through a shared mapping whose pages the
// system had not written back yet (such a write moves no time until then).
//
// Only file systems whose change times this system keeps itself are cached.
// Network and FUSE file systems, whose inodes and times need not be stable,
// are not; nor tmpfs and ramfs, where a write through a shared mapping never
// moves a time; nor file systems whose times are whatever their image holds,
// which an image made elsewhere can forge and which another image mounted
// later in the same place (the same loop device, the same inode numbers)
// can repeat: read-only images (squashfs, erofs, ...), optical discs,
// FAT-style file systems, and whatever lies on a loop device or a removable
// one.
//
// The cache is one file of the suite folder, 0600, replaced whole on save
// (written beside, synced, renamed): fixed-size entries sorted by device and
// inode, a header with a version and the count, and a checksum of the
// entries. A file that is cut off, corrupt or from another version is
// ignored and rebuilt. The entries are mapped, not read: looking up costs a
// search that starts where the last one ended, and memory grows only with
// the files digested anew.

#include "scanner/cache/cachefile.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <sys/types.h>

struct stat;

namespace scanner {

/// The cache file's name in the suite folder.
inline constexpr char DigestCacheFile[] = "digest.cache";

/// Whether the digests of files on a file system may be kept, from its type
/// (statfs's f_type), the major number of its device (a file's st_dev), and
/// whether that device is removable or built on a removable or loop device.
bool keepsDigestsOn(unsigned long fileSystemType, unsigned deviceMajor, bool removableDevice);

/// Whether the block device `device` (a file's st_dev), or one it is built
/// on (a partition's disk, a mapped device's underlying ones), is removable
/// or a loop device, as the block folder of sysfs (`sysBlock`, normally
/// /sys/dev/block) tells; false for a device it does not list, such as the
/// anonymous devices of tmpfs, btrfs or overlayfs.
bool removableBlockDevice(dev_t device, const QString& sysBlock = QStringLiteral("/sys/dev/block"));

class DigestCache
{
public:
    /// At most this many entries are kept; the ones not seen in the last
    /// scan go first.
    static constexpr qint64 MaxEntries = 1000000;

    DigestCache() = default;
    DigestCache(const DigestCache&) = delete;
    DigestCache& operator=(const DigestCache&) = delete;

    /// Maps the cache file; false (and an empty cache) when there is none
    /// or it cannot be used, which `why` says.
    bool load(const QString& file, QString* why = nullptr);

    /// Whether the file `st` describes (from lstat) may be cached at all:
    /// a regular file on a file system keepsDigestsOn() trusts.
    bool cacheable(const QByteArray& path, const struct stat& st);

    /// The digest text of the unchanged file `st` describes; empty when the
    /// cache does not know it as it is now.
    QByteArray find(const struct stat& st);

    /// A file changed less than this before its read is not kept: more than
    /// the time the system may hold a page written through a shared mapping
    /// before writing it back (30 s by default) and so moving its times.
    static constexpr qint64 RecentNs = 35'000'000'000;

    /// Keeps the digest of the file `st` described before it was read,
    /// unless it changed within RecentNs of `readStartNs` (the wall-clock
    /// time, in ns, taken before the stat).
    void add(const struct stat& st, const QByteArray& digestText, qint64 readStartNs);

    /// Writes the cache: the entries of the last scan first, then older
    /// ones up to MaxEntries. False, with the reason, when it could not be.
    bool save(const QString& file, QString* error);

    /// Takes away what saves killed before they were done left beside the
    /// cache file `file`; only under the suite lock.
    static void removeLeftovers(const QString& file);

    /// Entries found by find() and added by add() since load().
    qint64 hits() const { return m_hits; }
    qint64 added() const { return m_file.added(); }

    /// The wall-clock time now, in ns, for add(): the platform clock's, so a
    /// test can move it past RecentNs.
    static qint64 nowNs();

    /// The on-disk entry: exactly 56 bytes.
    struct Entry
    {
        quint64 device;
        quint64 inode;
        qint64 size;
        qint64 mtimeNs;
        qint64 ctimeNs;
        unsigned char md5[16];
    };

    /// Entries in the cache's order: by device, then inode.
    struct ByFile
    {
        bool operator()(const Entry& a, const Entry& b) const;
    };

private:
    struct FileFormat
    {
        using Entry = DigestCache::Entry;
        struct Header
        {
            CacheFileStart start;
        };
        using Less = ByFile;
        static constexpr char Magic[8] = {'O', 'V', 'D', 'C', 'A', 'C', 'H', 'E'};
        static constexpr quint32 Version = 2;
        static constexpr qint64 MaxEntries = DigestCache::MaxEntries;
        static qint64 preambleSize(const Header&) { return 0; }
        static const Entry* lowerBound(const Entry* first, const Entry* last, const Entry* near,
                                       const Entry& wanted);
    };

    CacheFile<FileFormat> m_file;
    QHash<quint64, bool> m_trustedDevices;
    qint64 m_hits = 0;
};

} // namespace scanner
