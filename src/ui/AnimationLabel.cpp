/*
 * Plays an asset's frames by swapping the label's pixmap on a repeating timer, showing the first
 * at once.
 */
#include "ui/AnimationLabel.h"

#include "ui/resources/GraphicsAssets.h"

#include <QPixmap>

namespace zxp::ui {

AnimationLabel::AnimationLabel(std::uint32_t assetId, int frameMilliseconds, QWidget* parent)
    : QLabel(parent), m_frames(res::GraphicsAssets::instance().animationFrames(assetId))
{
    setAlignment(Qt::AlignCenter);
    if (m_frames.empty())
        return;
    setPixmap(QPixmap::fromImage(m_frames.front()));
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { advance(); });
    m_timer.start(frameMilliseconds);
}

void AnimationLabel::advance()
{
    if (m_frames.empty())
        return;
    // Wraps to the start after the last frame: with 4 frames, 3 is followed by 0.
    m_frame = (m_frame + 1) % m_frames.size();
    setPixmap(QPixmap::fromImage(m_frames[m_frame]));
}

} // namespace zxp::ui
