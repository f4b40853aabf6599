// Sequential reads and writes through the filter device of a fully encrypted disk on a RAM-backed
// image, against the same requests sent to the image plainly; the counter "vs_plain" is the
// filter's throughput as a share of the plain one (the aim is at least 0.8). The second argument 1
// runs the driver's worker pool as the host does; 0 transforms in the requesting thread alone.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "devices/kernel/testing/MemoryDisk.h"
#include "disk/driver/Disk.h"
#include "disk/driver/Driver.h"
#include "disk/driver/FilterDevice.h"
#include "disk/driver/SectorMap.h"
#include "formats/disk/Bytes.h"

namespace {

using namespace zxp;
using namespace zxp::fde;

constexpr std::uint64_t kSectors = 32768; // 16 MiB
constexpr std::uint32_t kRequest = 1u << 20;

void transfer(kernel::DeviceObject& device, kernel::IrpMajor major, std::uint64_t offset, std::uint8_t* data)
{
    kernel::Mdl mdl{data, kRequest};
    kernel::IoRequest request;
    request.major = major;
    request.byteOffset = offset;
    request.length = kRequest;
    request.mdl = &mdl;
    kernel::IoCallDriverAndWait(device, request);
}

void pass(kernel::DeviceObject& device, kernel::IrpMajor major, std::uint8_t* data)
{
    for (std::uint64_t offset = 0; offset < kSectors * 512; offset += kRequest)
        transfer(device, major, offset, data);
}

void SequentialThroughFilter(benchmark::State& state)
{
    const auto major = state.range(0) == 0 ? kernel::IrpMajor::Read : kernel::IrpMajor::Write;
    EncryptionWorkerPool& pool = ZxpFdeState().workerPool;
    if (state.range(1) != 0)
        pool.CreateWorkerPool(kernel::activeProcessorCount());
    kernel::testing::MemoryDisk medium(kSectors);
    ZxpFdeDisk disk;
    InitDisk(disk, 0);
    disk.lowerDevice = &medium;
    disk.totalSectors = kSectors;
    disk.firstUsableSector = 64;
    disk.isProtected = 1;
    std::uint8_t key[64];
    for (int i = 0; i < 64; ++i)
        key[i] = static_cast<std::uint8_t>(i * 5 + 1);
    SetDiskKey(disk, key);
    std::uint8_t block[512] = {};
    std::memcpy(block, "ZXSB", 4);
    zxp::storeLe64(block + 16, 64);
    zxp::storeLe64(block + 24, kSectors - 64);
    zxp::storeLe64(block + 32, kSectors);
    std::memcpy(disk.statusBlock.data(), block, 512);
    LoadStatusRegions(disk, block);
    ZxpFdeFilterDevice filter(disk);
    std::vector<std::uint8_t> data(kRequest, 0x3C);

    const auto plainStart = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i)
        pass(medium, major, data.data());
    const double plainSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - plainStart).count() / 4;

    double filterSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        pass(filter, major, data.data());
        filterSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSectors * 512);
    state.counters["vs_plain"] = plainSeconds / (filterSeconds / static_cast<double>(state.iterations()));
    state.SetLabel(std::string(major == kernel::IrpMajor::Read ? "read" : "write") +
                   (state.range(1) != 0 ? ", worker pool" : ", caller alone"));
    DestroyDisk(disk);
    pool.DestroyWorkerPool();
}
BENCHMARK(SequentialThroughFilter)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

} // namespace
