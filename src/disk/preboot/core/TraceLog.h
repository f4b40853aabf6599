#pragma once
// The trace sink that the configuration's general/debug_flags bit 0 turns on: trace lines appended
// to \EFI\Zentrox\zxbtmgrx.log on the boot volume, at most 1 MiB of them. The configuration is read
// after the first traces are made, so lines are held in a small buffer until it says whether there
// is a sink; without one they are dropped, and nothing is written.
#include <cstddef>
#include <cstdint>

#include "disk/preboot/core/Firmware.h"

namespace zxp::boot {

inline constexpr const char16_t* kTraceLogPath = u"\\EFI\\Zentrox\\zxbtmgrx.log";
inline constexpr std::uint64_t kTraceLogLimit = 1024 * 1024;
inline constexpr std::size_t kTraceLogEarlyBuffer = 8192;

class TraceLog
{
public:
    // Holds the line until Configure; afterwards appends it when the sink is on. Lines that would
    // take the file past its limit are dropped whole.
    void Add(Firmware& firmware, const char* line);
    // debug_flags from the configuration: bit 0 turns the sink on and writes what was held.
    void Configure(Firmware& firmware, std::int32_t debugFlags);
    bool Enabled() const { return m_state == State::On; }
    // Lines dropped because the early buffer was full or the file reached its limit.
    std::size_t Dropped() const { return m_dropped; }

private:
    enum class State
    {
        Undecided,
        On,
        Off,
    };
    void append(Firmware& firmware, const char* text, std::size_t length);

    State m_state = State::Undecided;
    char m_early[kTraceLogEarlyBuffer] = {};
    std::size_t m_earlyUsed = 0;
    std::uint64_t m_size = 0;
    std::size_t m_dropped = 0;
};

} // namespace zxp::boot
