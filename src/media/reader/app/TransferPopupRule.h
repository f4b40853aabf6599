#pragma once
// When the transfer popup appears: short transfers show nothing, and neither does one that is nearly
// done by the time the delay has passed. Times come from the caller, so the rule is tested without a
// clock.
#include <cstdint>

namespace zxp::roam {

class TransferPopupRule
{
public:
    // delayMs 0 shows the popup at once; otherwise it shows on a report that comes more than delayMs
    // after the first one while the progress is still below belowPercent.
    TransferPopupRule(std::uint32_t delayMs, std::uint32_t belowPercent)
        : m_delayMs(delayMs), m_belowPercent(belowPercent)
    {}

    bool ShowsAtOnce() const { return m_delayMs == 0; }
    // A progress report at nowMs (a millisecond tick); true when the popup is to be shown now.
    bool OnProgress(std::uint32_t percent, std::uint32_t nowMs);
    bool Visible() const { return m_visible; }

private:
    std::uint32_t m_delayMs;
    std::uint32_t m_belowPercent;
    std::uint32_t m_firstTick = 0;
    bool m_timing = false;
    bool m_visible = false;
};

// The transfers' popup: half a second, and only while less than 30 percent is done.
inline constexpr std::uint32_t kTransferPopupDelayMs = 500;
inline constexpr std::uint32_t kTransferPopupBelowPercent = 30;

} // namespace zxp::roam
