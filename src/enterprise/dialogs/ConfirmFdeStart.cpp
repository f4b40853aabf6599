/*
 * Asks the user to retype the full disk password and compares its SHA-1 digest with the expected
 * one, while a KeyboardGuard watches the keyboard layout. PreBootPasswordConfirm does the work;
 * CConfirmFDEStart and CAddFDEUserDlg supply the template, icon and guard settings, and the former
 * adds the postponement text. OnInitDialog posts a message that starts the guard, which then runs
 * on timer ticks and activation changes. A match ends in OK with keyboardLayoutId filled in; using
 * up the attempts ends like a cancel. The guard is closed on each way out, so that the session
 * gets its own layout back.
 */
#include "enterprise/dialogs/ConfirmFdeStart.h"

#include "common/Sha1.h"
#include "enterprise/dialogs/EsResources.h"
#include "frontend-api/keydialogs/InputLayouts.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/SystemLook.h"

#include <QEvent>
#include <QLineEdit>

namespace zxp::enterprise::dialogs {

using ui::Control;
using ui::ControlKind;
using namespace ui::ControlFlag;
using Dlg = CConfirmFDEStart;
using Base = PreBootPasswordConfirm;

namespace {

// The text of PostponeText is only a filler: CConfirmFDEStart::OnInitDialog replaces it on every
// start. The user name, password and layout fields take their ids from Base, which lets the base
// class work on this template and on kAddUserControls alike.
constexpr Control kControls[] = {
    {.id = Dlg::Icon, .kind = ControlKind::Picture, .rect = {7, 7, 32, 32}},
    {.id = 1026,
     .kind = ControlKind::Static,
     .text = u"IMPORTANT:  Full disk encryption for this workstation is being remotely started by your administrator.",
     .rect = {46, 7, 277, 18},
     .flags = WordWrap},
    {.id = 1063,
     .kind = ControlKind::Static,
     .text = u"Once started, you will be required to enter a user name and password whenever you start the computer.",
     .rect = {46, 28, 277, 18},
     .flags = WordWrap},
    {.id = 1064,
     .kind = ControlKind::Static,
     .text = u"You should have received this information from your administrator.  If not, please contact your "
             u"systems administrator as soon as possible.",
     .rect = {46, 49, 277, 18},
     .flags = WordWrap},
    {.id = Dlg::PostponeText,
     .kind = ControlKind::Static,
     .text = u"ZXPLOY_DLG_CONFIRMFDE_POSTPONE_???",
     .rect = {46, 70, 277, 18},
     .flags = WordWrap},
    {.id = Dlg::WarningIcon, .kind = ControlKind::Picture, .rect = {46, 94, 11, 10}},
    {.id = Dlg::Warning,
     .kind = ControlKind::Static,
     .text = u"Without the correct user name and password you will be unable to start your computer.",
     .rect = {60, 94, 263, 18},
     .flags = WordWrap | Bold},
    {.id = Base::UserLabel,
     .kind = ControlKind::Static,
     .text = u"Full Disk User Name:",
     .rect = {46, 119, 90, 8},
     .flags = Bold},
    {.id = Base::UserName, .kind = ControlKind::Edit, .rect = {140, 117, 183, 14}, .flags = ReadOnly},
    {.id = Base::PasswordLabel,
     .kind = ControlKind::Static,
     .text = u"Full Disk Password:",
     .rect = {46, 137, 90, 8},
     .flags = Bold},
    {.id = Base::Password,
     .kind = ControlKind::PasswordEdit,
     .rect = {140, 135, 183, 14},
     .limit = Base::kPasswordLimit},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Keyboard", .rect = {46, 155, 90, 8}},
    {.id = Base::LayoutName, .kind = ControlKind::Static, .rect = {140, 155, 183, 8}},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {218, 176, 50, 14}},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {273, 176, 50, 14}},
};

constexpr ui::DialogTemplate kTemplate{
    .id = Dlg::kTemplateId,
    .caption = u"Zentrox+ Enterprise Deployment Client - Confirm Start Full Disk Encryption",
    .size = {330, 197},
    .controls = kControls};

// Copies the constant template on the first call to add the module, which is known only at run
// time. The static copy outlives the dialogs that refer to it.
const ui::DialogTemplate& confirmTemplate()
{
    static const ui::DialogTemplate t = [] {
        ui::DialogTemplate copy = kTemplate;
        copy.module = &esResources();
        return copy;
    }();
    return t;
}

// The same Base ids as in kControls, but with no postponement or warning items, so code touching
// those belongs in CConfirmFDEStart and not in the base class.
constexpr Control kAddUserControls[] = {
    {.id = CAddFDEUserDlg::Icon, .kind = ControlKind::Picture, .rect = {7, 7, 32, 32}},
    {.id = 1059,
     .kind = ControlKind::Static,
     .text = u"An administrator has requested that a user be added to this workstation.",
     .rect = {46, 7, 277, 18},
     .flags = WordWrap},
    {.id = 1060,
     .kind = ControlKind::Static,
     .text = u"You must confirm the password that was sent to you from your administrator before the user can be "
             u"added.",
     .rect = {46, 28, 277, 18},
     .flags = WordWrap},
    {.id = 1061,
     .kind = ControlKind::Static,
     .text = u"You should have received this information from your administrator.  If not, please contact your "
             u"systems administrator as soon as possible.",
     .rect = {46, 49, 277, 18},
     .flags = WordWrap},
    {.id = Base::UserLabel,
     .kind = ControlKind::Static,
     .text = u"Full Disk User Name:",
     .rect = {46, 76, 90, 8},
     .flags = Bold},
    {.id = Base::UserName, .kind = ControlKind::Edit, .rect = {140, 74, 183, 14}, .flags = ReadOnly},
    {.id = Base::PasswordLabel,
     .kind = ControlKind::Static,
     .text = u"Full Disk Password:",
     .rect = {46, 94, 90, 8},
     .flags = Bold},
    {.id = Base::Password,
     .kind = ControlKind::PasswordEdit,
     .rect = {140, 92, 183, 14},
     .limit = Base::kPasswordLimit},
    {.id = 1048, .kind = ControlKind::Static, .text = u"Keyboard:", .rect = {46, 112, 90, 8}},
    {.id = Base::LayoutName, .kind = ControlKind::Static, .rect = {140, 112, 183, 8}},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {218, 132, 50, 14}},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {273, 132, 50, 14}},
};

constexpr ui::DialogTemplate kAddUserTemplate{.id = CAddFDEUserDlg::kTemplateId,
                                              .caption =
                                                  u"Zentrox+ Enterprise Deployment Client - Add User Confirmation",
                                              .size = {330, 153},
                                              .controls = kAddUserControls};

const ui::DialogTemplate& addUserTemplate()
{
    static const ui::DialogTemplate t = [] {
        ui::DialogTemplate copy = kAddUserTemplate;
        copy.module = &esResources();
        return copy;
    }();
    return t;
}

// A private message in the application range, sent by OnInitDialog to itself and consumed by
// OnMessage.
constexpr std::uint32_t kStart = ui::WM_APP + 1;
// The two guards differ in layout rule as well as in timer id. The id must stay different, since
// focusAfterTick uses it to tell the two dialogs apart.
constexpr KeyboardGuard::Config kConfirmGuard{KeyboardGuard::kConfirmTimer, KeyboardGuard::Rule::FdeStart, 163,
                                              KeyboardGuardHost::Icon::Warning};
constexpr KeyboardGuard::Config kAddUserGuard{KeyboardGuard::kAddUserTimer, KeyboardGuard::Rule::LoaderDefault, 166,
                                              KeyboardGuardHost::Icon::Warning};

// Adapts the shared input layouts to the KeyboardLayouts interface the guard works with. It holds
// no state: each call asks src() again and only converts the handle types on the way in and out.
class SessionLayouts : public KeyboardLayouts
{
public:
    LayoutHandle usKeyboard() override { return handle(src().usKeyboard()); }
    std::uint32_t loaderDefaultKlid() override { return src().loaderDefaultKlid(); }
    LayoutHandle fromKlid(std::uint32_t klid) override { return handle(src().fromKlid(klid)); }
    bool availableToLoader(LayoutHandle l) override { return src().isAvailable(back(l)); }
    std::uint32_t klidOf(LayoutHandle l) override { return src().klidOf(back(l)); }
    LayoutHandle active() override { return handle(src().current()); }
    // The interface returns nothing here, so the result is dropped; a caller that must know
    // whether the switch took place has to compare active() afterwards.
    void activate(LayoutHandle l) override { (void)src().activate(back(l)); }
    QString displayName(std::uint32_t klid) override
    {
        // A layout without a known name gives an empty string.
        const auto name = feapi::keys::keyboardLayoutDisplayName(klid);
        return name ? ui::qs(*name) : QString();
    }

private:
    static feapi::keys::InputLayouts& src() { return feapi::keys::inputLayouts(); }
    // handle() and back() are exact opposites and only change the type. A handle given to this
    // class must therefore have come from it, not from another KeyboardLayouts.
    static LayoutHandle handle(feapi::keys::LayoutHandle h) { return reinterpret_cast<LayoutHandle>(h); }
    static feapi::keys::LayoutHandle back(LayoutHandle h) { return reinterpret_cast<feapi::keys::LayoutHandle>(h); }
};

} // namespace

// One instance serves each dialog built without layouts of its own. It is created on first use and
// lives until the program ends.
KeyboardLayouts& sessionKeyboardLayouts()
{
    static SessionLayouts layouts;
    return layouts;
}

// Layouts passed in are held by reference and must outlive the dialog; null selects the session's
// own. The guard is built from m_layouts, so m_layouts must stay declared before m_guard in the
// class, because members are initialised in declaration order.
PreBootPasswordConfirm::PreBootPasswordConfirm(const ui::DialogTemplate& t, int iconId,
                                               const KeyboardGuard::Config& guard, QWidget* owner,
                                               KeyboardLayouts* layouts)
    : ui::Dialog(t, owner), m_iconId(iconId), m_guardTimer(guard.timerId),
      m_layouts(layouts != nullptr ? *layouts : sessionKeyboardLayouts()),
      m_guard(m_layouts, static_cast<KeyboardGuardHost&>(*this), guard)
{}

PreBootPasswordConfirm::~PreBootPasswordConfirm() = default;

bool PreBootPasswordConfirm::OnInitDialog()
{
    if (QWidget* icon = item(m_iconId))
        icon->resize(48, 48);
    setIcon(m_iconId, esIcon(kShieldIconId), QSize(48, 48));
    // Off until OnCommand sees text in the password field.
    enableItem(ui::IDOK, false);
    setItemText(UserName, userName);
    // The guard starts once the window is up.
    postMessage(kStart);
    return true;
}

CConfirmFDEStart::CConfirmFDEStart(QWidget* owner, KeyboardLayouts* layouts)
    : PreBootPasswordConfirm(confirmTemplate(), Icon, kConfirmGuard, owner, layouts)
{}

CAddFDEUserDlg::CAddFDEUserDlg(QWidget* owner, KeyboardLayouts* layouts)
    : PreBootPasswordConfirm(addUserTemplate(), Icon, kAddUserGuard, owner, layouts)
{}

// The base class runs first and fills the shared fields; the postponement line, the cancel caption
// and the warning icon come on top.
bool CConfirmFDEStart::OnInitDialog()
{
    PreBootPasswordConfirm::OnInitDialog();
    // A text set by the caller wins. Otherwise string 48 is filled with the number of
    // postponements left, and string 47 is used, in bold, when there are none.
    if (postponeText.isEmpty()) {
        if (postponementsLeft != 0) {
            postponeText = ui::formatText(esString(48), {static_cast<int>(postponementsLeft)});
        } else {
            postponeText = esString(47);
            // item() is used without a null check, so PostponeText must remain in kControls.
            QFont bold = item(PostponeText)->font();
            bold.setBold(true);
            setItemFont(PostponeText, bold);
        }
    }
    // An empty caption keeps the template's "Cancel".
    if (!cancelCaption.isEmpty())
        setItemText(ui::IDCANCEL, cancelCaption);
    setIcon(WarningIcon, ui::systemIcon(ui::IDI_WARNING), QSize(16, 16));
    setItemText(PostponeText, postponeText);
    return true;
}

// Called by OnOK after the last wrong password, while the dialog is still open. With no
// postponements left it stays silent.
void CConfirmFDEStart::OnAttemptsUsedUp()
{
    if (postponementsLeft != 0)
        ui::PromptService::messageBox(this, ui::formatText(esString(48), {static_cast<int>(postponementsLeft)}),
                                      esString(kAppTitle), ui::MB_OK | ui::MB_ICONWARNING);
}

// Takes only the start message and passes the rest on to the base class.
ui::LRESULT PreBootPasswordConfirm::OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam)
{
    if (message == kStart) {
        m_guard.Start();
        return 0;
    }
    return ui::Dialog::OnMessage(message, wParam, lParam);
}

// Ticks of other timers are ignored, so the guard advances only at its own pace.
void PreBootPasswordConfirm::OnTimer(int id)
{
    if (id == m_guardTimer)
        m_guard.Tick();
}

void PreBootPasswordConfirm::changeEvent(QEvent* event)
{
    ui::Dialog::changeEvent(event);
    // Qt can report activation changes while the dialog has no window; the check keeps those from
    // the guard.
    if (event->type() == QEvent::ActivationChange && windowExists())
        m_guard.Activated(isActiveWindow());
}

// OK follows the password field: on with at least one character, off when it is emptied. Since
// OnOK switches the button off, this is also what brings it back after a wrong password, once the
// text is edited. The base class still gets each command.
void PreBootPasswordConfirm::OnCommand(int id, ui::Notification code)
{
    if (id == Password && code == ui::Notification::Changed) {
        auto* edit = control<QLineEdit>(Password);
        enableItem(ui::IDOK, edit != nullptr && !edit->text().isEmpty());
    }
    ui::Dialog::OnCommand(id, code);
}

void PreBootPasswordConfirm::focusAfterTick(bool supported)
{
    // Adding a user leaves the focus where the user put it.
    if (m_guardTimer == KeyboardGuard::kAddUserTimer)
        return;
    // With an unsupported layout the focus goes to the dialog itself, so that typing does not land
    // in the password field.
    if (supported)
        setFocusTo(Password);
    else
        setFocus();
}

// Any icon other than Warning is shown as information.
void PreBootPasswordConfirm::message(const QString& text, KeyboardGuardHost::Icon icon)
{
    ui::PromptService::messageBox(
        this, text, esString(kAppTitle),
        ui::MB_OK | (icon == KeyboardGuardHost::Icon::Warning ? ui::MB_ICONWARNING : ui::MB_ICONINFORMATION));
}

// Reads the password, hashes it and compares the digests. A match closes the dialog as OK; a
// mismatch costs one attempt. OK is switched off either way, so the same text can't be sent twice
// by the button.
void PreBootPasswordConfirm::OnOK()
{
    SecureBuffer password = takeSecretText(Password);
    // An empty field is no attempt: attemptsLeft stays as it was.
    if (password.empty()) {
        enableItem(ui::IDOK, false);
        return;
    }
    // The digest of the UTF-8 password, as every other pre-boot password digest of the suite.
    std::uint8_t digest[CSHA1::kDigestSize];
    CSHA1::Digest(password.data(), password.size(), digest);
    // Each byte's differing bits are collected and the loop runs to the end, so its length does
    // not show where the first mismatch was. A single pair such as 0x41 and 0x43 leaves 0x02 set,
    // and only equal digests leave 0.
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < CSHA1::kDigestSize; ++i)
        difference |= static_cast<std::uint8_t>(digest[i] ^ expectedDigest[i]);
    // Wiped before any message box opens, since a box could keep this function, and the digest on
    // its stack, alive for as long as the user likes.
    secureWipe(digest, sizeof digest);
    enableItem(ui::IDOK, false);
    if (difference == 0) {
        // The layout typed with, before the session gets its own back.
        keyboardLayoutId = m_layouts.klidOf(m_layouts.active());
        m_guard.Close();
        ui::Dialog::OnOK();
        return;
    }
    // With showIncorrect off there is no message, but the attempt is still counted below.
    if (showIncorrect) {
        ui::PromptService::messageBox(this, esString(26), esString(kAppTitle), ui::MB_OK | ui::MB_ICONINFORMATION);
        setFocusTo(Password);
    }
    // Counts down before the test: starting from 3, wrong passwords leave 2, 1 and 0, and the
    // third one goes on to close the dialog.
    if (--attemptsLeft > 0)
        return;
    // The notice comes first, while the dialog can still be its parent. Then the guard lets go of
    // the layout, and IDCANCEL gives the caller the same result as a cancel by the user.
    OnAttemptsUsedUp();
    m_guard.Close();
    EndDialog(ui::IDCANCEL);
}

void PreBootPasswordConfirm::OnCancel()
{
    // A forced layout never outlives the dialog that forced it.
    m_guard.Close();
    ui::Dialog::OnCancel();
}

// Covers a window that is destroyed without passing through OnOK or OnCancel. After those the
// guard is closed a second time here, so Close must tolerate repeated calls. The password field is
// wiped on each of these paths.
void PreBootPasswordConfirm::OnDestroy()
{
    m_guard.Close();
    wipeText(Password);
}

} // namespace zxp::enterprise::dialogs
