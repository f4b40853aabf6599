#pragma once
// The suite's key-check constant: the 8 bytes whose encryption under a key proves that key. The
// folder marker, the removable-drive block, the media block of drives and discs and the folder
// filter's key check all encrypt this one value, so every writer and reader must take it from here.
// Header-only, so the portable reader (which links nothing of the suite but static libraries) uses it too.
#include <array>
#include <cstdint>

namespace zxp {

inline constexpr std::array<std::uint8_t, 8> kKeyCheckConstant = {0xFD, 0x99, 0xDC, 0x65, 0xD3, 0xC1, 0x5B, 0x4C};

} // namespace zxp
