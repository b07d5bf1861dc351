#pragma once

// Which process holds which local TCP and UDP port. The handle table is the
// descriptor folder /proc/<pid>/fd of every process; a descriptor whose link
// text is "socket:[inode]" is a transport handle, and its local port comes
// from the kernel's socket tables, read once per run.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

namespace connmap {

inline constexpr char Title[] = "ConnMap";

/// Kind 0 is a TCP socket, kind 1 a UDP socket; IPv4 and IPv6 alike.
enum Kind
{
    KindTcp = 0,
    KindUdp = 1,
};

struct LocalPort
{
    std::uint16_t port = 0; // 0: none
    int kind = KindTcp;
};

/// The owner found last for every port and kind; 0 where none was found.
class PortOwners
{
public:
    static constexpr int PortCount = 65536;
    static constexpr int KindCount = 2;

    PortOwners() : m_cells(PortCount * KindCount, 0) {}
    std::uint32_t owner(int port, int kind) const { return m_cells[cell(port, kind)]; }
    void setOwner(int port, int kind, std::uint32_t processId)
    {
        m_cells[cell(port, kind)] = processId;
    }

private:
    static std::size_t cell(int port, int kind) { return std::size_t(port) * KindCount + kind; }
    std::vector<std::uint32_t> m_cells;
};

/// Shows one text with only an OK button and returns once it is confirmed.
using ShowMessage = std::function<void(const QByteArray& text)>;

struct MessageBoxes
{
    /// A result line, shown before it is appended to ports.map.
    ShowMessage line;
    /// Why the run ends early.
    ShowMessage failure;
    /// A port left out of ports.map, and why.
    ShowMessage leftOut;
};

class PortMapper
{
public:
    /// procRoot is the proc filesystem; a test hands a folder laid out like it.
    explicit PortMapper(QByteArray procRoot = QByteArrayLiteral("/proc"));

    /// Checks that the named privilege ("SeDebugPrivilege", CAP_SYS_PTRACE
    /// here) is in the effective set of this process. On a failure shows the
    /// failing step's label and the error number and gives false.
    bool LoadPrivilege(const QString& Privilege, const ShowMessage& show) const;

    /// Reads the socket tables, then examines every descriptor of every
    /// process, in ascending process id and descriptor order, so that of two
    /// owners of one port and kind the later in that order is kept.
    bool OpenPort();

    /// Examines one descriptor, hCurrent in the descriptor folder opened as
    /// fdFolder, and records its owner. A descriptor that has gone, or is no
    /// socket with a local port, is passed over.
    bool GetPortFromTcpHandle(std::uint32_t ProcessId, int fdFolder, int hCurrent);

    /// The local port and kind of a socket inode; port 0 when the socket is
    /// in none of the tables or is not bound.
    LocalPort QueryDevice(std::uint64_t inode) const;

    /// The path of the process's executable as the system gives it, or
    /// "SYSTEM" when it cannot be read.
    QByteArray ProcessPathByPID(std::uint32_t ProcessId) const;

    const PortOwners& owners() const { return m_owners; }

private:
    void readSocketTables();

    QByteArray m_procRoot;
    QHash<std::uint64_t, LocalPort> m_sockets;
    PortOwners m_owners;
};

/// The whole run: deletes ports.map and creates it empty, checks the debug
/// privilege, fills the table, then for every port in ascending order, kind
/// 0 before kind 1, shows the line "<port>\t<path>" and appends it to
/// portsFile once shown. Lines holding "SYSTEM" are left out, and so are
/// ports whose program's path holds a line break or TAB (which would forge
/// another line), each with a leftOut message. Returns a platform::ExitCode:
/// ExitFailure when the debug privilege is missing (ports.map stays empty)
/// or ports.map could not be written.
int mapPorts(PortMapper& mapper, const QString& portsFile, const MessageBoxes& boxes);

} // namespace connmap
