#pragma once
// A disk's drive layout in the extended form a disk class driver reports (a 48-byte header, then
// one 144-byte record per entry), built from the partition tables on the disk itself: a valid GUID
// partition table behind a protective MBR, else the MBR's primary entries followed by the logical
// drives of its extended partition. The tables come from the disk, so the extended chain is
// bounded and stops on a record it has seen before.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace zxp::disk {

// At most this many extended boot records are read in one walk, and this many GPT entries.
inline constexpr std::uint32_t kMaxEbrRecords = 128;
inline constexpr std::uint32_t kMaxGptTableEntries = 1024;

bool IsHandledPartitionType(std::uint8_t type);
bool IsExtendedPartitionType(std::uint8_t type);
// Start field of the record's first extended entry, 0 when it has none.
std::uint32_t NextEbrOffset(const std::uint8_t* ebr);

// One used entry of a disk's GUID partition table.
struct GptPartition
{
    std::array<std::uint8_t, 16> type{}; // partition type GUID, as stored
    std::array<std::uint8_t, 16> id{};   // unique partition GUID, as stored
    std::uint64_t firstSector = 0;
    std::uint64_t sectors = 0;
    std::uint64_t attributes = 0; // the entry's attribute word
};

// The primary GUID partition table as the driver trusts it.
struct GptLayout
{
    std::array<std::uint8_t, 16> diskId{};
    std::uint64_t firstUsable = 0;
    std::uint64_t lastUsable = 0;         // inclusive
    std::vector<GptPartition> partitions; // the used entries, in table order
};

// Where the tables are read from: `read` fills `count` sectors from `lba` on, false on failure.
struct SectorSource
{
    std::uint32_t sectorSize = 512;
    std::uint64_t totalSectors = 0;
    std::function<bool(std::uint64_t lba, std::uint32_t count, std::uint8_t* out)> read;
};

// The primary table: the header must carry its signature and both check values must fit, and
// every used entry must lie inside the usable area, or nothing is taken (false; `layout` empty).
bool ReadGptTable(const SectorSource& source, GptLayout& layout);

// The layout's size in bytes; 0 when `sector0` carries no partition table. A layout larger than
// `out` is not cut: the answer is out.size() + 1, which the caller refuses as too large.
std::uint32_t BuildDriveLayout(const SectorSource& source, const std::uint8_t* sector0, std::span<std::uint8_t> out);

} // namespace zxp::disk
