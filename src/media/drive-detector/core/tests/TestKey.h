#pragma once
// The test key a test's console user holds in place of a token: what the filter derives a full-disk
// medium's key from in tests, and in the test guest's stand-in for the user's token agent.
#include <cstdint>
#include <span>

#include "clients/folderfilter/FilterProtocol.h"

namespace zxp::rdd::testing {

inline constexpr std::uint32_t kTestKeyId = 0x1234;
inline constexpr std::uint16_t kTestSubId = 7;

// The test key's stream at an offset, XORed into data (what a token's encryption under that key
// does); other keys are not held.
inline std::uint32_t testKeyStream(std::uint32_t keyId, std::uint16_t subId, std::span<const std::uint8_t, 20> iv,
                                   std::uint64_t offset, std::span<std::uint8_t> data)
{
    if (keyId != kTestKeyId || subId != kTestSubId)
        return folderfilter::FILTER_ERROR_NOT_FOUND;
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] ^= static_cast<std::uint8_t>(iv[(offset + i) % 20] * 29 + (offset + i) * 3 + 11);
    return 0;
}

} // namespace zxp::rdd::testing
