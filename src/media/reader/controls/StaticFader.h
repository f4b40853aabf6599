#pragma once
// A message line that fades its text in or out over the dialog's themed background: the password
// dialog fades an error in and fades it out again when the user types.
#include <QColor>
#include <QPixmap>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>

namespace zxp::roam {

class StaticFader : public QWidget
{
public:
    using Clock = std::function<std::chrono::milliseconds()>;

    explicit StaticFader(QWidget* parent = nullptr);

    void SetFadeColours(QColor start, QColor target);
    // Replaces the text without starting a fade.
    void SetFadeText(const QString& text);
    // `duration` in ticks of 10 ms. The window is shown when both flags are set.
    void Fade(const QString& text, unsigned duration, bool fadeIn = true, bool hideWhenFaded = true);
    // The same with the stored text (the window's title when none is stored).
    void Fade(bool fadeIn, unsigned duration, bool hideWhenFaded = true);

    // The colour of the text `ticks` ticks of 10 ms into a fade. A fade-in runs `duration` ticks from
    // the start colour to the target; a fade-out runs 100 ticks back to the start colour.
    static QColor ColourAt(QColor start, QColor target, unsigned ticks, unsigned duration, bool fadeIn);

    QColor CurrentColour() const;
    const QString& Text() const { return m_text; }
    bool Fading() const { return m_timer.isActive(); }
    bool HasSnapshot() const { return !m_snapshot.isNull(); }
    int TextFlags() const { return m_textFlags; }
    void SetTextFlags(int flags) { m_textFlags = flags; }

    // Tests stand in for the steady clock.
    void SetClock(Clock clock) { m_clock = std::move(clock); }
    // One timer step: ends the fade once a second has passed, then repaints.
    void Tick();

protected:
    void paintEvent(QPaintEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void TakeSnapshot();
    void DropSnapshot();

    int m_textFlags = Qt::AlignHCenter;
    unsigned m_duration = 100;
    QColor m_target{0, 0, 60};
    QString m_text;
    QColor m_start{0xD2, 0xD2, 0xD2};
    std::chrono::milliseconds m_startTime{0};
    bool m_fadeIn = true;
    bool m_hideWhenFaded = true;
    // What the parent shows under this control, taken after the first paint that follows a move or
    // resize.
    QPixmap m_snapshot;
    bool m_grabbing = false;
    bool m_snapshotQueued = false;
    QTimer m_timer;
    Clock m_clock;
};

} // namespace zxp::roam
