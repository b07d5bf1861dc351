#pragma once

#include <array>
#include <cstdint>

namespace lockbox {

/// Number of initial cipher constants: 18 for the P-array, 1024 for the S-boxes.
constexpr int PiWordCount = 18 + 1024;

/// The 32-bit words of the fractional part of pi, most significant first.
extern const std::array<std::uint32_t, PiWordCount> PiWords;

} // namespace lockbox
