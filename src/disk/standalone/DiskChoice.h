#pragma once
// What the encryption wizard's disk page decides without widgets: which disks and drives it offers
// (and which disks it refuses with a message), how ticking one row unticks others, and the selection
// the ticked rows make. The encryption mode a selection is converted with lives here too, as the
// disk management dialog uses the same table.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zxp::sde {

// What the lists need of one volume and one disk, taken from the disk model.
struct VolumeSnapshot
{
    std::uint32_t letterIndex = 0; // 2 = C
    std::string label;
    std::int64_t start = 0;
    bool hasPartition = false; // the model found the volume's partition
    std::uint32_t selector = 0;
    bool encryptable = false;
    std::int64_t length = 0;
};

struct DiskSnapshot
{
    std::uint32_t number = 0;
    std::uint32_t style = 0; // 0 MBR, 1 GPT
    bool dynamic = false;
    bool supported = false;
    std::size_t partitionEntries = 0;
    std::string displayName;
    std::vector<VolumeSnapshot> volumes; // ascending start
    std::uint32_t busType = 0;
};

inline constexpr std::uint32_t kWholeDiskMask = 0xFFFFFFFF;
inline constexpr std::size_t kMostGptEntries = 11;
inline constexpr std::uint32_t kRaidBus = 8;

// The service's layout mode: 7 whole GPT disk, 6 GPT drives, 0 whole MBR disk, 1 MBR drives.
std::uint32_t conversionMode(std::uint32_t style, bool wholeDisk);

struct PickRow
{
    std::uint32_t disk = 0;
    std::uint32_t style = 0;
    bool wholeDisk = false;
    std::uint32_t letterIndex = 0; // 0 on a whole-disk row
    std::uint32_t bit = 0;         // the partition's selection bit; 0 on a whole-disk row
    std::string label;             // empty on a drive: "No Name"
    std::int64_t length = 0;
    bool raid = false;
};

struct PickRefusal
{
    std::uint32_t disk = 0;
    std::string displayName;
    bool dynamic = false; // else: a GPT disk with more entries than the pre-boot side tracks
};

struct PickList
{
    std::vector<PickRow> rows;        // whole-disk rows first, then by drive letter
    std::vector<std::uint32_t> disks; // the disks rows may belong to (the groups), ascending
    std::vector<PickRefusal> refusals;
};

// `disks` are the model's candidate disks, ascending.
PickList buildPickList(const std::vector<DiskSnapshot>& disks);

// The ticks after row `index` became ticked: one disk at a time, and either its whole-disk row or
// its drives.
void applyExclusion(const std::vector<PickRow>& rows, std::vector<bool>& ticked, std::size_t index);

struct DiskSelection
{
    std::uint32_t disk = 0;
    std::uint32_t mask = 0; // partition bits, or kWholeDiskMask
    std::uint32_t style = 0;
    std::uint32_t letterMask = 0; // bit n for drive letter A + n
    bool wholeDisk() const { return mask == kWholeDiskMask; }
};

// The selection the ticked rows make; none without a ticked row. The first ticked row names the
// disk; ticks on other disks are ignored.
std::optional<DiskSelection> selectionOf(const std::vector<PickRow>& rows, const std::vector<bool>& ticked);

// What the disk page's rows of `disk` make without ticking them one by one, for a caller that has no
// list to tick: the disk whole where the page offers its whole-disk row, else every drive it offers
// there, as if each were ticked. Nothing when the page offers no row of that disk.
std::optional<DiskSelection> defaultSelection(const PickList& list, std::uint32_t disk);
// The selection `mask` names on `disk`: kWholeDiskMask where the whole-disk row is offered, else
// one or more bits of drives the page offers there. Nothing for any other mask.
std::optional<DiskSelection> selectionOfMask(const PickList& list, std::uint32_t disk, std::uint32_t mask);

// The string id naming the product the general compatibility check reported (141, the unknown one,
// takes the flags as its value).
int incompatibleProductText(std::uint32_t flags);

} // namespace zxp::sde
