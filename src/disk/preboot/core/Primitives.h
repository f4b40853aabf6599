#pragma once
// The pre-boot forms of the primitives that the disk format library does not already carry: CFB-128
// with its position handed in and out (so that one stream may be worked in pieces, over AES-128 or
// AES-256), UTF-16 to UTF-8 unit by unit, and the Park-Miller generator. Freestanding; nothing here
// allocates.
#include <cstddef>
#include <cstdint>

#include "formats/disk/Cipher.h"

namespace zxp::boot {

enum class CfbDirection
{
    Encrypt,
    Decrypt,
};

// CFB with 128-bit feedback (SP 800-38A) over `length` bytes. `register16` starts as the
// initialisation vector and holds the running register afterwards; *position (0..15) is the byte of
// the register used next and is carried between calls. The cipher is used in its encryption
// direction either way. in == out is allowed. Answers false, touching nothing, when the cipher is
// unkeyed or *position is out of range.
bool AesCfb128(const std::uint8_t* in, std::uint8_t* out, std::size_t length, const disk::AesEncryptor& cipher,
               std::uint8_t* register16, std::uint32_t* position, CfbDirection direction);

// Each unit below 0x80 gives one byte, below 0x800 two, otherwise three; surrogates are encoded one
// unit at a time (the pre-boot keyboard maps produce the basic plane only). Writes at most
// `capacity` bytes, never a partial form, and answers the bytes written. Callers that want a
// terminator include the terminating 0 unit in `count`.
std::size_t Utf16ToUtf8(const char16_t* units, std::size_t count, std::uint8_t* out, std::size_t capacity);

// The minimal standard generator (Park and Miller): multiplier 16807, modulus 2^31 - 1, stepped with
// Schrage's decomposition so that nothing overflows 32 bits. A state of 0 (which the recurrence
// would never leave) is replaced by kParkMillerDefaultSeed before the step.
inline constexpr std::uint32_t kParkMillerDefaultSeed = 0x2F6B1D45 & 0x7FFFFFFF;
std::uint32_t ParkMillerNext(std::uint32_t* state);

} // namespace zxp::boot
