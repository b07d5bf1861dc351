#pragma once

// The reputation server answers a lookup by digest bucket: the whitelist and
// blacklist resource of a bucket hold the tails of its digests, and the
// scanner searches the body for the tail it has. This module turns the hash
// lists users keep into those bodies.

#include "formats/bucket.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QIODevice>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace reputation {

/// The longest hash list line read; a longer line is skipped with a warning
/// and never held in memory whole.
constexpr qsizetype MaxListLineLength = 64 * 1024;

/// Warnings kept for one list. A list of garbage would otherwise give as
/// many warnings as lines; the rest are counted in one closing warning.
constexpr int MaxWarningsPerList = 1000;

/// Opens the hash list at `path` for reading. Only a regular file (or a link
/// to one) is taken: a FIFO, a device or a folder is refused with a reason
/// that names it, since reading one may never end or wait forever.
bool openListFile(const QString& path, QFile* file, QString* error);

/// The digest text of `text` (32 hexadecimal digits, lower case accepted) in
/// upper case, or nothing when it is not one.
std::optional<QByteArray> normaliseDigest(QByteArrayView text);

/// The known-good and known-bad digests of one server tree, gathered from
/// any number of list files. Lines that cannot be used are skipped with a
/// warning that names the source and the line number.
class ReputationLists
{
public:
    /// One digest per line. Blank lines and lines starting with "#" are
    /// passed over; text after the digest and a blank is ignored, so the
    /// output of md5sum can be used as it is. Lines end with LF, CR LF or
    /// CR. False, with the reason, when `list` fails to read; the lines
    /// read before are kept.
    bool addKnownGood(QIODevice& list, const QString& source, QStringList* warnings,
                      QString* error);
    void addKnownGood(const QByteArray& text, const QString& source, QStringList* warnings);

    /// One digest and its malware name per line, either "DIGEST name" (the
    /// name is the rest of the line) or the hash-signature form
    /// "DIGEST:size:name". A digest listed twice keeps its first name.
    /// Lines and failures as for addKnownGood().
    bool addKnownBad(QIODevice& list, const QString& source, QStringList* warnings, QString* error);
    void addKnownBad(const QByteArray& text, const QString& source, QStringList* warnings);

    qsizetype knownGoodCount() const { return m_good.size(); }
    qsizetype knownBadCount() const { return m_bad.size(); }

    /// The bucket files of the tree, by path relative to its root
    /// ("whitelist/0/1234"). "blacklist/0/0000" is always among them, since
    /// the scanner probes the server with it and waits for a non-empty body.
    QMap<QString, QByteArray> bucketFiles() const;

private:
    struct Origin
    {
        QString source;
        int line = 0;
    };
    struct BadEntry
    {
        QByteArray name;
        Origin origin;
    };
    class Warner;

    bool readList(QIODevice& list, const QString& source, bool knownBad, QStringList* warnings,
                  QString* error);
    void addGoodLine(const QByteArray& line, const Origin& origin, Warner& warner);
    void addBadLine(const QByteArray& line, const Origin& origin, Warner& warner);

    QMap<QByteArray, Origin> m_good;
    QMap<QByteArray, BadEntry> m_bad;
};

} // namespace reputation
