#pragma once
// Control devices of a driver: a local socket per device under the machine's device folder that
// carries buffered control requests (a code, an input, the room the caller has for output) and
// answers with the transport status and the output. The kernel tells the device who holds each
// handle; a private device serves only privileged peers, and every device may look at the peer
// again for each code.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "devices/devicelink/DeviceLink.h"
#include "devices/kernel/NtStatus.h"

namespace zxp::kernel {

struct ControlPeer
{
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool privileged = false; // root, or the account the host runs as
};

// Who counts as privileged: root (unless a test says otherwise) and the owner account.
struct PrivilegedPeers
{
    uid_t owner = 0;
    bool root = true;
    bool admits(uid_t uid) const { return (root && uid == 0) || uid == owner; }
};
PrivilegedPeers defaultPrivilegedPeers();

// One request as the device sees it: a buffer that holds the input and receives the output.
struct ControlRequest
{
    std::uint32_t code = 0;
    std::vector<std::uint8_t>& buffer; // max(input, output) bytes
    std::uint32_t inputLength = 0;
    std::uint32_t outputLength = 0;
    std::uint32_t information = 0; // bytes of output
};

using ControlDispatch = std::function<NTSTATUS(const ControlPeer& peer, ControlRequest& request)>;

struct ControlDeviceOptions
{
    std::string name;           // the device's name: its socket under the device folder
    bool privateDevice = false; // only privileged peers get any request served
    PrivilegedPeers privileged = defaultPrivilegedPeers();
};

class ControlDevice
{
public:
    ~ControlDevice();
    ControlDevice(const ControlDevice&) = delete;
    ControlDevice& operator=(const ControlDevice&) = delete;

    // STATUS_OBJECT_NAME_COLLISION when another device of that name exists (another host holds it).
    static std::unique_ptr<ControlDevice> create(const ControlDeviceOptions& options, ControlDispatch dispatch,
                                                 NTSTATUS& status);

private:
    class Session;
    struct Impl;
    explicit ControlDevice(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The caller's side, as a device handle is used with a device-control call.
class ControlDeviceHandle
{
public:
    // False when no device of that name is there.
    bool open(const std::string& name);
    bool isOpen() const { return m_link.isOpen(); }
    void close() { m_link.close(); }
    // Bounds the connect and each wait for the device (see devicelink::DeviceHandle::setTimeout).
    void setTimeout(int timeoutMs) { m_link.setTimeout(timeoutMs); }

    // The transport status; STATUS_DEVICE_DOES_NOT_EXIST when the request could not be delivered.
    // `returned` (may be null) gets the bytes of output, which are copied unless the status is an error.
    NTSTATUS deviceIoControl(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                             std::uint32_t* returned = nullptr);

private:
    devicelink::DeviceHandle m_link;
};

} // namespace zxp::kernel
