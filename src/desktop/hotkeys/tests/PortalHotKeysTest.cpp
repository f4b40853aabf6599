// The keys through a Wayland desktop's global-shortcuts portal: a portal of the test's own on a
// private session bus binds what the program asks for and presses it.
#include "desktop/hotkeys/HotKeys.h"
#include "desktop/hotkeys/tests/HotKeyFakes.h"
#include "platform/desktop/PortalShortcuts.h"
#include "platform/desktop/VirtualKeys.h"
#include "platform/desktop/tests/FakePortal.h"
#include "ui/tray/tests/FakeTrayHost.h"

#include <gtest/gtest.h>

#include "testing/Capabilities.h"

#include <algorithm>

namespace zxp::hotkeys {
namespace {

using platform::desktop::PortalShortcuts;
using platform::desktop::testing::FakePortal;
using ui::tray::testing::FakeTrayHost;
using ui::tray::testing::PrivateBus;

// Turns each bound shortcut into "id trigger" followed by + when it has a description and - when
// it has none. Sorting makes the comparison independent of the order in which the keys were bound.
std::vector<std::string> describe(std::vector<FakePortal::Bound> bound)
{
    std::vector<std::string> out;
    for (const auto& b : bound)
        out.push_back(b.id.toStdString() + " " + b.trigger.toStdString() + (b.description.isEmpty() ? " -" : " +"));
    std::sort(out.begin(), out.end());
    return out;
}

// Follows one ClipboardHotKeys object through binding, a press, new settings and a refusal. The
// library calls are fakes, but the requests travel over a real bus, so each outcome arrives later
// and has to be waited for.
TEST(PortalHotKeysTest, OnlyTheClipboardKeysAreBoundAndAPressRunsTheirAction)
{
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    PrivateBus bus;
    ASSERT_TRUE(bus.start()) << "dbus-daemon starts here, but the test's own bus did not";
    EXPECT_EQ(PortalShortcuts::create(bus.connect(QStringLiteral("before"))), nullptr) << "no portal on the bus yet";
    FakePortal portal(bus.connect(QStringLiteral("portal")));
    ASSERT_TRUE(portal.start());
    auto desktop = PortalShortcuts::create(bus.connect(QStringLiteral("client")));
    ASSERT_NE(desktop, nullptr);
    // Entries 0 to 5 need keystrokes sent to a window, which this desktop cannot do; that leaves
    // only the clipboard entries 6, 7 and 8 to offer.
    EXPECT_FALSE(desktop->typesIntoWindows());
    std::vector<std::pair<bool, QString>> results;
    // Collects every answer to a binding request. The waits below go by the number of entries, one
    // for each RegisterHotKeys call.
    desktop->onBound = [&](bool bound, const QString& note) { results.emplace_back(bound, note); };

    std::vector<std::string> log;
    fakes::FakeCalls calls(log);
    std::array<std::u16string, kHotKeyCount> texts;
    ClipboardHotKeys keys(calls, *desktop, texts, nullptr);
    int ended = 0;
    keys.onActionEnded = [&] { ++ended; };
    desktop->onHotKey = [&](int id) { keys.OnClipboardHotKey(id); };
    HotKeySettings settings;
    settings.setKey(0, 0x0345); // Ctrl+Alt+E on the window: needs typing, not offered
    settings.setKey(6, 0x0343); // Ctrl+Alt+C
    settings.setKey(7, 0x0644); // Ctrl+Shift+D
    settings.setKey(8, 0x0170); // Alt+F1
    settings.setEnabled(true);
    keys.LoadHotKeyTable(settings);
    // Success here means only that the request went out. Whether the desktop accepted the keys
    // comes through onBound, and an entry that is not offered does not count as an error.
    EXPECT_EQ(keys.RegisterHotKeys(), win::ERROR_SUCCESS);
    EXPECT_FALSE(keys.entries()[0].registered);
    for (int i : {6, 7, 8})
        EXPECT_TRUE(keys.entries()[static_cast<std::size_t>(i)].registered) << i;

    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return !results.empty(); }));
    EXPECT_EQ(results.front(), std::make_pair(true, QString()));
    ASSERT_EQ(portal.sessions.size(), 1u) << "the whole table is bound at once";
    // The record's high byte becomes the modifier names: 0x0644 has Ctrl 2 and Shift 4 with key
    // 0x44, which gives CTRL+SHIFT+d.
    EXPECT_EQ(describe(portal.bound()),
              (std::vector<std::string>{"ZXPFE_ZXPTOOLS_HOTKEYDECRYPTCLIPBOARD CTRL+SHIFT+d +",
                                        "ZXPFE_ZXPTOOLS_HOTKEYENCRYPTCLIPBOARD CTRL+ALT+c +",
                                        "ZXPFE_ZXPTOOLS_HOTKEYSHOWCLIPINVIEWER ALT+F1 +"}));
    // Kept so that the test can later check that this session was closed and that a press in it is
    // ignored.
    const QString session = desktop->session();
    EXPECT_EQ(session, portal.sessions[0].first);

    // The desktop presses the encrypt key: the clipboard action runs.
    fakes::setClipboard(QStringLiteral("secret"));
    portal.activate(session, QStringLiteral("ZXPFE_ZXPTOOLS_HOTKEYENCRYPTCLIPBOARD"));
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return ended == 1; }));
    EXPECT_EQ(fakes::clipboardText(), QStringLiteral("ARMOURED(secret)"));
    EXPECT_EQ(std::count(log.begin(), log.end(), "encrypt"), 1);

    // A press in another session (a program of the same name, an old session) is not ours.
    portal.activate(QStringLiteral("/org/freedesktop/portal/desktop/session/other/x"),
                    QStringLiteral("ZXPFE_ZXPTOOLS_HOTKEYENCRYPTCLIPBOARD"));
    // Nothing is expected to happen, so the test lets the full time pass with events handled
    // before it looks at the count.
    FakeTrayHost::waitFor([] { return false; }, 700);
    EXPECT_EQ(ended, 1);

    // New settings: the old session closes, a new one binds the new table.
    keys.UnregisterHotKeys();
    // A zero key means no key, so the second table binds two shortcuts instead of three.
    settings.setKey(7, 0);
    keys.LoadHotKeyTable(settings);
    EXPECT_EQ(keys.RegisterHotKeys(), win::ERROR_SUCCESS);
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return results.size() == 2; }));
    EXPECT_TRUE(results.back().first);
    EXPECT_NE(std::find(portal.closed.begin(), portal.closed.end(), session), portal.closed.end());
    EXPECT_EQ(describe(portal.bound()), (std::vector<std::string>{"ZXPFE_ZXPTOOLS_HOTKEYENCRYPTCLIPBOARD CTRL+ALT+c +",
                                                                  "ZXPFE_ZXPTOOLS_HOTKEYSHOWCLIPINVIEWER ALT+F1 +"}));
    // The id is still bound in the new session; only the old session's path makes this press one
    // to ignore.
    portal.activate(session, QStringLiteral("ZXPFE_ZXPTOOLS_HOTKEYENCRYPTCLIPBOARD"));
    FakeTrayHost::waitFor([] { return false; }, 700);
    EXPECT_EQ(ended, 1) << "the closed session's keys do nothing";

    // The user declines the keys: said, nothing bound.
    keys.UnregisterHotKeys();
    portal.answer = 1;
    // The call succeeds even though the user will decline, because the answer comes only
    // afterwards, as the third result.
    EXPECT_EQ(keys.RegisterHotKeys(), win::ERROR_SUCCESS);
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return results.size() == 3; }));
    EXPECT_FALSE(results.back().first);
    EXPECT_TRUE(results.back().second.contains(QStringLiteral("declined")));
    EXPECT_TRUE(desktop->session().isEmpty());
}

// Letters come out in lower case, digits as they are, the Windows key as LOGO and punctuation by
// its keysym name. Function keys count from 0x70 for F1, so 0x74 is F5. A key code without a name
// gives an empty trigger, not one made of modifiers alone.
TEST(PortalHotKeysTest, TriggersAreNamedAsTheShortcutsSpecificationWritesThem)
{
    namespace pd = platform::desktop;
    EXPECT_EQ(pd::portalTrigger(pd::kModControl | pd::kModAlt, 'E'), QStringLiteral("CTRL+ALT+e"));
    EXPECT_EQ(pd::portalTrigger(pd::kModShift | pd::kModWin, 0x74), QStringLiteral("SHIFT+LOGO+F5"));
    EXPECT_EQ(pd::portalTrigger(pd::kModControl, '7'), QStringLiteral("CTRL+7"));
    EXPECT_EQ(pd::portalTrigger(pd::kModAlt, 0xDB), QStringLiteral("ALT+bracketleft"));
    EXPECT_TRUE(pd::portalTrigger(pd::kModControl, 0xFF).isEmpty());
}

} // namespace
} // namespace zxp::hotkeys
