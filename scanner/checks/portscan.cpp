#include "scanner/checks/portscan.h"

#include "formats/bucket.h"
#include "formats/exchange.h"
#include "formats/servertree.h"
#include "platform/childprocess.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/textfile.h"
#include "scanner/basmd5.h"

#include <optional>

namespace scanner {

namespace {

using formats::PortOwner;

const QString PortsFile = QLatin1String(formats::PortsFile);

class PortScan
{
public:
    explicit PortScan(const PortScanContext& ctx) : m_ctx(ctx) {}

    PortScanReport run();

private:
    bool runPortMapper();
    void portScanNotDone(const QByteArray& line);
    bool verifyPortOwner(const PortOwner& owner);
    bool fetchServerText(const QByteArray& path, QByteArray* body, bool* listed = nullptr,
                         bool testCancel = true);
    void note(const QByteArray& text) { m_report.entries.append(PaneEntry::note(text)); }

    const PortScanContext& m_ctx;
    PortScanReport m_report;
};

} // namespace

PortScanReport runPortScan(const PortScanContext& ctx)
{
    return PortScan(ctx).run();
}

namespace {

PortScanReport PortScan::run()
{
    if (!runPortMapper())
        return m_report;
    QByteArray ports;
    QString error;
    if (!platform::readDataFile(PortsFile, &ports, &error)) {
        portScanNotDone(QStringLiteral("The port scan could not read %1: %2")
                            .arg(PortsFile, error)
                            .toLocal8Bit());
        return m_report;
    }
    const QList<QByteArray> lines = platform::splitLines(ports);
    for (const QByteArray& line : lines) {
        const std::optional<PortOwner> owner = formats::portOwnerOfLine(line);
        if (owner && !verifyPortOwner(*owner))
            return m_report;
        platform::yield();
        if (m_ctx.stopped())
            return m_report;
    }
    return m_report;
}

bool PortScan::runPortMapper()
{
    // Started fresh and waited for to its end: the file it writes is
    // complete only then. With a person at the window it asks about every
    // line; otherwise it writes the same file without asking.
    QStringList arguments;
    if (!m_ctx.confirmPorts)
        arguments << QStringLiteral("--no-confirm");
    platform::ChildProcess mapper;
    mapper.start(platform::suiteProgram(QStringLiteral("ConnMap")), arguments);
    const qint64 limitMs = platform::setting(platform::Setting::PortScanTimeoutMs).toLongLong();
    QByteArray why;
    if (mapper.wait([this] { return m_ctx.stopped(); }, limitMs) !=
        platform::ChildProcess::Wait::Ended) {
        mapper.kill();
        if (m_ctx.stopped())
            return false;
        why = "ConnMap did not end within " + QByteArray::number(limitMs / 1000) + " s";
    } else {
        why = mapper.failureText("ConnMap");
    }
    if (!why.isEmpty()) {
        portScanNotDone("The port scan was not done: " + why);
        return false;
    }
    // A port the mapper had to leave out of ports.map (its program's path
    // would have forged a line) goes unverified: the pane says so.
    for (const QByteArray& line : platform::splitLines(mapper.takeStandardError())) {
        if (formats::isPortLeftOutText(line))
            note(line + '\n');
    }
    return true;
}

void PortScan::portScanNotDone(const QByteArray& line)
{
    note(line + '\n');
    m_report.notDone = QString::fromLocal8Bit(line);
}

bool PortScan::verifyPortOwner(const PortOwner& owner)
{
    QByteArray answer;
    bool listed = false;
    if (!fetchServerText(formats::portPath(owner.port), &answer, &listed))
        return false;
    if (!listed)
        return true;

    QString why;
    const QByteArray digest = GetFileMD5(owner.program, nullptr, &why);
    if (digest.isEmpty() || !why.isEmpty()) {
        // The empty-file digest would pass or fail the program on the
        // verdict of a file it is not.
        note(owner.program + " could not be read for port verification.\r\n");
        return true;
    }
    const QByteArray tail = formats::digestTail(digest);
    if (!fetchServerText(formats::digestBucketPath(formats::ServerList::Whitelist, digest),
                         &answer))
        return false;
    if (answer.contains(tail)) {
        note(owner.program + " has passed whitelist port verification.\r\n");
        return true;
    }
    // This request finishes even when Cancel is clicked meanwhile: the line
    // may still get its verdict before the port scan ends.
    if (!fetchServerText(formats::digestBucketPath(formats::ServerList::Blacklist, digest), &answer,
                         nullptr, false))
        return false;
    if (answer.contains(tail)) {
        m_report.entries.append(
            PaneEntry::found(Finding::of(Check::Port, owner.program, digest, owner.port),
                             owner.program + " has failed whitelist port verification.\r\n"));
        ++m_report.failed;
    }
    return true;
}

/// Fetches a server resource; false when the port scan must end (cancelled,
/// or the server could not be reached after one more try). `listed` tells a
/// listed empty body from a missing resource.
bool PortScan::fetchServerText(const QByteArray& path, QByteArray* body, bool* listed,
                               bool testCancel)
{
    const platform::FetchResult result = m_ctx.fetch(path, testCancel);
    if (result.status == platform::FetchStatus::Cancelled)
        return false;
    if (result.status == platform::FetchStatus::Failed) {
        m_ctx.stop(result);
        return false;
    }
    // Not listed: a 404 or 410, or the server's own error page.
    const bool isListed =
        result.status == platform::FetchStatus::Ok && !formats::isErrorPage(result.body);
    *body = isListed ? result.body : QByteArray();
    if (listed)
        *listed = isListed;
    return true;
}

} // namespace

} // namespace scanner
