#pragma once
// The machine's drive-slot table as text, and the names of the volumes in it: what the service
// writes and the driver host reads, so that both name one volume the same way. A volume is its lower
// device and its partition: the GPT partition GUID, or the MBR disk signature and the partition's
// byte offset. Standard library only.
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::diskmodel {

inline constexpr std::uint32_t kFirstDriveSlot = 2; // C
inline constexpr std::uint32_t kLastDriveSlot = 25; // Z
inline constexpr std::size_t kMaxDriveSlotTable = 64 * 1024;

using DriveSlotMap = std::map<std::uint32_t, std::string>; // slot → volume name

// One "<letter> <hex of the name>" line per slot. False for anything else (a letter outside C..Z or
// given twice, a name that is not hex, a table larger than kMaxDriveSlotTable).
bool parseDriveSlots(std::string_view text, DriveSlotMap& slots);
std::string formatDriveSlots(const DriveSlotMap& slots);
// Reads the table file; false when it is missing, unreadable or damaged (`slots` is then empty).
bool loadDriveSlots(const std::filesystem::path& file, DriveSlotMap& slots);

// The entries of a drive layout (extended form, without the first sector before it) that can hold
// a volume: not empty, not the MBR's extended containers and links. Nothing from a layout that
// names more entries than it carries.
struct NamedEntry
{
    std::size_t index = 0; // in the layout
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint8_t mbrType = 0; // 0 on GPT disks
    std::string name;         // the volume's name in the table
};
std::vector<NamedEntry> namedLayoutEntries(std::span<const std::uint8_t> layout, std::string_view devicePath);

} // namespace zxp::diskmodel
