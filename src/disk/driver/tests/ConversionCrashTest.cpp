// Crash safety of the conversion on a disk image: the host dies at a write or a flush chosen at
// random (status record, chunk data cut after a random number of sectors, front commit), the disk
// is attached again from the image alone, and after every attach each sector holds exactly what
// the status block says. Resumed over and over, the conversion ends with the image's plaintext
// intact and every converted sector equal to OpenSSL's XTS of the original.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "devices/kernel/ImageDevice.h"
#include "devices/kernel/testing/DyingDevice.h"
#include "disk/driver/ConversionThreads.h"
#include "disk/driver/Discovery.h"
#include "disk/driver/FilterDevice.h"
#include "disk/driver/tests/DiskFixture.h"
#include "formats/disk/BlockCrc.h"
#include "platform/Environment.h"
#include "testing/TestEnvironment.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;

constexpr std::uint32_t kWhole = 0xFFFFFFFFu;
constexpr std::uint64_t kFirst = 64;

using kernel::testing::DyingDevice;

std::vector<std::uint8_t> readImage(const std::filesystem::path& path)
{
    std::vector<std::uint8_t> bytes(std::filesystem::file_size(path));
    std::ifstream(path, std::ios::binary)
        .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// The disk as the host finds it after a start: the image, the device that may die over it, and the
// disk object discovered from the image with the handed-over key.
struct Attached
{
    explicit Attached(const std::filesystem::path& path, std::uint32_t chunk)
    {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        image = ImageDevice::open({path}, status);
        EXPECT_NE(image, nullptr);
        dying = std::make_unique<DyingDevice>(*image);
        EXPECT_EQ(InitDisk(disk, 0), STATUS_SUCCESS);
        disk.lowerDevice = dying.get();
        EXPECT_EQ(QueryDiskDevice(disk), STATUS_SUCCESS);
        disk.chunkMultiplier = chunk;
        const std::vector<std::uint8_t> key = diskKey();
        DiscoveryInputs inputs;
        inputs.handedOverKey = key.data();
        DiscoveryResults results;
        EXPECT_EQ(DiscoverMetadata(disk, inputs, results), STATUS_SUCCESS);
    }
    ~Attached() { DestroyDisk(disk); }

    std::unique_ptr<ImageDevice> image;
    std::unique_ptr<DyingDevice> dying;
    ZxpFdeDisk disk;
};

class ConversionCrash : public ::testing::Test
{
protected:
    void makeImage(std::uint64_t sectors, std::vector<std::uint8_t> block = {})
    {
        path = platform::placePath(platform::Place::MachineState) / "conversion.img";
        std::filesystem::create_directories(path.parent_path());
        total = sectors;
        original.resize(sectors * 512);
        std::mt19937_64 rng(11);
        for (std::size_t i = 0; i < original.size(); i += 8) {
            const std::uint64_t v = rng();
            std::memcpy(original.data() + i, &v, 8);
        }
        // Sector 0: an MBR with one partition from kFirst; sector 7 keeps it as the saved original.
        std::uint8_t* mbr = original.data();
        std::memset(mbr, 0, 512);
        mbr[446 + 4] = 0x07;
        zxp::storeLe32(mbr + 446 + 8, kFirst);
        zxp::storeLe32(mbr + 446 + 12, static_cast<std::uint32_t>(sectors - kFirst));
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        std::memcpy(original.data() + 7 * 512, mbr, 512);
        if (block.empty())
            block = mbrStatusBlock(kModeMbrWholeDisk, 0, {{kFirst, sectors, 0, 0x08}});
        disk::ZxpBlockCrc32(block.data());
        std::memcpy(original.data() + 10 * 512, block.data(), 512);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(original.data()), static_cast<std::streamsize>(original.size()));
        cipher.assign(original.size(), 0);
        for (std::uint64_t s = kFirst; s < sectors; ++s) {
            const std::vector<std::uint8_t> unit = referenceUnit(original.data() + s * 512, s, true);
            std::memcpy(cipher.data() + s * 512, unit.data(), 512);
        }
    }

    // Every sector of the image is what the status block of the attached disk says it is.
    void expectStateAsRecorded(const ZxpFdeDisk& disk)
    {
        ASSERT_FALSE(ChunkInFlight(disk));
        // One buffer for every look: a fresh 64 MiB per attach would cost more than the look itself.
        now.resize(original.size());
        std::ifstream(path, std::ios::binary)
            .read(reinterpret_cast<char*>(now.data()), static_cast<std::streamsize>(now.size()));
        const std::uint64_t recorded = zxp::loadLe64(disk.statusBlock.data() + 16 + 16);
        const std::uint64_t front = std::clamp<std::uint64_t>(recorded, kFirst, total);
        const bool encrypted = (zxp::loadLe32(disk.statusBlock.data() + 8) & statblk::kFlagEncrypted) != 0 &&
                               (zxp::loadLe32(disk.statusBlock.data() + 8) & 0x3) == 0;
        const std::uint64_t end = encrypted ? total : front;
        ASSERT_EQ(std::memcmp(now.data() + 12 * 512, original.data() + 12 * 512, (kFirst - 12) * 512), 0);
        ASSERT_EQ(std::memcmp(now.data() + kFirst * 512, cipher.data() + kFirst * 512, (end - kFirst) * 512), 0)
            << "ciphertext below the front " << end;
        ASSERT_EQ(std::memcmp(now.data() + end * 512, original.data() + end * 512, (total - end) * 512), 0)
            << "plaintext from the front " << end;
    }

    // Attaches, checks, lets the host die at a random point of a resumed (or first) run; until the
    // wanted state is reached.
    void convertThroughCrashes(std::uint32_t direction, std::uint32_t chunk, std::mt19937& rng, int& crashes)
    {
        for (int session = 0; session < 4000; ++session) {
            Attached a(path, chunk);
            ASSERT_NO_FATAL_FAILURE(expectStateAsRecorded(a.disk));
            const std::uint32_t f = zxp::loadLe32(a.disk.statusBlock.data() + 8) & 0x7;
            if (direction == 0 ? f == statblk::kFlagEncrypted : f == 0)
                return;
            if (rng() % 4 == 0)
                a.dying->dieAtFlush(1 + static_cast<int>(rng() % 9));
            else
                a.dying->dieAtWrite(1 + static_cast<int>(rng() % 9), static_cast<std::uint32_t>(rng() % (chunk + 1)));
            const bool resume = a.disk.conversionPaused.load() != 0;
            const std::uint32_t started =
                StartConversionThread(a.disk, direction, kWhole, kModeMbrWholeDisk, resume, false, false);
            ASSERT_EQ(started, 0u) << "session " << session;
            WaitForConversionThread(a.disk);
            crashes += a.dying->dead() ? 1 : 0;
        }
        FAIL() << "the conversion never finished";
    }

    // Partition mode: the ciphertext extents the status block of the attached disk records (primary
    // entries by their bits and fronts, logical drives by theirs and the temporary entry's front),
    // and every sector of the image matches them: OpenSSL's XTS inside, the original outside.
    void expectPartitionsAsRecorded(const ZxpFdeDisk& disk)
    {
        ASSERT_FALSE(ChunkInFlight(disk));
        const std::uint8_t* b = disk.statusBlock.data();
        std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
        const auto cipherOf = [&](std::uint64_t start, std::uint64_t end, bool whole, bool current,
                                  std::uint64_t front) {
            if (current)
                extents.emplace_back(start, front == 0 ? start : std::clamp(front, start, end));
            else if (whole)
                extents.emplace_back(start, end);
        };
        std::uint64_t extStart = 0;
        for (std::size_t i = 1; i <= 4; ++i) {
            const std::uint8_t* e = b + 16 + 37 * i;
            const std::uint64_t start = zxp::loadLe64(e);
            if ((e[34] & 0x04) != 0)
                extStart = start;
            cipherOf(start, start + zxp::loadLe64(e + 8), (e[34] & 0x01) != 0, (e[34] & 0x10) != 0,
                     zxp::loadLe64(e + 16));
        }
        const std::uint64_t tempFront = zxp::loadLe64(b + 16 + 37 * 5 + 16);
        for (std::size_t k = 0; k < 10; ++k) {
            const std::uint8_t* l = b + 252 + 16 * k;
            const std::uint64_t base = extStart + zxp::loadLe16(l + 8) + zxp::loadLe32(l);
            cipherOf(base, base + zxp::loadLe32(l + 4), (l[10] & 0x01) != 0, (l[10] & 0x02) != 0, tempFront);
        }
        now.resize(original.size());
        std::ifstream(path, std::ios::binary)
            .read(reinterpret_cast<char*>(now.data()), static_cast<std::streamsize>(now.size()));
        for (std::uint64_t s = 12; s < total; ++s) {
            const bool inCipher = std::any_of(extents.begin(), extents.end(),
                                              [s](const auto& x) { return s >= x.first && s < x.second; });
            const std::uint8_t* want = (inCipher ? cipher.data() : original.data()) + s * 512;
            ASSERT_EQ(std::memcmp(now.data() + s * 512, want, 512), 0)
                << "sector " << s << (inCipher ? " should be ciphertext" : " should be plaintext");
        }
    }

    // Partition mode through crashes: every session lets the host die in its first chunk or right
    // behind it (the record, the data cut part-way, the front's flush, the next chunk's record), so
    // each chunk boundary of every extent, the step from the primary to the logical drives among
    // them, is crossed by a resume. Returns when the wanted state is reached.
    void convertPartitionsThroughCrashes(std::uint32_t direction, std::uint32_t chunk, int& crashes)
    {
        for (int session = 0; session < 2000; ++session) {
            Attached a(path, chunk);
            ASSERT_NO_FATAL_FAILURE(expectPartitionsAsRecorded(a.disk)) << "session " << session;
            const std::uint32_t f = zxp::loadLe32(a.disk.statusBlock.data() + 8) & 0x7;
            if (session > 0 && (direction == 0 ? f == statblk::kFlagEncrypted : (f & 0x3) == 0))
                return;
            switch (session % 4) {
            case 0:
                a.dying->dieAtWrite(4, 0);
                break; // the second chunk's record: right behind the first
            case 1:
                a.dying->dieAtWrite(2, 1 + static_cast<std::uint32_t>(session) % chunk);
                break;
            case 2:
                a.dying->dieAtFlush(3);
                break; // the first chunk's front never durable
            default:
                a.dying->dieAtWrite(1, 0);
                break; // not even the record
            }
            const bool resume = a.disk.conversionPaused.load() != 0;
            ASSERT_EQ(StartConversionThread(a.disk, direction, 0, kModeMbrPartitions, resume, false, false), 0u)
                << "session " << session;
            WaitForConversionThread(a.disk);
            crashes += a.dying->dead() ? 1 : 0;
        }
        FAIL() << "the conversion never finished";
    }

    // Reads the whole disk through the filter and compares it with the original (metadata sectors aside).
    void expectPlaintextThroughFilter(ZxpFdeDisk& disk)
    {
        ZxpFdeFilterDevice filter(disk);
        std::vector<std::uint8_t> data(std::min<std::size_t>(1024 * 1024, original.size()));
        for (std::uint64_t at = 0; at < original.size(); at += data.size()) {
            Mdl mdl{data.data(), static_cast<std::uint32_t>(data.size())};
            IoRequest request;
            request.major = IrpMajor::Read;
            request.byteOffset = at;
            request.length = static_cast<std::uint32_t>(data.size());
            request.mdl = &mdl;
            std::promise<NTSTATUS> done;
            request.onComplete = [&done](IoRequest& r) { done.set_value(r.status); };
            filter.dispatch(request);
            ASSERT_EQ(done.get_future().get(), STATUS_SUCCESS);
            const std::size_t skip = at == 0 ? 11 * 512 : 0; // the metadata sectors changed on purpose
            ASSERT_EQ(std::memcmp(data.data() + skip, original.data() + at + skip, data.size() - skip), 0)
                << "at " << at;
        }
    }

    std::filesystem::path path;
    std::uint64_t total = 0;
    std::vector<std::uint8_t> original;
    std::vector<std::uint8_t> cipher;
    std::vector<std::uint8_t> now;
};

TEST_F(ConversionCrash, EveryInterruptionLeavesTheRecordedStateAndResumeFinishes)
{
    makeImage(64ull * 1024 * 1024 / 512);
    std::mt19937 rng(20261213);
    int crashes = 0;
    ASSERT_NO_FATAL_FAILURE(convertThroughCrashes(0, 1024, rng, crashes));
    EXPECT_GT(crashes, 30);

    Attached a(path, 1024);
    EXPECT_EQ(zxp::loadLe32(a.disk.statusBlock.data() + 8) & 0x7u, 0x4u);
    ASSERT_NO_FATAL_FAILURE(expectStateAsRecorded(a.disk));
    // The plaintext through the filter is the original image.
    ASSERT_NO_FATAL_FAILURE(expectPlaintextThroughFilter(a.disk));
}

TEST_F(ConversionCrash, DecryptionThroughInterruptionsGivesTheOriginalBack)
{
    makeImage(8ull * 1024 * 1024 / 512);
    std::mt19937 rng(7);
    int crashes = 0;
    {
        // Encrypted first, without interruptions.
        Attached a(path, 256);
        ASSERT_EQ(StartConversionThread(a.disk, 0, kWhole, kModeMbrWholeDisk, false, false, false), 0u);
        WaitForConversionThread(a.disk);
        ASSERT_EQ(a.disk.conversion->lastResult.load(), 0u);
    }
    {
        // The first decryption run starts fresh and dies in its first chunk's data.
        Attached a(path, 256);
        a.dying->dieAtWrite(2, 100);
        ASSERT_EQ(StartConversionThread(a.disk, 1, kWhole, kModeMbrWholeDisk, false, false, false), 0u);
        WaitForConversionThread(a.disk);
        ASSERT_TRUE(a.dying->dead());
    }
    ASSERT_NO_FATAL_FAILURE(convertThroughCrashes(1, 256, rng, crashes));
    EXPECT_GT(crashes, 10);
    const std::vector<std::uint8_t> after = readImage(path);
    EXPECT_EQ(std::memcmp(after.data() + kFirst * 512, original.data() + kFirst * 512, (total - kFirst) * 512), 0);
    // The metadata is retired: status and key sectors zeroed, the saved MBR back in sector 0.
    const std::vector<std::uint8_t> zero(512, 0);
    EXPECT_EQ(std::memcmp(after.data() + 10 * 512, zero.data(), 512), 0);
    EXPECT_EQ(std::memcmp(after.data() + 11 * 512, zero.data(), 512), 0);
    EXPECT_EQ(std::memcmp(after.data(), original.data() + 7 * 512, 512), 0);
}

TEST_F(ConversionCrash, AHostKilledAtRandomMomentsResumesToTheSamePlaintext)
{
    makeImage(16ull * 1024 * 1024 / 512);
    std::string program = (zxp::testing::testExecutableDir() / "zxpfde_conversion_child").string();
    std::mt19937 rng(4242);
    int killed = 0;
    for (int round = 0;; ++round) {
        std::string image = path.string();
        std::string chunk = "256";
        char* argv[] = {program.data(), image.data(), chunk.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
        // Killed somewhere in its life; after many rounds it is left to finish.
        if (round < 60)
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
        const bool kill = round < 60 && ::kill(pid, SIGKILL) == 0;
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (kill && WIFSIGNALED(status))
            ++killed;
        Attached a(path, 256);
        ASSERT_NO_FATAL_FAILURE(expectStateAsRecorded(a.disk)) << "round " << round;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            break;
        ASSERT_LT(round, 200) << "the conversion never finished";
    }
    RecordProperty("killed", killed);
    Attached a(path, 256);
    EXPECT_EQ(zxp::loadLe32(a.disk.statusBlock.data() + 8) & 0x7u, 0x4u);
    ASSERT_NO_FATAL_FAILURE(expectStateAsRecorded(a.disk));
}

// Primary 1 at 100 (400 sectors) selected, the extended partition at 1000, logical drives at
// 1000 + 10 + 63 (500 sectors) and 1000 + 700 + 63 (300 sectors) selected, primary 3 not.
std::vector<std::uint8_t> logicalDrivesBlock(std::uint64_t sectors)
{
    return mbrStatusBlock(kModeMbrPartitions, 0,
                          {{kFirst, sectors, 0, 0}, {100, 400, 0, 0x08}, {1000, 2000, 0, 0x04}, {3000, 500, 0, 0}},
                          {{10, 500, 63, 0x08}, {700, 300, 63, 0x08}});
}

TEST_F(ConversionCrash, LogicalDrivesResumeFromEveryChunkBoundaryBothWays)
{
    constexpr std::uint64_t kSectors = 4096;
    constexpr std::uint32_t kChunk = 32;
    makeImage(kSectors, logicalDrivesBlock(kSectors));
    int crashes = 0;
    ASSERT_NO_FATAL_FAILURE(convertPartitionsThroughCrashes(0, kChunk, crashes));
    // Every chunk of the three extents had a session die right behind it.
    EXPECT_GE(crashes, (400 + 500 + 300) / static_cast<int>(kChunk));
    {
        Attached a(path, kChunk);
        const std::uint8_t* b = a.disk.statusBlock.data();
        EXPECT_EQ(b[252 + 10] & 0x0B, 0x01);
        EXPECT_EQ(b[252 + 16 + 10] & 0x0B, 0x01);
        ASSERT_NO_FATAL_FAILURE(expectPlaintextThroughFilter(a.disk));
        // Back again: the conversion is asked for the same partitions.
        std::uint8_t* w = a.disk.statusBlock.data();
        w[16 + 37 + 34] |= 0x08;
        w[252 + 10] |= 0x08;
        w[252 + 16 + 10] |= 0x08;
        ASSERT_EQ(WriteStatusBlock(a.disk), STATUS_SUCCESS);
    }
    crashes = 0;
    ASSERT_NO_FATAL_FAILURE(convertPartitionsThroughCrashes(1, kChunk, crashes));
    EXPECT_GE(crashes, (400 + 500 + 300) / static_cast<int>(kChunk));
    const std::vector<std::uint8_t> after = readImage(path);
    EXPECT_EQ(std::memcmp(after.data() + 12 * 512, original.data() + 12 * 512, (kSectors - 12) * 512), 0);
}

TEST_F(ConversionCrash, AnInterruptedPrimaryGoesOnToTheLogicalDrives)
{
    constexpr std::uint64_t kSectors = 4096;
    constexpr std::uint32_t kChunk = 64;
    makeImage(kSectors, logicalDrivesBlock(kSectors));
    // Torn inside the primary's third chunk: two chunks done, the third written only in part.
    {
        Attached a(path, kChunk);
        a.dying->dieAtWrite(3 * 2 + 2, 17);
        ASSERT_EQ(StartConversionThread(a.disk, 0, 0, kModeMbrPartitions, false, false, false), 0u);
        WaitForConversionThread(a.disk);
        ASSERT_TRUE(a.dying->dead());
    }
    {
        Attached a(path, kChunk);
        ASSERT_NO_FATAL_FAILURE(expectPartitionsAsRecorded(a.disk));
        EXPECT_EQ(zxp::loadLe64(a.disk.statusBlock.data() + 16 + 37 + 16), 100u + 2 * kChunk);
        ASSERT_NE(a.disk.conversionPaused.load(), 0);
        ASSERT_EQ(StartConversionThread(a.disk, 0, 0, kModeMbrPartitions, true, false, false), 0u);
        WaitForConversionThread(a.disk);
        ASSERT_EQ(a.disk.conversion->lastResult.load(), 0u);
    }
    Attached a(path, kChunk);
    ASSERT_NO_FATAL_FAILURE(expectPartitionsAsRecorded(a.disk));
    EXPECT_EQ(zxp::loadLe32(a.disk.statusBlock.data() + 8) & 0x7u, 0x4u);
    const std::uint8_t* b = a.disk.statusBlock.data();
    EXPECT_EQ(b[16 + 37 + 34] & 0x19, 0x01);
    EXPECT_EQ(b[252 + 10] & 0x0B, 0x01);
    EXPECT_EQ(b[252 + 16 + 10] & 0x0B, 0x01);
    ASSERT_NO_FATAL_FAILURE(expectPlaintextThroughFilter(a.disk));
}

} // namespace
} // namespace zxp::fde
