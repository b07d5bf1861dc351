#include "scanner/lookup/lookups.h"

#include "formats/bucket.h"
#include "platform/fetchpool.h"
#include "scanner/lookup/reputation.h"

#include <QScopeGuard>
#include <utility>

namespace scanner {

namespace {

// Buckets are the first five digits of a digest: 16^5 of them.
constexpr int BucketCount = 1 << 20;
// How long one wait for an answer lasts before the caller is asked again.
constexpr int WaitSliceMs = 20;

} // namespace

LookupTable::LookupTable(platform::FetchPool& pool, const QString& serverBaseUrl,
                         bool ignoreWhitelist, int window, qint64 byteBudget, int maxInFlight)
    : m_pool(pool), m_base(serverBaseUrl.toUtf8()), m_ignoreWhitelist(ignoreWhitelist),
      m_window(window), m_byteBudget(byteBudget), m_maxInFlight(maxInFlight)
{
    m_empty[Whitelist].assign(BucketCount, false);
    m_empty[Blacklist].assign(BucketCount, false);
    m_emptyEntry.state = State::Done;
}

LookupTable::~LookupTable()
{
    cancel();
}

QByteArray LookupTable::resource(List list, const QByteArray& digest)
{
    return (list == Blacklist ? QByteArrayLiteral("blacklist/") : QByteArrayLiteral("whitelist/")) +
           formats::digestBucket(digest);
}

int LookupTable::bucketNumber(const QByteArray& digest)
{
    if (digest.size() < 5)
        return -1;
    int n = 0;
    for (int i = 0; i < 5; ++i) {
        const char c = digest.at(i);
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return -1;
        n = n * 16 + v;
    }
    return n;
}

bool LookupTable::knownEmpty(List list, const QByteArray& digest) const
{
    const int n = bucketNumber(digest);
    return n >= 0 && m_empty[list][size_t(n)];
}

void LookupTable::markEmpty(List list, const QByteArray& digest)
{
    const int n = bucketNumber(digest);
    if (n >= 0)
        m_empty[list][size_t(n)] = true;
}

bool LookupTable::wantsMore() const
{
    return !m_cancelled && m_lines.size() < size_t(m_window) && m_bytesHeld < m_byteBudget;
}

LookupTable::Entry& LookupTable::request(const QByteArray& path, bool urgent)
{
    auto it = m_entries.find(path);
    if (it == m_entries.end()) {
        it = m_entries.insert(path, Entry());
        start(path, *it, urgent);
    }
    return *it;
}

void LookupTable::start(const QByteArray& path, Entry& entry, bool urgent)
{
    entry.state = State::Waiting;
    ++entry.tries;
    const quint64 tag = m_nextTag++;
    m_tags.insert(tag, path);
    m_pool.submit(tag, m_base + path, urgent);
}

void LookupTable::offer(const QByteArray& digest, bool settled)
{
    LineDigest line;
    line.size = quint8(std::min<qsizetype>(digest.size(), formats::DigestLength));
    std::copy_n(digest.constData(), line.size, line.text.begin());
    line.settled = settled;
    line.requested = false;
    m_lines.push_back(line);
    ++m_offered;
    startLookups();
}

void LookupTable::startLookups()
{
    // A line costs a few bytes until its lookup starts, a request and an
    // entry from then on: the window may be long, what is asked at once
    // stays bounded.
    while (!m_cancelled && m_unstarted < m_lines.size() && m_tags.size() < m_maxInFlight) {
        LineDigest& line = m_lines[m_unstarted++];
        const QByteArray digest(line.text.data(), line.size);
        if (line.settled || knownEmpty(Blacklist, digest))
            continue;
        line.requested = true;
        Entry& entry = request(resource(Blacklist, digest));
        ++entry.refs;
        const QByteArray tail = formats::digestTail(digest);
        if (entry.state == State::Waiting)
            entry.waiting.append(tail);
        else if (entry.state == State::Done && !m_ignoreWhitelist && entry.body.contains(tail))
            needWhitelist(digest);
    }
}

bool LookupTable::settledNext(const QByteArray& digest) const
{
    if (m_lines.empty() || !m_lines.front().settled)
        return false;
    const LineDigest& line = m_lines.front();
    return QByteArrayView(line.text.data(), line.size) == digest;
}

void LookupTable::needWhitelist(const QByteArray& digest)
{
    const QByteArray path = resource(Whitelist, digest);
    if (!m_entries.contains(path) && knownEmpty(Whitelist, digest))
        return;
    // Few digests need it, and the walk will soon: before the queue.
    ++request(path, true).refs;
}

void LookupTable::release(const QByteArray& path, int count)
{
    const auto it = m_entries.find(path);
    if (it == m_entries.end())
        return;
    it->refs -= count;
    if (it->refs <= 0 && it->state != State::Waiting) {
        m_bytesHeld -= it->body.size();
        m_entries.erase(it);
    }
}

void LookupTable::consumed()
{
    if (m_lines.empty())
        return;
    const QByteArray digest(m_lines.front().text.data(), m_lines.front().size);
    const bool requested = m_lines.front().requested;
    m_lines.pop_front();
    // The walk may overtake the lookups: a line never started is passed.
    if (m_unstarted > 0)
        --m_unstarted;
    if (!requested)
        return;
    const QByteArray blackPath = resource(Blacklist, digest);
    const auto it = m_entries.find(blackPath);
    if (it == m_entries.end())
        return;
    const QByteArray tail = formats::digestTail(digest);
    if (it->state == State::Waiting)
        it->waiting.removeOne(tail);
    else if (it->state == State::Done && !m_ignoreWhitelist && it->body.contains(tail))
        release(resource(Whitelist, digest));
    release(blackPath);
}

void LookupTable::answered(const QByteArray& path, Entry& entry, platform::FetchResult result)
{
    result = checkedAnswer(path, std::move(result));
    if (result.status == platform::FetchStatus::Failed && entry.tries < 2) {
        start(path, entry, true);
        return;
    }
    if (result.status == platform::FetchStatus::Failed ||
        result.status == platform::FetchStatus::Cancelled) {
        entry.state = State::Failed;
        entry.failure = std::move(result);
        entry.waiting.clear();
    } else {
        // Not listed: a 404 or 410, or the server's own error page.
        const bool listed =
            result.status == platform::FetchStatus::Ok && !formats::isErrorPage(result.body);
        entry.state = State::Done;
        entry.body = listed ? std::move(result.body) : QByteArray();
        m_bytesHeld += entry.body.size();
        const bool blacklist = path.startsWith("blacklist/");
        const QByteArray digestHead = path.mid(10, 1) + path.mid(12, 4);
        if (entry.body.size() < formats::TailLength && bucketNumber(digestHead) >= 0) {
            // Nothing any digest could match: one bit says so from now on,
            // and the entry goes.
            markEmpty(blacklist ? Blacklist : Whitelist, digestHead);
            m_bytesHeld -= entry.body.size();
            m_entries.remove(path);
            return;
        }
        if (blacklist) {
            // Asking for a whitelist adds to the table: `entry` may move.
            const QList<QByteArray> waiting = std::exchange(entry.waiting, {});
            const QByteArray body = entry.body;
            if (!m_ignoreWhitelist) {
                for (const QByteArray& tail : waiting) {
                    if (body.contains(tail))
                        needWhitelist(digestHead + tail);
                }
            }
        }
    }
    release(path, 0);
}

void LookupTable::pump()
{
    const QList<platform::FetchPool::Finished> finished = m_pool.takeFinished();
    for (const platform::FetchPool::Finished& done : finished) {
        const QByteArray path = m_tags.take(done.tag);
        const auto it = m_entries.find(path);
        if (path.isEmpty() || it == m_entries.end())
            continue;
        answered(path, *it, done.result);
    }
    startLookups();
}

const LookupTable::Entry* LookupTable::awaited(List list, const QByteArray& digest,
                                               const std::function<bool()>& keepWaiting)
{
    const QByteArray path = resource(list, digest);
    for (;;) {
        if (m_cancelled)
            return nullptr;
        pump();
        if (knownEmpty(list, digest))
            return &m_emptyEntry;
        auto it = m_entries.find(path);
        if (it == m_entries.end()) {
            // Dropped while awaited (an answer that names nothing, for a
            // digest without a bucket bit): asked for again.
            request(path, true);
            it = m_entries.find(path);
        }
        if (it->state != State::Waiting)
            return &*it;
        m_pool.flush();
        m_pool.waitForFinished(WaitSliceMs);
        if (!keepWaiting()) {
            cancel();
            return nullptr;
        }
    }
}

Verdict LookupTable::verdict(const QByteArray& digest, const std::function<bool()>& keepWaiting)
{
    Verdict verdict;
    if (m_cancelled) {
        verdict.kind = Verdict::Kind::Cancelled;
        return verdict;
    }
    const QByteArray tail = formats::digestTail(digest);
    // The entries this verdict reads stay in the table until it is given,
    // also those no window line asked for.
    QList<QByteArray> pinned;
    const auto pin = [&](List list) {
        const QByteArray path = resource(list, digest);
        if (!m_entries.contains(path) && knownEmpty(list, digest))
            return;
        ++request(path, true).refs;
        pinned.append(path);
    };
    const auto unpin = qScopeGuard([&] {
        for (const QByteArray& path : pinned)
            release(path);
    });

    // Waits for the answer of one list: nullptr when the verdict is given
    // already (cancelled, or a fetch that failed).
    const auto answer = [&](List list) -> const Entry* {
        pin(list);
        const Entry* entry = awaited(list, digest, keepWaiting);
        if (!entry) {
            verdict.kind = Verdict::Kind::Cancelled;
        } else if (entry->state == State::Failed) {
            verdict.kind = Verdict::Kind::Failed;
            verdict.failure = entry->failure;
            entry = nullptr;
        }
        return entry;
    };

    // The blacklist first: a digest it does not name is clean whatever the
    // whitelist says, so most files need one answer.
    const Entry* black = answer(Blacklist);
    if (!black || !black->body.contains(tail))
        return verdict;
    // Copied: asking for the whitelist adds to the table.
    const QByteArray blacklist = black->body;
    if (!m_ignoreWhitelist) {
        const Entry* white = answer(Whitelist);
        if (!white)
            return verdict;
        if (white->body.contains(tail)) {
            verdict.bothLists = true;
            return verdict;
        }
    }
    verdict.kind = Verdict::Kind::Infected;
    verdict.blacklist = blacklist;
    return verdict;
}

void LookupTable::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    m_pool.cancelAll();
    m_tags.clear();
}

} // namespace scanner
