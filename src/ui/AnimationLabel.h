#pragma once
// An animation of the graphics-asset bundle (its frames side by side in one strip) played in a
// label, one frame after another, from creation on; an empty label when the bundle lacks it.
#include <QImage>
#include <QLabel>
#include <QTimer>

#include <cstdint>
#include <vector>

namespace zxp::ui {

class AnimationLabel : public QLabel
{
public:
    AnimationLabel(std::uint32_t assetId, int frameMilliseconds, QWidget* parent = nullptr);
    std::size_t frameCount() const { return m_frames.size(); }
    std::size_t frame() const { return m_frame; }
    int interval() const { return m_timer.interval(); }
    // The next frame now, as the timer shows it.
    void advance();

private:
    std::vector<QImage> m_frames;
    std::size_t m_frame = 0;
    QTimer m_timer;
};

} // namespace zxp::ui
