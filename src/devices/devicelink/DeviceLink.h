#pragma once
// The client side of a device stand-in: open the device by name, send one control request with
// its buffer, get the buffer back. This is what the system's code does with a device handle; a
// request that cannot be delivered fails the call, as a failed device call does.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "platform/sys/UniqueFd.h"

namespace zxp::devicelink {

// The socket that stands for a device. Devices are machine-wide and live as long as the program
// that serves them, so they are under the machine's run-time folder (`<machine run-time>/devices`),
// where a driver host the boot started and the later daemons and clients meet; tests move it into a
// temporary folder.
std::filesystem::path devicePath(std::string_view deviceName);

// Requests larger than this are refused by both ends; callers split bigger work.
inline constexpr std::size_t kMaxPayload = (1u << 20) + 4096;

// The outcome of one delivered request: the device's Windows-style error (0 = the call succeeded)
// and the bytes it returned. A device may also hand over an open descriptor (raw read access to a
// disk, which the caller could not open itself); it travels with the answer as SCM_RIGHTS.
struct DeviceReply
{
    std::uint32_t error = 0;
    std::vector<std::uint8_t> data;
    platform::UniqueFd descriptor;
};

// In the answer's length word: a descriptor follows the answer's bytes.
inline constexpr std::uint32_t kReplyCarriesDescriptor = 0x80000000u;

class DeviceHandle
{
public:
    DeviceHandle() = default;
    ~DeviceHandle();
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    // Bounds the wait to connect and every wait of a later call, for callers that must not hang on a
    // device that does not answer (a login waiting on a driver host); unset, a call waits two minutes.
    // Takes effect at the next open.
    void setTimeout(int timeoutMs);

    // False when the device is not there (nobody serves the socket); errno then tells why the
    // connect failed (ENOENT: no socket, ECONNREFUSED: nobody listens, EAGAIN: not taken in time).
    bool open(const std::filesystem::path& path);
    bool isOpen() const { return m_fd >= 0; }
    void close();

    // False when the request could not be delivered or no answer came; the handle then closes,
    // since the stream can no longer be trusted to be in step.
    bool call(std::uint32_t code, std::span<const std::uint8_t> payload, DeviceReply& reply);

private:
    std::mutex m_lock; // callers on several threads share one handle
    int m_fd = -1;
    int m_timeoutMs = 0; // 0: the default reply timeout
};

// Stream helpers shared with the server. Both give up after `timeoutMs` without progress.
bool writeAll(int fd, const void* data, std::size_t size, int timeoutMs);
bool readAll(int fd, void* data, std::size_t size, int timeoutMs, int wakeFd = -1);
// One byte carrying `descriptor` as SCM_RIGHTS, and its receipt.
bool sendDescriptor(int fd, int descriptor, int timeoutMs);
platform::UniqueFd receiveDescriptor(int fd, int timeoutMs);

} // namespace zxp::devicelink
