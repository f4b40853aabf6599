#pragma once
// The disk's security block for the system information report, which is made in the user's
// session: the service reads the block, compresses it and encrypts it under the workstation key,
// so the server can open it and no user process ever holds the block or the key.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "services/service/FdeControl.h"

namespace zxp::service {

using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// zlib level 9, then AES-256-CTR under the 32-byte workstation key with the first 16 of 32 fresh
// random bytes as the counter block. A random source that fails fails the call: there is no weaker
// stand-in. `control` must be allowed the security block and the key (the service's own access).
std::uint32_t sealSecurityBlock(FdeControl& control, const RandomSource& random, std::vector<std::uint8_t>& sealed,
                                std::array<std::uint8_t, 32>& counter);

} // namespace zxp::service
