/*
 * Sends control codes over the device link and copies the answer back into the caller's own
 * buffer, which stays untouched when the call fails. Command packets get extra handling, because
 * some hold pointers that mean something only in this process: a hand-over's reply table is stored
 * through such a pointer, and a changed path is read through one and appended to the payload. The
 * table kept from the last hand-over is what lets later packets be read here, so the hand-over has
 * to come first.
 */
#include "outside/folderfilter/FilterDevice.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "platform/SecureBuffer.h"

namespace zxp::folderfilter {
namespace {

constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorDeviceGone = 1167; // ERROR_DEVICE_NOT_CONNECTED

// The packet's 64-bit field is a pointer of this process, so it can be followed only on this side
// of the link.
std::uint8_t* addressAt(const std::uint8_t* p)
{
    return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(getU64(p)));
}

} // namespace

bool FilterDevice::open()
{
    return m_link.open(devicelink::devicePath(kFilterDeviceName));
}

bool FilterDevice::ioctl(std::uint32_t code, std::span<std::uint8_t> buffer, std::uint32_t* bytesReturned)
{
    if (bytesReturned != nullptr)
        *bytesReturned = 0;
    if (!m_link.isOpen()) {
        m_lastError = kErrorInvalidHandle;
        return false;
    }
    std::vector<std::uint8_t> payload(buffer.begin(), buffer.end());
    std::uint8_t* tableOut = nullptr;
    if (code == IOCTL_ZXKPFSD_COMMAND && buffer.size() >= kPacketSize) {
        if (getU32(buffer.data()) == kHandOverTag) {
            tableOut = addressAt(buffer.data() + 8);
        } else {
            // Only this copy is unmixed, to learn which command it is; the payload keeps the bytes
            // as the caller mixed them.
            std::uint8_t plain[kPacketSize];
            std::copy_n(buffer.begin(), kPacketSize, plain);
            {
                std::lock_guard guard(m_tableLock);
                mixPacket(plain, m_table, static_cast<std::uint32_t>(::getpid()));
            }
            if (getU32(plain) == kCommandTag && getU32(plain + 4) == CMD_PATH_CHANGED) {
                const auto* path = reinterpret_cast<const char*>(addressAt(plain + 8));
                if (path == nullptr) {
                    m_lastError = kErrorInvalidParameter;
                    return false;
                }
                const std::size_t length = ::strnlen(path, kMaxCommandPath);
                // No terminator within the limit means the path is refused, so the longest one
                // accepted has kMaxCommandPath - 1 bytes.
                if (length == kMaxCommandPath) {
                    m_lastError = kErrorInvalidParameter;
                    return false;
                }
                // Drops whatever the caller's buffer held beyond the packet, so the path starts
                // exactly at kPacketSize.
                payload.resize(kPacketSize);
                payload.insert(payload.end(), path, path + length + 1);
            }
        }
    }
    devicelink::DeviceReply reply;
    const bool delivered = m_link.call(code, payload, reply);
    secureWipe(payload.data(), payload.size());
    if (!delivered) {
        m_lastError = kErrorDeviceGone;
        return false;
    }
    if (reply.error != 0) {
        m_lastError = reply.error;
        return false;
    }
    // A longer answer is cut to the buffer: 40 bytes for a 16-byte buffer copy 16 and report 16.
    const std::size_t n = std::min(reply.data.size(), buffer.size());
    std::copy_n(reply.data.begin(), n, buffer.begin());
    // Taken from the whole reply, not the cut copy, so a short buffer still gets its table.
    if (tableOut != nullptr && reply.data.size() >= kReplyTableOffset + kMixTableSize) {
        std::lock_guard guard(m_tableLock);
        std::copy_n(reply.data.begin() + kReplyTableOffset, kMixTableSize, m_table.begin());
        std::copy(m_table.begin(), m_table.end(), tableOut);
    }
    secureWipe(reply.data.data(), reply.data.size());
    if (bytesReturned != nullptr)
        *bytesReturned = static_cast<std::uint32_t>(n);
    m_lastError = 0;
    return true;
}

} // namespace zxp::folderfilter
