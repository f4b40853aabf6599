/*
 * Runs three modal dialogs described by constant templates and exports them, with two idle-state
 * queries, as C functions. A template fixes the layout, OnInitDialog fills in the texts and
 * pictures known only at run time, and the export turns the outcome of DoModal into a return code.
 * Exceptions raised while a dialog is prepared or shown are caught in the export. For the
 * password, OnOK moves the text into a secure buffer, which the export takes after the dialog ends
 * and reduces to a digest. Both idle queries go through one shared source.
 */
#include "frontend-api/dialogs/SessionDialogs.h"
#include "frontend-api/dialogs/SessionIdle.h"

#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Library.h"
#include "frontend-api/Registry.h"
#include "frontend-api/Resources.h"
#include "frontend-api/dialogs/DialogExports.h"
#include "frontend-api/dialogs/DialogTexts.h"
#include "ui/QtText.h"
#include "ui/SystemLook.h"
#include "ui/resources/GraphicsAssets.h"

#include <atomic>

#include <QApplication>
#include <QFont>
#include <QLineEdit>
#include <QPainter>

namespace zxp::feapi::dialogs {

using namespace ui;
using namespace SessionId;

namespace {

// InactivityText has no text here because OnInitDialog formats it with the number of minutes.
constexpr Control kInactivityControls[] = {
    {.id = InactivityIcon, .kind = ControlKind::Picture, .rect = {10, 10, 21, 20}},
    {.id = InactivityText, .kind = ControlKind::Static, .rect = {44, 10, 200, 24}, .flags = ControlFlag::WordWrap},
    {.id = InactivityLogin,
     .kind = ControlKind::Static,
     .text = u"You will have to Login to Zentrox+ again to encrypt/decrypt your files.",
     .rect = {44, 36, 200, 18},
     .flags = ControlFlag::WordWrap},
    {.id = DontShowAgain,
     .kind = ControlKind::CheckBox,
     .text = u"Don't show this alert message again.",
     .rect = {44, 58, 200, 10}},
    {.id = IDHELP,
     .kind = ControlKind::Button,
     .text = u"&Help",
     .rect = {140, 76, 50, 14},
     .flags = ControlFlag::Hidden},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"&OK", .rect = {194, 76, 50, 14}},
};
constexpr DialogTemplate kInactivityTemplate{.id = 197,
                                             .caption = u"Zentrox+ Inactivity Alert",
                                             .size = {252, 97},
                                             .controls = kInactivityControls,
                                             .module = &kDialogTexts};

// No is the default button, so pressing Enter does not confirm the exit, whereas letting the
// countdown run out does.
constexpr Control kExitControls[] = {
    {.id = Question,
     .kind = ControlKind::Static,
     .text = u"Are you sure you want to exit Zentrox+?  You will not be able to access or create encrypted folders!",
     .rect = {50, 10, 180, 26},
     .flags = ControlFlag::WordWrap},
    {.id = Countdown, .kind = ControlKind::Static, .rect = {50, 40, 180, 8}},
    {.id = CountdownSpare, .kind = ControlKind::Static, .rect = {50, 50, 180, 8}},
    {.id = IDOK, .kind = ControlKind::Button, .text = u"&Yes", .rect = {126, 62, 50, 14}},
    {.id = IDCANCEL, .kind = ControlKind::DefaultButton, .text = u"&No", .rect = {180, 62, 50, 14}},
};
constexpr DialogTemplate kExitTemplate{
    .id = 196, .caption = u"Zentrox+", .size = {238, 83}, .controls = kExitControls, .module = &kDialogTexts};

// The picture and the prompt start out blank and are set in OnInitDialog.
constexpr Control kPasswordControls[] = {
    {.id = Picture, .kind = ControlKind::Picture, .rect = {0, 0, 60, 70}},
    {.id = Prompt, .kind = ControlKind::Static, .rect = {66, 8, 150, 20}, .flags = ControlFlag::WordWrap},
    {.id = Password, .kind = ControlKind::PasswordEdit, .rect = {66, 30, 150, 16}},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {112, 52, 50, 14}},
    {.id = IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {166, 52, 50, 14}},
};
// A dialog with a title bar: a prompt without a frame could not be told from the window under it,
// nor moved off it.
constexpr DialogTemplate kPasswordTemplate{
    .id = 3075, .caption = u"Zentrox+", .size = {224, 72}, .controls = kPasswordControls, .module = &kDialogTexts};

// A test's source, or null for the session's own.
std::atomic<SessionIdleSource*> g_idle{nullptr};

QString dialogString(std::uint32_t id)
{
    return qs(kDialogTexts.string(id));
}

} // namespace

// An installed test source wins on every call. The session's own source is not created until a
// call finds none installed.
SessionIdleSource& sessionIdleSource()
{
    if (SessionIdleSource* test = g_idle.load())
        return *test;
    // Made on first use and kept for the life of the process: its display and bus connections must
    // not be torn down after the application object is gone.
    static SessionIdleSource* const session = makeSessionIdleSource().release();
    return *session;
}

// Returns the previous source so that a test can put it back; null restores the session's own.
// Ownership stays with the caller, who must keep the object alive while it is installed.
SessionIdleSource* setSessionIdleSource(SessionIdleSource* source)
{
    return g_idle.exchange(source);
}

std::uint32_t inactivityMinutes()
{
    const auto root = ZxpFEApi_IsEnterpriseClient() ? reg::HKEY_LOCAL_MACHINE : reg::HKEY_CURRENT_USER;
    // The default covers only a value that cannot be read. A stored 0 is returned as 0.
    return reg::readDword(root, reg::kSettings, u"InactivityTime").value_or(30);
}

// The minutes are read once, at construction, so the text shown and minutes() agree even if the
// setting changes meanwhile.
InactivityDialog::InactivityDialog(QWidget* owner) : Dialog(kInactivityTemplate, owner), m_minutes(inactivityMinutes())
{}

bool InactivityDialog::OnInitDialog()
{
    setIcon(InactivityIcon, systemIcon(IDI_WARNING));
    // Both 0 and 1 take the singular text; the plural starts at 2.
    const QString format = dialogString(m_minutes < 2 ? txt::InactiveMinute : txt::InactiveMinutes);
    setItemText(InactivityText, formatText(format, {m_minutes}));
    setCheckState(DontShowAgain, BST_UNCHECKED);
    setTopmost(true);
    return true;
}

// Stores the opposite of the box: ticked writes 0, unticked writes 1. It goes to the current
// user's settings even on an enterprise client, whose minutes are read from the machine-wide ones.
void InactivityDialog::OnOK()
{
    // A settings tree that cannot be written leaves the notice on; nothing to tell the user.
    (void)reg::writeDword(reg::HKEY_CURRENT_USER, reg::kSettings, u"InactivityWarning",
                          isChecked(DontShowAgain) ? 0 : 1);
    Dialog::OnOK();
}

ExitCountdownDialog::ExitCountdownDialog() : Dialog(kExitTemplate, nullptr) {}

bool ExitCountdownDialog::OnInitDialog()
{
    QByteArray block;
    // A picture that fails to load is reset to a null image, which paintEvent skips, so the
    // countdown works without it.
    if (!loadAssetPng(233, block, m_picture))
        m_picture = QImage();
    // The line stays empty for the first second; the first tick then shows 9.
    setItemText(Countdown, QString());
    m_ticks = 0;
    SetTimer(kTimer, 1000);
    return true;
}

void ExitCountdownDialog::OnTimer(int id)
{
    if (id != kTimer)
        return;
    ++m_ticks;
    // With kSeconds at 10, tick 9 leaves 1 and uses the singular text, and tick 10 leaves 0 and
    // accepts the exit through OnOK, just as the Yes button does.
    const int remaining = kSeconds - m_ticks;
    if (remaining > 0)
        setItemText(Countdown,
                    formatText(dialogString(remaining == 1 ? txt::ExitInSecond : txt::ExitInSeconds), {remaining}));
    else
        OnOK();
}

void ExitCountdownDialog::OnDestroy()
{
    KillTimer(kTimer);
    m_picture = QImage();
}

void ExitCountdownDialog::paintEvent(QPaintEvent* e)
{
    // The base class paints first so that the picture lands on top of the dialog's background.
    Dialog::paintEvent(e);
    if (m_picture.isNull())
        return;
    QPainter p(this);
    p.drawImage(QPoint(15, 15), m_picture);
}

EnterPasswordDialog::EnterPasswordDialog(QWidget* owner, const QString& prompt)
    : Dialog(kPasswordTemplate, owner), m_prompt(prompt)
{}

bool EnterPasswordDialog::OnInitDialog()
{
    // Titled by the product, not by the program that asked.
    setCaption(qs(Library::instance().applicationTitle()));
    setItemText(Prompt, m_prompt);
    // The edit starts empty, so OK is off until OnCommand sees the first change.
    enableItem(IDOK, false);
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(20);
    setItemFont(Password, font);
    setBitmap(Picture, res::GraphicsAssets::instance().bitmap(185));
    setFocusTo(Password);
    return true;
}

bool EnterPasswordDialog::passwordTyped() const
{
    // The bullets tell whether anything was typed; the text itself is never copied out while typing.
    const auto* edit = control<QLineEdit>(Password);
    // A missing edit counts as nothing typed, which keeps OK disabled.
    return edit != nullptr && !edit->displayText().isEmpty();
}

void EnterPasswordDialog::OnCommand(int id, Notification code)
{
    // Checked on every change, so deleting the last character disables OK again.
    if (id == Password && code == Notification::Changed)
        enableItem(IDOK, passwordTyped());
    Dialog::OnCommand(id, code);
}

void EnterPasswordDialog::OnOK()
{
    // Repeated here so that an empty password is refused even if OnOK is reached without the
    // button.
    if (!passwordTyped())
        return;
    // Must come before Dialog::OnOK, so that takePassword has the text once DoModal has returned.
    m_password = takeSecretText(Password);
    Dialog::OnOK();
}

void EnterPasswordDialog::OnCancel()
{
    wipeText(Password);
    Dialog::OnCancel();
}

} // namespace zxp::feapi::dialogs

using namespace zxp::feapi;
using namespace zxp::feapi::dialogs;

extern "C" {

// The limit itself does not count as inactive: with 60000, an idle time of 60000 gives 0 and 60001
// gives code::Idle. An unknown idle time also gives 0, so a session that cannot be measured is
// treated as active.
std::uint32_t ZxpFEApi_IsSessionInactive(std::uint32_t milliseconds)
{
    const auto idle = sessionIdleSource().idleMilliseconds();
    return idle && *idle > milliseconds ? code::Idle : 0;
}

BOOL ZxpFEApi_IsScreenSaverActive(void)
{
    return sessionIdleSource().screenSaverRunning() ? TRUE : FALSE;
}

// Returns 0 whether the notice was shown or failed, so the caller learns nothing from the result.
std::uint32_t ZxpFEApi_ShowInactivityWarning(WindowHandle owner)
{
    try {
        Library::instance();
        InactivityDialog dlg(zxp::ui::widgetFromHandle(owner));
        dlg.DoModal();
    } catch (...) {
    }
    return 0;
}

std::uint32_t ZxpFEApi_ShowExitTimedWarning(WindowHandle /*unused*/, BOOL enable)
{
    // With the warning switched off by either condition no dialog appears, and 0 lets the exit go
    // ahead.
    if (enable == FALSE || ZxpFEApi_ShowTimedWarningOnExit(0) == FALSE)
        return 0;
    try {
        Library::instance();
        ExitCountdownDialog dlg;
        return dlg.DoModal() == zxp::ui::IDOK ? 0 : code::Cancelled;
    } catch (...) {
        // A failure counts as consent, so a dialog that cannot be shown does not block the exit.
        return 0;
    }
}

// Returns 0 after OK and code::Cancelled otherwise; a caught exception looks the same as a cancel.
// A non-null digest must have room for 20 bytes and is written only on success.
std::uint32_t ZxpFEApi_EnterPassword(WindowHandle owner, const char16_t* prompt, std::uint8_t* digest)
{
    try {
        const Library& lib = Library::instance();
        QString promptText;
        // A pointer value up to 0xFFFF is a string id, not an address: 258 looks up string 258,
        // first in the library's resources and then in the dialog texts. Null is id 0 and leaves
        // the prompt empty.
        if (reinterpret_cast<std::uintptr_t>(prompt) <= 0xFFFF) {
            const auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(prompt));
            if (id != 0)
                promptText = zxp::ui::qs(lib.resources().findString(id).value_or(kDialogTexts.string(id)));
        } else {
            promptText = QString::fromUtf16(prompt);
        }
        QApplication::beep();
        QApplication::beep();
        EnterPasswordDialog dlg(zxp::ui::widgetFromHandle(owner), promptText);
        // Leaves before the digest is touched, so a cancelled prompt does not alter the caller's
        // buffer.
        if (dlg.DoModal() != zxp::ui::IDOK)
            return code::Cancelled;
        // The password is hashed in the locale's narrow form, which is UTF-8 here.
        const zxp::SecureBuffer password = dlg.takePassword();
        zxp::SecureBuffer hashed(20);
        (void)Zxp_HashBuffer(hashed.data(), password.data(), static_cast<std::uint32_t>(password.size()));
        if (digest != nullptr)
            std::copy_n(hashed.data(), 20, digest);
        return 0;
    } catch (...) {
        return code::Cancelled;
    }
}

} // extern "C"
