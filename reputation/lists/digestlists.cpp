/*
 * Reads hash lists of every role and format into one spool on disk. Each public entry point ends
 * in readFile() or readList(), which settle the format, open a ListState with beginList(), hand an
 * Intake from intakeFor() to the reader for that format, and close through endList() or
 * finishList(). The Intake's sink counts each digest it passes on in its list's state and adds it
 * to the spool. The spool's drop callback charges each repeat back to the list it came from.
 * States live in m_lists in reading order, so a list's index is its position there.
 */
#include "reputation/lists/digestlists.h"

#include "reputation/lists/csvlist.h"
#include "reputation/lists/formatdetect.h"
#include "reputation/lists/gzipreader.h"
#include "reputation/lists/intake.h"
#include "reputation/lists/linelist.h"
#include "reputation/lists/listtext.h"
#include "reputation/lists/spool.h"
#include "reputation/lists/sqlitelist.h"

#include <QBuffer>

namespace reputation {

ReputationLists::ReputationLists(const QString& spoolTemplate)
    : m_spool(std::make_unique<Spool>(spoolTemplate))
{
    // The spool names a dropped repeat only by its order; countDuplicate() maps that back to its
    // list through listOfOrder(). The callback captures this, which m_spool cannot outlive since
    // this object owns it.
    m_spool->setDropped([this](quint64 order) { countDuplicate(order); });
}

ReputationLists::~ReputationLists() = default;

void ReputationLists::countDuplicate(quint64 order)
{
    // std::vector::at() throws rather than reading past the end when the order maps to no list
    // read.
    ++m_lists.at(listOfOrder(order))->summary.duplicates;
}

void ReputationLists::setProgress(std::function<void(const QString&)> progress)
{
    m_progress = std::move(progress);
}

QList<ListSummary> ReputationLists::summaries() const
{
    QList<ListSummary> all;
    for (const auto& state : m_lists)
        all.append(state->summary);
    return all;
}

ListSummary& ReputationLists::summary(int list)
{
    // A negative `list` converts to a huge size_t, so at() throws for it as for any index past the
    // last list.
    return m_lists.at(static_cast<size_t>(list))->summary;
}

ListState& ReputationLists::beginList(const QString& source, ListRole role, ListFormat format,
                                      QStringList* warnings)
{
    auto state = std::make_unique<ListState>();
    state->summary.source = source;
    state->summary.role = role;
    state->summary.format = format;
    state->warnings = warnings;
    state->tally = m_tally;
    // The index is taken before the push, so it equals the list's position in m_lists: the first
    // list read gets 0.
    state->index = static_cast<int>(m_lists.size());
    m_lists.push_back(std::move(state));
    // The reference outlives later pushes: reallocation moves the unique_ptrs, not the heap-held
    // states they own.
    return *m_lists.back();
}

bool ReputationLists::finishList(ListState& state, bool ok)
{
    // Every list, read through or failed, ends here, so reportHidden() runs once for each.
    state.reportHidden();
    return ok;
}

Intake ReputationLists::intakeFor(ListState& state, ListRole role, const QByteArray& defaultName)
{
    // The sink captures `state` by reference, which holds because the state is heap-owned by
    // m_lists for the life of this object.
    return Intake(
        role, state.index, defaultName, state.summary,
        [this, &state](quint8 k, const unsigned char* d, quint64 o, QByteArrayView n, QString* e) {
            // Counted before the spool sees the digest, so a digest the spool refuses or later
            // drops as a repeat still counts; endList() only asks whether this is zero.
            ++state.taken;
            return m_spool->add(k, d, o, n, e);
        },
        m_progress);
}

bool ReputationLists::endList(ListState& state, QString* error)
{
    // Lines that are not meant as digests (blank lines, comments, the
    // header) or that are digests of another kind say nothing against a
    // list. But a list that had lines meant as MD5 digests and gave not one
    // is a list read wrongly (a format taken for another, quoting that
    // swallowed it), and publishing a tree without its digests would pass
    // its files as unknown.
    qint64 unusable = 0;
    // Only the kinds other than blank or comment lines, the header and digests of another kind add
    // up. Example: 3 comments, 1 header and 5 malformed lines with nothing taken give unusable =
    // 5, and the list fails; a list of only comments gives 0 and passes, empty as it is.
    for (auto it = state.summary.passedOver.cbegin(); it != state.summary.passedOver.cend(); ++it) {
        if (it.key() != passed::BlankOrComment && it.key() != passed::Header &&
            it.key() != passed::OtherDigest)
            unusable += it.value();
    }
    if (state.taken == 0 && unusable > 0) {
        *error = QStringLiteral("cannot use %1: not one of its %2 %3 read as %4 holds a usable "
                                "MD5 digest (%5 passed over, see the warnings)")
                     .arg(state.summary.source)
                     .arg(state.summary.linesRead)
                     .arg(listUnitName(state.summary.format), listFormatName(state.summary.format))
                     .arg(unusable);
        return finishList(state, false);
    }
    return finishList(state, true);
}

bool ReputationLists::addKnownGood(QIODevice& list, const QString& source, QStringList* warnings,
                                   QString* error)
{
    // Known-good lists given through a device are read as plain lines, not detected.
    return addList(list, source, ListRole::KnownGood, ListFormat::Plain, DefaultMalwareName,
                   warnings, error);
}

void ReputationLists::addKnownGood(const QByteArray& text, const QString& source,
                                   QStringList* warnings)
{
    QBuffer buffer;
    buffer.setData(text);
    buffer.open(QIODevice::ReadOnly);
    // These overloads report no failure; the error text is dropped and only the warnings reach the
    // caller.
    QString unused;
    addKnownGood(buffer, source, warnings, &unused);
}

bool ReputationLists::addKnownBad(QIODevice& list, const QString& source, QStringList* warnings,
                                  QString* error)
{
    // Known-bad lists given through a device are read as hash-signature lines, not detected.
    return addList(list, source, ListRole::KnownBad, ListFormat::HashSig, DefaultMalwareName,
                   warnings, error);
}

void ReputationLists::addKnownBad(const QByteArray& text, const QString& source,
                                  QStringList* warnings)
{
    QBuffer buffer;
    buffer.setData(text);
    buffer.open(QIODevice::ReadOnly);
    QString unused;
    addKnownBad(buffer, source, warnings, &unused);
}

bool ReputationLists::addFile(const QString& path, ListRole role, ListFormat format,
                              const QByteArray& defaultName, QStringList* warnings, QString* error)
{
    return readFile(path, role, role, format, defaultName, warnings, error);
}

bool ReputationLists::addWithdrawnFile(const QString& path, ListRole listedAs, ListFormat format,
                                       QStringList* warnings, QString* error)
{
    // Any role other than KnownBad withdraws from the good side.
    const ListRole removal =
        listedAs == ListRole::KnownBad ? ListRole::RemoveBad : ListRole::RemoveGood;
    // The file is read as a removal list, but its format is detected as for `listedAs`: a
    // known-bad list is told apart by its names.
    return readFile(path, removal, listedAs, format, DefaultMalwareName, warnings, error);
}

bool ReputationLists::readFile(const QString& path, ListRole role, ListRole detectAs,
                               ListFormat format, const QByteArray& defaultName,
                               QStringList* warnings, QString* error)
{
    QFile file;
    if (!openListFile(path, &file, error))
        return false;
    // peek() leaves the bytes in the file, so the reader chosen next still sees the list from its
    // first byte.
    const bool gzipped = looksGzipped(file.peek(2));
    if (!gzipped) {
        const bool sqlite = format == ListFormat::Sqlite ||
                            (format == ListFormat::Auto &&
                             detectFormat(file.peek(16), detectAs) == ListFormat::Sqlite);
        if (!sqlite)
            return readList(file, path, role, detectAs, format, defaultName, warnings, error);
        // An SQLite data set is opened again by its path, so the device is closed first.
        file.close();
        return addDataSet(path, role, defaultName, warnings, error);
    }
    GzipReader unpacked(file);
    unpacked.open(QIODevice::ReadOnly);
    // Detection looks at the unpacked bytes, since the magic of a data set lies inside the gzip
    // stream. It fails before beginList(), so such a file leaves no summary.
    if (format == ListFormat::Sqlite ||
        (format == ListFormat::Auto &&
         detectFormat(unpacked.peek(16), detectAs) == ListFormat::Sqlite)) {
        *error = QStringLiteral("cannot read %1: an SQLite data set is read in place; unpack it "
                                "first (gzip -dk)")
                     .arg(path);
        return false;
    }
    return readList(unpacked, path, role, detectAs, format, defaultName, warnings, error);
}

bool ReputationLists::addDataSet(const QString& path, ListRole role, const QByteArray& defaultName,
                                 QStringList* warnings, QString* error)
{
    ListState& state = beginList(path, role, ListFormat::Sqlite, warnings);
    Intake intake = intakeFor(state, role, defaultName);
    // The data set is read with the row bound from setLimits().
    const bool read = readDataSet(path, m_limits.dataSetRows, state, intake, error);
    // A failed read skips endList()'s check of digests taken; the reader's error stands as given.
    return read ? endList(state, error) : finishList(state, false);
}

bool ReputationLists::addList(QIODevice& list, const QString& source, ListRole role,
                              ListFormat format, const QByteArray& defaultName,
                              QStringList* warnings, QString* error)
{
    return readList(list, source, role, role, format, defaultName, warnings, error);
}

bool ReputationLists::readList(QIODevice& list, const QString& source, ListRole role,
                               ListRole detectAs, ListFormat format, const QByteArray& defaultName,
                               QStringList* warnings, QString* error)
{
    // A byte order mark that some exports write before the first line is no
    // part of it: left in, it would hide a CSV header from the detection and
    // spoil the first line of any format.
    if (list.peek(3) == QByteArrayView("\xEF\xBB\xBF"))
        list.skip(3);
    // Detection starts after any byte order mark and looks at no more than one line's worth of
    // bytes.
    if (format == ListFormat::Auto)
        format = detectFormat(list.peek(MaxListLineLength), detectAs);
    // Only readFile() can open a data set by its path; a device that begins like one is refused
    // before any list state is made.
    if (format == ListFormat::Sqlite) {
        *error = cannotRead(source, QStringLiteral("an SQLite data set must be a file"));
        return false;
    }
    ListState& state = beginList(source, role, format, warnings);
    Intake intake = intakeFor(state, role, defaultName);
    // Every format other than CSV goes to the line reader with the format it was told.
    const bool read = format == ListFormat::Csv ? readCsvList(list, state, intake, error)
                                                : readLineList(list, format, state, intake, error);
    return read ? endList(state, error) : finishList(state, false);
}

} // namespace reputation
