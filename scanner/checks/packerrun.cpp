#include "scanner/checks/packerrun.h"

#include "formats/exchange.h"
#include "platform/childprocess.h"
#include "platform/process.h"
#include "platform/textfile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <optional>

namespace scanner {

namespace {

/// The size of every log of the packer analyzer, by its name.
QMap<QString, qint64> packerLogSizes()
{
    QMap<QString, qint64> sizes;
    QDirIterator logs(QLatin1String(formats::PackerLogFolder), QDir::Files);
    while (logs.hasNext()) {
        logs.next();
        sizes.insert(logs.filePath(), logs.fileInfo().size());
    }
    return sizes;
}

/// The lines the logs of the packer analyzer gained since their sizes were
/// `before`, one per hit.
QList<QByteArray> packerLogLinesSince(const QMap<QString, qint64>& before)
{
    QList<QByteArray> lines;
    const QMap<QString, qint64> now = packerLogSizes();
    for (auto log = now.cbegin(); log != now.cend(); ++log) {
        const qint64 from = before.value(log.key(), 0);
        if (log.value() <= from)
            continue;
        QFile file(log.key());
        if (!file.open(QIODevice::ReadOnly) || !file.seek(from))
            continue;
        lines += platform::splitLines(file.read(log.value() - from));
    }
    return lines;
}

} // namespace

PackerRun::PackerRun() = default;

PackerRun::~PackerRun() = default;

void PackerRun::start()
{
    m_logSizes = packerLogSizes();
    m_process = std::make_unique<platform::ChildProcess>();
    m_process->start(platform::suiteProgram(QStringLiteral("Wrapscan")));
}

PackerReport PackerRun::finish(const std::function<bool()>& stopped)
{
    PackerReport report;
    // Its hits go to the day's log; the scan is complete only once it is.
    if (m_process->wait(stopped) != platform::ChildProcess::Wait::Ended) {
        m_process->kill();
    } else {
        // The suite lock keeps any other analyzer run out of this folder:
        // what the logs grew by is this run's hits, whichever day's log.
        for (const QByteArray& line : packerLogLinesSince(m_logSizes)) {
            const std::optional<formats::PackerHit> hit = formats::packerHitOfLine(line);
            if (!hit)
                continue;
            // The analyzer keeps its hits in its log; the pane never showed them.
            report.found.append(
                PaneEntry::found(Finding::of(Check::Packer, hit->path, {}, hit->packer)));
        }
        report.failure = m_process->failureText("The packer analyzer Wrapscan");
    }
    m_process.reset();
    return report;
}

} // namespace scanner
