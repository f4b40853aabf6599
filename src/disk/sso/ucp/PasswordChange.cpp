/*
 * Takes one user through a change of his pre-boot password. runPasswordChange questions the calls
 * object step by step, ends with a message or quietly where a change is not possible, and
 * otherwise finds the user's entry in the user list and opens the dialog for that name. The dialog
 * scores the new password as it is typed, keeps its Change button in step with the three fields
 * and hands both passwords to changePassword. Texts are looked up by number through ucpText.
 */
#include "disk/sso/ucp/PasswordChange.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QStyle>

#include <cstring>

#include "base/ByteOrder.h"
#include "disk/dialogs/PreBootKeyboardCheck.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"
#include "ui/resources/Satellite.h"

namespace zxp::sso {

namespace {

using ui::Control;
using ui::ControlKind;
using ui::DialogTemplate;
using ui::Notification;
namespace Flag = ui::ControlFlag;

// In characters, for all three password fields; runPasswordChange lowers a larger policy value to
// the same number.
constexpr int kPasswordLimit = 127;
constexpr std::uint32_t kUserListTag = 0x4645554C;
// Serves both as the user limit when the service gives none and as the ceiling for the one it
// gives.
constexpr std::uint32_t kDefaultLimit = 254;
constexpr std::uint32_t kChangesWaitForRestart = 0xC0010008;
constexpr std::uint32_t kRequirementBits = 0x3F;
constexpr std::uint32_t kSsoType = 4;

// The numbers are the ids passed to ucpText. Texts 138 and 140 have their %1 filled in here, while
// 149 is handed to the keyboard check with the %1 still in it.
constexpr ui::res::BuiltinString kStrings[] = {
    {131, u"You are not logged in to Zentrox+.\n\nPerforming Full Disk Encryption management operations requires "
          u"Zentrox+ to be logged in before you can proceed."},
    {132, u"Change FDE Password Applet"},
    {133, u"Failed to identify user, some Zentrox+ functionality may not be available."},
    {134, u"User passwords can not be changed until the system has been restarted."},
    {135, u"You cannot change the password of the Admin user using this tool."},
    {136, u"You cannot change the password of a user in recovery mode. Please restart the workstation and log in "
          u"using the normal password."},
    {137, u"Password Policy"},
    {138, u"You have %1 remaining uses of your current password before your full disk account will be disabled and "
          u"placed in recovery mode."},
    {139, u"Wait 1 second"},
    {140, u"Wait %1 seconds"},
    {142, u"Password changed successfully"},
    {143, u"changing current FDE user password"},
    {144, u"You are currently set up as a Single Sign On user.\n\nYou can not change your password using this tool, "
          u"please change your Network (Domain) password instead."},
    {145, u"Your current desktop keyboard layout is not installed for Pre-boot Authentication.\n\nYour keyboard input "
          u"will be "
          u"set to US."},
    {148,
     u"The desktop keyboard layout you have selected is not installed for Pre-boot Authentication.\n\nPlease choose a "
     u"different desktop keyboard layout to continue."},
    {149, u"Your current desktop keyboard layout is not installed for Pre-boot Authentication.\n\nYour keyboard input "
          u"will be "
          u"set to %1, the current FDE default."},
    {150, u"Not Supported"},
    {151, u"Another instance of this application is already running"},
};

const ui::res::ResourceModule& resources()
{
    // Built on the first lookup and shared by all later ones.
    static const ui::res::ResourceModule module("fdeucp", kStrings);
    return module;
}

QString caption()
{
    return ucpText(132);
}

void message(QWidget* owner, int id, unsigned flags)
{
    ui::PromptService::messageBox(owner, ucpText(id), caption(), flags);
}

// The new password is typed, never pasted: what is pasted is easily something else than meant, and
// the pre-boot prompt has no clipboard to repeat it.
class NoPasteEdit final : public QLineEdit
{
public:
    NoPasteEdit()
    {
        setEchoMode(QLineEdit::Password);
        // Dropped text would get in without passing the key handler below.
        setAcceptDrops(false);
    }

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        // Returning without calling the base class leaves the text unchanged; the beep tells the
        // user that the key was refused.
        if (e->matches(QKeySequence::Paste)) {
            QApplication::beep();
            return;
        }
        QLineEdit::keyPressEvent(e);
    }
    void mousePressEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::MiddleButton) {
            QApplication::beep();
            return;
        }
        QLineEdit::mousePressEvent(e);
    }
    // No menu is opened, so its Paste entry is out of reach; accepting the event keeps it from
    // going on to the parent widget.
    void contextMenuEvent(QContextMenuEvent* e) override { e->accept(); }
};

// The countdown text and the disabled OK match the notice's starting state, m_countdown at 5; a
// change to one needs a change to the other.
constexpr Control kNoticeControls[] = {
    {.id = 1008, .kind = ControlKind::Picture, .rect = {7, 7, 21, 20}},
    {.id = ui::IDC_STATIC,
     .kind = ControlKind::Static,
     .text = u"A Full Disk Encryption password change is required",
     .rect = {36, 7, 214, 8}},
    {.id = ui::IDC_STATIC,
     .kind = ControlKind::Static,
     .text = u"Your administrator has forced you to change your full disk encryption password.",
     .rect = {36, 20, 214, 16},
     .flags = Flag::WordWrap},
    {.id = ForcedChangeNotice::kUses, .kind = ControlKind::Static, .rect = {36, 40, 214, 24}, .flags = Flag::WordWrap},
    {.id = ui::IDC_STATIC,
     .kind = ControlKind::Static,
     .text = u"You should change your password now to avoid entering recovery mode.",
     .rect = {36, 68, 214, 16},
     .flags = Flag::WordWrap},
    {.id = ForcedChangeNotice::kCountdown,
     .kind = ControlKind::Static,
     .text = u"Wait 5 seconds",
     .rect = {36, 99, 120, 8}},
    {.id = ui::IDOK,
     .kind = ControlKind::DefaultButton,
     .text = u"OK",
     .rect = {200, 97, 50, 14},
     .flags = Flag::Disabled},
};
constexpr DialogTemplate kNoticeTemplate{
    .id = 130, .caption = u"Zentrox+", .size = {257, 118}, .controls = kNoticeControls};

// The kNew entry only reserves the place: OnInitDialog puts a NoPasteEdit there. Change starts
// disabled because the fields are empty, and updateChange decides from then on.
constexpr Control kControls[] = {
    {.id = PasswordChangeDialog::kPicture, .kind = ControlKind::Picture, .rect = {0, 0, 80, 180}},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Current FDE User", .rect = {95, 9, 90, 8}},
    {.id = PasswordChangeDialog::kUser, .kind = ControlKind::Edit, .rect = {188, 7, 150, 12}, .flags = Flag::ReadOnly},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"&Old password:", .rect = {95, 29, 90, 8}},
    {.id = PasswordChangeDialog::kOld,
     .kind = ControlKind::PasswordEdit,
     .rect = {188, 26, 150, 14},
     .limit = kPasswordLimit},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"&New password:", .rect = {95, 49, 90, 8}},
    {.id = PasswordChangeDialog::kNew,
     .kind = ControlKind::PasswordEdit,
     .rect = {188, 46, 150, 14},
     .limit = kPasswordLimit},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"&Confirm password:", .rect = {95, 69, 90, 8}},
    {.id = PasswordChangeDialog::kConfirm,
     .kind = ControlKind::PasswordEdit,
     .rect = {188, 66, 150, 14},
     .limit = kPasswordLimit},
    {.id = PasswordChangeDialog::kShowTyping,
     .kind = ControlKind::CheckBox,
     .text = u"&Show Typing",
     .rect = {188, 84, 150, 10}},
    {.id = PasswordChangeDialog::kMeterCaption, .kind = ControlKind::Static, .rect = {348, 26, 95, 24}},
    {.id = PasswordChangeDialog::kMeter, .kind = ControlKind::Progress, .rect = {348, 52, 95, 10}},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Keyboard", .rect = {95, 102, 90, 8}},
    {.id = PasswordChangeDialog::kKeyboardName, .kind = ControlKind::Static, .rect = {188, 102, 150, 8}},
    {.id = ui::IDOK,
     .kind = ControlKind::DefaultButton,
     .text = u"Change",
     .rect = {339, 159, 50, 14},
     .flags = Flag::Disabled},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {393, 159, 50, 14}},
};
constexpr DialogTemplate kTemplate{
    .id = 102, .caption = u"Change FDE Password", .size = {450, 180}, .controls = kControls};

} // namespace

QString ucpText(int id)
{
    return ui::qs(resources().string(static_cast<std::uint32_t>(id)));
}

// ---- ForcedChangeNotice ----

ForcedChangeNotice::ForcedChangeNotice(std::uint32_t remainingUses, QWidget* owner)
    : ui::Dialog(kNoticeTemplate, owner), m_uses(remainingUses)
{}

bool ForcedChangeNotice::OnInitDialog()
{
    setItemText(kUses, ucpText(138).arg(m_uses));
    setIcon(1008, style()->standardIcon(QStyle::SP_MessageBoxWarning));
    SetTimer(kTimer, 1000);
    return true;
}

// From 5, the first four ticks show 4, 3, 2 and 1 seconds. The fifth finds m_countdown at 1, stops
// the timer, enables OK and clears the text, so the count never reaches 0.
void ForcedChangeNotice::OnTimer(int id)
{
    if (id != kTimer)
        return;
    if (m_countdown <= 1) {
        KillTimer(kTimer);
        enableItem(ui::IDOK, true);
        setItemText(kCountdown, QString());
        return;
    }
    --m_countdown;
    setItemText(kCountdown, m_countdown == 1 ? ucpText(139) : ucpText(140).arg(m_countdown));
}

// ---- PasswordChangeDialog ----

PasswordChangeDialog::PasswordChangeDialog(PasswordChangeCalls& calls, std::string user, PassphrasePolicy policy,
                                           QWidget* owner, std::function<bool()> isActive)
    : ui::Dialog(kTemplate, owner), m_calls(calls), m_user(std::move(user)), m_policy(policy),
      m_isActive(std::move(isActive))
{}

// Defined here and not in the header, where PreBootKeyboardCheck is only forward-declared: the
// unique_ptr needs the complete type to delete it.
PasswordChangeDialog::~PasswordChangeDialog() = default;

bool PasswordChangeDialog::OnInitDialog()
{
    setCoverBitmap(kPicture, ui::res::GraphicsAssets::instance().bitmap(170), Qt::AlignTop | Qt::AlignLeft);
    setItemText(kUser, QString::fromStdString(m_user));
    auto* fresh = new NoPasteEdit;
    replaceControl(kNew, fresh);
    // The replacement field's changes are fed by hand into the same OnCommand path that handles
    // the other two fields. With the field itself as context, the connection ends when the field
    // is destroyed.
    QObject::connect(fresh, &QLineEdit::textChanged, fresh, [this] { OnCommand(kNew, Notification::Changed); });
    // Must come after the swap, so that the limit for kNew reaches the new field.
    for (const int id : {kOld, kNew, kConfirm})
        setLimit(id, kPasswordLimit);
    // A target of 0 means no policy: the meter is hidden and updateChange skips the requirement
    // test.
    if (m_policy.target != 0) {
        setItemText(kMeterCaption, m_calls.scoreText(m_policy));
        setProgressRange(kMeter, 0, static_cast<int>(m_policy.target));
        setProgressPos(kMeter, 0);
        setMeterTip(m_calls.hintText(0, m_policy));
    } else {
        showItem(kMeter, false);
        showItem(kMeterCaption, false);
    }
    commonui::KeyboardCheckOptions keyboard;
    keyboard.timerId = kKeyboardTimer;
    keyboard.fields = {kOld, kNew, kConfirm};
    keyboard.lockedToo = {kShowTyping};
    keyboard.layoutName = kKeyboardName;
    keyboard.caption = caption();
    keyboard.notSupported = ucpText(150);
    keyboard.setToDefault = ucpText(149);
    keyboard.setToUs = ucpText(145);
    keyboard.chooseAnother = ucpText(148);
    // Copied, not moved, so the member stays usable.
    keyboard.isActive = m_isActive;
    // Until this line m_keyboard is null, which is why OnTimer and OnCancel test it first.
    m_keyboard = std::make_unique<commonui::PreBootKeyboardCheck>(*this, std::move(keyboard));
    return true;
}

// Title and hint are escaped because the tooltip is rich text, where a less-than sign in a hint
// could be read as the start of a tag.
void PasswordChangeDialog::setMeterTip(const QString& hint)
{
    // Titled like the policy it explains; the hint's lines and tab stops kept as they are.
    const QString tip = QStringLiteral("<b>%1</b><p style=\"white-space:pre\">%2</p>")
                            .arg(ucpText(137).toHtmlEscaped(), hint.toHtmlEscaped());
    item(kMeter)->setToolTip(tip);
    item(kMeterCaption)->setToolTip(tip);
}

void PasswordChangeDialog::OnTimer(int id)
{
    if (m_keyboard != nullptr)
        m_keyboard->onTimer(id);
}

void PasswordChangeDialog::updateChange()
{
    bool policyMet = true;
    if (m_policy.target != 0) {
        setMeterTip(m_calls.hintText(m_met, m_policy));
        // The match is exact. With flags 0x47 the mask leaves 0x07, so m_met must be 0x07: 0x05
        // lacks a requirement, and an extra bit would keep the button off as well.
        policyMet = m_met == (m_policy.flags & kRequirementBits);
    }
    const QString oldText = itemText(kOld);
    const QString newText = itemText(kNew);
    const QString confirm = itemText(kConfirm);
    // As the new text equals the confirmation here, the last test also refuses a new password
    // equal to the old one.
    enableItem(ui::IDOK,
               policyMet && !oldText.isEmpty() && !newText.isEmpty() && newText == confirm && oldText != confirm);
}

void PasswordChangeDialog::OnCommand(int id, Notification code)
{
    if ((id == kOld || id == kNew || id == kConfirm) && code == Notification::Changed) {
        if (id == kNew) {
            // Reset first, so that an emptied field counts as meeting nothing; score is not called
            // for empty text.
            m_met = 0;
            std::uint32_t value = 0;
            const QString typed = itemText(kNew);
            if (!typed.isEmpty() && m_policy.target != 0) {
                const QByteArray utf8 = typed.toUtf8();
                const SecureBuffer password(reinterpret_cast<const std::uint8_t*>(utf8.data()),
                                            static_cast<std::size_t>(utf8.size()));
                // One call gives both results: the returned value drives the bar, and m_met,
                // filled by reference, drives the hints and the Change button.
                value = m_calls.score(password, m_policy, m_met);
            }
            if (m_policy.target != 0)
                setProgressPos(kMeter, static_cast<int>(std::min(value, m_policy.target)));
        }
        // Runs for each of the three fields, since each takes part in the condition for Change,
        // and after scoring, because it reads m_met.
        updateChange();
        return;
    }
    if (id == kShowTyping && code == Notification::Clicked) {
        for (const int field : {kOld, kNew, kConfirm})
            setPasswordHidden(field, !isChecked(kShowTyping));
        return;
    }
    Dialog::OnCommand(id, code);
}

void PasswordChangeDialog::OnOK()
{
    // Only the old and the new text are taken out; the confirmation stays in its field, so a
    // failed change has just these two to put back.
    const SecureBuffer oldPassword = takeSecretText(kOld);
    const SecureBuffer newPassword = takeSecretText(kNew);
    const std::uint32_t st = m_calls.changePassword(m_user, oldPassword, newPassword);
    if (st != 0) {
        // The dialog stays open with what was typed.
        setItemText(kOld, QString::fromUtf8(reinterpret_cast<const char*>(oldPassword.data()),
                                            static_cast<qsizetype>(oldPassword.size())));
        setItemText(kNew, QString::fromUtf8(reinterpret_cast<const char*>(newPassword.data()),
                                            static_cast<qsizetype>(newPassword.size())));
        m_calls.showError(this, st, ucpText(143));
        return;
    }
    ui::PromptService::messageBox(this, ucpText(142), caption(), ui::MB_OK);
    // A successful change closes along the same path as Cancel, so the dialog ends with IDCANCEL
    // in both cases and its result does not tell them apart.
    OnCancel();
}

void PasswordChangeDialog::OnCancel()
{
    // The keyboard check is finished while the dialog is still open, before EndDialog.
    if (m_keyboard != nullptr)
        m_keyboard->finish();
    EndDialog(ui::IDCANCEL);
}

void PasswordChangeDialog::OnDestroy()
{
    // Clears what is still in the fields, including the confirmation, which OnOK does not take.
    for (const int id : {kOld, kNew, kConfirm})
        wipeText(id);
}

int runPasswordChange(PasswordChangeCalls& calls, std::function<bool()> isActive)
{
    std::uint32_t serial = 0;
    if (!calls.loggedIn(serial)) {
        message(nullptr, 131, ui::MB_OK | ui::MB_ICONERROR);
        return 0;
    }
    PassphrasePolicy policy = calls.policy(serial);
    // When bit 0 is set, the low half of strength may not exceed the 127 characters a field
    // accepts. A strength of 0x000200C8 (200 in the low half) becomes 0x0002007F; the upper halves
    // of both values are kept.
    if ((policy.flags & 0x01) != 0 && (policy.strength & 0xFFFF) > 127) {
        policy.strength = (policy.strength & 0xFFFF0000u) | 127;
        policy.target = (policy.target & 0xFFFF0000u) | 127;
    }
    // A failure here does not end the run at once: the hook is still asked, so its own refusals
    // are shown too, and the run ends after them. The service is bound only once the instance is
    // held.
    bool unbound = false;
    if (!calls.grabInstance()) {
        message(nullptr, 151, ui::MB_OK | ui::MB_ICONERROR);
        unbound = true;
    } else if (!calls.bindService()) {
        message(nullptr, 133, ui::MB_OK | ui::MB_ICONERROR);
        unbound = true;
    }
    std::array<std::uint8_t, 90> hook{};
    const std::uint32_t st = calls.hookInfo(hook);
    // Tested before the general error, because this result has a text of its own.
    if (st == kChangesWaitForRestart) {
        message(nullptr, 134, ui::MB_OK | ui::MB_ICONERROR);
        return 0;
    }
    if (st != 0) {
        calls.showError(nullptr, st, QString());
        return 0;
    }
    // Of the 90 bytes three values are used: flags at 0, remaining uses at 8 and the user's slot
    // at 16. They are copied out before the wipe, so nothing below may read the record again.
    const std::uint32_t flags = loadLe32(hook.data());
    const std::uint32_t uses = loadLe32(hook.data() + 8);
    const std::uint8_t slot = hook[16];
    secureWipe(hook.data(), hook.size());
    // Comes before the recovery test, so a record with both bits set gets the administrator's
    // message.
    if ((flags & 0x02) != 0) {
        message(nullptr, 135, ui::MB_OK | ui::MB_ICONERROR);
        return 0;
    }
    if ((flags & 0x01) != 0) {
        message(nullptr, 136, ui::MB_OK | ui::MB_ICONERROR);
        return 0;
    }
    if (unbound)
        return 0;
    // Slot 0 is the administrator's and is refused even when the flag bit above is clear.
    if (slot == 0) {
        message(nullptr, 135, ui::MB_OK | ui::MB_ICONERROR);
        return 0;
    }
    // A reported limit of 1000 becomes 254, one of 20 stays 20, and no answer gives 254.
    const std::uint32_t limit = std::min(calls.userLimit().value_or(kDefaultLimit), kDefaultLimit);
    // Twelve header bytes, 58 for each entry and one more. Even a limit of 0 leaves 13 bytes,
    // enough for the header fields read below.
    std::vector<std::uint8_t> list(58 * std::size_t{limit} + 13, 0);
    if (!calls.userList(list) || loadLe32(list.data()) != kUserListTag)
        return 0;
    // The count in the list is not relied on. With a limit of 20 the buffer has 1173 bytes, and
    // (1173 - 12) / 58 gives 20, so a list that claims 500 entries is still read only up to the
    // twentieth.
    const std::size_t count = std::min<std::size_t>({loadLe32(list.data() + 8), limit, (list.size() - 12) / 58});
    const std::uint8_t* entry = nullptr;
    for (std::size_t i = 0; i < count && entry == nullptr; ++i) {
        const std::uint8_t* e = list.data() + 12 + i * 58;
        // An entry whose first four bytes are zero is skipped even if its slot byte matches. The
        // first match ends the loop.
        if (loadLe32(e) != 0 && e[53] == slot)
            entry = e;
    }
    // Ends without a message, as does a list that could not be fetched or lacks its tag.
    if (entry == nullptr)
        return 0;
    const std::uint32_t type = loadLe32(entry + 32);
    // A single-sign-on user is left out, since the next test refuses him and the notice would ask
    // for a change he cannot make here.
    if ((loadLe32(entry + 24) & 0x01) != 0 && type != kSsoType) {
        ForcedChangeNotice notice(uses);
        // The result is ignored: the notice closes only through OK, and the change dialog follows.
        notice.DoModal();
    }
    if (type == kSsoType) {
        message(nullptr, 144, ui::MB_OK | ui::MB_ICONERROR);
        return 0;
    }
    const char* name = reinterpret_cast<const char*>(entry + 4);
    // The name field is 20 bytes, and a name that fills it has no terminator, hence strnlen. The
    // name is copied into a string; entry and name point into list, which must stay unchanged
    // until then.
    PasswordChangeDialog dialog(calls, std::string(name, ::strnlen(name, 20)), policy, nullptr, std::move(isActive));
    return dialog.DoModal();
}

} // namespace zxp::sso
