// The hot-key settings dialog offscreen, typed into as the user types: the Ctrl+Alt rule, repeats,
// the Save switch, Clear All and the Close question, with the record read back from the registry.
#include "desktop/text-encryption/SettingsDialog.h"
#include "desktop/hotkeys/HotKeyRules.h"
#include "desktop/text-encryption/HotKeyEdit.h"
#include "platform/desktop/VirtualKeys.h"
#include "platform/registry/RegistryKey.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <numeric>

namespace zxp::txtenc {
namespace {

// The stored record as raw bytes, or an empty vector when the key or the value cannot be read.
// Tests therefore take empty to mean that nothing was written.
std::vector<std::uint8_t> storedBytes()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, hotkeys::kToolsKey) != win::ERROR_SUCCESS)
        return {};
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    if (key.readValue(hotkeys::kSettingsValue, type, data) != win::ERROR_SUCCESS)
        return {};
    return data;
}

// Gives the dialog a settings object and counts its calls to release and retake the hot keys. Host
// and counters live in the fixture, so they outlast each test's dialog.
class SettingsDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A record left by an earlier test would fill the entries, so it goes first; a key that
        // does not exist yet needs no delete.
        platform::RegistryKey key;
        if (key.open(win::HKEY_CURRENT_USER, hotkeys::kToolsKey, win::KEY_ALL_ACCESS) == win::ERROR_SUCCESS)
            (void)key.deleteValue(hotkeys::kSettingsValue);
        host.settings = &settings;
        host.unregisterKeys = [this] { ++unregistered; };
        host.registerKeys = [this] { ++registered; };
    }

    void type(SettingsDialog& dialog, int entry, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(dialog.edit(entry), key, modifiers);
    }

    hotkeys::HotKeySettings settings;
    SettingsHost host;
    int unregistered = 0;
    int registered = 0;
};

// An entry typed with no modifier, Shift alone or Ctrl alone becomes Ctrl+Alt; Alt alone and two
// modifiers together stay as typed. The editor's high byte has Shift as 1, Ctrl as 2 and Alt as 4,
// so 0x0645 is Ctrl+Alt with E (0x45) and 0x0574 is Shift+Alt with F5 (0x74).
TEST_F(SettingsDialogTest, TypedKeysFollowTheCtrlAltRule)
{
    SettingsDialog dialog(host);
    ASSERT_TRUE(dialog.Create());
    EXPECT_EQ(unregistered, 1);
    struct Case
    {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::uint16_t editor;
    };
    const Case cases[] = {
        {Qt::Key_E, Qt::NoModifier, 0x0645},
        {Qt::Key_E, Qt::ShiftModifier, 0x0645},
        {Qt::Key_E, Qt::ControlModifier, 0x0645},
        {Qt::Key_E, Qt::AltModifier, 0x0445},
        {Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier, 0x0345},
        {Qt::Key_F5, Qt::AltModifier | Qt::ShiftModifier, 0x0574},
        {Qt::Key_Backspace, Qt::NoModifier, 0}, // clears
        {Qt::Key_Comma, Qt::ControlModifier | Qt::AltModifier, 0x06BC},
        {Qt::Key_Delete, Qt::NoModifier, 0},
    };
    // The cases share one entry, so their order counts: Backspace and Delete each have a key from
    // the case before to clear, and the last one leaves the entry empty for the check below.
    for (const Case& c : cases) {
        type(dialog, 0, c.key, c.modifiers);
        EXPECT_EQ(dialog.edit(0)->editorKey(), c.editor) << std::hex << c.key;
    }
    // A modifier pressed alone is no key.
    type(dialog, 0, Qt::Key_Control, Qt::ControlModifier);
    EXPECT_EQ(dialog.edit(0)->editorKey(), 0);
    dialog.DestroyWindow();
    EXPECT_EQ(registered, 1);
}

// Save depends on a real difference from the stored state, not on a mere touch, and a repeated key
// blocks the whole write.
TEST_F(SettingsDialogTest, SaveFollowsTheChangesAndRefusesRepeats)
{
    ui::ScriptedPrompts prompts;
    SettingsDialog dialog(host);
    ASSERT_TRUE(dialog.Create());
    EXPECT_FALSE(dialog.isItemEnabled(IDC_SAVE));
    EXPECT_TRUE(dialog.isChecked(IDC_DISABLE));
    EXPECT_FALSE(dialog.isItemShown(IDC_ELEVATE));
    EXPECT_FALSE(dialog.isItemShown(IDC_ELEVATE_HINT));

    // The switch alone: on after the first change, off again after the second.
    ui::testing::clickControl(&dialog, IDC_ENABLE);
    EXPECT_TRUE(dialog.isItemEnabled(IDC_SAVE));
    ui::testing::clickControl(&dialog, IDC_DISABLE);
    EXPECT_FALSE(dialog.isItemEnabled(IDC_SAVE));

    // The same combination for two actions is refused; nothing is written.
    type(dialog, 0, Qt::Key_E, Qt::ControlModifier | Qt::AltModifier);
    type(dialog, 8, Qt::Key_E); // becomes Ctrl+Alt+E too
    EXPECT_TRUE(dialog.isItemEnabled(IDC_SAVE));
    ui::testing::clickControl(&dialog, IDC_SAVE);
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, "One or more hotkeys are the same");
    EXPECT_EQ(prompts.shown()[0].caption, "Error");
    EXPECT_TRUE(storedBytes().empty());
    EXPECT_TRUE(dialog.isItemEnabled(IDC_SAVE));

    // Modifiers count, and the seven empty keys are no repeats.
    type(dialog, 8, Qt::Key_E, Qt::ShiftModifier | Qt::AltModifier);
    ui::testing::clickControl(&dialog, IDC_ENABLE);
    ui::testing::clickControl(&dialog, IDC_SAVE);
    EXPECT_EQ(prompts.shown().size(), 1u);
    EXPECT_FALSE(dialog.isItemEnabled(IDC_SAVE));
    const std::vector<std::uint8_t> stored = storedBytes();
    ASSERT_EQ(stored.size(), hotkeys::kHotKeySettingsSize);
    hotkeys::HotKeySettings read;
    ASSERT_TRUE(hotkeys::applyHotKeySettings(read, win::REG_BINARY, stored));
    // The record orders the bits differently: Alt is 1, Ctrl 2 and Shift 4. The editor's 0x0645 is
    // therefore stored as 0x0345, while Shift+Alt is 5 in both forms.
    EXPECT_EQ(read.key(0), 0x0345); // Ctrl+Alt in the record's bits
    EXPECT_EQ(read.key(8), 0x0545); // Shift+Alt
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(read.key(i), 0) << i;
    EXPECT_TRUE(read.enabled());
    dialog.DestroyWindow();
}

// The record holds more than the keys and the switch; a save has to carry those other bytes over
// from what was read.
TEST_F(SettingsDialogTest, SavingKeepsTheWordsTheDialogDoesNotEdit)
{
    std::vector<std::uint8_t> value(hotkeys::kHotKeySettingsSize);
    // Ascending bytes make a shifted or zeroed byte show up. Bytes 68 to 71 are then set to 1, 0,
    // 0, 0: the switch turned on, low byte first.
    std::iota(value.begin(), value.end(), std::uint8_t{1});
    value[68] = 1;
    value[69] = value[70] = value[71] = 0;
    {
        platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_CURRENT_USER, hotkeys::kToolsKey), win::ERROR_SUCCESS);
        ASSERT_EQ(key.writeBinary(hotkeys::kSettingsValue, value), win::ERROR_SUCCESS);
    }
    SettingsDialog dialog(host);
    ASSERT_TRUE(dialog.Create());
    EXPECT_TRUE(dialog.isChecked(IDC_ENABLE));
    type(dialog, 2, Qt::Key_F1, Qt::AltModifier);
    ui::testing::clickControl(&dialog, IDC_SAVE);
    const std::vector<std::uint8_t> stored = storedBytes();
    ASSERT_EQ(stored.size(), value.size());
    EXPECT_EQ(stored[4], 0);
    EXPECT_EQ(stored[5], 0);
    // Entry 2 sits in bytes 6 and 7, low byte first: 0x70 and 0x01 make 0x0170, Alt+F1. From byte
    // 20 on nothing may change.
    EXPECT_EQ(stored[6], 0x70);
    EXPECT_EQ(stored[7], 0x01);
    EXPECT_TRUE(std::equal(value.begin() + 20, value.end(), stored.begin() + 20));
    dialog.DestroyWindow();
}

// Clear All does not wait for Save: it writes empty keys straight away, together with the switch
// as it stands on screen. Here the record says on, Disable is clicked without saving, and the
// cleared record must say off.
TEST_F(SettingsDialogTest, ClearAllWritesAtOnce)
{
    hotkeys::HotKeySettings start;
    start.setKey(3, 0x0345);
    start.setKey(7, 0x0170);
    start.setEnabled(true);
    ASSERT_TRUE(hotkeys::WriteHotKeySettings(start));
    SettingsDialog dialog(host);
    ASSERT_TRUE(dialog.Create());
    // Loading turns the bits the other way: Alt moves from 1 to 4, so 0x0170 shows as 0x0470.
    EXPECT_EQ(dialog.edit(3)->editorKey(), 0x0645);
    EXPECT_EQ(dialog.edit(7)->editorKey(), 0x0470);
    ui::testing::clickControl(&dialog, IDC_DISABLE);
    ui::testing::clickControl(&dialog, IDC_CLEAR_ALL);
    hotkeys::HotKeySettings read;
    ASSERT_TRUE(hotkeys::applyHotKeySettings(read, win::REG_BINARY, storedBytes()));
    for (int i = 0; i < hotkeys::kHotKeyCount; ++i) {
        EXPECT_EQ(read.key(i), 0) << i;
        EXPECT_EQ(dialog.edit(i)->editorKey(), 0) << i;
    }
    EXPECT_FALSE(read.enabled()) << "the switch as the radio buttons show it";
    EXPECT_FALSE(dialog.isItemEnabled(IDC_SAVE));
    dialog.DestroyWindow();
}

TEST_F(SettingsDialogTest, CloseAsksBeforeDroppingEdits)
{
    ui::ScriptedPrompts prompts;
    SettingsDialog dialog(host);
    ASSERT_TRUE(dialog.Create());
    type(dialog, 4, Qt::Key_K);
    // The answer is queued first, because the click asks the question before it returns.
    prompts.answer(ui::IDNO);
    ui::testing::clickControl(&dialog, ui::IDOK);
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, "Are you sure you wish to close the window without saving?");
    EXPECT_EQ(prompts.shown()[0].caption, "Unsaved settings");
    EXPECT_EQ(prompts.shown()[0].buttons(), ui::MB_YESNO);
    // After No the dialog has no end code yet and the hot keys stay released.
    EXPECT_EQ(dialog.endCode(), -1);
    EXPECT_EQ(registered, 0);

    prompts.answer(ui::IDYES);
    ui::testing::clickControl(&dialog, ui::IDOK);
    EXPECT_EQ(dialog.endCode(), ui::IDOK);
    EXPECT_EQ(registered, 1);
    EXPECT_TRUE(storedBytes().empty()) << "the edit was dropped";
}

// Takes each virtual key that has a keysym to its Qt key and back, and must arrive at the same
// number.
TEST(HotKeyEditKeysTest, EveryKeyTheDesktopCanGrabIsShownAndTypedAsItself)
{
    int keys = 0;
    for (std::uint32_t vk = 1; vk < 0x100; ++vk) {
        // Ctrl is a modifier here, never a key of its own.
        if (platform::desktop::keysymOfVirtualKey(vk) == 0 || vk == 0x11)
            continue;
        ++keys;
        // Qt gives a keypad digit the same key code as the digit row, so the flag has to travel
        // along or the way back would be ambiguous.
        bool keypad = false;
        const int qtKey = qtKeyOfVirtualKey(vk, &keypad);
        ASSERT_NE(qtKey, Qt::Key_unknown) << std::hex << vk;
        EXPECT_EQ(virtualKeyOfQtKey(qtKey, keypad), vk) << std::hex << vk;
    }
    // Guards against a loop that passes because it skipped nearly everything.
    EXPECT_GT(keys, 90);
    // Keys no hot key can use.
    EXPECT_EQ(virtualKeyOfQtKey(Qt::Key_Shift, false), 0u);
    EXPECT_EQ(virtualKeyOfQtKey(Qt::Key_MediaPlay, false), 0u);
}

} // namespace
} // namespace zxp::txtenc
