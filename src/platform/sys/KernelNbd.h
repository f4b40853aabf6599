#pragma once
// Hands an NBD export on a local socket to the kernel's NBD driver, so that the export becomes a
// block device (/dev/nbdN, with its partitions as /dev/nbdNpK) the system mounts like any disk.
// The handshake is done here; the kernel then owns the connection until detach().
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace zxp::platform {

class KernelNbd
{
public:
    // Connects to `socket`, negotiates `exportName` and attaches it to `device` (e.g. /dev/nbd0).
    // Null with a worded reason in `error` (no NBD driver, the device busy, the export refused).
    static std::unique_ptr<KernelNbd> attach(const std::filesystem::path& socket, const std::string& exportName,
                                             const std::filesystem::path& device, std::string& error);
    // Flushes what the kernel holds and disconnects; the device is empty afterwards. Once only.
    void detach();
    ~KernelNbd();

    KernelNbd(const KernelNbd&) = delete;
    KernelNbd& operator=(const KernelNbd&) = delete;

    const std::filesystem::path& device() const { return m_device; }

private:
    KernelNbd() = default;

    std::filesystem::path m_device;
    int m_deviceFd = -1;
    int m_socketFd = -1;
    std::thread m_serving;                  // inside the kernel's NBD_DO_IT until disconnected (the ioctl road)
    std::optional<unsigned> m_netlinkIndex; // the device's number, connected by netlink
};

// The first /dev/nbdN whose kernel device has no connection, or an empty path when none is free
// (or the NBD driver is not loaded).
std::filesystem::path freeNbdDevice();

} // namespace zxp::platform
