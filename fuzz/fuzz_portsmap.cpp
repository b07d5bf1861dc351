// ports.map is written by ConnMap from the paths of running programs, and a
// program's path is chosen by whoever starts it; the port scan reads every
// line back. A path must never make a line that reads back as another port.

#include "formats/exchange.h"
#include "fuzz/fuzzsupport.h"
#include "platform/textfile.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const QByteArray& line : platform::splitLines(bytes)) {
        const std::optional<formats::PortOwner> owner = formats::portOwnerOfLine(line);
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
    // The writer: a line only for a path that cannot split or forge one, and
    // that line reads back as the same port and program.
    if (size >= 2) {
        const int port = (data[0] << 8) | data[1];
        const QByteArray program = bytes.mid(2);
        const std::optional<QByteArray> line = formats::portsLine(port, program);
        const bool splits =
            program.contains('\r') || program.contains('\n') || program.contains('\t');
        FUZZ_CHECK(bool(line) != splits);
        if (line) {
            const std::optional<formats::PortOwner> back = formats::portOwnerOfLine(*line);
            FUZZ_CHECK(back && back->port.toInt() == port && back->program == program);
        }
    }
    return 0;
}
