#include "disk/preboot/manager/tests/ManagerFixture.h"

#include <algorithm>

namespace zxp::boot {
namespace {

// A password set on a United Kingdom keyboard, typed on firmware that reports US characters: the
// map F2 selects decides which characters the typed keys become.
class KeyboardLoginTest : public ManagerFixture
{};

TEST_F(KeyboardLoginTest, TheSelectedMapTurnsTheTypedKeysIntoThePassword)
{
    ASSERT_TRUE(makeImage());
    std::string error;
    ASSERT_TRUE(testing::AddUser(m_image, 1, "typist", "Pass@2026", 0, 255, &error)) << error;
    // The keybd file holds no maps: firmware below 2.30 offers the built-in US, United Kingdom and
    // BIOS maps, newer firmware BIOS alone.
    const struct
    {
        std::uint32_t revision;
        int f2Presses;
        const char16_t* typed;
        bool unlocks;
        std::uint8_t storedSelection;
    } cases[] = {
        {0x2001D, 0, u"Pass@2026", true, 0},
        // On the UK layout '@' is shift and the key US firmware reports as '"'.
        {0x2001D, 1, u"Pass\"2026", true, 1},
        {0x2001D, 1, u"Pass@2026", false, 0},
        {0x2001D, 2, u"Pass@2026", true, 2},
        {0x2001D, 3, u"Pass\"2026", false, 0}, // back round to US
        {0x2001E, 1, u"Pass\"2026", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.f2Presses) + " F2 on revision " + std::to_string(c.revision));
        // Each start begins on the map the file selects: the first.
        std::vector<std::uint8_t> keybd = m_image.ReadSector(m_image.FileLba("keybd"));
        keybd[6] = 0;
        m_image.WriteSector(m_image.FileLba("keybd"), keybd);
        boot();
        m_firmware->SetFirmwareRevision(c.revision);
        m_firmware->TypeText(u"1typist\r");
        for (int i = 0; i < c.f2Presses; ++i)
            m_firmware->QueueKeys({InputKey{kScanF2, 0, 0}});
        m_firmware->TypeText(std::u16string(c.typed) + u"\r");
        run();
        EXPECT_EQ(m_firmware->StartedImages().size(), c.unlocks ? 1u : 0u) << screenText();
        // The choice goes back to the keyboard file with the boot, and only then.
        EXPECT_EQ(m_image.ReadSector(m_image.FileLba("keybd"))[6], c.storedSelection);
    }
}

TEST_F(KeyboardLoginTest, TheBottomRowNamesTheMapAndF2OnTheMenuSwitchesIt)
{
    ASSERT_TRUE(makeImage());
    boot();
    m_firmware->SetFirmwareRevision(0x2001D);
    m_firmware->QueueKeys({InputKey{kScanF2, 0, 0}});
    run();
    const std::u16string& shown = m_firmware->Output();
    EXPECT_NE(shown.find(u"\uE002\uE000\uE001 US"), std::u16string::npos);
    EXPECT_NE(shown.find(u"\uE002\uE000\uE001 United Kingdom"), std::u16string::npos);
    EXPECT_EQ(m_state->keyboard.table.selected, 1u);
}

// AltGr reaches the map only as the firmware's shift state, which only the text input extension
// reports: with it, AltGr and the key US firmware calls "4" give the United Kingdom map's euro sign.
// Without it the key is a plain "4", and even new firmware falls back to the partial support, whose
// built-in maps stand in for the empty keyboard file.
TEST_F(KeyboardLoginTest, AltGrNeedsTheTextInputExtensionAndNewFirmwareWithoutItGetsTheBuiltInMaps)
{
    ASSERT_TRUE(makeImage());
    std::string error;
    ASSERT_TRUE(testing::AddUser(m_image, 1, "typist", "Pass\u20AC2026", 0, 255, &error)) << error;
    constexpr std::uint32_t kRightAlt = 0x80000000u | 0x10;
    const struct
    {
        std::uint32_t revision;
        bool extension;
        bool unlocks;
    } cases[] = {
        {0x2001D, true, true},
        {0x2001D, false, false},
        {0x2001E, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.revision) + (c.extension ? " with" : " without") + " the extension");
        std::vector<std::uint8_t> keybd = m_image.ReadSector(m_image.FileLba("keybd"));
        keybd[6] = 0;
        m_image.WriteSector(m_image.FileLba("keybd"), keybd);
        boot();
        m_firmware->SetFirmwareRevision(c.revision);
        m_firmware->SetTextInputEx(c.extension);
        m_firmware->TypeText(u"1typist\r");
        m_firmware->QueueKeys({InputKey{kScanF2, 0, 0}});
        m_firmware->TypeText(u"Pass");
        m_firmware->QueueKeys({InputKey{0, u'4', kRightAlt}});
        m_firmware->TypeText(u"2026\r");
        run();
        EXPECT_EQ(m_firmware->StartedImages().size(), c.unlocks ? 1u : 0u) << screenText();
        // Both revisions offer the built-in maps without the extension: F2 reached "United Kingdom".
        EXPECT_NE(m_firmware->Output().find(u"\uE002\uE000\uE001 United Kingdom"), std::u16string::npos);
        const auto& trace = m_firmware->TraceLines();
        EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                                [](const std::string& line) {
                                    return line.find("No support for EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL") !=
                                           std::string::npos;
                                }),
                  c.extension ? 0 : 1);
    }
}

// With the text input extension open F2 is the firmware's key notification: the map switches as
// the key comes in, on the menu or in the middle of a password, once per press (the key the
// editor or the menu reads afterwards changes nothing more, nor does Ctrl+L then); the
// notification ends before the system's loader starts. Without the extension both keys switch
// where they are read.
TEST_F(KeyboardLoginTest, F2SwitchesThroughTheKeyNotificationWhereTheFirmwareHasOne)
{
    ASSERT_TRUE(makeImage());
    std::string error;
    ASSERT_TRUE(testing::AddUser(m_image, 1, "typist", "Pass@2026", 0, 255, &error)) << error;
    const InputKey f2{kScanF2, 0, 0}, ctrlL{0, 12, 0};
    const struct
    {
        const char* name;
        bool extension;
        std::vector<InputKey> menuKeys;
        std::vector<InputKey> passwordKeys; // after "Pass"
        const char16_t* rest;
        std::uint32_t selected;
        int notifications;
    } cases[] = {
        {"F2 in the password, notified", true, {}, {f2}, u"\"2026\r", 1, 1},
        {"F2 on the menu, notified", true, {f2}, {}, u"\"2026\r", 1, 1},
        {"F2 twice, notified", true, {f2}, {f2}, u"@2026\r", 2, 2},
        {"Ctrl+L beside the notification", true, {}, {ctrlL}, u"@2026\r", 0, 0},
        {"F2 read without the extension", false, {}, {f2}, u"\"2026\r", 1, 0},
        {"Ctrl+L read without the extension", false, {ctrlL}, {}, u"\"2026\r", 1, 0},
    };
    struct Seen
    {
        host::HostFirmware* firmware;
        bool registeredAtStart;
    } seen{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> keybd = m_image.ReadSector(m_image.FileLba("keybd"));
        keybd[6] = 0;
        m_image.WriteSector(m_image.FileLba("keybd"), keybd);
        boot();
        // Below 2.30 the built-in US, United Kingdom and BIOS maps stand in for the empty file.
        m_firmware->SetFirmwareRevision(0x2001D);
        m_firmware->SetTextInputEx(c.extension);
        seen = Seen{m_firmware.get(), true};
        m_firmware->SetStartHook(
            [](void* context) {
                auto* s = static_cast<Seen*>(context);
                s->registeredAtStart = s->firmware->KeyNotifyScanCode().has_value();
            },
            &seen);
        m_firmware->QueueKeys(c.menuKeys);
        m_firmware->TypeText(u"1typist\rPass");
        m_firmware->QueueKeys(c.passwordKeys);
        m_firmware->TypeText(c.rest);
        run();
        ASSERT_EQ(m_firmware->StartedImages().size(), 1u) << screenText();
        EXPECT_EQ(m_state->keyboard.table.selected, c.selected);
        EXPECT_EQ(m_image.ReadSector(m_image.FileLba("keybd"))[6], c.selected);
        EXPECT_EQ(m_firmware->KeyNotifications(), c.notifications);
        EXPECT_FALSE(seen.registeredAtStart);
        if (c.notifications > 0) {
            // The indicator the notification drew is on the screen.
            const char16_t* name = c.selected == 1 ? u"\uE002\uE000\uE001 United Kingdom" : u"\uE002\uE000\uE001 BIOS";
            EXPECT_NE(m_firmware->Output().find(name), std::u16string::npos);
        }
    }
}

} // namespace
} // namespace zxp::boot
