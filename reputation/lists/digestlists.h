#pragma once

// The reputation server answers a lookup by digest bucket: the whitelist and
// blacklist resource of a bucket hold the tails of its digests, and the
// scanner searches the body for the tail it has. This module turns the hash
// lists users keep, and the public hash sets in their published shapes, into
// those bodies.
//
// Lists may hold tens of millions of digests, more than fits in memory: every
// digest read goes to a spool on disk, split by its first byte into 256
// parts, and the bodies are made one part at a time. Memory stays bounded by
// the largest part, whatever the size of the lists.

#include "formats/bucket.h"
#include "reputation/lists/listfile.h"
#include "reputation/lists/listformat.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

namespace reputation {

class Intake;
struct ListState;
struct Record;
class Spool;
class WarningTally;

/// One digest of a bucket, as the spool gives it back: the tail, the name
/// (known-bad lists only), and the list it came from.
struct BucketEntry
{
    QByteArray tail;
    QByteArray name;
    int list = 0;
};

/// Everything the lists say about one bucket ("0/1234"), each list of
/// entries sorted by tail, each digest once (its first listing).
struct BucketBatch
{
    QByteArray bucket;
    QList<BucketEntry> good;
    QList<BucketEntry> bad;
    QList<BucketEntry> removeGood;
    QList<BucketEntry> removeBad;
};

/// The known-good and known-bad digests of one server tree (and, for an
/// update, those to take out), gathered from any number of lists. Lines that
/// cannot be used are skipped with a warning that names the source and the
/// line number.
class ReputationLists
{
public:
    /// The spool goes to a new folder made from `spoolTemplate` (as for
    /// QTemporaryDir; beside the tree is best, on a disk with room for
    /// about 30 bytes a digest), or in the system's temporary folder.
    explicit ReputationLists(const QString& spoolTemplate = QString());
    ~ReputationLists();
    ReputationLists(const ReputationLists&) = delete;
    ReputationLists& operator=(const ReputationLists&) = delete;

    /// Reads one list. Blank lines and lines starting with "#" are passed
    /// over; lines end with LF, CR LF or CR. Known-bad digests without a
    /// name of their own get `defaultName`. False, with the reason, when the
    /// list fails to read; what was read before is kept. An SQLite data set
    /// cannot be read from a device: use addFile().
    bool addList(QIODevice& list, const QString& source, ListRole role, ListFormat format,
                 const QByteArray& defaultName, QStringList* warnings, QString* error);

    /// Reads the list file at `path`: gzip-compressed content is unpacked
    /// as it is read, and an SQLite data set is read with one query.
    bool addFile(const QString& path, ListRole role, ListFormat format,
                 const QByteArray& defaultName, QStringList* warnings, QString* error);

    /// Reads the list file at `path`, which was read before as a list of
    /// `listedAs` (KnownGood or KnownBad) in `format`, as the removal list of
    /// that side: its digests are taken out of the tree. Its format is told
    /// as it was told then, so a hash-signature list withdrawn is read as
    /// one.
    bool addWithdrawnFile(const QString& path, ListRole listedAs, ListFormat format,
                          QStringList* warnings, QString* error);

    /// Known-good lines as md5sum writes them; known-bad lines in either
    /// "DIGEST name" or "DIGEST:size:name".
    bool addKnownGood(QIODevice& list, const QString& source, QStringList* warnings,
                      QString* error);
    void addKnownGood(const QByteArray& text, const QString& source, QStringList* warnings);
    bool addKnownBad(QIODevice& list, const QString& source, QStringList* warnings, QString* error);
    void addKnownBad(const QByteArray& text, const QString& source, QStringList* warnings);

    /// Goes through the spool bucket by bucket, in digest order, and gives
    /// each bucket that any list names to `visit`. A digest listed twice
    /// keeps its first listing (and a known-bad digest its first name); the
    /// others count as duplicates. A digest both known good and known bad
    /// is kept in both and warned about, since the scanner asks the
    /// whitelist first. Memory holds one 256th of the spool at a time. Runs
    /// once: the summaries count what it gave. Warnings go to `warnings`,
    /// or when that is null to those each list was read with.
    bool forEachBucket(const std::function<bool(BucketBatch&, QString*)>& visit,
                       QStringList* warnings, QString* error);

    /// The bucket files of a full tree, by path relative to its root
    /// ("whitelist/0/1234"), given one by one to `write`, by forEachBucket().
    /// "blacklist/0/0000" is always among them, since the scanner probes the
    /// server with it and waits for a non-empty body.
    bool writeBuckets(const std::function<bool(const QString&, const QByteArray&, QString*)>& write,
                      QStringList* warnings, QString* error);

    /// writeBuckets() into memory, for small lists.
    QMap<QString, QByteArray> bucketFiles(QStringList* warnings = nullptr);

    /// Distinct digests written by writeBuckets().
    qint64 knownGoodCount() const { return m_goodWritten; }
    qint64 knownBadCount() const { return m_badWritten; }

    /// Counts the warnings about the lines and digests of the lists by kind
    /// in `tally` instead of listing each (and none is held back); set
    /// before the lists are read. The tally must outlive the lists' reading
    /// and forEachBucket().
    void setWarningTally(WarningTally* tally) { m_tally = tally; }

    /// The bounds above; set before the lists are read.
    void setLimits(const ListLimits& limits) { m_limits = limits; }

    /// The most spool records held in memory at once while the buckets
    /// were made: bounded by the distinct listings of a part and one piece,
    /// however often a list repeats them.
    qint64 mostRecordsHeld() const { return m_mostRecordsHeld; }

    /// Every list read, in order.
    QList<ListSummary> summaries() const;
    ListSummary& summary(int list);

    /// Called now and then while a list is read or buckets are made, with a
    /// short text of how far it is; for a progress line on a terminal.
    void setProgress(std::function<void(const QString&)> progress);

private:
    // addFile() and addList() for a list of `role` whose format, when not
    // given, is told as for a list of `detectAs`.
    bool readFile(const QString& path, ListRole role, ListRole detectAs, ListFormat format,
                  const QByteArray& defaultName, QStringList* warnings, QString* error);
    bool readList(QIODevice& list, const QString& source, ListRole role, ListRole detectAs,
                  ListFormat format, const QByteArray& defaultName, QStringList* warnings,
                  QString* error);
    // An SQLite data set, read through one query.
    bool addDataSet(const QString& path, ListRole role, const QByteArray& defaultName,
                    QStringList* warnings, QString* error);
    ListState& beginList(const QString& source, ListRole role, ListFormat format,
                         QStringList* warnings);
    Intake intakeFor(ListState& state, ListRole role, const QByteArray& defaultName);
    bool finishList(ListState& state, bool ok);
    // finishList() of a list read to its end; fails one that gave no digest
    // from lines meant as digests.
    bool endList(ListState& state, QString* error);

    // The records of one spool part, each repeat dropped.
    bool gatherPart(int part, std::vector<Record>* records, QByteArray* names, QString* error);
    void countDuplicate(quint64 order);
    // The lines of a bucket file, each entry counted as used.
    QByteArray bucketBody(const QList<BucketEntry>& entries);

    std::unique_ptr<Spool> m_spool;
    std::vector<std::unique_ptr<ListState>> m_lists;
    std::function<void(const QString&)> m_progress;
    ListLimits m_limits;
    WarningTally* m_tally = nullptr;
    qint64 m_mostRecordsHeld = 0;
    qint64 m_goodWritten = 0;
    qint64 m_badWritten = 0;
};

} // namespace reputation
