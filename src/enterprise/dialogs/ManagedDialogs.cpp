/*
 * Runs four dialogs of the managed client: confirming the pre-boot password after a settings
 * change, asking for a restart, warning of the server-contact deadline, and telling that it has
 * passed. Each is laid out by a constant template, which gets the enterprise text module attached
 * on first use, and is filled in OnInitDialog. The two deadline dialogs show the administrator's
 * text from the registry, or a built-in one. Results leave through fields, the dialog's end code
 * or, for the warning, a call that stores the next warning time.
 */
#include "enterprise/dialogs/ManagedDialogs.h"

#include "clients/service/ZxpComm.h"
#include "common/Sha1.h"
#include "enterprise/client/helpers/ClientHelpers.h"
#include "enterprise/dialogs/EsResources.h"
#include "platform/registry/RegistryKey.h"
#include "ui/QtText.h"
#include "ui/SystemLook.h"

#include <QLineEdit>

#include <algorithm>
#include <limits>

namespace zxp::enterprise::dialogs {

using ui::Control;
using ui::ControlKind;
using namespace ui::ControlFlag;

namespace {

// The templates are compile-time constants, but the module's address is known only at run time, so
// a copy is completed on first use. There is one copy per Base, and it stays in place for the rest
// of the program, which lets a dialog refer to it.
template <const ui::DialogTemplate& Base> const ui::DialogTemplate& withModule()
{
    static const ui::DialogTemplate t = [] {
        ui::DialogTemplate copy = Base;
        copy.module = &esResources();
        return copy;
    }();
    return t;
}

// ---- 161 ----
constexpr Control kSettingsControls[] = {
    {.id = CFDESettingsUpdate::Icon, .kind = ControlKind::Picture, .rect = {7, 7, 21, 20}},
    {.id = ui::IDC_STATIC,
     .kind = ControlKind::Static,
     .text = u"Your administrator has applied new settings to your pre-boot user.  Please confirm your pre-boot "
             u"password to apply the updates.",
     .rect = {36, 7, 224, 26},
     .flags = WordWrap},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Pre-Boot Username:", .rect = {36, 42, 72, 8}},
    {.id = CFDESettingsUpdate::UserName, .kind = ControlKind::Static, .rect = {110, 42, 150, 8}, .flags = Bold},
    {.id = ui::IDC_STATIC, .kind = ControlKind::Static, .text = u"Pre-boot Password:", .rect = {36, 60, 72, 8}},
    {.id = CFDESettingsUpdate::Password, .kind = ControlKind::PasswordEdit, .rect = {110, 58, 150, 14}},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {155, 82, 50, 14}},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {210, 82, 50, 14}},
};
constexpr ui::DialogTemplate kSettingsTemplate{.id = CFDESettingsUpdate::kTemplateId,
                                               .caption = u"Pre-boot user settings have changed",
                                               .size = {267, 103},
                                               .controls = kSettingsControls};

// ---- 162 ----
constexpr Control kSafeStartControls[] = {
    {.id = CSafeStartWarning::Icon, .kind = ControlKind::Picture, .rect = {7, 7, 21, 20}},
    {.id = ui::IDC_STATIC,
     .kind = ControlKind::Static,
     .text = u"Full Disk Encryption for this PC is being remotely started by your administrator.\n\nTo begin Full "
             u"Disk Encryption, your computer needs to be restarted.",
     .rect = {36, 7, 224, 44},
     .flags = WordWrap},
    {.id = CSafeStartWarning::Advice,
     .kind = ControlKind::Static,
     .text = u"Before restarting, save any open files and close all programs.\n\nIf you postpone restarting, you "
             u"will continue to be prompted until you do so.",
     .rect = {36, 54, 224, 44},
     .flags = WordWrap},
    {.id = CSafeStartWarning::RestartYourself,
     .kind = ControlKind::Static,
     .text = u"However, you will need to restart your PC yourself.\n\nYou will continue to be prompted to restart "
             u"until you do so.",
     .rect = {36, 54, 224, 44},
     .flags = WordWrap | Hidden},
    {.id = CSafeStartWarning::Wait, .kind = ControlKind::Static, .text = u"Please wait 5 s", .rect = {36, 102, 120, 8}},
    {.id = CSafeStartWarning::Restart,
     .kind = ControlKind::Button,
     .text = u"Restart",
     .rect = {155, 116, 50, 14},
     .flags = Disabled},
    {.id = CSafeStartWarning::Postpone,
     .kind = ControlKind::Button,
     .text = u"Postpone",
     .rect = {210, 116, 50, 14},
     .flags = Disabled},
};
// Advice and RestartYourself share one rectangle, so just one of them may be visible at a time;
// OnInitDialog swaps them. Both buttons start disabled and wait for the countdown.
constexpr ui::DialogTemplate kSafeStartTemplate{
    .id = CSafeStartWarning::kTemplateId, .caption = u"Zentrox+", .size = {267, 137}, .controls = kSafeStartControls};

// ---- 142 ----
constexpr Control kWarnControls[] = {
    {.id = CMDKWarnDlg::Icon, .kind = ControlKind::Picture, .rect = {7, 7, 21, 20}},
    {.id = CMDKWarnDlg::Text,
     .kind = ControlKind::Static,
     .text = u"Customisable",
     .rect = {36, 7, 224, 92},
     .flags = WordWrap},
    {.id = CMDKWarnDlg::ExpiryLabel,
     .kind = ControlKind::Static,
     .text = u"Expiry:",
     .rect = {36, 106, 84, 8},
     .flags = Bold},
    {.id = CMDKWarnDlg::Expiry, .kind = ControlKind::Static, .text = u"hh:mm dd/mm/yyyy", .rect = {124, 106, 136, 8}},
    {.id = CMDKWarnDlg::WarnLabel,
     .kind = ControlKind::Static,
     .text = u"Warn me again in:",
     .rect = {36, 124, 84, 8},
     .flags = Bold},
    {.id = CMDKWarnDlg::Choice, .kind = ControlKind::ComboBox, .rect = {124, 122, 80, 60}},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {210, 142, 50, 14}},
    {.id = ui::IDCANCEL,
     .kind = ControlKind::Button,
     .text = u"HiddenCancel",
     .rect = {155, 142, 50, 14},
     .flags = Hidden},
};
// The caption, "Customisable" and "hh:mm dd/mm/yyyy" are placeholders that OnInitDialog overwrites
// before the user sees them.
constexpr ui::DialogTemplate kWarnTemplate{
    .id = CMDKWarnDlg::kTemplateId, .caption = u"MDKWARN", .size = {267, 163}, .controls = kWarnControls};

// ---- 143 ----
constexpr Control kDoneControls[] = {
    {.id = CMDKDoneDlg::Icon, .kind = ControlKind::Picture, .rect = {7, 7, 21, 20}},
    {.id = CMDKDoneDlg::Text,
     .kind = ControlKind::Static,
     .text = u"Customisable",
     .rect = {36, 7, 224, 92},
     .flags = WordWrap},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {210, 106, 50, 14}},
};
constexpr ui::DialogTemplate kDoneTemplate{
    .id = CMDKDoneDlg::kTemplateId, .caption = u"MDKDONE", .size = {267, 127}, .controls = kDoneControls};

constexpr std::u16string_view kCentralCtrl = u"Software\\Zentrox\\Client\\CentralCtrl";
// Counted in UTF-16 units of the stored text, before escapes are replaced, so the text shown can
// be shorter.
constexpr int kTextLimit = 511;

// The built-in text steps in when the key cannot be opened, the value cannot be read or the value
// is empty. Only the registry text has its escapes replaced.
QString serverText(std::u16string_view value, std::uint32_t fallback)
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kCentralCtrl) == win::ERROR_SUCCESS) {
        if (auto text = key.readString(value); text && !text->empty())
            return ReplaceTextEscapes(ui::qs(*text).left(kTextLimit));
    }
    return esString(fallback);
}

// now + minutes in FILETIME units; the largest time when that does not fit.
std::uint64_t addMinutes(std::uint64_t now, std::uint64_t minutes)
{
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Dividing the room that is left, instead of multiplying first, keeps the test itself from
    // overflowing. Past this line the product and the sum both fit.
    if (minutes > (kMax - now) / CMDKWarnDlg::kFileTimePerMinute)
        return kMax;
    return now + minutes * CMDKWarnDlg::kFileTimePerMinute;
}

// The clock counts 100 ns steps in UTC, so one hour is 36,000,000,000 units. Deadlines must be in
// the same units to be compared with it.
std::uint64_t fileTimeNow()
{
    win::FILETIME ft{};
    win::GetSystemTimeAsFileTime(&ft);
    return ft.ticks;
}

} // namespace

// Turns the two-character escapes \n, \r, \t and \" into single characters in one pass. Any other
// backslash stays as it is, including one at the very end. A doubled backslash is no escape: of
// \\n the first backslash is copied, then the second joins the n as a line break.
QString ReplaceTextEscapes(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\\' && i + 1 < text.size()) {
            const QChar next = text[i + 1];
            const QChar replaced = next == u'n'   ? QChar(u'\n')
                                   : next == u'r' ? QChar(u'\r')
                                   : next == u't' ? QChar(u'\t')
                                   : next == u'"' ? QChar(u'"')
                                                  : QChar();
            // The null character marks "no escape matched"; the backslash is then copied below and
            // the next character is looked at on its own.
            if (!replaced.isNull()) {
                out += replaced;
                // Skips the letter after the backslash, which would otherwise appear behind the
                // replacement.
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

QString CommsTimeoutText()
{
    return serverText(u"DeploymentCustomCommsTimeoutMsg", 8);
}

QString CommsTimeoutWarningText()
{
    return serverText(u"DeploymentCustomCommsTimeoutWarningMsg", 7);
}

// ---- 161 ----

CFDESettingsUpdate::CFDESettingsUpdate(QWidget* owner) : ui::Dialog(withModule<kSettingsTemplate>(), owner) {}

bool CFDESettingsUpdate::OnInitDialog()
{
    // Emptied at each start, so a dialog that is shown again and then cancelled does not hand back
    // the digest of an earlier OK.
    passwordDigest = SecureBuffer();
    setIcon(Icon, esIcon(kShieldIconId));
    setItemText(UserName, userName);
    if (auto* edit = control<QLineEdit>(Password))
        edit->setPlaceholderText(esString(57));
    // An empty password would send the digest of nothing as the user's.
    enableItem(ui::IDOK, false);
    setFocusTo(Password);
    return true;
}

void CFDESettingsUpdate::OnCommand(int id, ui::Notification code)
{
    if (id == Password && code == ui::Notification::Changed) {
        auto* edit = control<QLineEdit>(Password);
        enableItem(ui::IDOK, edit != nullptr && !edit->text().isEmpty());
    }
    ui::Dialog::OnCommand(id, code);
}

void CFDESettingsUpdate::OnOK()
{
    SecureBuffer password = takeSecretText(Password);
    // Checked here as well as in OnCommand, so that no digest is made of an empty entry even if OK
    // arrives another way.
    if (password.empty()) {
        enableItem(ui::IDOK, false);
        return;
    }
    // The buffer needs its full size first, because Digest writes through the bare pointer. The
    // base class's OnOK comes last, so the digest is ready when the dialog ends.
    passwordDigest = SecureBuffer(CSHA1::kDigestSize);
    CSHA1::Digest(password.data(), password.size(), passwordDigest.data());
    ui::Dialog::OnOK();
}

void CFDESettingsUpdate::OnDestroy()
{
    // Done on destruction so that the entry is wiped after Cancel too.
    wipeText(Password);
}

// ---- 162 ----

CSafeStartWarning::CSafeStartWarning(QWidget* owner) : ui::Dialog(withModule<kSafeStartTemplate>(), owner) {}

bool CSafeStartWarning::OnInitDialog()
{
    // The count is shown before it is lowered: ticks one to five show 5, 4, 3, 2 and 1, and the
    // sixth, about six seconds after opening, unlocks the buttons.
    secondsLeft = 5;
    std::uint32_t icon = ui::IDI_QUESTION;
    // When the client cannot restart the machine, the user is told to do it. Postpone then reads
    // "OK" but still ends the dialog with kPostponeResult.
    if (!restartPossible) {
        showItem(RestartYourself, true);
        showItem(Advice, false);
        icon = ui::IDI_WARNING;
        setItemText(Postpone, esString(56));
    }
    setIcon(Icon, ui::systemIcon(icon));
    // Blank until the first tick, which replaces the template's sample text.
    setItemText(Wait, QString());
    SetTimer(kCountdownTimer, 1000);
    return true;
}

void CSafeStartWarning::OnTimer(int id)
{
    if (id != kCountdownTimer)
        return;
    if (secondsLeft > 0) {
        setItemText(Wait, ui::formatText(esString(55), {static_cast<unsigned>(secondsLeft)}));
        --secondsLeft;
        return;
    }
    KillTimer(kCountdownTimer);
    showItem(Wait, false);
    // Restart stays locked for good when no restart is possible; Postpone is then the only button
    // that opens.
    enableItem(Restart, restartPossible);
    enableItem(Postpone, true);
}

void CSafeStartWarning::OnCommand(int id, ui::Notification code)
{
    // The enabled state is tested again so that a click notification during the countdown cannot
    // end the dialog.
    if (code == ui::Notification::Clicked && id == Restart && isItemEnabled(Restart)) {
        EndDialog(kRestartResult);
        return;
    }
    if (code == ui::Notification::Clicked && id == Postpone && isItemEnabled(Postpone)) {
        EndDialog(kPostponeResult);
        return;
    }
    ui::Dialog::OnCommand(id, code);
}

// ---- 142 ----

CMDKWarnDlg::CMDKWarnDlg(QWidget* owner) : ui::Dialog(withModule<kWarnTemplate>(), owner)
{
    // The clock, the deadline and the storing call are held as function members with their
    // defaults set here; OnInitDialog and OnOK reach them only through these.
    now = fileTimeNow;
    readDeadline = [] { return ReadCentralCtrlQword(u"CommsTimeout"); };
    setTimeStamp = [](std::uint64_t deadline, std::uint64_t next) {
        return ZXPCOMM_CORE_SetAdminClientTimeStamp(deadline, next);
    };
}

bool CMDKWarnDlg::OnInitDialog()
{
    m_nextWarning = 0;
    setCaption(esString(kAppTitle));
    setIcon(Icon, esIcon(kTrayIconId));
    setItemText(Text, warningText.isEmpty() ? CommsTimeoutWarningText() : warningText);
    // Hour and minute are padded to two digits, as in 09:05; the day comes before the month and
    // neither is padded.
    setItemText(Expiry, QString::asprintf("%02d:%02d on %d/%d/%d", expiry.wHour, expiry.wMinute, expiry.wDay,
                                          expiry.wMonth, expiry.wYear));
    resetContent(Choice);
    // Item data holds the minutes, and 0 marks this entry as no choice; OnCommand and OnOK both
    // rely on that.
    addString(Choice, QStringLiteral("Choose"), 0);
    bool anyChoice = false;
    const struct
    {
        const char* text;
        std::uint64_t minutes;
    } choices[] = {{"1 hour", 60}, {"4 hours", 240}, {"8 hours", 480}};
    for (const auto& c : choices) {
        // An interval is offered only if it ends no later than the deadline. With five hours left,
        // 1 hour and 4 hours appear and 8 hours does not; with under an hour left there is nothing
        // to offer.
        if (addMinutes(now(), c.minutes) <= readDeadline()) {
            addString(Choice, QString::fromLatin1(c.text), c.minutes);
            anyChoice = true;
        }
    }
    // With intervals on offer, OK waits for a real selection. Without them the box and its label
    // vanish and OK is open at once, since the user could not select anything to unlock it.
    if (anyChoice) {
        setCurSel(Choice, 0);
        setFocusTo(Choice);
        enableItem(ui::IDOK, false);
    } else {
        showItem(Choice, false);
        showItem(WarnLabel, false);
        enableItem(ui::IDOK, true);
    }
    return true;
}

void CMDKWarnDlg::OnCommand(int id, ui::Notification code)
{
    if (id == Choice && code == ui::Notification::SelectionChanged) {
        const int sel = curSel(Choice);
        enableItem(ui::IDOK, sel >= 0 && itemData(Choice, sel) != 0);
    }
    ui::Dialog::OnCommand(id, code);
}

void CMDKWarnDlg::OnOK()
{
    // Deadline and clock are read afresh, as time has passed since the list was built. If 4 hours
    // was offered with 4 h 5 min left and OK comes ten minutes later, the next warning is cut back
    // to the deadline.
    const std::uint64_t deadline = readDeadline();
    const std::uint64_t current = now();
    // A hidden box counts as no selection (-1), which keeps it apart from a visible box still on
    // "Choose": the first goes on with the deadline, the second returns and leaves the dialog
    // open.
    const int sel = isItemShown(Choice) ? curSel(Choice) : -1;
    const std::uint64_t minutes = sel >= 0 ? itemData(Choice, sel) : 0;
    if (sel >= 0 && minutes == 0)
        return;
    // No choice to make: the next warning is the deadline itself.
    const std::uint64_t next = minutes != 0 ? std::min(addMinutes(current, minutes), deadline) : deadline;
    m_nextWarning = next;
    // The result is ignored on purpose of closing: the dialog ends whether or not the time was
    // stored, and m_nextWarning holds the value either way.
    if (setTimeStamp)
        (void)setTimeStamp(deadline, next);
    ui::Dialog::OnOK();
}

// ---- 143 ----

CMDKDoneDlg::CMDKDoneDlg(QWidget* owner) : ui::Dialog(withModule<kDoneTemplate>(), owner) {}

bool CMDKDoneDlg::OnInitDialog()
{
    setCaption(esString(kAppTitle));
    setIcon(Icon, esIcon(kTrayIconId));
    // A text set by the owner wins over the registry text, which in turn wins over built-in text
    // 8.
    setItemText(Text, text.isEmpty() ? CommsTimeoutText() : text);
    return true;
}

} // namespace zxp::enterprise::dialogs
