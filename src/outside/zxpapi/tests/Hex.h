#pragma once
// Bytes as lower-case hex and back, for the tests' peer program's arguments and answers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zxp::zxpapi::testing {

inline std::string toHex(const std::uint8_t* p, std::size_t n)
{
    std::string s;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Pairs of hex digits up to the first character that ends a pair short (a line end, say).
inline std::vector<std::uint8_t> fromHex(const std::string& s)
{
    std::vector<std::uint8_t> v;
    for (std::size_t i = 0; i + 1 < s.size() && s[i] != '\n'; i += 2)
        v.push_back(static_cast<std::uint8_t>(std::strtoul(s.substr(i, 2).c_str(), nullptr, 16)));
    return v;
}

} // namespace zxp::zxpapi::testing
