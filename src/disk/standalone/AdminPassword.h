#pragma once
// The pre-boot administrator's password that the standalone tool generates, and its spelling in
// the phonetic alphabet for reading it out or writing it down. Both are secrets: they live in
// wiped buffers of ASCII bytes.
#include <cstddef>
#include <functional>
#include <span>

#include "platform/SecureBuffer.h"

namespace zxp::sde {

inline constexpr std::size_t kAdminPasswordLength = 16;
inline constexpr std::size_t kMaxSpelledLength = 63;

// Fills its span with random bytes; false when the source fails.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// The system's random source.
RandomSource systemRandom();

// Sixteen characters of [a-zA-Z0-9], each drawn by rejection (never by a modulo, so every symbol
// is equally likely). False, and `password` empty, when the random source fails: there is no weaker
// fallback, since this password opens the machine.
bool generateAdminPassword(const RandomSource& random, SecureBuffer& password);

// One word per character, single blanks between them: digits "ZERO".."NINE", letters "ALFA".."ZULU",
// in lower case for a lower-case letter; any other character gives an empty word. False (and
// `phonetics` untouched) for a password of 64 characters or more.
bool spellPhonetically(std::span<const std::uint8_t> password, SecureBuffer& phonetics);

} // namespace zxp::sde
