#include "scanner/lookup/lookups.h"

#include "formats/bucket.h"
#include "platform/fetchpool.h"
#include "scanner/lookup/reputation.h"

#include <QScopeGuard>
#include <utility>

namespace scanner {

namespace {

// How long one wait for an answer lasts before the caller is asked again.
constexpr int WaitSliceMs = 20;

} // namespace

LookupTable::LookupTable(platform::FetchPool& pool, const QString& serverBaseUrl,
                         bool ignoreWhitelist, int window, qint64 byteBudget, int maxInFlight)
    : m_pool(pool), m_base(serverBaseUrl.toUtf8()), m_ignoreWhitelist(ignoreWhitelist),
      m_window(window), m_byteBudget(byteBudget), m_maxInFlight(maxInFlight)
{
    for (std::vector<bool>& empty : m_empty)
        empty.assign(formats::BucketCount, false);
    m_emptyEntry.state = State::Done;
}

LookupTable::~LookupTable()
{
    cancel();
}

LookupTable::Bucket LookupTable::bucketOf(List list, const QByteArray& digest)
{
    return {list, formats::digestBucketNumber(digest)};
}

bool LookupTable::knownEmpty(List list, const QByteArray& digest) const
{
    const int n = formats::digestBucketNumber(digest);
    return n < 0 || m_empty[int(list)][size_t(n)];
}

void LookupTable::markEmpty(Bucket bucket)
{
    m_empty[int(bucket.list)][size_t(bucket.bucket)] = true;
}

bool LookupTable::wantsMore() const
{
    return !m_cancelled && m_lines.size() < size_t(m_window) && m_bytesHeld < m_byteBudget;
}

LookupTable::Entry& LookupTable::request(Bucket bucket, bool urgent)
{
    auto it = m_entries.find(bucket);
    if (it == m_entries.end()) {
        it = m_entries.insert(bucket, Entry());
        start(bucket, *it, urgent);
    }
    return *it;
}

void LookupTable::start(Bucket bucket, Entry& entry, bool urgent)
{
    entry.state = State::Waiting;
    ++entry.tries;
    const quint64 tag = m_nextTag++;
    m_tags.insert(tag, bucket);
    m_pool.submit(tag, m_base + formats::bucketPath(bucket), urgent);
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
        if (line.settled || knownEmpty(List::Blacklist, digest))
            continue;
        line.requested = true;
        const Bucket bucket = bucketOf(List::Blacklist, digest);
        Entry& entry = request(bucket);
        ++entry.refs;
        const QByteArray tail = formats::digestTail(digest);
        if (entry.state == State::Waiting)
            entry.waiting.append(tail);
        else if (entry.state == State::Done && !m_ignoreWhitelist && entry.body.contains(tail))
            needWhitelist(bucket.bucket);
    }
}

bool LookupTable::settledNext(const QByteArray& digest) const
{
    if (m_lines.empty() || !m_lines.front().settled)
        return false;
    const LineDigest& line = m_lines.front();
    return QByteArrayView(line.text.data(), line.size) == digest;
}

void LookupTable::needWhitelist(int bucket)
{
    const Bucket white{List::Whitelist, bucket};
    if (!m_entries.contains(white) && m_empty[int(List::Whitelist)][size_t(bucket)])
        return;
    // Few digests need it, and the walk will soon: before the queue.
    ++request(white, true).refs;
}

void LookupTable::release(Bucket bucket, int count)
{
    const auto it = m_entries.find(bucket);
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
    const Bucket black = bucketOf(List::Blacklist, digest);
    const auto it = m_entries.find(black);
    if (it == m_entries.end())
        return;
    const QByteArray tail = formats::digestTail(digest);
    if (it->state == State::Waiting)
        it->waiting.removeOne(tail);
    else if (it->state == State::Done && !m_ignoreWhitelist && it->body.contains(tail))
        release(bucketOf(List::Whitelist, digest));
    release(black);
}

void LookupTable::answered(Bucket bucket, Entry& entry, platform::FetchResult result)
{
    result = checkedAnswer(formats::bucketPath(bucket), std::move(result));
    if (result.status == platform::FetchStatus::Failed && entry.tries < 2) {
        start(bucket, entry, true);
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
        if (entry.body.size() < formats::TailLength) {
            // Nothing any digest could match: one bit says so from now on,
            // and the entry goes.
            markEmpty(bucket);
            m_bytesHeld -= entry.body.size();
            m_entries.remove(bucket);
            return;
        }
        if (bucket.list == List::Blacklist) {
            // Asking for a whitelist adds to the table: `entry` may move.
            const QList<QByteArray> waiting = std::exchange(entry.waiting, {});
            const QByteArray body = entry.body;
            if (!m_ignoreWhitelist) {
                for (const QByteArray& tail : waiting) {
                    if (body.contains(tail))
                        needWhitelist(bucket.bucket);
                }
            }
        }
    }
    release(bucket, 0);
}

void LookupTable::pump()
{
    const QList<platform::FetchPool::Finished> finished = m_pool.takeFinished();
    for (const platform::FetchPool::Finished& done : finished) {
        const auto tag = m_tags.constFind(done.tag);
        if (tag == m_tags.cend())
            continue;
        const Bucket bucket = *tag;
        m_tags.erase(tag);
        const auto it = m_entries.find(bucket);
        if (it == m_entries.end())
            continue;
        answered(bucket, *it, done.result);
    }
    startLookups();
}

const LookupTable::Entry* LookupTable::awaited(List list, const QByteArray& digest,
                                               const std::function<bool()>& keepWaiting)
{
    const Bucket bucket = bucketOf(list, digest);
    for (;;) {
        if (m_cancelled)
            return nullptr;
        pump();
        if (knownEmpty(list, digest))
            return &m_emptyEntry;
        auto it = m_entries.find(bucket);
        if (it == m_entries.end()) {
            // Dropped while awaited (an answer that names nothing, for a
            // digest without a bucket bit): asked for again.
            request(bucket, true);
            it = m_entries.find(bucket);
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
    QList<Bucket> pinned;
    const auto pin = [&](List list) {
        const Bucket bucket = bucketOf(list, digest);
        if (!m_entries.contains(bucket) && knownEmpty(list, digest))
            return;
        ++request(bucket, true).refs;
        pinned.append(bucket);
    };
    const auto unpin = qScopeGuard([&] {
        for (const Bucket& bucket : pinned)
            release(bucket);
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
    const Entry* black = answer(List::Blacklist);
    if (!black || !black->body.contains(tail))
        return verdict;
    // Copied: asking for the whitelist adds to the table.
    const QByteArray blacklist = black->body;
    if (!m_ignoreWhitelist) {
        const Entry* white = answer(List::Whitelist);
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
