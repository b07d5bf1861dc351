#pragma once

// How the scanner names reputation-server resources, and what it accepts as
// their answers.

#include "platform/httpfetch.h"

#include <QByteArray>
#include <QString>

namespace scanner {

/// The URL of a resource below the server's base address.
QByteArray resourceUrl(const QString& serverBaseUrl, const QByteArray& path);

/// The connectivity probe's URL: the base address without its "http://"
/// scheme, followed by formats::ProbePath.
QByteArray probeUrl(const QString& serverBaseUrl);

/// The answer to a fetch of `path` as every lookup reads it. A 200 answer
/// from a list's folder (formats::isListResource) whose body is neither a
/// bucket list (formats::isBucketBody) nor the server's error page is a
/// failed fetch: searched for a tail it would pass every file, as a portal page or a broken cache
/// in front of the server would. A bucket list comes back with its tails in upper case
/// (formats::withUpperCaseTails); any other answer unchanged.
platform::FetchResult checkedAnswer(const QByteArray& path, platform::FetchResult result);

} // namespace scanner
