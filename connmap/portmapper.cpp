/*
 * Finds which process holds each local TCP and UDP port by reading the kernel's socket tables
 * under a proc root into a hash from inode to local port, then reading the link of every numbered
 * descriptor of every numbered process folder and recording the process id under the port and kind
 * of each socket it holds. readSocketTables must run before the descriptor walk, since QueryDevice
 * only looks in the hash it fills. LoadPrivilege checks the effective capability set of this
 * process and reports a failing step as a label and an error number. mapPorts drives one run: it
 * recreates the ports file empty, checks the privilege, fills the owner table, then shows and
 * appends one line per owned port.
 */
#include "connmap/portmapper.h"

#include "connmap/sockettables.h"
#include "formats/exchange.h"
#include "platform/commandline.h"
#include "platform/io.h"
#include "platform/textfile.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <optional>
#include <unistd.h>

namespace connmap {

namespace {

// Socket tables and status texts can be large on a busy machine; they are
// read whole, once.
constexpr qint64 MaxTableBytes = qint64(1) << 30;

// Turns a folder entry name of decimal digits into a 32-bit value. Empty names, any non-digit
// (".", "..", "self", "sys") and values above 0xFFFFFFFF give nothing. Because the check runs
// after every digit, value never exceeds 0xFFFFFFFF before the next multiply, so the 64-bit sum
// cannot wrap. For example, "4294967296" passes nine digits and fails on the tenth.
std::optional<std::uint32_t> numberName(const char* name)
{
    if (*name == '\0')
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9')
            return std::nullopt;
        value = value * 10 + std::uint64_t(*p - '0');
        if (value > 0xFFFFFFFFu)
            return std::nullopt;
    }
    return std::uint32_t(value);
}

// The numeric entries of a folder, ascending; empty when it cannot be read
// (a process that has ended, a folder not ours to list).
std::vector<std::uint32_t> numberedEntries(DIR* dir)
{
    std::vector<std::uint32_t> numbers;
    if (!dir)
        return numbers;
    while (const dirent* entry = ::readdir(dir)) {
        if (const auto n = numberName(entry->d_name))
            numbers.push_back(*n);
    }
    // readdir gives no order. Sorting makes the walk ascending, so a later setOwner overwrites an
    // earlier one and the highest process id or descriptor holding a port is the one kept.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// readlink into a byte string; empty when the link cannot be read.
QByteArray readLinkAt(int folder, const char* name)
{
    // readlinkat neither adds a NUL nor reports truncation. A result that fills the whole buffer
    // may be cut, so the buffer doubles (256, 512, …) until the text fits, giving up at 1 MiB.
    QByteArray target(256, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::readlinkat(folder, name, target.data(), size_t(target.size()));
        if (n < 0)
            return {};
        if (n < target.size()) {
            target.truncate(n);
            return target;
        }
        if (target.size() >= 1024 * 1024)
            return {};
        target.resize(target.size() * 2);
    }
}

// The whole text of a file of the proc filesystem; false with errno set.
bool readProcFile(const QByteArray& path, QByteArray* text)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    // The output buffer is emptied first so a caller's earlier contents never prefix the file
    // text.
    text->clear();
    char chunk[65536];
    for (;;) {
        const ssize_t got = platform::readSome(fd, chunk, sizeof chunk);
        // The total is capped at MaxTableBytes. Going over reports EFBIG, and a read error reports
        // its own errno.
        if (got < 0 || text->size() + got > MaxTableBytes) {
            // errno is saved before close, which may change it, and restored so the caller sees
            // the read's error.
            const int error = got < 0 ? errno : EFBIG;
            ::close(fd);
            errno = error;
            return false;
        }
        if (got == 0)
            break;
        text->append(chunk, got);
    }
    ::close(fd);
    return true;
}

// A path as a box or terminal line can show it: line breaks and TABs
// written out, so the text stays one line.
QByteArray shownPath(QByteArray path)
{
    // Backslashes are doubled first. Otherwise the backslashes added below would be doubled too,
    // and a path holding a real line break could not be told apart from one holding a backslash
    // and "n". A real break shows as \n, while a literal backslash-n shows as \\n.
    path.replace('\\', "\\\\");
    path.replace('\r', "\\r");
    path.replace('\n', "\\n");
    path.replace('\t', "\\t");
    return path;
}

struct PrivilegeName
{
    const char* name;
    int capability;
};
// Maps a privilege name to the Linux capability bit that stands for it. Names not listed here fail
// the lookup step.
constexpr PrivilegeName Privileges[] = {
    {"SeDebugPrivilege", CAP_SYS_PTRACE},
};

} // namespace

PortMapper::PortMapper(QByteArray procRoot) : m_procRoot(std::move(procRoot)) {}

bool PortMapper::LoadPrivilege(const QString& Privilege, const ShowMessage& show) const
{
    // Each failure shows its step's label followed by the error number and makes LoadPrivilege
    // return false.
    const auto fail = [&](const char* label, int error) {
        show(QByteArray(label) + QByteArray::number(error));
        return false;
    };

    // The token: this process's capability sets.
    QByteArray status;
    // A missing status file fails here with the open's errno, ENOENT (2).
    if (!readProcFile(m_procRoot + "/self/status", &status))
        return fail("OpenProcessToken, Error: ", errno);
    const std::optional<std::uint64_t> effective = effectiveCapabilities(status);
    if (!effective)
        return fail("OpenProcessToken, Error: ", EINVAL);

    const auto known =
        std::find_if(std::begin(Privileges), std::end(Privileges),
                     [&](const PrivilegeName& p) { return Privilege == QLatin1String(p.name); });
    if (known == std::end(Privileges))
        return fail("LookupPrivilegeValue, Error: ", EINVAL);

    // The capability number is a bit index into the CapEff mask. CAP_SYS_PTRACE is 19, so a mask
    // of 000001fffff7ffff, whose bit 19 is clear, fails with EPERM (1).
    if (!(*effective & (std::uint64_t(1) << known->capability)))
        return fail("AdjustTokenPrivileges, Error: ", EPERM);
    return true;
}

void PortMapper::readSocketTables()
{
    struct Table
    {
        const char* name;
        int kind;
    };
    // IPv4 and IPv6 tables map to the same kind, so both feed one owner cell per port.
    static constexpr Table Tables[] = {
        {"tcp", KindTcp},
        {"tcp6", KindTcp},
        {"udp", KindUdp},
        {"udp6", KindUdp},
    };
    // Cleared so that a second call does not keep sockets from an earlier read. An inode appearing
    // in two tables keeps the entry of the later table.
    m_sockets.clear();
    for (const Table& table : Tables) {
        QByteArray text;
        // A table the kernel does not offer (IPv6 switched off) has no sockets.
        if (!readProcFile(m_procRoot + "/net/" + table.name, &text))
            continue;
        const QList<SocketEntry> entries = parseSocketTable(text);
        m_sockets.reserve(m_sockets.size() + entries.size());
        for (const SocketEntry& entry : entries) {
            // Many sockets share inode 0 (connections in TIME_WAIT); no
            // descriptor links to it.
            if (entry.inode != 0)
                m_sockets.insert(entry.inode, {entry.port, table.kind});
        }
    }
}

bool PortMapper::OpenPort()
{
    // Must come first, because GetPortFromTcpHandle resolves inodes only through the hash filled
    // here.
    readSocketTables();
    DIR* processes = ::opendir(m_procRoot.constData());
    // A folder that cannot be opened gives a null DIR and so an empty list. closedir runs only on
    // a real handle.
    const std::vector<std::uint32_t> processIds = numberedEntries(processes);
    if (processes)
        ::closedir(processes);

    for (const std::uint32_t processId : processIds) {
        // numberName accepts "0", but no descriptor walk is made for it.
        if (processId == 0)
            continue;
        const QByteArray folder = m_procRoot + '/' + QByteArray::number(processId) + "/fd";
        // A process that has ended, or whose descriptors are not ours to list, fails to open here
        // and is skipped.
        const int fdFolder = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdFolder < 0)
            continue;
        // fdopendir takes the descriptor over; a second one stays for readlinkat.
        const int listed = ::dup(fdFolder);
        DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
        // fdopendir does not take over the descriptor when it fails, so the duplicate is closed
        // here.
        if (!dir && listed >= 0)
            ::close(listed);
        const std::vector<std::uint32_t> handles = numberedEntries(dir);
        if (dir)
            ::closedir(dir);
        for (const std::uint32_t handle : handles)
            GetPortFromTcpHandle(processId, fdFolder, int(handle));
        ::close(fdFolder);
    }
    return true;
}

bool PortMapper::GetPortFromTcpHandle(std::uint32_t ProcessId, int fdFolder, int hCurrent)
{
    if (ProcessId == 0)
        return false;
    // The link is read relative to the already opened fd folder, by the descriptor's decimal name.
    // A vanished descriptor or a non-socket link yields no inode and is passed over.
    const QByteArray link = readLinkAt(fdFolder, QByteArray::number(hCurrent).constData());
    const std::optional<std::uint64_t> inode = socketInode(link);
    if (!inode)
        return true;
    const LocalPort local = QueryDevice(*inode);
    // Port 0 is never recorded, so an unbound socket or one missing from every table cannot clear
    // an earlier owner.
    if (local.port != 0)
        m_owners.setOwner(local.port, local.kind, ProcessId);
    return true;
}

LocalPort PortMapper::QueryDevice(std::uint64_t inode) const
{
    // QHash::value gives a default LocalPort, with port 0, for an inode not in the tables.
    return m_sockets.value(inode);
}

QByteArray PortMapper::ProcessPathByPID(std::uint32_t ProcessId) const
{
    const QByteArray path = readLinkAt(
        AT_FDCWD, (m_procRoot + '/' + QByteArray::number(ProcessId) + "/exe").constData());
    // Any unreadable link, such as an ended process or no exe entry, becomes the marker that
    // mapPorts drops.
    return path.isEmpty() ? QByteArrayLiteral("SYSTEM") : path;
}

int mapPorts(PortMapper& mapper, const QString& portsFile, const MessageBoxes& boxes)
{
    // The file exists, empty, for the whole run: a reader that finds it sees
    // only lines of this run.
    const QByteArray name = QFile::encodeName(portsFile);
    // The old file is removed rather than truncated, so its permissions are not kept. A file that
    // is already absent is not an error.
    if (::unlink(name.constData()) != 0 && errno != ENOENT) {
        boxes.failure(name + " could not be deleted: " + qt_error_string(errno).toLocal8Bit());
        return platform::ExitFailure;
    }
    QFile file(portsFile);
    // NewOnly fails if the file reappeared after the unlink. On success it is created with
    // platform::PrivateFile permissions.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, platform::PrivateFile)) {
        boxes.failure(name + " could not be created: " + file.errorString().toLocal8Bit());
        return platform::ExitFailure;
    }
    file.close();

    // The privilege is checked after the file was recreated, so a missing privilege leaves it
    // empty.
    if (!mapper.LoadPrivilege(QStringLiteral("SeDebugPrivilege"), boxes.failure))
        return platform::ExitFailure;
    mapper.OpenPort();

    const PortOwners& owners = mapper.owners();
    // Port-major order with kind 0 before kind 1 fixes the order of lines: port 53 TCP, then 53
    // UDP, then 80 TCP.
    for (int port = 0; port < PortOwners::PortCount; ++port) {
        for (int kind = 0; kind < PortOwners::KindCount; ++kind) {
            const std::uint32_t owner = owners.owner(port, kind);
            if (owner == 0)
                continue;
            const QByteArray path = mapper.ProcessPathByPID(owner);
            // This drops both unreadable paths and any real path containing the uppercase text,
            // such as /opt/SYSTEM/held. The match is case-sensitive, so /opt/System/held stays.
            if (path.contains("SYSTEM"))
                continue;
            // portsLine gives nothing for a path that cannot be written as one line. Such a port
            // gets a leftOut message with the path escaped, and no line.
            const std::optional<QByteArray> line = formats::portsLine(port, path);
            if (!line) {
                boxes.leftOut(formats::portLeftOutText(port, shownPath(path)));
                continue;
            }
            // The box returns only once confirmed, so every line is shown before it reaches the
            // file.
            boxes.line(*line);
            QString error;
            // Each line is appended on its own. A failure ends the run with the lines already
            // written left in place.
            if (!platform::appendLine(portsFile, *line, &error)) {
                boxes.failure(name + " could not be written: " + error.toLocal8Bit());
                return platform::ExitFailure;
            }
        }
    }
    return platform::ExitSuccess;
}

} // namespace connmap
