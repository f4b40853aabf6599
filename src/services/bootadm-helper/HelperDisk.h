#pragma once
// The helper's disk requests: the pre-boot loader, its file system and the keyboard file on the
// disk the request names. The work is the full-disk driver's own (its loader installation, Safe
// Start preparation, string table and keyboard file writers), run in this process over the one
// disk: the driver host does not run yet when these requests are made.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "disk/bootadm/HelperProtocol.h"

namespace zxp::bootadm {

inline constexpr std::uint32_t kHelperNotImplemented = 0xC0000002; // STATUS_NOT_IMPLEMENTED
inline constexpr std::uint32_t kHelperBootDisk = 0xFFFFFFFFu;

struct HelperDiskOptions
{
    std::filesystem::path zxpcore;
    // The device or image file of disk N (kHelperBootDisk: the disk the machine starts from), or a
    // result code; unset, the disk model's numbering and the driver host's boot disk.
    std::function<std::uint32_t(std::uint32_t disk, std::string& path)> resolveDisk;
};

std::uint32_t HandleDiskRequest(std::uint32_t code, HelperRecord& record, const HelperDiskOptions& options);

// The machine's disk N as the disk model numbers them with no driver host running: whole disks in
// sysfs order, then the image files of the DiskImages machine setting. The boot disk comes from the
// driver host (kHelperNoDriverHost when none answers).
std::uint32_t MachineDiskPath(std::uint32_t disk, std::string& path);

} // namespace zxp::bootadm
