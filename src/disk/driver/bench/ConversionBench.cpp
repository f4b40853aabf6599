// Background encryption of a RAM-backed 1 GiB image (in /dev/shm) against a plain copy of the same
// image in chunk-sized blocks, as dd would make it. The counter "vs_copy" is the copy's time over
// the conversion's time: the conversion's throughput as a share of a plain copy (the aim is at
// least 0.9). The conversion pays for its crash safety with three flushes and two status-block
// writes per chunk; on tmpfs the flushes cost next to nothing. The driver's worker pool runs as in
// the host. The copy is timed just before and just after the conversion and the two are averaged,
// so that a change of the machine's load during the run weighs on both sides alike; five such rounds
// run and the median one is reported.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "devices/kernel/ImageDevice.h"
#include "disk/driver/ConversionThreads.h"
#include "disk/driver/Disk.h"
#include "disk/driver/Driver.h"
#include "disk/driver/SectorMap.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"

namespace {

using namespace zxp;
using namespace zxp::fde;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBytes = 1ull << 30;
constexpr std::uint64_t kSectors = kBytes / 512;
constexpr std::uint32_t kChunk = 1024;

std::filesystem::path shmPath(const char* name)
{
    return std::filesystem::path("/dev/shm") / (std::string(name) + "-" + std::to_string(::getpid()));
}

void makeImage(const std::filesystem::path& path)
{
    std::vector<std::uint8_t> block(8u << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 31 + i / 4096);
    std::memset(block.data(), 0, 64 * 512);
    std::uint8_t* status = block.data() + 10 * 512;
    std::memcpy(status, "ZXSB", 4);
    zxp::storeLe16(status + 4, 512);
    status[6] = 1;
    zxp::storeLe64(status + 16, 64);
    zxp::storeLe64(status + 24, kSectors);
    status[16 + 34] = 0x08;
    disk::ZxpBlockCrc32(status);
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t at = 0; at < kBytes; at += block.size()) {
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
        if (at == 0)
            std::memset(block.data(), 0x5A, 64 * 512);
    }
}

double plainCopySeconds(const std::filesystem::path& from, const std::filesystem::path& to)
{
    const int in = ::open(from.c_str(), O_RDONLY);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT, 0600);
    std::vector<std::uint8_t> buffer(kChunk * 512);
    const auto start = Clock::now();
    for (std::uint64_t at = 0; at < kBytes; at += buffer.size()) {
        if (::pread(in, buffer.data(), buffer.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(buffer.size()) ||
            ::pwrite(out, buffer.data(), buffer.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(buffer.size()))
            break;
    }
    ::fdatasync(out);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(in);
    ::close(out);
    return seconds;
}

constexpr int kRounds = 5;

struct Round
{
    double copySeconds;
    double convertSeconds;
    double ratio() const { return copySeconds / convertSeconds; }
};

double conversionSeconds(const std::filesystem::path& path)
{
    kernel::NTSTATUS status = kernel::STATUS_UNSUCCESSFUL;
    auto image = kernel::ImageDevice::open({path}, status);
    if (!image)
        return 0;
    ZxpFdeDisk disk;
    InitDisk(disk, 0);
    disk.lowerDevice = image.get();
    QueryDiskDevice(disk);
    disk.fixedSectorLayout = 1;
    disk.chunkMultiplier = kChunk;
    std::uint8_t key[64];
    for (int i = 0; i < 64; ++i)
        key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    SetDiskKey(disk, key);
    std::vector<std::uint8_t> block(512);
    ReadSectors(disk, 10, 1, block.data(), 0, 0);
    std::memcpy(disk.statusBlock.data(), block.data(), 512);
    LoadStatusRegions(disk, disk.statusBlock.data());
    const auto start = Clock::now();
    if (StartConversionThread(disk, 0, 0xFFFFFFFFu, kModeMbrWholeDisk, false, false, false) != 0)
        return 0;
    WaitForConversionThread(disk);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    DestroyDisk(disk);
    return seconds;
}

void BackgroundConversionVsCopy(benchmark::State& state)
{
    EncryptionWorkerPool& pool = ZxpFdeState().workerPool;
    pool.CreateWorkerPool(kernel::activeProcessorCount());
    const std::filesystem::path image = shmPath("zxp-conversion");
    const std::filesystem::path copy = shmPath("zxp-copy");
    for (auto _ : state) {
        std::vector<Round> rounds;
        for (int round = 0; round < kRounds; ++round) {
            state.PauseTiming();
            makeImage(image);
            // The first copy lays out the target's pages; the timed ones copy into them.
            plainCopySeconds(image, copy);
            const double copyBefore = plainCopySeconds(image, copy);
            state.ResumeTiming();
            const double convertSeconds = conversionSeconds(image);
            state.PauseTiming();
            const double copySeconds = (copyBefore + plainCopySeconds(image, copy)) / 2;
            std::filesystem::remove(copy);
            state.ResumeTiming();
            if (convertSeconds <= 0) {
                state.SkipWithError("the conversion did not run");
                break;
            }
            rounds.push_back({copySeconds, convertSeconds});
        }
        if (rounds.empty())
            break;
        // A tmpfs copy's rate swings by half from one second to the next on a shared machine, so one
        // round says little: the median round's ratio is the figure, and the spread is printed beside it.
        std::sort(rounds.begin(), rounds.end(), [](const Round& a, const Round& b) { return a.ratio() < b.ratio(); });
        const Round& median = rounds[rounds.size() / 2];
        state.counters["copy_MiBps"] = 1024.0 / median.copySeconds;
        state.counters["convert_MiBps"] = 1024.0 / median.convertSeconds;
        state.counters["vs_copy"] = median.ratio();
        std::printf("conversion vs plain copy: %.2f (median of %zu rounds, %.2f to %.2f)\n", median.ratio(),
                    rounds.size(), rounds.front().ratio(), rounds.back().ratio());
    }
    std::filesystem::remove(image);
    pool.DestroyWorkerPool();
}
BENCHMARK(BackgroundConversionVsCopy)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
