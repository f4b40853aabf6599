/*
 * Runs the tray's two modal dialogs behind exported C functions that let no exception out. The
 * help desk dialog fills itself from a preset or from the library's query, and makes its link
 * clickable only after the address has been checked. The suspension dialog turns the key-file's
 * licence flags into a list of periods, and on OK asks for a login if the flags demand it, looks
 * up the context for the serial number and sends the chosen minutes to the service. Both take
 * their control layout from the constant templates, and the handlers rely on the ids used there.
 */
#include "frontend-api/dialogs/TrayDialogs.h"

#include "frontend-api/FeApiCodes.h"
#include "frontend-api/Library.h"
#include "frontend-api/ServiceClient.h"
#include "frontend-api/TokenCalls.h"
#include "frontend-api/dialogs/DialogExports.h"
#include "frontend-api/dialogs/DialogTexts.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "ui/QtText.h"
#include "ui/SystemLook.h"
#include "ui/resources/GraphicsAssets.h"

#include <QLabel>
#include <QPlainTextEdit>

namespace zxp::feapi::dialogs {

using namespace ui;
using namespace TrayId;

namespace {

// The link starts hidden and is shown by OnInitDialog only when there is an address.
constexpr Control kHelpControls[] = {
    {.id = HelpText,
     .kind = ControlKind::Edit,
     .rect = {7, 7, 246, 110},
     .flags = ControlFlag::MultiLine | ControlFlag::ReadOnly},
    {.id = HelpLink, .kind = ControlKind::Hyperlink, .rect = {7, 124, 180, 10}, .flags = ControlFlag::Hidden},
    {.id = IDCANCEL, .kind = ControlKind::DefaultButton, .text = u"&Close", .rect = {203, 122, 50, 14}},
};
// This caption stays in place when the configured title is empty.
constexpr DialogTemplate kHelpTemplate{
    .id = 1006, .caption = u"Help Desk", .size = {260, 143}, .controls = kHelpControls, .module = &kDialogTexts};

constexpr Control kSuspendControls[] = {
    {.id = SuspendIcon, .kind = ControlKind::Picture, .rect = {10, 10, 21, 20}},
    {.id = IDC_STATIC,
     .kind = ControlKind::Static,
     .text = u"Security policy currently protects you by blocking the ability to write unsecured data to "
             u"Removable Media.",
     .rect = {40, 10, 200, 18},
     .flags = ControlFlag::WordWrap},
    {.id = IDC_STATIC,
     .kind = ControlKind::Static,
     .text = u"You can suspend this protection for the period specified below.\n\nProtection can be re-enabled "
             u"in the Removable Media menu or by logging out of Zentrox+.",
     .rect = {40, 32, 200, 50},
     .flags = ControlFlag::WordWrap},
    {.id = IDC_STATIC, .kind = ControlKind::Static, .text = u"Suspend for:", .rect = {40, 90, 50, 8}},
    {.id = Periods, .kind = ControlKind::ComboBox, .rect = {92, 88, 100, 60}},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"&Suspend", .rect = {136, 110, 50, 14}},
    {.id = IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {190, 110, 50, 14}},
};
constexpr DialogTemplate kSuspendTemplate{
    .id = 1009, .caption = u"Zentrox+", .size = {248, 131}, .controls = kSuspendControls, .module = &kDialogTexts};

// Set while the help desk dialog runs its modal loop, so that a second call made meanwhile is
// turned away instead of opening another one.
bool g_helpDeskOpen = false;

QString text(std::uint32_t id)
{
    return qs(kDialogTexts.string(id));
}

} // namespace

// Works on a backslash followed by a letter, with no way to escape the backslash itself: C:\temp
// in the text would become "C:", a tab and "emp".
QString expandHelpDeskText(const QString& text)
{
    QString out = text;
    out.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
    out.replace(QStringLiteral("\\r"), QStringLiteral("\r"));
    out.replace(QStringLiteral("\\t"), QStringLiteral("\t"));
    return out;
}

HelpDeskDialog::HelpDeskDialog(QWidget* owner) : Dialog(kHelpTemplate, owner)
{
    openLink = [](const QString& address) { (void)platform::openAddress(u16(address)); };
}

bool HelpDeskDialog::OnInitDialog()
{
    setWindowIcon(QIcon(QPixmap::fromImage(res::GraphicsAssets::instance().iconImage(247, res::kSmallIconSize))));
    Content content;
    if (preset) {
        // A preset replaces the query completely, so no configured text is read.
        content = *preset;
    } else {
        // The sizes handed over match the buffers and include the terminator, which leaves 30,
        // 4096 and 100 characters of text. The buffers start zeroed and are read only up to the
        // first zero.
        std::u16string title(31, u'\0'), info(4097, u'\0'), url(101, u'\0');
        // Without the texts there is nothing to show, so a failed query ends the dialog as
        // cancelled.
        if (ZxpFEApi_QueryHelpdeskInfo(title.data(), 31, info.data(), 4097, url.data(), 101) != 0) {
            EndDialog(IDCANCEL);
            return true;
        }
        content = {QString::fromUtf16(title.c_str()), QString::fromUtf16(info.c_str()),
                   QString::fromUtf16(url.c_str())};
    }
    if (!content.title.isEmpty())
        setCaption(content.title);
    setItemText(HelpText, expandHelpDeskText(content.text));
    // A tab the help desk's text carries indents by a few characters, not by Qt's wide default.
    if (auto* edit = control<QPlainTextEdit>(HelpText))
        edit->setTabStopDistance(4 * edit->fontMetrics().horizontalAdvance(QLatin1Char(' ')));
    m_address = content.address;
    if (!m_address.isEmpty()) {
        setItemText(HelpLink, m_address);
        // The address is pushed from outside; only web and mail addresses become a live link.
        m_linkLive = platform::isOpenableAddress(platform::toUtf8Lossy(u16(m_address)));
        if (auto* link = control<QLabel>(HelpLink)) {
            if (m_linkLive) {
                link->setStyleSheet(QStringLiteral("QLabel { color: #0000FF; } a { color: #0000FF; }"));
            } else {
                // Plain text format makes the label show a refused address literally, with no
                // markup in it taken as a link.
                link->setTextFormat(Qt::PlainText);
                link->setText(m_address);
            }
        }
        showItem(HelpLink, true);
    }
    return true;
}

void HelpDeskDialog::OnCommand(int id, Notification code)
{
    // The live flag is tested again here, so a click on an address that was refused opens nothing.
    // An empty openLink is skipped because calling it would throw.
    if (id == HelpLink && code == Notification::Clicked && m_linkLive && openLink)
        openLink(m_address);
    Dialog::OnCommand(id, code);
}

SuspendPolicyDialog::SuspendPolicyDialog(std::uint32_t serial)
    : Dialog(kSuspendTemplate, nullptr),
      relogin([](QWidget* owner) { return ZxpFEApi_Login(toHandle(owner), 0, nullptr); }), m_serial(serial)
{}

bool SuspendPolicyDialog::OnInitDialog()
{
    setIcon(SuspendIcon, systemIcon(IDI_WARNING));
    std::uint32_t w1 = 0, w2 = 0, w3 = 0;
    std::uint32_t longest = 0;
    // On failure the longest period stays 0, which leaves the list empty and the Suspend button
    // disabled.
    if (tokenCalls().getKeyFileLicenceFlags(m_serial, &w1, &w2, &w3) == 0) {
        static constexpr std::uint32_t kLongest[] = {0, 10, 30, 60, 240, kUntilNextLogin, 0, 0};
        // The low three bits pick the longest period and bit 3 demands a login. With w2 = 0x0B the
        // index is 3, so 60 minutes is the limit, a login is needed, and the list offers 10, 30
        // and 60 minutes. Indexes 0, 6 and 7 allow no suspension. The mask also keeps the index
        // inside the eight entries.
        longest = kLongest[w2 & 7];
        m_relogin = (w2 & 8) != 0;
    }
    struct Period
    {
        std::uint32_t minutes;
        QString label;
    };
    const Period periods[] = {
        {10, QStringLiteral("10 ") + text(txt::Minutes)}, {30, QStringLiteral("30 ") + text(txt::Minutes)},
        {60, QStringLiteral("1 ") + text(txt::Hour)},     {240, QStringLiteral("4 ") + text(txt::Hours)},
        {kUntilNextLogin, text(txt::NextLogin)},
    };
    // kUntilNextLogin is the largest 32-bit value, so this one comparison offers it only when the
    // limit is that value itself, and then offers all the others as well.
    for (const Period& p : periods)
        if (longest != 0 && p.minutes <= longest)
            addString(Periods, p.label, p.minutes);
    // 30 minutes is preselected when it is on offer, otherwise the first entry. With a limit of 10
    // the only entry, at index 0, is taken; an empty list keeps CB_ERR.
    int selected = CB_ERR;
    for (int i = 0; i < count(Periods); ++i)
        if (itemData(Periods, i) == 30)
            selected = i;
    if (selected == CB_ERR && count(Periods) > 0)
        selected = 0;
    setCurSel(Periods, selected);
    updateSuspend();
    return true;
}

void SuspendPolicyDialog::updateSuspend()
{
    // With nothing chosen there is no period: the "no item" value would read as "until next login".
    enableItem(IDOK, curSel(Periods) != CB_ERR);
}

void SuspendPolicyDialog::OnCommand(int id, Notification code)
{
    if (id == Periods && code == Notification::SelectionChanged)
        updateSuspend();
    Dialog::OnCommand(id, code);
}

// The login comes before any call that changes the policy, so a refused one leaves through
// Dialog::OnOK with nothing suspended. After an attempt the Explorer refresh and the base call
// follow whether it worked or not; a failure is reported first.
void SuspendPolicyDialog::OnOK()
{
    const int selected = curSel(Periods);
    if (selected == CB_ERR)
        return;
    const auto minutes = static_cast<std::uint32_t>(itemData(Periods, selected));
    // An empty relogin counts as cancelled, so a missing login function cannot skip the demand.
    if (m_relogin && (relogin ? relogin(this) : code::Cancelled) != 0) {
        Dialog::OnOK();
        return;
    }
    std::uint64_t context = 0;
    std::uint32_t failure = tokenCalls().getContextForSerial(m_serial, &context);
    if (failure == 0) {
        const std::uint32_t status = serviceClient().tokenSuspendPolicy(context, minutes);
        // Only a status with the top bit set is a failure: 0x80000005 is reported, while
        // 0x00000001 passes as success.
        failure = (status & 0x80000000u) != 0 ? status : 0;
    }
    // The user has to know the protection is still on.
    if (failure != 0)
        ZxpFEApi_ZxpErr_DisplayErrorMsg(toHandle(this), failure, nullptr);
    (void)ZxpFEApi_ForceWindowsExplorerRefresh();
    Dialog::OnOK();
}

} // namespace zxp::feapi::dialogs

using namespace zxp::feapi;
using namespace zxp::feapi::dialogs;

extern "C" {

std::uint32_t ZxpFEApi_ShowHelpDeskInfo(WindowHandle owner)
{
    if (g_helpDeskOpen)
        return code::AlreadyOpen;
    try {
        Library::instance();
        g_helpDeskOpen = true;
        HelpDeskDialog dlg(zxp::ui::widgetFromHandle(owner));
        dlg.DoModal();
    } catch (...) {
    }
    // Placed after the catch so that the flag is cleared on both paths; otherwise one exception
    // would block the dialog for the rest of the process.
    g_helpDeskOpen = false;
    return 0;
}

// The result is 0 whether the user suspended the policy, cancelled or an exception was caught, so
// callers cannot learn the outcome from it. The dialog gets no owner.
std::uint32_t ZxpFEApi_AskSuspendRMEPolicy(WindowHandle /*unused*/, std::uint32_t serial)
{
    try {
        Library::instance();
        SuspendPolicyDialog dlg(serial);
        dlg.DoModal();
    } catch (...) {
    }
    return 0;
}

} // extern "C"
