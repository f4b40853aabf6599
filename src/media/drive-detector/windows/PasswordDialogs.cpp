/*
 * Asks for a portable drive's password, or has a new one chosen, changed or removed, and hands on
 * its digest in place of the typed text. `askDrivePassword` and `chooseRoamPassword` build the
 * dialogs through `runDriveDialog`, so each counts as its drive's open message and can be ended
 * from outside. The asking dialog hashes on OK, lets the caller's `check` try the digest, and
 * stays open for another try, closes or locks itself by the outcome. The choosing dialog
 * revalidates both edits on each change, and on OK stores the digest and attempt limit, then runs
 * `accepted` before it ends. That order matters, because the digest is wiped with the dialog.
 */
#include "media/drive-detector/windows/PasswordDialogs.h"

#include <QApplication>

#include "base/codes/DetectorCodes.h"
#include "media/drive-detector/core/DetectorCryptCore.h"
#include "media/drive-detector/core/DetectorTexts.h"
#include "media/drive-detector/core/DriveState.h"
#include "media/drive-detector/core/RoamConfigure.h"
#include "platform/text/WideFormat.h"
#include "ui/QtText.h"

namespace zxp::rdd {

using namespace ui;
namespace code = codes::detector;

namespace {

constexpr unsigned kWrap = ControlFlag::WordWrap;
constexpr unsigned kHidden = ControlFlag::Hidden;
constexpr int kShakeTimer = 1;
// An even count, so the window ends where it began: six moves of -10, +10, -10, +10, -10, +10 add
// up to 0. At 50 ms a step the shake lasts about 300 ms.
constexpr int kShakeSteps = 6;
constexpr int kShakeMs = 50;
constexpr int kShakeFirstOffset = -10;

namespace t {
constexpr std::uint32_t EnableTitle = 220, EnableText = 221, EnableButton = 222, RemoveTitle = 223, RemoveText = 224,
                        RemoveButton = 225, DisableAfter = 226, ChangeTitle = 228, ChangeText = 229, ChangeButton = 230,
                        DriveHeading = 231, ConfigureCaption = 232, EnterPassword = 335, ConfirmPassword = 336,
                        ShowTyping = 337, Attempts = 338, Ok = 339, Cancel = 340, PolicyTitle = 349;
} // namespace t

constexpr Control kAsk[] = {
    {.id = pwid::Prompt, .kind = ControlKind::Static, .rect = {7, 7, 226, 18}, .flags = kWrap},
    {.id = pwid::EntryLabel, .kind = ControlKind::Static, .rect = {7, 30, 70, 10}},
    {.id = pwid::Entry, .kind = ControlKind::PasswordEdit, .rect = {80, 28, 153, 14}},
    {.id = pwid::ShowTyping, .kind = ControlKind::CheckBox, .rect = {80, 46, 153, 10}},
    {.id = pwid::Info, .kind = ControlKind::Static, .rect = {7, 60, 226, 40}, .flags = kWrap},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .rect = {129, 104, 50, 14}},
    {.id = IDCANCEL, .kind = ControlKind::Button, .rect = {183, 104, 50, 14}},
};

// The chooser and the configure dialog share one layout; the configure dialog's group and Remove
// button stay hidden in the chooser, the quality bar without a passphrase policy.
constexpr Control kChoose[] = {
    {.id = pwid::Heading, .kind = ControlKind::Static, .rect = {7, 7, 246, 10}, .flags = ControlFlag::Bold | kHidden},
    {.id = pwid::GroupTitle,
     .kind = ControlKind::Static,
     .rect = {7, 20, 246, 10},
     .flags = ControlFlag::Bold | kHidden},
    {.id = pwid::GroupText, .kind = ControlKind::Static, .rect = {7, 32, 246, 18}, .flags = kWrap | kHidden},
    {.id = pwid::EntryLabel, .kind = ControlKind::Static, .rect = {7, 56, 80, 10}},
    {.id = pwid::Entry, .kind = ControlKind::PasswordEdit, .rect = {90, 54, 163, 14}},
    {.id = pwid::ConfirmLabel, .kind = ControlKind::Static, .rect = {7, 74, 80, 10}},
    {.id = pwid::Confirm, .kind = ControlKind::PasswordEdit, .rect = {90, 72, 163, 14}},
    {.id = pwid::ShowTyping, .kind = ControlKind::CheckBox, .rect = {90, 90, 163, 10}},
    {.id = pwid::QualityCaption, .kind = ControlKind::Static, .rect = {90, 104, 163, 8}},
    {.id = pwid::Quality, .kind = ControlKind::Progress, .rect = {90, 114, 163, 8}},
    {.id = pwid::LimitCheck, .kind = ControlKind::CheckBox, .rect = {7, 130, 130, 10}},
    {.id = pwid::LimitStatic, .kind = ControlKind::Static, .rect = {7, 130, 130, 10}, .flags = kHidden},
    {.id = pwid::LimitValue, .kind = ControlKind::Edit, .rect = {140, 128, 30, 14}, .flags = ControlFlag::Number},
    {.id = pwid::Attempts, .kind = ControlKind::Static, .rect = {174, 130, 79, 10}},
    {.id = pwid::Remove, .kind = ControlKind::Button, .rect = {7, 150, 50, 14}, .flags = kHidden},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .rect = {149, 150, 50, 14}},
    {.id = IDCANCEL, .kind = ControlKind::Button, .rect = {203, 150, 50, 14}},
};

// The templates below call this while the file's static objects are being initialised, so
// `detectorResources()` has to work that early.
const res::ResourceModule* module()
{
    return &detectorResources();
}

const DialogTemplate kAskTemplate{.id = 155, .size = {240, 125}, .controls = kAsk, .module = module()};
// The four choosing templates differ in nothing but their id; which controls show is settled in
// `ChoosePasswordDialog::OnInitDialog`. A control added to `kChoose` therefore appears in all four
// unless it is hidden there.
const DialogTemplate kChooseTemplate150{.id = 150, .size = {260, 171}, .controls = kChoose, .module = module()};
const DialogTemplate kChooseTemplate156{.id = 156, .size = {260, 171}, .controls = kChoose, .module = module()};
const DialogTemplate kConfigureTemplate154{.id = 154, .size = {260, 171}, .controls = kChoose, .module = module()};
const DialogTemplate kConfigureTemplate152{.id = 152, .size = {260, 171}, .controls = kChoose, .module = module()};

// Picks by two questions, configure or set-up and policy or none: configure with flags 0 gives
// 152, set-up with flags set gives 150. `OnInitDialog` tests the same `policy.flags != 0` for the
// bar, so the two must stay in step.
const DialogTemplate& chooseTemplate(const ChoosePasswordParams& p)
{
    const bool quality = p.policy.flags != 0;
    if (p.configure)
        return quality ? kConfigureTemplate154 : kConfigureTemplate152;
    return quality ? kChooseTemplate150 : kChooseTemplate156;
}

QString text(std::uint32_t id)
{
    return qs(detectorText(id));
}

// Returns 0 on success, otherwise the hasher's status. An empty `hash` falls back to
// `PasswordDigest`.
std::uint32_t hashTyped(const PasswordHasher& hash, const SecureBuffer& typed, SecureBuffer& digest)
{
    // A view into `typed`, not a copy, so no further plain text is left behind here; `typed` must
    // outlive the call.
    const std::string_view utf8(reinterpret_cast<const char*>(typed.data()), typed.size());
    return hash ? hash(utf8, digest) : PasswordDigest(utf8, digest);
}

} // namespace

// ---- AskPasswordDialog ----

AskPasswordDialog::AskPasswordDialog(std::u16string caption, std::u16string prompt, AskPasswordCalls calls,
                                     std::uint32_t& wrongCount, QWidget* owner)
    : Dialog(kAskTemplate, owner), m_caption(std::move(caption)), m_prompt(std::move(prompt)),
      m_calls(std::move(calls)), m_wrong(wrongCount)
{
    // Lets a drive's removal or a logout end the dialog with Cancel while it waits for input.
    answerOutsideMessages(*this);
}

bool AskPasswordDialog::OnInitDialog()
{
    setCaption(qs(m_caption));
    setItemText(pwid::EntryLabel, text(t::EnterPassword));
    setItemText(pwid::ShowTyping, text(t::ShowTyping));
    setItemText(IDOK, text(t::Ok));
    setItemText(IDCANCEL, text(t::Cancel));
    setItemText(pwid::Prompt, qs(m_prompt));
    // The same 63 characters the choosing dialog allows by default (`maximumCharacters` 64 less
    // 1), so a password of full length can be typed here too.
    setLimit(pwid::Entry, 63);
    enableItem(IDOK, false);
    // Posted rather than called, so the drive is queried after initialisation and not in the
    // middle of it. Until then OK is off because the entry is empty.
    post([this] { information(true); });
    return true;
}

// Final state of the dialog: the reason is shown and the entry, its label, the check box and OK go
// off, leaving Cancel. Nothing in this class turns them on again after a lock.
void AskPasswordDialog::lock(std::uint32_t id, std::optional<std::int64_t> number)
{
    QString line = text(id);
    // A failed query's status is shown as at least two hex digits, other numbers in decimal.
    if (number)
        line = qs(fillText(detectorText(id), {platform::formatWide(id == pwtext::QueryFailed ? u"%02X" : u"%lld",
                                                                   static_cast<long long>(*number))}));
    setItemText(pwid::Info, line);
    setPasswordHidden(pwid::Entry, true);
    setCheckState(pwid::ShowTyping, BST_CHECKED);
    for (const int c : {pwid::Entry, pwid::EntryLabel, pwid::ShowTyping, IDOK})
        enableItem(c, false);
    enableItem(IDCANCEL, true);
}

// Settles what the dialog offers, both at the start and after a wrong password. The limits are
// queried afresh each time, so the text follows the drive's own count; `passwordInformation`
// decides between locking and another try.
void AskPasswordDialog::information(bool firstTime)
{
    std::uint8_t limit = 0, left = 0;
    // A container, or a caller without `query`, counts as a query that succeeded with limit and
    // attempts left both 0.
    const std::uint32_t queried = m_calls.container || !m_calls.query ? 0 : m_calls.query(limit, left);
    const PasswordInfo info = passwordInformation(queried, limit, left, firstTime, m_wrong);
    // Reported before the controls change, and on the locked path as well as the open one.
    if (info.driveState && m_calls.driveState)
        m_calls.driveState(*info.driveState);
    if (info.locked) {
        lock(info.text, info.number);
    } else {
        QString line;
        if (info.text != 0)
            line = info.number ? qs(fillText(detectorText(info.text),
                                             {platform::formatWide(u"%lld", static_cast<long long>(*info.number))}))
                               : text(info.text);
        setItemText(pwid::Info, line);
        for (const int c : {pwid::Entry, pwid::EntryLabel, pwid::ShowTyping})
            enableItem(c, true);
        // `OnOK` turned the controls off, so they are restored here; OK follows the entry's
        // present content instead of coming back unconditionally.
        enableItem(IDOK, !itemText(pwid::Entry).isEmpty());
        setFocusTo(pwid::Entry);
    }
    // Beep and shake mark a rejected password, even when that attempt also locked the dialog.
    if (!firstTime) {
        QApplication::beep();
        m_shakeSteps = kShakeSteps;
        m_shakeOffset = kShakeFirstOffset;
        SetTimer(kShakeTimer, kShakeMs);
    }
}

void AskPasswordDialog::OnTimer(int id)
{
    if (id != kShakeTimer)
        return;
    // Each tick moves by the offset and then flips its sign, so every second tick undoes the one
    // before.
    move(pos().x() + m_shakeOffset, pos().y());
    m_shakeOffset = -m_shakeOffset;
    if (--m_shakeSteps <= 0)
        KillTimer(kShakeTimer);
}

void AskPasswordDialog::OnCommand(int id, Notification code)
{
    if (id == pwid::Entry && code == Notification::Changed) {
        enableItem(IDOK, !itemText(pwid::Entry).isEmpty());
        return;
    }
    if (id == pwid::ShowTyping && code == Notification::Clicked) {
        setPasswordHidden(pwid::Entry, !isChecked(pwid::ShowTyping));
        return;
    }
    Dialog::OnCommand(id, code);
}

// Hashes and checks on the calling thread, with all controls off until the answer is there. A hash
// failure skips `check` and its status goes through the same outcome switch as an answer from the
// drive.
void AskPasswordDialog::OnOK()
{
    for (const int c : {pwid::Entry, pwid::EntryLabel, pwid::ShowTyping, IDOK, IDCANCEL})
        enableItem(c, false);
    setItemText(pwid::Info, text(pwtext::Checking));
    const SecureBuffer typed = takeSecretText(pwid::Entry);
    SecureBuffer digest;
    std::uint32_t result = hashTyped(m_calls.hash, typed, digest);
    if (result == 0)
        result = m_calls.check(digest);
    // Turned on before the outcome is handled, since neither `information` nor the retry path does
    // it and the user must be able to leave after a wrong password.
    enableItem(IDCANCEL, true);
    switch (passwordCheckOutcome(m_calls.container, result)) {
    case PasswordCheck::Unlocked:
        EndDialog(IDOK);
        return;
    case PasswordCheck::Wrong:
        information(false);
        return;
    case PasswordCheck::Unable:
        // With no verdict on the password, the dialog locks instead of inviting another try, and
        // no wrong attempt is signalled.
        lock(pwtext::UnableToCheck);
        return;
    }
}

// ---- ChoosePasswordDialog ----

ChoosePasswordDialog::ChoosePasswordDialog(ChoosePasswordParams params, QWidget* owner)
    : Dialog(chooseTemplate(params), owner), m_params(std::move(params))
{
    answerOutsideMessages(*this);
}

ChoosePasswordDialog::~ChoosePasswordDialog()
{
    // Whoever needs the digest must copy it before this runs; `accepted` is the moment for that.
    secureWipe(m_digest.data(), m_digest.size());
}

bool ChoosePasswordDialog::OnInitDialog()
{
    const ChoosePasswordParams& p = m_params;
    setCaption(qs(p.configure ? detectorText(t::ConfigureCaption) : p.caption));
    setItemText(pwid::EntryLabel, text(t::EnterPassword));
    setItemText(pwid::ConfirmLabel, text(t::ConfirmPassword));
    setItemText(pwid::ShowTyping, text(t::ShowTyping));
    setItemText(pwid::LimitCheck, text(t::DisableAfter));
    setItemText(pwid::LimitStatic, text(t::DisableAfter));
    setItemText(pwid::Attempts, text(t::Attempts));
    setItemText(IDOK, text(t::Ok));
    setItemText(IDCANCEL, text(t::Cancel));
    // One below `maximumCharacters`: the default 64 lets 63 characters be typed. Both edits need
    // the same limit, or a long password could never match its confirmation.
    setLimit(pwid::Entry, p.maximumCharacters - 1);
    setLimit(pwid::Confirm, p.maximumCharacters - 1);
    setLimit(pwid::LimitValue, 5);
    if (p.configure) {
        // A drive without a password, or with a disabled one, is offered Enable; Remove takes a
        // password that is there (a disabled one too).
        const bool enable = !p.hasPassword || p.passwordDisabled;
        setItemText(pwid::Heading, qs(p.heading));
        setItemText(pwid::GroupTitle, text(enable ? t::EnableTitle : t::ChangeTitle));
        setItemText(pwid::GroupText, text(enable ? t::EnableText : t::ChangeText));
        setItemText(IDOK, text(enable ? t::EnableButton : t::ChangeButton));
        setItemText(pwid::Remove, text(t::RemoveButton));
        for (const int c : {pwid::Heading, pwid::GroupTitle, pwid::GroupText, pwid::Remove})
            showItem(c, true);
        // Separate from `enable`: a disabled password gives the Enable texts and still a usable
        // Remove, while a drive without one gives Enable with Remove off.
        enableItem(pwid::Remove, p.hasPassword);
    }
    if (!p.configure && !p.heading.empty()) {
        setItemText(pwid::Heading, qs(p.heading));
        showItem(pwid::Heading, true);
    }
    const bool quality = p.policy.flags != 0;
    showItem(pwid::Quality, quality);
    showItem(pwid::QualityCaption, quality);
    if (quality) {
        setItemText(pwid::QualityCaption, p.policy.scoreText ? qs(p.policy.scoreText()) : QString());
        // The bar is full at the required strength, not at the highest possible score; `validate`
        // caps the score to match.
        setProgressRange(pwid::Quality, 0, static_cast<int>(p.policy.strength));
        setProgressPos(pwid::Quality, 0);
    }
    m_control = attemptLimitControl(p.policyMaximum, p.limit);
    setItemInt(pwid::LimitValue, m_control.value);
    // The check box and the plain label occupy the same place with the same text, so exactly one
    // of them is shown.
    showItem(pwid::LimitCheck, m_control.checkBoxShown);
    showItem(pwid::LimitStatic, !m_control.checkBoxShown);
    setCheckState(pwid::LimitCheck, m_control.ticked ? BST_CHECKED : BST_UNCHECKED);
    // Needs `m_control` and the tick set above; `validate` then sets the first state of OK.
    limitControls();
    validate();
    setFocusTo(pwid::Entry);
    return true;
}

void ChoosePasswordDialog::limitControls()
{
    // Without a check box the limit cannot be declined, so its number stays editable.
    const bool on = !m_control.checkBoxShown || isChecked(pwid::LimitCheck);
    enableItem(pwid::LimitValue, on);
    enableItem(pwid::Attempts, on);
}

// Sets OK from the current texts: the required qualities are met, the password is not empty and
// both edits agree. With no policy flags or no `score` function, the qualities count as met.
void ChoosePasswordDialog::validate()
{
    bool met = true;
    const PassphrasePolicy& policy = m_params.policy;
    if (policy.flags != 0 && policy.score) {
        std::u16string typed = itemText(pwid::Entry).toStdU16String();
        std::uint32_t metFlags = 0;
        const std::uint32_t score = policy.score(typed, metFlags);
        // Wiped by byte count, not characters: 10 characters take 20 bytes.
        secureWipe(typed.data(), typed.size() * sizeof(char16_t));
        // Only moves the bar; OK depends on the flags met. With strength 60, a score of 75 is
        // drawn as 60.
        setProgressPos(pwid::Quality, static_cast<int>(std::min(score, policy.strength)));
        met = passphraseRequirementsMet(policy.flags, metFlags);
        if (policy.hint) {
            const QString hint = qs(policy.hint(metFlags));
            for (const int c : {pwid::Quality, pwid::QualityCaption})
                if (QWidget* w = item(c))
                    w->setToolTip(text(t::PolicyTitle) + QStringLiteral("\n") + hint);
        }
    }
    const QString password = itemText(pwid::Entry);
    enableItem(IDOK, met && !password.isEmpty() && password == itemText(pwid::Confirm));
}

void ChoosePasswordDialog::OnCommand(int id, Notification code)
{
    if ((id == pwid::Entry || id == pwid::Confirm) && code == Notification::Changed) {
        validate();
        return;
    }
    if (id == pwid::ShowTyping && code == Notification::Clicked) {
        setPasswordHidden(pwid::Entry, !isChecked(pwid::ShowTyping));
        setPasswordHidden(pwid::Confirm, !isChecked(pwid::ShowTyping));
        return;
    }
    if (id == pwid::LimitCheck && code == Notification::Clicked) {
        limitControls();
        return;
    }
    if (id == pwid::Remove && code == Notification::Clicked) {
        // Remove takes no new password, so anything typed is cleared and `accepted` does not run.
        wipeText(pwid::Entry);
        wipeText(pwid::Confirm);
        EndDialog(kConfigureRemove);
        return;
    }
    Dialog::OnCommand(id, code);
}

void ChoosePasswordDialog::OnOK()
{
    // Holds to the last `validate`, so an empty or unconfirmed password is not hashed however this
    // method is reached.
    if (!isItemEnabled(IDOK))
        return;
    m_limit = chosenAttemptLimit(m_control, isChecked(pwid::LimitCheck), itemText(pwid::LimitValue).toStdU16String());
    const SecureBuffer typed = takeSecretText(pwid::Entry);
    wipeText(pwid::Confirm);
    SecureBuffer digest;
    // A failed hash still ends with OK below; the status travels through `digestStatus` and
    // `chooseRoamPassword` turns it into -1.
    m_digestStatus = hashTyped(m_params.hash, typed, digest);
    if (m_digestStatus == 0 && digest.size() == m_digest.size())
        std::copy(digest.data(), digest.data() + digest.size(), m_digest.begin());
    // Must come before `EndDialog`, while the dialog and its digest surely exist.
    if (accepted)
        accepted();
    EndDialog(IDOK);
}

// ---- showing ----

int askDrivePassword(const MessageHost& host, char letter, std::u16string caption, std::u16string prompt,
                     AskPasswordCalls calls, std::uint32_t& wrongCount)
{
    // `wrongCount` stays the caller's variable and the dialog holds a reference to it, so it must
    // outlive the dialog.
    return runDriveDialog(host, letter, [&](QWidget* owner) {
        return std::make_unique<AskPasswordDialog>(caption, prompt, calls, wrongCount, owner);
    });
}

int chooseRoamPassword(const MessageHost& host, char letter, const ChoosePasswordParams& params,
                       std::array<std::uint8_t, 20>& digest, std::uint8_t& limit)
{
    // Stays 0 when `accepted` never runs, as on Cancel or Remove; `result` then tells the outcome.
    std::uint32_t status = 0;
    const int result = runDriveDialog(host, letter, [&](QWidget* owner) -> std::unique_ptr<Dialog> {
        auto d = std::make_unique<ChoosePasswordDialog>(params, owner);
        // The answer is taken before the dialog goes: the digest lives in it until then.
        ChoosePasswordDialog* raw = d.get();
        // The captured references point at this call's variables and the caller's, which is sound
        // because `runDriveDialog` returns only with the dialog's result.
        raw->accepted = [raw, &digest, &limit, &status] {
            digest = raw->digest();
            limit = raw->limit();
            status = raw->digestStatus();
        };
        return d;
    });
    // OK with a failed hash becomes -1; Cancel, Remove and a display failure keep their own
    // numbers. The digest buffer is cleared in all these cases, whatever the caller had in it.
    if (result != IDOK || status != 0) {
        secureWipe(digest.data(), digest.size());
        return result == IDOK ? -1 : result;
    }
    return result;
}

} // namespace zxp::rdd
