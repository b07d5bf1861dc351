#pragma once

// The small rules of list text every reader shares: blanks, digests of other
// hashes, where a line is, and the reasons lines are passed over (the keys of
// ListSummary::passedOver, shown to the user in the closing summary).

#include <QByteArrayView>
#include <QString>

namespace reputation {

bool isBlank(char c);
/// Whether every byte of `text` is a hexadecimal digit, either case.
bool isHexText(QByteArrayView text);
QByteArrayView trimmedBlanks(QByteArrayView text);
/// The index of the first blank or tab, or -1.
qsizetype firstBlank(QByteArrayView text);
/// At most the first `n` bytes, for quoting a line in a warning.
QByteArrayView leftPart(QByteArrayView text, qsizetype n);

/// "source:line", as warnings name a line.
QString where(const QString& source, qint64 line);
/// "cannot read SOURCE: WHY", the error of a list that failed to read.
QString cannotRead(const QString& source, const QString& why);
/// The warning for text that should have been an MD5 digest.
QString digestProblem(QByteArrayView text);

/// Hash sets list SHA-1, SHA-256 and SHA-512 digests beside (or instead of)
/// MD5 ones. Such a line is no fault of the list: it is counted, not warned.
bool isOtherDigest(QByteArrayView text);

/// Whether a name field of an export says "no name" in so many words
/// ("n/a", "none", "null", "-", "unknown", any case, or nothing but blanks):
/// such a digest is taken as unnamed, as if the list had no name column,
/// rather than reported by that word.
bool isPlaceholderName(QByteArrayView name);

/// Why lines were passed over.
namespace passed {
extern const QString OtherDigest;
extern const QString BlankOrComment;
extern const QString NotADigest;
extern const QString TooLong;
extern const QString NoName;
extern const QString BadSize;
extern const QString ShortRow;
extern const QString BadQuoting;
extern const QString NoDigest;
extern const QString Header;
} // namespace passed

/// Kinds of warning about a listing rather than a line passed over (a line
/// passed over warns under its reason above).
namespace warned {
extern const QString RenamedDuplicate;
extern const QString BothSides;
} // namespace warned

} // namespace reputation
