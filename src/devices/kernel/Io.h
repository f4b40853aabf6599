#pragma once
// I/O requests as records that travel from a device to the device below it, in the shape the
// driver's code expects of the I/O manager: a major function, the transfer's place and memory or
// a control code with one buffer for input and output, and a completion that tells whoever sent
// the request how it ended.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "devices/kernel/NtStatus.h"

namespace zxp::kernel {

enum class IrpMajor : std::uint8_t
{
    Create,
    Close,
    Cleanup,
    Read,
    Write,
    Flush,
    DeviceControl,
    InternalDeviceControl,
    Shutdown,
    Power,
    Pnp,
    SystemControl,
};

// Caller memory of a transfer. Reaching it from the driver's side is a mapping that can fail.
struct Mdl
{
    std::uint8_t* address = nullptr;
    std::uint32_t length = 0;
};

// The system address of the memory, or null when it cannot be mapped.
std::uint8_t* MmGetSystemAddressForMdlSafe(const Mdl* mdl);

// Makes mappings fail while it lives, after `skip` mappings have succeeded.
class ScopedMappingFault
{
public:
    explicit ScopedMappingFault(int skip = 0);
    ~ScopedMappingFault();
    ScopedMappingFault(const ScopedMappingFault&) = delete;
    ScopedMappingFault& operator=(const ScopedMappingFault&) = delete;
};

// Flags of the lower stack location that the driver's sector access passes down.
inline constexpr std::uint32_t SL_OVERRIDE_VERIFY_VOLUME = 0x02;
inline constexpr std::uint32_t SL_FORCE_DIRECT_WRITE = 0x10;

struct IoRequest
{
    IrpMajor major = IrpMajor::Read;

    // Read and write.
    std::uint64_t byteOffset = 0;
    std::uint32_t length = 0;
    Mdl* mdl = nullptr;
    std::uint8_t* userBuffer = nullptr; // used when there is no memory descriptor
    std::uint32_t stackFlags = 0;

    // Device control, buffered: the input is read from the buffer, the output written over it.
    std::uint32_t ioControlCode = 0;
    std::uint8_t* systemBuffer = nullptr;
    std::uint32_t inputLength = 0;
    std::uint32_t outputLength = 0;

    NTSTATUS status = STATUS_PENDING;
    std::uint64_t information = 0;
    bool pending = false;
    // Told exactly once, when the request completes.
    std::function<void(IoRequest&)> onComplete;
};

// The memory of a read or write as the driver sees it: the mapped descriptor, else the caller's
// buffer; null when the mapping fails.
std::uint8_t* requestDataAddress(const IoRequest& request);

void IoMarkIrpPending(IoRequest& request);
void IoCompleteRequest(IoRequest& request, NTSTATUS status);

class DeviceObject
{
public:
    virtual ~DeviceObject() = default;
    // Serves the request and completes it, now or later; answers its status or STATUS_PENDING.
    virtual NTSTATUS dispatch(IoRequest& request) = 0;
};

NTSTATUS IoCallDriver(DeviceObject& device, IoRequest& request);
// Sends the request down and waits for it to complete; the request's own completion is kept for
// whoever completes it afterwards. Answers the request's final status.
NTSTATUS IoCallDriverAndWait(DeviceObject& device, IoRequest& request);

// Control codes.
constexpr std::uint32_t CTL_CODE(std::uint32_t deviceType, std::uint32_t function, std::uint32_t method,
                                 std::uint32_t access)
{
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
constexpr std::uint32_t ctlCodeAccess(std::uint32_t code)
{
    return (code >> 14) & 3;
}
inline constexpr std::uint32_t METHOD_BUFFERED = 0;
inline constexpr std::uint32_t FILE_ANY_ACCESS = 0;
inline constexpr std::uint32_t FILE_READ_ACCESS = 1;
inline constexpr std::uint32_t FILE_WRITE_ACCESS = 2;

inline constexpr std::uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000;
inline constexpr std::uint32_t IOCTL_DISK_GET_PARTITION_INFO = 0x00074004;
inline constexpr std::uint32_t IOCTL_DISK_GET_DRIVE_LAYOUT = 0x0007400C;
inline constexpr std::uint32_t IOCTL_DISK_GET_PARTITION_INFO_EX = 0x00070048;
inline constexpr std::uint32_t IOCTL_DISK_GET_DRIVE_LAYOUT_EX = 0x00070050;
inline constexpr std::uint32_t IOCTL_DISK_GET_LENGTH_INFO = 0x0007405C;
inline constexpr std::uint32_t IOCTL_MOUNTDEV_QUERY_DEVICE_NAME = 0x004D0008;
inline constexpr std::uint32_t IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;

// DISK_GEOMETRY: cylinders (64-bit), media type, tracks per cylinder, sectors per track, bytes per
// sector (32-bit each).
inline constexpr std::size_t kDiskGeometrySize = 24;
inline constexpr std::uint32_t kMediaRemovable = 11;
inline constexpr std::uint32_t kMediaFixed = 12;

// STORAGE_PROPERTY_QUERY: property id, query type (32-bit each), then the additional parameters.
// The standard query (type 0) of the device property (id 0) answers a STORAGE_DEVICE_DESCRIPTOR:
// version and size (32-bit each), device type and modifier, the removable-media byte at 10, the
// offsets of the vendor, product, revision and serial texts at 12 to 24 (0: none), the storage bus
// at 28, the raw properties' length at 32; the texts follow, each ending in a zero byte.
inline constexpr std::size_t kStoragePropertyQuerySize = 12;
inline constexpr std::size_t kStorageDescriptorRemovable = 10;
inline constexpr std::size_t kStorageDescriptorVendorOffset = 12;
inline constexpr std::size_t kStorageDescriptorProductOffset = 16;
inline constexpr std::size_t kStorageDescriptorBus = 28;
inline constexpr std::size_t kStorageDescriptorSize = 40;

// Builds a buffered control request over a buffer large enough for both directions, sends it and
// waits; the output is copied unless the status is an error. `returned` (may be null) receives the bytes given.
NTSTATUS sendDeviceControl(DeviceObject& device, std::uint32_t code, std::span<const std::uint8_t> input,
                           std::span<std::uint8_t> output, std::uint64_t* returned, bool internal = false);

} // namespace zxp::kernel
