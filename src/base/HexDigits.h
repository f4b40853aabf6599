#pragma once
// Hexadecimal digits in both directions, for every text form the suite reads or writes (registry
// exports, URLs, XML character references, udev identities, key material typed on a console).
// Header-only and freestanding like ByteOrder.h, so any layer can compile it in.
#include <cstddef>
#include <cstdint>

namespace zxp {

// The value of one digit of either case, or -1 for anything else.
constexpr int hexDigitValue(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The digit for the low four bits of value.
constexpr char hexDigitChar(unsigned value, bool upperCase = false) noexcept
{
    return (upperCase ? "0123456789ABCDEF" : "0123456789abcdef")[value & 0xF];
}

// Reads exactly 2 * size digits into out; false (out partly written) on any other character.
constexpr bool decodeHexBytes(const char* text, std::uint8_t* out, std::size_t size) noexcept
{
    for (std::size_t i = 0; i < size; ++i) {
        const int high = hexDigitValue(text[2 * i]);
        const int low = high < 0 ? -1 : hexDigitValue(text[2 * i + 1]);
        if (low < 0)
            return false;
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

// "c12a7328-f81f-11d2-ba4b-00a0c93ec93b" (36 characters, either case) into the stored form, whose first
// three fields are little-endian as GPT and the firmware keep them.
constexpr bool parseGuidText(const char* text, std::size_t length, std::uint8_t* stored) noexcept
{
    if (length != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return false;
    constexpr int kStart[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 16; ++i) {
        if (!decodeHexBytes(text + kStart[i], stored + i, 1))
            return false;
    }
    return true;
}

// The stored form back into "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}" (38 characters with the braces,
// upper case, as the registry and the mail properties write class and property-set ids).
constexpr void formatGuidText(const std::uint8_t* stored, char* out38) noexcept
{
    constexpr int kStart[16] = {7, 5, 3, 1, 12, 10, 17, 15, 20, 22, 25, 27, 29, 31, 33, 35};
    out38[0] = '{';
    out38[9] = out38[14] = out38[19] = out38[24] = '-';
    out38[37] = '}';
    for (int i = 0; i < 16; ++i) {
        out38[kStart[i]] = hexDigitChar(stored[i] >> 4, true);
        out38[kStart[i] + 1] = hexDigitChar(stored[i], true);
    }
}

} // namespace zxp
