#pragma once

// The plug-in command lines a scan starts in its preparation: each line of
// plugins/commandline.dat, with the path marker given the scanned root (or
// the one scanned file), is started detached and left to run on its own.

#include <QByteArray>
#include <QList>
#include <QString>

namespace scanner {

/// Starts every non-blank line of the plug-in file, when there is one, with
/// `target` for the path marker. Gives the pane line of each line that was
/// not started, in the file's order.
QList<QByteArray> startPlugins(const QString& target);

} // namespace scanner
