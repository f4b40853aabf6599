#pragma once
// The speed and remaining-time texts of a running full-disk conversion, from the one-second polls
// of its position (512-byte sectors) against the clock (100 ns units, as system file times).
#include <cstdint>
#include <string>

namespace zxp::rdd {

inline constexpr std::uint64_t kTicksPerSecond = 10'000'000;
inline constexpr std::uint64_t kTextInterval = 5 * kTicksPerSecond;

// "3 days", "1 day and 3 hours", "2 hours and 5 minutes", "4 minutes and 1 second": days never
// with minutes, hours never with seconds; empty for 0.
std::u16string remainingTimeText(std::uint64_t seconds);
// "12.50 KB/sec " up to 999 KB a second, "1.20 MB/sec " above.
std::u16string speedText(double sectorsPerSecond);

class ConversionClock
{
public:
    // True when the texts were renewed (every five seconds, from five seconds after the first poll).
    bool poll(std::uint64_t now, std::uint64_t position, std::uint64_t total, bool decrypting);
    const std::u16string& speed() const { return m_speed; }
    const std::u16string& remaining() const { return m_remaining; }

private:
    bool m_started = false;
    std::uint64_t m_start = 0, m_nextText = 0, m_lastSample = 0;
    std::uint64_t m_startPosition = 0, m_lastPosition = 0;
    std::u16string m_speed, m_remaining;
};

} // namespace zxp::rdd
