#pragma once
// A media block with a known data key and password for the format's tests.
#include <cstring>

#include <gtest/gtest.h>

#include "base/ByteOrder.h"
#include "formats/media/MediaBlock.h"

namespace zxp::media {

inline const std::uint8_t kGoldenDataKey[32] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A,
                                                0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55,
                                                0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F};

inline MediaBlock makeBlock(unsigned limit, unsigned tries, const char* password)
{
    MediaBlock block{};
    std::memcpy(block.magic, "ZXRS", 4);
    block.version = 1;
    storeLe32(block.flags, 0x12u | (limit << 8) | (tries << 12));
    for (int i = 0; i < 20; ++i)
        block.ivSeed[i] = static_cast<std::uint8_t>(i * 3);
    for (int i = 0; i < 32; ++i) {
        block.salt[i] = static_cast<std::uint8_t>(i + 1);
        block.passwordIv[i] = static_cast<std::uint8_t>(i + 9);
    }
    EXPECT_TRUE(WriteKeyCheck(block, kGoldenDataKey));
    EXPECT_TRUE(WrapDataKey(block, kGoldenDataKey, password));
    return block;
}

} // namespace zxp::media
