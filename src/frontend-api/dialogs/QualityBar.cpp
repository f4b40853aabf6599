/*
 * Turns a value within a range into runs of solid colour and paints them over a widget. The value
 * becomes a pixel count, the count cuts a colour ramp computed for the full width, and the
 * resulting runs are drawn one after another. The same painting reaches another program's widget
 * through an event filter that answers its paint events. The C functions at the end wrap that
 * filter in a heap object: attaching creates it, detaching destroys it, and the calls between
 * change the state that the next paint reads.
 */
#include "frontend-api/dialogs/QualityBar.h"

#include "frontend-api/dialogs/DialogExports.h"
#include "ui/WindowHandle.h"

#include <QEvent>
#include <QPainter>

#include <algorithm>
#include <cstdlib>

namespace zxp::feapi::dialogs {

namespace {

constexpr QRgb kRamp[] = {qRgb(255, 0, 0), qRgb(255, 160, 0), qRgb(255, 255, 0), qRgb(0, 255, 0)};
// Two equal stops differ by nothing, so fillBand falls back to one step and the whole bar is a
// single run.
constexpr QRgb kFull[] = {qRgb(0, 255, 0), qRgb(0, 255, 0)};

// Adds only the part of [from, to) inside [start, end). Empty overlaps are dropped, so every run
// has a positive length.
void append(std::vector<GradientElement>& out, QRgb colour, int from, int to, int start, int end)
{
    const int a = std::max(from, start);
    const int b = std::min(to, end);
    if (b > a)
        out.push_back({colour, b - a});
}

// One band from `c1` to `c2` over [offset, offset + length), clipped to [start, end).
void fillBand(std::vector<GradientElement>& out, QRgb c1, QRgb c2, int offset, int length, int start, int end,
              int stepLimit)
{
    const int dr = qRed(c2) - qRed(c1), dg = qGreen(c2) - qGreen(c1), db = qBlue(c2) - qBlue(c1);
    const int largest = std::max({std::abs(dr), std::abs(dg), std::abs(db)});
    // One step per unit of the largest channel difference: red to orange differs by 160 in green,
    // so up to 160 steps. The minimum of 1 keeps equal colours from dividing by zero below.
    const int steps = std::max(1, std::min(stepLimit, largest));
    for (int k = 0; k < steps; ++k) {
        // Multiplied as long long because k * length can exceed an int. With more steps than
        // pixels some steps come out empty, and append drops them.
        const int from = offset + static_cast<int>(static_cast<long long>(k) * length / steps);
        const int to = k + 1 == steps ? offset + length
                                      : offset + static_cast<int>(static_cast<long long>(k + 1) * length / steps);
        if (to <= start)
            continue;
        // The colour is that of the step's start, so a band stops just short of c2: yellow to
        // green in 255 steps ends with red at 1, not 0.
        const QRgb colour = qRgb(qRed(c1) + dr * k / steps, qGreen(c1) + dg * k / steps, qBlue(c1) + db * k / steps);
        append(out, colour, from, to, start, end);
        if (to >= end)
            break;
    }
}

} // namespace

std::vector<GradientElement> gradientElements(std::span<const QRgb> stops, int extent, int start, int end,
                                              int stepLimit)
{
    std::vector<GradientElement> out;
    if (stops.empty() || extent <= 0 || end <= start)
        return out;
    if (stops.size() == 1) {
        append(out, stops[0], 0, extent, start, end);
        return out;
    }
    const int bands = static_cast<int>(stops.size()) - 1;
    const double share = 100.0 / bands;
    const int perBand = stepLimit == kUnlimitedSteps ? kUnlimitedSteps : std::max(1, stepLimit / bands);
    for (int i = 0; i < bands; ++i) {
        // Band edges are rounded down: three bands over 200 pixels run 0-66, 66-133 and 133-200.
        // The last one ends at extent itself, so rounding cannot lose a pixel.
        const int from = static_cast<int>(extent * (share * i) / 100.0);
        const int to = i + 1 == bands ? extent : static_cast<int>(extent * (share * (i + 1)) / 100.0);
        if (to > start)
            fillBand(out, stops[i], stops[i + 1], from, to - from, start, end, perBand);
        if (to >= end)
            break;
    }
    return out;
}

int qualityFilledWidth(int value, int minimum, int maximum, int innerWidth)
{
    // The difference is taken in long long since two ints can be too far apart for an int. Passing
    // this test also gives std::clamp the ordered bounds it requires.
    if (innerWidth <= 0 || static_cast<long long>(maximum) - minimum <= 0)
        return 0;
    const double v = std::clamp(value, minimum, maximum);
    return static_cast<int>((v - minimum) * innerWidth / (static_cast<double>(maximum) - minimum));
}

std::vector<GradientElement> qualityBarElements(int value, int minimum, int maximum, int innerWidth)
{
    const int filled = qualityFilledWidth(value, minimum, maximum, innerWidth);
    const bool full = maximum > minimum && value >= maximum;
    if (full)
        return gradientElements(kFull, innerWidth, 0, filled);
    // The ramp spans innerWidth and is merely cut at filled, so a half-full bar shows its left
    // half and is not squeezed into the space.
    return gradientElements(kRamp, innerWidth, 0, filled);
}

void paintQualityBar(QWidget* widget, const QualityState& state)
{
    QPainter p(widget);
    const QRect inner = widget->rect().adjusted(1, 1, -1, -1);
    if (inner.width() <= 0 || inner.height() <= 0)
        return;
    const int filled = qualityFilledWidth(state.value, state.minimum, state.maximum, inner.width());
    p.fillRect(QRect(inner.left() + filled, inner.top(), inner.width() - filled, inner.height()),
               widget->palette().color(QPalette::Button));
    // Runs carry no position. They start at 0 and leave no gaps, so adding up their lengths places
    // each one.
    int x = inner.left();
    for (const GradientElement& e : qualityBarElements(state.value, state.minimum, state.maximum, inner.width())) {
        p.fillRect(QRect(x, inner.top(), e.length, inner.height()), QColor(e.colour));
        x += e.length;
    }
}

AttachedQualityBar::AttachedQualityBar(QWidget* target) : m_target(target)
{
    target->installEventFilter(this);
    target->update();
}

AttachedQualityBar::~AttachedQualityBar()
{
    // The QPointer is null once the widget has been destroyed, so a bar may outlive its target.
    if (m_target) {
        m_target->removeEventFilter(this);
        m_target->update();
    }
}

bool AttachedQualityBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_target && event->type() == QEvent::Paint) {
        paintQualityBar(m_target, state);
        // Returning true keeps the event from the widget, which would otherwise paint its own
        // content over the bar.
        return true;
    }
    return false;
}

} // namespace zxp::feapi::dialogs

using zxp::feapi::dialogs::AttachedQualityBar;

struct ZxpQualityObject
{
    explicit ZxpQualityObject(QWidget* target) : bar(target) {}
    AttachedQualityBar bar;
};

extern "C" {

ZxpQualityHandle ZxpFEApi_PWQuality_Attach(WindowHandle control)
{
    QWidget* target = zxp::ui::widgetFromHandle(control);
    if (target == nullptr)
        return nullptr;
    // No C++ exception may cross the C interface, so a failed attach is reported as null.
    try {
        return new ZxpQualityObject(target);
    } catch (...) {
        return nullptr;
    }
}

void ZxpFEApi_PWQuality_Detach(ZxpQualityHandle control)
{
    delete control;
}

int ZxpFEApi_PWQuality_SetQuality(ZxpQualityHandle control, int value)
{
    if (control == nullptr)
        return 0;
    // Only the upper bound is applied here. A value below the minimum is stored and returned as
    // given, and is drawn as an empty bar.
    const int stored = control->bar.state.setQuality(value);
    if (QWidget* w = control->bar.target())
        w->update();
    return stored;
}

int ZxpFEApi_PWQuality_GetQuality(ZxpQualityHandle control)
{
    return control != nullptr ? control->bar.state.value : 0;
}

// Neither repaints nor adjusts the stored value: a value of 80 stays 80 under a new maximum of 50
// and is drawn as full at the next paint.
int ZxpFEApi_PWQuality_SetRange(ZxpQualityHandle control, int minimum, int maximum)
{
    if (control != nullptr) {
        control->bar.state.minimum = minimum;
        control->bar.state.maximum = maximum;
    }
    return 0;
}

} // extern "C"
