/*
 * Runs the key-file login box and checks what it returns, shows and reports. Most tests go through
 * run(), which arms a watch for the modal window, calls runLogin(), lets the test act on the open
 * box and cancels a box that is still open, so that the result code and the serial can come back.
 * Outcomes are steered by the fake tokens' answers, the lock key state and registry values, set
 * before the box reads them. The fixture at the end sets up Windows-password mode, and its test
 * creates the box directly and calls OnOK() without a modal loop.
 */
#include "frontend-api/keydialogs/LoginDialog.h"
#include "frontend-api/Registry.h"
#include "frontend-api/dialogs/ErrorReport.h"
#include "frontend-api/keydialogs/KeyStrings.h"
#include "frontend-api/keydialogs/LockKeys.h"
#include "frontend-api/tests/FakeTokenCalls.h"
#include "platform/Environment.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <QApplication>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

using namespace zxp::feapi;
using namespace zxp::feapi::keys;
namespace code = zxp::feapi::code;
using namespace zxp::feapi::testing;
using namespace zxp::ui;
using zxp::ui::testing::clickControl;
using zxp::ui::testing::whenModal;

namespace {

namespace fs = std::filesystem;
namespace platform = zxp::platform;

constexpr std::uint32_t kWork = 0x1111;
constexpr std::uint32_t kHome = 0x2222;

// Gives null when the window is not a login box, which run() turns into a failure before using it.
LoginDialog* boxOf(QWidget* w)
{
    return dynamic_cast<LoginDialog*>(w);
}

class LoginDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake.tokens[kWork].name = u"Work";
        fake.tokens[kHome].name = u"Home";
        // Letters outside ASCII make the login depend on a right conversion from the box's text to
        // the bytes the token compares.
        fake.tokens[kHome].password = "pässwörd";
        // The source reads the fixture's member at the time of the call, so a test can change the
        // lock keys while the box is open. It captures this, so TearDown() has to remove it before
        // the fixture is destroyed.
        setLockKeySource([this] { return locks; });
    }
    void TearDown() override { setLockKeySource({}); }

    // Runs the login export body with `act` acting on the open box; the result and the serial out.
    std::pair<std::uint32_t, std::uint32_t> run(std::uint32_t serial, std::function<void(LoginDialog&)> act)
    {
        // Starts at a value that is neither 0 nor one of the two serials, so an output left
        // unwritten can be told from a written one.
        std::uint32_t out = 0xFFFFFFFF;
        // Armed before runLogin(), which blocks until the box ends; the callback runs inside that
        // call, so the references it captures are still alive.
        whenModal([&](QWidget* w) {
            LoginDialog* box = boxOf(w);
            // A fatal failure here leaves the callback alone, not run().
            ASSERT_NE(box, nullptr);
            QApplication::processEvents(); // the deferred start fills the list
            act(*box);
            // Without this, a box the test left open would keep runLogin() from returning. A box
            // that has already ended is left as it is, so its own result stands.
            if (box->isRunning() && box->endCode() < 0)
                clickControl(box, IDCANCEL);
        });
        const std::uint32_t r = runLogin(nullptr, serial, &out);
        return {r, out};
    }

    FakeTokenCalls fake;
    LockKeyState locks;
    ScriptedPrompts prompts;
};

TEST_F(LoginDialogTest, NoKeyFileClosesAtOnce)
{
    fake.tokens.clear();
    std::uint32_t out = 7;
    // No watch is armed here: with no key-file the box has to end without help, or this call would
    // block. Afterwards it must no longer count as the open box.
    EXPECT_EQ(runLogin(nullptr, 0, &out), code::Cancelled);
    EXPECT_EQ(LoginDialog::openBox(), nullptr);
}

TEST_F(LoginDialogTest, RightPasswordLogsInThePreferredKeyFile)
{
    const auto [r, out] = run(kHome, [](LoginDialog& box) {
        // Both key-files are in the list, so the row selected at the start shows that the serial
        // passed in was honoured.
        EXPECT_EQ(box.list()->record(box.list()->selectedRow())->serial, kHome);
        box.setItemText(LoginDialog::Password, QString::fromUtf8("pässwörd"));
        EXPECT_TRUE(clickControl(&box, IDOK));
    });
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(out, kHome);
    EXPECT_TRUE(fake.tokens[kHome].loggedIn);
}

TEST_F(LoginDialogTest, FailedLoginsKeepTheBoxOpenWithTheirMessage)
{
    struct Case
    {
        const char* label;
        std::uint32_t answer; // 0: a wrong password
        std::uint32_t text;
    };
    const Case cases[] = {
        {"wrong password", 0, str::WrongPassword},
        {"locked by failures", code::LockedByFailures, str::RetriesExceeded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fake.tokens[kWork].loginAnswer = c.answer;
        prompts.clear();
        // The answer to the message box has to be waiting before OK is pressed, because the failed
        // login is reported during that press.
        prompts.answer(IDOK);
        const auto [r, out] = run(kWork, [&](LoginDialog& box) {
            box.setItemText(LoginDialog::Password, QStringLiteral("nope"));
            EXPECT_TRUE(clickControl(&box, IDOK));
            EXPECT_TRUE(box.isRunning());
            // The failure empties the password field, and with no text OK is disabled until the
            // user types again.
            EXPECT_TRUE(box.itemText(LoginDialog::Password).isEmpty());
            EXPECT_FALSE(box.isItemEnabled(IDOK));
        });
        // The failed attempt does not become the result. The box stayed open, run() cancelled it,
        // and so the caller sees a cancelled login.
        EXPECT_EQ(r, code::Cancelled);
        ASSERT_EQ(prompts.shown().size(), 1u);
        EXPECT_TRUE(prompts.shown()[0].text.startsWith(QString::fromStdU16String(keyString(c.text))));
    }
}

// A wrong password and a key-file locked by failures are reported with their fixed explanation,
// which the details quote on a "Context:" line above the code's own text.
TEST_F(LoginDialogTest, AWrongPasswordIsReportedUnderTheErrorTitleWithItsIconAndContext)
{
    struct Case
    {
        const char* label;
        std::uint32_t answer; // 0: a wrong password
        std::uint32_t text;
        // The code as the details print it, in hex digits without a prefix.
        const char* code;
    };
    const Case cases[] = {
        {"wrong password", 0, str::WrongPassword, "C01C0005"},
        {"locked by failures", code::LockedByFailures, str::RetriesExceeded, "C01C2003"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fake.tokens[kWork].loginAnswer = c.answer;
        // Catches the report with its caption, icon, message and details, where the prompts used
        // in the test above give the text shown. A new one for each pass keeps the count at one.
        zxp::feapi::dialogs::ScriptedReports reports;
        run(kWork, [&](LoginDialog& box) {
            box.setItemText(LoginDialog::Password, QStringLiteral("nope"));
            EXPECT_TRUE(clickControl(&box, IDOK));
        });
        ASSERT_EQ(reports.shown().size(), 1u);
        const auto& shown = reports.shown()[0];
        const QString text = QString::fromStdU16String(keyString(c.text));
        EXPECT_EQ(shown.caption, QStringLiteral("Zentrox+ Error"));
        EXPECT_EQ(shown.icon, IDI_ERROR);
        EXPECT_EQ(shown.message, text);
        EXPECT_TRUE(shown.details.startsWith(QStringLiteral("Context: \"%1\"\n\n").arg(text)))
            << shown.details.toStdString();
        EXPECT_TRUE(shown.details.contains(QLatin1String(c.code))) << shown.details.toStdString();
    }
}

// A failed login is reported by the code the key-file library gives; a general failure whose extended
// code is 0xC0070021 is reported by that code alone.
TEST_F(LoginDialogTest, AGeneralFailureIsReportedByItsExtendedCodeWhereThatSaysMore)
{
    struct Case
    {
        const char* label;
        // What the fake key-file library gives as its last error after the general failure.
        std::uint32_t extended;
        const char* named; // the code the report's details name
        const char* notNamed;
    };
    // The two extended codes differ by one, so the second row shows that the rule matches a single
    // value and not a range: with 0xC0070022 the report still names the general failure, C01C0001.
    const Case cases[] = {
        // The report is about 0xC0070021 alone, not about the general failure.
        {"extended 0xC0070021", 0xC0070021, "C0070021", "C01C0001"},
        {"other extended code", 0xC0070022, "C01C0001", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fake.tokens[kWork].loginAnswer = code::GeneralFailure;
        fake.lastErrorAnswer = c.extended;
        zxp::feapi::dialogs::ScriptedReports reports;
        run(kWork, [&](LoginDialog& box) {
            box.setItemText(LoginDialog::Password, QStringLiteral("any"));
            EXPECT_TRUE(clickControl(&box, IDOK));
            EXPECT_TRUE(box.isRunning());
        });
        ASSERT_EQ(reports.shown().size(), 1u);
        // Details and message are joined, so a code may be named in either, while a code that must
        // be absent has to be missing from both.
        const QString details = reports.shown()[0].details + reports.shown()[0].message;
        if (c.named) {
            EXPECT_TRUE(details.contains(QLatin1String(c.named), Qt::CaseInsensitive)) << details.toStdString();
        }
        if (c.notNamed) {
            EXPECT_FALSE(details.contains(QLatin1String(c.notNamed), Qt::CaseInsensitive)) << details.toStdString();
        }
    }
    fake.lastErrorAnswer = 0;
    fake.tokens[kWork].loginAnswer = 0;
}

// A key-file that is not set up offers Restore: it closes the box and starts the key-file utility's
// restore; a managed workstation keeps its key-file and starts nothing.
TEST_F(LoginDialogTest, RestoreStartsTheKeyFileRestoreWhereTheUserMay)
{
    // A directory of the test's own, emptied first so that a log left by an earlier run cannot
    // pass for this one's.
    const fs::path install = platform::placePath(platform::Place::UserState) / "restore-install";
    const fs::path log = install / "started";
    fs::remove_all(install);
    fs::create_directories(install);
    // The script appends its name and arguments to the log as one line. Appending matters: a
    // second start would add a second line and fail the comparison at the end.
    std::ofstream(install / "zxptsu") << "#!/bin/sh\necho \"zxptsu $*\" >> \"" << log.string() << "\"\n";
    // The script needs execute permission to be started as a program.
    fs::permissions(install / "zxptsu", fs::perms::owner_all);
    // Points the box at the script's directory; it has to be set before Restore is pressed.
    const zxp::testing::ScopedVariable installDir("ZENTROX_INSTALL_DIR", install.string());
    fake.tokens[kHome].setup = code::NotSetUp;
    struct Case
    {
        const char* label;
        bool managed;
        bool ends;
    };
    for (const Case& c : {Case{"managed", true, false}, Case{"own workstation", false, true}}) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(
            reg::writeDword(zxp::win::HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"DeploymentActive", c.managed ? 1 : 0),
            0);
        run(kHome, [&](LoginDialog& box) {
            box.list()->selectRow(box.list()->rowOf(kHome));
            ASSERT_TRUE(box.isItemShown(LoginDialog::Restore));
            EXPECT_TRUE(clickControl(&box, LoginDialog::Restore));
            // On the managed workstation the press leaves the end code negative, and run() then
            // cancels the box; otherwise the press itself ends it.
            EXPECT_EQ(box.endCode() >= 0, c.ends);
        });
    }
    // Only the second press started the restore; the first would have come before it.
    for (int i = 0; i < 400 && !fs::exists(log); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The utility runs as a process of its own, so the log can appear after the box has closed.
    // The wait above is at most 400 times 25 ms, which is ten seconds.
    std::ifstream in(log);
    const std::string lines = zxp::testing::readRest(in);
    EXPECT_EQ(lines, "zxptsu -restore\n");
    ASSERT_EQ(reg::writeDword(zxp::win::HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"DeploymentActive", 0), 0);
    fake.tokens[kHome].setup = 0;
}

TEST_F(LoginDialogTest, OkWithoutPasswordDoesNothing)
{
    run(kWork, [&](LoginDialog& box) {
        // Calls the handler directly, since the OK button is disabled while there is no text. The
        // handler has to check for itself, and the empty login record shows that no attempt
        // reached the token.
        box.OnOK();
        EXPECT_TRUE(box.isRunning());
    });
    EXPECT_TRUE(fake.logins.empty());
}

TEST_F(LoginDialogTest, LoginElsewhereClosesTheBoxWithItsSerial)
{
    const auto [r, out] = run(kWork, [&](LoginDialog& box) {
        // The event is for the other key-file than the one the box was opened for. The box still
        // ends with success and hands out the serial that logged in.
        fake.fire(kHome, kEventLoggedIn);
        for (int i = 0; i < 10 && box.endCode() < 0; ++i)
            QApplication::processEvents();
    });
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(out, kHome);
}

TEST_F(LoginDialogTest, SecondCallRetargetsTheOpenBox)
{
    run(kWork, [&](LoginDialog& box) {
        std::uint32_t ignored = 0;
        // This call is made from inside the first one's modal loop. It returns 0 at once and moves
        // the selection in the box already open; a second modal loop here would block the first.
        EXPECT_EQ(runLogin(nullptr, kHome, &ignored), 0u);
        EXPECT_EQ(box.list()->record(box.list()->selectedRow())->serial, kHome);
        EXPECT_TRUE(box.isRunning());
    });
}

TEST_F(LoginDialogTest, RowsFollowTheKeyFileState)
{
    struct Case
    {
        const char* label;
        // The token's answers to whether it is set up and whether it is unlocked; 0 means yes to
        // both.
        std::uint32_t setup;
        std::uint32_t unlocked;
        bool listed;
        // Id of the string expected in the row's column 2.
        std::uint32_t comment;
        bool password; // password entry available
        bool restore;
    };
    // A time lock still leaves password entry open, while a lock by failures takes it away.
    // Restore is offered for the key-file that is not set up, and neither entry nor Restore for an
    // incomplete one. An unexpected answer to either question drops the row from the list.
    const Case cases[] = {
        {"ready", 0, 0, true, str::EnterPasswordToLogin, true, false},
        {"time locked", 0, code::TimeLocked, true, str::TimeLocked, true, false},
        {"locked by failures", 0, code::LockedByFailures, true, str::RebootToUnlock, false, false},
        {"not set up", code::NotSetUp, 0, true, str::NotSetUp, false, true},
        {"set-up incomplete", code::NotUsable, 0, true, str::EnterPasswordToLogin, false, false},
        {"unexpected state", 0xC01C0001, 0, false, 0, false, false},
        {"unexpected lock answer", 0, 0xC01C0001, false, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fake.tokens[kHome].setup = c.setup;
        fake.tokens[kHome].unlocked = c.unlocked;
        run(kHome, [&](LoginDialog& box) {
            const int row = box.list()->rowOf(kHome);
            ASSERT_EQ(row >= 0, c.listed);
            // There is no row to select or read, so the remaining checks do not apply.
            if (!c.listed)
                return;
            box.list()->selectRow(row);
            EXPECT_EQ(box.list()->topLevelItem(row)->text(2).toStdU16String(), keyString(c.comment));
            EXPECT_EQ(box.list()->topLevelItem(row)->text(1), QStringLiteral("00002222"));
            EXPECT_EQ(box.passwordAvailable(), c.password);
            EXPECT_EQ(box.isItemShown(LoginDialog::Password), c.password);
            EXPECT_EQ(box.isItemShown(LoginDialog::Restore), c.restore);
            // OK is shown with password entry and hidden where Restore is offered. With neither,
            // its visibility is left open.
            if (c.password || c.restore) {
                EXPECT_EQ(box.isItemShown(IDOK), c.password);
            }
            // Reads as an implication: where password entry is available, OK must still be
            // disabled.
            EXPECT_FALSE(c.password && box.isItemEnabled(IDOK)); // no text typed yet
        });
    }
}

TEST_F(LoginDialogTest, LockIndicatorsFollowTheKeysWhilePasswordEntryIsAvailable)
{
    struct Case
    {
        LockKeyState keys;
        bool caps;
        bool num;
    };
    // Shift held down lights the caps indicator just as Caps Lock does, since both change the
    // letters typed.
    const Case cases[] = {
        {{}, false, false},
        {{.capsLock = true}, true, false},
        {{.shiftDown = true}, true, false},
        {{.numLock = true}, false, true},
    };
    run(kWork, [&](LoginDialog& box) {
        for (const Case& c : cases) {
            // The source installed in SetUp() returns this member, so the new state is seen at the
            // next update without reopening the box.
            locks = c.keys;
            box.updateLockIndicators();
            EXPECT_EQ(box.isItemShown(LoginDialog::CapsLock), c.caps);
            EXPECT_EQ(box.isItemShown(LoginDialog::NumLock), c.num);
        }
        // Both lock keys are on, yet neither indicator may show, because this lock takes password
        // entry away. The list has to be refreshed to pick up the new answer, and the row is
        // selected again so that the box fits its controls to it.
        fake.tokens[kWork].unlocked = code::LockedByFailures;
        locks = {.capsLock = true, .numLock = true};
        box.refreshList();
        box.list()->selectRow(box.list()->rowOf(kWork));
        EXPECT_FALSE(box.isItemShown(LoginDialog::CapsLock));
        EXPECT_FALSE(box.isItemShown(LoginDialog::NumLock));
    });
}

} // namespace

namespace {

// Windows-password mode: a managed workstation whose auto-login record was stored in that mode.
class LoginWindowsPasswordModeTest : public LoginDialogTest
{
protected:
    // The environment member exists before SetUp() runs, so these values go to a registry of the
    // test's own. They are written before a box is created, because together they select the mode:
    // one marks the workstation as managed, the other gives the mode of the stored record.
    void SetUp() override
    {
        LoginDialogTest::SetUp();
        namespace reg = zxp::feapi::reg;
        ASSERT_EQ(reg::writeDword(zxp::win::HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"DeploymentActive", 1), 0);
        ASSERT_EQ(reg::writeDword(zxp::win::HKEY_CURRENT_USER, reg::kSoftware, u"wlcblb_mode", 1), 0);
    }
    void TearDown() override
    {
        // The steps hold lambdas that refer to a test's locals, so they are removed before the
        // next test can call them.
        setWindowsPasswordSteps({});
        LoginDialogTest::TearDown();
    }
    zxp::testing::ScopedTestEnvironment environment;
};

TEST_F(LoginWindowsPasswordModeTest, TheAccountPasswordLogsInThroughTheStoredRecord)
{
    struct Case
    {
        const char* label;
        bool accountAccepts;
        // What replaying the stored record returns; 0 is success and also hands out a serial.
        std::uint32_t replayAnswer;
        std::uint32_t result;
        std::uint32_t serialOut;
        std::size_t keyFileLogins; // with the all-zero digest
        bool reported;
    };
    // When the account password is accepted, the stored record decides and no key-file login is
    // made, whether the replay works or not. In the first row the serial is kHome although the box
    // was opened for kWork, since it comes from the record.
    const Case cases[] = {
        {"account password, record logs in", true, 0, 0, kHome, 0, false},
        {"account password, record fails", true, 0xC01C0004, 0xC01C0004, 0, 0, true},
        // A wrong account password still costs one key-file attempt, which fails as any wrong password.
        {"wrong account password", false, 0, code::Refused, 0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        prompts.clear();
        fake.logins.clear();
        std::u16string checked;
        setWindowsPasswordSteps({.checkPassword =
                                     [&](std::u16string_view pw) {
                                         // Copied into a string, because the view need not stay
                                         // valid after the call.
                                         checked = pw;
                                         return c.accountAccepts;
                                     },
                                 .replayAutoLogin =
                                     [&](std::uint32_t* serial) {
                                         // The serial is written on success alone. The failing
                                         // rows still expect 0 in out, which started at
                                         // 0xFFFFFFFF, so the box has to clear it itself.
                                         if (c.replayAnswer == 0)
                                             *serial = kHome;
                                         return c.replayAnswer;
                                     }});
        std::uint32_t out = 0xFFFFFFFF;
        // Created without a modal loop, so result() and endCode() can be read right after OnOK(),
        // even when the login failed.
        LoginDialog box(kWork, &out);
        ASSERT_TRUE(box.Create());
        QApplication::processEvents();
        box.setItemText(LoginDialog::Password, QStringLiteral("wïndows"));
        box.OnOK();
        EXPECT_EQ(checked, u"wïndows");
        EXPECT_EQ(box.result(), c.result);
        EXPECT_EQ(out, c.serialOut);
        EXPECT_EQ(fake.logins.size(), c.keyFileLogins);
        EXPECT_EQ(prompts.shown().empty(), !c.reported);
        // The box ends with IDOK exactly when the result is 0; both failures must leave some other
        // end code.
        EXPECT_EQ(box.endCode() == IDOK, c.result == 0);
    }
}

} // namespace
