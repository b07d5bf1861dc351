#pragma once

// What the fuzz targets share: a private folder for the parsers that read
// files, and the way a target says that a parser broke a promise of its header.

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport {

/// A folder of this process only (mode 0700), made on first use and removed
/// when the process ends normally. Files the parsers read are written there,
/// so that no run sees what another process left behind.
const std::string& privateFolder();

/// Writes the bytes as `name` in privateFolder(), replacing an earlier file
/// of that name, and gives its path. Aborts when the file cannot be written:
/// a fuzz run that silently tested nothing would only look green.
std::string writeInput(const std::string& name, const std::uint8_t* data, std::size_t size);

/// Two inputs from one: the first byte times unit is the length of the
/// first (as far as the bytes reach), the rest is the second. False for an
/// empty input.
bool splitInput(const std::uint8_t* data, std::size_t size, qsizetype unit, QByteArray* first,
                QByteArray* second);

/// Reports a broken promise and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fail(const char* what);

} // namespace fuzzsupport

/// Checks a property the parser's header promises; a false one is a finding.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::fuzzsupport::fail(#condition);                                                       \
    } while (false)
