// The single-sign-on dialogs 158 and 159 offscreen: Verify before OK, a layout change withdrawing
// it, names too long for the record, and the modify request 159 sends and zeroes.
#include "enterprise/dialogs/SsoDialogs.h"
#include "base/ByteOrder.h"
#include "common/Sha1.h"
#include "enterprise/dialogs/EsResources.h"
#include "enterprise/dialogs/tests/FakeKeyboardLayouts.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <QCoreApplication>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace zxp::enterprise::dialogs {
namespace {

using testing::FakeLayouts;

// Takes the length from the buffer, so no terminator is needed.
std::string text(const SecureBuffer& b)
{
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// "domain-pw" is the account's password.
NetworkPasswordCheck check(int* calls = nullptr)
{
    return [calls](const NetworkAccount& a, const SecureBuffer& password) {
        if (calls != nullptr)
            ++*calls;
        return a.user == u"kim" && text(password) == "domain-pw";
    };
}

// Replaces the whole content at once, so a second call does not append to the first text.
void type(ui::Dialog& dlg, int id, const QString& value)
{
    dlg.control<QLineEdit>(id)->setText(value);
}

bool enabled(ui::Dialog& dlg, int id)
{
    return ui::findControl(&dlg, id)->isEnabled();
}

TEST(SsoSetupUserDlg, OkOnlyAfterVerifyAndALayoutChangeWithdrawsIt)
{
    FakeLayouts layouts;
    // Answers the message box of the failed Verify, which would otherwise block the script.
    ui::ScriptedPrompts prompts;
    CSSOSetupUserDlg dlg(check(), nullptr, &layouts);
    dlg.preBootUserName = QStringLiteral("kim");
    dlg.account = {u"kim", u"CORP.EXAMPLE"};
    int result = -1;
    ui::testing::whenModal([&](QWidget*) {
        QCoreApplication::processEvents(); // the guard's start
        EXPECT_EQ(dlg.itemText(CSSOSetupUserDlg::Domain), "CORP.EXAMPLE");
        type(dlg, CSSOSetupUserDlg::NetworkPassword, "wrong");
        ui::testing::clickControl(&dlg, CSSOSetupUserDlg::Verify);
        EXPECT_FALSE(enabled(dlg, ui::IDOK)) << "a failed Verify";
        type(dlg, CSSOSetupUserDlg::NetworkPassword, "domain-pw");
        ui::testing::clickControl(&dlg, CSSOSetupUserDlg::Verify);
        EXPECT_TRUE(enabled(dlg, ui::IDOK));
        // A layout the loader lacks: the password is emptied and OK withdrawn.
        layouts.activeLayout = 0x40C;
        // The timer is fired by hand, so the guard looks at the new layout at once and the test
        // need not wait.
        dlg.fireTimer(KeyboardGuard::kSsoSetupTimer);
        EXPECT_FALSE(dlg.verified());
        EXPECT_FALSE(enabled(dlg, ui::IDOK));
        EXPECT_TRUE(dlg.itemText(CSSOSetupUserDlg::NetworkPassword).isEmpty());
        // Going back to the first layout does not bring the verification back. The password was
        // emptied, so it has to be typed and verified again before OK works.
        layouts.activeLayout = 0x409;
        dlg.fireTimer(KeyboardGuard::kSsoSetupTimer);
        type(dlg, CSSOSetupUserDlg::NetworkPassword, "domain-pw");
        ui::testing::clickControl(&dlg, CSSOSetupUserDlg::Verify);
        ui::testing::clickControl(&dlg, ui::IDOK);
    });
    result = dlg.DoModal();
    EXPECT_EQ(result, ui::IDOK);
    EXPECT_EQ(text(dlg.networkPassword), "domain-pw");
    // The layout in use when OK was pressed, not the rejected 0x40C from in between.
    EXPECT_EQ(dlg.keyboardLayoutId, 0x409u);
}

// Names the record cannot hold: 158 ends like Cancel, 159 with 0xC00B000C, neither asks the service.
TEST(SsoSetupUserDlg, NamesTooLongForTheRecordEndTheDialogsWithoutTheService)
{
    FakeLayouts layouts;
    const NetworkAccount longNames{std::u16string(100, u'u'), std::u16string(22, u'd')};
    // Accepts everything, so Verify succeeds and the length of the names is what stops the dialogs
    // after OK.
    const auto longCheck = [](const NetworkAccount&, const SecureBuffer&) { return true; };
    {
        ui::ScriptedPrompts prompts;
        CSSOSetupUserDlg dlg(longCheck, nullptr, &layouts);
        dlg.account = longNames;
        ui::testing::whenModal([&](QWidget*) {
            QCoreApplication::processEvents();
            type(dlg, CSSOSetupUserDlg::NetworkPassword, "pw");
            ui::testing::clickControl(&dlg, CSSOSetupUserDlg::Verify);
            ui::testing::clickControl(&dlg, ui::IDOK);
        });
        // OK was pressed, but the caller gets the same code as for Cancel.
        EXPECT_EQ(dlg.DoModal(), ui::IDCANCEL);
        // Only the last prompt is compared, so earlier messages from Verify do not matter.
        EXPECT_EQ(prompts.shown().back().text, esString(51));
        // The verified password must not be handed out on this path.
        EXPECT_TRUE(dlg.networkPassword.empty());
    }
    {
        ui::ScriptedPrompts prompts;
        int modified = 0;
        CSetSSOWithFDEPassword dlg(
            longCheck,
            [&](std::uint8_t*) {
                // Counts requests; it must stay 0, which shows that the names are checked before
                // the pre-boot user is changed.
                ++modified;
                return 0u;
            },
            {}, nullptr, &layouts);
        dlg.preBootUserName = QStringLiteral("kim");
        dlg.account = longNames;
        ui::testing::whenModal([&](QWidget*) {
            QCoreApplication::processEvents();
            type(dlg, CSetSSOWithFDEPassword::PreBootPassword, "pre");
            type(dlg, CSetSSOWithFDEPassword::NetworkPassword, "pw");
            ui::testing::clickControl(&dlg, CSetSSOWithFDEPassword::Verify);
            ui::testing::clickControl(&dlg, ui::IDOK);
        });
        dlg.DoModal();
        // The reason is reported in `result`, so the return value of DoModal is not looked at
        // here.
        EXPECT_EQ(dlg.result, CSetSSOWithFDEPassword::kTooLarge);
        EXPECT_EQ(modified, 0);
    }
}

TEST(SetSsoWithFdePassword, TheModifyRequestThenTheSingleSignOnStepAndTheRequestZeroed)
{
    FakeLayouts layouts;
    ui::ScriptedPrompts prompts;
    std::vector<std::uint8_t> sent;
    QString ssoUser;
    std::string ssoPassword;
    CSetSSOWithFDEPassword dlg(
        check(),
        [&](std::uint8_t* r) {
            // Copied before the buffer is changed below, because the dialog zeroes its request
            // afterwards and the bytes could no longer be checked.
            sent.assign(r, r + CSetSSOWithFDEPassword::kRequestSize);
            std::fill_n(r + 44, 20, 0xAB); // the digest now in force
            return 0u;
        },
        [&](const QString& user, const NetworkAccount& a, const SecureBuffer& pw, const std::uint8_t* data) {
            ssoUser = user + "/" + QString::fromStdU16String(a.user);
            ssoPassword = text(pw);
            // Succeeds only if it receives the bytes that the modify call wrote back at offset 44.
            // A result of 0 therefore proves both the order of the two steps and the hand-over of
            // the digest between them.
            return data[0] == 0xAB ? 0u : 1u;
        },
        nullptr, &layouts);
    dlg.preBootUserName = QStringLiteral("kim");
    dlg.account = {u"kim", u"CORP.EXAMPLE"};
    // The values differ from one another, so each can be recognised at its own offset in the
    // request.
    dlg.userTag = "tag-7";
    dlg.userFlags = 0x3;
    dlg.valueA = 11;
    dlg.valueB = 22;
    dlg.commandData.fill(0x5A);
    ui::testing::whenModal([&](QWidget*) {
        QCoreApplication::processEvents();
        type(dlg, CSetSSOWithFDEPassword::PreBootPassword, "pre-boot");
        type(dlg, CSetSSOWithFDEPassword::NetworkPassword, "domain-pw");
        // Both passwords are already filled in, so only the missing Verify can hold OK back.
        ui::testing::clickControl(&dlg, ui::IDOK);
        EXPECT_TRUE(dlg.isRunning()) << "OK does nothing before Verify";
        ui::testing::clickControl(&dlg, CSetSSOWithFDEPassword::Verify);
        ui::testing::clickControl(&dlg, ui::IDOK);
    });
    EXPECT_EQ(dlg.DoModal(), ui::IDOK);
    EXPECT_EQ(dlg.result, 0u);
    ASSERT_EQ(sent.size(), 188u);
    EXPECT_EQ(loadLe32(sent.data()), 0x66u);
    // The pre-boot user name appears twice in the request, at offsets 4 and 24.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.data() + 4), 3), "kim");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.data() + 24), 3), "kim");
    std::uint8_t digest[20];
    // Bytes 76 to 95 hold the SHA-1 of the pre-boot password; the account password goes only to
    // the single-sign-on step.
    CSHA1::Digest("pre-boot", 8, digest);
    EXPECT_EQ(std::memcmp(sent.data() + 76, digest, 20), 0);
    // The dialog adds 0x1000 to the flags it was given: 0x3 becomes 0x1003.
    EXPECT_EQ(loadLe32(sent.data() + 108), 0x1003u);
    EXPECT_EQ(loadLe32(sent.data() + 124), 11u);
    EXPECT_EQ(loadLe32(sent.data() + 128), 22u);
    // Built without a length, so this also needs the zero byte after the tag, at offset 141.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.data() + 136)), "tag-7");
    EXPECT_EQ(sent[156], 0x5A);
    EXPECT_EQ(ssoUser, "kim/kim");
    EXPECT_EQ(ssoPassword, "domain-pw");
    // The whole request must be zero, including the 20 bytes that the modify call wrote into it.
    const auto& after = dlg.requestForTesting();
    EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](std::uint8_t b) { return b == 0; }));

    // Cancel: 0xC00B0009.
    CSetSSOWithFDEPassword cancelled(check(), {}, {}, nullptr, &layouts);
    ui::testing::whenModal([&](QWidget*) { ui::testing::clickControl(&cancelled, ui::IDCANCEL); });
    cancelled.DoModal();
    EXPECT_EQ(cancelled.result, CSetSSOWithFDEPassword::kCancelled);
}

} // namespace
} // namespace zxp::enterprise::dialogs
