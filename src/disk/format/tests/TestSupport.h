/*
 * Converts between hex text and bytes for the cipher tests and ties an AES implementation to the
 * length of a test. The fixture selects the implementation named by the test parameter in SetUp
 * and returns to automatic choice in TearDown; the macro instantiates a suite for the three
 * concrete implementations.
 */
#pragma once
// Hex helpers and the AES implementation switch shared by the tests of this folder.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "disk/format/Cipher.h"

namespace zxp::disk::test {

// Digits are paired across skipped characters, so "0 1" gives the single byte 0x01. Whatever is
// not a hex digit is skipped, so "0x1f" also gives 0x01: the f is left without a partner, and an
// unpaired last digit yields no byte.
inline std::vector<std::uint8_t> hex(std::string_view text)
{
    std::vector<std::uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    int high = -1;
    for (char c : text) {
        const int v = nibble(c);
        if (v < 0)
            continue; // spaces and line breaks in long vectors
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string toHex(const std::uint8_t* p, std::size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string toHex(const std::vector<std::uint8_t>& v)
{
    return toHex(v.data(), v.size());
}

inline std::string implementationName(const ::testing::TestParamInfo<AesImplementation>& info)
{
    // Without a default label the compiler can warn when an enumerator is added and not named
    // here.
    switch (info.param) {
    case AesImplementation::Hardware:
        return "Hardware";
    case AesImplementation::ConstantTime:
        return "ConstantTime";
    case AesImplementation::Table:
        return "Table";
    case AesImplementation::Automatic:
        break;
    }
    return "Automatic";
}

// Runs each test of a suite once per AES implementation; the hardware run is skipped on a processor
// without AES-NI.
class PerImplementation : public ::testing::TestWithParam<AesImplementation>
{
protected:
    void SetUp() override
    {
        if (!AesSelectImplementation(GetParam()))
            GTEST_SKIP() << "the processor has no AES instructions";
    }
    // The selection is not tied to the fixture object, so without this a later test would run on
    // whichever implementation came last. GoogleTest also calls it after a skipped SetUp.
    void TearDown() override { AesSelectImplementation(AesImplementation::Automatic); }
};

#define ZXP_INSTANTIATE_PER_IMPLEMENTATION(suite)                                                                      \
    INSTANTIATE_TEST_SUITE_P(Paths, suite,                                                                             \
                             ::testing::Values(::zxp::disk::AesImplementation::Hardware,                               \
                                               ::zxp::disk::AesImplementation::ConstantTime,                           \
                                               ::zxp::disk::AesImplementation::Table),                                 \
                             ::zxp::disk::test::implementationName)

} // namespace zxp::disk::test
