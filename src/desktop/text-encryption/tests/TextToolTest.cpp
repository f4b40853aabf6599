// The tool's start-up and main dialog offscreen: refusals, one copy per session, the buttons over
// a recording desktop and recording libraries, the hot keys' registration and the window place.
#include "desktop/hotkeys/HotKeyRules.h"
#include "desktop/hotkeys/tests/HotKeyFakes.h"
#include "desktop/text-encryption/TextToolProgram.h"
#include "desktop/text-encryption/tests/FakeTxtEncCalls.h"
#include "platform/desktop/PortalShortcuts.h"
#include "platform/desktop/tests/FakePortal.h"
#include "platform/registry/RegistryKey.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/tray/tests/FakeTrayHost.h"

#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "testing/Capabilities.h"

namespace zxp::txtenc {
namespace {

using namespace hotkeys::fakes;
using fakes::FakeTxtEncCalls;
using Steps = std::vector<std::string>;

void deleteValue(const char16_t* name)
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, hotkeys::kToolsKey, win::KEY_ALL_ACCESS) == win::ERROR_SUCCESS)
        (void)key.deleteValue(name);
}

// Takes the type as given, so a test can store a value of the wrong kind.
void writeValue(const char16_t* name, std::uint32_t type, const std::vector<std::uint8_t>& bytes)
{
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_CURRENT_USER, hotkeys::kToolsKey), win::ERROR_SUCCESS);
    ASSERT_EQ(key.writeValue(name, type, bytes), win::ERROR_SUCCESS);
}

// Joins a fake desktop, fake hot-key calls and a fake front-end library. The first two write their
// steps to one log, so a test can check the order across both.
class TextToolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        hotKeyCalls.desktop = &desktop;
        desktop.front = kOwnDialog;
        deleteValue(hotkeys::kSettingsValue);
        // Each dialog stores its place when it is destroyed, so the value would carry over from
        // test to test.
        deleteValue(kWindowPosValue);
        setClipboard(QStringLiteral("what the user copied"));
    }

    ToolOptions options(bool withDesktop = true)
    {
        ToolOptions o;
        o.calls = &calls;
        o.hotKeyCalls = &hotKeyCalls;
        o.desktop = withDesktop ? &desktop : nullptr;
        o.focusWaitMs = 300;
        return o;
    }

    // Keys of entries 0, 1 and 6, switched on or off.
    static void storeKeys(bool enabled)
    {
        // Ctrl+Alt with E, D and C in the record's bits; three keys, so three grabs when switched
        // on.
        hotkeys::HotKeySettings s;
        s.setKey(0, 0x0345);
        s.setKey(1, 0x0344);
        s.setKey(6, 0x0343);
        s.setEnabled(enabled);
        ASSERT_TRUE(hotkeys::WriteHotKeySettings(s));
    }

    // Clicks a page's button and waits until its action ended.
    void clickAndWait(TextToolDialog& dialog, int page, int id)
    {
        // The count is taken before the click, so an action that ends inside the click counts as
        // well. Clearing the log just before the click leaves this action's steps alone in it.
        const int before = ended;
        dialog.onActionEnded = [this] { ++ended; };
        log.clear();
        ASSERT_TRUE(ui::testing::clickControl(dialog.page(page), id));
        EXPECT_TRUE(QTest::qWaitFor([&] { return ended > before; }, 5000));
    }

    // Stays ahead of the two fakes that take a reference to it when they are built: members are
    // built in the order they are declared.
    std::vector<std::string> log;
    FakeDesktop desktop{log};
    FakeCalls hotKeyCalls{log};
    FakeTxtEncCalls calls;
    int ended = 0;
};

// Walks four ways a start is refused, then one that must get through. The refusals differ in how
// they speak: a failed status goes to the library's error report, a plain no goes to a message
// box.
TEST_F(TextToolTest, StartUpRefusesWithoutLoginOrWhenPolicyForbids)
{
    struct Case
    {
        const char* what;
        std::uint32_t loginStatus;
        bool loggedIn;
        std::uint32_t policyStatus;
        std::uint32_t policyFlags;
        std::u16string report; // an error report with this text, else a message box
        QString box;
    };
    // The first row says logged in although the status failed, so it also shows that the status is
    // judged before the flag.
    const Case cases[] = {
        {"login unknown", 0xC0000022, true, 0, 0, u"Unable to determine current logged in state", {}},
        {"not logged in", 0, false, 0, 0, {}, "You are not logged into Zentrox+. Please log in and try again."},
        {"policy unknown", 0, true, 0xC01C0005, 0, u"Unable to determine current Key-File policies", {}},
        {"policy forbids", 0, true, 0, 0x10, {}, "Policy prevents running the Text Encryption Tools."},
    };
    for (const Case& c : cases) {
        // Assigning keeps the object's address, which options() hands out, and drops the reports
        // of the case before.
        calls = {};
        calls.loginStatus = c.loginStatus;
        calls.loggedIn = c.loggedIn;
        calls.policyStatus = c.policyStatus;
        calls.policyFlags = c.policyFlags;
        ui::ScriptedPrompts prompts;
        TextToolProgram program(options());
        // Should the dialog come up after all, it is ended at once; otherwise run() would block
        // the test.
        program.onDialogShown = [&](TextToolDialog& d) {
            ADD_FAILURE() << "the dialog came up: " << c.what;
            d.EndDialog(ui::IDCANCEL);
        };
        EXPECT_EQ(program.run(), 0);
        // Asked while the program object still lives, since its destructor would close a mutex and
        // hide one made too early.
        EXPECT_FALSE(hotkeys::IsTextToolRunning()) << c.what << ": the mutex is never made";
        if (!c.report.empty()) {
            ASSERT_EQ(calls.reports.size(), 1u) << c.what;
            EXPECT_EQ(calls.reports[0].text, c.report) << c.what;
            EXPECT_TRUE(prompts.shown().empty()) << c.what;
        } else {
            ASSERT_EQ(prompts.shown().size(), 1u) << c.what;
            EXPECT_EQ(prompts.shown()[0].text, c.box);
            EXPECT_EQ(prompts.shown()[0].caption, "Zentrox+");
            EXPECT_EQ(prompts.shown()[0].icon(), ui::MB_ICONERROR);
            EXPECT_TRUE(calls.reports.empty()) << c.what;
        }
    }
    // A policy answer that is only a warning does not stop the tool.
    calls = {};
    // The top bit is clear, so the value is positive as a signed number and passes, where
    // 0xC01C0005 above did not.
    calls.policyStatus = 0x401C0001;
    TextToolProgram program(options());
    bool shown = false;
    program.onDialogShown = [&](TextToolDialog& d) {
        shown = true;
        d.EndDialog(ui::IDCANCEL);
    };
    EXPECT_EQ(program.run(), 0);
    EXPECT_TRUE(shown);
}

// The second program starts inside the first one's modal loop, while the first holds the mutex. It
// has to end with 0 and without a prompt or a dialog of its own.
TEST_F(TextToolTest, ASecondStartBringsTheRunningDialogForwardAndEndsSilently)
{
    ui::ScriptedPrompts prompts;
    TextToolProgram first(options());
    bool checked = false;
    first.onDialogShown = [&](TextToolDialog& dialog) {
        EXPECT_TRUE(hotkeys::IsTextToolRunning());
        EXPECT_TRUE(dialog.testAttribute(Qt::WA_WState_Visible));
        EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
        TextToolProgram second(options());
        second.onDialogShown = [](TextToolDialog& d) {
            ADD_FAILURE() << "a second dialog came up";
            d.EndDialog(ui::IDCANCEL);
        };
        EXPECT_EQ(second.run(), 0);
        // The request comes as a posted message, so events must run before the first dialog can
        // count it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.forwardRequests() == 1; }, 5000));
        checked = true;
        dialog.EndDialog(ui::IDCANCEL);
    };
    EXPECT_EQ(first.run(), 0);
    EXPECT_TRUE(checked);
    EXPECT_TRUE(prompts.shown().empty());
}

// The poll timer, fired by hand here, notes which window is in front. Another program's window is
// remembered, and the tool's own window does not replace it, so the buttons still know their
// target after the user has clicked into the tool.
TEST_F(TextToolTest, WindowButtonsActOnTheLastWindowOfAnotherProgram)
{
    ui::ScriptedPrompts prompts;
    TextToolDialog dialog(options());
    ASSERT_TRUE(dialog.Create());
    // Only the tool has been in front so far: there is nothing to act on.
    ASSERT_TRUE(dialog.fireTimer(kPollTimer));
    ASSERT_TRUE(ui::testing::clickControl(dialog.page(0), 1001));
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text,
              "Could not find previous window. Please select the window containing your text and try again.");
    EXPECT_EQ(prompts.shown()[0].caption, "Error");
    EXPECT_TRUE(log.empty());

    desktop.front = kTarget;
    dialog.fireTimer(kPollTimer);
    desktop.front = kOwnDialog; // the user clicks into the tool
    dialog.fireTimer(kPollTimer);
    EXPECT_EQ(dialog.previousWindow(), kTarget);

    desktop.windowText = QStringLiteral("ARMOURED(secret)");
    clickAndWait(dialog, 0, 1002);
    // The clear comes before the copy, so that text found afterwards comes from the target and not
    // from the user's earlier copy. The paste waits until the decryption is done and closed by
    // uninit.
    EXPECT_EQ(log, (Steps{"activate 1", "clear", "ctrl+A", "ctrl+C", "init", "decrypt 0", "uninit", "ctrl+V",
                          "activate 1", "activate 0"}));
    EXPECT_EQ(desktop.pasted, QStringLiteral("plain text"));
    // The decrypted text left the clipboard once the window had taken it.
    EXPECT_EQ(clipboardText(), QStringLiteral("what the user copied"));

    desktop.front = kOwnDialog;
    clickAndWait(dialog, 1, 1020);
    // The selection page sends no ctrl+A, which would widen the selection, and this button pastes
    // nothing back.
    EXPECT_EQ(log, (Steps{"activate 1", "clear", "ctrl+C", "init", "decrypt 8", "uninit", "activate 0"}));
    EXPECT_EQ(prompts.shown().size(), 1u);
    dialog.DestroyWindow();
}

// Covers a target that is known but stays behind. The log must show no clear, copy or paste: keys
// sent now would go to the program in front.
TEST_F(TextToolTest, AWindowThatDoesNotComeForwardIsNeitherCopiedNorPasted)
{
    ui::ScriptedPrompts prompts;
    TextToolDialog dialog(options());
    ASSERT_TRUE(dialog.Create());
    desktop.front = kTarget;
    dialog.fireTimer(kPollTimer);
    // Another program holds the front and the desktop does not hand it over.
    desktop.front = kOther;
    log.clear();
    ASSERT_TRUE(ui::testing::clickControl(dialog.page(1), 1022));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompts.shown().empty(); }, 5000));
    EXPECT_EQ(prompts.shown()[0].text, "Could not set focus to the previous window. The text to be encrypted could "
                                       "not be copied from this window.");
    EXPECT_EQ(log, (Steps{"activate 1", "activate 0"}));
    EXPECT_EQ(clipboardText(), QStringLiteral("what the user copied"));
    dialog.DestroyWindow();
}

TEST_F(TextToolTest, ClipboardButtonsReportOnTheirPageAndNeedNoDesktop)
{
    for (const bool withDesktop : {true, false}) {
        ui::ScriptedPrompts prompts;
        TextToolDialog dialog(options(withDesktop));
        ASSERT_TRUE(dialog.Create());
        // A failing encryption: uninit must still follow, and before the report.
        hotKeyCalls.result = 0xC0000005;
        clickAndWait(dialog, 2, 1017);
        EXPECT_EQ(log, (Steps{"init", "encrypt", "uninit",
                              "report 12 There was an error attempting to encrypt the clipboard."}))
            << withDesktop;
        // Owned by the page and not by the whole dialog, unlike the registration report in the
        // next test.
        EXPECT_EQ(hotKeyCalls.reportOwner, ui::toHandle(dialog.page(2)));
        hotKeyCalls.result = 0;
        clickAndWait(dialog, 2, 1019);
        EXPECT_EQ(log, (Steps{"init", "decrypt 8", "uninit"}));

        // Without a desktop that types, the window and selection pages say what they need.
        for (const int page : {0, 1}) {
            EXPECT_EQ(dialog.page(page)->isItemEnabled(page == 0 ? 1001 : 1022), withDesktop);
            EXPECT_EQ(dialog.page(page)->itemText(1025).contains(QStringLiteral("X11")), !withDesktop);
        }
        EXPECT_TRUE(prompts.shown().empty());
        dialog.DestroyWindow();
    }
}

// Keys are grabbed when the dialog is made, unless the switch is off, and let go when it is
// destroyed. Two of the three keys are taken here: the third must still be grabbed, and the two
// failures make one report.
TEST_F(TextToolTest, HotKeysRegisterWhenSwitchedOnAndATakenKeyIsReportedOnce)
{
    storeKeys(false);
    {
        TextToolDialog dialog(options());
        ASSERT_TRUE(dialog.Create());
        EXPECT_TRUE(desktop.grabs.empty());
        EXPECT_TRUE(calls.reports.empty());
        dialog.DestroyWindow();
    }
    storeKeys(true);
    desktop.taken = {0x0344, 0x0345};
    TextToolDialog dialog(options());
    ASSERT_TRUE(dialog.Create());
    EXPECT_EQ(desktop.grabs.size(), 1u);
    ASSERT_EQ(calls.reports.size(), 1u);
    EXPECT_TRUE(calls.reports[0].context);
    EXPECT_EQ(calls.reports[0].status, platform::desktop::ERROR_HOTKEY_ALREADY_REGISTERED);
    EXPECT_EQ(calls.reports[0].text, u"attempting to register one or more hotkeys");
    EXPECT_EQ(calls.reports[0].owner, ui::toHandle(&dialog));

    // The key that did register acts on the clipboard.
    const int before = ended;
    dialog.onActionEnded = [this] { ++ended; };
    log.clear();
    ASSERT_TRUE(desktop.onHotKey);
    // Entry 6 is the one whose key, 0x0343, was not taken; the handler finds the action by the
    // entry's atom.
    desktop.onHotKey(dialog.hotKeys().entries()[6].atom);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended > before; }, 5000));
    EXPECT_EQ(log, (Steps{"init", "encrypt", "uninit"}));
    dialog.DestroyWindow();
    EXPECT_TRUE(desktop.grabs.empty());
}

// The portal binds global keys but does not type into windows. Keys 0, 1 and 6 are switched on,
// yet just the clipboard's is bound, and leaving the other two out is no failure to report.
TEST_F(TextToolTest, OnAWaylandDesktopWithThePortalOnlyTheClipboardActs)
{
    // The fake portal answers on a bus of the test's own, so a bus daemon is needed but no Wayland
    // session.
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ui::tray::testing::PrivateBus bus;
    ASSERT_TRUE(bus.start()) << "dbus-daemon starts here, but the test's own bus did not";
    platform::desktop::testing::FakePortal portal(bus.connect(QStringLiteral("portal")));
    ASSERT_TRUE(portal.start());
    auto shortcuts = platform::desktop::PortalShortcuts::create(bus.connect(QStringLiteral("tool")));
    ASSERT_NE(shortcuts, nullptr);
    storeKeys(true);
    ToolOptions o = options();
    o.desktop = shortcuts.get();
    // Declared after shortcuts, whose raw pointer its options hold, so it is destroyed first if
    // the test ends early.
    TextToolDialog dialog(o);
    ASSERT_TRUE(dialog.Create());
    // The window and selection pages say what they need; only the clipboard key is bound.
    for (const int page : {0, 1}) {
        EXPECT_FALSE(dialog.page(page)->isItemEnabled(page == 0 ? 1001 : 1022));
        EXPECT_TRUE(dialog.page(page)->itemText(1025).contains(QStringLiteral("X11")));
    }
    ASSERT_TRUE(ui::tray::testing::FakeTrayHost::waitFor([&] { return !portal.bound().empty(); }));
    ASSERT_EQ(portal.bound().size(), 1u);
    EXPECT_EQ(portal.bound()[0].id, QStringLiteral("ZXPFE_ZXPTOOLS_HOTKEYENCRYPTCLIPBOARD"));
    EXPECT_TRUE(calls.reports.empty());

    const int before = ended;
    dialog.onActionEnded = [this] { ++ended; };
    log.clear();
    portal.activate(shortcuts->session(), QStringLiteral("ZXPFE_ZXPTOOLS_HOTKEYENCRYPTCLIPBOARD"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended > before; }, 5000));
    EXPECT_EQ(log, (Steps{"init", "encrypt", "uninit"}));
    dialog.DestroyWindow();
}

// Opening the settings releases the keys, and leaving them must take the keys back, whether by the
// button, by Escape or by closing the window.
TEST_F(TextToolTest, TheSettingsDialogHoldsTheKeysBackHoweverItIsLeft)
{
    storeKeys(true);
    enum class Way
    {
        Close,
        Escape,
        CloseBox
    };
    for (const Way way : {Way::Close, Way::Escape, Way::CloseBox}) {
        TextToolDialog dialog(options());
        ASSERT_TRUE(dialog.Create());
        ASSERT_EQ(desktop.grabs.size(), 3u);
        bool seen = false;
        // Runs while the settings dialog is open and has to close it: the click that opened it
        // returns only afterwards.
        dialog.onSettingsShown = [&](SettingsDialog& settings) {
            seen = true;
            EXPECT_TRUE(desktop.grabs.empty()) << "no key works while the settings are open";
            switch (way) {
            case Way::Close:
                ui::testing::clickControl(&settings, ui::IDOK);
                break;
            case Way::Escape:
                QTest::keyClick(&settings, Qt::Key_Escape);
                break;
            case Way::CloseBox:
                settings.close();
                break;
            }
        };
        ASSERT_TRUE(ui::testing::clickControl(&dialog, IDC_SETTINGS));
        EXPECT_TRUE(seen);
        EXPECT_EQ(desktop.grabs.size(), 3u) << static_cast<int>(way);
        dialog.DestroyWindow();
    }
}

// A stored place counts if it is binary and exactly 16 bytes long. The refused cases keep the same
// leading bytes, so nothing but type or length can be the reason. Whatever was stored, destroying
// the dialog writes a well-formed place again.
TEST_F(TextToolTest, TheWindowPlaceIsTakenOnlyFromFourNumbersAndKept)
{
    // Four 32-bit numbers, low byte first: 40, 50, 0x012C = 300 and 0x01F4 = 500 for left, top,
    // right and bottom.
    std::vector<std::uint8_t> place(16, 0);
    place[0] = 40;
    place[4] = 50;
    place[8] = 0x2C;
    place[9] = 1;
    place[12] = 0xF4;
    place[13] = 1;
    struct Case
    {
        const char* what;
        std::uint32_t type;
        std::size_t size;
        bool honoured;
    };
    const Case cases[] = {
        {"four numbers", win::REG_BINARY, 16, true},
        {"too short", win::REG_BINARY, 12, false},
        {"too long", win::REG_BINARY, 20, false},
        {"not binary", win::REG_SZ, 16, false},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> value = place;
        value.resize(c.size);
        writeValue(kWindowPosValue, c.type, value);
        TextToolDialog dialog(options(false));
        ASSERT_TRUE(dialog.Create());
        EXPECT_EQ(dialog.pos() == QPoint(40, 50), c.honoured) << c.what;
        dialog.move(70, 80);
        dialog.DestroyWindow();

        platform::RegistryKey key;
        ASSERT_EQ(key.open(win::HKEY_CURRENT_USER, hotkeys::kToolsKey), win::ERROR_SUCCESS);
        win::DWORD type = 0;
        std::vector<std::uint8_t> written;
        ASSERT_EQ(key.readValue(kWindowPosValue, type, written), win::ERROR_SUCCESS);
        EXPECT_EQ(type, win::REG_BINARY);
        ASSERT_EQ(written.size(), 16u);
        EXPECT_EQ(written[0], 70);
        EXPECT_EQ(written[4], 80);
        // The two low bytes make the number, which must lie beyond the new left edge at 70.
        EXPECT_GT(written[8] | written[9] << 8, 70) << "right edge";
    }
}

} // namespace
} // namespace zxp::txtenc
