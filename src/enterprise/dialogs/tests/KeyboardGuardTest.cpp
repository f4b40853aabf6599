/*
 * Tests the keyboard guard without a window: a fake session supplies the layouts and a fake host
 * records what the guard asks of its dialog. The tests call Start, Tick, Activated and Close by
 * hand in the order a dialog would, and change the session's active layout in between. Start may
 * force a layout the loader has, a tick takes over whatever is active, and Close gives the session
 * its recorded current layout back.
 */
#include "enterprise/dialogs/KeyboardGuard.h"
#include "enterprise/dialogs/EsResources.h"
#include "enterprise/dialogs/tests/FakeKeyboardLayouts.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace zxp::enterprise::dialogs {
namespace {

using testing::FakeLayouts;

// Stands in for the dialog. Most calls just overwrite a field, so a check sees the latest state,
// while the clearings are counted and the messages kept in order.
struct FakeHost : KeyboardGuardHost
{
    QString name;
    int cleared = 0;
    bool entries = true;
    // Set by disableOk and not reset by any other call, so it tells that OK was disabled at some
    // point, not that it still is.
    bool okOff = false;
    std::vector<std::pair<QString, Icon>> messages;
    bool active = true;
    // True only for a timer started with the guard's own period, so one check covers both the
    // start and the interval.
    bool timer = false;

    void setLayoutName(const QString& n) override { name = n; }
    void clearPasswords() override { ++cleared; }
    void enableEntries(bool e) override { entries = e; }
    void disableOk() override { okOff = true; }
    void focusFirst() override {}
    void focusAfterTick(bool) override {}
    void message(const QString& text, Icon icon) override { messages.emplace_back(text, icon); }
    bool dialogActive() const override { return active; }
    void startGuardTimer(int, int ms) override { timer = ms == KeyboardGuard::kPeriodMs; }
    void stopGuardTimer(int) override { timer = false; }
};

// 166 is the text for a layout chosen later that the loader lacks; the notices about a layout
// forced at the start are not part of the configuration.
constexpr KeyboardGuard::Config kAddUser{KeyboardGuard::kAddUserTimer, KeyboardGuard::Rule::LoaderDefault, 166,
                                         KeyboardGuardHost::Icon::Warning};
constexpr KeyboardGuard::Config kConfirm{KeyboardGuard::kConfirmTimer, KeyboardGuard::Rule::FdeStart, 163,
                                         KeyboardGuardHost::Icon::Warning};

// LoaderDefault tries the loader's own layout first and falls back to US when the session does not
// have it: 0x41D is not in the fake session, so fromKlid gives 0 and 0x409 is forced. FdeStart
// goes to US although German would be available.
TEST(KeyboardGuardTest, TheStartForcesALayoutTheLoaderKnows)
{
    struct Case
    {
        const char* what;
        KeyboardGuard::Config config;
        LayoutHandle active;
        std::uint32_t loaderDefault;
        LayoutHandle forcedTo; // 0: nothing forced
        QString shownName;
        std::uint32_t message; // 0: none
        KeyboardGuardHost::Icon icon;
    } cases[] = {
        {"supported", kAddUser, 0x407, 0x407, 0, "German", 0, KeyboardGuardHost::Icon::Warning},
        {"loader default", kAddUser, 0x40C, 0x407, 0x407, "German", 165, KeyboardGuardHost::Icon::Warning},
        {"default missing", kAddUser, 0x40C, 0x41D, 0x409, "United States", 164, KeyboardGuardHost::Icon::Warning},
        {"full-disk start", kConfirm, 0x40C, 0x407, 0x409, "United States", 64, KeyboardGuardHost::Icon::Information},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeLayouts layouts;
        layouts.activeLayout = c.active;
        layouts.loaderDefault = c.loaderDefault;
        FakeHost host;
        KeyboardGuard guard(layouts, host, c.config);
        guard.Start();
        EXPECT_EQ(host.name, c.shownName);
        EXPECT_TRUE(host.timer);
        EXPECT_EQ(guard.forced(), c.forcedTo != 0);
        EXPECT_EQ(layouts.activeLayout, c.forcedTo != 0 ? c.forcedTo : c.active);
        if (c.message == 0) {
            EXPECT_TRUE(host.messages.empty());
        } else {
            ASSERT_EQ(host.messages.size(), 1u);
            EXPECT_EQ(host.messages[0].second, c.icon);
            QString expected = esString(c.message);
            // Some of the texts name the forced layout in place of %s.
            expected.replace(QStringLiteral("%s"), c.shownName);
            EXPECT_EQ(host.messages[0].first, expected);
        }
    }
}

TEST(KeyboardGuardTest, AnUnsupportedChoiceLocksTheBoxesAndWarnsOnce)
{
    FakeLayouts layouts;
    FakeHost host;
    KeyboardGuard guard(layouts, host, kAddUser);
    guard.Start();
    // The first tick records the active layout as the current one; the changes below are measured
    // against it.
    guard.Tick();
    EXPECT_EQ(guard.currentLayout(), LayoutHandle{0x409});

    layouts.activeLayout = 0x40C; // French: the loader lacks it
    guard.Tick();
    EXPECT_EQ(host.name, esString(63));
    EXPECT_FALSE(host.entries);
    EXPECT_TRUE(host.okOff);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].first, esString(166));
    // Taken as a base, because the count so far depends on how often the start and the first ticks
    // cleared the boxes.
    const int cleared = host.cleared;

    layouts.activeLayout = 0x419; // another unsupported one: no second message
    guard.Tick();
    EXPECT_EQ(host.messages.size(), 1u);
    // The second unsupported layout brings no new message, yet what was typed is still cleared
    // once more.
    EXPECT_EQ(host.cleared, cleared + 1);

    // While the dialog is not active, changes wait.
    host.active = false;
    layouts.activeLayout = 0x407;
    guard.Tick();
    EXPECT_FALSE(host.entries);
    host.active = true;
    // The change made while the dialog was inactive was not recorded, so this tick still finds it
    // and unlocks the boxes.
    guard.Tick();
    EXPECT_TRUE(host.entries);
    EXPECT_EQ(host.name, QStringLiteral("German"));
    EXPECT_EQ(guard.currentKlid(), 0x407u);

    // Unsupported again after a supported one: warned again.
    layouts.activeLayout = 0x40C;
    // The supported layout in between has reset the warning, which is why the count goes from one
    // to two.
    guard.Tick();
    EXPECT_EQ(host.messages.size(), 2u);
    EXPECT_TRUE(host.timer);
}

TEST(KeyboardGuardTest, EveryWayOutGivesBackTheCurrentLayout)
{
    // Deactivated before any tick: the session gets the layout of the start back, and the forced
    // one again when the dialog comes back.
    for (bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "OK" : "Cancel");
        FakeLayouts layouts;
        layouts.activeLayout = 0x40C;
        FakeHost host;
        KeyboardGuard guard(layouts, host, kConfirm);
        guard.Start();
        ASSERT_EQ(layouts.activeLayout, LayoutHandle{0x409});
        // No tick has run, so the recorded layout is still 0x40C and the forced 0x409 counts as a
        // loan: it is taken back on deactivation and applied again on activation.
        guard.Activated(false);
        EXPECT_EQ(layouts.activeLayout, LayoutHandle{0x40C});
        guard.Activated(true);
        EXPECT_EQ(layouts.activeLayout, LayoutHandle{0x409});
        EXPECT_TRUE(guard.switched());
        // OK and Cancel alike stop the guard and restore the layout recorded as current.
        guard.Close();
        EXPECT_FALSE(host.timer);
        EXPECT_FALSE(guard.switched());
        EXPECT_EQ(layouts.activeLayout, LayoutHandle{0x40C});
        // A tick that arrives after Close must not start the timer again.
        guard.Tick();
        EXPECT_FALSE(host.timer);
    }

    // After the first tick the forced layout is the current one and stays.
    FakeLayouts layouts;
    layouts.activeLayout = 0x40C;
    FakeHost host;
    KeyboardGuard guard(layouts, host, kConfirm);
    guard.Start();
    // This tick turns the loan into the current layout, so neither the deactivation nor Close goes
    // back to 0x40C.
    guard.Tick();
    EXPECT_FALSE(guard.forced());
    EXPECT_EQ(guard.currentLayout(), LayoutHandle{0x409});
    guard.Activated(false);
    guard.Close();
    EXPECT_EQ(layouts.activeLayout, LayoutHandle{0x409});
}

} // namespace
} // namespace zxp::enterprise::dialogs
