/*
 * Writes and reads the per-feed state record, a text of "key value" lines, and derives the feed's
 * three file paths in the state folder. feedRecordText leaves out empty values and values that
 * contain a line break or NUL. parseFeedRecord refuses the whole record on a malformed line or any
 * control character, and skips unknown keys. applied is true only when both applied lines are read
 * back.
 */
#include "reputation/feeds/feedstate.h"

#include <QDir>
#include <QList>

namespace reputation {

namespace {

QByteArray kindName(ListRole kind)
{
    // Any role other than KnownGood is written as "known-bad".
    return kind == ListRole::KnownGood ? "known-good" : "known-bad";
}

// A value goes on one line.
bool isLineValue(const QByteArray& value)
{
    for (const char c : value) {
        if (c == '\n' || c == '\r' || c == '\0')
            return false;
    }
    return true;
}

} // namespace

QByteArray feedRecordText(const FeedRecord& record)
{
    QByteArray text;
    const auto add = [&text](const char* key, const QByteArray& value) {
        // Values that cannot stand on one line are dropped silently; bytes is always written, as
        // "0" when it is zero.
        if (!value.isEmpty() && isLineValue(value))
            text += QByteArray(key) + ' ' + value + '\n';
    };
    add("url", record.url);
    add("etag", record.etag);
    add("last-modified", record.lastModified);
    add("sha256", record.sha256);
    add("bytes", QByteArray::number(record.bytes));
    // The applied lines appear only for an applied record, so parsing an unapplied one gives
    // applied false.
    if (record.applied) {
        add("applied-kind", kindName(record.appliedKind));
        add("applied-format", listFormatName(record.appliedFormat).toLatin1());
    }
    return text;
}

std::optional<FeedRecord> parseFeedRecord(const QByteArray& text)
{
    FeedRecord record;
    bool kindSeen = false;
    bool formatSeen = false;
    // A CR left at a line's end counts as a control character below and fails the whole record.
    for (const QByteArray& line : text.split('\n')) {
        if (line.isEmpty())
            continue;
        const qsizetype blank = line.indexOf(' ');
        // A line with no blank, or one that starts with a blank, fails the record. "etag " gives
        // an empty value.
        if (blank <= 0)
            return std::nullopt;
        const QByteArray key = line.left(blank);
        const QByteArray value = line.mid(blank + 1);
        // Validators go back to the server in request headers.
        for (const char c : value) {
            if (c < 0x20 || c == 0x7f)
                return std::nullopt;
        }
        // A later line with the same key overwrites an earlier one.
        if (key == "url") {
            record.url = value;
        } else if (key == "etag") {
            record.etag = value;
        } else if (key == "last-modified") {
            record.lastModified = value;
        } else if (key == "sha256") {
            record.sha256 = value;
        } else if (key == "bytes") {
            bool ok = false;
            // A value that is not a whole number, such as "12x", fails the record.
            record.bytes = value.toLongLong(&ok);
            if (!ok)
                return std::nullopt;
        } else if (key == "applied-kind") {
            if (value != "known-good" && value != "known-bad")
                return std::nullopt;
            record.appliedKind = value == "known-good" ? ListRole::KnownGood : ListRole::KnownBad;
            kindSeen = true;
        } else if (key == "applied-format") {
            const auto format = listFormatFromName(QString::fromLatin1(value));
            if (!format)
                return std::nullopt;
            record.appliedFormat = *format;
            formatSeen = true;
        }
    }
    record.applied = kindSeen && formatSeen;
    return record;
}

// State "/var/s" and name "abuse" give "/var/s/abuse.feed", "/var/s/abuse.applied" and
// "/var/s/abuse.state".
FeedFiles::FeedFiles(const QString& state, const QString& name)
    : copy(QDir(state).filePath(name + QStringLiteral(".feed"))),
      applied(QDir(state).filePath(name + QStringLiteral(".applied"))),
      record(QDir(state).filePath(name + QStringLiteral(".state")))
{}

} // namespace reputation
