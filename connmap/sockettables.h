#pragma once

// The texts the kernel gives about sockets and capabilities, read as plain
// byte strings so that every malformed form can be tried on a buffer.

#include <QByteArray>
#include <QList>
#include <cstdint>
#include <optional>

namespace connmap {

/// One socket of a /proc/net/tcp, tcp6, udp or udp6 table: the inode that
/// a descriptor link names and the local port (0 for an unbound socket).
struct SocketEntry
{
    std::uint64_t inode = 0;
    std::uint16_t port = 0;

    bool operator==(const SocketEntry&) const = default;
};

/// Parses the text of one socket table. The heading line and every line
/// that does not have the table's form (a local address of 8 or 32
/// hexadecimal digits, a colon and a port of 4; an inode of decimal digits
/// in the tenth field) are passed over.
QList<SocketEntry> parseSocketTable(const QByteArray& text);

/// The inode of a descriptor whose link text is "socket:[inode]"; nothing
/// for every other link text (files, pipes, anonymous inodes, malformed
/// forms).
std::optional<std::uint64_t> socketInode(const QByteArray& linkText);

/// The effective capability set from the text of /proc/<pid>/status (its
/// "CapEff:" line of hexadecimal digits); nothing when the line is missing
/// or malformed.
std::optional<std::uint64_t> effectiveCapabilities(const QByteArray& statusText);

} // namespace connmap
