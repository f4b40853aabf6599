// The password change program's change against a real zxpsrv and zxpfde: a wrong old password is
// reported with the change's context and changes nothing; the right one leaves the block opening
// with the new password only.
#include <gtest/gtest.h>

#include <QLineEdit>

#include "clients/service/ZxpComm.h"
#include "disk/sso/tests/SsoMachine.h"
#include "disk/sso/ucp/PasswordChange.h"
#include "disk/sso/ucp/PasswordChangeHost.h"
#include "formats/disk/UserBlockSeal.h"
#include "frontend-api/keydialogs/testing/QuietLayouts.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

namespace zxp::sso {
namespace {

// The machine's own calls, but the error report is recorded instead of shown.
class RecordingHost final : public PasswordChangeCalls
{
public:
    bool loggedIn(std::uint32_t& s) override { return m_host.loggedIn(s); }
    PassphrasePolicy policy(std::uint32_t s) override { return m_host.policy(s); }
    // Takes no mutex, so a password change program already running on the test machine cannot
    // affect the result.
    bool grabInstance() override { return true; }
    bool bindService() override { return m_host.bindService(); }
    std::uint32_t hookInfo(std::array<std::uint8_t, 90>& r) override { return m_host.hookInfo(r); }
    std::optional<std::uint32_t> userLimit() override { return m_host.userLimit(); }
    bool userList(std::vector<std::uint8_t>& b) override { return m_host.userList(b); }
    std::uint32_t score(const SecureBuffer& p, const PassphrasePolicy& pol, std::uint32_t& met) override
    {
        return m_host.score(p, pol, met);
    }
    QString scoreText(const PassphrasePolicy& p) override { return m_host.scoreText(p); }
    QString hintText(std::uint32_t met, const PassphrasePolicy& p) override { return m_host.hintText(met, p); }
    std::uint32_t changePassword(const std::string& user, const SecureBuffer& o, const SecureBuffer& n) override
    {
        return m_host.changePassword(user, o, n);
    }
    void showError(QWidget*, std::uint32_t result, const QString& context) override
    {
        // The result becomes eight hex digits padded with zeros, then a blank and the context, so
        // a test can check the context alone by the end of the string.
        errors.push_back(QStringLiteral("%1 %2").arg(result, 8, 16, QChar('0')).arg(context));
    }
    QStringList errors;

private:
    // A real host, so everything but the mutex and the error report goes through the shipped
    // calls.
    PasswordChangeHost m_host;
};

using feapi::keys::testing::QuietLayouts;

TEST(PasswordChangeEndToEnd, TheNewPasswordOpensTheBlockAndTheOldOneNoLonger)
{
    testing::SsoMachine machine;
    ASSERT_TRUE(machine.start());
    // Room for a 12-byte header and 254 entries of 58 bytes, 14744 bytes in all.
    std::vector<std::uint8_t> list(12 + 58 * 254, 0);
    // The list may not be ready as soon as the machine has started, so it is polled until the name
    // in entry 3, at byte 12 + 174 + 4 = 190, begins with 'a' for alice. The size is set afresh on
    // each try because the call receives it by pointer.
    ASSERT_TRUE(devicelink::testing::eventually([&] {
        std::uint32_t size = static_cast<std::uint32_t>(list.size());
        return ZXPCOMM_FDE_GetUserList(list.data(), &size) == 0 && list[12 + 58 * 3 + 4] == 'a';
    }));
    QuietLayouts layouts;
    RecordingHost host;
    ui::ScriptedPrompts prompts;
    PasswordChangeDialog dlg(host, "alice", {});
    ASSERT_TRUE(dlg.Create());
    // Sets the field directly, without key events.
    const auto type = [&](int id, const char* value) { dlg.control<QLineEdit>(id)->setText(value); };
    type(PasswordChangeDialog::kOld, "wrong");
    type(PasswordChangeDialog::kNew, "new-pw");
    type(PasswordChangeDialog::kConfirm, "new-pw");
    ASSERT_TRUE(ui::testing::clickControl(&dlg, ui::IDOK));
    ASSERT_EQ(host.errors.size(), 1);
    EXPECT_TRUE(host.errors[0].endsWith(ucpText(143))) << host.errors[0].toStdString();
    // An end code of -1 means the dialog is still open, which the second attempt needs.
    EXPECT_EQ(dlg.endCode(), -1);

    // Only the old password is retyped: the new one and its confirmation must have survived the
    // failed attempt, or this click could not succeed.
    type(PasswordChangeDialog::kOld, "pre-boot pw");
    ASSERT_TRUE(ui::testing::clickControl(&dlg, ui::IDOK));
    // Still the one error from the first attempt, so the second change reported none.
    EXPECT_EQ(host.errors.size(), 1);
    EXPECT_EQ(dlg.endCode(), ui::IDCANCEL);

    // The block is read only once the change has gone through, and this call also stops the
    // machine, so nothing after it may use the service.
    std::vector<std::uint8_t> alice = machine.stopAndReadAlice();
    // OpenInPlace works on the buffer it is given, so the attempt with the old password gets a
    // copy and the second attempt starts from the block as it was read.
    std::vector<std::uint8_t> copy = alice;
    EXPECT_FALSE(disk::userblock::OpenInPlace(copy.data(), machine.preBoot.data())) << "the old password";
    EXPECT_TRUE(disk::userblock::OpenInPlace(alice.data(), fde::test::digestOf("new-pw").data()));
}

} // namespace
} // namespace zxp::sso
