#include "media/reader/controls/StaticFader.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace zxp::roam {

namespace {

std::chrono::milliseconds steadyNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

} // namespace

StaticFader::StaticFader(QWidget* parent) : QWidget(parent), m_clock(steadyNow)
{
    m_timer.setInterval(10);
    connect(&m_timer, &QTimer::timeout, this, &StaticFader::Tick);
}

void StaticFader::SetFadeColours(QColor start, QColor target)
{
    m_start = start;
    m_target = target;
}

void StaticFader::SetFadeText(const QString& text)
{
    m_text = text;
}

void StaticFader::Fade(const QString& text, unsigned duration, bool fadeIn, bool hideWhenFaded)
{
    m_text = text;
    m_duration = duration;
    m_fadeIn = fadeIn;
    m_hideWhenFaded = hideWhenFaded;
    m_startTime = m_clock();
    if (fadeIn && hideWhenFaded)
        show();
    m_timer.start();
}

void StaticFader::Fade(bool fadeIn, unsigned duration, bool hideWhenFaded)
{
    Fade(m_text.isEmpty() ? windowTitle() : m_text, duration, fadeIn, hideWhenFaded);
}

QColor StaticFader::ColourAt(QColor start, QColor target, unsigned ticks, unsigned duration, bool fadeIn)
{
    if (fadeIn ? ticks >= duration : ticks >= 100)
        return fadeIn ? target : start;
    const double t = fadeIn ? ticks : 100 - ticks;
    // A zero duration is reached at once; a fade-out shorter than a second would start beyond the
    // target, so each channel is held to its range instead of wrapping round.
    const double span = std::max(duration, 1u);
    auto channel = [&](int s, int g) {
        const double v = s - std::trunc(t * (s - g) / span);
        return static_cast<int>(std::clamp(v, 0.0, 255.0));
    };
    return QColor(channel(start.red(), target.red()), channel(start.green(), target.green()),
                  channel(start.blue(), target.blue()));
}

QColor StaticFader::CurrentColour() const
{
    const auto elapsed = m_clock() - m_startTime;
    const auto ticks = static_cast<unsigned>(std::clamp<long long>(elapsed.count() / 10, 0, 1000000));
    return ColourAt(m_start, m_target, ticks, m_duration, m_fadeIn);
}

void StaticFader::Tick()
{
    if (m_clock() - m_startTime > std::chrono::milliseconds(1000)) {
        m_timer.stop();
        if (!m_fadeIn && m_hideWhenFaded)
            hide();
    }
    update();
}

void StaticFader::paintEvent(QPaintEvent*)
{
    // While the parent is grabbed this control draws nothing, so the snapshot holds only what lies
    // beneath it.
    if (m_grabbing)
        return;
    // Painting the parent from inside a paint is refused, so the first paint shows the text over
    // what the parent drew this time and takes the snapshot right after it.
    if (m_snapshot.isNull() && !m_snapshotQueued && parentWidget() != nullptr) {
        m_snapshotQueued = true;
        QTimer::singleShot(0, this, [this] { TakeSnapshot(); });
    }
    QPainter painter(this);
    if (!m_snapshot.isNull())
        painter.drawPixmap(0, 0, m_snapshot);
    painter.setPen(CurrentColour());
    painter.setFont(font());
    painter.drawText(rect(), m_textFlags, m_text);
}

void StaticFader::TakeSnapshot()
{
    m_snapshotQueued = false;
    QWidget* parent = parentWidget();
    if (parent == nullptr || !m_snapshot.isNull())
        return;
    m_grabbing = true;
    m_snapshot = parent->grab(geometry().intersected(parent->rect()));
    m_grabbing = false;
    // With the background in hand, the fade's hundred repaints a second leave the parent alone.
    setAttribute(Qt::WA_OpaquePaintEvent, !m_snapshot.isNull());
    update();
}

void StaticFader::DropSnapshot()
{
    m_snapshot = QPixmap();
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void StaticFader::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    DropSnapshot();
}

void StaticFader::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    DropSnapshot();
}

} // namespace zxp::roam
