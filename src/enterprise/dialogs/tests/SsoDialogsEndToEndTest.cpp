// Dialog 159 against a real zxpsrv and a real zxpfde: the administrator's modify request turns
// alice into a user who may sign on, and the single-sign-on step with the digest in force ties her
// to the account; her block then opens with the account password's digest.
#include "clients/service/ZxpComm.h"
#include "common/Sha1.h"
#include "disk/sso/SsoRecord.h"
#include "disk/sso/tests/SsoMachine.h"
#include "enterprise/dialogs/SsoDialogs.h"
#include "enterprise/dialogs/tests/FakeKeyboardLayouts.h"
#include "formats/disk/UserBlock.h"
#include "formats/disk/UserBlockSeal.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <QCoreApplication>
#include <QLineEdit>

#include <gtest/gtest.h>

namespace zxp::enterprise::dialogs {
namespace {

TEST(SetSsoWithFdePasswordEndToEnd, ThePreBootUserIsChangedAndTiedThroughTheService)
{
    sso::testing::SsoMachine machine;
    ASSERT_TRUE(machine.start());
    // Room for a 12-byte head and 254 entries of 58 bytes, 14744 bytes in all. The check below
    // reads offset 4 of entry 3, byte 12 + 174 + 4 = 190.
    std::vector<std::uint8_t> list(12 + 58 * 254, 0);
    // The list is polled because it need not be complete as soon as the machine has started. The
    // size is passed by address, so it is set afresh for each try.
    ASSERT_TRUE(devicelink::testing::eventually([&] {
        std::uint32_t size = static_cast<std::uint32_t>(list.size());
        return ZXPCOMM_FDE_GetUserList(list.data(), &size) == 0 && list[12 + 58 * 3 + 4] == 'a';
    }));

    testing::FakeLayouts layouts;
    ui::ScriptedPrompts prompts;
    // Accepts any account password; the password check itself is not under test here.
    const auto accept = [](const NetworkAccount&, const SecureBuffer&) { return true; };
    // Starts as a failure value, so a step that never ran cannot pass for success.
    std::uint32_t tieResult = 0xFFFFFFFF;
    CSetSSOWithFDEPassword dlg(
        accept, [](std::uint8_t* request) { return ZXPCOMM_FDE_AdminModifyUserDirect(request); },
        [&](const QString& user, const NetworkAccount& account, const SecureBuffer& password,
            const std::uint8_t* inForce) {
            // The names are packed before the service is called; if they do not fit, the step ends
            // with 0xC00B000C and the service is not asked.
            sso::AuthParams record{};
            if (!sso::buildAuthParams(account.user, account.domain, record))
                return 0xC00B000Cu;
            std::uint8_t windows[20];
            CSHA1::Digest(password.data(), password.size(), windows);
            // The digest in force proves the current password, and the account password's digest
            // replaces it. The 4 is the type read back from alice's block below.
            tieResult = ZXPCOMM_FDE_SetUserAuthParams(user.toStdU16String().c_str(), inForce, windows, 4, 0,
                                                      record.data(), 256);
            return tieResult;
        },
        nullptr, &layouts);
    dlg.preBootUserName = QStringLiteral("alice");
    dlg.account = {u"alice", u"CORP.EXAMPLE"};
    dlg.userFlags = 0x3;
    // The administrator's digest travels in the command data of the modify request.
    std::copy(machine.adminDigest.begin(), machine.adminDigest.end(), dlg.commandData.begin());
    ui::testing::whenModal([&](QWidget*) {
        // Lets events already queued run before the fields are filled.
        QCoreApplication::processEvents();
        dlg.control<QLineEdit>(CSetSSOWithFDEPassword::PreBootPassword)->setText("pre-boot pw");
        dlg.control<QLineEdit>(CSetSSOWithFDEPassword::NetworkPassword)->setText("login pw");
        ui::testing::clickControl(&dlg, CSetSSOWithFDEPassword::Verify);
        ui::testing::clickControl(&dlg, ui::IDOK);
    });
    dlg.DoModal();
    EXPECT_EQ(dlg.result, 0u);
    EXPECT_EQ(tieResult, 0u) << "the single-sign-on step ran with the digest in force";

    // The machine is stopped before the block is read, so the service no longer writes to it.
    std::vector<std::uint8_t> alice = machine.stopAndReadAlice();
    // The digest of the account password, not of the pre-boot password that was typed first.
    const auto login = fde::test::digestOf("login pw");
    // Opens the block within the same buffer; the type and the names can be read from `alice` only
    // after this.
    ASSERT_TRUE(disk::userblock::OpenInPlace(alice.data(), login.data()));
    EXPECT_EQ(zxp::loadLe32(alice.data() + disk::userblock::kType), 4u);
    std::u16string user, domain;
    ASSERT_TRUE(sso::readAuthParams(std::span<const std::uint8_t, 256>(alice.data() + disk::userblock::kSsoData, 256),
                                    user, domain));
    EXPECT_EQ(user, u"alice");
    EXPECT_EQ(domain, u"CORP.EXAMPLE");
}

} // namespace
} // namespace zxp::enterprise::dialogs
