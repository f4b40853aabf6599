// The pre-boot password change program offscreen over a stand-in of the machine: start-up, the
// forced-change notice, the Change rules and what reaches the service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <cstring>

#include "base/ByteOrder.h"
#include "disk/sso/ucp/PasswordChange.h"
#include "frontend-api/keydialogs/testing/QuietLayouts.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

namespace zxp::sso {
namespace {

using feapi::keys::testing::QuietLayouts;

// The length comes from the buffer, so a terminator handed over with a password would show up in
// the recorded string and break the comparisons.
std::string text(const SecureBuffer& b)
{
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Answers from public fields that a test sets beforehand, and records changes and errors for it to
// read afterwards. The defaults describe a logged-in user and a service that answers, so each
// start-up case alters only the fields its message depends on.
class FakeMachine final : public PasswordChangeCalls
{
public:
    bool loggedIn(std::uint32_t& serial) override
    {
        // Any number would do, since policy() here ignores it.
        serial = 7;
        return keyFile;
    }
    PassphrasePolicy policy(std::uint32_t) override { return thePolicy; }
    bool grabInstance() override { return instance; }
    bool bindService() override { return bound; }
    std::uint32_t hookInfo(std::array<std::uint8_t, 90>& record) override
    {
        // The flags go little-endian to offset 0. Byte 16 holds 2, the same number as the position
        // of the one entry userList() fills.
        storeLe32(record.data(), hookFlags);
        storeLe32(record.data() + 8, 3);
        record[16] = 2;
        return hookResult;
    }
    std::optional<std::uint32_t> userLimit() override { return 4; }
    bool userList(std::vector<std::uint8_t>& buffer) override
    {
        storeLe32(buffer.data(), 0x4645554C);
        storeLe32(buffer.data() + 8, 4);
        // Entries of 58 bytes follow a 12-byte header, so entry 2 starts at byte 128. The last
        // write, e[53], lands on byte 181, so the caller's buffer needs at least 182 bytes.
        std::uint8_t* e = buffer.data() + 12 + 2 * 58;
        storeLe32(e, 1);
        // Only the three letters are written; the bytes after them stay as the caller left them.
        std::memcpy(e + 4, "kim", 3);
        storeLe32(e + 24, userFlags);
        storeLe32(e + 32, userType);
        e[53] = 2;
        return true;
    }
    // Length rule (bit 0) met from 8 characters, quality bits (bit 1) only with a digit.
    std::uint32_t score(const SecureBuffer& password, const PassphrasePolicy&, std::uint32_t& met) override
    {
        const std::string p = text(password);
        // "newpass42" has nine characters and a digit and gives 3, "newpassword" gives 1 for its
        // length alone, and "np4" gives 2 for its digit alone.
        met = (p.size() >= 8 ? 0x01u : 0u) | (p.find_first_of("0123456789") != std::string::npos ? 0x02u : 0u);
        return static_cast<std::uint32_t>(p.size() * 4);
    }
    QString scoreText(const PassphrasePolicy&) override { return QStringLiteral("Minimum length 8"); }
    // Puts the mask into the text, so a tooltip shows which score result reached the hint.
    QString hintText(std::uint32_t met, const PassphrasePolicy&) override { return QStringLiteral("met %1").arg(met); }
    std::uint32_t changePassword(const std::string& user, const SecureBuffer& oldPassword,
                                 const SecureBuffer& newPassword) override
    {
        // Recorded before the result is returned, so a refused change is in the list as well; a
        // test that wants the latest attempt reads the last element.
        changes.push_back(user + " " + text(oldPassword) + " " + text(newPassword));
        return changeResult;
    }
    void showError(QWidget*, std::uint32_t result, const QString& context) override
    {
        // Eight hex digits, a blank and the context; with an empty context the trailing blank
        // remains.
        errors.push_back(QStringLiteral("%1 %2").arg(result, 8, 16, QChar('0')).arg(context));
    }

    bool keyFile = true, instance = true, bound = true;
    std::uint32_t hookFlags = 0, hookResult = 0, userFlags = 0, userType = 0, changeResult = 0;
    PassphrasePolicy thePolicy{};
    std::vector<std::string> changes;
    QStringList errors;
};

// A failed assertion here ends only this helper, not the test that called it. setText replaces the
// whole text and sends no key events, so blocked pasting needs the separate test with key clicks.
void type(QWidget* root, int id, const QString& value)
{
    auto* edit = dynamic_cast<QLineEdit*>(ui::findControl(root, id));
    ASSERT_NE(edit, nullptr) << id;
    edit->setText(value);
}

TEST(PasswordChange, ChangeIsOnlyForAValidNewPassword)
{
    QuietLayouts layouts;
    FakeMachine machine;
    machine.thePolicy = {12, 0x03, 8};
    ui::ScriptedPrompts prompts;
    PasswordChangeDialog dlg(machine, "kim", machine.thePolicy);
    ASSERT_TRUE(dlg.Create());
    EXPECT_FALSE(dlg.control<QLabel>(PasswordChangeDialog::kPicture)->pixmap().isNull()) << "the side picture";
    // All cases run through one dialog in this order, and the tooltip checks after the loop depend
    // on which comes last.
    const struct
    {
        const char* why;
        QString old, fresh, confirm;
        bool enabled;
    } cases[] = {
        {"all valid", "old-pass", "newpass42", "newpass42", true},
        {"no old password", "", "newpass42", "newpass42", false},
        {"confirmation differs", "old-pass", "newpass42", "newpass43", false},
        {"confirmation differs in case", "old-pass", "newpass42", "NEWPASS42", false},
        {"old equals new", "newpass42", "newpass42", "newpass42", false},
        {"length met, quality bits not", "old-pass", "newpassword", "newpassword", false},
        {"too short", "old-pass", "np4", "np4", false},
    };
    for (const auto& c : cases) {
        type(&dlg, PasswordChangeDialog::kOld, c.old);
        type(&dlg, PasswordChangeDialog::kNew, c.fresh);
        type(&dlg, PasswordChangeDialog::kConfirm, c.confirm);
        // Checked only after all three fields are set, because in between they mix values of this
        // case and the one before.
        EXPECT_EQ(ui::findControl(&dlg, ui::IDOK)->isEnabled(), c.enabled) << c.why;
    }
    // The last case typed "np4", which has a digit but fewer than eight characters, hence "met 2".
    // A new case added at the end would change this text.
    const QString tip = QStringLiteral("<b>Password Policy</b><p style=\"white-space:pre\">met 2</p>");
    EXPECT_EQ(ui::findControl(&dlg, PasswordChangeDialog::kMeter)->toolTip(), tip)
        << "the hint follows the last password, under the policy's title";
    EXPECT_EQ(ui::findControl(&dlg, PasswordChangeDialog::kMeterCaption)->toolTip(), tip);
    dlg.DestroyWindow();
}

TEST(PasswordChange, TheNewPasswordIsTypedNeverPasted)
{
    QuietLayouts layouts;
    FakeMachine machine;
    ui::ScriptedPrompts prompts;
    PasswordChangeDialog dlg(machine, "kim", {});
    ASSERT_TRUE(dlg.Create());
    QApplication::clipboard()->setText(QStringLiteral("pasted"));
    auto* fresh = dynamic_cast<QLineEdit*>(ui::findControl(&dlg, PasswordChangeDialog::kNew));
    auto* confirm = dynamic_cast<QLineEdit*>(ui::findControl(&dlg, PasswordChangeDialog::kConfirm));
    ASSERT_NE(fresh, nullptr);
    // A real key event is needed, as setting the text from code would not pass through the field's
    // handling of Ctrl+V.
    QTest::keyClick(fresh, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(confirm, Qt::Key_V, Qt::ControlModifier);
    EXPECT_TRUE(fresh->text().isEmpty());
    EXPECT_EQ(confirm->text(), "pasted") << "the confirmation takes a paste";
    // Typing must still arrive, which rules out that the field stayed empty only because it takes
    // no input at all.
    QTest::keyClicks(fresh, "typed");
    EXPECT_EQ(fresh->text(), "typed");
    dlg.DestroyWindow();
}

TEST(PasswordChange, AChangeGoesToTheServiceAndAFailureKeepsTheDialog)
{
    QuietLayouts layouts;
    FakeMachine machine;
    // Makes the fake refuse the first change; it is reset to 0 below for the second attempt in the
    // same dialog.
    machine.changeResult = 0xC0010005;
    ui::ScriptedPrompts prompts;
    PasswordChangeDialog dlg(machine, "kim", {});
    ASSERT_TRUE(dlg.Create());
    type(&dlg, PasswordChangeDialog::kOld, "wrong");
    type(&dlg, PasswordChangeDialog::kNew, "fresh");
    type(&dlg, PasswordChangeDialog::kConfirm, "fresh");
    ASSERT_TRUE(ui::testing::clickControl(&dlg, ui::IDOK));
    ASSERT_EQ(machine.errors.size(), 1);
    EXPECT_EQ(machine.errors[0], "c0010005 " + ucpText(143));
    EXPECT_EQ(dlg.endCode(), -1) << "still open with what was typed";
    EXPECT_EQ(dlg.itemText(PasswordChangeDialog::kOld), "wrong");

    machine.changeResult = 0;
    // The new password and its confirmation are left alone, so the record "kim right fresh" also
    // proves that they outlived the failure.
    type(&dlg, PasswordChangeDialog::kOld, "right");
    ASSERT_TRUE(ui::testing::clickControl(&dlg, ui::IDOK));
    EXPECT_EQ(machine.changes.back(), "kim right fresh");
    EXPECT_EQ(prompts.shown().back().text, ucpText(142));
    // A successful change ends with the cancel code too, so the end code alone does not tell
    // success from cancelling; the record and the message do.
    EXPECT_EQ(dlg.endCode(), ui::IDCANCEL);
}

TEST(PasswordChange, TheForcedChangeNoticeCountsDownFiveSeconds)
{
    ForcedChangeNotice notice(3);
    ASSERT_TRUE(notice.Create());
    EXPECT_EQ(notice.itemText(ForcedChangeNotice::kUses), ucpText(138).arg(3));
    // One text per tick: 4, 3 and 2 fill the number into string 140, the fourth tick shows string
    // 139, which takes no number, and the fifth clears the line.
    const QString expected[] = {ucpText(140).arg(4), ucpText(140).arg(3), ucpText(140).arg(2), ucpText(139), ""};
    for (const QString& e : expected) {
        // Tested before each tick, so the button must still be disabled after the fourth one and
        // may be enabled only by the fifth.
        EXPECT_FALSE(ui::findControl(&notice, ui::IDOK)->isEnabled());
        // Ticks are fired by hand, so the test does not wait for real seconds.
        ASSERT_TRUE(notice.fireTimer(ForcedChangeNotice::kTimer));
        EXPECT_EQ(notice.itemText(ForcedChangeNotice::kCountdown), e);
    }
    EXPECT_TRUE(ui::findControl(&notice, ui::IDOK)->isEnabled()) << "after five ticks";
    EXPECT_FALSE(notice.hasTimer(ForcedChangeNotice::kTimer));
    notice.DestroyWindow();
}

// Start-up: each refusal is its message and the end; a single-sign-on user with a forced change gets
// only its own message, not the notice.
TEST(PasswordChange, StartUpRefusals)
{
    QuietLayouts layouts;
    const struct
    {
        const char* why;
        std::function<void(FakeMachine&)> set;
        // String ids in the order in which the messages must appear.
        std::vector<int> messages;
    } cases[] = {
        {"not logged in", [](FakeMachine& m) { m.keyFile = false; }, {131}},
        {"changes wait for a restart", [](FakeMachine& m) { m.hookResult = 0xC0010008; }, {134}},
        {"the administrator", [](FakeMachine& m) { m.hookFlags = 0x02; }, {135}},
        {"a recovery login", [](FakeMachine& m) { m.hookFlags = 0x01; }, {136}},
        {"another instance runs, then the hook's refusal follows",
         [](FakeMachine& m) {
             // Message 151 does not cut the start-up short: the hook is still asked, and its
             // refusal follows as a second message. The next case shows that without such a
             // refusal 151 stands alone.
             m.instance = false;
             m.hookFlags = 0x01;
         },
         {151, 136}},
        {"another instance runs", [](FakeMachine& m) { m.instance = false; }, {151}},
        {"a single-sign-on user, forced or not",
         [](FakeMachine& m) {
             // userList() stores these at offsets 32 and 24 of the user's entry, which is how they
             // reach the program.
             m.userType = 4;
             m.userFlags = 0x01;
         },
         {144}},
    };
    for (const auto& c : cases) {
        // A new machine and new prompts for each case, so messages from one case cannot count
        // towards the next.
        FakeMachine machine;
        c.set(machine);
        ui::ScriptedPrompts prompts;
        // Refusals return 0 as well, so only the messages tell the cases apart.
        EXPECT_EQ(runPasswordChange(machine), 0) << c.why;
        // The count must match before the loop indexes the shown prompts, otherwise it could read
        // past their end.
        ASSERT_EQ(prompts.shown().size(), c.messages.size()) << c.why;
        for (std::size_t i = 0; i < c.messages.size(); ++i)
            EXPECT_EQ(prompts.shown()[i].text, ucpText(c.messages[i])) << c.why;
    }

    // A failed hook request is the front end's error report.
    FakeMachine failing;
    // Unlike 0xC0010008 above, this result has no message of its own and goes to showError() with
    // an empty context, hence the trailing blank expected below.
    failing.hookResult = 0xC0010001;
    ui::ScriptedPrompts prompts;
    EXPECT_EQ(runPasswordChange(failing), 0);
    EXPECT_EQ(failing.errors, QStringList{"c0010001 "});
}

} // namespace
} // namespace zxp::sso
