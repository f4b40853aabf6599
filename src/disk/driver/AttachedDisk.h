#pragma once
// A disk image or block device attached to the running driver: the lower device over the file, the
// disk object entered in the driver's table with its metadata discovered, the filter device above
// it, and, when asked, the NBD export through which the system reaches the disk's plaintext.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "devices/kernel/ImageDevice.h"
#include "disk/driver/Disk.h"
#include "disk/driver/FilterDevice.h"
#include "disk/driver/NbdExport.h"
#include "platform/sys/BlockDevices.h"

namespace zxp::fde {

struct AttachOptions
{
    std::filesystem::path image;
    std::filesystem::path nbdSocket; // empty: not exported
    std::string exportName = "zxpfde";
    bool readOnly = false;
    // The image reports removable media, so the driver treats it as an inserted stick: no metadata
    // discovery, its record and key loaded at attach (as on arrival) and again when the service asks.
    bool removableMedia = false;
    // When set, the device the driver sees in place of the image's own (a test host puts a failing
    // device there); it forwards to the image's device, which outlives it.
    std::function<std::unique_ptr<kernel::DeviceObject>(kernel::DeviceObject& image)> wrapLower;
};

class AttachedDisk
{
public:
    // Needs the running driver; null with the reason in `status`.
    static std::unique_ptr<AttachedDisk> attach(const AttachOptions& options, kernel::NTSTATUS& status);
    // Ends the export; the disk object itself stays in the driver's table until the driver unloads,
    // so this must outlive ZxpFdeUnload().
    void stopExport() { m_export.reset(); }
    // The disk went away under the driver: the export ends first, so its clients see the device
    // gone, then the filter's removal takes the disk out of the driver. Once only.
    void remove();
    // True once the removal has finished.
    bool removed() const { return m_removed.load(); }
    // Whether the image or block device is still there: a block device can leave (a drive pulled
    // out); an image file stays while it is open.
    bool backingPresent() const;
    ~AttachedDisk();

    ZxpFdeDisk& disk() { return m_disk; }
    // For a removable medium: why its key could not be loaded at attach (success when it was, or when
    // the medium carries no record).
    kernel::NTSTATUS mediumKey() const { return m_mediumKey; }
    ZxpFdeFilterDevice& filter() { return *m_filter; }

private:
    AttachedDisk() = default;

    std::filesystem::path m_image;
    std::optional<platform::DeviceNumber> m_device; // of a block device, taken when attached
    platform::UniqueFd m_deviceList;                // the kernel's, where it was at attach
    std::unique_ptr<kernel::ImageDevice> m_lower;
    std::unique_ptr<kernel::DeviceObject> m_wrapper; // over m_lower, when the options gave one
    ZxpFdeDisk m_disk;
    std::unique_ptr<ZxpFdeFilterDevice> m_filter;
    std::unique_ptr<NbdExport> m_export;
    std::atomic<bool> m_removing{false};
    std::atomic<bool> m_removed{false};
    kernel::NTSTATUS m_mediumKey = kernel::STATUS_SUCCESS;
};

} // namespace zxp::fde
