#pragma once

// How a digest is looked up on the reputation server: the whitelist and
// blacklist resources of its bucket hold the tails of the digests they list,
// and a lookup searches the body for the tail it has. The server tree builder
// and the scanner both follow these rules.

#include "formats/hex.h"

#include <QByteArray>
#include <QByteArrayView>

namespace formats {

inline constexpr int DigestLength = 32;
inline constexpr int TailLength = 27;

/// First character, "/", characters 2 to 5 of a digest text: "0/1234" for a
/// digest beginning 01234.
QByteArray digestBucket(const QByteArray& digest);

/// Characters 6 to 32 of a digest text (27 characters).
QByteArray digestTail(const QByteArray& digest);

/// The 16 bytes a digest text (32 hexadecimal digits, either case) stands
/// for, as the caches and the tree's records keep digests; false for
/// anything else.
bool digestBytes(QByteArrayView text, unsigned char* bytes);

/// The digest text (upper case) of 16 digest bytes.
QByteArray digestText(const unsigned char* bytes);

/// A body beginning "<!" is the server's page for a missing resource.
bool isErrorPage(const QByteArray& body);

/// True for what a bucket resource holds: nothing, or lines that each begin
/// with a digest tail (27 hexadecimal digits; a blacklist line goes on with
/// the malware name). Blank lines are allowed.
bool isBucketBody(const QByteArray& body);

/// A bucket body (isBucketBody) with the digest tail that begins each line
/// in upper case, as the digest texts looked for are; the rest of a line (a
/// blacklist's malware name) is left as it is. A server may write its tails
/// in either case.
QByteArray withUpperCaseTails(QByteArray body);

/// The malware name in a blacklist answer: the text after the first
/// occurrence of the tail, ending before its next occurrence, kept up to and
/// including its first line feed; empty when it holds no line feed.
QByteArray malwareName(const QByteArray& body, const QByteArray& tail);

} // namespace formats
