// The general pages' values apart from their widgets: how stored settings load, what the apply
// step writes and what it reports, and how the start-up chooses the sheet.
#include <gtest/gtest.h>

#include "desktop/tray/settings/CplProgram.h"
#include "desktop/tray/settings/SettingsModel.h"
#include "desktop/tray/settings/tests/FakeCplCalls.h"

namespace zxp::cpl {
namespace {

using testing::FakeCplCalls;

// The stored detect value has to be exactly 1; 0, 2 and 0xFFFFFFFF all give Off. Method 1 means
// user input and works without a screen saver, while methods 0 and 3 mean the screen saver and
// fall back to Off when none is configured.
TEST(SettingsModel, InactivityModeFromTheStoredPair)
{
    struct Case
    {
        std::uint32_t detect;
        std::uint32_t method;
        bool screenSaver;
        std::uint32_t mode;
    };
    const Case cases[] = {
        {1, 0, true, inactivity::ScreenSaver},  {1, 1, true, inactivity::UserInput},
        {1, 3, true, inactivity::ScreenSaver},  {1, 3, false, inactivity::Off},
        {1, 0, false, inactivity::Off},         {1, 1, false, inactivity::UserInput},
        {0, 1, true, inactivity::Off},          {2, 0, true, inactivity::Off},
        {0xFFFFFFFF, 0, true, inactivity::Off},
    };
    for (const Case& c : cases)
        EXPECT_EQ(inactivityMode(c.detect, c.method, c.screenSaver), c.mode)
            << c.detect << "/" << c.method << " saver " << c.screenSaver;
}

// Values outside the range are pulled to the nearest end rather than replaced by the default: 0
// loads as 1 and 61 as 60. 0xFFFFFFFF must load as 60, so the stored number has to be compared as
// unsigned; read as -1 it would end up at 1.
TEST(SettingsModel, LoadedMinutesAndPollKeepToOneToSixty)
{
    struct Case
    {
        std::uint32_t stored;
        std::uint32_t loaded;
    };
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{60, 60}, Case{61, 60}, Case{90, 60}, Case{0xFFFFFFFF, 60}}) {
        FakeCplCalls calls;
        calls.hkcu[u"InactivityTime"] = c.stored;
        calls.hkcu[u"InactivityPoll"] = c.stored;
        const GeneralSettings s = loadFullSettings(calls);
        EXPECT_EQ(s.inactivity.minutes, c.loaded) << c.stored;
        EXPECT_EQ(s.inactivity.pollSeconds, c.loaded) << c.stored;
    }
}

// Pins the sense of each stored flag. NotAutoLogin, QuickExit, EncryptAndSend and the shredder
// value are inverted, so a nonzero number switches the option off; the others are off at 0.
TEST(SettingsModel, DefaultsAndInvertedValues)
{
    FakeCplCalls calls;
    GeneralSettings s = loadFullSettings(calls);
    // An empty store must load as the default-constructed struct, so the defaults passed to the
    // queries and those in GeneralSettings have to be changed together.
    EXPECT_EQ(s, GeneralSettings{});

    // QuickExit is 7 and the shredder value below is 2 to show that any nonzero number counts, not
    // just 1.
    calls.hkcu = {{u"NotAutoLogin", 1}, {u"QuickExit", 7},   {u"EncryptAndSend", 1},    {u"AllowUpdater", 0},
                  {u"ShowSplash", 0},   {u"SyncOnLogin", 0}, {u"InactivityWarning", 0}, {u"ShowLogin", 0}};
    calls.shredderPresent = true;
    calls.shredderDisabled = 2;
    s = loadFullSettings(calls);
    EXPECT_FALSE(s.loginBox);
    EXPECT_FALSE(s.exitWarning);
    EXPECT_FALSE(s.encryptAndSend);
    EXPECT_FALSE(s.updater);
    EXPECT_FALSE(s.splash);
    EXPECT_FALSE(s.syncOnLogin);
    EXPECT_FALSE(s.shredder);
    EXPECT_FALSE(s.inactivity.warning);
    EXPECT_FALSE(s.inactivity.loginAfterScreenSaver);
}

// Policy removes items from the list instead of greying them: NoKeyTools takes out actions 3 and
// 4, NoVirtualDisks takes out 6. The order is that of the list on screen, not of the action
// numbers, so an index must not be used as an action.
TEST(SettingsModel, DoubleClickItemsFollowPolicyAndUnknownValuesSelectTheFirst)
{
    struct Case
    {
        std::uint32_t policy;
        std::vector<std::uint32_t> actions;
    };
    const Case cases[] = {
        {0, {1, 0, 2, 3, 4, 6, 7}},
        {policy::NoKeyTools, {1, 0, 2, 6, 7}},
        {policy::NoVirtualDisks, {1, 0, 2, 3, 4, 7}},
        {policy::NoKeyTools | policy::NoVirtualDisks, {1, 0, 2, 7}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint32_t> actions;
        for (const DoubleClickItem& item : doubleClickItems(c.policy))
            actions.push_back(item.action);
        EXPECT_EQ(actions, c.actions) << c.policy;
    }
    const auto items = doubleClickItems(0);
    // Action 5 is in no list, so it falls back to index 0. Action 7 is the seventh item, index 6,
    // and action 0 is the second, index 1.
    EXPECT_EQ(doubleClickIndex(items, 5), 0);
    EXPECT_EQ(doubleClickIndex(items, 7), 6);
    EXPECT_EQ(doubleClickIndex(items, 0), 1);
    // A value the policy hides is not selectable either.
    EXPECT_EQ(doubleClickIndex(doubleClickItems(policy::NoKeyTools), 3), 0);
}

// Bit 0x1000 alone locks the file action. Encrypt-and-send needs 0x0008 as well, and 0x0008
// without 0x1000 locks nothing.
TEST(SettingsModel, PolicyLocks)
{
    struct Case
    {
        std::uint32_t policy;
        bool fileAction;
        bool encryptAndSend;
    };
    for (const Case c :
         {Case{0, false, false}, Case{0x1000, true, false}, Case{0x1008, true, true}, Case{0x0008, false, false}}) {
        const PolicyLocks locks = policyLocks(c.policy);
        EXPECT_EQ(locks.fileAction, c.fileAction) << c.policy;
        EXPECT_EQ(locks.encryptAndSend, c.encryptAndSend) << c.policy;
    }
}

// applyFullSettings compares current with saved and copies what was written into saved. The steps
// below build on one another: each apply starts from the saved state the previous one left.
TEST(SettingsModel, ApplyWritesOnlyWhatChanged)
{
    FakeCplCalls calls;
    GeneralSettings saved = loadFullSettings(calls);
    GeneralSettings current = saved;
    // With equal structs the apply must not touch the store at all.
    EXPECT_FALSE(applyFullSettings(calls, current, saved).anyFailure());
    EXPECT_TRUE(calls.writes.empty());

    current.inactivity.minutes = 12;
    EXPECT_FALSE(applyFullSettings(calls, current, saved).anyFailure());
    EXPECT_EQ(calls.writes, std::vector<std::u16string>{u"InactivityTime=12"});
    // Without this update the next apply would write the minutes again.
    EXPECT_EQ(saved, current);

    // Inverted values are written inverted, and the mode as its stored pair.
    calls.writes.clear();
    current.loginBox = false;
    current.encryptAndSend = false;
    current.inactivity.mode = inactivity::UserInput;
    // The mode is stored as two values, so the test sets the detection method along with it.
    current.inactivity.detectionMethod = 1;
    EXPECT_FALSE(applyFullSettings(calls, current, saved).anyFailure());
    EXPECT_EQ(calls.writes, (std::vector<std::u16string>{u"EncryptAndSend=1", u"NotAutoLogin=1", u"InactivityDetect=1",
                                                         u"DetectionMethod=1"}));
    calls.writes.clear();
    current.inactivity.mode = inactivity::Off;
    EXPECT_FALSE(applyFullSettings(calls, current, saved).anyFailure());
    // Switching off clears the detect value alone. DetectionMethod stays in the store as it was.
    EXPECT_EQ(calls.writes, std::vector<std::u16string>{u"InactivityDetect=0"});
}

// A refusal must not lose the other changes, and saved must keep telling the truth about the
// store. Two names are refused here: a general setting, which holds nothing else back, and one of
// the ordered inactivity options, which stops those after it.
TEST(SettingsModel, RefusedWritesAreListedAndTheOthersKept)
{
    FakeCplCalls calls;
    calls.refused = {u"AllowUpdater", u"InactivityPoll"};
    GeneralSettings saved = loadFullSettings(calls);
    GeneralSettings current = saved;
    current.updater = false;
    current.exitWarning = false;
    current.inactivity.warning = false;
    // The poll time is the third inactivity option and the minutes the fourth, so refusing the
    // poll also holds back the 44 minutes. The warning comes earlier and is written.
    current.inactivity.pollSeconds = 9;
    current.inactivity.minutes = 44;

    const ApplyOutcome outcome = applyFullSettings(calls, current, saved);
    // The minutes get no entry of their own; the message names the option at which the sequence
    // stopped.
    EXPECT_EQ(outcome.failures, u"- Enable Updater\n- Inactivity Options (3)\n");
    // Tells the page to keep showing the inactivity setting as pending.
    EXPECT_TRUE(outcome.inactivityPending);
    // The options stop at the first refusal: the minutes wait for the next apply.
    EXPECT_EQ(calls.writes, (std::vector<std::u16string>{u"QuickExit=1", u"InactivityWarning=0"}));
    EXPECT_FALSE(saved.exitWarning);
    // Refused and untried values keep their old saved content: the updater stays on, the poll at 5
    // and the minutes at 30. The difference from current is what makes the next apply try them
    // again.
    EXPECT_TRUE(saved.updater);
    EXPECT_EQ(saved.inactivity.pollSeconds, 5u);
    EXPECT_EQ(saved.inactivity.minutes, 30u);

    // Once the store takes them, the next apply writes only what is still unsaved.
    calls.refused.clear();
    calls.writes.clear();
    EXPECT_FALSE(applyFullSettings(calls, current, saved).anyFailure());
    // QuickExit and InactivityWarning do not appear again, because saved already holds them.
    EXPECT_EQ(calls.writes,
              (std::vector<std::u16string>{u"AllowUpdater=0", u"InactivityPoll=9", u"InactivityTime=44"}));
    EXPECT_EQ(saved, current);
}

// Every case changes the same set of values but refuses a single name. Comparing the whole text
// then shows both that the refused value is named and that no other entry appears beside it.
TEST(SettingsModel, EveryFailureHasItsEntry)
{
    struct Case
    {
        std::u16string refused;
        std::u16string entry;
    };
    const Case cases[] = {
        {u"ShowSplash", u"- Splash Screen\n"},
        {u"DblClickAction", u"- Double Click Action\n"},
        {u"DeleteWarning", u"- Encrypted File Action\n"},
        {u"EncryptAndSend", u"- Enable Encrypt and Send\n"},
        {u"NotAutoLogin", u"- Show Login Box\n"},
        {u"QuickExit", u"- Show timed exit warning\n"},
        {u"SyncOnLogin", u"- Sync on Login\n"},
        {u"DetectionMethod", u"- Inactivity Mode\n"},
        {u"ShowLogin", u"- Inactivity Options (2)\n"},
        {u"InactivityTime", u"- Inactivity Options (4)\n"},
    };
    for (const Case& c : cases) {
        FakeCplCalls calls;
        calls.refused = {c.refused};
        GeneralSettings saved = loadFullSettings(calls);
        GeneralSettings current = saved;
        // Each value set below has to differ from what an empty store loads; an unchanged value is
        // not written and so could not be refused.
        current.splash = false;
        current.doubleClick = 7;
        current.fileAction = 0;
        current.encryptAndSend = false;
        current.loginBox = false;
        current.exitWarning = false;
        current.syncOnLogin = false;
        current.inactivity.mode = inactivity::UserInput;
        current.inactivity.detectionMethod = 1;
        current.inactivity.loginAfterScreenSaver = false;
        current.inactivity.minutes = 3;
        // The names are plain ASCII, so copying them character by character into a narrow string
        // is enough for the failure message.
        EXPECT_EQ(applyFullSettings(calls, current, saved).failures, c.entry)
            << std::string(c.refused.begin(), c.refused.end());
    }
}

// The switch has two stages: the write of the machine value, then the desktop icon and a refresh
// of the Explorer. The second stage must wait for the first to succeed, or the desktop would show
// a state that was not stored.
TEST(SettingsModel, ShredderSwitchGoesThroughTheServiceAndThenTheDesktopKey)
{
    FakeCplCalls calls;
    calls.shredderPresent = true;
    calls.shredderDisabled = 1;
    calls.shredderIcon = false;
    GeneralSettings saved = loadFullSettings(calls);
    // Stops the test here if the loaded value is already on, since the change below would then be
    // no change.
    ASSERT_FALSE(saved.shredder);
    GeneralSettings current = saved;
    current.shredder = true;

    // Refused: no message, nothing changes, the value waits for another apply.
    calls.shredderWriteStatus = 0xE0000005;
    ApplyOutcome outcome = applyFullSettings(calls, current, saved);
    // Kept apart from the failure text, so the page can stay modified without showing a message.
    EXPECT_TRUE(outcome.shredderRefused);
    EXPECT_TRUE(outcome.failures.empty());
    // saved still says off, which is what makes the same current value count as a change in the
    // second apply.
    EXPECT_FALSE(saved.shredder);
    EXPECT_FALSE(calls.shredderIcon);
    EXPECT_EQ(calls.explorerRefreshes, 0);

    calls.shredderWriteStatus = 0;
    outcome = applyFullSettings(calls, current, saved);
    EXPECT_FALSE(outcome.anyFailure());
    // The value is stored inverted: a ticked box writes 0.
    EXPECT_EQ(calls.shredderDisabled, 0u);
    EXPECT_TRUE(calls.shredderIcon);
    // One refresh for two applies, because the refused one made none.
    EXPECT_EQ(calls.explorerRefreshes, 1);
    EXPECT_TRUE(saved.shredder);
}

// The flags are auto-login first, then pending. Auto-login wins over both the mode and the pending
// mark, and a mode the text does not know, such as 7, reads as Off.
TEST(SettingsModel, InactivityText)
{
    Inactivity in;
    EXPECT_EQ(inactivityText(in, false, false), u"Current Setting : Screensaver");
    in.mode = inactivity::UserInput;
    EXPECT_EQ(inactivityText(in, false, true), u"Current Setting : User Input (Pending)");
    in.mode = 7;
    EXPECT_EQ(inactivityText(in, false, false), u"Current Setting : Off");
    EXPECT_EQ(inactivityText(in, true, true), u"Current Setting : Disabled due to Autologin");
}

// The machine value locks the box only when it is present and 0. A missing value and a stored 1
// both leave the choice to the user.
TEST(SettingsModel, ManagedSplashLockedByTheMachine)
{
    struct Case
    {
        bool present;
        std::uint32_t machine;
        bool locked;
    };
    for (const Case c : {Case{false, 0, false}, Case{true, 0, true}, Case{true, 1, false}}) {
        FakeCplCalls calls;
        if (c.present)
            calls.machine[u"ShowSplash"] = c.machine;
        // The user has the splash on, so a locked case shows the machine's 0 overriding it.
        calls.hkcu[u"ShowSplash"] = 1;
        bool locked = false;
        const GeneralSettings s = loadManagedSettings(calls, locked);
        EXPECT_EQ(locked, c.locked);
        EXPECT_EQ(s.splash, !c.locked);
    }
}

// Covers the three decisions of chooseSheet: whether a sheet opens at all, whether the disk page
// is added, and whether its status part is shown.
TEST(SettingsStartUp, ChoosesTheSheet)
{
    struct Case
    {
        const char* what;
        std::uint32_t policy;
        bool enterprise;
        bool remote;
        BOOL loggedIn;
        BOOL fde;
        // Empty leaves the machine value out altogether, which is a different case from a stored
        // 0.
        std::optional<std::uint32_t> hide;
        bool refused;
        bool fdePage;
        bool showStatus;
    };
    // Policy bit 0x200 refuses the sheet, managed or not. The disk page needs a logged-in user,
    // disk encryption in use and a local session. The status is hidden only for a managed client
    // in a local session with the machine value set.
    const Case cases[] = {
        {"policy refuses", 0x200, false, false, TRUE, TRUE, {}, true, false, true},
        {"policy refuses a managed one too", 0x200, true, false, TRUE, TRUE, {}, true, false, true},
        {"full with disk page", 0, false, false, TRUE, TRUE, {}, false, true, true},
        {"not logged in", 0, false, false, FALSE, TRUE, {}, false, false, true},
        {"no disk encryption", 0, false, false, TRUE, FALSE, {}, false, false, true},
        {"remote session", 0, false, true, TRUE, TRUE, {}, false, false, true},
        {"managed, status shown", 0, true, false, TRUE, TRUE, 0u, false, true, true},
        {"managed, status hidden", 0, true, false, TRUE, TRUE, 1u, false, true, false},
        {"managed remote ignores the hiding", 0, true, true, TRUE, TRUE, 1u, false, false, true},
        {"hiding matters only when managed", 0, false, false, TRUE, TRUE, 1u, false, true, true},
    };
    for (const Case& c : cases) {
        FakeCplCalls calls;
        calls.policy = c.policy;
        calls.enterprise = c.enterprise;
        calls.remote = c.remote;
        calls.loggedIn = c.loggedIn;
        calls.fdeInUse = c.fde;
        if (c.hide)
            calls.machine[u"HideFDEStatusMenu"] = *c.hide;
        const auto choice = chooseSheet(calls);
        // An assertion that ends the test, because a missing choice would be dereferenced below.
        ASSERT_EQ(!choice, c.refused) << c.what;
        // For a refused case the remaining columns of the table have no meaning.
        if (!choice)
            continue;
        EXPECT_EQ(choice->managed, c.enterprise) << c.what;
        EXPECT_EQ(choice->fdePage, c.fdePage) << c.what;
        EXPECT_EQ(choice->showStatus, c.showStatus) << c.what;
    }
}

} // namespace
} // namespace zxp::cpl
