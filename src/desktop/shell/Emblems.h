#pragma once
// Which emblems a file manager shows on an item: "encrypted" on encrypted drives, on the folders
// of a drive's "Encrypted" folder that its state marks, on drives and such folders holding the
// portable reader's ".zxkdisk" marker, and on encrypted folders and every folder inside one;
// "denied" on drives, and such folders, the user may not reach. The decision is pure: every fact
// it needs is gathered first, so each rule is tested without a drive or a folder filter.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace zxp::shell {

// The lettered drive a path lies on: its letter and where it is mounted.
struct DriveOfPath
{
    char letter = 0;
    std::filesystem::path mountPoint;
};

// The ".zxkdisk" marker's attributes inside an item.
struct MarkerAttributes
{
    bool readOnly = false;
    bool hidden = false;
    bool system = false;
};

struct EmblemFacts
{
    std::filesystem::path path;
    bool isDirectory = false;
    std::optional<DriveOfPath> drive;        // nullopt: on no lettered drive
    std::optional<std::uint32_t> driveState; // the folder filter's drive access state; nullopt: unreadable
    std::optional<MarkerAttributes> zxkdisk; // nullopt: no ".zxkdisk" file in the item
    bool passive = false;                    // the folder filter serves no folder
    bool pathIsFolder = false;
    bool hasProtectedParent = false;
    bool isProtected = false;
};

struct Emblems
{
    bool encrypted = false;
    bool denied = false;
    bool operator==(const Emblems&) const = default;
};

Emblems decideEmblems(const EmblemFacts& facts);

// The ".zxkdisk" file's attributes inside `item`: on vfat as the file system keeps them, elsewhere
// read-only when no write bit is set, hidden and system taken as set. nullopt when there is none.
std::optional<MarkerAttributes> zxkdiskAttributes(const std::filesystem::path& item);

} // namespace zxp::shell
