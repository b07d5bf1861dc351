#pragma once

// The plug-in set-up behind "Plugins": lists the drive into c_drive.map with
// the two-line batch map2.bat and starts the plug-in detector `tweak`, which
// reads that listing and registers the products the user accepts.

#include "platform/drives.h"

#include <QString>

namespace scanner {

struct PluginSetupRequest
{
    platform::Drive drive;
    /// In a terminal the detector runs in the foreground and asks there (or
    /// accepts every product found); at the window it is started hidden and
    /// asks in its own boxes, and the set-up does not wait for it.
    bool inTerminal = false;
    bool acceptAll = false;
};

class PluginSetupEvents
{
public:
    virtual ~PluginSetupEvents() = default;
    /// The notice line; empty to clear it.
    virtual void notice(const QString& text) = 0;
};

struct PluginSetupOutcome
{
    bool ok = false;
    QString error; // why the set-up stopped; empty when ok
};

/// The set-up's two batch lines for a drive text such as "d:".
QList<QByteArray> pluginBatchLines(const QString& driveText);

/// Runs the set-up. It holds the suite folder's lock from start until the
/// detector has been started (until it has ended, in a terminal); while it
/// waits for the listing it yields to the event loop.
PluginSetupOutcome runPluginSetup(const PluginSetupRequest& request, PluginSetupEvents& events);

} // namespace scanner
