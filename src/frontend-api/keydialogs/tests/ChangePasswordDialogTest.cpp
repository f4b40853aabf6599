/*
 * Tests the password change dialog over a fake token library and scripted message boxes, first as
 * an object and then through the exported ZxpFEApi_ChangePassword. The basic fixture gives one
 * token a known old password; a test opens the dialog without a modal loop, fills the three
 * fields, presses OK and then reads the end code, the prompts shown and what the fake recorded.
 * The export runs its own modal loop, so the second fixture acts on the dialog from inside that
 * loop, with a registry and a backup program of its own. Prompt answers have to be queued before
 * the click that brings up the message box.
 */
#include "frontend-api/keydialogs/ChangePasswordDialog.h"
#include "frontend-api/AutoLogin.h"
#include "frontend-api/Registry.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/keydialogs/KeyStrings.h"
#include "frontend-api/keydialogs/LockKeys.h"
#include "frontend-api/keydialogs/tests/FakeBackupProgram.h"
#include "frontend-api/tests/FakeTokenCalls.h"
#include "platform/Environment.h"
#include "testing/TestEnvironment.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

using namespace zxp::feapi;
using namespace zxp::feapi::keys;
using namespace zxp::feapi::testing;
namespace code = zxp::feapi::code;
using namespace zxp::ui;
using zxp::ui::testing::clickControl;
using zxp::ui::testing::whenModal;

namespace {

constexpr std::uint32_t kSerial = 0x3131;

// googletest builds a new fixture object for each test, so the fake token and the prompt script
// start afresh every time.
class ChangePasswordDialogTest : public ::testing::Test
{
protected:
    // The rows and tests below that type "Alt 1" as the old password rely on this value.
    void SetUp() override { fake.tokens[kSerial].password = "Alt 1"; }
    std::unique_ptr<ChangePasswordDialog> open()
    {
        // EXPECT_TRUE rather than ASSERT_TRUE, because a googletest ASSERT returns without a value
        // and cannot be used in a function that returns one.
        auto dlg = std::make_unique<ChangePasswordDialog>(kSerial);
        EXPECT_TRUE(dlg->Create());
        return dlg;
    }
    void type(ChangePasswordDialog& d, const char* oldText, const char* newText, const char* repeat)
    {
        d.setItemText(ChangePasswordDialog::OldPassword, QString::fromUtf8(oldText));
        d.setItemText(ChangePasswordDialog::NewPassword, QString::fromUtf8(newText));
        d.setItemText(ChangePasswordDialog::Repeat, QString::fromUtf8(repeat));
    }

    FakeTokenCalls fake;
    ScriptedPrompts prompts;
};

TEST_F(ChangePasswordDialogTest, OkNeedsAllFiveConditions)
{
    struct Case
    {
        const char* label;
        const char* oldText;
        const char* newText;
        const char* repeat;
        bool ok;
    };
    // The third and fourth fields are compared exactly: "Neues Wort 2" and "neues Wort 2" differ
    // in one capital letter, and that is enough to keep OK off.
    const Case cases[] = {
        {"all met", "Alt 1", "Neues Wort 2", "Neues Wort 2", true},
        {"no old password", "", "Neues Wort 2", "Neues Wort 2", false},
        {"no new password", "Alt 1", "", "", false},
        {"repetition differs in case", "Alt 1", "Neues Wort 2", "neues Wort 2", false},
        {"repetition longer", "Alt 1", "Neues Wort 2", "Neues Wort 22", false},
        {"new equals old", "Alt 1", "Alt 1", "Alt 1", false},
        // No policy on the machine: a key-file password still needs the key-file minimum length.
        {"new shorter than the minimum", "Alt 1", "Neu 2", "Neu 2", false},
    };
    // One dialog goes through all the rows, so OK has to go off again after the first row has
    // turned it on.
    auto dlg = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        type(*dlg, c.oldText, c.newText, c.repeat);
        EXPECT_EQ(dlg->isItemEnabled(IDOK), c.ok);
    }
}

TEST_F(ChangePasswordDialogTest, WrongOldPasswordIsReportedAndTheTextsStay)
{
    auto dlg = open();
    // OK is enabled here because the fields are consistent among themselves; that the old password
    // is wrong only comes out when the token library is asked.
    type(*dlg, "Falsch", "Neues Wort 2", "Neues Wort 2");
    prompts.answer(IDOK);
    ASSERT_TRUE(clickControl(dlg.get(), IDOK));
    // A negative end code means the dialog has not ended, in contrast to the IDOK of a successful
    // change.
    EXPECT_LT(dlg->endCode(), 0);
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_TRUE(prompts.shown()[0].text.contains(QStringLiteral("Was the password entered correctly?")));
    EXPECT_EQ(dlg->itemText(ChangePasswordDialog::NewPassword), QStringLiteral("Neues Wort 2"));
}

TEST_F(ChangePasswordDialogTest, ChangeHashesTheUtf8BytesAndEnds)
{
    auto dlg = open();
    type(*dlg, "Alt 1", "Grüße an alle 2", "Grüße an alle 2");
    prompts.answer(IDOK);
    ASSERT_TRUE(clickControl(dlg.get(), IDOK));
    EXPECT_EQ(dlg->endCode(), IDOK);
    // The text has 15 characters but 17 bytes, since ü and ß take two bytes each in UTF-8. A
    // digest over another encoding, or over a length counted in characters, would not match.
    const std::string utf8 = "Grüße an alle 2";
    std::vector<std::uint8_t> expected(20);
    passwordDigest(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size(), expected.data());
    EXPECT_EQ(fake.newPasswordDigest, expected);
    // This has to be an ASSERT: back() on an empty list in the next line would be undefined.
    ASSERT_FALSE(prompts.shown().empty());
    EXPECT_EQ(prompts.shown().back().text.toStdU16String(), keyString(str::PasswordChanged));
    // After success the new password is cleared from its field, while a failed attempt keeps it
    // there.
    EXPECT_TRUE(dlg->itemText(ChangePasswordDialog::NewPassword).isEmpty());
}

// After the change the automatic login follows the box: ticked, it logs in with the new password;
// unticked, it is off and its record gone. A record that cannot be stored leaves it off, and the
// password change itself still stands.
TEST_F(ChangePasswordDialogTest, TheAutomaticLoginFollowsTheNewPassword)
{
    struct Case
    {
        const char* label;
        bool ticked;
        bool storable;
        bool loginAfter;
    };
    const Case cases[] = {
        {"ticked", true, true, true},
        {"unticked", false, true, false},
        {"record not storable", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // An earlier record with the old password, enabled; then the record's store as the case has it
        // (the device form without its device cannot store one).
        ASSERT_EQ(reg::writeDword(zxp::win::HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"AppCompatFlags", 0), 0);
        // The record only has to exist and be enabled before the change, so the digest need not
        // belong to the old password; the 17 bytes not listed are zero.
        const std::uint8_t oldDigest[20] = {1, 2, 3};
        ASSERT_EQ(ZxpFEApi_AutoLogin_UpdateEx(kSerial, oldDigest, 0), 0u);
        ASSERT_EQ(ZxpFEApi_AutoLogin_Enable(TRUE), TRUE);
        ASSERT_EQ(
            reg::writeDword(zxp::win::HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"AppCompatFlags", c.storable ? 0 : 1), 0);
        // The previous row ends with the new password in the fake, so the old one is put back
        // before the dialog opens.
        fake.tokens[kSerial].password = "Alt 1";
        auto dlg = open();
        dlg->setCheckState(ChangePasswordDialog::AutoLogon, c.ticked ? BST_CHECKED : BST_UNCHECKED);
        type(*dlg, "Alt 1", "Neues Wort 2", "Neues Wort 2");
        prompts.answer(IDOK);
        ASSERT_TRUE(clickControl(dlg.get(), IDOK));
        EXPECT_EQ(dlg->endCode(), IDOK);
        EXPECT_EQ(prompts.shown().back().text.toStdU16String(), keyString(str::PasswordChanged));

        // Bit 0 of the options tells whether the automatic login is on. In the third row it must
        // be off although the box was ticked, because the new record could not be stored.
        std::uint32_t options = 0;
        ZxpFEApi_AutoLogin_IsEnabled(&options, nullptr);
        EXPECT_EQ((options & 1) != 0, c.loginAfter);
        // The test moves the fake to the new password itself, so the replay below is measured
        // against that one. The list of logins is emptied to leave only what the replay does.
        fake.tokens[kSerial].password = "Neues Wort 2";
        fake.logins.clear();
        std::uint32_t serial = 0;
        const std::uint32_t replayed = replayAutoLogin(&serial);
        if (c.loginAfter) {
            EXPECT_EQ(replayed, 0u);
            EXPECT_EQ(serial, kSerial);
        } else {
            EXPECT_NE(replayed, 0u);
            // Either the replay never reached the token library, or it did and the token still
            // ended up not logged in; both count as no login.
            EXPECT_TRUE(fake.logins.empty() || !fake.tokens[kSerial].loggedIn);
        }
        // The fake lives through the whole loop, so a login from this row would otherwise carry
        // over into the next.
        fake.tokens[kSerial].loggedIn = false;
    }
    // The registry outlasts this fixture, so the flag and the automatic login record are put back
    // for the tests that follow.
    ASSERT_EQ(reg::writeDword(zxp::win::HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"AppCompatFlags", 0), 0);
    ZxpFEApi_AutoLogin_Remove();
}

TEST_F(ChangePasswordDialogTest, CapsLockOrShiftShowsTheIndicatorAsKeysArrive)
{
    LockKeyState locks;
    // The source reads `locks` by reference, so assigning to that variable is all it takes to
    // change the keys the dialog sees.
    setLockKeySource([&] { return locks; });
    struct Case
    {
        LockKeyState keys;
        bool caps;
        bool num;
    };
    // The empty second row checks that the indicator goes out again, and the third that a held
    // Shift lights the Caps Lock indicator with Caps Lock itself off.
    const Case cases[] = {
        {{.capsLock = true}, true, false},
        {{}, false, false},
        {{.shiftDown = true}, true, false},
        {{.numLock = true}, false, true},
    };
    auto dlg = open();
    dlg->show();
    for (const Case& c : cases) {
        locks = c.keys;
        // A key that changes no text: only the key itself may bring the indicator up to date.
        QTest::keyClick(dlg->item(ChangePasswordDialog::NewPassword), Qt::Key_Shift);
        QApplication::processEvents();
        EXPECT_EQ(dlg->isItemShown(ChangePasswordDialog::CapsLock), c.caps);
        EXPECT_EQ(dlg->isItemShown(ChangePasswordDialog::NumLock), c.num);
    }
    // The source refers to a local variable, so it has to be taken out before this function
    // returns.
    setLockKeySource({});
}

// The export: the can-change rule, the refusal, Cancel, and the key-file backup after a change.
class ChangePasswordExportTest : public ChangePasswordDialogTest
{
protected:
    void SetUp() override
    {
        // This override replaces the base version, so the base has to be called by hand; without
        // it the token would not have its old password.
        ChangePasswordDialogTest::SetUp();
        // The backup program is set up here, not in the constructor, so that the test environment
        // already exists. Its log path is copied because tests use the presence of that file as
        // the sign that a backup ran.
        m_backup.emplace();
        m_log = m_backup->log();
    }
    // Removed while the environment and the base fixture are still alive.
    void TearDown() override { m_backup.reset(); }
    // The managed flag belongs to the machine and is written under HKEY_LOCAL_MACHINE, the login
    // mode to the user under HKEY_CURRENT_USER.
    static void setWorkstation(bool managed, std::uint32_t autoLoginMode)
    {
        namespace reg = zxp::feapi::reg;
        reg::writeDword(zxp::win::HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"DeploymentActive", managed ? 1 : 0);
        reg::writeDword(zxp::win::HKEY_CURRENT_USER, reg::kSoftware, u"wlcblb_mode", autoLoginMode);
    }
    // Runs the export with `act` on its dialog; `shown` tells whether a dialog came up at all.
    std::uint32_t run(std::function<void(ChangePasswordDialog&)> act, bool* shown = nullptr)
    {
        // `came` is set only when a dialog appears, `done` also when the watcher gives up waiting
        // for one. Both are needed to tell "no dialog" from "not known yet".
        bool done = false;
        bool came = false;
        // The watcher has to be armed before the export is called, because that call does not
        // return while its dialog is open; `act` runs inside the dialog's own loop and must close
        // it.
        whenModal(
            [&](QWidget* w) {
                came = true;
                done = true;
                act(*static_cast<ChangePasswordDialog*>(w));
            },
            [&] { done = true; }, 300);
        const std::uint32_t r = ZxpFEApi_ChangePassword(nullptr, kSerial);
        QElapsedTimer clock;
        clock.start();
        // A refused export returns at once, with the watcher still waiting. Its callbacks hold
        // references to the locals here, so events are handled until it has reported, for five
        // seconds at most.
        while (!done && clock.elapsed() < 5000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (shown != nullptr)
            *shown = came;
        return r;
    }
    bool started() const { return m_backup->started(); }
    void changeIt(ChangePasswordDialog& d)
    {
        type(d, "Alt 1", "Neues Wort 2", "Neues Wort 2");
        prompts.answer(IDOK);
        clickControl(&d, IDOK);
    }

    // Its own registry: other tests leave the workstation managed.
    zxp::testing::ScopedTestEnvironment m_environment;
    std::optional<zxp::testing::FakeBackupProgram> m_backup;
    std::filesystem::path m_log;
};

TEST_F(ChangePasswordExportTest, WindowsPasswordModeOnAManagedWorkstationForbidsTheChange)
{
    struct Case
    {
        const char* label;
        bool managed;
        std::uint32_t mode;
        std::uint32_t libraryAnswer;
        std::uint32_t canChange;
        bool libraryAsked;
    };
    // In the third row the library would answer 0, so the refusal can only come from the
    // workstation's settings, and the library must not be asked at all. Neither setting alone is
    // enough: the first two rows have one each and allow the change.
    const Case cases[] = {
        {"unmanaged, Windows-password mode", false, 1, 0, 0, true},
        {"managed, key-file mode", true, 0, 0, 0, true},
        {"managed, Windows-password mode", true, 1, 0, code::Cancelled, false},
        {"the token library says no", false, 0, code::NotSetUp, code::NotSetUp, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        setWorkstation(c.managed, c.mode);
        fake.tokens[kSerial].canChangeAnswer = c.libraryAnswer;
        // The counter belongs to the fake and would otherwise keep the calls of earlier rows.
        fake.canChangeAsked = 0;
        EXPECT_EQ(ZxpFEApi_ZxpCanChangeUserPassword_Helper(kSerial), c.canChange);
        EXPECT_EQ(fake.canChangeAsked > 0, c.libraryAsked);
        // Where the change is allowed the export would open its dialog, and this test is about the
        // refusals.
        if (c.canChange == 0)
            continue;
        // Any "no" from the test is a refusal of the dialog, whatever the test answered.
        bool shown = true;
        EXPECT_EQ(run([](ChangePasswordDialog& d) { clickControl(&d, IDCANCEL); }, &shown), code::Refused);
        EXPECT_FALSE(shown);
    }
}

TEST_F(ChangePasswordExportTest, CancelStartsNoBackup)
{
    setWorkstation(false, 0);
    EXPECT_EQ(run([](ChangePasswordDialog& d) { clickControl(&d, IDCANCEL); }), code::Cancelled);
    // An empty digest shows that the token library was never given a new password.
    EXPECT_EQ(fake.newPasswordDigest.size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(m_log));
}

TEST_F(ChangePasswordExportTest, AChangeOnAnUnmanagedWorkstationStartsTheBackup)
{
    setWorkstation(false, 0);
    EXPECT_EQ(run([this](ChangePasswordDialog& d) { changeIt(d); }), 0u);
    EXPECT_TRUE(started());
}

TEST_F(ChangePasswordExportTest, AManagedWorkstationKeepsItsOwnBackup)
{
    setWorkstation(true, 0);
    EXPECT_EQ(run([this](ChangePasswordDialog& d) { changeIt(d); }), 0u);
    // The change itself went through, so the missing log comes from the managed workstation and
    // not from a failed change.
    EXPECT_FALSE(fake.newPasswordDigest.empty());
    // Nothing to wait for: the export decides before it starts anything.
    EXPECT_FALSE(std::filesystem::exists(m_log));
}

} // namespace
