#pragma once
// How udisks' description of a block device becomes the facts the detector keeps of a drive:
// file-system names as Windows gives them, the FAT/NTFS volume serial, the drive and bus types.
#include <cstdint>
#include <string>
#include <string_view>

namespace zxp::rdd {

// vfat FAT12/FAT16 "FAT", FAT32 "FAT32", ntfs "NTFS", exfat "exFAT", others upper-cased.
std::u16string windowsFileSystemName(std::string_view idType, std::string_view idVersion);
// "ABCD-1234" → 0xABCD1234; an NTFS volume id keeps its low 32 bits; anything else 0.
std::uint32_t volumeSerialFromUuid(std::string_view uuid);
// Optical 5, removable media 2, else 3.
std::uint32_t driveTypeFor(bool optical, bool mediaRemovable);
// usb 7, ieee1394 4, sdio or a card reader's card 12 (SD) or 13 (MMC by the card's type), else 0.
std::uint32_t busTypeFor(std::string_view connectionBus, std::string_view mmcCardType);

// A label FAT can carry, as mkfs.vfat takes it: characters FAT refuses in a label (`*?.,;:/\|+=<>[]"`,
// control and non-ASCII characters) become "_", cut to 11. Media of other file systems have labels
// FAT refuses; a format with one would fail after the old file system was already wiped.
std::u16string fatVolumeLabel(std::u16string_view label);

} // namespace zxp::rdd
