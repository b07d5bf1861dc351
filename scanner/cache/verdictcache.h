#pragma once

// Verdicts kept from one scan to the next, never used stale: each belongs to
// one server and one generation of its tree (formats/generation.h). When the
// tree's generation has moved, the verdicts of the buckets its change lists
// name are dropped, and every verdict when a change list is missing, the
// tree started a new line, or went back. A server whose tree has no
// generation is asked for everything, as always.
//
// Only clean verdicts are kept: a digest its blacklist bucket does not name,
// and one that both lists name (which is clean only while the whitelist is
// consulted). A file found infected is always looked up again, so the name
// in its finding is the server's of the day.
//
// The cache is one file of the suite folder, 0600, replaced whole on save:
// a header (version, server, generation, count, checksum) and 17-byte
// entries (the digest's 16 bytes and what the lists said), sorted, mapped
// rather than read.

#include "formats/generation.h"
#include "scanner/cache/cachefile.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

namespace scanner {

inline constexpr char VerdictCacheFile[] = "verdict.cache";

class VerdictCache
{
public:
    /// At most this many verdicts are kept; those of the last scan first.
    static constexpr qint64 MaxEntries = 2000000;

    enum class Lists : quint8
    {
        NotBlacklisted = 1, // the blacklist bucket does not name it
        BothLists = 2,      // both name it: clean while the whitelist counts
    };

    VerdictCache() = default;
    VerdictCache(const VerdictCache&) = delete;
    VerdictCache& operator=(const VerdictCache&) = delete;

    /// Maps the cache file; false (and an empty cache) when there is none
    /// or it cannot be used (cut off, damaged, another version), which
    /// `why` says.
    bool load(const QString& file, QString* why = nullptr);

    /// The generation the cache was saved at, when it was saved for
    /// `server`: the caller fetches the change lists from there on.
    std::optional<formats::TreeGeneration> savedAt(const QByteArray& server) const;

    /// Brings the cache to `generation`: `changedBuckets` holds the bucket
    /// numbers (formats/servertree.h) whose verdicts are dropped; nothing drops
    /// every verdict.
    void moveTo(const QByteArray& server, const formats::TreeGeneration& generation,
                const std::optional<std::vector<bool>>& changedBuckets);

    /// The buckets the current generation itself changed (its own change
    /// list), called after moveTo(). A server may still give the old body of
    /// such a bucket for a while (a copy of the tree that got its generation
    /// before its buckets, a cache in front of it), so a verdict of this
    /// scan in one of them is not kept, and an older one is dropped. Nothing
    /// (the list is missing or not whole): every verdict is dropped and
    /// none of this scan kept.
    void settleCurrent(const std::optional<std::vector<bool>>& changedNow);

    /// Whether `digest` (digest text) is known clean; with `ignoreWhitelist`
    /// only a digest the blacklist does not name is.
    bool find(const QByteArray& digest, bool ignoreWhitelist);

    /// Keeps a clean verdict of this scan.
    void add(const QByteArray& digest, Lists lists);

    /// Writes the cache: the verdicts of this scan, then the older ones
    /// still valid up to MaxEntries. False, with the reason, when it could
    /// not be.
    bool save(const QString& file, QString* error);

    /// Takes away what saves killed before they were done left beside the
    /// cache file `file`; only under the suite lock.
    static void removeLeftovers(const QString& file);

    /// Digests find() knew clean, and verdicts added, since load().
    qint64 hits() const { return m_hits; }
    qint64 added() const { return m_file.added(); }

private:
    /// The on-disk entry: exactly 17 bytes, the digest's and what the lists
    /// said.
    struct Entry
    {
        unsigned char md5[16];
        quint8 lists;
    };
    struct ByDigest
    {
        bool operator()(const Entry& a, const Entry& b) const;
    };
    struct FileFormat
    {
        using Entry = VerdictCache::Entry;
        /// The server's address follows it, then the entries.
        struct Header
        {
            CacheFileStart start;
            quint64 generation;
            char line[16];
            quint32 serverSize;
            quint32 reserved;
        };
        using Less = ByDigest;
        static constexpr char Magic[8] = {'O', 'V', 'V', 'C', 'A', 'C', 'H', 'E'};
        static constexpr quint32 Version = 2;
        static constexpr qint64 MaxEntries = VerdictCache::MaxEntries;
        static qint64 preambleSize(const Header& header);
        static const Entry* lowerBound(const Entry* first, const Entry* last, const Entry* near,
                                       const Entry& wanted);
    };
    bool usable(const Entry& entry) const;

    CacheFile<FileFormat> m_file;
    // What the loaded file was saved at; its server is the file's preamble.
    formats::TreeGeneration m_savedAt;
    // After moveTo(): where the verdicts now belong, and which are dropped.
    QByteArray m_server;
    formats::TreeGeneration m_generation;
    bool m_dropAll = true;
    std::vector<bool> m_droppedBuckets;
    // After settleCurrent(): the buckets whose verdicts of this scan are not
    // kept, or none kept at all.
    std::vector<bool> m_unsettledBuckets;
    bool m_keepNone = false;
    qint64 m_hits = 0;
};

} // namespace scanner
