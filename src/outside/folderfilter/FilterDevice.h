#pragma once
// The filter device as its callers see it: open it, send a control code with one buffer for
// input and output, learn how many bytes came back or why the call failed. Where a packet names
// an address in the caller (the hand-over's table, command 5's path) the client carries the
// bytes itself.
#include <cstdint>
#include <mutex>
#include <span>

#include "outside/devicelink/DeviceLink.h"
#include "outside/folderfilter/FilterProtocol.h"

namespace zxp::folderfilter {

class FilterDevice
{
public:
    // False when the filter is not there.
    bool open();
    bool isOpen() const { return m_link.isOpen(); }
    void close() { m_link.close(); }

    // The device call. On success the answer is in `buffer` and its length in `bytesReturned`;
    // on failure `lastError()` holds the Windows error (ERROR_NO_MEDIA_IN_DRIVE, …).
    bool ioctl(std::uint32_t code, std::span<std::uint8_t> buffer, std::uint32_t* bytesReturned = nullptr);
    std::uint32_t lastError() const { return m_lastError; }

private:
    devicelink::DeviceHandle m_link;
    std::mutex m_tableLock;
    MixTable m_table{}; // the last table the filter handed this process
    std::uint32_t m_lastError = 0;
};

} // namespace zxp::folderfilter
