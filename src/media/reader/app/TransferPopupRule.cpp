#include "media/reader/app/TransferPopupRule.h"

namespace zxp::roam {

bool TransferPopupRule::OnProgress(std::uint32_t percent, std::uint32_t nowMs)
{
    if (m_visible || m_delayMs == 0)
        return false;
    if (!m_timing) {
        m_firstTick = nowMs;
        m_timing = true;
        return false;
    }
    // Tick arithmetic wraps with the counter, so a transfer across the wrap is timed alike.
    if (static_cast<std::uint32_t>(nowMs - m_firstTick) > m_delayMs && percent < m_belowPercent)
        m_visible = true;
    return m_visible;
}

} // namespace zxp::roam
