// Making the buckets from the spool, a part at a time: each digest once in
// its bucket (its first listing of each kind), a warning for a digest listed
// under two names or on both sides, and the bucket files of a full tree.

#include "formats/bucket.h"
#include "formats/servertree.h"
#include "reputation/lists/digestlists.h"
#include "reputation/lists/intake.h"
#include "reputation/lists/listtext.h"
#include "reputation/lists/spool.h"

#include <algorithm>
#include <cstring>

namespace reputation {

namespace {

QByteArray tailOf(const unsigned char* digest)
{
    // Only this tail of the digest text goes into a bucket line.
    return formats::digestText(digest).sliced(formats::DigestLength - formats::TailLength);
}

bool sameDigest(const Record& a, const Record& b)
{
    return std::memcmp(a.digest, b.digest, 16) == 0;
}

// By digest, then kind, then the order they were listed in.
void sortByDigest(std::vector<Record>* records)
{
    // Sorting by kind within one digest puts every listing of the same kind side by side, which
    // addDigest relies on to spot repeats. Sorting by order then keeps the earliest listing of
    // each kind in front.
    std::sort(records->begin(), records->end(), [](const Record& a, const Record& b) {
        const int byDigest = std::memcmp(a.digest, b.digest, 16);
        if (byDigest != 0)
            return byDigest < 0;
        return a.kind != b.kind ? a.kind < b.kind : a.order < b.order;
    });
}

// Goes through the sorted records of a part and gives each bucket to the
// visitor once all its digests are in.
class BucketMaker
{
public:
    using Visit = std::function<bool(BucketBatch&, QString*)>;

    BucketMaker(std::vector<std::unique_ptr<ListState>>& lists, const QByteArray& names,
                const Visit& visit)
        : m_lists(lists), m_names(names), m_visit(visit)
    {}

    bool make(const std::vector<Record>& records, QString* error)
    {
        // flush runs whenever the bucket number changes between runs of equal digests. A bucket
        // therefore reaches the visitor once only if its digests lie together in the sorted
        // records.
        for (size_t i = 0; i < records.size();) {
            size_t end = i + 1;
            while (end < records.size() && sameDigest(records[end], records[i]))
                ++end;
            const int key = formats::digestBytesBucketNumber(records[i].digest);
            // m_current starts at 0, so a first digest in bucket 0 joins the empty batch without a
            // flush; flushing an empty batch does nothing anyway.
            if (key != m_current && !flush(error))
                return false;
            m_current = key;
            // &records[end - 1] + 1 is the pointer one past the run. It is used in place of
            // &records[end], which would index past the vector when end equals its size.
            addDigest(&records[i], &records[end - 1] + 1);
            i = end;
        }
        // The last bucket has no key change after it, so it is flushed here.
        return flush(error);
    }

private:
    ListState& listOf(const Record& record) { return *m_lists.at(listOfOrder(record.order)); }

    QString origin(quint64 order) const
    {
        return where(m_lists.at(listOfOrder(order))->summary.source, lineOfOrder(order));
    }

    QByteArrayView nameOf(const Record& record) const
    {
        return reputation::nameOf(record, m_names);
    }

    // The records of one digest: the first listing of each kind goes in.
    void addDigest(const Record* begin, const Record* end)
    {
        const QByteArray tail = tailOf(begin->digest);
        const Record* firstGood = nullptr;
        const Record* firstBad = nullptr;
        for (const Record* record = begin; record != end; ++record) {
            // Because records are grouped by kind, a record of the same kind as the one before it
            // is a repeat of that kind. It is counted but adds no entry.
            if (record != begin && (record - 1)->kind == record->kind) {
                countRepeat(*record, firstBad);
                continue;
            }
            if (record->kind == GoodKind)
                firstGood = record;
            else if (record->kind == BadKind)
                firstBad = record;
            addEntry(*record, tail);
        }
        // Only the first good and first bad listings are compared; the remove kinds never raise
        // this warning.
        if (firstGood && firstBad)
            warnBothSides(*firstGood, *firstBad);
    }

    void addEntry(const Record& record, const QByteArray& tail)
    {
        // The entry keeps the index of the list that gave it, which bucketBody uses to count
        // digestsUsed for that list.
        BucketEntry entry{tail, QByteArray(), listOf(record).index};
        switch (record.kind) {
        case GoodKind:
            m_batch.good.append(entry);
            break;
        case BadKind:
            // Only known-bad entries carry a name. It is copied out of m_names, which gatherPart
            // clears for the next part.
            entry.name = nameOf(record).toByteArray();
            m_batch.bad.append(entry);
            break;
        case RemoveGoodKind:
            m_batch.removeGood.append(entry);
            break;
        // RemoveBadKind, and any other value, lands here.
        default:
            m_batch.removeBad.append(entry);
            break;
        }
    }

    // A later listing of a digest of the same kind; a known-bad one under
    // another name is warned about, since the first name is what is served.
    void countRepeat(const Record& record, const Record* firstBad)
    {
        ListState& state = listOf(record);
        // The duplicate is charged to the list that holds the repeat, not to the list that gave
        // the digest first.
        ++state.summary.duplicates;
        // firstBad is the first bad listing of this digest, since the sort puts the earliest order
        // first. The warning is given only when the two names differ.
        if (record.kind != BadKind || !firstBad || nameOf(*firstBad) == nameOf(record))
            return;
        state.warn(lineOfOrder(record.order), warned::RenamedDuplicate,
                   QStringLiteral("%1 is already listed as \"%2\" (%3); the first name is kept")
                       .arg(QString::fromLatin1(formats::digestText(record.digest)),
                            QString::fromUtf8(nameOf(*firstBad)), origin(firstBad->order)));
    }

    void warnBothSides(const Record& firstGood, const Record& firstBad)
    {
        // The warning goes to whichever list gave the digest later, and it cites where the earlier
        // listing is.
        const bool goodLater = firstGood.order > firstBad.order;
        const Record& later = goodLater ? firstGood : firstBad;
        const Record& earlier = goodLater ? firstBad : firstGood;
        listOf(later).warn(lineOfOrder(later.order), warned::BothSides,
                           QStringLiteral("%1 is also known %2 (%3); the scanner asks the "
                                          "whitelist first, so it will pass")
                               .arg(QString::fromLatin1(formats::digestText(later.digest)),
                                    goodLater ? QStringLiteral("bad") : QStringLiteral("good"),
                                    origin(earlier.order)));
    }

    bool flush(QString* error)
    {
        if (m_batch.good.isEmpty() && m_batch.bad.isEmpty() && m_batch.removeGood.isEmpty() &&
            m_batch.removeBad.isEmpty())
            return true;
        m_batch.bucket = formats::bucketText(m_current);
        const bool ok = m_visit(m_batch, error);
        // The batch is reset whether or not the visitor succeeds, so no entries carry over into
        // the next bucket.
        m_batch = BucketBatch();
        return ok;
    }

    std::vector<std::unique_ptr<ListState>>& m_lists;
    const QByteArray& m_names;
    const Visit& m_visit;
    BucketBatch m_batch;
    int m_current = 0;
};

} // namespace

bool ReputationLists::forEachBucket(const std::function<bool(BucketBatch&, QString*)>& visit,
                                    QStringList* warnings, QString* error)
{
    // Records that are still buffered must reach the spool before its parts are read back.
    if (!m_spool->flush(error))
        return false;
    if (warnings) {
        // When a warning list is given, it becomes every list's target, so the warnings made while
        // the buckets are made land there.
        for (auto& state : m_lists)
            state->warnings = warnings;
    }
    QByteArray names;
    std::vector<Record> records;
    for (int part = 0; part < PartCount; ++part) {
        // Progress is told when part is 15, 31, and so on up to 255, that is, after every
        // sixteenth part.
        if (m_progress && (part & 15) == 15)
            m_progress(QStringLiteral("making buckets: %1 of 256 parts").arg(part + 1));
        if (!gatherPart(part, &records, &names, error))
            return false;
        sortByDigest(&records);
        // A fresh BucketMaker is made for each part, so m_current starts at 0 again. Each part's
        // buckets are flushed before the next part is gathered.
        if (!BucketMaker(m_lists, names, visit).make(records, error))
            return false;
    }
    // The closing counts are given only after all parts, since warnings from every part share each
    // list's cap.
    for (auto& state : m_lists)
        state->reportHidden();
    return true;
}

bool ReputationLists::gatherPart(int part, std::vector<Record>* records, QByteArray* names,
                                 QString* error)
{
    // Each listing dropped as a repeat is counted through countDuplicate.
    const auto dropped = [this](quint64 order) { countDuplicate(order); };
    // The part is read a piece at a time, and its repeats dropped whenever
    // the records held have doubled since: memory follows the distinct
    // listings, not the size of the part.
    records->clear();
    names->clear();
    size_t distinct = 0;
    const bool read = m_spool->readPart(
        part, m_limits.spoolPiece,
        [&](QByteArrayView piece) {
            // parseRecords tells how many bytes of the piece it used, and that count is returned
            // to readPart. m_mostRecordsHeld keeps the peak number of records held.
            const qsizetype used = parseRecords(piece, records, names);
            m_mostRecordsHeld = std::max(m_mostRecordsHeld, qint64(records->size()));
            // For example, if a pass leaves 1,000 records, the next pass waits until more than
            // 2,000 are held. Memory thus stays within about twice the distinct listings.
            if (records->size() > 2 * distinct) {
                dropRepeats(records, names, dropped);
                distinct = records->size();
            }
            return used;
        },
        error);
    if (!read)
        return false;
    // A last pass removes the repeats added since the previous one.
    dropRepeats(records, names, dropped);
    return true;
}

namespace {

QString bucketFile(formats::ServerList list, const QByteArray& bucket)
{
    return QString::fromLatin1(formats::listFolderName(list) + '/' + bucket);
}

} // namespace

QByteArray ReputationLists::bucketBody(const QList<BucketEntry>& entries)
{
    QByteArray body;
    // This reserves room for a tail and a line feed per entry; names make the body grow beyond it.
    body.reserve(entries.size() * (formats::TailLength + 1));
    for (const BucketEntry& entry : entries) {
        // No blank between tail and name: the scanner takes everything after
        // the tail, up to the line feed, as the name.
        body += entry.tail + entry.name + '\n';
        // digestsUsed counts the entries put into a body, not the entries listed.
        ++summary(entry.list).digestsUsed;
    }
    return body;
}

bool ReputationLists::writeBuckets(
    const std::function<bool(const QString&, const QByteArray&, QString*)>& write,
    QStringList* warnings, QString* error)
{
    bool probeWritten = false;
    const auto writeBatch = [&](BucketBatch& batch, QString* visitError) {
        if (!batch.good.isEmpty()) {
            // Only good and bad entries become files; a batch's remove lists are not written here.
            m_goodWritten += batch.good.size();
            if (!write(bucketFile(formats::ServerList::Whitelist, batch.bucket),
                       bucketBody(batch.good), visitError))
                return false;
        }
        if (!batch.bad.isEmpty()) {
            m_badWritten += batch.bad.size();
            // Records whether the probe bucket received blacklist entries. If none did, the probe
            // file is written on its own at the end.
            probeWritten = probeWritten ||
                           formats::bucketTextNumber(batch.bucket) == formats::ProbeBucket.bucket;
            if (!write(bucketFile(formats::ServerList::Blacklist, batch.bucket),
                       bucketBody(batch.bad), visitError))
                return false;
        }
        return true;
    };
    if (!forEachBucket(writeBatch, warnings, error))
        return false;
    return probeWritten ||
           write(QString::fromLatin1(formats::ProbePath), QByteArray(formats::ProbeBody), error);
}

QMap<QString, QByteArray> ReputationLists::bucketFiles(QStringList* warnings)
{
    QMap<QString, QByteArray> files;
    QString error;
    // Collects the files in a map instead of writing them; the callback never fails. The error
    // string is dropped, so the map holds whatever was gathered up to any failure.
    writeBuckets(
        [&files](const QString& path, const QByteArray& body, QString*) {
            files.insert(path, body);
            return true;
        },
        warnings, &error);
    return files;
}

} // namespace reputation
