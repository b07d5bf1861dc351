/*
 * Wraps one reputation server or local tree behind a single HTTP client. probe checks that the
 * source answers, and for a server it records multiplexing and round trip. lookupPool then uses
 * those to size the pool of connections, so probe should run first. fetch gets one resource with
 * one more try after a failure, each answer screened by checkedAnswer. failureText words a failed
 * result for the user, naming the tree's folder or the server.
 */
#include "scanner/lookup/serverlink.h"

#include "formats/servertree.h"
#include "platform/fetchpool.h"
#include "platform/localfetch.h"
#include "scanner/lookup/reputation.h"

#include <QFile>

namespace scanner {

ServerLink::ServerLink(const QString& baseUrl, const platform::FetchLimits& limits)
    : m_baseUrl(baseUrl), m_client(std::make_unique<platform::HttpClient>(limits)),
      m_localTree(platform::isFileUrl(baseUrl.toUtf8()))
{}

ServerLink::~ServerLink() = default;

platform::FetchResult ServerLink::probe()
{
    if (m_localTree)
        return probeLocalTree();
    const platform::FetchResult result = m_client->fetch(probeUrl(m_baseUrl));
    m_multiplexed = result.multiplexed;
    m_probeRoundTripUs = result.roundTripUs;
    return result;
}

platform::FetchResult ServerLink::fetch(const QByteArray& path,
                                        const std::function<bool()>& cancelled)
{
    const QByteArray url = resourceUrl(m_baseUrl, path);
    platform::FetchResult result;
    // Two attempts at most: an Ok, NotListed or Cancelled result ends the loop at once, and a
    // second Failed is returned as it is.
    for (int attempt = 0; attempt < 2; ++attempt) {
        result = checkedAnswer(path, m_client->fetch(url, cancelled));
        if (result.status != platform::FetchStatus::Failed)
            break;
    }
    return result;
}

platform::FetchResult ServerLink::probeLocalTree()
{
    platform::FetchResult result;
    // An unusable folder is reported by its problem text alone, before any read is tried.
    if (const std::optional<QString> problem = platform::localFolderProblem(m_baseUrl.toUtf8())) {
        result.error = *problem;
        return result;
    }
    result = m_client->fetch(probeUrl(m_baseUrl));
    // A server may leave it out and still answer; a folder without it is
    // no tree at all (a wrong path would pass every file as clean).
    if (result.status == platform::FetchStatus::NotListed) {
        result.status = platform::FetchStatus::Failed;
        result.error = QStringLiteral("it holds no %1, which every reputation tree has")
                           .arg(QLatin1String(formats::ProbePath));
    }
    return result;
}

std::unique_ptr<platform::FetchPool> ServerLink::lookupPool() const
{
    // A local tree is read as each lookup is submitted: no connection to
    // keep open.
    if (m_localTree)
        return std::make_unique<platform::FetchPool>(m_client->limits(), 1);
    // Connections come from the probe's round trip and multiplexing; each carries more than one
    // stream only when the probe found multiplexing.
    return std::make_unique<platform::FetchPool>(
        m_client->limits(), platform::lookupConnections(m_probeRoundTripUs, m_multiplexed),
        m_multiplexed ? platform::LookupStreamsPerConnection : 1);
}

QString ServerLink::failureText(const platform::FetchResult& result) const
{
    if (m_localTree) {
        QString why;
        // When the file URL yields no folder path, the base URL itself is named.
        const std::optional<QByteArray> folder = platform::fileUrlPath(m_baseUrl.toUtf8(), &why);
        return QStringLiteral("The reputation tree %1 cannot be read: %2")
            .arg(folder ? QFile::decodeName(*folder) : m_baseUrl, result.error);
    }
    // With no HTTP status the server is reported as unreachable; with one, as having answered
    // unusably.
    if (result.httpStatus == 0)
        return QStringLiteral("The reputation server %1 cannot be reached: %2")
            .arg(m_baseUrl, result.error);
    return QStringLiteral("The reputation server %1 gave no usable answer: %2")
        .arg(m_baseUrl, result.error);
}

} // namespace scanner
