// Crash safety of the conversion on a disk image: the host dies at a write or a flush chosen at
// random (status record, chunk data cut after a random number of sectors, front commit), the disk
// is attached again from the image alone, and after every attach each sector holds exactly what
// the status block says. Resumed over and over, the conversion ends with the image's plaintext
// intact and every converted sector equal to OpenSSL's XTS of the original.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "disk/driver/ConversionThreads.h"
#include "disk/driver/Discovery.h"
#include "disk/driver/FilterDevice.h"
#include "disk/driver/tests/DiskFixture.h"
#include "disk/format/BlockCrc.h"
#include "disk/kernel/ImageDevice.h"
#include "disk/kernel/testing/DyingDevice.h"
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
    void makeImage(std::uint64_t sectors)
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
        disk::storeLe32(mbr + 446 + 8, kFirst);
        disk::storeLe32(mbr + 446 + 12, static_cast<std::uint32_t>(sectors - kFirst));
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        std::memcpy(original.data() + 7 * 512, mbr, 512);
        std::vector<std::uint8_t> block = mbrStatusBlock(kModeMbrWholeDisk, 0, {{kFirst, sectors, 0, 0x08}});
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
        const std::uint64_t recorded = disk::loadLe64(disk.statusBlock.data() + 16 + 16);
        const std::uint64_t front = std::clamp<std::uint64_t>(recorded, kFirst, total);
        const bool encrypted = (disk::loadLe32(disk.statusBlock.data() + 8) & statblk::kFlagEncrypted) != 0 &&
                               (disk::loadLe32(disk.statusBlock.data() + 8) & 0x3) == 0;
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
            const std::uint32_t f = disk::loadLe32(a.disk.statusBlock.data() + 8) & 0x7;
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
    EXPECT_EQ(disk::loadLe32(a.disk.statusBlock.data() + 8) & 0x7u, 0x4u);
    ASSERT_NO_FATAL_FAILURE(expectStateAsRecorded(a.disk));
    // The plaintext through the filter is the original image.
    ZxpFdeFilterDevice filter(a.disk);
    std::vector<std::uint8_t> data(1024 * 1024);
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
        ASSERT_EQ(std::memcmp(data.data() + skip, original.data() + at + skip, data.size() - skip), 0) << "at " << at;
    }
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
    EXPECT_EQ(disk::loadLe32(a.disk.statusBlock.data() + 8) & 0x7u, 0x4u);
    ASSERT_NO_FATAL_FAILURE(expectStateAsRecorded(a.disk));
}

} // namespace
} // namespace zxp::fde
