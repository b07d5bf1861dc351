#include "scanner/lookup/generationsync.h"

#include "formats/bucket.h"
#include "formats/servertree.h"

namespace scanner {

namespace {

/// The buckets a change list names; nothing when it cannot be had whole.
std::optional<std::vector<bool>> changeList(const SyncFetch& fetch,
                                            const formats::TreeGeneration& generation)
{
    const platform::FetchResult list = fetch(formats::changeListPath(generation));
    const std::optional<QList<QByteArray>> paths =
        list.status == platform::FetchStatus::Ok && !formats::isErrorPage(list.body)
            ? formats::parseChangeList(list.body)
            : std::nullopt;
    if (!paths)
        return std::nullopt;
    std::vector<bool> buckets(formats::BucketCount, false);
    for (const QByteArray& path : *paths) {
        // A change to either list's bucket drops the verdicts of its digests.
        if (const std::optional<formats::ServerBucket> named = formats::parseBucketPath(path))
            buckets[size_t(named->bucket)] = true;
    }
    return buckets;
}

} // namespace

std::optional<formats::TreeGeneration> treeGeneration(const SyncFetch& fetch)
{
    const platform::FetchResult answer = fetch(formats::GenerationFileName);
    if (answer.status != platform::FetchStatus::Ok || formats::isErrorPage(answer.body))
        return std::nullopt;
    return formats::parseGeneration(answer.body);
}

BucketChanges bucketChanges(const SyncFetch& fetch, const formats::TreeGeneration& generation,
                            const std::optional<formats::TreeGeneration>& savedAt)
{
    BucketChanges changes;
    // The current generation's own change list: the first of a line has none.
    changes.current = generation.number == 1 ? std::vector<bool>(formats::BucketCount, false)
                                             : changeList(fetch, generation);
    // More change lists than this cost more than asking again.
    constexpr quint64 MaxChangeLists = 256;
    if (!changes.current || !savedAt || savedAt->line != generation.line ||
        savedAt->number > generation.number || generation.number - savedAt->number > MaxChangeLists)
        return changes;
    std::optional<std::vector<bool>> changed = changes.current;
    for (quint64 n = savedAt->number + 1; n < generation.number; ++n) {
        const std::optional<std::vector<bool>> list = changeList(fetch, {generation.line, n});
        // Without every change list nothing of the cache can be trusted.
        if (!list)
            return changes;
        for (size_t bucket = 0; bucket < list->size(); ++bucket) {
            if ((*list)[bucket])
                (*changed)[bucket] = true;
        }
    }
    changes.sinceSaved = std::move(changed);
    return changes;
}

} // namespace scanner
