#pragma once
// The description of one disk the full-disk driver host serves, as the service hands it to every
// local caller: the lower device, its bus and size, and per layout entry what a probe of the entry's
// plaintext found there and which drive slot it holds. A fixed little-endian record, so that a
// client of any build reads it field by field; texts are UTF-8, NUL-padded, and cut nowhere: a text
// that does not fit its field is not described at all (the service leaves the field empty).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::diskmodel {

inline constexpr std::uint32_t kDescriptionMagic = 0x4444585A; // "ZXDD"
inline constexpr std::size_t kMaxDescribedEntries = 128;       // what a GPT holds

// Header fields.
inline constexpr std::size_t kDescMagic = 0;
inline constexpr std::size_t kDescDisk = 4;
inline constexpr std::size_t kDescBus = 8;
inline constexpr std::size_t kDescRemovable = 12;
inline constexpr std::size_t kDescReadOnly = 13;
inline constexpr std::size_t kDescEntryCount = 14; // u16
inline constexpr std::size_t kDescSectorSize = 16;
inline constexpr std::size_t kDescLength = 20; // u64 bytes
inline constexpr std::size_t kDescMajor = 28;
inline constexpr std::size_t kDescMinor = 32;
inline constexpr std::size_t kDescPath = 36;
inline constexpr std::size_t kDescPathSize = 256;
inline constexpr std::size_t kDescVendor = kDescPath + kDescPathSize;
inline constexpr std::size_t kDescVendorSize = 32;
inline constexpr std::size_t kDescModel = kDescVendor + kDescVendorSize;
inline constexpr std::size_t kDescModelSize = 64;
inline constexpr std::size_t kDescEntries = kDescModel + kDescModelSize;

// One entry: the layout entry it describes by its place and offset.
inline constexpr std::size_t kEntryStart = 0;  // u64 byte offset on the disk
inline constexpr std::size_t kEntryLength = 8; // u64 bytes
inline constexpr std::size_t kEntrySlot = 16;  // u32 drive-letter index (2 = C); 0: no letter
inline constexpr std::size_t kEntryFsType = 20;
inline constexpr std::size_t kEntryFsTypeSize = 16;
inline constexpr std::size_t kEntryLabel = kEntryFsType + kEntryFsTypeSize;
inline constexpr std::size_t kEntryLabelSize = 64;
inline constexpr std::size_t kEntryUuid = kEntryLabel + kEntryLabelSize;
inline constexpr std::size_t kEntryUuidSize = 40;
inline constexpr std::size_t kEntryMount = kEntryUuid + kEntryUuidSize;
inline constexpr std::size_t kEntryMountSize = 256;
inline constexpr std::size_t kEntrySize = kEntryMount + kEntryMountSize;

// After the last entry: u32, the error (errno) that kept the service from reading the disk, 0 when
// it was read. It came later than the other fields and follows them all, so that every field keeps
// the place a reader of an earlier build looks for it; such a reader stops after the entries. A
// record written before it (no bytes after the entries) reads as a disk that was read.
constexpr std::size_t readErrorOffset(std::size_t entries)
{
    return kDescEntries + entries * kEntrySize;
}
inline constexpr std::size_t kDescReadErrorSize = 4;

// The record keeps the length it had before the read error came: callers of every build size their
// buffer by it, and the service writes that many bytes into it. The read error lives in the room
// that entries leave unused; a disk that could not be read has none, and a record full of entries
// has no room for one (it reads as a disk that was read, which its entries show it was).
inline constexpr std::size_t kDiskDescriptionSize = readErrorOffset(kMaxDescribedEntries);

// Where every reader of any build finds the fields.
static_assert(kDescPath == 36 && kDescVendor == 292 && kDescModel == 324 && kDescEntries == 388);
static_assert(kEntryLabel == 36 && kEntryUuid == 100 && kEntryMount == 140 && kEntrySize == 396);
static_assert(kDiskDescriptionSize == 51076);

// Storage bus numbers the callers compare with.
inline constexpr std::uint32_t kBusUnknown = 0;
inline constexpr std::uint32_t kBusScsi = 1;
inline constexpr std::uint32_t kBusAtapi = 2;
inline constexpr std::uint32_t kBusAta = 3;
inline constexpr std::uint32_t kBus1394 = 4;
inline constexpr std::uint32_t kBusUsb = 7;
inline constexpr std::uint32_t kBusSas = 10;
inline constexpr std::uint32_t kBusSata = 11;
inline constexpr std::uint32_t kBusSd = 12;
inline constexpr std::uint32_t kBusMmc = 13;
inline constexpr std::uint32_t kBusVirtual = 14;
inline constexpr std::uint32_t kBusFileBacked = 15;
inline constexpr std::uint32_t kBusNvme = 17;

using Guid = std::array<std::uint8_t, 16>; // as stored: the first three fields little-endian

// "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", upper case, as the tools print and compare GUIDs.
std::array<char, 37> guidText(const Guid& guid);

struct DescribedEntry
{
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint32_t slot = 0;
    std::string fsType;
    std::string label;
    std::string uuid;
    std::string mountPoint;
};

struct DiskDescription
{
    std::uint32_t disk = 0;
    std::uint32_t bus = kBusUnknown;
    bool removable = false;
    bool readOnly = false;
    std::uint32_t sectorSize = 512;
    std::uint64_t length = 0;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    // The error (errno) that kept the service from reading the disk's first sectors and tables, so
    // that callers say why it shows no layout; 0 when they were read.
    std::uint32_t readError = 0;
    std::string path;
    std::string vendor;
    std::string model;
    std::vector<DescribedEntry> entries;
};

// The record of `description` (kDiskDescriptionSize bytes hold any; the header, the entries and
// the read error where it fits are enough); false when it has more entries than a record holds or
// `record` is too small for them. A text that does not fit its field leaves the field empty.
std::size_t describedSize(std::size_t entries);
bool writeDiskDescription(const DiskDescription& description, std::span<std::uint8_t> record);
// False when the record is not one: wrong tag, more entries than it holds, or a text that is not
// NUL-ended within its field. A record that ends with its entries has a read error of 0.
bool readDiskDescription(std::span<const std::uint8_t> record, DiskDescription& description);

} // namespace zxp::diskmodel
