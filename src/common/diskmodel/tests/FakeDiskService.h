#pragma once
// The service as the disk model sees it, served from memory: layouts built entry by entry in the
// service's block form, and description records, for any disk number.
#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "base/ByteOrder.h"
#include "clients/diskrecord/DiskDescription.h"
#include "common/diskmodel/DiskService.h"
#include "common/diskmodel/Partition.h"

namespace zxp::diskmodel::test {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

struct FakeEntry
{
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint8_t mbrType = 0;
    Guid type{};
    Guid id{};
};

// The block the service answers: the first sector, then style, count, a 40-byte style head and the
// 144-byte entries.
inline std::vector<std::uint8_t> layoutBlock(std::uint32_t style, const std::vector<FakeEntry>& entries)
{
    std::vector<std::uint8_t> block(512 + 48 + entries.size() * kLayoutEntrySize, 0);
    std::uint8_t* layout = &block.at(512);
    storeLe32(layout, style);
    storeLe32(layout + 4, static_cast<std::uint32_t>(entries.size()));
    storeLe32(layout + 8, 0x12345678);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::uint8_t* e = layout + 48 + i * kLayoutEntrySize;
        storeLe32(e, style);
        storeLe64(e + 8, entries[i].start);
        storeLe64(e + 16, entries[i].length);
        if (style == kStyleMbr) {
            e[32] = entries[i].mbrType;
            storeLe32(e + 36, static_cast<std::uint32_t>(entries[i].start / 512));
        } else {
            std::copy(entries[i].type.begin(), entries[i].type.end(), e + 32);
            std::copy(entries[i].id.begin(), entries[i].id.end(), e + 48);
        }
    }
    return block;
}

struct FakeDisk
{
    DiskDescription description;
    std::vector<std::uint8_t> layout;
    std::uint32_t layoutResult = 0;
};

class FakeDiskService final : public DiskService
{
public:
    std::uint32_t openControlDevice() override { return 0; }
    std::uint32_t layout(std::uint32_t disk, std::vector<std::uint8_t>& block, std::uint64_t& length) override
    {
        ++layoutCalls;
        const auto it = disks.find(disk);
        if (it == disks.end())
            return 0xC0010009;
        if (it->second.layoutResult != 0)
            return it->second.layoutResult;
        block = it->second.layout;
        length = it->second.description.length;
        return 0;
    }
    std::uint32_t description(std::uint32_t disk, std::vector<std::uint8_t>& record) override
    {
        const auto it = disks.find(disk);
        if (it == disks.end())
            return 0xC0010009;
        // Only as long as its entries need: the model must not count on the full size.
        record.assign(describedSize(std::min(it->second.description.entries.size(), kMaxDescribedEntries)), 0);
        return writeDiskDescription(it->second.description, record) ? 0 : 0xC0010002;
    }
    std::uint32_t isEfi() override { return efi ? 0 : 0xC00C0001; }
    std::uint32_t biosBootDisk(std::uint32_t& disk) override
    {
        disk = bootDisk;
        return bootDiskResult;
    }

    // A disk of `entries` at `number`, 1 GiB, its lower device named by the number.
    FakeDisk& add(std::uint32_t number, std::uint32_t style, const std::vector<FakeEntry>& entries)
    {
        FakeDisk& disk = disks[number];
        disk.description.disk = number;
        disk.description.path = "/dev/fake" + std::to_string(number);
        disk.description.length = 1024 * kMiB;
        disk.description.bus = kBusSata;
        disk.layout = layoutBlock(style, entries);
        return disk;
    }

    std::map<std::uint32_t, FakeDisk> disks;
    bool efi = true;
    std::uint32_t bootDisk = 0;
    std::uint32_t bootDiskResult = 0;
    int layoutCalls = 0;
};

} // namespace zxp::diskmodel::test
