/*
 * Lays out the updater's five windows and turns what the user does in them into simple signals.
 * Constant templates give the fixed layout; OnInitDialog then fills in what depends on versions,
 * notes or postpone times. The offer and install windows report a click as a number through their
 * choice callback and then end themselves. The checking and download windows can be hidden while
 * their work goes on, and the download window steers its worker through the pause and cancel flags
 * of a DownloadControl. Progress arrives through OnDownloadProgress, which must run on the GUI
 * thread.
 */
#include "updater/dialogs/UpdaterDialogs.h"

#include "ui/Prompts.h"
#include "updater/core/Strings.h"

#include <QFont>
#include <QPlainTextEdit>

#include <cstdio>

namespace zxp::updater {

namespace {

using ui::Control;
using ui::ControlKind;
namespace ControlFlag = ui::ControlFlag;

constexpr std::u16string_view kCaption = u"Zentrox+ Updater";

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

void boldHeadline(ui::Dialog& d, int id)
{
    // An id without a widget is passed over.
    if (QWidget* w = d.item(id)) {
        // A copy of the widget's own font, so that family and size stay and just the weight
        // changes.
        QFont f = w->font();
        f.setWeight(QFont::Bold);
        d.setItemFont(id, f);
    }
}

std::string printed(double value, const std::string& unit)
{
    // Two decimals, a space and the unit: 1.5 becomes 1.50 followed by the unit text.
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return std::string(text) + " " + unit;
}

// A rect is left, top, width, height in the same units as the template's size. The Hide button
// ends at 138 + 50 = 188 and 37 + 14 = 51, which leaves a margin of 7 inside 195 by 58. The other
// windows keep the same margin at the left and top.
constexpr Control kChecking[] = {
    {.id = CheckingDialog::Icon, .kind = ControlKind::Picture, .rect = {7, 7, 24, 24}},
    {.id = CheckingDialog::Text,
     .kind = ControlKind::Static,
     .text = u"Checking for update.",
     .rect = {40, 14, 148, 10}},
    {.id = CheckingDialog::Hide, .kind = ControlKind::DefaultButton, .text = u"Hide", .rect = {138, 37, 50, 14}},
};
constexpr ui::DialogTemplate kCheckingTemplate{
    .id = 134, .caption = kCaption, .size = {195, 58}, .controls = kChecking};

// OfferText and Notes have no text here because OnInitDialog sets them.
constexpr Control kOffer[] = {
    {.id = OfferDialog::Icon, .kind = ControlKind::Picture, .rect = {7, 7, 24, 24}},
    {.id = OfferDialog::Headline,
     .kind = ControlKind::Static,
     .text = u"A new version of Zentrox+ is available!",
     .rect = {40, 7, 299, 10}},
    {.id = OfferDialog::OfferText,
     .kind = ControlKind::Static,
     .rect = {40, 20, 299, 26},
     .flags = ControlFlag::WordWrap},
    {.id = OfferDialog::NotesLabel, .kind = ControlKind::Static, .text = u"Release Notes:", .rect = {40, 50, 299, 10}},
    {.id = OfferDialog::Notes,
     .kind = ControlKind::Edit,
     .rect = {40, 62, 299, 80},
     .flags = ControlFlag::MultiLine | ControlFlag::ReadOnly},
    {.id = OfferDialog::SkipVersion,
     .kind = ControlKind::Button,
     .text = u"&Skip This Version",
     .rect = {40, 151, 80, 14}},
    {.id = OfferDialog::RemindLater,
     .kind = ControlKind::Button,
     .text = u"&Remind Me Later",
     .rect = {193, 151, 70, 14}},
    {.id = OfferDialog::Download, .kind = ControlKind::DefaultButton, .text = u"&Download", .rect = {269, 151, 70, 14}},
};
constexpr ui::DialogTemplate kOfferTemplate{.id = 132, .caption = kCaption, .size = {346, 172}, .controls = kOffer};

// The bar starts hidden, since the total size is not known until the first progress report. Cancel
// has the standard id and no case in OnCommand, so the base class deals with it; the question to
// the user is in OnCancel.
constexpr Control kDownload[] = {
    {.id = DownloadDialog::Icon, .kind = ControlKind::Picture, .rect = {7, 7, 24, 24}},
    {.id = DownloadDialog::Headline, .kind = ControlKind::Static, .rect = {40, 7, 244, 10}},
    {.id = DownloadDialog::Bar, .kind = ControlKind::Progress, .rect = {40, 20, 210, 10}, .flags = ControlFlag::Hidden},
    {.id = DownloadDialog::Percent, .kind = ControlKind::Static, .rect = {254, 20, 30, 10}},
    {.id = DownloadDialog::Status,
     .kind = ControlKind::Static,
     .text = u"Connecting...",
     .rect = {40, 34, 244, 28},
     .flags = ControlFlag::WordWrap},
    {.id = DownloadDialog::Hide, .kind = ControlKind::DefaultButton, .text = u"&Hide", .rect = {180, 70, 50, 14}},
    {.id = ui::IDCANCEL, .kind = ControlKind::Button, .text = u"&Cancel", .rect = {234, 70, 50, 14}},
};
constexpr ui::DialogTemplate kDownloadTemplate{
    .id = 129, .caption = kCaption, .size = {291, 91}, .controls = kDownload};

// Install Now carries the standard OK id and is answered in OnOK, while Postpone and Skip are
// picked out in OnCommand. Postpone's place matters beyond the layout: Install Now moves there
// when there is nothing to postpone to.
constexpr Control kInstallNow[] = {
    {.id = InstallNowDialog::Icon, .kind = ControlKind::Picture, .rect = {7, 7, 24, 24}},
    {.id = InstallNowDialog::Headline, .kind = ControlKind::Static, .rect = {40, 7, 253, 10}},
    {.id = InstallNowDialog::Explanation,
     .kind = ControlKind::Static,
     .text = u"Updater needs to reboot as the system can't update important files and services while they are in "
             u"use.\n\nMake sure to save your files before clicking Install Now.",
     .rect = {40, 20, 253, 50},
     .flags = ControlFlag::WordWrap},
    {.id = InstallNowDialog::RemindLabel,
     .kind = ControlKind::Static,
     .text = u"Remind me in:",
     .rect = {7, 76, 60, 10}},
    {.id = InstallNowDialog::Minutes, .kind = ControlKind::ComboBox, .rect = {70, 74, 80, 60}},
    {.id = InstallNowDialog::Skip, .kind = ControlKind::Button, .text = u"&Skip", .rect = {7, 92, 50, 14}},
    {.id = ui::IDOK, .kind = ControlKind::DefaultButton, .text = u"&Install Now", .rect = {187, 92, 50, 14}},
    {.id = InstallNowDialog::Postpone, .kind = ControlKind::Button, .text = u"&Postpone", .rect = {243, 92, 50, 14}},
};
constexpr ui::DialogTemplate kInstallNowTemplate{
    .id = 130, .caption = kCaption, .size = {300, 111}, .controls = kInstallNow};

// No button at all: the window offers no choice and is taken down by its owner when the
// installation work returns.
constexpr Control kInstalling[] = {
    {.id = InstallingDialog::Icon, .kind = ControlKind::Picture, .rect = {7, 7, 24, 24}},
    {.id = InstallingDialog::Headline, .kind = ControlKind::Static, .rect = {40, 10, 210, 10}},
    {.id = InstallingDialog::Restart,
     .kind = ControlKind::Static,
     .text = u"Your system will restart shortly.",
     .rect = {40, 26, 210, 10}},
};
constexpr ui::DialogTemplate kInstallingTemplate{
    .id = 133, .caption = kCaption, .size = {257, 59}, .controls = kInstalling};

std::string versionText(const UpdaterVersion& v)
{
    // The short form, which leaves out a fourth number of zero.
    return FormatVersion(&v);
}

} // namespace

void DownloadProgressTexts(const DownloadProgress& p, std::string& percent, std::string& status)
{
    std::string size;
    // Up to and including 1024 the plain count is shown, without decimals.
    if (p.received <= 1024) {
        size = std::to_string(p.received) + " " + UpdaterString(161);
    } else {
        // The integer division drops the started kilobyte before the value is converted. Exactly
        // 1048576 bytes give 1024, which is not above 1024 and prints as 1024.00 with string 159;
        // 1049600 bytes give 1025 and print as 1.00 with string 157.
        const double kb = static_cast<double>(p.received / 1024);
        size = kb > 1024 ? printed(kb / 1024, UpdaterString(157)) : printed(kb, UpdaterString(159));
    }
    // Emptied first because not every path below sets them: once received has reached a known
    // total, both texts stay empty.
    percent.clear();
    status.clear();
    // A total of 0 means the size is unknown. There is then no percentage and no remaining time,
    // just the amount received.
    if (p.total != 0) {
        if (p.received < p.total) {
            percent = std::to_string(p.percent) + "%";
            if (p.estimateReady) {
                // The larger unit takes over above 999, not at 1024, so a rate of 1000 prints as
                // 0.98 with string 158.
                const std::string rate = p.rateKBps > 999 ? printed(p.rateKBps / 1024, UpdaterString(158))
                                                          : printed(p.rateKBps, UpdaterString(160));
                // Two lines: the remaining time, then the amount and the rate in brackets.
                status = FormatRemainingTime(p.seconds, p.minutes, p.hours, p.days) + " " + UpdaterString(153) +
                         ".\n(" + UpdaterString(155) + " " + size + " " + UpdaterString(154) + " " + rate + ")";
            } else {
                // The leading line break keeps the first line empty, so the amount is already on
                // the second line, where it stays once the estimate is ready.
                status = "\n(" + UpdaterString(155) + " " + size + ")";
            }
        }
    } else {
        status = "(\n" + size + " " + UpdaterString(156) + " ?]";
    }
}

CheckingDialog::CheckingDialog() : ui::Dialog(kCheckingTemplate) {}

void CheckingDialog::OnCommand(int id, ui::Notification code)
{
    // Hiding does not end the stage. The check goes on, its result still closes the dialog, and a
    // show request can bring the window back.
    if (id == Hide) {
        if (log != nullptr)
            log->line("!!!! - User Hid Checking for Updates Dialog");
        hide();
    } else
        ui::Dialog::OnCommand(id, code);
}

OfferDialog::OfferDialog(const UpdaterVersion& offered, const UpdaterVersion& installed, std::string notes)
    : ui::Dialog(kOfferTemplate), m_offered(offered), m_installed(installed), m_notes(std::move(notes))
{}

bool OfferDialog::OnInitDialog()
{
    boldHeadline(*this, Headline);
    boldHeadline(*this, NotesLabel);
    // The offered version fills the first place in the text and the installed one the second.
    setItemText(OfferText, q(FormatText(UpdaterString(163), {versionText(m_offered), versionText(m_installed)})));
    // The server's notes are shown as the text they are, never interpreted as markup.
    setItemText(Notes, q(m_notes));
    return true;
}

void OfferDialog::OnCommand(int id, ui::Notification code)
{
    // These numbers are a contract with QtUpdaterUi::offer, which casts them to its enum. 0 marks
    // an id that is no choice and goes to the base class, as do notifications other than a click.
    const int kind = id == SkipVersion ? 1 : id == RemindLater ? 2 : id == Download ? 3 : 0;
    if (kind == 0 || code != ui::Notification::Clicked)
        return ui::Dialog::OnCommand(id, code);
    // The callback comes before EndDialog, so whoever sets it may delete this dialog later but not
    // at once: the call below still needs the object.
    if (choice)
        choice(kind);
    // The same result for the three buttons; the difference travels in kind alone.
    EndDialog(ui::IDOK);
}

DownloadDialog::DownloadDialog(const UpdaterVersion& offered, DownloadControl& control)
    : ui::Dialog(kDownloadTemplate), m_offered(offered), m_control(control)
{}

bool DownloadDialog::OnInitDialog()
{
    boldHeadline(*this, Headline);
    setItemText(Headline, q(FormatText(UpdaterString(137), {versionText(m_offered)})));
    return true;
}

void DownloadDialog::OnCommand(int id, ui::Notification code)
{
    // As in the checking window, the work goes on behind the hidden dialog.
    if (id == Hide) {
        if (log != nullptr)
            log->line("!!!! - User Hid Download Progress Dialog");
        hide();
    } else
        ui::Dialog::OnCommand(id, code);
}

void DownloadDialog::OnCancel()
{
    // The download waits while the question is up.
    m_control.pause = 1;
    // A confirmCancel that is set replaces the message box, so the question can be answered
    // without a window.
    const bool yes = confirmCancel ? confirmCancel()
                                   : ui::PromptService::messageBox(this, q(UpdaterString(142)), q(UpdaterString(135)),
                                                                   ui::MB_OKCANCEL | ui::MB_ICONQUESTION) == ui::IDOK;
    if (yes) {
        // Remembered apart from the control's flag: the stage reads it through cancelled() to tell
        // a cancelled download from a failed one.
        m_cancelled = true;
        // Must be set before the pause is lifted below, or the download could carry on for a
        // moment as if the user had declined.
        m_control.cancel = 1;
        if (log != nullptr)
            log->line("!!!! - User Cancelled Download");
        // Hidden rather than ended, because the worker may still be running; the stage destroys
        // the dialog once it has stopped.
        hide();
    }
    // Lifted for both answers. A cancelled download has to be let go as well, so that it can
    // notice the cancel flag and end.
    m_control.pause = 0;
}

void DownloadDialog::OnDownloadProgress(const DownloadProgress& p)
{
    // 0x7FFFFFFF is the largest value an int holds, and the bar takes its range as int. Up to
    // there the bar counts bytes, with received capped at the total so that the position stays in
    // range.
    if (p.total != 0 && p.total <= 0x7FFFFFFF) {
        showItem(Bar, true);
        setProgressRange(Bar, 0, static_cast<int>(p.total));
        setProgressPos(Bar, static_cast<int>(std::min(p.received, p.total)));
    } else if (p.total != 0) {
        // Larger than the bar counts: in thousandths.
        showItem(Bar, true);
        setProgressRange(Bar, 0, 1000);
        // Multiplied before dividing, as the integer division would otherwise give 0 until the
        // end. With 1 GiB of 3 GiB received the position is 333.
        setProgressPos(Bar, static_cast<int>(p.received * 1000 / p.total));
    } else {
        // Without a total there is nothing to measure against, so a bar shown earlier is hidden
        // again.
        showItem(Bar, false);
    }
    std::string percent, status;
    DownloadProgressTexts(p, percent, status);
    setItemText(Percent, q(percent));
    setItemText(Status, q(status));
}

InstallNowDialog::InstallNowDialog(const UpdaterVersion& version, std::vector<std::uint32_t> postpone, bool showSkip)
    : ui::Dialog(kInstallNowTemplate), m_version(version), m_postpone(std::move(postpone)), m_showSkip(showSkip)
{}

bool InstallNowDialog::OnInitDialog()
{
    boldHeadline(*this, Headline);
    setItemText(Headline, q(FormatText(UpdaterString(168), {versionText(m_version)})));
    showItem(Skip, m_showSkip);
    for (const std::uint32_t minutes : m_postpone) {
        // 60 minutes have a text of their own and 240 are worded as 4 of string 147. Other values
        // are given in minutes: 15 becomes 15 and string 149.
        const std::string text = minutes == 60    ? UpdaterString(146)
                                 : minutes == 240 ? "4 " + UpdaterString(147)
                                                  : std::to_string(minutes) + " " + UpdaterString(149);
        // The minutes are stored with the entry, so the choice is read back without parsing its
        // text. Selecting each entry as it is added leaves the last one selected: for 10, 60, 240
        // that is 240.
        setCurSel(Minutes, addString(Minutes, q(text), minutes));
    }
    if (m_postpone.empty()) {
        // Install Now is the only way out, in Postpone's place.
        if (QWidget* install = item(ui::IDOK); install && item(Postpone))
            install->setGeometry(item(Postpone)->geometry());
        showItem(Postpone, false);
        showItem(Minutes, false);
        showItem(RemindLabel, false);
    }
    return true;
}

void InstallNowDialog::OnOK()
{
    // Kind 3 is Install Now; the 0 is a filler, as minutes belong to a postponement.
    if (choice)
        choice(3, 0);
    EndDialog(ui::IDOK);
}

void InstallNowDialog::OnCommand(int id, ui::Notification code)
{
    if (code == ui::Notification::Clicked && id == Postpone) {
        // Negative when nothing is selected, which is reported as 0 minutes.
        const int sel = curSel(Minutes);
        const auto minutes = sel >= 0 ? static_cast<std::uint32_t>(itemData(Minutes, sel)) : 0u;
        // As in the offer window, the callback runs first and must leave the object alive for
        // EndDialog.
        if (choice)
            choice(1, minutes);
        EndDialog(Postpone);
        return;
    }
    if (code == ui::Notification::Clicked && id == Skip) {
        if (choice)
            choice(2, 0);
        EndDialog(Skip);
        return;
    }
    // Install Now and other notifications, such as a changed selection in the list, are left to
    // the base class.
    ui::Dialog::OnCommand(id, code);
}

InstallingDialog::InstallingDialog(const UpdaterVersion& version) : ui::Dialog(kInstallingTemplate), m_version(version)
{}

bool InstallingDialog::OnInitDialog()
{
    boldHeadline(*this, Headline);
    // Joined by hand rather than through FormatText: string 174, then for example v4.1.10.
    setItemText(Headline, q(UpdaterString(174) + " v" + versionText(m_version)));
    return true;
}

} // namespace zxp::updater
