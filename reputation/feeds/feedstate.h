#pragma once

// What the state folder keeps of one feed, beside its copies:
//
//   NAME.feed      the copy last downloaded whole and checked
//   NAME.applied   a hard link to the copy the tree was last made from
//   NAME.state     the record below, "key value" lines
//
// A copy is pending while NAME.applied is missing or is another file than
// NAME.feed: the tree does not hold it yet. Comparing the files rather than
// a record keeps this true whatever moment a run was stopped at.

#include "reputation/lists/listformat.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace reputation {

struct FeedRecord
{
    /// The address the copy came from: validators of another address are
    /// never sent.
    QByteArray url;
    QByteArray etag;
    QByteArray lastModified;
    /// Of NAME.feed, lower-case hexadecimal.
    QByteArray sha256;
    qint64 bytes = 0;
    /// How NAME.applied was read into the tree, to take it out again when
    /// the feed changes or goes.
    ListRole appliedKind = ListRole::KnownBad;
    ListFormat appliedFormat = ListFormat::Auto;
    bool applied = false;
};

/// The record's text, and reading it back; a record that cannot be read is
/// taken as none (the feed is fetched without validators).
QByteArray feedRecordText(const FeedRecord& record);
std::optional<FeedRecord> parseFeedRecord(const QByteArray& text);

/// The files of the feed `name` in the state folder `state`.
struct FeedFiles
{
    QString copy;
    QString applied;
    QString record;

    FeedFiles(const QString& state, const QString& name);
};

} // namespace reputation
