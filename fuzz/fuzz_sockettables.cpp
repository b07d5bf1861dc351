// The kernel's socket tables and descriptor links are read by ConnMap as
// plain text; a process on the machine chooses much of what they show (its
// ports, the order of its sockets), so every form must be read without harm.

#include "connmap/sockettables.h"
#include "fuzz/fuzzsupport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    // Every entry comes from a line of the table's form: its inode is decimal
    // text of the input and its port the four hexadecimal digits after a
    // colon.
    const QByteArray lower = text.toLower();
    for (const connmap::SocketEntry& entry : connmap::parseSocketTable(text)) {
        FUZZ_CHECK(text.contains(QByteArray::number(qulonglong(entry.inode))));
        // Hexadecimal digits in either case.
        const QByteArray port = QByteArray::number(entry.port, 16).rightJustified(4, '0');
        FUZZ_CHECK(lower.contains(':' + port));
    }

    // Only "socket:[digits]" names a socket.
    if (const std::optional<std::uint64_t> inode = connmap::socketInode(text)) {
        FUZZ_CHECK(text.startsWith("socket:[") && text.endsWith(']'));
        const QByteArray digits = text.mid(8, text.size() - 9);
        FUZZ_CHECK(!digits.isEmpty());
        for (const char c : digits)
            FUZZ_CHECK(c >= '0' && c <= '9');
        bool ok = false;
        FUZZ_CHECK(digits.toULongLong(&ok) == *inode && ok);
    }

    if (connmap::effectiveCapabilities(text))
        FUZZ_CHECK(text.contains("CapEff:"));
    return 0;
}
