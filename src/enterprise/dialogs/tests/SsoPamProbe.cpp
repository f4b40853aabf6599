// Dialog 158 with the system's password check, in a process of its own so that a test can put PAM's
// test wrapper under it. Arguments: <pam folder> <password> [other]; types the password, presses
// Verify and prints "= 1" when OK became available, else "= 0". With "other" the dialog names
// another account than the one the probe runs as.
#include "enterprise/dialogs/SsoDialogs.h"
#include "enterprise/dialogs/tests/FakeKeyboardLayouts.h"
#include "frontend-api/PasswordCheck.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <QApplication>
#include <QLineEdit>

#include <iostream>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    QApplication app(argc, argv);
    zxp::feapi::PamSettings settings;
    settings.configFolder = argv[1];
    zxp::feapi::setPamSettingsForTesting(settings);
    using zxp::enterprise::dialogs::CSSOSetupUserDlg;
    zxp::enterprise::dialogs::testing::FakeLayouts layouts;
    zxp::ui::ScriptedPrompts prompts; // a failed Verify's message box
    CSSOSetupUserDlg dlg({}, nullptr, &layouts);
    dlg.preBootUserName = QStringLiteral("probe");
    dlg.account = zxp::enterprise::dialogs::currentNetworkAccount();
    if (argc > 3 && std::string(argv[3]) == "other")
        dlg.account.user += u"-other";
    bool verified = false;
    zxp::ui::testing::whenModal([&](QWidget*) {
        QCoreApplication::processEvents();
        dlg.control<QLineEdit>(CSSOSetupUserDlg::NetworkPassword)->setText(QString::fromUtf8(argv[2]));
        zxp::ui::testing::clickControl(&dlg, CSSOSetupUserDlg::Verify);
        verified = zxp::ui::findControl(&dlg, zxp::ui::IDOK)->isEnabled();
        zxp::ui::testing::clickControl(&dlg, zxp::ui::IDCANCEL);
    });
    dlg.DoModal();
    std::cout << "= " << (verified ? 1 : 0) << std::endl;
    return 0;
}
