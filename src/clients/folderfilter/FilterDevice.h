#pragma once
// The filter device as its callers see it: open it, send a control code with one buffer for
// input and output, learn how many bytes came back or why the call failed. Where a packet names
// an address in the caller (the hand-over's table, command 5's path) the client carries the
// bytes itself.
//
// Work with the caller's token keys happens here, in the caller's own process, because the keys
// live in the user's token agent, which answers its own user only: the key-check transform is the
// caller's own encryption of the 8 bytes, and a drive access query carries the caller's transform
// of the drive's key check, which the filter compares with the constant. A caller could only ever
// mislead the filter about itself: the answer says what that same caller is shown.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "clients/folderfilter/FilterProtocol.h"
#include "devices/devicelink/DeviceLink.h"

namespace zxp::folderfilter {

class FilterDevice
{
public:
    // False when the filter is not there.
    bool open();
    bool isOpen() const { return m_link.isOpen(); }
    void close();

    // The device call. On success the answer is in `buffer` and its length in `bytesReturned`;
    // on failure `lastError()` holds the Windows error (ERROR_NO_MEDIA_IN_DRIVE, …).
    bool ioctl(std::uint32_t code, std::span<std::uint8_t> buffer, std::uint32_t* bytesReturned = nullptr);
    std::uint32_t lastError() const { return m_lastError; }

    // The whole disk this process was granted raw read access to (SetDiskAccessOverride), as a
    // descriptor of the caller's own; not valid without a grant. Withdrawing the grant or closing
    // the device drops the filter's descriptor, never one handed out here.
    platform::UniqueFd rawDisk(std::uint32_t disk) const;

private:
    bool transformKeyCheck(std::span<std::uint8_t> buffer, std::uint32_t* bytesReturned);
    // The portable-reader password requests, worked here with the caller's token.
    bool drivePassword(std::uint32_t code, std::span<std::uint8_t> buffer, std::uint32_t* bytesReturned);
    // The caller's transform of the key check of the drive named by a drive access query, when
    // the drive holds a block.
    std::optional<std::array<std::uint8_t, 8>> driveKeyProof(std::uint8_t letter);

    devicelink::DeviceHandle m_link;
    mutable std::mutex m_rawLock;
    std::map<std::uint32_t, platform::UniqueFd> m_rawDisks;
    std::mutex m_tableLock;
    MixTable m_table{}; // the last table the filter handed this process
    std::uint32_t m_lastError = 0;
};

// The process packets: the hand-over, after which `table` holds the mixing table the filter gave
// this process, and a mixed command with its 64-bit value (the process id for commands 3 and 4,
// the path's address for the path notice). False when the device call failed; callers whose
// failure changes nothing ignore it.
bool sendHandOver(FilterDevice& device, MixTable& table);
bool sendCommand(FilterDevice& device, const MixTable& table, std::uint32_t command, std::uint64_t value = 0);

// Transforms data in place with a key of the calling user's logged-in token (the token library's
// encryption at a stream offset): 0, or FILTER_ERROR_NOT_FOUND when no logged-in token holds it.
std::uint32_t transformWithOwnKey(std::uint32_t keyId, std::uint16_t subId, std::span<const std::uint8_t, 20> iv,
                                  std::uint64_t offset, std::span<std::uint8_t> data);

// Tests replace the token library; an empty function returns to it.
using OwnKeyTransform = std::function<std::uint32_t(std::uint32_t, std::uint16_t, std::span<const std::uint8_t, 20>,
                                                    std::uint64_t, std::span<std::uint8_t>)>;
void setOwnKeyTransformForTesting(OwnKeyTransform transform);

} // namespace zxp::folderfilter
