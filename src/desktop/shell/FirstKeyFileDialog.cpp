/*
 * Runs the dialog that gives a blank key-file its first password. OnInitDialog fetches the policy
 * target, and each change to the new password goes through rescore, which stores the policy bits
 * met and the bar's value; problem and policyMet then read those members. OK is enabled as soon as
 * both edits hold text, so OnOK repeats the checks before it sets up the key-file. Copies of the
 * password are wiped as soon as they have served.
 */
#include "desktop/shell/FirstKeyFileDialog.h"

#include "clients/zxpapi/zxpapi.h"
#include "desktop/shell/ShellCalls.h"
#include "desktop/shell/ShellTexts.h"
#include "frontend-api/Passphrase.h"
#include "platform/SecureBuffer.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/Format.h"

#include <string>

// The front end's password scoring and quality bar, bound weakly as the other front-end calls are:
// without the library the dialog scores nothing and shows no bar, and every password is allowed.
extern "C" {
// A weak function that is not linked in has a null address, so its presence is tested before use.
__attribute__((weak)) std::uint32_t ZxpFEApi_GetTargetPassphraseScore(std::uint32_t serial, std::uint32_t* flags,
                                                                      std::uint32_t* strength);
__attribute__((weak)) std::uint32_t ZxpFEApi_CalculatePassphraseScore(const char16_t* passphrase, std::uint32_t flags,
                                                                      std::uint32_t strength, std::uint32_t* met);
__attribute__((weak)) void ZxpFEApi_GetPassphraseScoreText(std::uint32_t flags, std::uint32_t strength,
                                                           char16_t* buffer, std::uint32_t size);
__attribute__((weak)) void ZxpFEApi_GetPassphrasePolicyHintText(std::uint32_t met, std::uint32_t flags,
                                                                std::uint32_t strength, char16_t* buffer,
                                                                std::uint32_t size);
__attribute__((weak)) ZxpQualityHandle ZxpFEApi_PWQuality_Attach(WindowHandle control);
__attribute__((weak)) void ZxpFEApi_PWQuality_Detach(ZxpQualityHandle control);
__attribute__((weak)) int ZxpFEApi_PWQuality_SetQuality(ZxpQualityHandle control, int value);
__attribute__((weak)) int ZxpFEApi_PWQuality_SetRange(ZxpQualityHandle control, int minimum, int maximum);
}

namespace zxp::shell {

namespace {

using ui::Control;
using ui::ControlKind;
namespace ControlFlag = ui::ControlFlag;

// The policy bits a password must meet (length, quality and the four character classes).
constexpr std::uint32_t kPolicyBits = 0x3F;

// The intro, policy caption and status have no text here because OnInitDialog and OnCommand fill
// them in. OK starts disabled, as both edits are empty at first.
constexpr Control kControls[] = {
    {.id = FirstKeyFileDialog::Intro,
     .kind = ControlKind::Static,
     .rect = {8, 8, 236, 26},
     .flags = ControlFlag::WordWrap},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"&New password", .rect = {8, 40, 236, 8}},
    {.id = FirstKeyFileDialog::NewPassword, .kind = ControlKind::PasswordEdit, .rect = {8, 50, 236, 14}},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"&Confirm password", .rect = {8, 70, 236, 8}},
    {.id = FirstKeyFileDialog::Confirm, .kind = ControlKind::PasswordEdit, .rect = {8, 80, 236, 14}},
    {.id = FirstKeyFileDialog::PolicyCaption, .kind = ControlKind::Static, .rect = {8, 100, 236, 8}},
    {.id = FirstKeyFileDialog::QualityBar, .kind = ControlKind::Static, .rect = {8, 110, 236, 6}},
    {.id = FirstKeyFileDialog::Status,
     .kind = ControlKind::Static,
     .rect = {8, 120, 236, 18},
     .flags = ControlFlag::WordWrap},
    {.id = FirstKeyFileDialog::ShowTyping,
     .kind = ControlKind::CheckBox,
     .text = u"Sho&w typing",
     .rect = {8, 142, 120, 10}},
    {.id = ui::IDOK,
     .kind = ControlKind::DefaultButton,
     .text = u"&OK",
     .rect = {140, 158, 50, 14},
     .flags = ControlFlag::Disabled},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"&Cancel", .rect = {194, 158, 50, 14}},
};

constexpr ui::DialogTemplate kTemplate{
    .id = 410, .caption = u"Zentrox+ Key-File Set-Up", .size = {252, 180}, .controls = kControls, .module = nullptr};

// A copy of an edit's text for the scoring call, wiped when dropped.
class TextCopy
{
public:
    // Copying is deleted so that no second buffer escapes the wipe in the destructor.
    explicit TextCopy(const QString& text) : m_text(ui::u16(text)) {}
    ~TextCopy() { secureWipe(m_text.data(), m_text.size() * sizeof(char16_t)); }
    TextCopy(const TextCopy&) = delete;
    TextCopy& operator=(const TextCopy&) = delete;
    const std::u16string& text() const { return m_text; }

private:
    std::u16string m_text;
};

// Overwrites the characters before clearing, because clear() alone would release the buffer with
// its contents. The length is in bytes: ten QChars make 20.
void wipe(QString& s)
{
    secureWipe(s.data(), static_cast<std::size_t>(s.size()) * sizeof(QChar));
    s.clear();
}

} // namespace

FirstKeyFileDialog::FirstKeyFileDialog(std::uint32_t serial, QWidget* owner)
    : Dialog(kTemplate, owner), m_serial(serial)
{}

// The bar's control is a child of the dialog, so it is detached here, before the base class
// destructor takes the controls down.
FirstKeyFileDialog::~FirstKeyFileDialog()
{
    if (m_bar != nullptr && ZxpFEApi_PWQuality_Detach != nullptr)
        ZxpFEApi_PWQuality_Detach(m_bar);
}

// The order matters: the target decides whether a bar is attached at all, and the flags and
// strength that come with it are needed for the caption.
bool FirstKeyFileDialog::OnInitDialog()
{
    setItemText(Intro, ui::qs(text(txt::FirstKeyFileIntro)));
    // A blank key-file has no policy of its own yet: the machine's policy applies, or the
    // key-file minimum where the machine has none.
    if (ZxpFEApi_GetTargetPassphraseScore != nullptr)
        m_target = feapi::keyFilePasswordTarget(ZxpFEApi_GetTargetPassphraseScore, m_serial, &m_flags, &m_strength);
    if (m_target != 0 && ZxpFEApi_PWQuality_Attach != nullptr)
        m_bar = ZxpFEApi_PWQuality_Attach(ui::toHandle(item(QualityBar)));
    if (m_bar != nullptr) {
        char16_t caption[256] = {};
        if (ZxpFEApi_GetPassphraseScoreText != nullptr)
            ZxpFEApi_GetPassphraseScoreText(m_flags, m_strength, caption, 256);
        setItemText(PolicyCaption, ui::qs(caption));
        // The range ends at the target, so a full bar means the target score is reached; rescore
        // caps its value to match.
        ZxpFEApi_PWQuality_SetRange(m_bar, 0, static_cast<int>(m_target));
        ZxpFEApi_PWQuality_SetQuality(m_bar, 0);
    } else {
        // Without a bar the caption would describe nothing visible, so both are hidden.
        showItem(PolicyCaption, false);
        showItem(QualityBar, false);
    }
    enableItem(ui::IDOK, false);
    setFocusTo(NewPassword);
    return true;
}

// OnOK wipes the edits only after a successful set-up; this clears them when the dialog is left
// another way, such as Cancel.
void FirstKeyFileDialog::OnDestroy()
{
    wipeText(NewPassword);
    wipeText(Confirm);
}

// Bits outside the mask do not count. With flags 0x107 the mask leaves 0x07, so a password that
// meets 0x05 is refused because bit 0x02 is missing.
bool FirstKeyFileDialog::policyMet() const
{
    return m_target == 0 || m_met == (m_flags & kPolicyBits);
}

// The text depends on m_met, so rescore must have run for the current password. The size passed is
// the number of characters in the buffer, not of bytes.
std::u16string FirstKeyFileDialog::policyHint() const
{
    char16_t hint[800] = {};
    if (ZxpFEApi_GetPassphrasePolicyHintText != nullptr)
        ZxpFEApi_GetPassphrasePolicyHintText(m_met, m_flags, m_strength, hint, 800);
    return hint;
}

// A mismatch is reported before a policy failure, and an empty confirmation is not yet a mismatch,
// so the user is not told off before typing it.
QString FirstKeyFileDialog::problem() const
{
    QString typed = itemText(NewPassword), again = itemText(Confirm);
    QString why;
    if (!typed.isEmpty() && !again.isEmpty() && typed != again) {
        why = ui::qs(text(txt::PasswordsDiffer));
    } else if (!typed.isEmpty() && !policyMet()) {
        // The hint's lines, one after the other on the status line.
        const QStringList lines = ui::qs(policyHint()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Blank lines are dropped and the rest trimmed, so "a", "" and " b " become "a; b".
        QStringList shown;
        for (const QString& line : lines)
            if (const QString l = line.simplified(); !l.isEmpty())
                shown << l;
        const QString joined = shown.join(QStringLiteral("; "));
        why = ui::qs(ui::res::formatText(text(txt::PolicyNotMet), {ui::u16(joined)})).simplified();
    }
    wipe(typed);
    wipe(again);
    return why;
}

// Must run whenever the new password changes, since the policy tests rely on the m_met it leaves.
// Resetting m_met first means that an emptied edit keeps no bits from the previous text.
void FirstKeyFileDialog::rescore()
{
    m_met = 0;
    std::uint32_t score = 0;
    {
        // The inner block ends the copy's life, and so wipes it, before the bar and tooltips are
        // updated.
        const TextCopy typed(itemText(NewPassword));
        if (!typed.text().empty() && m_target != 0 && ZxpFEApi_CalculatePassphraseScore != nullptr)
            score = ZxpFEApi_CalculatePassphraseScore(typed.text().c_str(), m_flags, m_strength, &m_met);
    }
    // The score may exceed the bar's range: 90 against a target of 64 is shown as 64.
    m_quality = static_cast<int>(std::min(score, m_target));
    if (m_bar != nullptr) {
        ZxpFEApi_PWQuality_SetQuality(m_bar, m_quality);
        // Escaping comes before the line breaks are replaced; the other way round the inserted
        // break tags would be escaped and shown as text.
        const QString tip = ui::qs(policyHint()).toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
        for (int id : {int(QualityBar), int(PolicyCaption)})
            if (QWidget* w = item(id))
                w->setToolTip(tip);
    }
}

void FirstKeyFileDialog::OnCommand(int id, ui::Notification code)
{
    if (code == ui::Notification::Changed && (id == NewPassword || id == Confirm)) {
        // Only the new password is scored, and this must precede problem(), which reads the
        // result. A change to the confirmation affects only the comparison.
        if (id == NewPassword)
            rescore();
        setItemText(Status, problem());
        // A mismatch or a policy failure does not disable OK; OnOK refuses those with a message
        // instead.
        enableItem(ui::IDOK, !itemText(NewPassword).isEmpty() && !itemText(Confirm).isEmpty());
        return;
    }
    if (id == ShowTyping && code == ui::Notification::Clicked) {
        // One switch drives both edits, so they are hidden or shown together.
        m_showTyping = !m_showTyping;
        for (int e : {int(NewPassword), int(Confirm)})
            setPasswordHidden(e, !m_showTyping);
        return;
    }
    Dialog::OnCommand(id, code);
}

// Each early return wipes the local copies first, before a message box can keep them in memory
// while it waits. The edits keep their text, so the user can correct it.
void FirstKeyFileDialog::OnOK()
{
    const QString title = ui::qs(text(txt::Product));
    QString typed = itemText(NewPassword), again = itemText(Confirm);
    if (typed.isEmpty()) {
        wipe(typed);
        wipe(again);
        return;
    }
    if (typed != again) {
        wipe(typed);
        wipe(again);
        ui::PromptService::messageBox(this, ui::qs(text(txt::PasswordsDiffer)), title, ui::MB_OK | ui::MB_ICONWARNING);
        setFocusTo(Confirm);
        return;
    }
    // Equal to the first text from here on, so the second copy is no longer needed.
    wipe(again);
    if (!policyMet()) {
        wipe(typed);
        ui::PromptService::messageBox(this, ui::qs(ui::res::formatText(text(txt::PolicyNotMet), {policyHint()})), title,
                                      ui::MB_OK | ui::MB_ICONWARNING);
        setFocusTo(NewPassword);
        return;
    }
    // The length is in UTF-16 units, as QString counts them, so a character outside the basic
    // plane counts as two.
    const std::uint32_t r = Zxp_SetUpTokenWithPasswordW(m_serial, reinterpret_cast<const char16_t*>(typed.utf16()),
                                                        static_cast<std::uint32_t>(typed.size()));
    // Fetched straight after the failure, before another call can replace it.
    const std::uint32_t detail = r != 0 ? Internal_Zxp_GetLastError() : 0;
    wipe(typed);
    if (r != 0) {
        // The dialog stays open after a failure, so the user can try again.
        shellCalls().ZxpErr_DisplayErrorMsgs(ui::toHandle(this), r, detail, text(txt::SetUpFailed).c_str());
        return;
    }
    wipeText(NewPassword);
    wipeText(Confirm);
    EndDialog(ui::IDOK);
}

} // namespace zxp::shell
