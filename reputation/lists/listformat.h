#pragma once

// What a hash list is (its format and role), the bounds on reading one, and
// the summary of what became of its lines: the words the readers, the tree
// builder and repbuild share.

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QString>
#include <optional>

namespace reputation {

/// The longest hash list line (or CSV record) read; a longer one is skipped
/// with a warning and never held in memory whole.
constexpr qsizetype MaxListLineLength = 64 * 1024;

/// Warnings kept for one list. A list of garbage would otherwise give as
/// many warnings as lines; the rest are counted in one closing warning.
constexpr int MaxWarningsPerList = 1000;

/// Bounds on what one list may cost, whatever it holds. The defaults suit
/// the largest published hash sets; tests lower them.
struct ListLimits
{
    /// Rows read from the FILE table of one SQLite data set; a data set
    /// with more fails to read rather than fill the disk with its spool.
    /// Four billion: far beyond the published data sets, yet a bound
    /// (about 120 GB of spool).
    qint64 dataSetRows = 4'000'000'000;
    /// Bytes of a spool part read at once while the buckets are made; the
    /// records read are held only once for each kind, digest and name.
    qsizetype spoolPiece = 4 * 1024 * 1024;
};

/// The malware name given to a known-bad digest whose list names none, or
/// whose name cannot stand in a bucket line.
inline constexpr char DefaultMalwareName[] = "Known.Malware";

/// The shapes of list read.
enum class ListFormat
{
    /// Told apart by content: an SQLite data set, a CSV export with an MD5
    /// column in its header, a known-bad list whose first line is a bare
    /// digest (plain), otherwise lines.
    Auto,
    /// One digest a line; text after the digest and a blank is ignored.
    Plain,
    /// A header row naming the columns, then RFC 4180 records.
    Csv,
    /// "DIGEST name" or the hash-signature form "DIGEST:size:name".
    HashSig,
    /// An SQLite data set with a FILE table and an md5 column.
    Sqlite,
};

/// The format named `name` ("auto", "plain", "csv", "hashsig", "sqlite").
std::optional<ListFormat> listFormatFromName(const QString& name);
QString listFormatName(ListFormat format);
/// What the units of a list in `format` are called: "rows", "records" or "lines".
QString listUnitName(ListFormat format);

/// What a list is for.
enum class ListRole
{
    KnownGood,
    KnownBad,
    /// Digests to take out of a tree's whitelist (an update).
    RemoveGood,
    /// Digests to take out of a tree's blacklist (an update).
    RemoveBad,
};

/// What became of the lines of one list; made while it is read and
/// completed when the buckets are made.
struct ListSummary
{
    QString source;
    ListRole role = ListRole::KnownGood;
    ListFormat format = ListFormat::Auto;
    qint64 linesRead = 0;             ///< lines, CSV records or data-set rows
    qint64 digestsUsed = 0;           ///< digests that went into (or out of) the tree
    qint64 duplicates = 0;            ///< listed before, in this list or an earlier one
    qint64 namesReplaced = 0;         ///< names replaced by the default name
    QMap<QString, qint64> passedOver; ///< why lines were passed over, and how often

    /// One line for the closing summary.
    QString text() const;
};

/// The digest text of `text` (32 hexadecimal digits, lower case accepted) in
/// upper case, or nothing when it is not one.
std::optional<QByteArray> normaliseDigest(QByteArrayView text);

/// Whether a malware name can go in a bucket line: not empty, and no line
/// break or other control character (the scanner ends the name at a line
/// feed, and a NUL would cut it short in its text buffer).
bool isUsableName(QByteArrayView name);

} // namespace reputation
