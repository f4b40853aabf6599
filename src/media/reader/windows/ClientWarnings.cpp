/*
 * Shows one of two warnings about the WebDAV client and carries out the change the user asks for.
 * The kind given to the constructor picks the template, the texts and what change() does. The
 * dialog's result is either the dismiss command or kCommandChange, and the two start-up checks at
 * the end read it together with DontShowAgain() to decide what to store. The dialog itself writes
 * no warning setting.
 */
#include "media/reader/windows/ClientWarnings.h"

#include "media/reader/app/SizeText.h"
#include "media/reader/windows/MessageDialog.h"
#include "media/reader/windows/ReaderTexts.h"
#include "platform/process/Process.h"
#include "ui/QtText.h"

namespace zxp::roam {

namespace {

using ui::Control;
using ui::ControlKind;
using ui::IDCANCEL;
using ui::IDOK;
namespace flag = ui::ControlFlag;

constexpr int kMessage = 1001;
constexpr int kLink = 1019;
constexpr int kDetails = 1031;

// The operating system maker's articles these warnings point to.
constexpr char16_t kSizeArticle[] = u"https://support.microsoft.com/kb/900900";
constexpr char16_t kProxyArticle[] = u"https://support.microsoft.com/kb/2445570";

// Both templates use this one table, so a change of layout shows in both warnings. The English
// captions are replaced in OnInitDialog, except that of the check box when it is hidden.
constexpr Control kControls[] = {
    {.id = kMessage, .kind = ControlKind::Static, .rect = {26, 14, 291, 120}, .flags = flag::WordWrap},
    {.id = kDetails, .kind = ControlKind::Static, .text = u"For more details see", .rect = {27, 151, 158, 10}},
    {.id = kLink, .kind = ControlKind::Hyperlink, .rect = {183, 151, 143, 10}, .flags = flag::Right},
    {.id = kDontShowAgain, .kind = ControlKind::CheckBox, .text = u"Don't show again", .rect = {17, 171, 195, 10}},
    {.id = kCommandChange, .kind = ControlKind::Button, .text = u"Change", .rect = {218, 168, 50, 14}},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"Ignore", .rect = {281, 168, 50, 14}},
};
constexpr ui::DialogTemplate kSizeTemplate{
    .id = 155, .size = {346, 194}, .controls = kControls, .style = ui::DialogStyle::Popup};
constexpr ui::DialogTemplate kProxyTemplate{
    .id = 157, .size = {346, 194}, .controls = kControls, .style = ui::DialogStyle::Popup};

} // namespace

ClientWarningDialog::ClientWarningDialog(Kind kind, WebDavClientSettings& client, bool waitForChange,
                                         bool cancelCaption, bool hideCheckBox, QWidget* owner)
    : ThemedDialog(kind == Kind::SizeLimit ? kSizeTemplate : kProxyTemplate, owner), m_kind(kind), m_client(client),
      m_waitForChange(waitForChange), m_cancelCaption(cancelCaption), m_hideCheckBox(hideCheckBox)
{}

bool ClientWarningDialog::OnInitDialog()
{
    ThemedDialog::OnInitDialog();
    SetControlFont(0, IDOK);
    SetControlFont(0, kCommandChange);
    SetControlFont(0, kMessage);
    setItemText(IDOK, ReaderString(m_cancelCaption ? 150 : 153));
    setItemText(kCommandChange, ReaderString(154));
    // With the box hidden it can't be clicked, so DontShowAgain() stays false for such callers.
    if (m_hideCheckBox)
        showItem(kDontShowAgain, false);
    else
        setItemText(kDontShowAgain, ReaderString(159));
    setItemText(kDetails, ReaderString(158));
    if (m_kind == Kind::SizeLimit) {
        const QString limit = QString::fromStdString(FormatSize(m_client.FileSizeLimit()));
        setItemText(kMessage, ReaderFormat(125, {limit.toStdU16String()}));
        setItemText(kLink, QString::fromUtf16(kSizeArticle));
    } else {
        setItemText(kMessage, ReaderString(126));
        setItemText(kLink, QString::fromUtf16(kProxyArticle));
    }
    m_dontShowAgain = false;
    return true;
}

void ClientWarningDialog::OnCommand(int id, ui::Notification code)
{
    // Ticking the box disables Change and clearing it enables Change again, so the dialog can't
    // end with both a change and a wish not to be asked.
    if (id == kDontShowAgain && code == ui::Notification::Clicked) {
        m_dontShowAgain = isChecked(kDontShowAgain);
        enableItem(kCommandChange, !m_dontShowAgain);
        return;
    }
    if (id == kLink && code == ui::Notification::Clicked) {
        // The address is taken back from the control, so one branch serves both kinds of warning.
        const QString address = itemText(kLink);
        (void)platform::openAddress(ui::u16(address));
        return;
    }
    if (id == kCommandChange && code == ui::Notification::Clicked) {
        change();
        return;
    }
    ThemedDialog::OnCommand(id, code);
}

// Both buttons are disabled first so that neither can be pressed again while the change is under
// way. The proxy branch always ends the dialog; the size branch ends it only when StartSizeChange
// reports success.
void ClientWarningDialog::change()
{
    enableItem(kCommandChange, false);
    enableItem(IDOK, false);
    if (m_kind == Kind::Proxy) {
        m_client.SetProxyDetection(false);
        // This value becomes the result of DoModal, by which a caller tells a change from a
        // dismissal.
        EndThemed(kCommandChange);
        return;
    }
    if (m_client.CanChangeFileSizeLimit()) {
        if (m_client.StartSizeChange(m_waitForChange)) {
            EndThemed(kCommandChange);
            return;
        }
    } else {
        ShowMessage(ReaderString(127), msg::kPlain, this);
    }
    // Reached when the limit can't be changed or the change didn't start: the dialog stays open
    // and the user can try again or dismiss it.
    enableItem(kCommandChange, true);
    enableItem(IDOK, true);
}

bool CheckDiskLimitWarning(WebDavClientSettings& client, const WarningSettings& settings)
{
    // A value never stored reads as 1, so the due check gets 1 until the user opts out, which
    // stores 0.
    if (!SizeWarningDue(client, settings.read("ShowDiskLimitWarning", 1)))
        return true;
    ClientWarningDialog dialog(ClientWarningDialog::Kind::SizeLimit, client, true, false, false);
    const int result = dialog.DoModal();
    // The tick counts only when the dialog was dismissed with its OK button; any other way of
    // closing it leaves the setting alone.
    if (result == IDOK && dialog.DontShowAgain())
        settings.write("ShowDiskLimitWarning", 0);
    return result != kCommandChange;
}

// Unlike the size check this returns nothing: switching detection off is done within the dialog,
// and start-up goes on whatever the answer.
void CheckProxyWarning(WebDavClientSettings& client, const WarningSettings& settings)
{
    if (!ProxyWarningDue(client, settings.read("ShowIEAutoDetectWarning", 1)))
        return;
    ClientWarningDialog dialog(ClientWarningDialog::Kind::Proxy, client, false, false, false);
    if (dialog.DoModal() == IDOK && dialog.DontShowAgain())
        settings.write("ShowIEAutoDetectWarning", 0);
}

} // namespace zxp::roam
