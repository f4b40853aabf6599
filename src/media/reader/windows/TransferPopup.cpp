/*
 * Shows the progress of one transfer in a small window that takes no focus and appears only when
 * its rule says so. Progress creates the window on demand, asks the rule while it is hidden and
 * then moves the bar; Close blends it out and destroys it. Both blends share m_fade, so a new one
 * first stops the one that is running.
 */
#include "media/reader/windows/TransferPopup.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>

#include "media/reader/app/PopupPlacement.h"
#include "media/reader/windows/ReaderTexts.h"

namespace zxp::roam {

namespace {

using ui::Control;
using ui::ControlKind;
namespace flag = ui::ControlFlag;

constexpr int kTitleId = 1008;
constexpr int kTextId = 1001;
constexpr int kBarId = 1011;

constexpr Control kControls[] = {
    {.id = kTitleId, .kind = ControlKind::Static, .rect = {8, 7, 133, 22}, .flags = flag::WordWrap},
    {.id = kTextId, .kind = ControlKind::Static, .rect = {9, 43, 131, 10}},
    {.id = kBarId, .kind = ControlKind::Placeholder, .rect = {9, 60, 131, 10}},
};
constexpr ui::DialogTemplate kTemplate{
    .id = 154, .size = {149, 77}, .controls = kControls, .style = ui::DialogStyle::Popup | ui::DialogStyle::Topmost};

ScreenRect toScreenRect(const QRect& r)
{
    return {r.x(), r.y(), r.width(), r.height()};
}

std::uint32_t steadyTick()
{
    // The cut to 32 bits makes the tick wrap after about 49.7 days.
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

void ZoneBar::SetPosition(int percent)
{
    // Out-of-range reports are clamped, so the painted part cannot be wider than the bar.
    m_percent = std::clamp(percent, 0, 100);
    update();
}

void ZoneBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), BrandColour(0x323232));
    // Integer division rounds down: a bar 131 pixels wide at 62 percent fills 81 of them.
    const int filled = width() * m_percent / 100;
    if (filled <= 0)
        return;
    // The zones belong to the whole bar; the filled part shows as much of them as it covers.
    QLinearGradient gradient(0, 0, width(), 0);
    gradient.setColorAt(0.0, BrandColour(brand::kBar[0]));
    gradient.setColorAt(0.4, BrandColour(brand::kBar[1]));
    gradient.setColorAt(1.0, BrandColour(brand::kBar[2]));
    painter.fillRect(QRect(0, 0, filled, height()), gradient);
}

TransferPopup::TransferPopup(std::uint32_t titleId, const QString& name, Clock clock)
    : ThemedDialog(kTemplate, nullptr), m_title(ReaderString(titleId)), m_name(name),
      m_clock(clock ? std::move(clock) : Clock(steadyTick))
{
    setWindowFlag(Qt::Tool, true);
    setAttribute(Qt::WA_ShowWithoutActivating, true);
}

bool TransferPopup::OnInitDialog()
{
    // These three come before the base call, which reads the fade flag for the starting opacity;
    // the queued OnPostInit then finds the window marked as hidden and leaves showing it to the
    // rule.
    SetFade(false, false);
    SetStayHidden(true);
    SetCloseOnDriveGone(false);
    ThemedDialog::OnInitDialog();
    SetTitle(m_title, kTitleId);
    SetControlFont(1, kTitleId);
    SetControlFont(0, kTextId);
    auto* text = control<QLabel>(kTextId);
    // The name is shortened with the font set two lines up; measured earlier, it would be cut for
    // the wrong font.
    text->setText(QFontMetrics(text->font()).elidedText(m_name, Qt::ElideRight, text->width()));
    m_bar = new ZoneBar(this);
    replaceControl(kBarId, m_bar);
    place();
    if (m_rule.ShowsAtOnce())
        fadeIn();
    return true;
}

void TransferPopup::fadeIn()
{
    if (m_fade)
        m_fade->stop();
    if (!ReaderFadeAvailable()) {
        show();
        return;
    }
    show();
    m_fade = std::make_unique<QPropertyAnimation>(this, "windowOpacity");
    m_fade->setDuration(kTransferFadeMs);
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(1.0);
    m_fade->start();
}

void TransferPopup::place()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    const ScreenRect work = toScreenRect(screen->availableGeometry());
    const PanelEdge edge = FindPanelEdge(toScreenRect(screen->geometry()), work);
    const ScreenPoint at = TransferPopupPosition(work, width(), height(), edge);
    move(at.x, at.y);
}

void TransferPopup::Progress(int percent)
{
    // OnInitDialog makes m_bar, so the window must exist before the bar is moved below.
    if (!windowExists())
        Create(false);
    // Once the popup is visible the rule is no longer asked. A negative percent becomes 0 before
    // the cast, which would otherwise turn it into a huge number.
    if (!isVisible() && m_rule.OnProgress(static_cast<std::uint32_t>(std::max(percent, 0)), m_clock()))
        fadeIn();
    m_bar->SetPosition(percent);
}

void TransferPopup::Close(std::function<void()> closed)
{
    // The caller's function is queued rather than called because this may run inside the
    // animation's finished signal, and an owner deleting the popup there would delete the
    // animation that is still emitting.
    const auto gone = [this, closed = std::move(closed)] {
        if (windowExists()) {
            hide();
            DestroyWindow();
        }
        if (closed)
            QMetaObject::invokeMethod(qApp, closed, Qt::QueuedConnection);
    };
    if (m_fade)
        m_fade->stop();
    if (!windowExists() || !isVisible() || !ReaderFadeAvailable()) {
        gone();
        return;
    }
    m_fade = std::make_unique<QPropertyAnimation>(this, "windowOpacity");
    m_fade->setDuration(kTransferFadeMs);
    // Starting from the present opacity keeps a close in the middle of the blend-in from jumping
    // to full strength first.
    m_fade->setStartValue(windowOpacity());
    m_fade->setEndValue(0.0);
    QObject::connect(m_fade.get(), &QPropertyAnimation::finished, this, gone);
    m_fade->start();
}

} // namespace zxp::roam
