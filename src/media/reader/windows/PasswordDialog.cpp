/*
 * Asks for the password and hands it to the unlock callback until the drive opens, the user
 * cancels or the attempts run out. OnPostInit shows the field and the first status; OnOK tries the
 * password and, on failure, updates the status and starts a shake. Entry stays locked until
 * OnTimer has finished the shake and either gives it back or closes the dialog. m_entryAllowed
 * carries the verdict of UpdatePasswordStatus over to that moment.
 */
#include "media/reader/windows/PasswordDialog.h"

#include <QApplication>
#include <QLineEdit>

#include "media/reader/controls/StaticFader.h"
#include "media/reader/windows/ReaderTexts.h"
#include "platform/SecureBuffer.h"

namespace zxp::roam {

using ui::IDCANCEL;
using ui::IDOK;

namespace {

using ui::Control;
using ui::ControlKind;
namespace flag = ui::ControlFlag;

constexpr int kPrompt = 1001;
constexpr int kEdit = 1000;
constexpr int kStatus = 1005;
constexpr int kAbout = 1026;

constexpr Control kControls[] = {
    {.id = kPrompt, .kind = ControlKind::Static, .text = u"Enter Password", .rect = {12, 30, 176, 10}},
    {.id = kEdit, .kind = ControlKind::PasswordEdit, .rect = {12, 42, 176, 13}},
    {.id = kStatus, .kind = ControlKind::Placeholder, .rect = {12, 60, 176, 40}, .flags = flag::Hidden},
    {.id = kAbout, .kind = ControlKind::Hyperlink, .text = u"About", .rect = {12, 110, 40, 10}},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {84, 106, 50, 14}, .flags = flag::Disabled},
    {.id = IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {138, 106, 50, 14}},
};
constexpr ui::DialogTemplate kTemplate{
    .id = 139, .size = {200, 128}, .controls = kControls, .style = ui::DialogStyle::Popup};

constexpr int kRaise = 20;

} // namespace

PasswordDialog::PasswordDialog(PasswordChecks checks, QWidget* owner)
    : ThemedDialog(kTemplate, owner), m_checks(std::move(checks))
{}

bool PasswordDialog::OnInitDialog()
{
    SetFade(true, true);
    ThemedDialog::OnInitDialog();
    // Hidden until OnPostInit shows it and gives it the focus.
    showItem(kEdit, false);
    m_status = new StaticFader(this);
    replaceControl(kStatus, m_status);
    m_status->SetFadeColours(BrandColour(brand::kSecondText), BrandColour(brand::kText));
    m_status->SetFadeText(ReaderString(124));
    m_status->SetTextFlags(Qt::AlignHCenter | Qt::TextWordWrap);
    m_status->hide();
    setItemText(kAbout, ReaderString(148));
    setItemText(kPrompt, ReaderString(147));
    setItemText(IDOK, ReaderString(149));
    setItemText(IDCANCEL, ReaderString(150));
    SetControlFont(0, kPrompt);
    SetControlFont(0, IDOK);
    SetControlFont(0, IDCANCEL);
    m_attemptsWithoutLimit = kAttemptsWithoutLimit;
    m_statusShown = false;
    m_entryAllowed = true;
    enableItem(IDOK, false);
    m_statusRect = m_status->geometry();
    // Only the top edge moves: a status at y 100 with height 60 becomes y 80 with height 80. It
    // then reaches into the space of the password field, which is hidden whenever this rectangle
    // is used.
    m_raisedStatusRect = m_statusRect.adjusted(0, -kRaise, 0, 0);
    return true;
}

void PasswordDialog::OnPostInit()
{
    ThemedDialog::OnPostInit();
    showItem(kEdit, true);
    setFocusTo(kEdit);
    UpdatePasswordStatus(true, false);
}

// Field and prompt show and hide together; the status text is left to the caller.
void PasswordDialog::SetEntryState(bool showEntry, bool enableOk, bool enableCancel)
{
    showItem(kEdit, showEntry);
    showItem(kPrompt, showEntry);
    enableItem(IDOK, enableOk);
    enableItem(IDCANCEL, enableCancel);
}

void PasswordDialog::UpdatePasswordStatus(bool first, bool readOnly)
{
    // The counters keep their defaults when the store opened read-only or no callback is set.
    AttemptCounters counters;
    if (!readOnly && m_checks.counters)
        counters = m_checks.counters();
    const PasswordStatus status = NextPasswordStatus(first, readOnly, counters, m_attemptsWithoutLimit);
    // Text id 0 leaves the status as it is. A count of 0 or more is put into the text; a negative
    // one means the text has no number.
    if (status.textId != 0) {
        const QString text =
            status.count >= 0 ? ReaderFormat(status.textId, {status.count}) : ReaderString(status.textId);
        m_statusShown = true;
        m_status->Fade(text, 100, true, true);
    }
    m_entryAllowed = !status.error;
    // On an error Cancel is the only way on, and the status takes the raised rectangle.
    if (status.error) {
        SetEntryState(false, false, true);
        m_status->setGeometry(m_raisedStatusRect);
    } else {
        m_status->setGeometry(m_statusRect);
    }
    update();
}

void PasswordDialog::OnCommand(int id, ui::Notification code)
{
    if (id == kEdit && code == ui::Notification::Changed) {
        enableItem(IDOK, !itemText(kEdit).isEmpty());
        // Only the first change after a status starts the fade; clearing the flag keeps further
        // typing from starting it again.
        if (m_statusShown) {
            m_statusShown = false;
            m_status->Fade(false, 100, true);
        }
        return;
    }
    if (id == kAbout && code == ui::Notification::Clicked) {
        if (m_checks.about)
            m_checks.about(this);
        return;
    }
    ThemedDialog::OnCommand(id, code);
}

void PasswordDialog::OnOK()
{
    // OK is disabled while the field is empty and from an attempt until its shake ends, so this
    // also keeps a second attempt from starting meanwhile.
    if (!isItemEnabled(IDOK))
        return;
    // UTF-8 is the narrow form the stores know passwords by; the buffer is wiped when it goes.
    SecureBuffer password = takeSecretText(kEdit);
    SetEntryState(false, false, false);
    m_statusShown = false;
    bool readOnly = false;
    // Without an unlock callback the attempt counts as failed. The view points into the password
    // buffer, has no terminating zero to rely on and is valid only until the buffer is replaced
    // below.
    const bool opened =
        m_checks.unlock &&
        m_checks.unlock(std::string_view(reinterpret_cast<const char*>(password.data()), password.size()), readOnly);
    // Dropped right after the attempt, so the password is not held through the status update and
    // the beep.
    password = SecureBuffer();
    // A drive that opened read-only does not end the dialog; it goes the way of a failure, with
    // readOnly choosing the status.
    if (opened && !readOnly) {
        EndThemed(IDOK);
        return;
    }
    UpdatePasswordStatus(false, readOnly);
    QApplication::beep();
    // Ten moves of 10 pixels, alternately left and right, 50 ms apart: about half a second. The
    // number must stay even, or the window ends up 10 pixels to the left.
    m_shakeSteps = 10;
    m_shakeOffset = -10;
    SetTimer(kShakeTimer, 50);
}

void PasswordDialog::OnTimer(int id)
{
    ThemedDialog::OnTimer(id);
    if (id == kShakeTimer) {
        move(x() + m_shakeOffset, y());
        m_shakeOffset = -m_shakeOffset;
        if (--m_shakeSteps > 0)
            return;
        KillTimer(kShakeTimer);
        // With no attempts left everything is locked, and the status can be read for two seconds
        // before the dialog ends as cancelled.
        if (m_attemptsWithoutLimit <= 0) {
            SetEntryState(false, false, false);
            SetTimer(kCloseTimer, 2000);
        } else {
            // OK comes back only if entry is allowed and the field holds text; Cancel comes back
            // in either case.
            SetEntryState(m_entryAllowed, m_entryAllowed && !itemText(kEdit).isEmpty(), true);
            if (m_entryAllowed)
                setFocusTo(kEdit);
        }
    } else if (id == kCloseTimer) {
        KillTimer(kCloseTimer);
        EndThemed(IDCANCEL);
    }
}

} // namespace zxp::roam
