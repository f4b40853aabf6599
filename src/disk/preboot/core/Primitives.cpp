/*
 * Small byte-level routines that work in the caller's buffers and keep nothing between calls. What
 * must survive from one call to the next, the CFB register with its position and the generator's
 * state, comes in through pointers and is written back, so a stream goes on when the same
 * variables are passed again.
 */
#include "disk/preboot/core/Primitives.h"

namespace zxp::boot {

bool AesCfb128(const std::uint8_t* in, std::uint8_t* out, std::size_t length, const disk::AesEncryptor& cipher,
               std::uint8_t* register16, std::uint32_t* position, CfbDirection direction)
{
    if (!cipher.IsKeyed() || register16 == nullptr || position == nullptr || *position > 15)
        return false;
    std::uint32_t pos = *position;
    for (std::size_t i = 0; i < length; ++i) {
        // A new block is made only when the position has wrapped to 0. A call entering at 5 first
        // uses up register bytes 5 to 15 left by the call before.
        if (pos == 0)
            cipher.ProcessBlock(register16);
        const std::uint8_t input = in[i];
        const std::uint8_t output = static_cast<std::uint8_t>(input ^ register16[pos]);
        out[i] = output;
        // The ciphertext byte feeds back in both directions: the output when encrypting, the input
        // when decrypting.
        register16[pos] = direction == CfbDirection::Encrypt ? output : input;
        pos = (pos + 1) & 15;
    }
    *position = pos;
    return true;
}

std::size_t Utf16ToUtf8(const char16_t* units, std::size_t count, std::uint8_t* out, std::size_t capacity)
{
    std::size_t written = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t u = units[i];
        const std::size_t need = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        // written never passes capacity, so the subtraction cannot wrap.
        if (capacity - written < need)
            break;
        if (need == 1) {
            out[written++] = static_cast<std::uint8_t>(u);
        } else if (need == 2) {
            // U+00E9 gives C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
            out[written++] = static_cast<std::uint8_t>(0xC0 | u >> 6);
            out[written++] = static_cast<std::uint8_t>(0x80 | (u & 0x3F));
        } else {
            out[written++] = static_cast<std::uint8_t>(0xE0 | u >> 12);
            out[written++] = static_cast<std::uint8_t>(0x80 | ((u >> 6) & 0x3F));
            out[written++] = static_cast<std::uint8_t>(0x80 | (u & 0x3F));
        }
    }
    return written;
}

std::uint32_t ParkMillerNext(std::uint32_t* state)
{
    constexpr std::int32_t kM = 2147483647, kA = 16807, kQ = 127773, kR = 2836;
    std::int32_t x = static_cast<std::int32_t>(*state & 0x7FFFFFFF);
    // 2^31 - 1 must go as well: it steps to 16807 * 2836 - 2836 * 16807 = 0, which becomes 2^31 -
    // 1 again.
    if (x == 0 || x == kM)
        x = static_cast<std::int32_t>(kParkMillerDefaultSeed);
    std::int32_t next = kA * (x % kQ) - kR * (x / kQ);
    if (next <= 0)
        next += kM;
    *state = static_cast<std::uint32_t>(next);
    return *state;
}

} // namespace zxp::boot
