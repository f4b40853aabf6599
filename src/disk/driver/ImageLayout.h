#pragma once
// The extended drive layout of a disk whose lower device answers no layout query of its own (an
// image file), built from its partition tables as a disk class driver reports it: a valid GUID
// partition table behind a protective MBR, else the MBR's primary entries followed by the logical
// drives of its extended partition.
#include <cstdint>
#include <span>

#include "disk/driver/Disk.h"
#include "disk/layout/DriveLayout.h"

namespace zxp::fde {

// The disk's sectors as the layout reader takes them; a failed read's status lands in `failed`.
disk::SectorSource SectorSourceOf(ZxpFdeDisk& disk, kernel::NTSTATUS& failed);

// The layout's size in bytes; 0 when sector 0 carries no partition table. A layout larger than
// `out` is not cut: the answer is out.size() + 1, which the caller refuses as too large.
std::uint32_t ImageDriveLayout(ZxpFdeDisk& disk, const std::uint8_t* sector0, std::span<std::uint8_t> out);

// The disk's drive layout: its lower device's answer, or for an image the one built from its tables
// (`sector0` is the disk's first sector). STATUS_BUFFER_TOO_SMALL when it does not fit `layout`.
kernel::NTSTATUS ReadDriveLayout(ZxpFdeDisk& disk, const std::uint8_t* sector0, std::span<std::uint8_t> layout,
                                 std::uint32_t& size);

} // namespace zxp::fde
