#pragma once

// The reputation server answers a lookup by digest bucket: the whitelist and
// blacklist resource of a bucket hold the tails of its digests, and the
// scanner searches the body for the tail it has. This module turns the hash
// lists users keep into those bodies.

#include "formats/bucket.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace reputation {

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
    /// output of md5sum can be used as it is.
    void addKnownGood(const QByteArray& text, const QString& source, QStringList* warnings);

    /// One digest and its malware name per line, either "DIGEST name" (the
    /// name is the rest of the line) or the hash-signature form
    /// "DIGEST:size:name". A digest listed twice keeps its first name.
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

    QMap<QByteArray, Origin> m_good;
    QMap<QByteArray, BadEntry> m_bad;
};

} // namespace reputation
