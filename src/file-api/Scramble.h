#pragma once
// The byte-level scrambles of the encrypted file and message formats: one linear congruential
// generator, a header scramble that starts afresh for each header region, and the body chain that
// runs once over a whole body across any number of buffers. They hide no secret (the seed is a
// constant of the format); they are part of the bytes a reader must undo.
#include "base/scramble/ByteChain.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace zxp::maf {

// The scrambles' seed: the generator's first state and the first "previous byte".
inline constexpr std::uint8_t kScrambleSeed = 0xA5;

// state = state × 0x343FD + 0x269EC3 (mod 2^32); a draw is bits 16-30 of the new state.
class FormatRandom
{
public:
    explicit FormatRandom(std::uint32_t seed) : m_state(seed) {}
    std::uint32_t next()
    {
        auto state = static_cast<std::int32_t>(m_state);
        const auto draw = static_cast<std::uint32_t>(scramble::LcgRand(state));
        m_state = static_cast<std::uint32_t>(state);
        return draw;
    }
    std::uint32_t state() const { return m_state; }

    static constexpr std::uint32_t kMultiplier = 0x343FD;
    static constexpr std::uint32_t kIncrement = 0x269EC3;

private:
    std::uint32_t m_state;
};

// The body chain: the suite's byte-chain scrambler under this format's seed. Generator and previous
// byte start at the seed and carry over from one call to the next.
class BodyChain : public scramble::ByteChain
{
public:
    BodyChain() : ByteChain(kScrambleSeed) {}
};

// HeaderScramble: the chain run afresh over one header region.
inline void headerScramble(std::span<std::uint8_t> data)
{
    BodyChain().forward(data);
}
inline void headerUnscramble(std::span<std::uint8_t> data)
{
    BodyChain().reverse(data);
}

} // namespace zxp::maf
