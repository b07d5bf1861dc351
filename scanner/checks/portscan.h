#pragma once

// The port scan (PS_Process): the port mapper ConnMap is run to its end, then
// every port of the ports.map it wrote and the program behind it are looked
// up on the server. It runs during the preparation, while the drive is being
// listed; what it finds is pane text the scan holds back until its probe has
// emptied the pane, so the port scan gives it back as plain data instead of
// writing to the pane.
//
// Per port: "ports/<port>" is asked; a port the server does not list is
// passed. For a listed port the program is digested and its whitelist bucket
// asked; a program in it has passed. Otherwise its blacklist bucket is asked
// (to its end, whatever the cancel flag says meanwhile), and a program in it
// has failed: a finding of the port check.
//
// Stop rule: the port scan ends early when a fetch comes back cancelled, when
// a fetch failed even when tried again (it has called stop() first), and when
// stopped() is true while the mapper runs or after any port.

#include "platform/httpfetch.h"
#include "scanner/findings.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>

namespace scanner {

/// What the port scan needs from the scan that runs it. Used only for the
/// length of one runPortScan() call.
struct PortScanContext
{
    /// A person is at the window: the mapper asks about every port.
    bool confirmPorts = false;
    /// Fetches a server resource, already tried once more when the first try
    /// failed. With `testCancel` the fetch may end with Cancelled when the
    /// cancel flag is set; without it the fetch runs to its end.
    std::function<platform::FetchResult(const QByteArray& path, bool testCancel)> fetch;
    /// The scan must stop: a fetch failed even when tried again.
    std::function<void(const platform::FetchResult& failure)> stop;
    /// True once the scan stops (cancel flag, failure, program ending).
    std::function<bool()> stopped;
};

/// What one port scan found.
struct PortScanReport
{
    /// The pane text, in the order it was found: notes (the mapper's ports
    /// left out, programs that passed or could not be read, why the port
    /// scan was not done) and the findings of the programs that failed.
    QList<PaneEntry> entries;
    /// Programs behind open ports that failed their verification.
    int failed = 0;
    /// Why the port scan could not be done (its mapper failed, or ports.map
    /// could not be read), as its pane line without the line end; empty when
    /// it ran.
    QString notDone;
};

/// Runs the whole port scan in the working directory.
PortScanReport runPortScan(const PortScanContext& ctx);

} // namespace scanner
