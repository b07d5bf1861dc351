#pragma once

// One run of the feed updater: every enabled feed of the configuration is
// fetched into the state folder (a conditional GET, or a read of a file://
// list), and when any copy changed the tree is brought in line with all
// the copies kept, in place, as `repbuild --update` does: a scanner
// reading the tree meanwhile sees the old buckets or the new ones, and the
// new generation tells its cache which answers to drop.
//
// A feed's new copy is written beside its final name in the state folder,
// synced, and renamed in only after its size bound and checksum passed;
// a failed or refused download keeps the copy from before, and the other
// feeds go on. The tree holds exactly the digests of the copies kept: the
// copy a changed feed replaced is taken out (as removal lists, read before
// the new copies, so a digest still listed by any feed stays), and so is
// the copy of a feed that was removed from the configuration or disabled.
// A copy that cannot be read as its format says is left out of the tree
// (the copy the tree was made from stays in), and reported.
//
// The lock file "update.lock" in the state folder keeps two runs apart.

#include "formats/generation.h"
#include "reputation/feeds/feedconfig.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace reputation {

struct UpdateOptions
{
    /// Fetch only file:// feeds; the others keep their copies as they are.
    bool offline = false;
    /// Update the tree from the copies even when none changed.
    bool force = false;
};

struct FeedReport
{
    enum class Result
    {
        Unchanged, // 304, or a body the same as the kept copy
        Updated,   // a new copy was kept
        Failed,    // the download failed or was refused; see `reason`
        Offline,   // not fetched: --offline and not a file:// feed
        Disabled,  // enabled = no
    };
    QString name;
    Result result = Result::Failed;
    qint64 bytes = 0;
    QString reason;
    /// A copy from an earlier run is kept (for Failed and Offline).
    bool kept = false;
    /// Why the tree could not use this feed's copy; empty when it could.
    QString unusable;

    bool failed() const { return result == Result::Failed || !unusable.isEmpty(); }
    /// "feed NAME: updated, 1234 bytes", for the journal.
    QString text() const;
};

struct TreeReport
{
    enum class Result
    {
        Unchanged, // no copy changed: the tree was not touched
        Updated,   // changed in place with a new generation
        Built,     // made anew, there being none
        Failed,    // see `error`; the tree is as it was
    };
    QString tree;
    Result result = Result::Failed;
    formats::TreeGeneration generation;
    qint64 changedBuckets = 0;
    qint64 knownGood = 0;
    qint64 knownBad = 0;
    QString error;

    QString text() const;
};

struct UpdateReport
{
    QList<FeedReport> feeds;
    TreeReport tree;
    /// The builder's warnings, one line for each kind.
    QStringList warnings;
    /// What was removed, left by a run that was stopped.
    QStringList notes;

    /// 0: every feed was fetched (or unchanged) and the tree is current;
    /// 1: a feed failed, or the tree could not be brought up to date.
    int exitStatus() const;
};

/// Runs the update. False, with the reason, when it could not begin: the
/// state folder cannot be made or is not this user's own, or another run
/// holds the lock. The report then holds nothing.
bool runFeedUpdate(const UpdaterConfig& config, const UpdateOptions& options, UpdateReport* report,
                   QString* error);

} // namespace reputation
