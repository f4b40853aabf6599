/*
 * Asks for a new pre-boot password and makes sure that it is typed in a keyboard layout the boot
 * loader knows. ZxpFEApi_FDEPassSet() unpacks the caller's arguments, and runPreBootPassword()
 * runs the dialog modally and copies out the digest, the password and the layout id. After the
 * first show checkLayout() replaces an unsupported layout, and a timer then has watchLayout()
 * follow later changes. The user's own layout is kept in m_returnTo and given back whenever the
 * dialog loses activation or ends. Until then the dialog also tries to hold off log-off and
 * power-off.
 */
#include "frontend-api/keydialogs/PreBootPasswordDialog.h"

#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Library.h"
#include "frontend-api/TokenCalls.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/QualityBar.h"
#include "frontend-api/keydialogs/KeyStrings.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/SystemLook.h"
#include "ui/resources/Format.h"
#include "ui/resources/GraphicsAssets.h"
#include "ui/session/ShutdownBlock.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QSessionManager>

#include <algorithm>
#include <cstring>

namespace zxp::feapi::keys {

using namespace ui;
using namespace ui::ControlFlag;

namespace {

using D = PreBootPasswordDialog;

// OK starts disabled and is enabled by updateOk() alone. The labels with IDC_STATIC are never
// addressed again, so they can share one id.
constexpr Control kControls[] = {
    {.id = D::Icon, .kind = ControlKind::Picture, .rect = {7, 7, 32, 30}},
    {.id = D::Warning, .kind = ControlKind::Static, .rect = {48, 7, 378, 16}, .flags = Bold | WordWrap},
    {.id = D::Information,
     .kind = ControlKind::Static,
     .text = u"This password is asked for each time the computer starts, before the operating system loads. It "
             u"can only be typed with the keyboard layouts that the pre-boot environment knows.",
     .rect = {48, 26, 378, 26},
     .flags = WordWrap},
    {.id = D::WarningIcon, .kind = ControlKind::Picture, .rect = {48, 58, 11, 10}},
    {.id = D::WarningText,
     .kind = ControlKind::Static,
     .text = u"Without the correct user name and password you will be unable to start your computer.",
     .rect = {62, 59, 364, 8},
     .flags = Bold},
    {.id = D::UserIcon, .kind = ControlKind::Picture, .rect = {48, 72, 11, 10}},
    {.id = D::UserLine, .kind = ControlKind::Static, .rect = {62, 73, 364, 8}},
    {.id = D::Heading,
     .kind = ControlKind::Static,
     .text = u"Please create your pre-boot password now",
     .rect = {48, 92, 378, 8},
     .flags = Bold},
    {.id = IDC_STATIC, .kind = ControlKind::Static, .text = u"&Password:", .rect = {48, 108, 170, 8}},
    {.id = D::Password, .kind = ControlKind::PasswordEdit, .rect = {48, 118, 170, 14}, .limit = 127},
    {.id = D::ConfirmLabel,
     .kind = ControlKind::Static,
     .text = u"&Confirm Password:",
     .rect = {48, 138, 170, 8},
     .flags = Bold},
    {.id = D::Confirm, .kind = ControlKind::PasswordEdit, .rect = {48, 148, 170, 14}, .limit = 127},
    {.id = IDC_STATIC, .kind = ControlKind::Static, .text = u"Keyboard", .rect = {232, 108, 190, 8}},
    {.id = D::LayoutName, .kind = ControlKind::Static, .rect = {232, 121, 190, 8}},
    {.id = D::ShowTyping, .kind = ControlKind::CheckBox, .text = u"Show typing", .rect = {232, 150, 100, 10}},
    {.id = D::QualityLabel, .kind = ControlKind::Static, .text = u"Password Quality", .rect = {48, 170, 170, 8}},
    {.id = D::Quality, .kind = ControlKind::Placeholder, .rect = {48, 180, 170, 8}},
    {.id = D::SkipNote,
     .kind = ControlKind::Static,
     .text = u"N.B. If you skip this step the administrator supplied password will be used.",
     .rect = {48, 196, 378, 16},
     .flags = Bold | WordWrap},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {376, 222, 50, 14}, .flags = Disabled},
};

// NoClose leaves out the close button; OnInitDialog() adds it again for callers that allow
// cancelling.
constexpr DialogTemplate kTemplate{.id = 144,
                                   .caption = u"Zentrox+ Enterprise Deployment Client - Set pre-boot password",
                                   .size = {433, 243},
                                   .controls = kControls,
                                   .style = DialogStyle::NoClose};

// Both messages are posted by this dialog to itself, to move work that opens message boxes out of
// the event that caused it. Their values must stay different from each other for OnMessage() to
// tell them apart.
constexpr std::uint32_t kCheckLayout = 0x8001;
constexpr std::uint32_t kShowWhyNotEnding = WM_USER + 1;

QString text(std::uint32_t id)
{
    return qs(keyString(id));
}

} // namespace

PreBootPasswordDialog::PreBootPasswordDialog(PreBootOptions options, QWidget* owner)
    : Dialog(kTemplate, owner), m_options(std::move(options))
{}

PreBootPasswordDialog::~PreBootPasswordDialog() = default;

// Called by OnOK() and OnCancel() before the dialog ends. Clearing the flag makes
// endSessionQuery() agree to a log-off, and the resets drop the two holds on the desktop side.
void PreBootPasswordDialog::stopBlockingShutdown()
{
    m_blockShutdown = false;
    m_shutdownBlock.reset();
    m_logoutBlock.reset();
}

// Puts the state back to its start, fills in the caller's texts, sets up the policy display and
// takes the holds on log-off and power-off. The keyboard layout is left to checkLayout(), which
// needs a visible window for its message boxes.
bool PreBootPasswordDialog::OnInitDialog()
{
    m_blockShutdown = true;
    m_firstShow = true;
    m_seenAny = false;
    m_switched = m_switchNeeded = false;
    m_password.clear();
    if (m_options.cancelAllowed)
        setWindowFlag(Qt::WindowCloseButtonHint, true);
    setCaption(m_options.caption.empty() ? text(str::PreBootCaption) : qs(m_options.caption));

    const QImage icon = res::GraphicsAssets::instance().iconImage(149, QSize(48, 48));
    if (!icon.isNull())
        setBitmap(Icon, icon);
    setItemText(Warning, qs(m_options.warning));
    setIcon(WarningIcon, systemIcon(IDI_WARNING), QSize(16, 16));
    setIcon(UserIcon, systemIcon(IDI_INFORMATION), QSize(16, 16));
    // Both texts come from callers: they are shown as text, never read as markup, with their spaces
    // as typed; only the name's bold run is ours.
    if (auto* line = control<QLabel>(UserLine)) {
        const QString lead = m_options.userLead.empty() ? text(str::NewPreBootUser) : qs(m_options.userLead);
        line->setTextFormat(Qt::RichText);
        // The form of arg() with two strings replaces both places in one pass, so a %2 inside the
        // lead text stays as it is and does not pull in the user name.
        line->setText(QStringLiteral("<span style=\"white-space:pre-wrap\">%1 <b>%2</b></span>")
                          .arg(lead.toHtmlEscaped(), qs(m_options.userName).toHtmlEscaped()));
    }
    setCheckState(ShowTyping, BST_UNCHECKED);

    // Once replaceControl() has taken the bar it must not be deleted here; if it has not, m_bar
    // stays null, and for this reason later uses test it.
    auto* bar = new dialogs::QualityBar;
    if (replaceControl(Quality, bar) != nullptr)
        m_bar = bar;
    else
        delete bar;
    // Without a policy from the caller both values start at 0. They are passed by pointer and may
    // be changed by the call, so everything after it reads the members and not m_options.
    m_flags = m_options.policyGiven ? m_options.policyFlags : 0;
    m_strength = m_options.policyGiven ? m_options.policyStrength : 0;
    m_target = ZxpFEApi_GetTargetPassphraseScore(0xFFFFFFFFu, &m_flags, &m_strength);
    if (m_target != 0) {
        char16_t caption[256] = {};
        ZxpFEApi_GetPassphraseScoreText(m_flags, m_strength, caption, 256);
        setItemText(QualityLabel, qs(caption));
        if (m_bar != nullptr) {
            m_bar->setRange(0, static_cast<int>(m_target));
            m_bar->SetQuality(0);
        }
        updateHint();
    } else {
        // With no target there is nothing to measure against, so the quality display goes, and the
        // box for showing the typing goes with it.
        for (int id : {int(ShowTyping), int(QualityLabel), int(Quality)})
            showItem(id, false);
    }
    enableItem(IDOK, false);
    showItem(SkipNote, m_options.showSkipNote);
    if (!m_options.information.empty())
        setItemText(Information, qs(m_options.information));
    setLimit(Password, 127);
    setLimit(Confirm, 127);
    // A log-off an X11 session manager announces is refused here. Logind ends the session on a
    // power-off or restart without asking its programs, and a Wayland desktop logs off without
    // asking them: logind and the desktop's portal are asked to hold those off instead.
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
        if (!endSessionQuery())
            manager.cancel();
    });
    // The desktop shows the reason beside its refusal; the message box's own text is for the user
    // who tried anyway.
    m_shutdownBlock = std::make_unique<ui::ShutdownBlock>(qs(Library::instance().applicationTitle()),
                                                          text(str::TransactionInProgress));
    // A hold that cannot be had is only logged: the password can still be set, just without this
    // protection against a power-off.
    if (!m_shutdownBlock->held())
        startupLog(true, u"Pre-boot password: power-off is not held off: " +
                             m_shutdownBlock->failure().toStdU16String() + u"\n");
    m_logoutBlock = std::make_unique<ui::LogoutBlock>(text(str::TransactionInProgress));
    if (!m_logoutBlock->held())
        startupLog(true,
                   u"Pre-boot password: log-off is not held off: " + m_logoutBlock->failure().toStdU16String() + u"\n");
    return true;
}

// Cleans up for every way of closing. It only wipes the edit fields; m_password has to survive,
// because runPreBootPassword() reads it after the dialog has ended.
void PreBootPasswordDialog::OnDestroy()
{
    m_shutdownBlock.reset();
    m_logoutBlock.reset();
    KillTimer(kLayoutWatchTimer);
    wipeText(Password);
    wipeText(Confirm);
}

void PreBootPasswordDialog::showEvent(QShowEvent* e)
{
    Dialog::showEvent(e);
    // The layout check runs once, on the first show. It is posted so that its message box does not
    // open in the middle of the show event.
    if (m_firstShow && windowExists()) {
        m_firstShow = false;
        postMessage(kCheckLayout);
    }
}

// A layout switch holds for the whole session, so the substitute is in force only while this
// dialog is active: it is activated on return and given back on leaving.
void PreBootPasswordDialog::changeEvent(QEvent* e)
{
    Dialog::changeEvent(e);
    if (e->type() != QEvent::ActivationChange || !windowExists())
        return;
    InputLayouts& layouts = inputLayouts();
    if (activeNow()) {
        if (m_switchNeeded && layouts.activate(m_substitute))
            m_switched = true;
    } else if (m_switched) {
        giveLayoutBack();
    }
}

// May be called repeatedly, since it acts only while a switch is in force. m_switchNeeded is left
// alone, so that changeEvent() can put the substitute back when the user returns to the dialog.
void PreBootPasswordDialog::giveLayoutBack()
{
    if (m_switched) {
        inputLayouts().activate(m_returnTo);
        m_switched = false;
    }
}

// Gives an empty text for a layout without a display name, which leaves the layout line blank.
QString PreBootPasswordDialog::layoutName(LayoutHandle layout) const
{
    const std::optional<std::u16string> name = keyboardLayoutDisplayName(inputLayouts().klidOf(layout));
    return name ? qs(*name) : QString();
}

int PreBootPasswordDialog::message(const QString& body, std::uint32_t icon)
{
    return PromptService::messageBox(this, body, qs(Library::instance().applicationTitle()), MB_OK | icon);
}

LRESULT PreBootPasswordDialog::OnMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam)
{
    if (message == kCheckLayout) {
        checkLayout();
        return 0;
    }
    if (message == kShowWhyNotEnding) {
        // Centres the dialog over its owner. For an owner centred at (500, 400) and a dialog of
        // 400 by 200, whose rect() centre is (199, 99), the top left corner goes to (301, 301).
        if (QWidget* owner = parentWidget())
            move(owner->geometry().center() - rect().center());
        QApplication::alert(this);
        raise();
        activateWindow();
        // Needs this-> because the parameter of the same name hides the method.
        this->message(text(str::CompleteBeforeShutdown), MB_ICONERROR);
        return 0;
    }
    return Dialog::OnMessage(message, wParam, lParam);
}

// Chooses the layout for typing. A layout the loader supports is kept; otherwise the substitute is
// the US keyboard if the caller asked for it, or else the loader's default, with the US keyboard
// as the last resort.
void PreBootPasswordDialog::checkLayout()
{
    InputLayouts& layouts = inputLayouts();
    const LayoutHandle us = layouts.usKeyboard();
    // Not looked up when the caller wants the US keyboard, because the branch that uses it is then
    // never reached.
    const std::uint32_t loaderDefault = m_options.fallbackToUs ? 0 : layouts.loaderDefaultKlid();
    m_switched = m_switchNeeded = false;
    QString name;
    // Remembered before anything is switched; read later, it could be the substitute, and the
    // user's own layout would be lost.
    m_returnTo = layouts.current();
    if (layouts.isAvailable(m_returnTo)) {
        name = layoutName(m_returnTo);
    } else if (m_options.fallbackToUs) {
        m_substitute = us;
        name = layoutName(us);
        m_switchNeeded = true;
        message(text(str::LayoutUnsupportedUs), MB_ICONINFORMATION);
    } else {
        const LayoutHandle loader = layouts.fromKlid(loaderDefault);
        QString why;
        // The loader's default may have no counterpart on this system, and the explanation shown
        // to the user then names the US keyboard instead.
        if (loader != nullptr) {
            m_substitute = loader;
            const std::optional<std::u16string> loaderName = keyboardLayoutDisplayName(loaderDefault);
            why = qs(res::formatText(keyString(str::LayoutSetToDefault), {loaderName.value_or(u"")}));
        } else {
            m_substitute = us;
            why = text(str::LayoutSetToUs);
        }
        name = layoutName(m_substitute);
        // Set after m_substitute and before the message box: when the box closes and the dialog
        // becomes active again, changeEvent() reads both and may already make the switch.
        m_switchNeeded = true;
        message(why, MB_ICONWARNING);
    }
    setItemText(LayoutName, name);
    setFocusTo(Password);
    // When the substitute cannot be had, the watch finds the layout still unsupported and refuses
    // input, so a password is never typed in a layout the loader lacks.
    if (m_switchNeeded && layouts.activate(m_substitute))
        m_switched = true;
    // Arms the warning, so that watchLayout() speaks up the first time it finds an unsupported
    // layout.
    m_warnUnsupported = true;
    SetTimer(kLayoutWatchTimer, 500);
}

void PreBootPasswordDialog::OnTimer(int id)
{
    if (id != kLayoutWatchTimer)
        return;
    // The timer is stopped while the layout is checked, because watchLayout() can open a message
    // box whose event loop would let the next tick in. It is started again only if the dialog is
    // still there and has not been ended meanwhile.
    KillTimer(kLayoutWatchTimer);
    watchLayout();
    if (windowExists() && endCode() < 0)
        SetTimer(kLayoutWatchTimer, 500);
}

void PreBootPasswordDialog::watchLayout()
{
    // While another window is active the layout is that window's affair; reacting to it would wipe
    // a half-typed password for nothing.
    if (!activeNow())
        return;
    InputLayouts& layouts = inputLayouts();
    const LayoutHandle now = layouts.current();
    // Nothing happens until the layout differs from the last one seen. The first call always
    // passes, because m_seenAny is still false.
    if (m_seenAny && now == m_lastSeen)
        return;
    m_lastSeen = now;
    m_seenAny = true;
    // The same keys give other characters in another layout, and OnOK() reports a single layout id
    // for the whole password. Text begun in the old layout is therefore dropped, together with its
    // score.
    wipeText(Password);
    wipeText(Confirm);
    m_met = 0;
    if (m_bar != nullptr)
        m_bar->SetQuality(0);
    const bool supported = layouts.isAvailable(now);
    QString name;
    if (supported) {
        // The substitute this dialog put in place is not the user's own layout: the user's stays
        // the one to give back, since the switch holds for the whole session.
        if (!(m_switched && now == m_substitute)) {
            m_returnTo = now;
            m_switchNeeded = false;
        }
        name = layoutName(now);
        m_warnUnsupported = true;
    } else {
        // The user has moved to an unsupported layout, so changeEvent() must not force the
        // substitute on the next activation. The fields stay disabled until a supported layout is
        // chosen.
        m_switchNeeded = false;
        name = text(str::LayoutNotSupported);
    }
    setItemText(LayoutName, name);
    enableItem(Password, supported);
    enableItem(Confirm, supported);
    // Both fields have just been emptied, so OK has to wait for new typing even in a supported
    // layout.
    enableItem(IDOK, false);
    // Warns once for a run of unsupported layouts; the next supported one arms the warning again.
    // The flag is cleared before the box opens, not after.
    if (!supported && m_warnUnsupported) {
        m_warnUnsupported = false;
        message(text(str::ChooseAnotherLayout), MB_ICONWARNING);
    }
}

// Puts the same tip on the bar and its label. item() may give null, for example when the bar could
// not be put in place.
void PreBootPasswordDialog::updateHint()
{
    if (m_target == 0)
        return;
    const QString tip = policyTip(str::PreBootPolicyTitle, m_met, m_flags, m_strength);
    for (int id : {int(Quality), int(QualityLabel)})
        if (QWidget* w = item(id))
            w->setToolTip(tip);
}

// Needs a password that is not empty and matches the confirmation. With a policy the met rules
// must also equal the low six bits of m_flags: for 0x0B, an m_met of 0x03 is not enough.
void PreBootPasswordDialog::updateOk()
{
    const QString typed = itemText(Password);
    bool ok = !typed.isEmpty() && typed == itemText(Confirm);
    if (m_target != 0)
        ok = ok && m_met == (m_flags & 0x3Fu);
    enableItem(IDOK, ok);
}

void PreBootPasswordDialog::OnCommand(int id, Notification code)
{
    if (id == Password && code == Notification::Changed) {
        const QString typed = itemText(Password);
        std::uint32_t score = 0;
        // Reset before scoring, so that clearing the field also clears the rules it had met.
        m_met = 0;
        if (!typed.isEmpty()) {
            std::u16string copy(u16(typed));
            score = ZxpFEApi_CalculatePassphraseScore(copy.c_str(), m_flags, m_strength, &m_met);
            // The scoring needs a copy that ends in zero, and this copy of the password is
            // overwritten before it is released. The size is in bytes: 10 characters make 20.
            secureWipe(copy.data(), copy.size() * sizeof(char16_t));
        }
        if (m_bar != nullptr)
            m_bar->SetQuality(static_cast<int>(score));
        updateHint();
        updateOk();
        return;
    }
    // The confirmation has no influence on the score, only on whether the two texts agree.
    if (id == Confirm && code == Notification::Changed) {
        updateOk();
        return;
    }
    if (id == ShowTyping && code == Notification::Clicked) {
        m_showTyping = !m_showTyping;
        setPasswordHidden(Password, !m_showTyping);
        setPasswordHidden(Confirm, !m_showTyping);
        return;
    }
    Dialog::OnCommand(id, code);
}

// The order matters here: the timer stops first so that no layout change can wipe the fields, the
// layout id is read before the user's layout comes back, and the password is taken before
// OnDestroy() wipes its field.
void PreBootPasswordDialog::OnOK()
{
    if (!isItemEnabled(IDOK))
        return;
    KillTimer(kLayoutWatchTimer);
    InputLayouts& layouts = inputLayouts();
    // The layout last seen by the watch is the one in which the fields were filled, as each change
    // empties them. The current layout serves only if the watch has not run yet.
    m_resultKlid = layouts.klidOf(m_seenAny ? m_lastSeen : layouts.current());
    m_password = takeSecretText(Password);
    wipeText(Confirm);
    giveLayoutBack();
    stopBlockingShutdown();
    EndDialog(IDOK);
}

void PreBootPasswordDialog::OnCancel()
{
    // When cancelling is not allowed the request is simply dropped, and the dialog stays open
    // until a valid password is entered.
    if (!m_options.cancelAllowed)
        return;
    KillTimer(kLayoutWatchTimer);
    giveLayoutBack();
    stopBlockingShutdown();
    EndDialog(IDCANCEL);
}

// Returns true if the session may end. A refusal posts the explanation, so the session manager has
// its answer before the message box opens.
bool PreBootPasswordDialog::endSessionQuery()
{
    if (!m_blockShutdown || !windowExists())
        return true;
    // The session manager has no place for a reason text; the user is told in the dialog.
    postMessage(kShowWhyNotEnding);
    return false;
}

// Of use only after OnOK(), which fills m_password; until then the buffer is empty.
std::uint32_t PreBootPasswordDialog::passwordDigest(std::uint8_t digest[20]) const
{
    return feapi::passwordDigest(m_password.data(), m_password.size(), digest);
}

// Returns 0 only after OK and with every requested output written; each output pointer may be
// null. The layouts are initialised before the dialog is created, since it uses them from its
// first show on.
std::uint32_t runPreBootPassword(QWidget* owner, PreBootOptions options, std::uint8_t* digest, char* passwordOut,
                                 std::uint32_t passwordSize, std::uint32_t* klidOut)
{
    try {
        InputLayouts& layouts = inputLayouts();
        layouts.initialize();
        int result = 0;
        PreBootPasswordDialog dlg(std::move(options), owner);
        result = dlg.DoModal();
        layouts.uninitialize();
        if (result != IDOK)
            return code::Cancelled;
        if (digest != nullptr) {
            // A digest that fails ends the call before the password or the layout id is handed
            // out.
            if (const std::uint32_t r = dlg.passwordDigest(digest); r != 0)
                return r;
        }
        if (passwordOut != nullptr) {
            const SecureBuffer& pw = dlg.password();
            // The buffer holds the text and its terminating zero.
            if (pw.size() >= passwordSize)
                return code::BufferTooSmall;
            std::memcpy(passwordOut, pw.data(), pw.size());
            passwordOut[pw.size()] = '\0';
        }
        if (klidOut != nullptr)
            *klidOut = dlg.resultKlid();
        return 0;
    } catch (...) {
        return code::GeneralFailure;
    }
}

} // namespace zxp::feapi::keys

namespace {

// A text argument that may be a string id (values up to 0xFFFF) of the library's texts.
std::u16string textArgument(const char16_t* value)
{
    // A value of 500 is looked up as text 500, first in the library's resources and then in the
    // built-in key texts. Null gives an empty text, for which the dialog mostly uses its own
    // default. Larger values are read as a pointer to a string ending in zero, which is copied.
    const auto raw = reinterpret_cast<std::uintptr_t>(value);
    if (raw == 0)
        return {};
    if (raw <= 0xFFFF) {
        const auto id = static_cast<std::uint32_t>(raw);
        return zxp::feapi::Library::instance().resources().findString(id).value_or(zxp::feapi::keys::keyString(id));
    }
    return value;
}

} // namespace

extern "C" std::uint32_t ZxpFEApi_FDEPassSet(WindowHandle owner, const char16_t* userName, std::uint32_t flags,
                                             std::uint32_t policyFlags, std::uint32_t policyStrength,
                                             const char16_t* warning, const char16_t* information,
                                             const char16_t* caption, std::uint8_t* digest, char* passwordOut,
                                             std::uint32_t passwordSize, std::uint32_t* klidOut)
{
    // This guard also covers the copying of the texts, which happens before runPreBootPassword()
    // and its own handler are entered.
    try {
        zxp::feapi::keys::PreBootOptions o;
        o.userName = textArgument(userName);
        // Each of the low four bits switches one option. A flags value of 0x0A, for example,
        // allows cancelling and asks for the US keyboard, but shows no skip note and makes the
        // dialog ignore policyFlags and policyStrength.
        o.policyGiven = (flags & 1u) != 0;
        o.cancelAllowed = (flags & 2u) != 0;
        o.showSkipNote = (flags & 4u) != 0;
        o.fallbackToUs = (flags & 8u) != 0;
        o.policyFlags = policyFlags;
        o.policyStrength = policyStrength;
        o.warning = textArgument(warning);
        o.information = textArgument(information);
        o.caption = textArgument(caption);
        return zxp::feapi::keys::runPreBootPassword(zxp::ui::widgetFromHandle(owner), std::move(o), digest, passwordOut,
                                                    passwordSize, klidOut);
    } catch (...) {
        return zxp::feapi::code::GeneralFailure;
    }
}
