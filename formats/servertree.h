#pragma once

// The layout of a reputation server tree: every resource a scanner asks
// for, and so every file repbuild writes, relative to the tree's root.
//
//   "whitelist/0/1234", "blacklist/0/1234"   the buckets of the two lists:
//                                            the tails of the digests
//                                            beginning 01234 (formats/bucket.h)
//   "blacklist/0/0000"                       always there: the scanner
//                                            probes it before a scan
//   "installation.db"                        the install path check's list
//   "API/main.db", "API/<code>"              the API check's list and codes
//   "ports/<port>"                           the port scan's listed ports
//   "generation", "changes/LINE/NUMBER"      which state of the tree answers
//                                            (formats/generation.h)

#include <QByteArray>
#include <QByteArrayView>
#include <QHashFunctions>
#include <compare>
#include <optional>

namespace formats {

struct TreeGeneration;

/// The two lists of the tree. Declared in the order of their folder names,
/// so that buckets sort as their paths do.
enum class ServerList : quint8
{
    Blacklist, // known bad: "blacklist/"
    Whitelist, // known good: "whitelist/"
};

/// Buckets in each list: one for each value of a digest's first five
/// hexadecimal digits.
inline constexpr int BucketCount = 1 << 20;

/// One bucket resource: a list and a bucket number (0 to BucketCount - 1).
struct ServerBucket
{
    ServerList list = ServerList::Blacklist;
    int bucket = 0;

    bool operator==(const ServerBucket&) const = default;
    auto operator<=>(const ServerBucket&) const = default;
};

/// The bucket resources of both lists as one number, 0 to BucketSlotCount - 1,
/// in the order of their paths (the blacklist's first): for tables that hold
/// something for every bucket resource.
inline constexpr int BucketSlotCount = 2 * BucketCount;

constexpr int bucketSlot(ServerBucket bucket)
{
    return int(bucket.list) * BucketCount + bucket.bucket;
}

constexpr ServerBucket bucketOfSlot(int slot)
{
    return {ServerList(slot / BucketCount), slot % BucketCount};
}

/// "blacklist" or "whitelist", the list's folder.
QByteArray listFolderName(ServerList list);

/// The bucket number of a digest text: its first five digits, which must be
/// upper-case hexadecimal (as the tree's paths are); -1 for anything else.
int digestBucketNumber(QByteArrayView digest);

/// The bucket number of a digest's 16 bytes (formats::digestBytes).
int digestBytesBucketNumber(const unsigned char* bytes);

/// "0/1234" for bucket 0x01234: how a bucket shows in its paths, as
/// formats::digestBucket() cuts it from a digest.
QByteArray bucketText(int bucket);

/// The bucket number of a bucket text ("0/1234", upper-case); -1 for
/// anything else.
int bucketTextNumber(QByteArrayView text);

/// "blacklist/0/1234" for (Blacklist, 0x01234).
QByteArray bucketPath(ServerBucket bucket);

/// The path of `list`'s bucket for `digest`: the list's folder followed by
/// formats::digestBucket(), the digest text as it is ("whitelist/0/1234" for
/// a digest beginning 01234).
QByteArray digestBucketPath(ServerList list, const QByteArray& digest);

/// The bucket a bucket path names. Only the paths the tree holds are taken:
/// "whitelist/" or "blacklist/", a digit, "/", four digits, the digits
/// upper-case hexadecimal, and nothing more; nothing for anything else.
std::optional<ServerBucket> parseBucketPath(QByteArrayView path);

/// True for any path in a list's folder ("whitelist/..." or "blacklist/..."),
/// whether or not it names a bucket: what a scanner takes for a list answer.
bool isListResource(QByteArrayView path);

/// The bucket a scanner asks for before a scan to see the server answer.
inline constexpr ServerBucket ProbeBucket{ServerList::Blacklist, 0};
inline constexpr char ProbePath[] = "blacklist/0/0000";
/// What the probe bucket holds when no digest of the blacklist falls in it:
/// a lone line feed, so that it exists and lists nothing.
inline constexpr char ProbeBody[] = "\n";

/// The install path check's list.
inline constexpr char InstallListPath[] = "installation.db";

/// The API check's folder, its list of weighted calls, and the resource of
/// a code (upper-case hexadecimal).
inline constexpr char ApiFolderName[] = "API";
inline constexpr char ApiListFileName[] = "main.db";
inline constexpr char ApiListPath[] = "API/main.db";
QByteArray apiCodePath(QByteArrayView code);

/// The port scan's folder, and the resource of a port (decimal).
inline constexpr char PortsFolderName[] = "ports";
QByteArray portPath(QByteArrayView port);

/// The tree's generation file and the folder of its change lists.
inline constexpr char GenerationFileName[] = "generation";
inline constexpr char ChangesFolderName[] = "changes";

/// "changes/LINE/NUMBER": the change list of a generation.
QByteArray changeListPath(const TreeGeneration& generation);

inline size_t qHash(ServerBucket bucket, size_t seed = 0) noexcept
{
    return ::qHash(bucketSlot(bucket), seed);
}

} // namespace formats
