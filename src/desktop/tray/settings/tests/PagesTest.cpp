// The settings sheet driven as a user drives it, offscreen, with its neighbours answered by a
// double: what the pages show, what Apply writes and reports, auto-login, the inactivity dialog
// and the full-disk launchers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include <csignal>

#include "ChildProcess.h"
#include "desktop/tray/settings/CplProgram.h"
#include "desktop/tray/settings/tests/FakeCplCalls.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

namespace zxp::cpl {
namespace {

using testing::FakeCplCalls;
using ui::testing::clickControl;
using ui::testing::whenModal;

// A missing choice is recorded as a failure, and the default choice stands in so that the test can
// go on without reading an empty optional.
SheetChoice choiceFor(FakeCplCalls& calls)
{
    auto choice = chooseSheet(calls);
    EXPECT_TRUE(choice.has_value());
    return choice.value_or(SheetChoice{});
}

// Runs the sheet modally and the steps inside it; the steps end it.
int runSheet(CplSheet& sheet, const std::function<void()>& steps)
{
    // Has to be arranged before DoModal, which does not return until the sheet closes. The steps
    // run from inside its event loop, so they must end by clicking OK or Cancel.
    whenModal(
        [steps](QWidget*) {
            // Delivers what was queued while the sheet was being built, so the steps start from a
            // settled state.
            QCoreApplication::sendPostedEvents();
            steps();
        },
        [] { ADD_FAILURE() << "the sheet never came up"; });
    return sheet.DoModal();
}

// Sends the text one key at a time, so a control that corrects its value on each change is
// exercised after each digit. The failed assertion leaves this helper alone, not the calling test.
void typeInto(ui::ControlHost& host, int id, const QString& text)
{
    auto* edit = qobject_cast<QLineEdit*>(host.item(id));
    ASSERT_NE(edit, nullptr);
    // Typed over the selection, as a user replaces a number.
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

// The same policy bits have to act on both pages: 0x1000 greys the three file-action radios, and
// adding 0x0008 greys encrypt-and-send too. 0x0008 alone leaves both enabled.
TEST(SettingsSheet, PolicyLocksOnBothPages)
{
    struct Case
    {
        std::uint32_t policy;
        bool managed;
        bool radios;
        bool encryptAndSend;
    };
    const Case cases[] = {
        {0, false, true, true},      {0x1000, false, false, true}, {0x1008, false, false, false},
        {0x0008, false, true, true}, {0x1008, true, false, false}, {0x1000, true, false, true},
    };
    for (const Case& c : cases) {
        FakeCplCalls calls;
        calls.policy = c.policy;
        calls.enterprise = c.managed;
        CplSheet sheet(calls, choiceFor(calls));
        runSheet(sheet, [&] {
            ui::PropertyPage* page = sheet.GetPage(0);
            // The three radios have consecutive ids on either page (1082 to 1084, 3206 to 3208),
            // and the loop relies on that.
            const int first = c.managed ? id::ManagedDeleteFile : id::DeleteFile;
            for (int radio = first; radio < first + 3; ++radio)
                EXPECT_EQ(page->isItemEnabled(radio), c.radios) << c.policy << " radio " << radio;
            EXPECT_EQ(page->isItemEnabled(c.managed ? id::ManagedEncryptAndSend : id::EncryptAndSend), c.encryptAndSend)
                << c.policy;
            clickControl(&sheet, ui::IDCANCEL);
        });
    }
}

// Loads a store with an unknown action and inverted flags, then checks what the user sees and that
// merely opening the sheet and pressing OK leaves the store alone.
TEST(SettingsSheet, ShowsTheStoredValues)
{
    FakeCplCalls calls;
    calls.hkcu = {{u"DblClickAction", 5}, {u"DeleteWarning", 1}, {u"EncryptAndSend", 1}, {u"QuickExit", 1}};
    calls.policy = policy::NoKeyTools;
    CplSheet sheet(calls, choiceFor(calls));
    runSheet(sheet, [&] {
        EXPECT_EQ(sheet.windowTitle(), "Zentrox+ Settings");
        SettingsPage* page = sheet.settingsPage();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->title(), "Settings");
        // An action no item stands for selects the first item.
        EXPECT_EQ(page->count(id::DoubleClick), 5);
        EXPECT_EQ(page->curSel(id::DoubleClick), 0);
        EXPECT_EQ(page->entryText(id::DoubleClick, 0), "Login/Logout Zentrox+");
        EXPECT_TRUE(page->isChecked(id::LeaveFile));
        // EncryptAndSend and QuickExit are stored inverted, so their 1 shows as an empty box.
        EXPECT_FALSE(page->isChecked(id::EncryptAndSend));
        EXPECT_FALSE(page->isChecked(id::ExitWarning));
        EXPECT_TRUE(page->isChecked(id::LoginBox));
        EXPECT_FALSE(page->isItemShown(id::SyncOnLogin));
        EXPECT_EQ(page->itemText(id::InactivityText), "Current Setting : Screensaver");
        // Filling the controls must not mark the page as modified.
        EXPECT_FALSE(sheet.isItemEnabled(ui::ID_APPLY_NOW));
        clickControl(&sheet, ui::IDOK);
    });
    // Nothing changed: OK writes nothing.
    EXPECT_TRUE(calls.writes.empty());
}

// The stored pair asks for the screen saver mode, but the page shows the mode that can take
// effect, so Off appears without the store being changed.
TEST(SettingsSheet, ScreenSaverModeWithoutAScreenSaverShowsOff)
{
    FakeCplCalls calls;
    calls.hkcu = {{u"InactivityDetect", 1}, {u"DetectionMethod", 3}};
    calls.screenSaver = false;
    CplSheet sheet(calls, choiceFor(calls));
    runSheet(sheet, [&] {
        EXPECT_EQ(sheet.settingsPage()->itemText(id::InactivityText), "Current Setting : Off");
        clickControl(&sheet, ui::IDCANCEL);
    });
}

// While auto-login is on, the inactivity text gives the reason and the button that would change it
// is greyed. Both must recover as soon as auto-login goes off.
TEST(SettingsSheet, AutoLoginOnDisablesTheInactivitySettings)
{
    FakeCplCalls calls;
    calls.autoLoginOn = true;
    CplSheet sheet(calls, choiceFor(calls));
    runSheet(sheet, [&] {
        SettingsPage* page = sheet.settingsPage();
        EXPECT_EQ(page->itemText(id::InactivityText), "Current Setting : Disabled due to Autologin");
        EXPECT_FALSE(page->isItemEnabled(id::ChangeInactivity));
        EXPECT_EQ(page->itemText(id::AutoLogin), "Disable");
        // Switched off at once, not at Apply.
        clickControl(page, id::AutoLogin);
        EXPECT_FALSE(calls.autoLoginOn);
        EXPECT_EQ(page->itemText(id::AutoLogin), "Enable");
        EXPECT_TRUE(page->isItemEnabled(id::ChangeInactivity));
        EXPECT_EQ(page->itemText(id::InactivityText), "Current Setting : Screensaver");
        // Cancelling does not bring auto-login back, since the button acted directly and not
        // through the pending values.
        clickControl(&sheet, ui::IDCANCEL);
    });
}

// Enabling takes three steps: ask for the password, store the credential, then switch auto-login
// on. A failure at any of the first two leaves it off and the button still reading Enable.
TEST(SettingsSheet, EnablingAutoLogin)
{
    struct Case
    {
        const char* what;
        std::uint32_t password;
        std::uint32_t store;
        bool on;
        std::size_t reports;
    };
    // A cancelled prompt is the user's own choice and is not reported. A failed store is reported
    // once, with the status the store returned.
    const Case cases[] = {
        {"confirmed and stored", 0, 0, true, 0},
        {"storing failed", 0, 0xC01C0001, false, 1},
        {"prompt cancelled", 0x401C000A, 0, false, 0},
    };
    for (const Case& c : cases) {
        FakeCplCalls calls;
        calls.passwordStatus = c.password;
        calls.storeStatus = c.store;
        CplSheet sheet(calls, choiceFor(calls));
        runSheet(sheet, [&] {
            SettingsPage* page = sheet.settingsPage();
            EXPECT_EQ(page->itemText(id::AutoLogin), "Enable");
            clickControl(page, id::AutoLogin);
            EXPECT_EQ(calls.passwordPrompts, 1) << c.what;
            EXPECT_EQ(calls.autoLoginOn, c.on) << c.what;
            EXPECT_EQ(page->itemText(id::AutoLogin), c.on ? "Disable" : "Enable") << c.what;
            EXPECT_EQ(calls.reported.size(), c.reports) << c.what;
            // Guards the index below, as the list is empty in the other cases.
            if (c.reports != 0) {
                EXPECT_EQ(calls.reported[0], c.store);
            }
            EXPECT_EQ(calls.storedSerials.size(), c.on ? 1u : 0u) << c.what;
            clickControl(&sheet, ui::IDCANCEL);
        });
    }
}

// Two reasons for having no auto-login look different: when the machine policy rules it out, the
// controls give way to a sentence, and when nobody is logged in, the button stays visible but
// greyed.
TEST(SettingsSheet, AutoLoginOutsideMachinePolicyIsHiddenAndNotLoggedInIsGreyed)
{
    FakeCplCalls calls;
    calls.autoLoginAllowed = FALSE;
    CplSheet sheet(calls, choiceFor(calls));
    runSheet(sheet, [&] {
        SettingsPage* page = sheet.settingsPage();
        EXPECT_FALSE(page->isItemShown(id::AutoLogin));
        EXPECT_FALSE(page->isItemShown(id::AutoLoginLabel));
        EXPECT_TRUE(page->isItemShown(id::NoKeyFileSettings));
        EXPECT_EQ(page->itemText(id::NoKeyFileSettings), "There are no Key-File settings you can change");
        clickControl(&sheet, ui::IDCANCEL);
    });

    // A second double is used because the login state has to be set before the sheet is chosen and
    // built.
    FakeCplCalls out;
    out.loggedIn = FALSE;
    CplSheet other(out, choiceFor(out));
    runSheet(other, [&] {
        EXPECT_TRUE(other.settingsPage()->isItemShown(id::AutoLogin));
        EXPECT_FALSE(other.settingsPage()->isItemEnabled(id::AutoLogin));
        clickControl(&other, ui::IDCANCEL);
    });
}

// Follows one edit from the dialog through the page to the store. The dialog corrects numbers
// while they are typed, OK hands them to the page as pending, and Apply writes what differs from
// the saved values.
TEST(SettingsSheet, TypedNumbersKeepToTheRangeAndOnlyTheChangedMinutesAreWritten)
{
    FakeCplCalls calls;
    calls.hkcu = {{u"InactivityDetect", 1}, {u"DetectionMethod", 1}};
    CplSheet sheet(calls, choiceFor(calls));
    runSheet(sheet, [&] {
        SettingsPage* page = sheet.settingsPage();
        EXPECT_EQ(page->itemText(id::InactivityText), "Current Setting : User Input");
        // Queued before the click, because the click opens the dialog modally and returns once it
        // has closed.
        whenModal([&](QWidget* box) {
            auto* dialog = dynamic_cast<TimeoutDialog*>(box);
            ASSERT_NE(dialog, nullptr);
            // In user-input mode the screen saver's poll field is greyed and the minutes can be
            // edited.
            EXPECT_FALSE(dialog->isItemEnabled(id::ScreenSaverPoll));
            EXPECT_TRUE(dialog->isItemEnabled(id::Minutes));
            // 0 is below the range and is corrected to 1 at once, without waiting for OK.
            typeInto(*dialog, id::InputPoll, "0");
            EXPECT_EQ(dialog->itemText(id::InputPoll), "1");
            // Puts back the loaded value of 5, so the poll time ends up unchanged and must not be
            // written.
            typeInto(*dialog, id::InputPoll, "5");
            // Passes through 7, which is allowed, before 75 exceeds the limit and becomes 60.
            typeInto(*dialog, id::Minutes, "75");
            EXPECT_EQ(dialog->itemText(id::Minutes), "60");
            clickControl(dialog, ui::IDOK);
        });
        clickControl(page, id::ChangeInactivity);
        // The dialog's OK changes the page alone; the mark stays until Apply has written the
        // values.
        EXPECT_EQ(page->itemText(id::InactivityText), "Current Setting : User Input (Pending)");
        EXPECT_TRUE(sheet.isItemEnabled(ui::ID_APPLY_NOW));
        clickControl(&sheet, ui::ID_APPLY_NOW);
        EXPECT_EQ(page->itemText(id::InactivityText), "Current Setting : User Input");
        clickControl(&sheet, ui::IDCANCEL);
    });
    // Saved minutes were 30 and are now 60. The mode and the poll time are as loaded, so a single
    // write is right.
    EXPECT_EQ(calls.writes, std::vector<std::u16string>{u"InactivityTime=60"});
}

// Without a configured screen saver that mode cannot be picked, and the default screen saver mode
// opens as Off. With Off chosen, the login and warning options have nothing to act on and are
// greyed.
TEST(SettingsSheet, TheScreenSaverModeNeedsAScreenSaver)
{
    FakeCplCalls calls;
    calls.screenSaver = false;
    CplSheet sheet(calls, choiceFor(calls));
    runSheet(sheet, [&] {
        whenModal([&](QWidget* box) {
            auto* dialog = dynamic_cast<TimeoutDialog*>(box);
            ASSERT_NE(dialog, nullptr);
            EXPECT_FALSE(dialog->isItemEnabled(id::ModeScreenSaver));
            EXPECT_TRUE(dialog->isChecked(id::ModeOff));
            EXPECT_FALSE(dialog->isItemEnabled(id::LoginAfterScreenSaver));
            EXPECT_FALSE(dialog->isItemEnabled(id::Warning));
            clickControl(dialog, ui::IDCANCEL);
        });
        clickControl(sheet.settingsPage(), id::ChangeInactivity);
        clickControl(&sheet, ui::IDCANCEL);
    });
    // The fallback to Off is for display and must not reach the store when both windows are
    // cancelled.
    EXPECT_TRUE(calls.writes.empty());
}

// One Apply with two refusals must give one message that names both, and must leave the user able
// to press Apply again.
TEST(SettingsSheet, RefusedWritesAreReportedTogetherAndThePageStaysModified)
{
    FakeCplCalls calls;
    calls.hkcu = {{u"InactivityDetect", 1}, {u"DetectionMethod", 1}};
    calls.refused = {u"AllowUpdater", u"InactivityPoll"};
    // Takes the place of real message boxes and records their text, so the sheet is not blocked
    // waiting for an answer.
    ui::ScriptedPrompts prompts;
    CplSheet sheet(calls, choiceFor(calls));
    runSheet(sheet, [&] {
        SettingsPage* page = sheet.settingsPage();
        // Both boxes start ticked, so a click switches them off. The updater's write is refused
        // and the exit warning's succeeds.
        clickControl(page, id::Updater);
        clickControl(page, id::ExitWarning);
        whenModal([&](QWidget* box) {
            auto* dialog = dynamic_cast<TimeoutDialog*>(box);
            ASSERT_NE(dialog, nullptr);
            typeInto(*dialog, id::InputPoll, "9");
            clickControl(dialog, ui::IDOK);
        });
        clickControl(page, id::ChangeInactivity);
        clickControl(&sheet, ui::ID_APPLY_NOW);
        ASSERT_EQ(prompts.shown().size(), 1u);
        EXPECT_EQ(prompts.shown()[0].text,
                  "The following were not set :\n\n- Enable Updater\n- Inactivity Options (3)\n");
        EXPECT_EQ(prompts.shown()[0].caption, "Zentrox+");
        // The poll time was not saved, so the text keeps its pending mark after Apply.
        EXPECT_EQ(page->itemText(id::InactivityText), "Current Setting : User Input (Pending)");
        // The page asks for its modified state through a posted message (kSettingsNotSaved), so
        // the queue has to run before the Apply button is looked at.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        EXPECT_TRUE(sheet.isItemEnabled(ui::ID_APPLY_NOW));
        clickControl(&sheet, ui::IDCANCEL);
    });
    // The exit warning was written by Apply, and Cancel does not take it back. Refused writes
    // never reach the log.
    EXPECT_EQ(calls.writes, std::vector<std::u16string>{u"QuickExit=1"});
}

TEST(SettingsSheet, ShredderBox)
{
    // Only administrators may change it; a refusal by the service shows nothing and keeps the
    // page modified.
    FakeCplCalls user;
    user.administrator = false;
    CplSheet userSheet(user, choiceFor(user));
    runSheet(userSheet, [&] {
        EXPECT_FALSE(userSheet.settingsPage()->isItemEnabled(id::Shredder));
        clickControl(&userSheet, ui::IDCANCEL);
    });

    FakeCplCalls admin;
    admin.shredderWriteStatus = 0xE0000005;
    ui::ScriptedPrompts prompts;
    CplSheet sheet(admin, choiceFor(admin));
    runSheet(sheet, [&] {
        SettingsPage* page = sheet.settingsPage();
        // No shredder value is stored in this double, and a missing value counts as enabled.
        EXPECT_TRUE(page->isChecked(id::Shredder));
        clickControl(page, id::Shredder);
        clickControl(&sheet, ui::ID_APPLY_NOW);
        EXPECT_TRUE(prompts.shown().empty());
        // As with other failed writes, the modified state comes back through a posted message.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        EXPECT_TRUE(sheet.isItemEnabled(ui::ID_APPLY_NOW));
        // The service now accepts the write. OK has to repeat the attempt without the box being
        // clicked again.
        admin.shredderWriteStatus = 0;
        clickControl(&sheet, ui::IDOK);
    });
    // The refused attempt is not logged, so the one entry comes from OK. Unticking writes 1, the
    // inverted value.
    EXPECT_EQ(admin.writes, std::vector<std::u16string>{u"DisableDesktopShredder=1"});
    EXPECT_FALSE(admin.shredderIcon);
}

// The managed page has its own control ids but stores under the same names as the full page. The
// splash is locked by the machine value here, so it shows as off and must not be written.
TEST(SettingsSheet, ManagedPageWritesItsFourValues)
{
    FakeCplCalls calls;
    calls.enterprise = true;
    calls.machine[u"ShowSplash"] = 0;
    CplSheet sheet(calls, choiceFor(calls));
    runSheet(sheet, [&] {
        ManagedPage* page = sheet.managedPage();
        ASSERT_NE(page, nullptr);
        EXPECT_FALSE(page->isChecked(id::ManagedSplash));
        EXPECT_FALSE(page->isItemEnabled(id::ManagedSplash));
        // Two radios are clicked in turn to show that only the last choice is stored, as
        // DeleteWarning=0.
        clickControl(page, id::ManagedAskFile);
        clickControl(page, id::ManagedDeleteFile);
        clickControl(page, id::ManagedEncryptAndSend);
        clickControl(&sheet, ui::IDOK);
    });
    EXPECT_EQ(calls.writes, (std::vector<std::u16string>{u"DeleteWarning=0", u"EncryptAndSend=1"}));
}

// ---- the full-disk page ----

TEST(FullDiskPage, ManagedWithTheStatusHiddenShowsTwoLaunchers)
{
    // Being managed and having the status hidden matter together; the hiding is ignored on an
    // unmanaged client.
    FakeCplCalls calls;
    calls.enterprise = true;
    calls.machine[u"HideFDEStatusMenu"] = 1;
    CplSheet sheet(calls, choiceFor(calls));
    runSheet(sheet, [&] {
        ASSERT_NE(sheet.fdePage(), nullptr);
        // The page has to be active before its controls and its timer can be tested.
        ASSERT_TRUE(sheet.SetActivePage(sheet.fdePage()));
        FdePage* page = sheet.fdePage();
        EXPECT_EQ(sheet.GetPageCount(), 2);
        for (int hidden : {id::DiskToolGroup, id::DiskToolText, id::OpenDiskTool})
            EXPECT_FALSE(page->isItemShown(hidden)) << hidden;
        EXPECT_TRUE(page->isItemShown(id::ChangePassword));
        EXPECT_TRUE(page->isItemShown(id::ManageKeyboards));
        // The timer normally sets the launcher buttons from the held names. For a hidden button it
        // must do nothing, so the state is noted, the tool's name is marked as held and a tick is
        // forced.
        const bool before = page->isItemEnabled(id::OpenDiskTool);
        calls.mutexes.insert(kDiskToolMutex);
        page->fireTimer(kToolTimer);
        EXPECT_EQ(page->isItemEnabled(id::OpenDiskTool), before);
        EXPECT_TRUE(page->isItemEnabled(id::ChangePassword));
        clickControl(&sheet, ui::IDCANCEL);
    });
    EXPECT_EQ(calls.diskToolStarts, 0);
}

// A launcher must not start its program twice. The button goes grey on the click itself and
// afterwards follows the program's mutex, which the page polls with a timer.
TEST(FullDiskPage, EachLauncherStartsOnceUntilItsProgramEnds)
{
    struct Case
    {
        int button;
        const char16_t* mutex;
        // A pointer to the counter member, so that one loop can check the right start count for
        // each button.
        int FakeCplCalls::*starts;
    };
    const Case cases[] = {
        {id::ChangePassword, kPasswordProgramMutex, &FakeCplCalls::passwordStarts},
        {id::OpenDiskTool, kDiskToolMutex, &FakeCplCalls::diskToolStarts},
    };
    for (const Case& c : cases) {
        FakeCplCalls calls;
        CplSheet sheet(calls, choiceFor(calls));
        runSheet(sheet, [&] {
            ASSERT_TRUE(sheet.SetActivePage(sheet.fdePage()));
            FdePage* page = sheet.fdePage();
            EXPECT_EQ(page->timerInterval(kToolTimer), kToolPollMs);
            EXPECT_TRUE(clickControl(page, c.button));
            // No tick has run and the mutex is not held yet, so it is the click that must have
            // greyed the button.
            EXPECT_FALSE(clickControl(page, c.button));
            calls.mutexes.insert(c.mutex);
            // With the name held the tick keeps the button grey; once the name is gone, the next
            // tick enables it.
            page->fireTimer(kToolTimer);
            EXPECT_FALSE(page->isItemEnabled(c.button));
            calls.mutexes.clear();
            page->fireTimer(kToolTimer);
            EXPECT_TRUE(page->isItemEnabled(c.button));
            // The timer runs only while the page is shown.
            ASSERT_TRUE(sheet.SetActivePage(0));
            EXPECT_FALSE(page->hasTimer(kToolTimer));
            clickControl(&sheet, ui::IDCANCEL);
        });
        // Two clicks were made but the second was refused, so the program started once.
        EXPECT_EQ(calls.*c.starts, 1);
    }
}

// The named objects as the real programs hold them.
class RealMutexCalls : public FakeCplCalls
{
public:
    // Replaces one answer with the real lookup. The rest stays a double, so starting the keyboard
    // manager is still counted and no program runs.
    bool MutexExists(std::u16string_view name) override { return linkedCalls().MutexExists(name); }
};

// Checks the mutex polling against a real second process instead of a set of names, including a
// holder that is ended by a signal.
TEST(FullDiskPage, TheKeyboardButtonComesBackWhenTheProgramHoldingItsMutexEnds)
{
    zxp::testing::ChildProcess keyboardManager;
    ASSERT_TRUE(keyboardManager.start("zxp_named_peer"));
    // The peer must hold the mutex before the sheet opens, because the first check below expects
    // the button to be grey already.
    ASSERT_EQ(keyboardManager.ask("mutex {593632DF-2211-49CE-9E1D-D0A0D6FE2A50} 0"), "= 0");

    RealMutexCalls calls;
    CplSheet sheet(calls, choiceFor(calls));
    runSheet(sheet, [&] {
        ASSERT_TRUE(sheet.SetActivePage(sheet.fdePage()));
        FdePage* page = sheet.fdePage();
        EXPECT_FALSE(page->isItemEnabled(id::ManageKeyboards));
        EXPECT_FALSE(clickControl(page, id::ManageKeyboards));
        keyboardManager.kill(SIGTERM);
        // Waits until the process is gone. Without this the tick could run while the mutex is
        // still held and leave the button grey.
        keyboardManager.wait();
        page->fireTimer(kToolTimer);
        EXPECT_TRUE(page->isItemEnabled(id::ManageKeyboards));
        EXPECT_TRUE(clickControl(page, id::ManageKeyboards));
        EXPECT_FALSE(clickControl(page, id::ManageKeyboards));
        clickControl(&sheet, ui::IDCANCEL);
    });
    // Of three clicks, the first met a grey button and the third came after the start, so one
    // start is counted.
    EXPECT_EQ(calls.keyboardStarts, 1);
}

} // namespace
} // namespace zxp::cpl
