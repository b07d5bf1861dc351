/*
 * Parses one ports.map line into a port and a program at its first TAB, and refuses a line whose
 * port part is empty or not all digits.
 */
#include "scanner/portscan.h"

namespace scanner {

std::optional<PortOwner> portOwnerOfLine(const QByteArray& line)
{
    const qsizetype tab = line.indexOf('\t');
    if (tab <= 0)
        return std::nullopt;
    PortOwner owner{line.left(tab), line.mid(tab + 1)};
    for (const char c : owner.port) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    return owner;
}

} // namespace scanner
