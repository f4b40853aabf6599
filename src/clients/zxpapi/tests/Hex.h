#pragma once
// Bytes as lower-case hex and back, for the tests' peer program's arguments and answers.
#include <cstdint>
#include <string>
#include <vector>

#include "base/HexDigits.h"

namespace zxp::zxpapi::testing {

inline std::string toHex(const std::uint8_t* p, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += hexDigitChar(p[i] >> 4);
        s += hexDigitChar(p[i]);
    }
    return s;
}

// Pairs of hex digits up to the first pair that is not two digits (a line end, say).
inline std::vector<std::uint8_t> fromHex(const std::string& s)
{
    std::vector<std::uint8_t> v;
    std::uint8_t byte = 0;
    for (std::size_t i = 0; i + 1 < s.size() && decodeHexBytes(s.data() + i, &byte, 1); i += 2)
        v.push_back(byte);
    return v;
}

} // namespace zxp::zxpapi::testing
