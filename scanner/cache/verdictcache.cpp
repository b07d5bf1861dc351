/*
 * Keeps, for one server and one tree generation, the verdicts earlier scans gave digests, and
 * gives them back only while the buckets that could change them have not. load() reads the saved
 * generation from the header, and moveTo() compares it with the server's current one to mark all
 * entries, or some buckets, as dropped. settleCurrent() adds the buckets still changing during
 * this scan, whose new verdicts add() then refuses. find() answers only from usable entries, and
 * save() writes this scan's verdicts first, then the older usable ones.
 */
#include "scanner/cache/verdictcache.h"

#include "formats/bucket.h"
#include "formats/servertree.h"
#include "scanner/cache/cachefile.h"

#include <algorithm>
#include <cstring>

namespace scanner {

namespace {

// Longer than any server's address.
constexpr quint32 MaxServerSize = 4096;

// The first 8 bytes of a digest as a number, for guessing its place.
double leadOf(const unsigned char* md5)
{
    // Big-endian, so the numbers keep the byte order memcmp gives the first 8 bytes; the double
    // loses low bits but never reverses that order.
    quint64 lead = 0;
    for (int i = 0; i < 8; ++i)
        lead = lead << 8 | md5[i];
    return double(lead);
}

} // namespace

qint64 VerdictCache::FileFormat::preambleSize(const Header& header)
{
    static_assert(sizeof(Header) == 64, "the header is the file's layout");
    static_assert(sizeof(Entry) == 17 && alignof(Entry) == 1,
                  "the entry is the file's layout, wherever the server's address ends");
    // Negative for an address longer than MaxServerSize; otherwise the preamble after the header
    // is the server address, as save() writes it.
    return header.serverSize > MaxServerSize ? -1 : qint64(header.serverSize);
}

bool VerdictCache::load(const QString& file, QString* why)
{
    if (!m_file.load(file, why))
        return false;
    const FileFormat::Header& header = m_file.header();
    // The header keeps the line as 16 bytes and the number apart; they are joined back into the
    // text form, e.g. the 16 line bytes, " 42" and a newline.
    const auto generation = formats::parseGeneration(QByteArray(header.line, 16) + ' ' +
                                                     QByteArray::number(header.generation) + '\n');
    if (!generation) {
        m_file.close();
        if (why)
            *why = QStringLiteral("it is damaged");
        return false;
    }
    m_savedAt = *generation;
    return true;
}

std::optional<formats::TreeGeneration> VerdictCache::savedAt(const QByteArray& server) const
{
    // The saved generation counts only for the same server and a file that holds entries.
    if (m_file.count() > 0 && m_file.preamble() == server)
        return m_savedAt;
    return std::nullopt;
}

void VerdictCache::moveTo(const QByteArray& server, const formats::TreeGeneration& generation,
                          const std::optional<std::vector<bool>>& changedBuckets)
{
    m_server = server;
    m_generation = generation;
    // Everything is dropped for another server, another line, a generation that went back, or a
    // later one without a list of changed buckets; e.g. saved 5 and now 7 with a list keeps all
    // but the flagged buckets.
    m_dropAll = m_file.preamble() != server || m_savedAt.line != generation.line ||
                m_savedAt.number > generation.number ||
                (m_savedAt.number < generation.number && !changedBuckets);
    if (changedBuckets && changedBuckets->size() == size_t(formats::BucketCount))
        m_droppedBuckets = *changedBuckets;
    else
        m_droppedBuckets.assign(formats::BucketCount, false);
}

void VerdictCache::settleCurrent(const std::optional<std::vector<bool>>& changedNow)
{
    // Without a full list of the buckets changing now, nothing old is used and nothing new is
    // kept.
    m_keepNone = !changedNow || changedNow->size() != size_t(formats::BucketCount);
    if (m_keepNone) {
        m_dropAll = true;
        m_unsettledBuckets.clear();
        return;
    }
    m_unsettledBuckets = *changedNow;
    // Buckets still changing make their old entries unusable as well.
    for (size_t bucket = 0; bucket < m_unsettledBuckets.size(); ++bucket) {
        if (m_unsettledBuckets[bucket])
            m_droppedBuckets[bucket] = true;
    }
}

bool VerdictCache::usable(const Entry& entry) const
{
    // Relies on moveTo() having sized m_droppedBuckets to BucketCount.
    return !m_dropAll && !m_droppedBuckets[size_t(formats::digestBytesBucketNumber(entry.md5))];
}

const VerdictCache::Entry* VerdictCache::FileFormat::lowerBound(const Entry* first,
                                                                const Entry* last, const Entry*,
                                                                const Entry& wanted)
{
    // Digests spread evenly over their range: the place of one is guessed
    // from its leading bytes, between the entries that bound it so far, and
    // a few guesses close in on it. Halving takes over after them, so no
    // spread of digests costs more than a binary search.
    const ByDigest less;
    const Entry* low = first;
    const Entry* high = last;
    const double lead = leadOf(wanted.md5);
    for (int guess = 0; guess < 4 && high - low > 8; ++guess) {
        const double lowLead = leadOf(low->md5);
        const double highLead = leadOf((high - 1)->md5);
        // Stops guessing when the digest is at or below the low end, or when both ends share a
        // lead, which would divide by zero.
        if (lead <= lowLead || highLead <= lowLead)
            break;
        if (lead > highLead) {
            // Past the largest entry: the range becomes empty and the search returns its end.
            low = high;
            break;
        }
        // E.g. lowLead 0, highLead 1000, lead 250 and 100 entries from low to high - 1 put the
        // guess 25 entries in.
        const double share = (lead - lowLead) / (highLead - lowLead);
        const Entry* at = low + std::clamp(qint64(share * double(high - 1 - low)), qint64(0),
                                           qint64(high - 1 - low));
        // The guess tightens whichever bound it proves, so the range only shrinks.
        if (less(*at, wanted))
            low = at + 1;
        else
            high = at;
    }
    return std::lower_bound(low, high, wanted, less);
}

bool VerdictCache::find(const QByteArray& digest, bool ignoreWhitelist)
{
    Entry wanted{};
    if (m_file.count() == 0 || m_dropAll || m_server.isEmpty() ||
        !formats::digestBytes(digest, wanted.md5))
        return false;
    const Entry* at = m_file.find(wanted);
    if (!at || !usable(*at))
        return false;
    m_file.looked();
    const auto lists = Lists(at->lists);
    // BothLists counts only when the whitelist is not ignored; any other value is a miss and not a
    // hit.
    const bool known =
        lists == Lists::NotBlacklisted || (lists == Lists::BothLists && !ignoreWhitelist);
    if (known)
        ++m_hits;
    return known;
}

void VerdictCache::add(const QByteArray& digest, Lists lists)
{
    Entry entry;
    // Verdicts in buckets still changing during this scan could be out of date as soon as they are
    // given.
    if (m_keepNone || !formats::digestBytes(digest, entry.md5) ||
        (!m_unsettledBuckets.empty() &&
         m_unsettledBuckets[size_t(formats::digestBytesBucketNumber(entry.md5))]))
        return;
    entry.lists = quint8(lists);
    m_file.add(entry);
}

bool VerdictCache::ByDigest::operator()(const Entry& a, const Entry& b) const
{
    // Plain byte order, which the guesses from leadOf follow.
    return std::memcmp(a.md5, b.md5, 16) < 0;
}

bool VerdictCache::save(const QString& file, QString* error)
{
    // One verdict a digest: the one of this scan given last wins. The
    // verdicts of this scan go first, then the older ones still valid.
    FileFormat::Header header{};
    header.generation = m_generation.number;
    // The line is padded with '0' or cut to exactly 16 bytes.
    std::memcpy(header.line, m_generation.line.leftJustified(16, '0', true).constData(), 16);
    header.serverSize = quint32(m_server.size());
    return m_file.save(
        file, header, m_server,
        [this](const Entry& old) {
            return usable(old) ? OlderEntry::KeptWhileRoom : OlderEntry::Dropped;
        },
        error);
}

void VerdictCache::removeLeftovers(const QString& file)
{
    CacheFile<FileFormat>::removeLeftovers(file);
}

} // namespace scanner
