#pragma once

// The packer analyzer Wrapscan, run once per scan beside the walk: it works
// through the whole file list (packers.map) on its own and adds its hits to
// its day's log in WrapscanResults. The scan starts it once the list is
// complete and waits for it at its end; what the logs grew by in between is
// this run's hits, since the suite lock keeps any other analyzer run out of
// the folder.

#include "scanner/findings.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <functional>
#include <memory>

namespace platform {
class ChildProcess;
}

namespace scanner {

/// What one run of the packer analyzer found.
struct PackerReport
{
    /// Its hits, one finding each; they have no pane text, as the pane
    /// never showed them.
    QList<PaneEntry> found;
    /// Why the run failed ("The packer analyzer Wrapscan ..."), for one pane
    /// line without its line end; empty when it ran to a good end.
    QByteArray failure;
};

class PackerRun
{
public:
    PackerRun();
    ~PackerRun();
    PackerRun(const PackerRun&) = delete;
    PackerRun& operator=(const PackerRun&) = delete;

    /// Takes the sizes of the analyzer's logs, then starts it in the working
    /// directory.
    void start();
    /// True from start() to finish().
    bool started() const { return m_process != nullptr; }
    /// Waits for the analyzer, yielding, until it ends or `stopped` says the
    /// scan stops; then it is killed and nothing is reported. Only after
    /// start().
    PackerReport finish(const std::function<bool()>& stopped);

private:
    std::unique_ptr<platform::ChildProcess> m_process;
    /// The sizes of the analyzer's logs when it was started.
    QMap<QString, qint64> m_logSizes;
};

} // namespace scanner
