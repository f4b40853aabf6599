#pragma once
// A lower disk device over a disk image file or a block device: whole sectors read and written
// in place, and the few queries that the disk class answers (geometry, length, device name, the
// storage descriptor). A block device reports the bus that carries it and whether its medium is
// removable as the kernel sees them; an image file is on the unknown bus.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "devices/kernel/Io.h"

namespace zxp::kernel {

struct ImageDeviceOptions
{
    std::filesystem::path path;
    std::uint32_t bytesPerSector = 0; // 0: what a block device reports, else 512
    bool readOnly = false;
    bool removableMedia = false;            // the medium is removable whatever the kernel says of it
    std::u16string deviceName;              // answered to the device-name query; empty: made from the path
    std::filesystem::path sysRoot = "/sys"; // where a block device's bus is looked up
};

class ImageDevice final : public DeviceObject
{
public:
    // Null with the reason in `status` when the image cannot be opened or its size is not whole sectors.
    static std::unique_ptr<ImageDevice> open(const ImageDeviceOptions& options, NTSTATUS& status);
    ~ImageDevice() override;

    NTSTATUS dispatch(IoRequest& request) override;

    std::uint64_t lengthInBytes() const { return m_length; }
    std::uint32_t bytesPerSector() const { return m_bytesPerSector; }

private:
    ImageDevice() = default;
    NTSTATUS transfer(IoRequest& request);
    NTSTATUS control(IoRequest& request);

    int m_fd = -1;
    std::uint64_t m_length = 0;
    std::uint32_t m_bytesPerSector = 512;
    bool m_readOnly = false;
    bool m_removable = false;
    std::uint32_t m_bus = 0;
    std::string m_vendor;
    std::string m_product;
    std::u16string m_name;
};

} // namespace zxp::kernel
