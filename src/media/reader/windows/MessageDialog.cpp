/*
 * Builds the reader's message windows from fixed templates and a flag word. A caller goes through
 * ShowMessage or ShowMessageEx, or sets up a MessageDialog itself; caption, text and flags are
 * stored first, and OnInitDialog then turns them into title, alignment and buttons. Because of
 * that order, Prepare and SetLink have to come before the window is built. ProgressMessage stores
 * its text the same way, but its window stays until Close takes it down.
 */
#include "media/reader/windows/MessageDialog.h"

#include <QFontMetrics>
#include <QPushButton>

#include "formats/reader/DiagnosticLog.h"
#include "media/reader/windows/ReaderTexts.h"
#include "platform/process/Process.h"

namespace zxp::roam {

using ui::IDCANCEL;
using ui::IDOK;

namespace {

using ui::Control;
using ui::ControlKind;
namespace flag = ui::ControlFlag;

constexpr int kTitle = 1008;
constexpr int kMessage = 1001;
constexpr int kLink = 1019;

constexpr Control kMessageControls[] = {
    {.id = kTitle, .kind = ControlKind::Static, .rect = {10, 8, 230, 12}},
    {.id = kMessage, .kind = ControlKind::Static, .rect = {10, 26, 230, 62}, .flags = flag::WordWrap},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {190, 96, 50, 14}},
    {.id = IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {136, 96, 50, 14}},
};
constexpr ui::DialogTemplate kMessageTemplate{
    .id = 151, .size = {250, 118}, .controls = kMessageControls, .style = ui::DialogStyle::Popup};

// The message is 6 units shorter than in kMessageControls (56 instead of 62), so it ends at 82,
// where the link starts; the link ends at 92, above the buttons at 96.
constexpr Control kLinkControls[] = {
    {.id = kTitle, .kind = ControlKind::Static, .rect = {10, 8, 230, 12}},
    {.id = kMessage, .kind = ControlKind::Static, .rect = {10, 26, 230, 56}, .flags = flag::WordWrap},
    {.id = kLink, .kind = ControlKind::Hyperlink, .rect = {10, 82, 230, 10}},
    {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"OK", .rect = {190, 96, 50, 14}},
    {.id = IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel", .rect = {136, 96, 50, 14}},
};
constexpr ui::DialogTemplate kLinkTemplate{
    .id = 156, .size = {250, 118}, .controls = kLinkControls, .style = ui::DialogStyle::Popup};

constexpr Control kProgressControls[] = {
    {.id = kMessage, .kind = ControlKind::Static, .rect = {8, 14, 184, 14}, .flags = flag::Centre},
};
constexpr ui::DialogTemplate kProgressTemplate{.id = 140,
                                               .size = {200, 42},
                                               .controls = kProgressControls,
                                               .style = ui::DialogStyle::Popup | ui::DialogStyle::Topmost};

} // namespace

// kLaterRestart is tested first and wins over kYesNo; both show Cancel without needing
// kKeepCancel. kQuestion (0x5103) contains 0x4000 and gives {151, 152, true}; kPlain (0x103) has
// none of the three bits and gives {0, 0, false}, a lone OK.
MessageButtons ButtonsFor(std::uint32_t flags)
{
    if (flags & msg::kLaterRestart)
        return {156, 155, true};
    if (flags & msg::kYesNo)
        return {151, 152, true};
    return {0, 0, (flags & msg::kKeepCancel) != 0};
}

// Centre wins over right, and left remains when neither bit is set; the vertical half is chosen
// separately. kError (0x1103) carries 0x0100 but neither 0x0004 nor 0x0010, so its title is
// left-aligned and vertically centred.
Qt::Alignment TitleAlignment(std::uint32_t flags)
{
    Qt::Alignment alignment = (flags & msg::kTitleCentre)  ? Qt::AlignHCenter
                              : (flags & msg::kTitleRight) ? Qt::AlignRight
                                                           : Qt::AlignLeft;
    return alignment | ((flags & msg::kTitleVCentre) ? Qt::AlignVCenter : Qt::AlignTop);
}

// The same scheme on the text's own bits. kError sets none of them, so its message starts at the
// top left.
Qt::Alignment TextAlignment(std::uint32_t flags)
{
    Qt::Alignment alignment = (flags & msg::kTextCentre)  ? Qt::AlignHCenter
                              : (flags & msg::kTextRight) ? Qt::AlignRight
                                                          : Qt::AlignLeft;
    return alignment | ((flags & msg::kTextVCentre) ? Qt::AlignVCenter : Qt::AlignTop);
}

QString MessageLogLine(const QString& text)
{
    QString line = text;
    // "A\nB" becomes "A : B"; an empty line between the two gives "A :  : B".
    line.replace(QLatin1Char('\n'), QStringLiteral(" : "));
    return line;
}

MessageDialog::MessageDialog(bool withLink, QWidget* owner)
    : ThemedDialog(withLink ? kLinkTemplate : kMessageTemplate, owner), m_withLink(withLink)
{}

void MessageDialog::Prepare(const QString& caption, const QString& text, std::uint32_t flags)
{
    // The brand title replaces any caption instead of only filling in for an empty one, so
    // ShowMessage can pass {}.
    m_caption = (flags & msg::kBrandCaption) ? QString::fromUtf16(brand::kWindowTitle) : caption;
    m_text = text;
    m_flags = flags;
}

int MessageDialog::Run(const QString& caption, const QString& text, std::uint32_t flags)
{
    Prepare(caption, text, flags);
    return DoModal();
}

bool MessageDialog::OnInitDialog()
{
    ThemedDialog::OnInitDialog();
    SetTitle(m_caption, kTitle);
    SetControlFont(1, kTitle);
    SetControlFont(0, IDOK);
    SetControlFont(0, IDCANCEL);
    setItemText(kMessage, m_text);
    SetStaticAlignment(kTitle, TitleAlignment(m_flags));
    SetStaticAlignment(kMessage, TextAlignment(m_flags));
    const MessageButtons buttons = ButtonsFor(m_flags);
    // Id 0 leaves the template's own word standing. The texts have to be set before the width
    // check below, which measures the word on the button.
    if (buttons.okText != 0)
        setItemText(IDOK, ReaderString(buttons.okText));
    if (buttons.cancelText != 0)
        setItemText(IDCANCEL, ReaderString(buttons.cancelText));
    showItem(IDCANCEL, buttons.cancelShown);
    if (m_flags & msg::kLaterRestart) {
        // A long word for "Restart" widens its button to the left; Cancel moves along.
        auto* ok = control<QPushButton>(IDOK);
        auto* cancel = control<QPushButton>(IDCANCEL);
        // The word's width plus 28 pixels of room. With a button of 75 pixels and a word of 60,
        // wanted is 88 and grow is 13: OK starts 13 further left and is 13 wider, so its right
        // edge stays put, and Cancel moves by the same 13 to keep the gap.
        const int wanted = QFontMetrics(NormalFont()).horizontalAdvance(ok->text()) + 8 + 20;
        if (ok->width() < wanted) {
            const int grow = wanted - ok->width();
            ok->setGeometry(ok->x() - grow, ok->y(), wanted, ok->height());
            cancel->move(cancel->x() - grow, cancel->y());
        }
    }
    if (m_flags & msg::kTopmost)
        setTopmost(true);
    // kLink exists only in kLinkTemplate, so the plain form must not touch it.
    if (m_withLink)
        setItemText(kLink, m_linkText);
    return true;
}

void MessageDialog::OnCommand(int id, ui::Notification code)
{
    // With an empty target the click goes on to the base class like other commands. The address is
    // a view over m_linkTarget's own UTF-16 data, its length counted in code units.
    if (id == kLink && code == ui::Notification::Clicked && !m_linkTarget.isEmpty()) {
        (void)platform::openAddress(std::u16string_view(reinterpret_cast<const char16_t*>(m_linkTarget.utf16()),
                                                        static_cast<std::size_t>(m_linkTarget.size())));
        return;
    }
    ThemedDialog::OnCommand(id, code);
}

int ShowMessageEx(const QString& caption, const QString& text, std::uint32_t flags, QWidget* owner)
{
    // Logged before the window runs, so the entry is there while the user has yet to answer. The
    // text is an argument to "%s", so a percent sign in it is not taken for a format.
    AppLog().Log("%s\n", MessageLogLine(text).toUtf8().constData());
    MessageDialog dialog(false, owner);
    return dialog.Run(caption, text, flags);
}

int ShowMessage(const QString& text, std::uint32_t flags, QWidget* owner)
{
    return ShowMessageEx({}, text, flags | msg::kBrandCaption, owner);
}

ProgressMessage::ProgressMessage(QWidget* owner) : ThemedDialog(kProgressTemplate, owner)
{
    // "Encrypted Drive Removed" is shown because the drive went: it stays up.
    SetCloseOnDriveGone(false);
}

void ProgressMessage::Show(const QString& text)
{
    // Stored before Create, because OnInitDialog reads m_text to fill the control.
    m_text = text;
    Create(true);
}

void ProgressMessage::Close()
{
    // Without a window there is nothing to end, so Close may come without a Show before it.
    if (!windowExists())
        return;
    EndThemed(IDOK);
    DestroyWindow();
}

bool ProgressMessage::OnInitDialog()
{
    ThemedDialog::OnInitDialog();
    SetDragByBody(false);
    SetControlFont(1, kMessage);
    setItemText(kMessage, m_text);
    return true;
}

} // namespace zxp::roam
