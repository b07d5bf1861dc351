#include "scanner/lookup/serverlink.h"

#include "platform/fetchpool.h"
#include "scanner/lookup/reputation.h"

namespace scanner {

ServerLink::ServerLink(const QString& baseUrl, const platform::FetchLimits& limits)
    : m_baseUrl(baseUrl), m_client(std::make_unique<platform::HttpClient>(limits))
{}

ServerLink::~ServerLink() = default;

platform::FetchResult ServerLink::probe()
{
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
    for (int attempt = 0; attempt < 2; ++attempt) {
        result = checkedAnswer(path, m_client->fetch(url, cancelled));
        if (result.status != platform::FetchStatus::Failed)
            break;
    }
    return result;
}

std::unique_ptr<platform::FetchPool> ServerLink::lookupPool() const
{
    return std::make_unique<platform::FetchPool>(
        m_client->limits(), platform::lookupConnections(m_probeRoundTripUs, m_multiplexed),
        m_multiplexed ? platform::LookupStreamsPerConnection : 1);
}

QString ServerLink::failureText(const platform::FetchResult& result) const
{
    if (result.httpStatus == 0)
        return QStringLiteral("The reputation server %1 cannot be reached: %2")
            .arg(m_baseUrl, result.error);
    return QStringLiteral("The reputation server %1 gave no usable answer: %2")
        .arg(m_baseUrl, result.error);
}

} // namespace scanner
