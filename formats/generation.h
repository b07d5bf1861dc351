#pragma once

// Which state of a reputation server tree an answer came from. A tree that
// is updated in place changes some of its buckets at a time; a client that
// keeps answers (a later scanner may) needs to know which of them are still
// good. Two plain files of the tree tell it, fetched like any bucket:
//
//   "generation"                the tree's current generation, one line:
//                               "LINE NUMBER", e.g. "5F0C2A9B7E41D3A6 3".
//   "changes/LINE/NUMBER"       the bucket resources generation NUMBER of
//                               LINE changed, one path a line, sorted:
//                               "whitelist/0/1234", "blacklist/F/FFFF";
//                               then a closing line "end COUNT CHECKSUM".
//
// LINE is 16 upper-case hexadecimal digits, drawn at random by every full
// build; NUMBER counts from 1 (the full build) and grows by one with every
// update. The first generation of a line has no change list: everything in
// it is new. A client holding answers of generation N of line L, seeing
// generation M of the same line, fetches the change lists N+1 to M and drops
// the answers of the buckets they name; seeing another line, or missing any
// of those change lists, it drops every answer.
//
// A change list is only whole with its closing line: the number of paths
// and the SHA-256 of the paths (each followed by a line feed), in
// upper-case hexadecimal. A list cut short in transfer, an empty file and a
// list written before the closing line existed are all taken as missing, so
// no client keeps an answer by a list that may leave buckets out.
//
// An update writes the change list of the next generation, naming every
// bucket it will change, before it changes one, then the buckets, then
// "generation". A client that reads generation M may still be given the old
// body of a bucket that changes/M names (a copy of the tree that got the
// generation first, a cache in front of the server), so it keeps no answer
// of such a bucket fetched at generation M.
//
// Lines end with LF, as in the bucket bodies; readers also accept CR LF and
// CR. The names of both files are in formats/servertree.h.

#include "formats/servertree.h"

#include <QByteArray>
#include <QList>
#include <optional>

namespace formats {

inline constexpr int GenerationLineLength = 16;

struct TreeGeneration
{
    QByteArray line;
    quint64 number = 0;

    bool operator==(const TreeGeneration&) const = default;
};

/// The first generation of a new line, with a line drawn from the system's
/// random source.
TreeGeneration newGenerationLine();

/// The generation after `generation`, in the same line.
TreeGeneration nextGeneration(const TreeGeneration& generation);

/// The body of the "generation" file: "LINE NUMBER" and a line feed.
QByteArray generationBody(const TreeGeneration& generation);

/// Reads a "generation" body; nothing when it is not one (a wrong line
/// text, a number that is not a positive decimal, text after the line).
std::optional<TreeGeneration> parseGeneration(const QByteArray& body);

/// The body of a change list: the bucket resource paths, sorted, each
/// followed by a line feed; repeated paths are written once; then the
/// closing line.
QByteArray changeListBody(QList<QByteArray> bucketPaths);

/// Reads a change list body. Nothing when a line is not a bucket resource
/// path (formats::parseBucketPath), or when the closing line is missing, is
/// not the last, or does not match the paths read. Blank lines are passed
/// over.
std::optional<QList<QByteArray>> parseChangeList(const QByteArray& body);

} // namespace formats
