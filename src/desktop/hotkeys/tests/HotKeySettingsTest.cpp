/*
 * Checks how a stored registry value becomes the hot-key settings in memory. Three tests pass byte
 * vectors straight to applyHotKeySettings and look at which types and sizes it takes and where the
 * bytes land; the last one writes values through RegistryKey and reads them back with
 * ReadHotKeySettings. The vectors come from counting, so a field read from the wrong offset shows
 * up as a wrong number. A refused value has to leave the caller's settings as they were.
 */
#include "desktop/hotkeys/HotKeySettings.h"
#include "platform/registry/RegistryKey.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace zxp::hotkeys {
namespace {

// With first at 1 the byte at offset n holds n + 1, so the two bytes at offset 6 read as the
// little-endian key 0x0807.
std::vector<std::uint8_t> counting(std::size_t size, std::uint8_t first = 1)
{
    std::vector<std::uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

TEST(HotKeySettingsTest, StoredValuesReachTheCopyOnlyInTheirTwoForms)
{
    HotKeySettings start;
    start.setKey(0, 0x0345);
    start.setEnabled(true);
    struct Case
    {
        const char* what;
        std::uint32_t type;
        std::size_t size;
        bool taken;
    };
    const Case cases[] = {
        {"current form", win::REG_BINARY, 72, true},   {"older form", win::REG_BINARY, 56, true},
        {"empty", win::REG_BINARY, 0, false},          {"one byte short", win::REG_BINARY, 71, false},
        {"one byte long", win::REG_BINARY, 73, false}, {"between the forms", win::REG_BINARY, 57, false},
        {"not binary", win::REG_DWORD, 72, false},
    };
    for (const Case& c : cases) {
        HotKeySettings copy = start;
        const std::vector<std::uint8_t> value = counting(c.size);
        EXPECT_EQ(applyHotKeySettings(copy, c.type, value), c.taken) << c.what;
        if (!c.taken) {
            EXPECT_EQ(copy.bytes, start.bytes) << c.what;
        }
    }
}

TEST(HotKeySettingsTest, TheCurrentFormIsKeptByteForByte)
{
    HotKeySettings copy;
    const std::vector<std::uint8_t> value = counting(72);
    ASSERT_TRUE(applyHotKeySettings(copy, win::REG_BINARY, value));
    EXPECT_TRUE(std::equal(value.begin(), value.end(), copy.bytes.begin()));
    // Entry 2 sits after the tool's own word at offset 4.
    EXPECT_EQ(copy.key(0), 0x0201);
    EXPECT_EQ(copy.key(1), 0x0403);
    EXPECT_EQ(copy.key(2), 0x0807);
    // Past the word at offset 4, entry n lies at offset 2n + 2: entry 8 is at 18, where the bytes
    // are 0x13 and 0x14.
    EXPECT_EQ(copy.key(8), 0x1413);
    EXPECT_TRUE(copy.enabled());
}

TEST(HotKeySettingsTest, TheOlderFormGivesThreeKeysAndLeavesThemOff)
{
    HotKeySettings copy;
    // Filled with a non-zero pattern so that the zero keys and the cleared switch below must have
    // been written by the conversion.
    copy.bytes.fill(0xEE);
    const std::vector<std::uint8_t> value = counting(56);
    ASSERT_TRUE(applyHotKeySettings(copy, win::REG_BINARY, value));
    EXPECT_EQ(copy.key(0), 0x0201);
    EXPECT_EQ(copy.key(1), 0x0403);
    EXPECT_EQ(copy.key(2), 0x0807);
    for (int entry = 3; entry < kHotKeyCount; ++entry)
        EXPECT_EQ(copy.key(entry), 0) << entry;
    EXPECT_FALSE(copy.enabled());
    // The tool's twelve settings move from offset 8 to offset 20.
    EXPECT_TRUE(std::equal(value.begin() + 8, value.end(), copy.bytes.begin() + 20));
}

TEST(HotKeySettingsTest, TheReaderKeepsTheCopyWhenTheValueIsMissingOrOdd)
{
    HotKeySettings copy;
    copy.setKey(1, 0x0344);
    const HotKeySettings before = copy;
    EXPECT_FALSE(ReadHotKeySettings(copy));
    EXPECT_EQ(copy.bytes, before.bytes);

    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_CURRENT_USER, kToolsKey), win::ERROR_SUCCESS);
    ASSERT_EQ(key.writeBinary(kSettingsValue, counting(60)), win::ERROR_SUCCESS);
    // Sixty bytes fit neither form, so the copy stays unchanged, yet the result is true, unlike
    // for the missing value above. The return value therefore does not tell whether the settings
    // were replaced.
    EXPECT_TRUE(ReadHotKeySettings(copy));
    EXPECT_EQ(copy.bytes, before.bytes);

    HotKeySettings stored;
    stored.setKey(6, 0x0645);
    stored.setEnabled(true);
    ASSERT_EQ(key.writeBinary(kSettingsValue, stored.bytes), win::ERROR_SUCCESS);
    EXPECT_TRUE(ReadHotKeySettings(copy));
    EXPECT_EQ(copy.bytes, stored.bytes);
}

} // namespace
} // namespace zxp::hotkeys
