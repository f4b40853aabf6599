/*
 * Shows which proxy wants credentials and collects a user name and password for it. The caller
 * fills in proxy and userName before the dialog runs; OnInitDialog copies them to the controls,
 * OnCommand keeps OK in step with the name, and OnOK writes the answers back to the public fields.
 * The password field is wiped when the dialog is destroyed.
 */
#include "enterprise/dialogs/ProxyLogin.h"

#include "enterprise/dialogs/EsResources.h"

#include <QLineEdit>

namespace zxp::enterprise::dialogs {

using ui::Control;
using ui::ControlKind;
using namespace ui::ControlFlag;

namespace {

constexpr Control kControls[] = {
    {.id = CProxyLoginDlg::Icon, .kind = ControlKind::Picture, .rect = {7, 7, 21, 20}},
    {.id = ui::IDC_STATIC,
     .kind = ControlKind::Static,
     .text = u"The proxy server needs a user name and password before the client can reach the enterprise server.",
     .rect = {36, 7, 224, 18},
     .flags = WordWrap},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Proxy:", .rect = {36, 32, 60, 8}},
    {.id = CProxyLoginDlg::Proxy, .kind = ControlKind::Static, .rect = {100, 32, 160, 8}, .flags = Bold},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"User name:", .rect = {36, 48, 60, 8}},
    {.id = CProxyLoginDlg::User, .kind = ControlKind::Edit, .rect = {100, 46, 160, 14}},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Password:", .rect = {36, 66, 60, 8}},
    {.id = CProxyLoginDlg::Password, .kind = ControlKind::PasswordEdit, .rect = {100, 64, 160, 14}},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {155, 88, 50, 14}},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {210, 88, 50, 14}},
};

const ui::DialogTemplate& proxyLoginTemplate()
{
    static const ui::DialogTemplate t{.id = CProxyLoginDlg::kTemplateId,
                                      .caption = u"Proxy Authentication",
                                      .size = {267, 109},
                                      .controls = kControls,
                                      .module = &esResources()};
    return t;
}

} // namespace

CProxyLoginDlg::CProxyLoginDlg(QWidget* owner) : ui::Dialog(proxyLoginTemplate(), owner) {}

bool CProxyLoginDlg::OnInitDialog()
{
    // Drops a password from an earlier run, so that after Cancel the output is empty.
    password = SecureBuffer();
    setIcon(Icon, esIcon(kShieldIconId));
    setItemText(Proxy, proxy);
    setItemText(User, userName);
    // A name is needed; the password may be empty.
    enableItem(ui::IDOK, !userName.isEmpty());
    // Focus goes to the first field still to be filled: the name if none was offered, otherwise
    // the password.
    setFocusTo(userName.isEmpty() ? int(User) : int(Password));
    return true;
}

void CProxyLoginDlg::OnCommand(int id, ui::Notification code)
{
    // Tests the edit's current text, since userName keeps the offered name until OnOK.
    if (id == User && code == ui::Notification::Changed)
        enableItem(ui::IDOK, !itemText(User).isEmpty());
    ui::Dialog::OnCommand(id, code);
}

void CProxyLoginDlg::OnOK()
{
    userName = itemText(User);
    // Repeats the button's rule for a call that arrives while OK is disabled; the dialog stays
    // open and no password is taken.
    if (userName.isEmpty())
        return;
    password = takeSecretText(Password);
    ui::Dialog::OnOK();
}

void CProxyLoginDlg::OnDestroy()
{
    // Also covers the ways out that skip OnOK, where the typed password is still in the edit.
    wipeText(Password);
}

} // namespace zxp::enterprise::dialogs
