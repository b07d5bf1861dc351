#pragma once

// The configuration of the feed updater, feeds.conf: where the tree and the
// updater's state live, and the feeds the tree is made of. Lines:
//
//   # a comment, and blank lines, anywhere
//   Tree = /var/lib/ovrel-sentry/tree
//   State = /var/lib/ovrel-sentry/feeds
//   [NAME]                      one section for each feed
//   url = https://...           http, https, or file:// for a list on disk
//   kind = known-bad            or known-good
//   format = auto               plain, hashsig, csv or sqlite
//   name = Feed.Listed          known-bad only: the name of unnamed digests
//   sha256 = HEX                or sha256-url = URL: the checksum it must have
//   max-bytes = 512M            a larger body is refused (K, M, G: KiB, MiB, GiB)
//   enabled = yes               or no
//
// Keys are matched in any case; values are trimmed. Before the first
// section go Tree and State (both required, absolute), and optionally
// ConnectTimeout and StallTimeout (seconds). A feed needs url and kind.
// Anything else (an unknown key, a bad value, a line that is neither a
// comment, a section nor "key = value", a feed named twice) fails the
// whole file with the line named, so a typing mistake never quietly drops
// a feed.

#include "reputation/lists/listformat.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace reputation {

/// The bound on a feed's body unless its section gives another: above the
/// largest published hash lists that come as one file.
inline constexpr qint64 DefaultFeedMaxBytes = qint64(512) * 1024 * 1024;

struct FeedConfig
{
    /// The section's name, also the name of the feed's files in the state
    /// folder: letters, digits, ".", "_" and "-", not beginning with ".".
    QString name;
    QByteArray url;
    ListRole kind = ListRole::KnownBad;
    ListFormat format = ListFormat::Auto;
    QByteArray defaultName = DefaultMalwareName;
    /// Lower-case hexadecimal; empty when not given.
    QByteArray sha256;
    QByteArray sha256Url;
    qint64 maxBytes = DefaultFeedMaxBytes;
    bool enabled = true;

    bool isFile() const;
};

struct UpdaterConfig
{
    QString tree;
    QString state;
    int connectTimeoutMs = 30000;
    int stallMs = 60000;
    /// In the order of the file.
    QList<FeedConfig> feeds;
};

/// Reads the text of a feeds.conf; `source` names it in the error
/// ("feeds.conf:7: unknown key \"urls\"").
std::optional<UpdaterConfig> parseUpdaterConfig(const QByteArray& text, const QString& source,
                                                QString* error);

/// Reads the file at `path`. It must be a regular file that only its owner
/// can change, owned by root or by the user running: it says where the
/// updater writes.
std::optional<UpdaterConfig> readUpdaterConfig(const QString& path, QString* error);

/// The feeds.conf of an installed program: "<sysconfdir>/ovrel-sentry/feeds.conf",
/// where sysconfdir is /etc for the prefix /usr (and <dir>/etc for a prefix
/// <dir>/usr, so a tree installed under DESTDIR finds its own), else
/// <prefix>/etc. Nothing for a program that is not installed.
std::optional<QString> installedConfigFile();

} // namespace reputation
