// ports.map is written by ConnMap from the paths of running programs, and a
// program's path is chosen by whoever starts it; the port scan reads every
// line back.

#include "fuzz/fuzzsupport.h"
#include "platform/textfile.h"
#include "scanner/portscan.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const QByteArray& line : platform::splitLines(bytes)) {
        const std::optional<scanner::PortOwner> owner = scanner::portOwnerOfLine(line);
        const qsizetype tab = line.indexOf('\t');
        // A line is taken exactly when digits stand before its first TAB.
        bool digitsBefore = tab > 0;
        for (qsizetype i = 0; digitsBefore && i < tab; ++i)
            digitsBefore = line[i] >= '0' && line[i] <= '9';
        FUZZ_CHECK(bool(owner) == digitsBefore);
        if (!owner)
            continue;
        FUZZ_CHECK(!owner->port.isEmpty() && !owner->port.contains('\t'));
        // Split, not changed: the two parts give the line back.
        FUZZ_CHECK(owner->port + '\t' + owner->program == line);
    }
    return 0;
}
