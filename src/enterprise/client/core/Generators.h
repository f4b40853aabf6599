#pragma once
// The passwords the enrolment makes up for the full-disk administrator and the recovery account.
// Every character comes from the system's random source; when that fails nothing is generated.
#include <cstdint>
#include <span>
#include <string>

namespace zxp::enterprise {

// Character classes and requirement masks of the flag word (0 stands for 0x07).
inline constexpr std::uint32_t kGenLower = 0x01;
inline constexpr std::uint32_t kGenUpper = 0x02;
inline constexpr std::uint32_t kGenDigits = 0x04;
inline constexpr std::uint32_t kGenSymbols = 0x08;
inline constexpr std::uint32_t kGenNeedLetter = 0x13;
inline constexpr std::uint32_t kGenNeedBothCases = 0x83;
inline constexpr std::uint32_t kGenNeedDigit = 0x24;
inline constexpr std::uint32_t kGenNeedSymbol = 0x48;
// The enrolment's flags without a passphrase policy: three classes, both cases and a digit.
inline constexpr std::uint32_t kGenDefaultFlags = 0xA7;

// The length a request really gets: at least the number of characters its requirements need (both
// cases count as two, so a short request can always be met).
std::uint32_t GeneratedPasswordLength(std::uint32_t length, std::uint32_t flags);

// Writes GeneratedPasswordLength(length, flags) characters and a terminating zero into `buffer`.
// False, with the buffer wiped, when it is too small or the random source fails.
bool GeneratePassword(std::span<char> buffer, std::uint32_t length, std::uint32_t flags);

// Appends eight letters and digits. False, with `out` as it was, when the random source fails.
bool GenerateBasicPassword(std::string& out);

} // namespace zxp::enterprise
