// packer.db is delivered, but it is a text file anyone with the suite
// folder can edit; Wrapscan reads it for every listed file.

#include "fuzz/fuzzsupport.h"
#include "platform/textfile.h"
#include "wrapscan/packerdb.h"

#include <QString>
#include <cstddef>
#include <cstdint>

namespace {

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

// The input is the list; its first 64 bytes also serve as a file header to
// search.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QByteArray header = bytes.left(64);
    for (const QByteArray& line : platform::splitLines(bytes)) {
        wrapscan::Signature signature;
        QString error;
        const bool ok = wrapscan::parseSignatureLine(line, &signature, &error);
        const qsizetype equals = line.indexOf('=');
        if (!ok) {
            FUZZ_CHECK(!error.isEmpty());
            continue;
        }
        // The name ends at the first "="; the rest is digits, two per byte
        // and a lone last one for a byte of its own.
        FUZZ_CHECK(equals >= 0);
        FUZZ_CHECK(signature.name == line.left(equals));
        const QByteArray digits = line.mid(equals + 1);
        for (const char c : digits)
            FUZZ_CHECK(isHexDigit(c));
        FUZZ_CHECK(signature.bytes.size() == (digits.size() + 1) / 2);
        if (digits.size() % 2 == 0)
            FUZZ_CHECK(signature.bytes.toHex().toUpper() == digits.toUpper());

        // Found means: first seen after the header's first byte.
        const bool found = wrapscan::isFound(header, signature.bytes);
        const qsizetype first = signature.bytes.isEmpty() ? -1 : header.indexOf(signature.bytes);
        FUZZ_CHECK(found == (first > 0));
    }
    return 0;
}
