// The tray's clipboard hot keys over a recording desktop: what is grabbed at start-up under the
// policy, and when a pressed key acts (logged in, switched on, the text tool not running).
#include "desktop/hotkeys/HotKeys.h"
#include "desktop/hotkeys/tests/HotKeyFakes.h"
#include "desktop/tray/TrayMenu.h"
#include "desktop/tray/TrayMessages.h"
#include "desktop/tray/tests/TrayTestSupport.h"
#include "platform/desktop/tests/FakePortal.h"
#include "platform/named/NamedObjects.h"
#include "platform/registry/RegistryKey.h"
#include "ui/tray/tests/FakeTrayHost.h"

#include <QTest>

#include <set>

#include <gtest/gtest.h>

#include "testing/Capabilities.h"

namespace zxp::tray {
namespace {

using testing::FakeTrayCalls;
using testing::pump;
using testing::TestSeams;
namespace fakes = hotkeys::fakes;

constexpr std::uint32_t kSerial = 0x1234;
// How long a key that must do nothing is watched: twice the wait before an action starts.
constexpr int kIdleMs = 1000;

void storeHotKeys(bool enabled, std::uint32_t clipboardKey = 0x0343)
{
    hotkeys::HotKeySettings settings;
    settings.setKey(0, 0x0345);       // Ctrl+Alt+E: encrypt the window
    settings.setKey(6, clipboardKey); // Ctrl+Alt+C: encrypt the clipboard
    settings.setEnabled(enabled);
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_CURRENT_USER, hotkeys::kToolsKey), win::ERROR_SUCCESS);
    ASSERT_EQ(key.writeBinary(hotkeys::kSettingsValue, settings.bytes), win::ERROR_SUCCESS);
}

struct Rig
{
    std::vector<std::string> log;
    fakes::FakeDesktop desktop{log};
    fakes::FakeCalls hotKeyCalls{log};
    FakeTrayCalls calls;
    TestSeams seams;
    std::unique_ptr<HiddenDialog> dialog;

    void start(std::uint32_t serial)
    {
        hotKeyCalls.desktop = &desktop;
        HiddenDialogOptions options = seams.options();
        options.desktop = &desktop;
        options.hotKeyCalls = &hotKeyCalls;
        dialog = std::make_unique<HiddenDialog>(calls, serial, false, options);
        dialog->Create();
        pump(); // the start-up actions register the keys
    }
    // Presses the key grabbed for the clipboard's encryption and waits (up to `waitMs`) for its action.
    bool pressActs(int waitMs = 5000)
    {
        int id = 0;
        for (const auto& [grabbed, combination] : desktop.grabs)
            if (combination == 0x0343)
                id = grabbed;
        if (id == 0 || !desktop.onHotKey)
            return false;
        log.clear();
        fakes::setClipboard(QStringLiteral("clip"));
        desktop.onHotKey(id);
        // The action starts half a second after the key, as the keys' own wait says.
        return QTest::qWaitFor([&] { return std::find(log.begin(), log.end(), "encrypt") != log.end(); }, waitMs);
    }
};

TEST(TrayHotKeysTest, ThePolicyBitRegistersNone)
{
    storeHotKeys(true);
    Rig withKeys;
    withKeys.start(kSerial);
    EXPECT_EQ(withKeys.desktop.grabs.size(), 2u);

    Rig forbidden;
    forbidden.calls.policy = kPolicyNoHotKeys;
    forbidden.start(kSerial);
    EXPECT_TRUE(forbidden.desktop.grabs.empty());
    EXPECT_FALSE(forbidden.pressActs(kIdleMs));
}

TEST(TrayHotKeysTest, KeysActOnlyLoggedInSwitchedOnAndWithoutTheTextTool)
{
    storeHotKeys(true);
    {
        Rig rig;
        rig.start(kSerial);
        EXPECT_TRUE(rig.pressActs()) << "logged in and switched on";

        // The text tool holds the keys while it runs: the tray's stay idle.
        platform::NamedMutex tool;
        ASSERT_EQ(tool.create(hotkeys::kTextToolMutex, true), win::ERROR_SUCCESS);
        ASSERT_TRUE(hotkeys::IsTextToolRunning());
        EXPECT_FALSE(rig.pressActs(kIdleMs)) << "while the text tool runs";
        tool.close();
        EXPECT_FALSE(hotkeys::IsTextToolRunning());
        EXPECT_TRUE(rig.pressActs()) << "after the text tool ended";

        // Logged out elsewhere: the keys stay grabbed and do nothing.
        rig.dialog->OnTokenEvent(kSerial, event::LoggedOut);
        pump();
        EXPECT_FALSE(rig.dialog->loggedIn());
        EXPECT_FALSE(rig.desktop.grabs.empty());
        EXPECT_FALSE(rig.pressActs(kIdleMs)) << "logged out";
    }
    {
        Rig loggedOut;
        loggedOut.start(0);
        EXPECT_EQ(loggedOut.desktop.grabs.size(), 2u);
        EXPECT_FALSE(loggedOut.pressActs(kIdleMs)) << "started logged out";
    }
    storeHotKeys(false);
    {
        Rig off;
        off.start(kSerial);
        EXPECT_FALSE(off.pressActs(kIdleMs)) << "switched off";
    }
}

// The combinations the desktop holds for the tray now.
std::set<std::uint32_t> grabbed(const fakes::FakeDesktop& desktop)
{
    std::set<std::uint32_t> out;
    for (const auto& [id, combination] : desktop.grabs)
        out.insert(combination);
    return out;
}

TEST(TrayHotKeysTest, TheTextToolGetsTheKeysAndTheTrayTakesThemBackAndReloadsThem)
{
    storeHotKeys(true);
    Rig rig;
    rig.start(kSerial);
    ASSERT_EQ(grabbed(rig.desktop), (std::set<std::uint32_t>{0x0345, 0x0343}));

    // The tool runs (it holds its named mutex, as the real one does from its start): the tray lets go.
    platform::NamedMutex tool;
    ASSERT_EQ(tool.create(hotkeys::kTextToolMutex, true), win::ERROR_SUCCESS);
    rig.dialog->OnCommand(cmd::OpenTextTool, ui::Notification::Clicked);
    ASSERT_TRUE(rig.calls.called("runTextEncryption"));
    EXPECT_TRUE(rig.desktop.grabs.empty()) << "handed to the text tool";
    // Changed settings while it runs leave the keys with the tool.
    storeHotKeys(true, 0x0344);
    rig.calls.settingsStatus = 0;
    ASSERT_TRUE(rig.dialog->fireTimer(timer::Settings));
    EXPECT_TRUE(rig.desktop.grabs.empty()) << "still the text tool's";
    // A key-file change reloads them all the same (a combination the tool holds is then left out by
    // the desktop), and a key pressed while the tool runs stays the tool's.
    rig.calls.settingsStatus = 1;
    rig.dialog->OnTokenEvent(kSerial, event::Changed);
    ASSERT_TRUE(rig.dialog->fireTimer(timer::Settings));
    EXPECT_EQ(grabbed(rig.desktop), (std::set<std::uint32_t>{0x0345, 0x0344}));
    storeHotKeys(true);
    ASSERT_TRUE(rig.dialog->fireTimer(timer::Settings));
    EXPECT_EQ(grabbed(rig.desktop), (std::set<std::uint32_t>{0x0345, 0x0344})) << "nothing changed since";

    // The tool ends: the next settings round takes the keys back, as they are stored now.
    tool.close();
    ASSERT_TRUE(rig.dialog->fireTimer(timer::Settings));
    EXPECT_EQ(grabbed(rig.desktop), (std::set<std::uint32_t>{0x0345, 0x0343}));
    EXPECT_TRUE(rig.pressActs()) << "the tray's again";

    const struct
    {
        const char* name;
        std::uint32_t key;
        bool settingsChanged;
        bool keyFileChanged;
    } reloads[] = {
        {"a settings change", 0x0346, true, false},
        {"token event 5", 0x0347, false, true},
        {"nothing changed", 0x0348, false, false},
    };
    std::uint32_t expected = 0x0343;
    for (const auto& r : reloads) {
        SCOPED_TRACE(r.name);
        storeHotKeys(true, r.key);
        rig.calls.settingsStatus = r.settingsChanged ? 0 : 1;
        if (r.keyFileChanged)
            rig.dialog->OnTokenEvent(kSerial, event::Changed);
        ASSERT_TRUE(rig.dialog->fireTimer(timer::Settings));
        if (r.settingsChanged || r.keyFileChanged)
            expected = r.key;
        EXPECT_EQ(grabbed(rig.desktop), (std::set<std::uint32_t>{0x0345, expected}));
    }
    EXPECT_FALSE(rig.pressActs(kIdleMs)) << "Ctrl+Alt+C is no longer one of them";
}

// A Wayland session: the keys go to the desktop's global-shortcuts portal where it has one.
class WaylandSession
{
public:
    WaylandSession() : m_before(qgetenv("WAYLAND_DISPLAY")) { qputenv("WAYLAND_DISPLAY", "wayland-test"); }
    ~WaylandSession()
    {
        if (m_before.isNull())
            qunsetenv("WAYLAND_DISPLAY");
        else
            qputenv("WAYLAND_DISPLAY", m_before);
    }

private:
    QByteArray m_before;
};

TEST(TrayHotKeysTest, OnWaylandTheClipboardKeysGoThroughThePortalWhereTheDesktopHasOne)
{
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ui::tray::testing::PrivateBus bus;
    ASSERT_TRUE(bus.start()) << "dbus-daemon starts here, but the test's own bus did not";
    storeHotKeys(true);
    WaylandSession wayland;
    std::vector<std::string> log;
    fakes::FakeCalls hotKeyCalls(log);
    const auto start = [&](FakeTrayCalls& calls, TestSeams& seams, const QString& name) {
        HiddenDialogOptions options = seams.options();
        options.bus = bus.connect(name);
        options.hotKeyCalls = &hotKeyCalls;
        auto dialog = std::make_unique<HiddenDialog>(calls, kSerial, false, options);
        dialog->Create();
        pump();
        return dialog;
    };
    const auto said = [](const FakeTrayCalls& calls, std::u16string_view words) {
        return std::any_of(calls.logged.begin(), calls.logged.end(),
                           [&](const std::u16string& line) { return line.find(words) != std::u16string::npos; });
    };
    {
        // Without a portal: none of the keys, and the log says why.
        FakeTrayCalls calls;
        TestSeams seams;
        auto dialog = start(calls, seams, QStringLiteral("tray-without"));
        EXPECT_TRUE(said(calls, u"offers no global shortcuts portal"));
    }
    platform::desktop::testing::FakePortal portal(bus.connect(QStringLiteral("portal")));
    ASSERT_TRUE(portal.start());
    {
        // The policy bit: nothing reaches the portal.
        FakeTrayCalls calls;
        calls.policy = kPolicyNoHotKeys;
        TestSeams seams;
        auto dialog = start(calls, seams, QStringLiteral("tray-forbidden"));
        ui::tray::testing::FakeTrayHost::waitFor([] { return false; }, 300);
        EXPECT_TRUE(portal.sessions.empty());
    }
    FakeTrayCalls calls;
    TestSeams seams;
    auto dialog = start(calls, seams, QStringLiteral("tray"));
    ASSERT_TRUE(ui::tray::testing::FakeTrayHost::waitFor([&] { return said(calls, u"the desktop bound"); }));
    ASSERT_EQ(portal.bound().size(), 1u) << "only the clipboard key of the two";
    EXPECT_EQ(portal.bound()[0].id, QStringLiteral("ZXPFE_ZXPTOOLS_HOTKEYENCRYPTCLIPBOARD"));
    EXPECT_EQ(portal.bound()[0].trigger, QStringLiteral("CTRL+ALT+c"));

    // Pressed while logged in it acts; after a logout it does not.
    const auto press = [&](int waitMs) {
        log.clear();
        fakes::setClipboard(QStringLiteral("clip"));
        portal.activate(portal.sessions.back().first, QStringLiteral("ZXPFE_ZXPTOOLS_HOTKEYENCRYPTCLIPBOARD"));
        return QTest::qWaitFor([&] { return std::find(log.begin(), log.end(), "encrypt") != log.end(); }, waitMs);
    };
    EXPECT_TRUE(press(5000));
    dialog->OnTokenEvent(kSerial, event::LoggedOut);
    pump();
    EXPECT_FALSE(press(kIdleMs));
}

} // namespace
} // namespace zxp::tray
