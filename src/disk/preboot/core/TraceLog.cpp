/*
 * Collects trace lines in memory until the configuration is known, then either appends them to the
 * boot volume's log or discards them. Add chooses by m_state, and Configure moves that state once
 * from Undecided to On or Off. Both the held text and later lines go through append, which keeps
 * the size and the drop count.
 */
#include "disk/preboot/core/TraceLog.h"

#include "formats/disk/Bytes.h"

namespace zxp::boot {

namespace {

std::size_t textLength(const char* s)
{
    std::size_t n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

} // namespace

void TraceLog::append(Firmware& firmware, const char* text, std::size_t length)
{
    if (length == 0)
        return;
    // A failed write counts as a drop too, and m_size grows only after a successful one.
    if (m_size + length > kTraceLogLimit || IsError(firmware.AppendBootFile(kTraceLogPath, text, length))) {
        ++m_dropped;
        return;
    }
    m_size += length;
}

void TraceLog::Add(Firmware& firmware, const char* line)
{
    const std::size_t length = textLength(line);
    switch (m_state) {
    case State::Undecided:
        if (kTraceLogEarlyBuffer - m_earlyUsed < length) {
            ++m_dropped;
            return;
        }
        disk::copyBytes(m_early + m_earlyUsed, line, length);
        m_earlyUsed += length;
        return;
    case State::On:
        append(firmware, line, length);
        return;
    case State::Off:
        return;
    }
}

void TraceLog::Configure(Firmware& firmware, std::int32_t debugFlags)
{
    if (m_state != State::Undecided)
        return;
    m_state = (debugFlags & 1) != 0 ? State::On : State::Off;
    if (m_state == State::On) {
        // A log left from an earlier run counts towards the limit.
        std::uint64_t existing = 0;
        if (!IsError(firmware.BootFileSize(kTraceLogPath, &existing)))
            m_size = existing;
        // Whole lines only: the buffer is cut at its last line end.
        std::size_t end = m_earlyUsed;
        while (end > 0 && m_early[end - 1] != '\n')
            --end;
        // A buffer without any line end is written whole.
        append(firmware, m_early, end == 0 ? m_earlyUsed : end);
    }
    disk::wipeBytes(m_early, sizeof m_early);
    m_earlyUsed = 0;
}

} // namespace zxp::boot
