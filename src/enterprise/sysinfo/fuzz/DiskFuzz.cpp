// A layout record and a status block of any shape, as the service hands them over: the layout
// reader walks only the entries the bytes hold and gives no two partitions one bit; the status
// block reader reads nothing outside its 512 bytes. The first two bytes split the input.
#include "enterprise/sysinfo/DiskModel.h"
#include "enterprise/sysinfo/Sections.h"

#include <array>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t split = std::min<std::size_t>(size - 2, static_cast<std::size_t>(data[0]) << 8 | data[1]);
    const std::span<const std::uint8_t> layout(data + 2, split);
    const std::span<const std::uint8_t> rest(data + 2 + split, size - 2 - split);

    zxp::sysinfo::ModelDisk disk;
    if (zxp::sysinfo::readLayoutRecord(layout, disk.layout)) {
        std::uint32_t taken = 0;
        for (const auto& p : disk.layout.partitions) {
            if ((p.bit & (p.bit - 1)) != 0 || (taken & p.bit) != 0)
                std::abort();
            taken |= p.bit;
        }
        if (disk.layout.partitions.size() > layout.size() / 144)
            std::abort();
    }
    std::array<std::uint8_t, zxp::sysinfo::kStatusBlockBytes> block{};
    std::copy_n(rest.begin(), std::min(rest.size(), block.size()), block.begin());
    Json::Value partitions;
    zxp::sysinfo::addPartitionEncInfo(block, disk, (size & 1) != 0, partitions);
    if (partitions.size() > disk.layout.partitions.size())
        std::abort();
    return 0;
}
