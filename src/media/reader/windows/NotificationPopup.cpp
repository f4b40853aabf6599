/*
 * Shows one notice at a time, sliding it in beside the panel and out again when its time is up.
 * ShowNotification decides whether a notice is new, an update or a repeat, places the window and
 * starts the timer; OnTimer slides it out, while a left click or OnCancel hides it at once through
 * HideNotification. m_place holds the resting position the slides work from, and m_command the
 * command a click would hand on.
 */
#include "media/reader/windows/NotificationPopup.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QScreen>

#include "media/reader/app/PopupPlacement.h"

namespace zxp::roam {

using ui::IDCANCEL;
using ui::IDOK;

namespace {

using ui::Control;
using ui::ControlKind;
namespace flag = ui::ControlFlag;

constexpr int kTitleId = 1008;
constexpr int kTextId = 1001;

constexpr Control kControls[] = {
    {.id = kTitleId, .kind = ControlKind::Static, .rect = {8, 6, 184, 12}},
    {.id = kTextId, .kind = ControlKind::Static, .rect = {8, 22, 184, 50}, .flags = flag::WordWrap},
};
constexpr ui::DialogTemplate kTemplate{
    .id = 147, .size = {200, 80}, .controls = kControls, .style = ui::DialogStyle::Popup | ui::DialogStyle::Topmost};

ScreenRect toScreenRect(const QRect& r)
{
    return {r.x(), r.y(), r.width(), r.height()};
}

} // namespace

QString NotificationText(const QString& text, const QFontMetrics& metrics, int width)
{
    // "C:/a/b& is full" gives the path, elided if it is too wide, followed by " is full"; the '&'
    // itself is dropped. The width limits the path alone, so the joined text can be longer and
    // relies on the control's word wrap.
    const auto parts = text.split(QLatin1Char('&'));
    if (parts.size() < 2)
        return text;
    return metrics.elidedText(parts[0], Qt::ElideMiddle, width) + parts[1];
}

NotificationPopup::NotificationPopup(std::function<void(std::uint32_t)> onCommand)
    : ThemedDialog(kTemplate, nullptr), m_onCommand(std::move(onCommand))
{
    setWindowFlag(Qt::Tool, true);
}

bool NotificationPopup::OnInitDialog()
{
    // The fade is off because slide does the showing and hiding.
    SetFade(false, false);
    SetStayHidden(true);
    SetDragByBody(false);
    SetCloseOnDriveGone(false);
    ThemedDialog::OnInitDialog();
    setWindowFlag(Qt::Tool, true);
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    SetTitle(m_title, kTitleId);
    SetControlFont(1, kTitleId);
    return true;
}

void NotificationPopup::PlaceNotification()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    // The available area leaves out what panels reserve, so comparing it with the full screen
    // geometry tells which edge the panel is on.
    const ScreenRect work = toScreenRect(screen->availableGeometry());
    const PanelEdge edge = FindPanelEdge(toScreenRect(screen->geometry()), work);
    // The roam:: is needed: inside the class the plain name finds this method, which hides the
    // free function.
    const NotificationPlacement place = roam::PlaceNotification(work, width(), height(), edge);
    move(place.position.x, place.position.y);
    m_showFlags = place.showFlags;
    m_hideFlags = place.hideFlags;
}

QPoint NotificationPopup::slideOffset(std::uint32_t flags) const
{
    // Where the window starts a slide in, or ends a slide out, relative to its place.
    if (flags & kSlideLeftToRight)
        return {-width(), 0};
    if (flags & kSlideRightToLeft)
        return {width(), 0};
    if (flags & kSlideTopToBottom)
        return {0, -height()};
    if (flags & kSlideBottomToTop)
        return {0, height()};
    // No slide flag means no offset, so start and end of the slide coincide.
    return {};
}

void NotificationPopup::slide(bool in)
{
    // A stopped animation does not emit finished, so an interrupted slide out no longer hides the
    // window afterwards.
    if (m_slide)
        m_slide->stop();
    if (!ReaderFadeAvailable()) {
        setVisible(in);
        return;
    }
    // The sign flips with the direction. At x 1700 and 200 wide, a right-to-left slide in has
    // offset +200 and runs from 1900 to 1700; a left-to-right slide out has offset -200 and runs
    // from 1700 to 1900.
    const QPoint place = m_place;
    // A slide in comes from the panel's side; a slide out goes back towards it.
    const QPoint outside = place - slideOffset(in ? m_showFlags : m_hideFlags) * (in ? -1 : 1);
    m_slide = std::make_unique<QPropertyAnimation>(this, "pos");
    m_slide->setDuration(kSlideMs);
    m_slide->setStartValue(in ? outside : place);
    m_slide->setEndValue(in ? place : outside);
    // After hiding, the window goes back to its resting place, since the slide left it outside.
    if (!in)
        QObject::connect(m_slide.get(), &QPropertyAnimation::finished, this, [this, place] {
            hide();
            move(place);
        });
    if (in)
        show();
    m_slide->start();
}

void NotificationPopup::ShowNotification(const QString& title, const QString& text, std::uint32_t command)
{
    if (!windowExists())
        Create(false);
    KillTimer(kNotificationTimer);
    auto* textControl = item(kTextId);
    const QString shown = NotificationText(text, QFontMetrics(textControl->font()), textControl->width());
    // A visible notice with the same command below 10 gets its new text in place, without another
    // slide. An identical notice changes nothing on screen and only has its time restarted.
    const bool refresh = isVisible() && command < 10 && command == m_command;
    const bool same = isVisible() && title == m_title && shown == m_text;
    if (isVisible() && !refresh && !same)
        hide();
    if (!same) {
        PlaceNotification();
        // Taken before the slide starts, because from then on pos() is a point along the way.
        m_place = pos();
        m_title = title;
        m_text = shown;
        m_command = command;
        SetTitle(title, kTitleId);
        setItemText(kTextId, shown);
        if (refresh)
            update();
        else
            slide(true);
        raise();
    }
    SetTimer(kNotificationTimer, kNotificationMs);
}

void NotificationPopup::HideNotification()
{
    KillTimer(kNotificationTimer);
    if (m_slide)
        m_slide->stop();
    // A click can come in the middle of a slide; the window is put back first. A null m_place
    // means that nothing was placed yet.
    if (isVisible() && m_place != QPoint())
        move(m_place);
    hide();
    m_command = 0;
}

void NotificationPopup::OnTimer(int id)
{
    ThemedDialog::OnTimer(id);
    if (id == kNotificationTimer) {
        KillTimer(kNotificationTimer);
        // Cleared before the slide out, so a click on the leaving popup only hides it.
        m_command = 0;
        slide(false);
    }
}

void NotificationPopup::mouseReleaseEvent(QMouseEvent* event)
{
    // Copied first, because HideNotification sets m_command to 0. A click on a notice with 32774
    // passes that on; 0, 1 and 10 only hide the popup.
    const std::uint32_t command = m_command;
    if (event->button() == Qt::LeftButton) {
        HideNotification();
        if (command > 10 && m_onCommand)
            m_onCommand(command);
    }
    ThemedDialog::mouseReleaseEvent(event);
}

} // namespace zxp::roam
