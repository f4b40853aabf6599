/*
 * Runs two settings pages and the inactivity dialog, moving values between their controls and the
 * model in SettingsModel.h. A page starts with two equal copies of the loaded settings: the
 * current one follows the controls and the saved one is what apply compares against. Clicks merely
 * mark the page as modified; the controls are read back in OnApply, which hands both copies to the
 * model's apply function. Auto login is the exception, as its button acts at once. The inactivity
 * values are edited in a modal dialog on a copy that is taken over on OK. When a write fails, the
 * page posts itself a message so that it ends up marked as modified again.
 */
#include "desktop/tray/settings/SettingsPages.h"

#include "desktop/tray/settings/CplTexts.h"
#include "platform/SecureBuffer.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

namespace zxp::cpl {

using ui::Control;
using ui::ControlKind;
namespace Flag = ui::ControlFlag;

namespace {

// Counted in characters: titleFromStrings cuts a longer page title to its first 50.
constexpr int kPageTitleLimit = 50;
// EnterPassword fills a buffer of this size and AutoLogin_Update reads it. Both get a bare pointer
// without a length, so the size must not shrink on its own.
constexpr std::size_t kDigestSize = 20;

// The file-action radios stand in value order: delete is 0, leave is 1, ask is 2. SyncOnLogin
// shares its rectangle with Updater and stays hidden and disabled, yet it is still filled and read
// back, so its value survives an apply unchanged. NoKeyFileSettings lies on the same row as
// AutoLoginLabel; OnInitDialog shows one or the other.
constexpr Control kGeneralControls[] = {
    {.id = id::GeneralGroup, .kind = ControlKind::GroupBox, .text = u"General", .rect = {7, 7, 236, 112}},
    {.id = id::Splash,
     .kind = ControlKind::CheckBox,
     .text = u"&Show splash screen during start up",
     .rect = {14, 19, 220, 10}},
    {.id = id::LoginBox,
     .kind = ControlKind::CheckBox,
     .text = u"Show login box on Zentrox+ start up",
     .rect = {14, 31, 220, 10}},
    {.id = id::Shredder,
     .kind = ControlKind::CheckBox,
     .text = u"Show Zentrox+ Shredder on Desktop (All Users)",
     .rect = {14, 43, 220, 10}},
    {.id = id::ExitWarning,
     .kind = ControlKind::CheckBox,
     .text = u"Show timed warning when Zentrox+ is closed",
     .rect = {14, 55, 220, 10}},
    {.id = id::EncryptAndSend,
     .kind = ControlKind::CheckBox,
     .text = u"Enable Encrypt and Send",
     .rect = {14, 67, 220, 10}},
    {.id = id::Updater,
     .kind = ControlKind::CheckBox,
     .text = u"Check in the background for updates",
     .rect = {14, 79, 220, 10}},
    {.id = id::SyncOnLogin,
     .kind = ControlKind::CheckBox,
     .text = u"Synchronize folders when activating Zentrox+",
     .rect = {14, 79, 220, 10},
     .flags = Flag::Hidden | Flag::Disabled},
    {.id = id::DoubleClickLabel,
     .kind = ControlKind::Static,
     .text = u"Double clicking on the tray icon:",
     .rect = {14, 99, 112, 10}},
    {.id = id::DoubleClick, .kind = ControlKind::ComboBox, .rect = {128, 96, 108, 14}},
    {.id = id::FileActionGroup,
     .kind = ControlKind::GroupBox,
     .text = u"Action taken after decrypting file ",
     .rect = {7, 123, 236, 28}},
    {.id = id::DeleteFile,
     .kind = ControlKind::Radio,
     .text = u"Delete encrypted file",
     .rect = {14, 135, 84, 10},
     .flags = Flag::Group},
    {.id = id::LeaveFile, .kind = ControlKind::Radio, .text = u"Leave encrypted file", .rect = {100, 135, 84, 10}},
    {.id = id::AskFile, .kind = ControlKind::Radio, .text = u"Ask", .rect = {190, 135, 46, 10}},
    {.id = id::KeyFileGroup, .kind = ControlKind::GroupBox, .text = u"Key-File", .rect = {7, 155, 236, 30}},
    {.id = id::AutoLoginLabel,
     .kind = ControlKind::Static,
     .text = u"Auto Login after desktop login",
     .rect = {14, 169, 160, 10}},
    {.id = id::NoKeyFileSettings,
     .kind = ControlKind::Static,
     .text = u"There are no Key-File settings you can change",
     .rect = {14, 169, 220, 10},
     .flags = Flag::Hidden},
    {.id = id::AutoLogin, .kind = ControlKind::Button, .text = u"Enable", .rect = {180, 166, 56, 14}},
    {.id = id::InactivityGroup,
     .kind = ControlKind::GroupBox,
     .text = u"Inactivity Timeout",
     .rect = {7, 189, 236, 30}},
    {.id = id::InactivityText,
     .kind = ControlKind::Static,
     .text = u"Current Setting : Interaction/Screensaver",
     .rect = {14, 203, 164, 10}},
    {.id = id::ChangeInactivity, .kind = ControlKind::Button, .text = u"Change", .rect = {180, 200, 56, 14}},
};

// The managed page's smaller set. Its three file-action radios keep the same value order as on the
// full page, since both pages share the helpers that turn a radio's offset into a value.
constexpr Control kManagedControls[] = {
    {.id = id::ManagedGroup, .kind = ControlKind::GroupBox, .text = u"General Settings", .rect = {7, 7, 236, 118}},
    {.id = id::ManagedSplash,
     .kind = ControlKind::CheckBox,
     .text = u"Show splashscreen during start up",
     .rect = {14, 19, 220, 10}},
    {.id = id::ManagedEncryptAndSend,
     .kind = ControlKind::CheckBox,
     .text = u"Enable Encrypt and Send",
     .rect = {14, 31, 220, 10}},
    {.id = id::ManagedDoubleClickLabel,
     .kind = ControlKind::Static,
     .text = u"Double clicking on the tray icon:",
     .rect = {14, 49, 112, 10}},
    {.id = id::ManagedDoubleClick, .kind = ControlKind::ComboBox, .rect = {128, 46, 108, 14}},
    {.id = id::ManagedFileActionGroup,
     .kind = ControlKind::GroupBox,
     .text = u"Action taken after decrypting file",
     .rect = {14, 66, 222, 52}},
    {.id = id::ManagedFileActionLabel,
     .kind = ControlKind::Static,
     .text = u"After Decrypting",
     .rect = {21, 78, 200, 10}},
    {.id = id::ManagedDeleteFile,
     .kind = ControlKind::Radio,
     .text = u"Delete encrypted file",
     .rect = {21, 90, 100, 10},
     .flags = Flag::Group},
    {.id = id::ManagedLeaveFile,
     .kind = ControlKind::Radio,
     .text = u"Leave encrypted file",
     .rect = {126, 90, 100, 10}},
    {.id = id::ManagedAskFile, .kind = ControlKind::Radio, .text = u"Ask", .rect = {21, 103, 100, 10}},
};

// The two poll fields edit the same stored number, one for each mode that polls. The Number flag
// and the limit of 2 keep typing short, but 0 and 61 to 99 still get through and are corrected in
// OnCommand.
constexpr Control kTimeoutControls[] = {
    {.id = id::ModeOff,
     .kind = ControlKind::Radio,
     .text = u"Do not disable Zentrox+",
     .rect = {7, 7, 200, 10},
     .flags = Flag::Group},
    {.id = id::ModeScreenSaver,
     .kind = ControlKind::Radio,
     .text = u"Use screensaver activation to disable Zentrox+",
     .rect = {7, 21, 200, 10}},
    {.id = id::LoginAfterScreenSaver,
     .kind = ControlKind::CheckBox,
     .text = u"Show Login when screensaver deactivates",
     .rect = {19, 34, 188, 10}},
    {.id = 1036, .kind = ControlKind::Static, .text = u"Poll every", .rect = {19, 49, 44, 10}},
    {.id = id::ScreenSaverPoll, .kind = ControlKind::Edit, .rect = {64, 47, 22, 12}, .flags = Flag::Number, .limit = 2},
    {.id = 1040, .kind = ControlKind::Static, .text = u"seconds", .rect = {90, 49, 50, 10}},
    {.id = id::ModeUserInput,
     .kind = ControlKind::Radio,
     .text = u"Use user inactivity to disable Zentrox+",
     .rect = {7, 65, 200, 10}},
    {.id = 1031, .kind = ControlKind::Static, .text = u"After", .rect = {19, 80, 44, 10}},
    {.id = id::Minutes, .kind = ControlKind::Edit, .rect = {64, 78, 22, 12}, .flags = Flag::Number, .limit = 2},
    {.id = 1032, .kind = ControlKind::Static, .text = u"minutes", .rect = {90, 80, 50, 10}},
    {.id = 1034, .kind = ControlKind::Static, .text = u"Poll every", .rect = {19, 96, 44, 10}},
    {.id = id::InputPoll, .kind = ControlKind::Edit, .rect = {64, 94, 22, 12}, .flags = Flag::Number, .limit = 2},
    {.id = 1035, .kind = ControlKind::Static, .text = u"seconds", .rect = {90, 96, 50, 10}},
    {.id = id::Warning,
     .kind = ControlKind::CheckBox,
     .text = u"Show inactivity alert message",
     .rect = {19, 112, 188, 10}},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {98, 132, 50, 14}},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {152, 132, 50, 14}},
};

// The module is null in these constants and is filled in by withModule, so the dialogs must be
// built from the template functions below and not from the constants.
constexpr ui::DialogTemplate kGeneralTemplate{
    .id = 106, .caption = u"Settings", .size = {250, 226}, .controls = kGeneralControls, .module = nullptr};
constexpr ui::DialogTemplate kManagedTemplate{
    .id = 107, .caption = u"Zentrox+ Settings", .size = {250, 226}, .controls = kManagedControls, .module = nullptr};
constexpr ui::DialogTemplate kTimeoutTemplate{
    .id = 1001, .caption = u"Timeout Settings", .size = {210, 152}, .controls = kTimeoutControls, .module = nullptr};

// Takes the template by value, so the constant stays as it is and the caller gets a copy that
// points at the resource module.
ui::DialogTemplate withModule(ui::DialogTemplate t)
{
    t.module = &cplResources();
    return t;
}

// The static is built on the first call and lives until the program ends, so the returned
// reference stays valid for as long as a page may use it. The two functions below work the same
// way.
const ui::DialogTemplate& generalTemplate()
{
    static const ui::DialogTemplate t = withModule(kGeneralTemplate);
    return t;
}
const ui::DialogTemplate& managedTemplate()
{
    static const ui::DialogTemplate t = withModule(kManagedTemplate);
    return t;
}
const ui::DialogTemplate& timeoutTemplate()
{
    static const ui::DialogTemplate t = withModule(kTimeoutTemplate);
    return t;
}

int check(bool on)
{
    return on ? ui::BST_CHECKED : ui::BST_UNCHECKED;
}

// Adds the items in vector order, so a combo index is also an index into the items; selectedAction
// depends on that. An action that policy has removed from the list selects the first item, as
// doubleClickIndex does.
void fillDoubleClick(ui::ControlHost& host, int comboId, const std::vector<DoubleClickItem>& items,
                     std::uint32_t action)
{
    host.resetContent(comboId);
    for (const DoubleClickItem& item : items)
        host.addString(comboId, ui::qs(text(item.label)), item.action);
    host.setCurSel(comboId, doubleClickIndex(items, action));
}

// The fallback is returned when nothing is selected or the index lies outside the items, so the
// caller's value then stays as it was.
std::uint32_t selectedAction(const ui::ControlHost& host, int comboId, const std::vector<DoubleClickItem>& items,
                             std::uint32_t fallback)
{
    const int index = host.curSel(comboId);
    return index >= 0 && static_cast<std::size_t>(index) < items.size() ? items[static_cast<std::size_t>(index)].action
                                                                        : fallback;
}

// The value is the checked radio's offset from the first: with firstId DeleteFile, a checked
// LeaveFile gives 1. The three ids must therefore be consecutive. With no radio checked the
// fallback is returned.
std::uint32_t selectedFileAction(const ui::ControlHost& host, int firstId, std::uint32_t fallback)
{
    for (int i = 0; i < 3; ++i)
        if (host.isChecked(firstId + i))
            return static_cast<std::uint32_t>(i);
    return fallback;
}

// A stored value above 2 checks no radio. selectedFileAction then finds none and returns its
// fallback, so an unknown value such as 5 is kept until the user picks a radio.
void setFileAction(ui::ControlHost& host, int firstId, std::uint32_t action)
{
    if (action <= 2)
        host.checkRadioButton(firstId, firstId + 2, firstId + static_cast<int>(action));
}

// The sheet's Apply button serves as the mark that something was changed. A page without a sheet,
// or a sheet without that button, counts as unchanged.
bool sheetApplyEnabled(const ui::PropertyPage& page)
{
    return page.sheet() != nullptr && page.sheet()->item(ui::ID_APPLY_NOW) != nullptr &&
           page.sheet()->isItemEnabled(ui::ID_APPLY_NOW);
}

// Replaces the template's caption with the text from the string table.
void titleFromStrings(ui::PropertyPage& page)
{
    page.setWindowTitle(ui::qs(text(txt::PageTitle)).left(kPageTitleLimit));
}

} // namespace

// The failures are appended straight to the heading text, so any separators must already be part
// of either string.
void showNotSet(QWidget* owner, const std::u16string& failures)
{
    ui::PromptService::messageBox(owner, ui::qs(text(txt::NotSet) + failures), ui::qs(text(txt::ApplicationName)),
                                  ui::MB_OK | ui::MB_ICONWARNING);
}

// ---- the full page ----

SettingsPage::SettingsPage(CplCalls& calls, std::uint32_t policyFlags, const GeneralSettings& loaded)
    : PropertyPage(generalTemplate()), m_calls(calls), m_policy(policyFlags), m_current(loaded), m_saved(loaded),
      m_items(doubleClickItems(policyFlags))
{
    titleFromStrings(*this);
}

// Fills the controls from the loaded values and then restricts them by login state, machine
// policy, administrator rights and user policy. The combo has to be filled before toControls,
// which selects an entry in it.
bool SettingsPage::OnInitDialog()
{
    setItemText(id::NoKeyFileSettings, ui::qs(text(txt::NoKeyFileSettings)));
    fillDoubleClick(*this, id::DoubleClick, m_items, m_current.doubleClick);
    // Asked once here and kept, because OnChangeTimeout passes the answer to the dialog.
    m_screenSaver = m_calls.IsScreenSaverConfigured();

    // The button starts disabled and stays so if the token call below returns anything but 0.
    enableItem(id::AutoLogin, false);
    std::uint32_t serial = 0;
    BOOL loggedIn = FALSE;
    if (m_calls.GetLoggedInToken(&serial, &loggedIn) == 0) {
        BOOL tickedByDefault = FALSE;
        // When machine policy does not allow auto login, the button and its label give way to the
        // line saying there is nothing to change. Otherwise the button can be used only while
        // someone is logged in.
        if (m_calls.AutoLogin_EnabledViaMachinePolicy(&tickedByDefault) != FALSE) {
            enableItem(id::AutoLogin, loggedIn != FALSE);
            std::uint32_t options = 0;
            BOOL present = FALSE;
            m_autoLoginOn = m_calls.AutoLogin_IsEnabled(&options, &present) != FALSE;
            labelAutoLogin();
            showItem(id::NoKeyFileSettings, false);
        } else {
            showItem(id::AutoLogin, false);
            showItem(id::AutoLoginLabel, false);
            showItem(id::NoKeyFileSettings, true);
        }
    }
    // The switch applies to all users of the machine, so only an administrator may change it.
    enableItem(id::Shredder, m_calls.IsNTAdministrator());

    // From here on m_saved is the baseline: the apply step writes what differs from it.
    m_saved = m_current;
    toControls();
    // Locks only disable controls. The values are still shown, and they read back unchanged, so a
    // locked setting causes no write.
    const PolicyLocks locks = policyLocks(m_policy);
    for (int radio : {id::DeleteFile, id::LeaveFile, id::AskFile})
        enableItem(radio, !locks.fileAction);
    if (locks.encryptAndSend)
        enableItem(id::EncryptAndSend, false);
    updateInactivityText(false);
    return true;
}

// Leaves out the inactivity values, which appear as text through updateInactivityText.
void SettingsPage::toControls()
{
    setCheckState(id::Splash, check(m_current.splash));
    setCheckState(id::LoginBox, check(m_current.loginBox));
    setCheckState(id::Shredder, check(m_current.shredder));
    setCheckState(id::ExitWarning, check(m_current.exitWarning));
    setCheckState(id::EncryptAndSend, check(m_current.encryptAndSend));
    setCheckState(id::Updater, check(m_current.updater));
    setCheckState(id::SyncOnLogin, check(m_current.syncOnLogin));
    setCurSel(id::DoubleClick, doubleClickIndex(m_items, m_current.doubleClick));
    setFileAction(*this, id::DeleteFile, m_current.fileAction);
}

// The inactivity values are not read here because OnChangeTimeout puts them into m_current
// directly. The last two lines pass the old value as fallback, so a missing selection changes
// nothing.
void SettingsPage::fromControls()
{
    m_current.splash = isChecked(id::Splash);
    m_current.loginBox = isChecked(id::LoginBox);
    m_current.shredder = isChecked(id::Shredder);
    m_current.exitWarning = isChecked(id::ExitWarning);
    m_current.encryptAndSend = isChecked(id::EncryptAndSend);
    m_current.updater = isChecked(id::Updater);
    m_current.syncOnLogin = isChecked(id::SyncOnLogin);
    m_current.doubleClick = selectedAction(*this, id::DoubleClick, m_items, m_current.doubleClick);
    m_current.fileAction = selectedFileAction(*this, id::DeleteFile, m_current.fileAction);
}

// The button names what a click will do, not the present state: while auto login is on it reads as
// the disable text.
void SettingsPage::labelAutoLogin()
{
    setItemText(id::AutoLogin, ui::qs(text(m_autoLoginOn ? txt::Disable : txt::Enable)));
}

// Must run after any change to m_autoLoginOn, since both the text and the Change button depend on
// it: the timeout cannot be edited while auto login is on.
void SettingsPage::updateInactivityText(bool pending)
{
    setItemText(id::InactivityText, ui::qs(inactivityText(m_current.inactivity, m_autoLoginOn, pending)));
    enableItem(id::ChangeInactivity, !m_autoLoginOn);
}

// Only marks the page or starts an action; no setting is read here. The base class is called for
// every control, including those handled above.
void SettingsPage::OnCommand(int control, ui::Notification code)
{
    switch (control) {
    case id::Splash:
    case id::LoginBox:
    case id::Shredder:
    case id::ExitWarning:
    case id::SyncOnLogin:
    case id::EncryptAndSend:
    case id::Updater:
    case id::DeleteFile:
    case id::LeaveFile:
    case id::AskFile:
        if (code == ui::Notification::Clicked)
            SetModified();
        break;
    case id::DoubleClick:
        if (code == ui::Notification::SelectionChanged)
            SetModified();
        break;
    case id::AutoLogin:
        if (code == ui::Notification::Clicked)
            OnAutoLoginButton();
        break;
    case id::ChangeInactivity:
        if (code == ui::Notification::Clicked)
            OnChangeTimeout();
        break;
    default:
        break;
    }
    PropertyPage::OnCommand(control, code);
}

// Receives the message that OnApply posts after a failed write and marks the page as modified
// again, so the user can retry.
ui::LRESULT SettingsPage::OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam)
{
    if (message == kSettingsNotSaved) {
        SetModified();
        return 0;
    }
    return PropertyPage::OnMessage(message, wParam, lParam);
}

// Takes effect immediately, without waiting for Apply. The login state and the policy are asked
// again because either may have changed since the page opened.
void SettingsPage::OnAutoLoginButton()
{
    std::uint32_t serial = 0;
    BOOL loggedIn = FALSE;
    if (m_calls.GetLoggedInToken(&serial, &loggedIn) == 0) {
        BOOL tickedByDefault = FALSE;
        // The login has ended since the page was set up, so the button is disabled, as
        // OnInitDialog would have done.
        if (loggedIn == FALSE) {
            enableItem(id::AutoLogin, false);
        } else if (m_calls.AutoLogin_EnabledViaMachinePolicy(&tickedByDefault) != FALSE) {
            if (m_autoLoginOn) {
                (void)m_calls.AutoLogin_Remove();
                (void)m_calls.AutoLogin_Enable(FALSE);
                m_autoLoginOn = false;
            } else {
                SecureBuffer digest(kDigestSize);
                const std::u16string prompt = text(txt::EnterPassword);
                // Any result but 0 leaves auto login as it was, with no message from here.
                if (m_calls.EnterPassword(ui::toHandle(this), prompt.c_str(), digest.data()) == 0) {
                    const std::uint32_t stored = m_calls.AutoLogin_Update(serial, digest.data());
                    // Auto login is switched on only after the digest has been stored for this
                    // token's serial.
                    if (stored == 0) {
                        (void)m_calls.AutoLogin_Enable(TRUE);
                        m_autoLoginOn = true;
                    } else {
                        // Nothing was stored, so the option stays off and the user learns why.
                        m_autoLoginOn = false;
                        m_calls.ReportError(ui::toHandle(this), stored);
                    }
                }
            }
        }
    }
    // Reached on every path, so the label and the text match m_autoLoginOn even if nothing
    // changed. The pending state is worked out afresh from the two copies.
    labelAutoLogin();
    updateInactivityText(inactivityDiffers(m_current.inactivity, m_saved.inactivity));
}

void SettingsPage::OnChangeTimeout()
{
    // The dialog holds a reference to this copy and writes to it only on OK, so cancelling leaves
    // m_current untouched.
    Inactivity edited = m_current.inactivity;
    TimeoutDialog dialog(edited, m_screenSaver, this);
    if (dialog.DoModal() != ui::IDOK)
        return;
    m_current.inactivity = edited;
    // The detection method is not compared, as it follows the mode. Nothing is written yet; the
    // new values wait in m_current for OnApply.
    if (inactivityDiffers(m_current.inactivity, m_saved.inactivity)) {
        updateInactivityText(true);
        SetModified();
    }
}

// Reads the controls, writes the differences and reports what failed. m_saved moves on with each
// write that succeeds, so a later apply retries just the failed ones.
bool SettingsPage::OnApply()
{
    fromControls();
    // Without a change there is nothing to write, as when the sheet is closed with OK straight
    // after opening.
    if (!sheetApplyEnabled(*this))
        return true;
    const ApplyOutcome outcome = applyFullSettings(m_calls, m_current, m_saved);
    updateInactivityText(outcome.inactivityPending);
    if (!outcome.failures.empty())
        showNotSet(this, outcome.failures);
    // The sheet clears the modified mark after this returns; the queued call sets it again.
    if (outcome.anyFailure())
        postMessage(kSettingsNotSaved);
    // True even when writes failed: the message box and the posted message carry the failure, not
    // the result.
    return true;
}

// ---- the managed page ----

ManagedPage::ManagedPage(CplCalls& calls, std::uint32_t policyFlags, const GeneralSettings& loaded, bool splashLocked)
    : PropertyPage(managedTemplate()), m_calls(calls), m_policy(policyFlags), m_current(loaded), m_saved(loaded),
      m_items(doubleClickItems(policyFlags)), m_splashLocked(splashLocked)
{
    titleFromStrings(*this);
}

// The managed counterpart of the full page's setup, without the login, administrator and screen
// saver checks.
bool ManagedPage::OnInitDialog()
{
    m_saved = m_current;
    fillDoubleClick(*this, id::ManagedDoubleClick, m_items, m_current.doubleClick);
    setCheckState(id::ManagedSplash, check(m_current.splash));
    setCheckState(id::ManagedEncryptAndSend, check(m_current.encryptAndSend));
    setFileAction(*this, id::ManagedDeleteFile, m_current.fileAction);
    // A locked splash was loaded as not shown. The disabled box stays unticked and reads back as
    // false, equal to m_saved, so apply does not try to write it.
    if (m_splashLocked)
        enableItem(id::ManagedSplash, false);
    const PolicyLocks locks = policyLocks(m_policy);
    for (int radio : {id::ManagedDeleteFile, id::ManagedLeaveFile, id::ManagedAskFile})
        enableItem(radio, !locks.fileAction);
    if (locks.encryptAndSend)
        enableItem(id::ManagedEncryptAndSend, false);
    return true;
}

// Reads the four values this page shows; the other members of m_current keep what was loaded.
void ManagedPage::fromControls()
{
    m_current.splash = isChecked(id::ManagedSplash);
    m_current.encryptAndSend = isChecked(id::ManagedEncryptAndSend);
    m_current.doubleClick = selectedAction(*this, id::ManagedDoubleClick, m_items, m_current.doubleClick);
    m_current.fileAction = selectedFileAction(*this, id::ManagedDeleteFile, m_current.fileAction);
}

void ManagedPage::OnCommand(int control, ui::Notification code)
{
    switch (control) {
    case id::ManagedSplash:
    case id::ManagedEncryptAndSend:
    case id::ManagedDeleteFile:
    case id::ManagedLeaveFile:
    case id::ManagedAskFile:
        if (code == ui::Notification::Clicked)
            SetModified();
        break;
    case id::ManagedDoubleClick:
        if (code == ui::Notification::SelectionChanged)
            SetModified();
        break;
    default:
        break;
    }
    PropertyPage::OnCommand(control, code);
}

ui::LRESULT ManagedPage::OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam)
{
    if (message == kSettingsNotSaved) {
        SetModified();
        return 0;
    }
    return PropertyPage::OnMessage(message, wParam, lParam);
}

// Works like the full page's OnApply, but checking the failure list is enough here, since the
// managed apply never writes the Shredder switch.
bool ManagedPage::OnApply()
{
    fromControls();
    if (!sheetApplyEnabled(*this))
        return true;
    const ApplyOutcome outcome = applyManagedSettings(m_calls, m_current, m_saved);
    if (!outcome.failures.empty()) {
        showNotSet(this, outcome.failures);
        postMessage(kSettingsNotSaved);
    }
    return true;
}

// ---- the inactivity dialog ----

TimeoutDialog::TimeoutDialog(Inactivity& values, bool screenSaverConfigured, QWidget* owner)
    : Dialog(timeoutTemplate(), owner), m_values(values), m_screenSaver(screenSaverConfigured)
{}

// m_mode is the dialog's working copy of the mode. m_values is only read here and stays unchanged
// until OnOK.
bool TimeoutDialog::OnInitDialog()
{
    m_mode = m_values.mode;
    // Without a screen saver that mode cannot be chosen, and a stored one is shown as off.
    // Pressing OK then stores off.
    if (!m_screenSaver) {
        enableItem(id::ModeScreenSaver, false);
        if (m_mode == inactivity::ScreenSaver)
            m_mode = inactivity::Off;
    }
    // Filling the fields may raise Changed notifications; the flag makes OnCommand ignore them.
    m_clamping = true;
    setItemInt(id::Minutes, static_cast<int>(clampToMinuteRange(m_values.minutes)));
    setItemInt(id::InputPoll, static_cast<int>(clampToMinuteRange(m_values.pollSeconds)));
    setItemInt(id::ScreenSaverPoll, static_cast<int>(clampToMinuteRange(m_values.pollSeconds)));
    m_clamping = false;
    setCheckState(id::Warning, check(m_values.warning));
    setCheckState(id::LoginAfterScreenSaver, check(m_values.loginAfterScreenSaver));
    // The radio is found by offset: mode 1 gives ModeOff + 1, the screen saver radio. The three
    // ids must be consecutive and in mode order, and the cap of 2 keeps a larger stored mode from
    // pointing past the last one.
    checkRadioButton(id::ModeOff, id::ModeUserInput,
                     id::ModeOff + static_cast<int>(std::min<std::uint32_t>(m_mode, 2)));
    updateControls();
    return true;
}

// Off is the result when neither of the other two radios is checked.
void TimeoutDialog::readMode()
{
    if (isChecked(id::ModeScreenSaver))
        m_mode = inactivity::ScreenSaver;
    else if (isChecked(id::ModeUserInput))
        m_mode = inactivity::UserInput;
    else
        m_mode = inactivity::Off;
}

// Enables the fields that belong to the chosen mode and disables the rest; with mode off both
// groups are disabled. Call it after each change to m_mode.
void TimeoutDialog::updateControls()
{
    const bool saver = m_mode == inactivity::ScreenSaver;
    const bool input = m_mode == inactivity::UserInput;
    for (int control : {id::LoginAfterScreenSaver, id::ScreenSaverPoll})
        enableItem(control, saver);
    for (int control : {id::Minutes, id::InputPoll, id::Warning})
        enableItem(control, input);
}

void TimeoutDialog::OnCommand(int control, ui::Notification code)
{
    switch (control) {
    case id::ModeOff:
    case id::ModeScreenSaver:
    case id::ModeUserInput:
        if (code == ui::Notification::Clicked) {
            readMode();
            updateControls();
        }
        break;
    case id::Minutes:
    case id::InputPoll:
    case id::ScreenSaverPoll:
        // Corrects the number while it is typed. The flag stops the write below from being handled
        // as another edit.
        if (code == ui::Notification::Changed && !m_clamping) {
            bool ok = false;
            const int typed = itemInt(control, &ok);
            // An empty or unreadable field counts as 0, which clamps to 1. Typing 75 gives 60,
            // which differs from what was typed and is written back; 45 stays as it is and the
            // field is not touched.
            const std::uint32_t clamped = clampToMinuteRange(ok && typed > 0 ? static_cast<std::uint32_t>(typed) : 0);
            if (!ok || static_cast<std::uint32_t>(typed) != clamped) {
                m_clamping = true;
                setItemInt(control, static_cast<int>(clamped));
                m_clamping = false;
            }
        }
        break;
    default:
        break;
    }
    Dialog::OnCommand(control, code);
}

// The one place where the caller's values are changed, and only once all three numbers have been
// read.
void TimeoutDialog::OnOK()
{
    readMode();
    bool minutesOk = false, saverPollOk = false, inputPollOk = false;
    const int minutes = itemInt(id::Minutes, &minutesOk);
    const int saverPoll = itemInt(id::ScreenSaverPoll, &saverPollOk);
    const int inputPoll = itemInt(id::InputPoll, &inputPollOk);
    // One unreadable number keeps the dialog open with nothing stored, even if its field is
    // disabled in the chosen mode.
    if (!minutesOk || !saverPollOk || !inputPollOk)
        return;
    m_values.mode = m_mode;
    m_values.warning = isChecked(id::Warning);
    m_values.loginAfterScreenSaver = isChecked(id::LoginAfterScreenSaver);
    // Just the poll field of the chosen mode counts, as the other may hold a different number.
    // With mode off the earlier poll time is kept.
    if (m_mode == inactivity::ScreenSaver)
        m_values.pollSeconds = clampToMinuteRange(static_cast<std::uint32_t>(saverPoll));
    else if (m_mode == inactivity::UserInput)
        m_values.pollSeconds = clampToMinuteRange(static_cast<std::uint32_t>(inputPoll));
    m_values.minutes = clampToMinuteRange(static_cast<std::uint32_t>(minutes));
    // Screen saver (1) is stored as method 0 and user input (2) as method 1. Off is skipped
    // because 0 - 1 would wrap to the largest unsigned value, so the earlier method stays.
    if (m_mode != inactivity::Off)
        m_values.detectionMethod = m_mode - 1;
    // Comes last because IDOK tells OnChangeTimeout to take over the values written above.
    EndDialog(ui::IDOK);
}

} // namespace zxp::cpl
