/*
 * Generates an alphanumeric password from a random source passed in by the caller, and spells a
 * password out word by word. Both functions build their result in a local wiped buffer and move it
 * to the caller only once it is complete, so a failure never hands over a partial secret. The two
 * share no state.
 */
#include "disk/standalone/AdminPassword.h"

#include <array>
#include <cstring>
#include <string_view>

#include "platform/sys/Random.h"

namespace zxp::sde {

namespace {

constexpr std::array<std::string_view, 10> kDigits{"ZERO", "ONE", "TWO",   "THREE", "FOUR",
                                                   "FIVE", "SIX", "SEVEN", "EIGHT", "NINE"};
constexpr std::array<std::string_view, 26> kLetters{
    "ALFA",    "BRAVO", "CHARLIE", "DELTA",  "ECHO",     "FOXTROT", "GOLF",   "HOTEL",  "INDIA",
    "JULIETT", "KILO",  "LIMA",    "MIKE",   "NOVEMBER", "OSCAR",   "PAPA",   "QUEBEC", "ROMEO",
    "SIERRA",  "TANGO", "UNIFORM", "VICTOR", "WHISKEY",  "XRAY",    "YANKEE", "ZULU"};

// Accepts 62 of the 256 byte values. The ranges are written out so that the locale has no say, as
// it would with isalnum.
bool isPasswordSymbol(std::uint8_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string_view wordOf(std::uint8_t c)
{
    if (c >= '0' && c <= '9')
        return kDigits[c - '0'];
    if (c >= 'A' && c <= 'Z')
        return kLetters[c - 'A'];
    if (c >= 'a' && c <= 'z')
        return kLetters[c - 'a'];
    return {};
}

} // namespace

RandomSource systemRandom()
{
    return [](std::span<std::uint8_t> out) { return platform::fillRandom(out); };
}

bool generateAdminPassword(const RandomSource& random, SecureBuffer& password)
{
    password = SecureBuffer();
    // The raw bytes contain the characters that end up in the password, so they need wiped storage
    // too.
    SecureBuffer drawn(kAdminPasswordLength);
    SecureBuffer result(kAdminPasswordLength);
    std::size_t have = 0;
    // A round of 16 bytes yields about four usable ones on average (16 * 62 / 256), so several
    // rounds are normal. The inner loop checks the count as well, since a round may hold more than
    // are still needed.
    while (have < kAdminPasswordLength) {
        if (!random || !random(drawn.span()))
            return false;
        for (std::size_t i = 0; i < drawn.size() && have < kAdminPasswordLength; ++i) {
            if (isPasswordSymbol(drawn[i]))
                result[have++] = drawn[i];
        }
    }
    password = std::move(result);
    return true;
}

bool spellPhonetically(std::span<const std::uint8_t> password, SecureBuffer& phonetics)
{
    if (password.size() > kMaxSpelledLength)
        return false;
    std::size_t size = 0;
    // The exact size is found first, so the text is written once into its final buffer. "a1B"
    // becomes "alfa ONE BRAVO": 4 + 1 + 3 + 1 + 5 = 14 bytes.
    for (std::size_t i = 0; i < password.size(); ++i)
        size += wordOf(password[i]).size() + (i + 1 < password.size() ? 1 : 0);
    SecureBuffer text(size);
    std::size_t at = 0;
    for (std::size_t i = 0; i < password.size(); ++i) {
        const std::string_view word = wordOf(password[i]);
        // Lower-case letters start at 0x61, above the digits and capitals. Other bytes in that
        // range have an empty word, so the flag has no effect on them.
        const bool lower = password[i] > 0x60;
        for (const char c : word)
            text[at++] = static_cast<std::uint8_t>(lower ? c - 'A' + 'a' : c);
        if (i + 1 < password.size())
            text[at++] = ' ';
    }
    phonetics = std::move(text);
    return true;
}

} // namespace zxp::sde
