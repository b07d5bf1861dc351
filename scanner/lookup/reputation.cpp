/*
 * Builds reputation-server URLs from the base address and screens every fetch answer before a
 * lookup reads it. A non-Ok result, a path outside the list folders or the server's error page
 * passes through unchanged. A bucket body gets upper-case tails. Any other Ok answer for a list
 * becomes a failure.
 */
#include "scanner/lookup/reputation.h"

#include "formats/bucket.h"
#include "formats/servertree.h"

#include <utility>

namespace scanner {

QByteArray resourceUrl(const QString& serverBaseUrl, const QByteArray& path)
{
    return serverBaseUrl.toUtf8() + path;
}

QByteArray probeUrl(const QString& serverBaseUrl)
{
    QByteArray base = serverBaseUrl.toUtf8();
    if (base.startsWith("http://"))
        base = base.mid(7);
    return base + formats::ProbePath;
}

platform::FetchResult checkedAnswer(const QByteArray& path, platform::FetchResult result)
{
    if (result.status != platform::FetchStatus::Ok || !formats::isListResource(path) ||
        formats::isErrorPage(result.body))
        return result;
    if (formats::isBucketBody(result.body)) {
        // Looked up by upper-case digest texts, the tails must be so too.
        result.body = formats::withUpperCaseTails(std::move(result.body));
        return result;
    }
    // A failure with an empty body, so a caller retries it rather than searching a portal page for
    // tails.
    result.status = platform::FetchStatus::Failed;
    result.body.clear();
    result.error = QStringLiteral("its answer for %1 is no reputation list (a login or portal "
                                  "page?)")
                       .arg(QString::fromLatin1(path));
    return result;
}

} // namespace scanner
