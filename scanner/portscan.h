#pragma once

// The port mapper's list as the port scan reads it.

#include <QByteArray>
#include <optional>

namespace scanner {

/// One line of ports.map: a port and the program that holds it open.
struct PortOwner
{
    QByteArray port;
    QByteArray program;
};

/// Splits a ports.map line at its first TAB; nothing for a line without one
/// or without digits before it (the mapper writes neither).
std::optional<PortOwner> portOwnerOfLine(const QByteArray& line);

} // namespace scanner
