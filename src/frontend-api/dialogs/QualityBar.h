#pragma once
// The password quality bar: fills from the left in proportion to a value within a range, with a
// red-orange-yellow-green ramp laid over the bar's full width (plain green at the maximum). The
// widget form is held by dialogs; other programs attach the same painting to a label of theirs.
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <limits>
#include <span>
#include <vector>

namespace zxp::feapi::dialogs {

// A solid run of a gradient: a colour and a length in pixels, painted one after another.
struct GradientElement
{
    QRgb colour;
    int length;
    bool operator==(const GradientElement&) const = default;
};

inline constexpr int kUnlimitedSteps = std::numeric_limits<int>::max();

// The ramp over `extent` pixels through evenly spaced colour stops, only its part from `start` to
// `end`; each band between two stops has at most as many steps as its colours differ (and at most
// `stepLimit` steps shared among the bands).
std::vector<GradientElement> gradientElements(std::span<const QRgb> stops, int extent, int start, int end,
                                              int stepLimit = kUnlimitedSteps);

// The filled width of a bar `innerWidth` pixels wide. A range of zero or less is an empty bar, and
// the value counts as clamped to [minimum, maximum], so no value can divide by zero or paint
// backwards.
int qualityFilledWidth(int value, int minimum, int maximum, int innerWidth);
// What the bar paints into its inner area, left to right (the rest is the button face).
std::vector<GradientElement> qualityBarElements(int value, int minimum, int maximum, int innerWidth);

struct QualityState
{
    int value = 0;
    int minimum = 0;
    int maximum = 100;
    // Stores min(value, maximum) and returns it.
    int setQuality(int v)
    {
        value = std::min(v, maximum);
        return value;
    }
};

// Paints the bar into `widget`'s rectangle.
void paintQualityBar(QWidget* widget, const QualityState& state);

class QualityBar : public QWidget
{
public:
    explicit QualityBar(QWidget* parent = nullptr) : QWidget(parent) {}
    int SetQuality(int value)
    {
        const int stored = m_state.setQuality(value);
        update();
        return stored;
    }
    int quality() const { return m_state.value; }
    // Stores the range without repainting, as the dialogs set it before the first value.
    void setRange(int minimum, int maximum)
    {
        m_state.minimum = minimum;
        m_state.maximum = maximum;
    }

protected:
    void paintEvent(QPaintEvent*) override { paintQualityBar(this, m_state); }

private:
    QualityState m_state;
};

// The bar painted over another program's widget (the attach exports): it takes over that widget's
// painting until it is detached.
class AttachedQualityBar : public QObject
{
public:
    explicit AttachedQualityBar(QWidget* target);
    ~AttachedQualityBar() override;
    QualityState state;
    QWidget* target() const { return m_target; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> m_target;
};

} // namespace zxp::feapi::dialogs
