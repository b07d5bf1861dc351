#pragma once

// How the scanner names reputation-server resources and reads their bodies.

#include <QByteArray>
#include <QString>

/// First character, "/", characters 2 to 5 of a digest text: "0/1234".
QByteArray digestBucket(const QByteArray& digest);
/// Characters 6 to 32 of a digest text (27 characters).
QByteArray digestTail(const QByteArray& digest);

/// A body beginning "<!" is the server's page for a missing resource.
bool isErrorPage(const QByteArray& body);

/// The malware name in a blacklist answer: the text after the first
/// occurrence of the tail, ending before its next occurrence, kept up to and
/// including its first line feed; empty when it holds no line feed.
QByteArray malwareName(const QByteArray& body, const QByteArray& tail);

/// The URL of a resource below the server's base address.
QByteArray resourceUrl(const QString& serverBaseUrl, const QByteArray& path);

/// The connectivity probe's URL: the base address without its "http://"
/// scheme, followed by "blacklist/0/0000".
QByteArray probeUrl(const QString& serverBaseUrl);
