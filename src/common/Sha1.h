#pragma once
// CSHA1: the enterprise client's own SHA-1 (FIPS 180-1), which other programs of the suite compile
// in as well. The caller owns the record and sets it up with Reset (the initial chaining values,
// counts 0); Update adds bytes, compressing each 64-byte block as it fills, and Final pads, adds
// the 64-bit big-endian bit count and leaves the 20-byte digest at the start of `state`. The
// record holds what it hashed until it goes: its destructor wipes it.
#include <cstddef>
#include <cstdint>

namespace zxp {

struct CSHA1
{
    static constexpr std::size_t kDigestSize = 20;
    static constexpr std::size_t kBlockSize = 64;

    std::uint8_t block[kBlockSize] = {};
    std::uint32_t state[5] = {};
    std::uint32_t countHigh = 0; // high 32 bits of the byte count
    std::uint32_t countLow = 0;  // low 32 bits of the byte count

    CSHA1() { Reset(); }
    ~CSHA1() { Wipe(); }
    CSHA1(const CSHA1&) = delete;
    CSHA1& operator=(const CSHA1&) = delete;

    void Reset();
    void Update(const void* data, std::uint32_t length);
    // The 20-byte big-endian digest, inside the record.
    const std::uint8_t* Final();
    // The 80-step compression of one block of sixteen words.
    static void Transform(std::uint32_t state[5], const std::uint32_t words[16]);
    void Wipe();

    // SHA-1 of `length` bytes into `digest` (20 bytes).
    static void Digest(const void* data, std::size_t length, std::uint8_t digest[kDigestSize]);
};

} // namespace zxp
