#include "desktop/hotkeys/HotKeyRules.h"
#include "platform/registry/RegistryKey.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zxp::hotkeys {
namespace {

TEST(HotKeyRulesTest, EditorAndRecordBitsMapShiftToShiftAndAltToAlt)
{
    struct Case
    {
        std::uint16_t editor;
        std::uint16_t record;
    };
    // Editor: Shift 1, Ctrl 2, Alt 4. Record: Alt 1, Ctrl 2, Shift 4.
    const Case cases[] = {
        {0x0145, 0x0445}, // Shift+E
        {0x0245, 0x0245}, // Ctrl+E
        {0x0445, 0x0145}, // Alt+E
        {0x0645, 0x0345}, // Ctrl+Alt+E
        {0x0545, 0x0545}, // Shift+Alt+E
        {0x0770, 0x0770}, // all three, F1
        {0x0000, 0x0000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hotKeyFromEditor(c.editor), c.record) << std::hex << c.editor;
        EXPECT_EQ(editorFromHotKey(c.record), c.editor) << std::hex << c.record;
    }
    // The extended-key bit has no place in the record.
    EXPECT_EQ(hotKeyFromEditor(0x0E2E), 0x032E);
}

TEST(HotKeyRulesTest, KeysThatWouldTakeOrdinaryTypingBecomeCtrlAlt)
{
    struct Case
    {
        std::uint16_t typed;
        std::uint16_t accepted;
    };
    const Case cases[] = {
        {0x0045, 0x0645}, // E alone
        {0x0145, 0x0645}, // Shift+E
        {0x0245, 0x0645}, // Ctrl+E
        {0x0345, 0x0345}, // Shift+Ctrl+E stays
        {0x0445, 0x0445}, // Alt+E stays
        {0x0870, 0x0670}, // F1 with only the extended bit
        {0x0600, 0x0000}, // modifiers without a key: no key
        {0x0000, 0x0000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(acceptedEditorKey(c.typed), c.accepted) << std::hex << c.typed;
}

TEST(HotKeyRulesTest, RepeatsAreFoundAndEmptyKeysNeverRepeat)
{
    EXPECT_EQ(firstRepeatedKey({0, 0, 0, 0, 0, 0, 0, 0, 0}), -1);
    EXPECT_EQ(firstRepeatedKey({0x0345, 0x0545, 0, 0, 0, 0, 0, 0, 0}), -1); // modifiers count
    EXPECT_EQ(firstRepeatedKey({0x0345, 0, 0, 0, 0, 0, 0, 0, 0x0345}), 8);
    EXPECT_EQ(firstRepeatedKey({0, 0x0170, 0x0170, 0x0344, 0x0344, 0, 0, 0, 0}), 2);
}

TEST(HotKeyRulesTest, SavingKeepsTheToolsWordsButClearsOffsetFour)
{
    HotKeySettings settings;
    for (std::size_t i = 0; i < settings.bytes.size(); ++i)
        settings.bytes[i] = static_cast<std::uint8_t>(i + 1);
    const HotKeySettings before = settings;
    storeHotKeys(settings, {1, 2, 3, 4, 5, 6, 7, 8, 9}, false);
    for (int i = 0; i < kHotKeyCount; ++i)
        EXPECT_EQ(settings.key(i), i + 1);
    EXPECT_EQ(settings.bytes[4], 0);
    EXPECT_EQ(settings.bytes[5], 0);
    EXPECT_FALSE(settings.enabled());
    // The twelve words the dialog does not edit survive.
    EXPECT_TRUE(std::equal(before.bytes.begin() + 20, before.bytes.begin() + 68, settings.bytes.begin() + 20));

    // The key does not exist yet: the writer makes it.
    ASSERT_TRUE(WriteHotKeySettings(settings));
    HotKeySettings read;
    ASSERT_TRUE(ReadHotKeySettings(read));
    EXPECT_EQ(read.bytes, settings.bytes);

    // Other tests of this program expect no stored value.
    platform::RegistryKey key;
    ASSERT_EQ(key.open(win::HKEY_CURRENT_USER, kToolsKey, win::KEY_ALL_ACCESS), win::ERROR_SUCCESS);
    EXPECT_EQ(key.deleteValue(kSettingsValue), win::ERROR_SUCCESS);
}

} // namespace
} // namespace zxp::hotkeys
