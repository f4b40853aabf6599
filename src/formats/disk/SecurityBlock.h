#pragma once
// The layout of a disk's security block (the ZXPFS file secblk), which the driver host writes at
// set-up and the pre-boot manager opens at every login.
#include <cstddef>
#include <cstdint>

namespace zxp::disk {

// The security block ZXXB: the disk key (64 bytes) and its check value encrypted with AES-256 in
// CFB-128 mode under the 32-byte key-block key (the default user's block holds that key), the
// disk identity and the writer's type byte in clear, random fields drawn anew for each block.
namespace keyblock {
inline constexpr std::size_t kSize = 512;
inline constexpr std::size_t kType = 9;
inline constexpr std::size_t kRandom20 = 10;
inline constexpr std::size_t kRandom16 = 30;
inline constexpr std::size_t kIv = 47; // 32 random bytes, the first 16 the vector
inline constexpr std::size_t kEncryptedBegin = 79;
inline constexpr std::size_t kEncryptedEnd = 207;
inline constexpr std::size_t kDiskKey = 79;
inline constexpr std::size_t kCheck = 150;
inline constexpr std::size_t kIdentity = 207;
inline constexpr std::size_t kFlags = 223;
// Blocks of this version and older carry no check value.
inline constexpr std::uint32_t kUncheckedVersion = 0x11;
inline constexpr std::size_t kVersion = 6; // big-endian 16-bit
// The plaintext of the check value, one constant for every block this system writes.
inline constexpr std::uint8_t kCheckValue[16] = {'Z', 'X', 'X', 'B', '-', 'K', 'E',  'Y',
                                                 '-', 'C', 'H', 'E', 'C', 'K', 0x5A, 0xA5};
} // namespace keyblock

} // namespace zxp::disk
