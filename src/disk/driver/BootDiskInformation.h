#pragma once
// The boot-disk information: which disk and partition the firmware started the machine from, in the
// 64-byte layout the driver keeps (partition offsets at 0 and 8, MBR signatures at 16 and 20, disk
// GUIDs as stored at 24 and 40, the GPT bytes at 56 and 57). On this platform it comes from the
// suite's EFI system partition finder: the mounted partition and its disk's table identity.
#include <array>
#include <cstdint>

#include "common/EspFinder.h"
#include "disk/driver/Driver.h"

namespace zxp::fde {

namespace bootdiskinfo {
inline constexpr std::size_t kBootPartitionOffset = 0;
inline constexpr std::size_t kSystemPartitionOffset = 8;
inline constexpr std::size_t kBootDeviceSignature = 16;
inline constexpr std::size_t kSystemDeviceSignature = 20;
inline constexpr std::size_t kBootDeviceGuid = 24;
inline constexpr std::size_t kSystemDeviceGuid = 40;
inline constexpr std::size_t kBootDeviceIsGpt = 56;
inline constexpr std::size_t kSystemDeviceIsGpt = 57;
} // namespace bootdiskinfo

// The partition type of an EFI system partition, as a GUID partition table stores it.
inline constexpr std::array<std::uint8_t, 16> kGptEspType = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                                             0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};

// Fills the 64 bytes from a found partition: its offset, and its disk's identity as udev reports it
// (ID_PART_TABLE_TYPE and ID_PART_TABLE_UUID). The operating system's own disk is not known here, so
// the boot fields repeat the system fields. False, with the bytes untouched, when the location is a
// named folder rather than a partition or its disk's identity cannot be read.
bool BootDiskInformationFromEsp(const common::EspLocation& esp, common::EspSource& source,
                                std::uint8_t (&information)[64]);

// The disk slot and partition index of the EFI system partition the boot-disk information names: a
// GPT disk whose identifier is the system device GUID, and on it the first partition of the EFI
// system partition type starting at the system partition offset. False when no served disk has it.
bool FindEfiSystemPartition(CZXPFDE_Driver& context, std::uint32_t& slot, std::uint32_t& partitionIndex);

// Re-initialisation's EFI-start byte: set when the boot-disk information is valid and names an EFI
// system partition on a served disk, cleared otherwise. Answers the byte.
bool UpdateEfiStart(CZXPFDE_Driver& context);

} // namespace zxp::fde
