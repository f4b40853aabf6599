/*
 * Runs two dialogs that let OK through only after the network password has been proved. The shared
 * base follows the password box: a change drops the proof, Verify runs the check, and success
 * enables OK. Each derived dialog then takes the secrets out of the boxes, closes the keyboard
 * guard and ends; one hands them to its caller, the other builds a request and runs two callbacks
 * in turn. The guard is started by a posted message, fed by a timer and window activation, and
 * acts back on the same boxes and verified state through KeyboardGuardHost.
 */
#include "enterprise/dialogs/SsoDialogs.h"

#include <pwd.h>
#include <unistd.h>

#include <QEvent>
#include <QLineEdit>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/ByteOrder.h"
#include "common/Sha1.h"
#include "enterprise/dialogs/ConfirmFdeStart.h"
#include "enterprise/dialogs/EsResources.h"
#include "frontend-api/PasswordCheck.h"
#include "platform/host/DomainJoin.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

namespace zxp::enterprise::dialogs {

namespace {

using ui::Control;
using ui::ControlKind;
using namespace ui::ControlFlag;
using Dlg = SsoAccountDialog;

// OnInitDialog posts this to the dialog itself, and OnMessage starts the keyboard guard when it
// arrives.
constexpr std::uint32_t kStart = ui::WM_APP + 1;
constexpr std::uint32_t kTooLargeString = 51;
constexpr KeyboardGuard::Config kSetupGuard{KeyboardGuard::kSsoSetupTimer, KeyboardGuard::Rule::LoaderDefault, 166,
                                            KeyboardGuardHost::Icon::Information};
constexpr KeyboardGuard::Config kPasswordGuard{KeyboardGuard::kSsoPasswordTimer, KeyboardGuard::Rule::LoaderDefault,
                                               166, KeyboardGuardHost::Icon::Warning};

// 158 and 159 share their rows; 159 adds the pre-boot password.
#define ZXP_SSO_ROWS(top)                                                                                              \
    {.id = Dlg::PreBootUser, .kind = ControlKind::Static, .rect = {140, top, 183, 8}, .flags = Bold},                  \
        {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Domain:", .rect = {46, top + 36, 90, 8}},        \
        {.id = Dlg::Domain, .kind = ControlKind::Edit, .rect = {140, top + 34, 183, 14}, .flags = ReadOnly},           \
        {.id = ui::IDC_STATIC,                                                                                         \
         .kind = ControlKind::Static,                                                                                  \
         .text = u"Network Username:",                                                                                 \
         .rect = {46, top + 54, 90, 8}},                                                                               \
        {.id = Dlg::NetworkUser, .kind = ControlKind::Edit, .rect = {140, top + 52, 183, 14}, .flags = ReadOnly},      \
        {.id = ui::IDC_STATIC,                                                                                         \
         .kind = ControlKind::Static,                                                                                  \
         .text = u"Network Password:",                                                                                 \
         .rect = {46, top + 72, 90, 8}},                                                                               \
        {.id = Dlg::NetworkPassword,                                                                                   \
         .kind = ControlKind::PasswordEdit,                                                                            \
         .rect = {140, top + 70, 128, 14},                                                                             \
         .limit = Dlg::kPasswordLimit},                                                                                \
        {.id = Dlg::Verify,                                                                                            \
         .kind = ControlKind::Button,                                                                                  \
         .text = u"Verify",                                                                                            \
         .rect = {273, top + 70, 50, 14},                                                                              \
         .flags = Disabled},                                                                                           \
        {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Keyboard:", .rect = {46, top + 90, 90, 8}},      \
        {.id = Dlg::LayoutName, .kind = ControlKind::Static, .rect = {140, top + 90, 183, 8}},                         \
        {.id = ui::IDOK,                                                                                               \
         .kind = ControlKind::DefaultButton,                                                                           \
         .text = u"OK",                                                                                                \
         .rect = {218, top + 108, 50, 14},                                                                             \
         .flags = Disabled},                                                                                           \
    {                                                                                                                  \
        .id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = { 273, top + 108, 50, 14 }         \
    }

constexpr Control kSetupControls[] = {
    {.id = 1043, .kind = ControlKind::Picture, .rect = {7, 7, 32, 32}},
    {.id = ui::IDC_STATIC,
     .kind = ControlKind::Static,
     .text = u"Your administrator has enabled single sign on for this pre-boot user.  Please provide your "
             u"directory domain logon details.",
     .rect = {46, 7, 277, 18},
     .flags = WordWrap},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Pre-Boot Username:", .rect = {46, 32, 90, 8}},
    ZXP_SSO_ROWS(32),
};

// The shared rows start at 32 here too, although this dialog has one entry more: the pre-boot
// password takes 48 to 62, the gap the rows leave between the user name at 32 and the domain box
// at 66. Moving a shared row can therefore make it overlap this box.
constexpr Control kPasswordControls[] = {
    {.id = 1043, .kind = ControlKind::Picture, .rect = {7, 7, 32, 32}},
    {.id = ui::IDC_STATIC,
     .kind = ControlKind::Static,
     .text = u"Your administrator has enabled single sign on for this pre-boot user.  Please provide your "
             u"directory domain logon details and existing pre-boot password.",
     .rect = {46, 7, 277, 18},
     .flags = WordWrap},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Pre-Boot Username:", .rect = {46, 32, 90, 8}},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Pre-boot Password:", .rect = {46, 50, 90, 8}},
    {.id = Dlg::PreBootPassword,
     .kind = ControlKind::PasswordEdit,
     .rect = {140, 48, 183, 14},
     .limit = Dlg::kPasswordLimit},
    ZXP_SSO_ROWS(32),
};
#undef ZXP_SSO_ROWS

const ui::DialogTemplate& setupTemplate()
{
    // Built once, on the first call, because the module is only available at run time; the
    // returned reference stays valid from then on.
    static const ui::DialogTemplate t = [] {
        ui::DialogTemplate copy{.id = CSSOSetupUserDlg::kTemplateId,
                                .caption = u"Single Sign On Settings",
                                .size = {330, 161},
                                .controls = kSetupControls};
        copy.module = &esResources();
        return copy;
    }();
    return t;
}

const ui::DialogTemplate& passwordTemplate()
{
    static const ui::DialogTemplate t = [] {
        ui::DialogTemplate copy{.id = CSetSSOWithFDEPassword::kTemplateId,
                                .caption = u"Single Sign On Settings",
                                .size = {330, 161},
                                .controls = kPasswordControls};
        copy.module = &esResources();
        return copy;
    }();
    return t;
}

void tooLarge(QWidget* owner)
{
    ui::PromptService::messageBox(owner, esString(kTooLargeString), esString(kAppTitle), ui::MB_OK);
}

} // namespace

NetworkAccount currentNetworkAccount()
{
    NetworkAccount account;
    passwd entry{};
    passwd* found = nullptr;
    // The strings in entry point into this buffer, so it must live until pw_name has been
    // converted. A uid without an entry returns 0 with found null, which is why both are tested;
    // the user then stays empty.
    std::string buffer(16384, '\0');
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        account.user = platform::toUtf16Lossy(entry.pw_name);
    // A fully qualified SSSD name names its own domain.
    const auto at = account.user.rfind(u'@');
    if (at != std::u16string::npos && at > 0 && at + 1 < account.user.size()) {
        account.domain = account.user.substr(at + 1);
        account.user.resize(at);
    } else {
        account.domain = platform::host::domainMembership().domain;
    }
    return account;
}

// ---- SsoAccountDialog ----

NetworkPasswordCheck PamPasswordCheck()
{
    return [](const NetworkAccount& account, const SecureBuffer& password) {
        // PAM proves the password of the account this program runs as: another account's is not
        // this session's to test.
        if (account.user != currentNetworkAccount().user)
            return false;
        // The conversion can yield no text; the check then fails without asking PAM.
        std::optional<std::u16string> wide =
            platform::toUtf16(std::string_view(reinterpret_cast<const char*>(password.data()), password.size()));
        const bool ok = wide && feapi::checkWindowsPassword(*wide);
        // The UTF-16 copy is an ordinary string that would leave the password in freed memory, so
        // it is wiped whichever way the check went. The size is in bytes, two per unit.
        if (wide)
            secureWipe(wide->data(), wide->size() * sizeof(char16_t));
        return ok;
    };
}

// The guard receives the layouts and this dialog as its host, so m_layouts must stay declared
// before m_guard. The dialog is only partly built at that point, and so the guard is started
// later, through kStart. Layouts passed in are not owned and must outlive the dialog.
SsoAccountDialog::SsoAccountDialog(const ui::DialogTemplate& t, const KeyboardGuard::Config& guard,
                                   NetworkPasswordCheck check, QWidget* owner, KeyboardLayouts* layouts)
    : ui::Dialog(t, owner), m_check(check ? std::move(check) : PamPasswordCheck()), m_guardTimer(guard.timerId),
      m_layouts(layouts != nullptr ? *layouts : sessionKeyboardLayouts()),
      m_guard(m_layouts, static_cast<KeyboardGuardHost&>(*this), guard)
{}

SsoAccountDialog::~SsoAccountDialog() = default;

bool SsoAccountDialog::OnInitDialog()
{
    if (QWidget* icon = item(1043))
        icon->resize(48, 48);
    setIcon(1043, esIcon(kShieldIconId), QSize(48, 48));
    setItemText(PreBootUser, preBootUserName);
    setItemText(NetworkUser, ui::qs(account.user));
    setItemText(Domain, ui::qs(account.domain));
    if (auto* edit = control<QLineEdit>(NetworkPassword))
        edit->setPlaceholderText(esString(58));
    // Only the conversion dialog has this box; for the set-up dialog the lookup finds nothing and
    // the step is skipped.
    if (auto* edit = control<QLineEdit>(PreBootPassword))
        edit->setPlaceholderText(esString(57));
    enableItem(ui::IDOK, false);
    // The guard can show messages and move the focus, so it starts from the message queue rather
    // than in the middle of initialisation.
    postMessage(kStart);
    return true;
}

ui::LRESULT SsoAccountDialog::OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam)
{
    if (message == kStart) {
        m_guard.Start();
        return 0;
    }
    return ui::Dialog::OnMessage(message, wParam, lParam);
}

void SsoAccountDialog::OnTimer(int id)
{
    if (id == m_guardTimer)
        m_guard.Tick();
}

void SsoAccountDialog::changeEvent(QEvent* event)
{
    ui::Dialog::changeEvent(event);
    // Qt sends this event both when the window gains and when it loses activation, so the current
    // state is asked for and passed on.
    if (event->type() == QEvent::ActivationChange && windowExists())
        m_guard.Activated(isActiveWindow());
}

void SsoAccountDialog::OnCommand(int id, ui::Notification code)
{
    if (id == NetworkPassword && code == ui::Notification::Changed) {
        // A verified password that changes must be verified again.
        m_verified = false;
        enableItem(ui::IDOK, false);
        enableItem(Verify, !itemText(NetworkPassword).isEmpty());
        return;
    }
    if (id == Verify && code == ui::Notification::Clicked) {
        verify();
        return;
    }
    ui::Dialog::OnCommand(id, code);
}

void SsoAccountDialog::verify()
{
    SecureBuffer password = takeSecretText(NetworkPassword);
    const bool ok = m_check && m_check(account, password);
    // The text goes back into the box because OnOK takes it from there. This comes before
    // m_verified is set: if the refill is reported as a change, OnCommand clears the flag and
    // disables OK, and a flag set earlier would be lost.
    setItemText(NetworkPassword, QString::fromUtf8(reinterpret_cast<const char*>(password.data()),
                                                   static_cast<qsizetype>(password.size())));
    if (!ok) {
        ui::PromptService::messageBox(this, QStringLiteral("Authentication failure"), QStringLiteral("Error"),
                                      ui::MB_OK | ui::MB_ICONERROR);
        return;
    }
    m_verified = true;
    enableItem(ui::IDOK, true);
}

bool SsoAccountDialog::namesFit() const
{
    // Lengths are in UTF-16 units of two bytes: 121 units in both names together give 242 + 6 =
    // 248 and fit, 122 give 250 and do not.
    return 2 * (account.user.size() + account.domain.size()) + 6 <= 248;
}

void SsoAccountDialog::clearPasswords()
{
    wipeText(NetworkPassword);
    if (m_hasPreBootPassword)
        wipeText(PreBootPassword);
    // The proof belonged to the text just wiped. With the flag cleared, OnOK refuses even if it is
    // reached some other way than by the button.
    m_verified = false;
}

void SsoAccountDialog::enableEntries(bool enable)
{
    enableItem(NetworkPassword, enable);
    // Verify comes back only if there is something to verify, the same rule OnCommand applies
    // while typing.
    enableItem(Verify, enable && !itemText(NetworkPassword).isEmpty());
    if (m_hasPreBootPassword)
        enableItem(PreBootPassword, enable);
}

void SsoAccountDialog::disableOk()
{
    m_verified = false;
    enableItem(ui::IDOK, false);
}

void SsoAccountDialog::focusFirst()
{
    // The set-up starts at the account it sets up; the conversion at the pre-boot password it asks
    // for first.
    setFocusTo(m_hasPreBootPassword ? PreBootPassword : NetworkUser);
}

void SsoAccountDialog::focusAfterTick(bool supported)
{
    // With an unsupported layout the focus goes to the dialog itself, so that typing does not land
    // in a password box.
    if (supported)
        focusFirst();
    else
        setFocus();
}

void SsoAccountDialog::message(const QString& text, KeyboardGuardHost::Icon icon)
{
    ui::PromptService::messageBox(
        this, text, esString(kAppTitle),
        ui::MB_OK | (icon == KeyboardGuardHost::Icon::Warning ? ui::MB_ICONWARNING : ui::MB_ICONINFORMATION));
}

void SsoAccountDialog::OnDestroy()
{
    // The guard goes first, since it acts on these boxes through the host interface. OnOK and
    // OnCancel have closed it already by the time a finished dialog is destroyed, so Close must
    // bear a second call.
    m_guard.Close();
    clearPasswords();
}

// ---- CSSOSetupUserDlg ----

CSSOSetupUserDlg::CSSOSetupUserDlg(NetworkPasswordCheck check, QWidget* owner, KeyboardLayouts* layouts)
    : SsoAccountDialog(setupTemplate(), kSetupGuard, std::move(check), owner, layouts)
{}

void CSSOSetupUserDlg::OnOK()
{
    if (!verified())
        return;
    if (!namesFit()) {
        // The names come from the system and cannot be edited here: the dialog ends as cancelled,
        // never with names the single-sign-on record cannot hold.
        tooLarge(this);
        OnCancel();
        return;
    }
    // Both outputs are collected before the dialog ends: OnDestroy wipes the box, and the layout
    // is asked of the guard while it is still open.
    networkPassword = takeSecretText(NetworkPassword);
    keyboardLayoutId = layouts().klidOf(guard().currentLayout());
    closeGuard();
    EndDialog(ui::IDOK);
}

void CSSOSetupUserDlg::OnCancel()
{
    // The outputs are not touched, so a cancelled dialog leaves the password empty and the layout
    // id 0. OnOK also ends here when the names are too long.
    closeGuard();
    EndDialog(ui::IDCANCEL);
}

// ---- CSetSSOWithFDEPassword ----

CSetSSOWithFDEPassword::CSetSSOWithFDEPassword(NetworkPasswordCheck check, ModifyUser modify, SetSsoParams sso,
                                               QWidget* owner, KeyboardLayouts* layouts)
    : SsoAccountDialog(passwordTemplate(), kPasswordGuard, std::move(check), owner, layouts),
      m_modify(std::move(modify)), m_sso(std::move(sso))
{
    // Makes the base include the pre-boot box when it wipes, enables and focuses the entries.
    m_hasPreBootPassword = true;
}

CSetSSOWithFDEPassword::~CSetSSOWithFDEPassword()
{
    secureWipe(commandData.data(), commandData.size());
    secureWipe(m_request.data(), m_request.size());
    secureWipe(userTag.data(), userTag.size());
}

// Once the password is verified, this ends the dialog with IDOK whatever happens, so the caller
// must look at result to learn whether the change was made.
void CSetSSOWithFDEPassword::OnOK()
{
    if (!verified())
        return;
    const std::string name = preBootUserName.toStdString();
    // The limits follow the request's layout. The name is counted in UTF-8 bytes and goes into two
    // fields of 20, at 4 and 24, which a 20-byte name fills without a closing zero. The tag's
    // field runs from 136 to 156, so at most 19 bytes leave one zero after it.
    if (!namesFit() || userTag.size() >= 20 || name.empty() || name.size() > 20) {
        if (!namesFit())
            tooLarge(this);
        result = kTooLarge;
    } else {
        SecureBuffer preBoot = takeSecretText(PreBootPassword);
        SecureBuffer network = takeSecretText(NetworkPassword);
        // Bytes not written below keep the zeros m_request was created with, among them the 32
        // from 44 to 76 that are passed to m_sso after the modify call. The last field, 32 bytes
        // at 156, ends exactly at kRequestSize, 188.
        std::uint8_t* r = m_request.data();
        storeLe32(r, 0x66);
        std::memcpy(r + 4, name.data(), name.size());
        std::memcpy(r + 24, name.data(), name.size());
        // The request carries the 20-byte SHA-1 of the pre-boot password, at 76 to 96, not the
        // password itself.
        CSHA1::Digest(preBoot.data(), preBoot.size(), r + 76);
        // The extra bit is set whatever the command sent: flags of 3 become 0x1003, stored low
        // byte first as 03 10 00 00.
        storeLe32(r + 108, userFlags | 0x1000);
        storeLe32(r + 124, valueA);
        storeLe32(r + 128, valueB);
        std::memcpy(r + 136, userTag.data(), userTag.size());
        std::memcpy(r + 156, commandData.data(), commandData.size());
        // Without a modify callback result becomes kNotRun, which is not 0, so the single-sign-on
        // step is skipped as it is after a failed modify. When that step runs, its code replaces
        // the 0.
        result = m_modify ? m_modify(r) : kNotRun;
        if (result == 0 && m_sso)
            result = m_sso(preBootUserName, account, network, r + 44);
    }
    // Wiped only now because m_sso reads from the request; it holds the password digest and the
    // command's data.
    secureWipe(m_request.data(), m_request.size());
    closeGuard();
    EndDialog(ui::IDOK);
}

void CSetSSOWithFDEPassword::OnCancel()
{
    // Set apart from kNotRun, so the caller can tell a cancelled dialog from one whose request was
    // not run.
    result = kCancelled;
    closeGuard();
    EndDialog(ui::IDCANCEL);
}

} // namespace zxp::enterprise::dialogs
