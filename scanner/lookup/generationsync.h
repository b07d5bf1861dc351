#pragma once

// How far the clean verdicts of earlier scans still hold: the server's tree
// says its generation, and each generation's change list names the buckets
// it changed. A verdict cache saved at an earlier generation of the same
// line keeps the verdicts of every bucket no change list since has named.
// This side only asks and adds up; the verdict cache applies the result.

#include "formats/generation.h"
#include "platform/httpfetch.h"

#include <QByteArray>
#include <functional>
#include <optional>
#include <vector>

namespace scanner {

/// Fetches a server resource for the sync, already tried once more; it may
/// end Cancelled.
using SyncFetch = std::function<platform::FetchResult(const QByteArray& path)>;

/// The tree's generation, or none when the tree has none, or the server
/// fails to say it (then everything is asked for, as always).
std::optional<formats::TreeGeneration> treeGeneration(const SyncFetch& fetch);

/// The buckets changed, one flag for each of the 2^20 buckets.
struct BucketChanges
{
    /// Those the current generation changed; none when its change list
    /// could not be had whole.
    std::optional<std::vector<bool>> current;
    /// Those changed since the cache was saved at `savedAt`, the current
    /// generation's included; none when the cache cannot be carried over
    /// (another line, a later or too old generation, or a change list that
    /// could not be had).
    std::optional<std::vector<bool>> sinceSaved;
};

/// Asks the change lists of `generation` and of those after `savedAt`, in
/// that order, stopping at the first that cannot be had.
BucketChanges bucketChanges(const SyncFetch& fetch, const formats::TreeGeneration& generation,
                            const std::optional<formats::TreeGeneration>& savedAt);

} // namespace scanner
