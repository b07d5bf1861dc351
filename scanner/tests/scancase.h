#pragma once

// What the scan tests share beside testsupport: the server's answers for
// the files a case makes.

#include "testsupport/httptestserver.h"
#include "testsupport/testfiles.h"

#include <QByteArray>
#include <QList>
#include <QMap>

namespace scancase {

/// The server's blacklist knows each of these contents under `name`;
/// contents that share a bucket share one body.
inline void blacklist(testsupport::HttpTestServer& server, const QList<QByteArray>& contents,
                      const QByteArray& name)
{
    QMap<QByteArray, QByteArray> buckets;
    for (const QByteArray& content : contents) {
        const QByteArray digest = testsupport::md5(content);
        buckets[testsupport::bucketOf(digest)] += digest.mid(5) + name + '\n';
    }
    for (auto bucket = buckets.cbegin(); bucket != buckets.cend(); ++bucket)
        server.setBody("blacklist/" + bucket.key(), bucket.value());
}

} // namespace scancase
