#pragma once
// Hex helpers and the AES path switch shared by the tests of this folder.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "formats/disk/AesInternal.h"
#include "formats/disk/Cipher.h"

namespace zxp::disk::test {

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

// The code paths behind the AES entry points: AES-NI with 512-bit VAES for the sector transform, plain
// 128-bit AES-NI, the bitsliced constant-time code and the tables.
enum class AesPath
{
    HardwareWide,
    Hardware,
    ConstantTime,
    Table,
};

inline std::string aesPathName(const ::testing::TestParamInfo<AesPath>& info)
{
    switch (info.param) {
    case AesPath::HardwareWide:
        return "HardwareWide";
    case AesPath::Hardware:
        return "Hardware";
    case AesPath::ConstantTime:
        return "ConstantTime";
    case AesPath::Table:
        break;
    }
    return "Table";
}

// Chooses a path for the whole process; false when this processor cannot run it.
inline bool selectAesPath(AesPath path)
{
    aes::allowWideHardware(path == AesPath::HardwareWide);
    switch (path) {
    case AesPath::HardwareWide:
        return aes::wideHardwareAvailable() && AesSelectImplementation(AesImplementation::Hardware);
    case AesPath::Hardware:
        return AesSelectImplementation(AesImplementation::Hardware);
    case AesPath::ConstantTime:
        return AesSelectImplementation(AesImplementation::ConstantTime);
    case AesPath::Table:
        break;
    }
    return AesSelectImplementation(AesImplementation::Table);
}

inline void restoreAesPath()
{
    aes::allowWideHardware(true);
    AesSelectImplementation(AesImplementation::Automatic);
}

// Runs each test of a suite once per path; a path the processor lacks is skipped.
class PerImplementation : public ::testing::TestWithParam<AesPath>
{
protected:
    void SetUp() override
    {
        if (!selectAesPath(GetParam()))
            GTEST_SKIP() << "the processor lacks the instructions of this path";
    }
    void TearDown() override { restoreAesPath(); }
};

#define ZXP_INSTANTIATE_PER_IMPLEMENTATION(suite)                                                                      \
    INSTANTIATE_TEST_SUITE_P(                                                                                          \
        Paths, suite,                                                                                                  \
        ::testing::Values(::zxp::disk::test::AesPath::HardwareWide, ::zxp::disk::test::AesPath::Hardware,              \
                          ::zxp::disk::test::AesPath::ConstantTime, ::zxp::disk::test::AesPath::Table),                \
        ::zxp::disk::test::aesPathName)

} // namespace zxp::disk::test
