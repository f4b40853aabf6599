/*
 * Lets the user replace a key-file's password and, where policy allows it, keep the new one for
 * automatic logon. OnInitDialog reads the password policy into m_flags, m_strength and m_target.
 * Each edit then runs through OnCommand, which scores the new password into m_met before
 * validateInput decides whether OK is enabled. OnOK hashes both passwords, asks the token layer
 * for the change and updates automatic logon only once that has succeeded. The exported functions
 * at the end check that a change is permitted and run the dialog, turning exceptions into an error
 * code.
 */
#include "frontend-api/keydialogs/ChangePasswordDialog.h"

#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Launchers.h"
#include "frontend-api/Library.h"
#include "frontend-api/Passphrase.h"
#include "frontend-api/Registry.h"
#include "frontend-api/TokenCalls.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/QualityBar.h"
#include "frontend-api/keydialogs/KeyStrings.h"
#include "frontend-api/keydialogs/LockKeys.h"
#include "platform/SecureBuffer.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"

#include <QEvent>

namespace zxp::feapi::keys {

using namespace ui;
using namespace ui::ControlFlag;

namespace {

// Both lock pictures start hidden and OK starts disabled, since their state depends on the
// keyboard and on the typed text. The quality bar is just a placeholder that reserves the
// rectangle until OnInitDialog puts the real widget there.
constexpr Control kControls[] = {
    // The side picture keeps the dialog's margin on three sides and fills its band.
    {.id = ChangePasswordDialog::Picture, .kind = ControlKind::Picture, .rect = {7, 8, 60, 162}},
    {.id = 1009, .kind = ControlKind::Static, .text = u"Original Password", .rect = {76, 8, 150, 8}},
    {.id = ChangePasswordDialog::OldPassword, .kind = ControlKind::PasswordEdit, .rect = {76, 18, 170, 16}},
    {.id = 1010, .kind = ControlKind::Static, .text = u"New Password", .rect = {76, 40, 150, 8}},
    {.id = ChangePasswordDialog::NewPassword, .kind = ControlKind::PasswordEdit, .rect = {76, 50, 170, 16}},
    {.id = 1011, .kind = ControlKind::Static, .text = u"New Password Again", .rect = {76, 72, 150, 8}},
    {.id = ChangePasswordDialog::Repeat, .kind = ControlKind::PasswordEdit, .rect = {76, 82, 170, 16}},
    {.id = ChangePasswordDialog::NumLock, .kind = ControlKind::Picture, .rect = {250, 18, 14, 14}, .flags = Hidden},
    {.id = ChangePasswordDialog::CapsLock, .kind = ControlKind::Picture, .rect = {250, 34, 14, 14}, .flags = Hidden},
    {.id = ChangePasswordDialog::PolicyCaption, .kind = ControlKind::Static, .rect = {76, 102, 190, 8}},
    {.id = ChangePasswordDialog::QualityBar, .kind = ControlKind::Placeholder, .rect = {76, 112, 170, 6}},
    {.id = ChangePasswordDialog::ShowTyping,
     .kind = ControlKind::CheckBox,
     .text = u"&Show Typing",
     .rect = {76, 122, 100, 10}},
    {.id = ChangePasswordDialog::AutoLogon,
     .kind = ControlKind::CheckBox,
     .text = u"&Auto logon with this password at startup",
     .rect = {76, 134, 190, 10}},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"&OK", .rect = {161, 156, 50, 14}, .flags = Disabled},
    {.id = IDCANCEL, .kind = ControlKind::Button, .text = u"&Cancel", .rect = {216, 156, 50, 14}},
};

constexpr DialogTemplate kTemplate{
    .id = 170, .caption = u"Zentrox+ Password Change", .size = {272, 177}, .controls = kControls};

} // namespace

ChangePasswordDialog::ChangePasswordDialog(std::uint32_t serial, QWidget* owner)
    : Dialog(kTemplate, owner), m_serial(serial)
{}

bool ChangePasswordDialog::OnInitDialog()
{
    updateLockIndicators();
    BOOL byDefault = FALSE;
    // The user's own setting wins over the policy's default, and only its lowest bit counts: a
    // stored 2 leaves the box unchecked even if byDefault is TRUE. byDefault applies only when no
    // value is stored.
    if (ZxpFEApi_AutoLogin_EnabledViaMachinePolicy(&byDefault)) {
        const auto opt = reg::readDword(win::HKEY_CURRENT_USER, reg::kSoftware, u"wlcblb_opt");
        setCheckState(AutoLogon, (opt ? (*opt & 1u) != 0 : byDefault != FALSE) ? BST_CHECKED : BST_UNCHECKED);
    } else {
        // Hidden and also unchecked, because OnOK reads the check state whether or not the box is
        // visible. This way a change made under such a policy removes and disables automatic
        // logon.
        setCheckState(AutoLogon, BST_UNCHECKED);
        showItem(AutoLogon, false);
    }
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(20);
    for (int id : {int(OldPassword), int(NewPassword), int(Repeat)}) {
        setItemFont(id, f);
        // The edits receive the key events themselves, so the dialog has to watch them through a
        // filter to keep the lock pictures current.
        if (QWidget* w = item(id))
            w->installEventFilter(this);
    }
    enableItem(IDOK, false);
    auto& assets = res::GraphicsAssets::instance();
    setCoverBitmap(Picture, assets.bitmap(170));
    setBitmap(NumLock, assets.bitmap(763));
    setBitmap(CapsLock, assets.bitmap(764));
    auto* bar = new dialogs::QualityBar;
    // On success the dialog keeps the bar and m_bar points to it. Otherwise nothing has taken it
    // over, so it is deleted here and m_bar stays unset, which is why later uses test it.
    if (replaceControl(QualityBar, bar) != nullptr)
        m_bar = bar;
    else
        delete bar;
    // Also fills m_flags and m_strength, which later scoring, validation and tooltips use. A
    // target of 0 means there is no score to show, so the bar and its caption are hidden.
    m_target = keyFilePasswordTarget(ZxpFEApi_GetTargetPassphraseScore, m_serial, &m_flags, &m_strength);
    if (m_target != 0) {
        char16_t caption[256] = {};
        ZxpFEApi_GetPassphraseScoreText(m_flags, m_strength, caption, 256);
        setItemText(PolicyCaption, qs(caption));
        if (m_bar != nullptr) {
            m_bar->setRange(0, static_cast<int>(m_target));
            m_bar->SetQuality(0);
        }
        updatePolicyTip();
    } else {
        showItem(QualityBar, false);
        showItem(PolicyCaption, false);
    }
    return true;
}

// OnOK wipes the fields itself only after a successful change. When the user cancels, the typed
// passwords are cleared here.
void ChangePasswordDialog::OnDestroy()
{
    for (int id : {int(OldPassword), int(NewPassword), int(Repeat)})
        wipeText(id);
}

void ChangePasswordDialog::updateLockIndicators()
{
    const LockKeyState s = lockKeyState();
    // The Caps Lock picture also appears while Shift is held, as both affect the case of what is
    // typed.
    showItem(CapsLock, s.capsLock || s.shiftDown);
    showItem(NumLock, s.numLock);
}

// The tooltip is built from m_met, so it has to be refreshed after each new score to show which
// rules are fulfilled.
void ChangePasswordDialog::updatePolicyTip()
{
    const QString tip = policyTip(str::PasswordPolicy, m_met, m_flags, m_strength);
    for (int id : {int(QualityBar), int(PolicyCaption)})
        if (QWidget* w = item(id))
            w->setToolTip(tip);
}

bool ChangePasswordDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)
        post([this] { updateLockIndicators(); }); // after the key has reached the edit
    // The event is passed on, so watching the keys never swallows one.
    return Dialog::eventFilter(watched, event);
}

bool ChangePasswordDialog::validateInput()
{
    const QString oldText = itemText(OldPassword);
    const QString newText = itemText(NewPassword);
    // m_met must equal the low six bits of m_flags exactly. With m_flags 0x45 the mask leaves
    // 0x05, so m_met 0x05 passes and 0x01 does not. The old password only has to be present and
    // different from the new one; whether it is correct is found out by changePassword.
    const bool ok = !oldText.isEmpty() && m_met == (m_flags & 0x3Fu) && !newText.isEmpty() &&
                    newText == itemText(Repeat) && newText != oldText;
    enableItem(IDOK, ok);
    return ok;
}

void ChangePasswordDialog::OnCommand(int id, Notification code)
{
    if (code == Notification::Changed && (id == OldPassword || id == NewPassword || id == Repeat)) {
        // Only the new password is scored, but a change in any of the three fields revalidates,
        // since the repeat and the old password take part in the comparison. Scoring comes first
        // because validateInput reads the m_met set here. An empty field resets m_met to 0 without
        // a scoring call.
        if (id == NewPassword) {
            const QString text = itemText(NewPassword);
            std::uint32_t score = 0;
            m_met = 0;
            if (!text.isEmpty())
                score =
                    ZxpFEApi_CalculatePassphraseScore(std::u16string(u16(text)).c_str(), m_flags, m_strength, &m_met);
            if (m_target != 0) {
                if (m_bar != nullptr)
                    m_bar->SetQuality(static_cast<int>(std::min(score, m_target)));
                updatePolicyTip();
            }
        }
        validateInput();
        updateLockIndicators();
        return;
    }
    if (id == ShowTyping && code == Notification::Clicked) {
        updateLockIndicators();
        // The state is toggled on each click and not read from the check box, so the two stay in
        // step only as long as clicks are what changes the box.
        m_showTyping = !m_showTyping;
        for (int e : {int(OldPassword), int(NewPassword), int(Repeat)})
            setPasswordHidden(e, !m_showTyping);
        return;
    }
    Dialog::OnCommand(id, code);
}

// Nonzero r skips the remaining steps: a failed digest means changePassword is not called. On
// failure the dialog stays open with its texts in place.
void ChangePasswordDialog::OnOK()
{
    // Checked again here, so OnOK does not depend on the button having been disabled.
    if (!validateInput())
        return;
    std::uint8_t oldDigest[20] = {};
    std::uint8_t newDigest[20] = {};
    // Hashed from copies, so that a refused change leaves the typed texts for the user to correct.
    std::uint32_t r = 0;
    {
        QByteArray oldUtf8 = itemText(OldPassword).toUtf8();
        QByteArray newUtf8 = itemText(NewPassword).toUtf8();
        const SecureBuffer oldPw(oldUtf8.constData(), static_cast<std::size_t>(oldUtf8.size()));
        const SecureBuffer newPw(newUtf8.constData(), static_cast<std::size_t>(newUtf8.size()));
        // The UTF-8 arrays are wiped as soon as the SecureBuffers hold the bytes, before hashing,
        // so this happens even when a digest fails.
        secureWipe(oldUtf8.data(), static_cast<std::size_t>(oldUtf8.size()));
        secureWipe(newUtf8.data(), static_cast<std::size_t>(newUtf8.size()));
        r = passwordDigest(oldPw.data(), oldPw.size(), oldDigest);
        if (r == 0)
            r = passwordDigest(newPw.data(), newPw.size(), newDigest);
    }
    if (r == 0)
        r = tokenCalls().changePassword(m_serial, oldDigest, newDigest);
    // The old digest has no further use, whatever the result. The new one is kept a little longer,
    // because automatic logon still needs it after a successful change.
    secureWipe(oldDigest, sizeof oldDigest);
    if (r != 0) {
        secureWipe(newDigest, sizeof newDigest);
        std::u16string text = res::formatText(keyString(str::ErrorWhen), {keyString(str::SettingNewPassword)});
        if (r == code::Refused)
            text += u".\n\n" + keyString(str::WasPasswordCorrect);
        ZxpFEApi_ZxpErr_DisplayErrorMsgs(toHandle(this), r, tokenCalls().lastError(), text.c_str());
        return;
    }
    bool autoLogon = isChecked(AutoLogon);
    if (!autoLogon)
        ZxpFEApi_AutoLogin_Remove();
    else if (ZxpFEApi_AutoLogin_UpdateEx(m_serial, newDigest, 0) != 0)
        autoLogon = false;
    secureWipe(newDigest, sizeof newDigest);
    ZxpFEApi_AutoLogin_Enable(autoLogon ? TRUE : FALSE);
    PromptService::messageBox(this, qs(keyString(str::PasswordChanged)), qs(Library::instance().applicationTitle()),
                              MB_OK | MB_ICONINFORMATION);
    for (int id : {int(OldPassword), int(NewPassword), int(Repeat)})
        wipeText(id);
    EndDialog(IDOK);
}

// Returns 0 when the change is permitted. On an enterprise client a stored mode of 1 blocks it
// before the token is asked; a missing value counts as 0 and does not block.
std::uint32_t canChangePassword(std::uint32_t serial)
{
    if (ZxpFEApi_IsEnterpriseClient() &&
        reg::readDword(win::HKEY_CURRENT_USER, reg::kSoftware, u"wlcblb_mode").value_or(0) == 1)
        return code::Cancelled;
    return tokenCalls().canChangePassword(serial);
}

std::uint32_t runChangePassword(QWidget* owner, std::uint32_t serial)
{
    // Every nonzero answer becomes Refused here, including the Cancelled that canChangePassword
    // returns for the blocked mode. Callers can thus tell a forbidden change from one the user
    // cancelled.
    if (canChangePassword(serial) != 0)
        return code::Refused; // 0xC01C0005: not allowed
    int result = 0;
    {
        // The inner scope destroys the dialog before the program below is started.
        ChangePasswordDialog dlg(serial, owner);
        result = dlg.DoModal();
    }
    if (result == IDCANCEL)
        return code::Cancelled;
    // Started only after a dialog that was not cancelled, and not on enterprise clients. Its
    // outcome is not looked at, so the password change still returns 0.
    if (!ZxpFEApi_IsEnterpriseClient())
        launchProgram(u"zxtsbk64.exe", nullptr);
    return 0;
}

} // namespace zxp::feapi::keys

extern "C" {

std::uint32_t ZxpFEApi_ZxpCanChangeUserPassword_Helper(std::uint32_t serial)
{
    // An exception must not cross the C interface, so anything thrown becomes GeneralFailure.
    try {
        return zxp::feapi::keys::canChangePassword(serial);
    } catch (...) {
        return zxp::feapi::code::GeneralFailure;
    }
}

std::uint32_t ZxpFEApi_ChangePassword(WindowHandle owner, std::uint32_t serial)
{
    try {
        return zxp::feapi::keys::runChangePassword(zxp::ui::widgetFromHandle(owner), serial);
    } catch (...) {
        return zxp::feapi::code::GeneralFailure;
    }
}

} // extern "C"
