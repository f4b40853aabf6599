// Feeds the disk model what the service hands back, as if the service were lying or the disk held
// anything at all: the layout block and the description record of disk 0. Input: a 16-bit
// little-endian length of the layout block, the block, then the description record. The model must
// never read past either, give every partition exactly one bit, and keep volumes on their disk.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/diskmodel/DiskModel.h"
#include "common/diskmodel/tests/FakeDiskService.h"

using namespace zxp::diskmodel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t split = std::min<std::size_t>(zxp::loadLe16(data), size - 2);
    // Copies of exactly the given length, so that the sanitizer sees any read past them.
    test::FakeDiskService service;
    test::FakeDisk& disk = service.disks[0];
    disk.layout.assign(data + 2, data + 2 + split);
    const std::vector<std::uint8_t> record(data + 2 + split, data + size);
    DiskDescription described;
    if (readDiskDescription(record, described)) {
        disk.description = described;
        disk.description.disk = 0;
        if (disk.description.path.empty())
            disk.description.path = "/dev/fuzz";
    } else {
        disk.description.path = "/dev/fuzz";
        disk.description.length = 1ull << 30;
    }
    CDiskModel model(service);
    if (model.Refresh() != 0)
        return 0;
    for (const auto& [number, d] : model.disks()) {
        for (const auto& partition : d->partitions) {
            if (partition->bit == 0 || (partition->bit & (partition->bit - 1)) != 0)
                __builtin_trap();
        }
        for (const auto& [offset, volume] : d->volumes) {
            if (volume->endOffset < volume->startingOffset ||
                static_cast<std::uint64_t>(volume->endOffset) > disk.description.length)
                __builtin_trap();
        }
    }
    std::uint32_t boot = 0;
    model.FindBootDisk(boot);
    CPhysicalDisk* holder = nullptr;
    model.FindDiskOfDriveLetter(u'C', holder);
    return 0;
}
