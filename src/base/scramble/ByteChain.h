#pragma once
// The byte-chain scrambler: a keyed, reversible byte scramble that hides fixed record layouts in
// encrypted files, messages and archive records. It is no cipher and hides no secret: every key is
// a constant of the format that uses it. It only makes stored bytes differ from the plain record,
// and every reader must undo it byte for byte.
//
// LcgRand: state = state × 214013 + 2531011 (mod 2^32); the draw is bits 16-30 of the new state.
// Forward: out = r XOR previous XOR (NOT in), previous = out; reverse: in = NOT (r XOR previous XOR
// stored), previous = stored; r is the low byte of the next draw. A key starts the generator at its
// low 16 bits and the previous byte at its low 8 bits.
#include <cstddef>
#include <cstdint>
#include <span>

namespace zxp::scramble {

std::int32_t LcgRand(std::int32_t& state);

// Lengths of 0 or less leave the buffer alone.
void ChainScramble(std::uint32_t key, std::uint8_t* buffer, std::int32_t length);
void ChainUnscramble(std::uint32_t key, std::uint8_t* buffer, std::int32_t length);
// A chain over pieces: a non-zero key (even one whose low 16 bits are zero) starts afresh, key 0
// continues from `previous` and `state`; both are stored back, also for an empty piece.
void ChainScrambleStateful(std::uint32_t key, std::uint8_t* buffer, std::int32_t length, std::uint8_t& previous,
                           std::int32_t& state);
void ChainUnscrambleStateful(std::uint32_t key, std::uint8_t* buffer, std::int32_t length, std::uint8_t& previous,
                             std::int32_t& state);

// The same chain as an object, for bodies of any size (64-bit lengths), vectorised.
class ByteChain
{
public:
    explicit ByteChain(std::uint32_t key) : m_state(key & 0xFFFFu), m_prev(static_cast<std::uint8_t>(key)) {}
    ByteChain(std::uint8_t previous, std::uint32_t state) : m_state(state), m_prev(previous) {}

    void forward(std::span<std::uint8_t> data) { forward(data, data.data()); }
    // Chains `in` into `out` (in.size() bytes; `out` may be `in`).
    void forward(std::span<const std::uint8_t> in, std::uint8_t* out);
    void reverse(std::span<std::uint8_t> data);

    std::uint32_t state() const { return m_state; }
    std::uint8_t previous() const { return m_prev; }

private:
    std::uint32_t m_state;
    std::uint8_t m_prev;
};

} // namespace zxp::scramble
