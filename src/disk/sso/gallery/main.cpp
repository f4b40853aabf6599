// zxpssogallery: renders the single-sign-on enablement tool's dialog and the pre-boot password change
// program's windows to PNG files.
//     zxpssogallery [--out FOLDER] [--list] [NAME...]
// The windows are shown over stand-ins of the machine: nothing is asked of the service or PAM.
#include <QApplication>

#include "disk/sso/setup/SsoSetup.h"
#include "disk/sso/ucp/PasswordChange.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/Screenshot.h"

using namespace zxp::sso;
using zxp::ui::GalleryEntry;

namespace {

// Answers the setup dialog with fixed values. The gallery builds the dialog directly, so the
// start-up checks of runSsoSetup do not run; with this userList they would end at message 135.
class Machine final : public SsoSetupCalls
{
public:
    DomainMembership membership() override { return {true, u"CORP.EXAMPLE"}; }
    std::u16string accountName() override { return u"kim"; }
    bool loggedIn() override { return true; }
    bool serviceRunning() override { return true; }
    bool bindService() override { return true; }
    bool hookInfo(std::array<std::uint8_t, 90>&) override { return true; }
    std::optional<std::uint32_t> userLimit() override { return 16; }
    bool userList(std::vector<std::uint8_t>&) override { return false; }
    // The verdict is the default one whatever the password; the validated picture depends on
    // validate() reading its code as 0.
    zxp::feapi::PasswordVerdict checkPassword(const zxp::SecureBuffer&) override { return {}; }
    std::uint32_t setUserAuthParams(const std::string&, std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                    const AuthParams&) override
    {
        return 0;
    }
    void showError(QWidget*, std::uint32_t, const QString&) override {}
};

std::unique_ptr<QWidget> setupDialog(bool validated)
{
    // The dialog keeps a reference to its calls object, not a copy, so the machine is static in
    // order to outlive the returned widget.
    static Machine machine;
    auto d = std::make_unique<SsoSetupDialog>(machine, "kim", DomainAccount{u"kim", u"CORP.EXAMPLE"});
    d->Create();
    if (validated) {
        // Both fields are filled before the click: validate() checks the domain password, and
        // updateOk() enables OK only if the pre-boot field has text as well.
        d->setItemText(SsoSetupDialog::kDomainPassword, QStringLiteral("secret"));
        d->setItemText(SsoSetupDialog::kPreBootPassword, QStringLiteral("secret"));
        zxp::ui::testing::clickControl(d.get(), SsoSetupDialog::kValidate);
    }
    return d;
}

class ChangeMachine final : public PasswordChangeCalls
{
public:
    bool loggedIn(std::uint32_t&) override { return true; }
    PassphrasePolicy policy(std::uint32_t) override { return {}; }
    bool grabInstance() override { return true; }
    bool bindService() override { return true; }
    std::uint32_t hookInfo(std::array<std::uint8_t, 90>&) override { return 0; }
    std::optional<std::uint32_t> userLimit() override { return 16; }
    bool userList(std::vector<std::uint8_t>&) override { return false; }
    std::uint32_t score(const zxp::SecureBuffer& password, const PassphrasePolicy&, std::uint32_t& met) override
    {
        // Eight bytes score 40 and set bit 0x01, the same numbers that changeDialog puts in its
        // policy; the three bytes of "new" score 15 and leave `met` at 0.
        met = password.size() >= 8 ? 0x01 : 0;
        return static_cast<std::uint32_t>(password.size() * 5);
    }
    QString scoreText(const PassphrasePolicy&) override { return QStringLiteral("Minimum length: 8 characters"); }
    QString hintText(std::uint32_t, const PassphrasePolicy&) override
    {
        return QStringLiteral("Use at least 8 characters");
    }
    std::uint32_t changePassword(const std::string&, const zxp::SecureBuffer&, const zxp::SecureBuffer&) override
    {
        return 0;
    }
    void showError(QWidget*, std::uint32_t, const QString&) override {}
};

std::unique_ptr<QWidget> changeDialog()
{
    static ChangeMachine machine;
    // The policy is handed to the constructor here; the machine's own policy() would return a
    // default one.
    auto d = std::make_unique<PasswordChangeDialog>(machine, "kim", PassphrasePolicy{40, 0x01, 8});
    d->Create();
    d->setItemText(PasswordChangeDialog::kOld, QStringLiteral("old secret"));
    d->setItemText(PasswordChangeDialog::kNew, QStringLiteral("new"));
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    // Qt requires the application object before any widget is created. The entries below hold
    // functions, so listing them builds no dialog yet.
    QApplication app(argc, argv);
    zxp::ui::ScriptedPrompts prompts;
    std::vector<GalleryEntry> entries = {
        {QStringLiteral("sso-configure"), [] { return setupDialog(false); }},
        {QStringLiteral("sso-configure-validated"), [] { return setupDialog(true); }},
        {QStringLiteral("ucp-change-password"), [] { return changeDialog(); }},
        {QStringLiteral("ucp-forced-change"),
         [] {
             // The concrete type is kept until Create() has run; release() then passes ownership
             // on as a QWidget pointer, the type the other entries return, and QWidget's virtual
             // destructor makes deletion through it correct.
             auto d = std::make_unique<ForcedChangeNotice>(3);
             d->Create();
             return std::unique_ptr<QWidget>(d.release());
         }},
    };
    return zxp::ui::runGallery(entries, QApplication::arguments());
}
