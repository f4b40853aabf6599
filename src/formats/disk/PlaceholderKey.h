#pragma once
// The key byte that the pre-boot manager puts in the hand-over block's key area before anyone has
// logged in, and that the driver loads for a disk whose key it cannot have: 32 copies of it. It is
// publicly known, so nothing may ever be converted under it.
#include <cstdint>

namespace zxp::disk {

inline constexpr std::uint8_t kPlaceholderKeyByte = 0x5A;

} // namespace zxp::disk
