// zxpssogallery: renders the single-sign-on enablement tool's dialog to a PNG file.
//     zxpssogallery [--out FOLDER] [--list] [NAME...]
// The dialog is shown over a stand-in of the machine: nothing is asked of the service or PAM.
#include <QApplication>

#include "disk/sso/setup/SsoSetup.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/Screenshot.h"

using namespace zxp::sso;
using zxp::ui::GalleryEntry;

namespace {

// The dialog is built directly with its user and account, not through the start-up checks, so the
// fixed answers here only have to carry it through its own buttons.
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
    bool checkPassword(const zxp::SecureBuffer&) override { return true; }
    std::uint32_t setUserAuthParams(const std::string&, std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                    const AuthParams&) override
    {
        return 0;
    }
    void showError(QWidget*, std::uint32_t, const QString&) override {}
};

std::unique_ptr<QWidget> setupDialog(bool validated)
{
    // Static because the dialog is handed back to the gallery and may still call on the machine
    // after this function has returned.
    static Machine machine;
    auto d = std::make_unique<SsoSetupDialog>(machine, "kim", DomainAccount{u"kim", u"CORP.EXAMPLE"});
    d->Create();
    if (validated) {
        // Validate starts disabled on an empty dialog, so both fields are filled before it is
        // clicked.
        d->setItemText(SsoSetupDialog::kDomainPassword, QStringLiteral("secret"));
        d->setItemText(SsoSetupDialog::kPreBootPassword, QStringLiteral("secret"));
        // Going through the real button leaves the dialog in the state its own handler produces,
        // with the domain password locked and OK enabled.
        zxp::ui::testing::clickControl(d.get(), SsoSetupDialog::kValidate);
    }
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // A validation that passes shows a message; this takes it in place of a real message box, so
    // it must exist while the entries are being built.
    zxp::ui::ScriptedPrompts prompts;
    // Both pictures come from the same builder and differ only in whether Validate has been
    // clicked.
    std::vector<GalleryEntry> entries = {
        {QStringLiteral("sso-configure"), [] { return setupDialog(false); }},
        {QStringLiteral("sso-configure-validated"), [] { return setupDialog(true); }},
    };
    return zxp::ui::runGallery(entries, QApplication::arguments());
}
