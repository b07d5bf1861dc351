#pragma once

// The reputation lookups of one scan, run ahead of the walk. As the digest
// list grows, each digest's blacklist bucket is fetched on a pool of
// connections, and its whitelist bucket too when the blacklist names it; the
// walk then reads each verdict from this table, waiting only for what has not
// come yet, and fetching only what was never asked for.
//
// Memory stays bounded whatever the size of the drive: only the lines of the
// digest list between the walk and a window ahead of it are kept (35 bytes
// a line, the requests under way, a bounded number, and the answers that
// list something); a bucket that lists nothing is remembered as one bit for
// the whole scan.

#include "formats/bucket.h"
#include "formats/servertree.h"
#include "platform/httpfetch.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace platform {
class FetchPool;
}

namespace scanner {

struct Verdict
{
    enum class Kind
    {
        Clean,    // not on the blacklist, or on both lists
        Infected, // on the blacklist only (on it alone with IW_Mode)
        Failed,   // a fetch failed, or answered no bucket list, even when tried again:
                  // the scan stops
        Cancelled
    };
    Kind kind = Kind::Clean;
    /// The blacklist answer, for the malware name, when Infected.
    QByteArray blacklist;
    /// Clean although the blacklist names it: the whitelist does too.
    bool bothLists = false;
    /// What failed, when Failed.
    platform::FetchResult failure;
};

class LookupTable
{
public:
    /// Lines of the digest list looked up ahead of the walk, at most.
    static constexpr int DefaultWindow = 65536;
    /// Requests asked of the pool and not answered yet, at most: many times
    /// what the most connections and streams carry at once.
    static constexpr int DefaultMaxInFlight = 2048;
    /// Answer bytes kept for those lines, at most (one answer may exceed it).
    static constexpr qint64 DefaultByteBudget = 32 * 1024 * 1024;

    /// `serverBaseUrl` ends in "/". With `ignoreWhitelist` no whitelist is
    /// ever asked for.
    LookupTable(platform::FetchPool& pool, const QString& serverBaseUrl, bool ignoreWhitelist,
                int window = DefaultWindow, qint64 byteBudget = DefaultByteBudget,
                int maxInFlight = DefaultMaxInFlight);
    ~LookupTable();
    LookupTable(const LookupTable&) = delete;
    LookupTable& operator=(const LookupTable&) = delete;

    /// True while the window has room for another line.
    bool wantsMore() const;
    /// The digest of the next line of the digest list: its lookups start
    /// in turn, as the requests under way allow, unless its verdict is
    /// `settled` already (the walk does not ask for it).
    void offer(const QByteArray& digest, bool settled = false);
    /// Lines offered so far.
    qint64 offered() const { return m_offered; }
    /// Whether the oldest line not yet consumed, the walk's, is `digest`
    /// and was offered with its verdict settled.
    bool settledNext(const QByteArray& digest) const;
    /// The walk is done with the oldest line offered.
    void consumed();

    /// Takes the answers that have come and starts what they call for (a
    /// whitelist, a second try). Never waits.
    void pump();

    /// The verdict on `digest`, as the lists decide it. Waits for answers
    /// still on their way; `keepWaiting` is asked between waits of about
    /// 20 ms and ends the wait with Cancelled when it says false.
    Verdict verdict(const QByteArray& digest, const std::function<bool()>& keepWaiting);

    /// Drops every lookup queued or in flight at once; nothing more is
    /// asked of the server.
    void cancel();
    bool cancelled() const { return m_cancelled; }

private:
    enum class State
    {
        Waiting, // asked for, no answer yet
        Done,
        Failed
    };
    struct Entry
    {
        State state = State::Waiting;
        QByteArray body; // a 200 answer that is a list; empty otherwise
        platform::FetchResult failure;
        int refs = 0;  // window lines that need it
        int tries = 0; // fetches started
        // Tails of window lines waiting for this blacklist bucket: the
        // whitelist is asked for the ones it names.
        QList<QByteArray> waiting;
    };
    using Bucket = formats::ServerBucket;
    using List = formats::ServerList;

    /// The bucket of `list` that `digest` falls in; one the table never asks
    /// for (knownEmpty) when the digest has none.
    static Bucket bucketOf(List list, const QByteArray& digest);
    /// True for a bucket whose answer listed nothing, and for every bucket of
    /// a digest text that is no upper-case digest: the tree has no bucket of
    /// it to ask for.
    bool knownEmpty(List list, const QByteArray& digest) const;
    void markEmpty(Bucket bucket);
    /// The entry of `bucket`, asked for now when it is not in the table. An
    /// urgent request goes before the lookups queued ahead of the walk.
    Entry& request(Bucket bucket, bool urgent = false);
    void start(Bucket bucket, Entry& entry, bool urgent);
    void answered(Bucket bucket, Entry& entry, platform::FetchResult result);
    void needWhitelist(int bucket);
    /// Starts the lookups of the lines offered, in their order, while
    /// fewer than m_maxInFlight requests are under way.
    void startLookups();
    void release(Bucket bucket, int count = 1);
    /// Waits until the entry of `list`'s bucket of `digest` has its answer;
    /// nullptr when the wait was cancelled. A bucket known to list nothing
    /// gives `empty`.
    const Entry* awaited(List list, const QByteArray& digest,
                         const std::function<bool()>& keepWaiting);

    platform::FetchPool& m_pool;
    QByteArray m_base;
    bool m_ignoreWhitelist;
    int m_window;
    qint64 m_byteBudget;
    int m_maxInFlight;
    qint64 m_bytesHeld = 0;
    qint64 m_offered = 0;
    bool m_cancelled = false;

    // Digests of the window, oldest first, kept without an allocation each.
    struct LineDigest
    {
        std::array<char, formats::DigestLength> text;
        quint8 size;
        bool settled;   // nothing is asked for it
        bool requested; // its blacklist lookup was started
    };
    std::deque<LineDigest> m_lines;
    size_t m_unstarted = 0; // the first line of m_lines not yet started
    QHash<Bucket, Entry> m_entries;
    QHash<quint64, Bucket> m_tags; // fetch in flight -> its bucket
    quint64 m_nextTag = 1;
    // Buckets whose answer lists nothing, per list: one bit each.
    std::vector<bool> m_empty[2];
    Entry m_emptyEntry;
};

} // namespace scanner
