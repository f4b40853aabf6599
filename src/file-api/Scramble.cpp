#include "file-api/Scramble.h"

#include <array>
#include <bit>
#include <cstring>

namespace zxp::maf {

namespace {

// Bodies run to gigabytes, so the generator is stepped 64 draws at a time: draw k of a block is
// A[k] × s + C[k] for the state s before the block, which a compiler turns into vector multiplies.
constexpr std::size_t kBlock = 64;

struct Jumps
{
    std::array<std::uint32_t, kBlock> a{};
    std::array<std::uint32_t, kBlock> c{};
};

constexpr Jumps makeJumps()
{
    Jumps j;
    std::uint32_t a = 1;
    std::uint32_t c = 0;
    for (std::size_t k = 0; k < kBlock; ++k) {
        a = a * FormatRandom::kMultiplier;
        c = c * FormatRandom::kMultiplier + FormatRandom::kIncrement;
        j.a[k] = a;
        j.c[k] = c;
    }
    return j;
}
constexpr Jumps kJumps = makeJumps();

// The next 64 generator bytes; the state moves on by 64 draws.
inline void drawBlock(std::uint32_t& state, std::uint8_t* out)
{
    std::uint32_t next[kBlock];
    const std::uint32_t s = state;
    for (std::size_t k = 0; k < kBlock; ++k)
        next[k] = kJumps.a[k] * s + kJumps.c[k];
    for (std::size_t k = 0; k < kBlock; ++k)
        out[k] = static_cast<std::uint8_t>(next[k] >> 16);
    state = next[kBlock - 1];
}

inline std::uint64_t load64(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

inline void store64(std::uint8_t* p, std::uint64_t v)
{
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

inline std::uint8_t drawOne(std::uint32_t& state)
{
    state = state * FormatRandom::kMultiplier + FormatRandom::kIncrement;
    return static_cast<std::uint8_t>(state >> 16);
}

} // namespace

void BodyChain::forward(std::span<std::uint8_t> data)
{
    std::uint8_t* p = data.data();
    std::size_t n = data.size();
    std::uint8_t r[kBlock];
    std::uint64_t prev = m_prev;
    for (; n >= kBlock; n -= kBlock, p += kBlock) {
        drawBlock(m_state, r);
        for (std::size_t w = 0; w < kBlock; w += 8) {
            // Each out byte is the XOR of all (r XOR NOT in) so far: a prefix XOR within the word,
            // then the carry of the byte before the word in every lane.
            std::uint64_t x = load64(r + w) ^ ~load64(p + w);
            x ^= x << 8;
            x ^= x << 16;
            x ^= x << 32;
            x ^= prev * 0x0101010101010101ull;
            store64(p + w, x);
            prev = x >> 56;
        }
    }
    auto last = static_cast<std::uint8_t>(prev);
    for (; n > 0; --n, ++p) {
        last = static_cast<std::uint8_t>(drawOne(m_state) ^ static_cast<std::uint8_t>(~*p) ^ last);
        *p = last;
    }
    m_prev = last;
}

void BodyChain::reverse(std::span<std::uint8_t> data)
{
    std::uint8_t* p = data.data();
    std::size_t n = data.size();
    std::uint8_t r[kBlock];
    std::uint64_t prev = m_prev;
    for (; n >= kBlock; n -= kBlock, p += kBlock) {
        drawBlock(m_state, r);
        for (std::size_t w = 0; w < kBlock; w += 8) {
            const std::uint64_t stored = load64(p + w);
            store64(p + w, load64(r + w) ^ ((stored << 8) | prev) ^ ~stored);
            prev = stored >> 56;
        }
    }
    auto last = static_cast<std::uint8_t>(prev);
    for (; n > 0; --n, ++p) {
        const std::uint8_t stored = *p;
        *p = static_cast<std::uint8_t>(drawOne(m_state) ^ last ^ static_cast<std::uint8_t>(~stored));
        last = stored;
    }
    m_prev = last;
}

} // namespace zxp::maf
