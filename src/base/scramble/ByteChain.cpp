#include "base/scramble/ByteChain.h"

#include "base/ByteOrder.h"

#include <array>

namespace zxp::scramble {

namespace {

constexpr std::uint32_t kMultiplier = 214013;
constexpr std::uint32_t kIncrement = 2531011;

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
        a = a * kMultiplier;
        c = c * kMultiplier + kIncrement;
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

inline std::uint8_t drawOne(std::uint32_t& state)
{
    state = state * kMultiplier + kIncrement;
    return static_cast<std::uint8_t>(state >> 16);
}

// Built for the vector units this processor has; every variant gives the same bytes.
#define ZXP_CHAIN_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

ZXP_CHAIN_CLONES void chainForward(std::uint32_t& state, std::uint8_t& prevByte, const std::uint8_t* p,
                                   std::uint8_t* out, std::size_t n)
{
    std::uint8_t r[kBlock];
    std::uint64_t prev = prevByte;
    for (; n >= kBlock; n -= kBlock, p += kBlock, out += kBlock) {
        drawBlock(state, r);
        // Each out byte is the XOR of all (r XOR NOT in) so far: a prefix XOR within each word,
        // side by side for all words, then the carry from word to word.
        std::uint64_t x[kBlock / 8];
        for (std::size_t w = 0; w < kBlock / 8; ++w) {
            std::uint64_t v = loadLe64(r + 8 * w) ^ ~loadLe64(p + 8 * w);
            v ^= v << 8;
            v ^= v << 16;
            v ^= v << 32;
            x[w] = v;
        }
        // The carry into each word is the XOR of the last bytes of all words before it; only
        // that short XOR chain is serial, the spreading of each carry over its word is not.
        std::uint64_t carry[kBlock / 8];
        carry[0] = prev;
        for (std::size_t w = 1; w < kBlock / 8; ++w)
            carry[w] = carry[w - 1] ^ (x[w - 1] >> 56);
        prev = carry[kBlock / 8 - 1] ^ (x[kBlock / 8 - 1] >> 56);
        for (std::size_t w = 0; w < kBlock / 8; ++w)
            storeLe64(out + 8 * w, x[w] ^ carry[w] * 0x0101010101010101ull);
    }
    auto last = static_cast<std::uint8_t>(prev);
    for (; n > 0; --n, ++p, ++out) {
        last = static_cast<std::uint8_t>(drawOne(state) ^ static_cast<std::uint8_t>(~*p) ^ last);
        *out = last;
    }
    prevByte = last;
}

ZXP_CHAIN_CLONES void chainReverse(std::uint32_t& state, std::uint8_t& prevByte, std::uint8_t* p, std::size_t n)
{
    std::uint8_t r[kBlock];
    std::uint64_t prev = prevByte;
    for (; n >= kBlock; n -= kBlock, p += kBlock) {
        drawBlock(state, r);
        // in = r XOR previous stored XOR NOT stored: the previous stored byte of every position is
        // the word shifted by a byte, with the last byte of the word before shifted in.
        std::uint64_t stored[kBlock / 8];
        for (std::size_t w = 0; w < kBlock / 8; ++w)
            stored[w] = loadLe64(p + 8 * w);
        for (std::size_t w = 0; w < kBlock / 8; ++w) {
            const std::uint64_t before = w == 0 ? prev : stored[w - 1] >> 56;
            storeLe64(p + 8 * w, loadLe64(r + 8 * w) ^ ((stored[w] << 8) | before) ^ ~stored[w]);
        }
        prev = stored[kBlock / 8 - 1] >> 56;
    }
    auto last = static_cast<std::uint8_t>(prev);
    for (; n > 0; --n, ++p) {
        const std::uint8_t value = *p;
        *p = static_cast<std::uint8_t>(drawOne(state) ^ last ^ static_cast<std::uint8_t>(~value));
        last = value;
    }
    prevByte = last;
}

} // namespace

std::int32_t LcgRand(std::int32_t& state)
{
    auto s = static_cast<std::uint32_t>(state);
    s = s * kMultiplier + kIncrement;
    state = static_cast<std::int32_t>(s);
    return static_cast<std::int32_t>((s >> 16) & 0x7FFFu);
}

void ByteChain::forward(std::span<const std::uint8_t> in, std::uint8_t* out)
{
    chainForward(m_state, m_prev, in.data(), out, in.size());
}

void ByteChain::reverse(std::span<std::uint8_t> data)
{
    chainReverse(m_state, m_prev, data.data(), data.size());
}

namespace {

std::span<std::uint8_t> piece(std::uint8_t* buffer, std::int32_t length)
{
    return length > 0 && buffer != nullptr ? std::span(buffer, static_cast<std::size_t>(length))
                                           : std::span<std::uint8_t>();
}

ByteChain startOf(std::uint32_t key, std::uint8_t previous, std::int32_t state)
{
    return key != 0 ? ByteChain(key) : ByteChain(previous, static_cast<std::uint32_t>(state));
}

} // namespace

void ChainScramble(std::uint32_t key, std::uint8_t* buffer, std::int32_t length)
{
    ByteChain(key).forward(piece(buffer, length));
}

void ChainUnscramble(std::uint32_t key, std::uint8_t* buffer, std::int32_t length)
{
    ByteChain(key).reverse(piece(buffer, length));
}

void ChainScrambleStateful(std::uint32_t key, std::uint8_t* buffer, std::int32_t length, std::uint8_t& previous,
                           std::int32_t& state)
{
    ByteChain chain = startOf(key, previous, state);
    chain.forward(piece(buffer, length));
    previous = chain.previous();
    state = static_cast<std::int32_t>(chain.state());
}

void ChainUnscrambleStateful(std::uint32_t key, std::uint8_t* buffer, std::int32_t length, std::uint8_t& previous,
                             std::int32_t& state)
{
    ByteChain chain = startOf(key, previous, state);
    chain.reverse(piece(buffer, length));
    previous = chain.previous();
    state = static_cast<std::int32_t>(chain.state());
}

} // namespace zxp::scramble
