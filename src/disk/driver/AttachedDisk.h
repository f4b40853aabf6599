#pragma once
// A disk image or block device attached to the running driver: the lower device over the file, the
// disk object entered in the driver's table with its metadata discovered, the filter device above
// it, and, when asked, the NBD export through which the system reaches the disk's plaintext.
#include <filesystem>
#include <memory>
#include <string>

#include "disk/driver/Disk.h"
#include "disk/driver/FilterDevice.h"
#include "disk/driver/NbdExport.h"
#include "disk/kernel/ImageDevice.h"

namespace zxp::fde {

struct AttachOptions
{
    std::filesystem::path image;
    std::filesystem::path nbdSocket; // empty: not exported
    std::string exportName = "zxpfde";
    bool readOnly = false;
};

class AttachedDisk
{
public:
    // Needs the running driver; null with the reason in `status`.
    static std::unique_ptr<AttachedDisk> attach(const AttachOptions& options, kernel::NTSTATUS& status);
    // Ends the export; the disk object itself stays in the driver's table until the driver unloads,
    // so this must outlive ZxpFdeUnload().
    void stopExport() { m_export.reset(); }
    ~AttachedDisk();

    ZxpFdeDisk& disk() { return m_disk; }

private:
    AttachedDisk() = default;

    std::unique_ptr<kernel::ImageDevice> m_lower;
    ZxpFdeDisk m_disk;
    std::unique_ptr<ZxpFdeFilterDevice> m_filter;
    std::unique_ptr<NbdExport> m_export;
};

} // namespace zxp::fde
