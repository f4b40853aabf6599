// The loader volume on a real FAT file system: a partitioned disk image whose partition mkfs.vfat
// made and mtools filled. Without root nothing can be mounted, so the free-run search and the
// sector mapping are checked against the image's own allocation table, and the host is shown to
// refuse a loader volume that does not lie on its disk. Only the placement on the mounted partition
// itself needs root; it runs in a mount namespace of its own, so nothing outlives the test, on the
// FAT partition where the kernel can mount one and on an ext4 partition of the same image.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/fdecontrol/FdeControlClient.h"
#include "clients/fdecontrol/FdeProtocol.h"
#include "devices/devicelink/DeviceLink.h"
#include "disk/driver/ContiguousFile.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/LayoutMigration.h"
#include "disk/driver/LoaderInstall.h"
#include "disk/driver/LoaderMbr.h"
#include "disk/driver/tests/HostRun.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Zxpfs.h"
#include "platform/Environment.h"
#include "testing/Capabilities.h"
#include "testing/PrivateMounts.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

extern char** environ;

namespace zxp::fde {
namespace {

using namespace kernel;

constexpr std::uint64_t kDiskSectors = 131072; // 64 MiB
constexpr std::uint64_t kPartitionStart = 2048;
constexpr std::uint32_t kClusterSectors = 4;

bool haveTool(const char* name)
{
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        if (std::filesystem::exists(std::string(dir) + name))
            return true;
    }
    return false;
}

int run(const std::string& command, const std::filesystem::path& log)
{
    const std::string line =
        "PATH=/usr/sbin:/sbin:$PATH MTOOLS_SKIP_CHECK=1 " + command + " >>'" + log.string() + "' 2>&1";
    return std::system(line.c_str());
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(std::filesystem::file_size(path));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> content(std::size_t bytes, std::uint8_t seed)
{
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<std::uint8_t>(i * 13 + seed + i / 4096);
    return data;
}

// A FAT16 volume as its boot sector describes it, read from a copy of the partition.
struct FatVolume
{
    explicit FatVolume(std::vector<std::uint8_t> bytes) : partition(std::move(bytes))
    {
        if (partition.size() < 512)
            throw std::length_error("the partition is shorter than its boot sector");
        const std::uint8_t* b = partition.data();
        clusterSectors = b[13];
        const std::uint32_t reserved = zxp::loadLe16(b + 14);
        const std::uint32_t fats = b[16];
        const std::uint32_t rootEntries = zxp::loadLe16(b + 17);
        const std::uint32_t total = zxp::loadLe16(b + 19) != 0 ? zxp::loadLe16(b + 19) : zxp::loadLe32(b + 32);
        const std::uint32_t fatSectors = zxp::loadLe16(b + 22);
        fatStart = reserved;
        rootStart = reserved + fats * fatSectors;
        firstDataSector = rootStart + (rootEntries * 32 + 511) / 512;
        rootEntryCount = rootEntries;
        clusters = (total - firstDataSector) / clusterSectors;
    }
    std::uint16_t next(std::uint32_t cluster) const
    {
        return zxp::loadLe16(partition.data() + fatStart * 512 + std::size_t{cluster} * 2);
    }
    // Bit i is the allocation of the i-th data cluster (FAT cluster i + 2), as a volume bitmap has it.
    bool used(std::uint64_t i) const { return next(static_cast<std::uint32_t>(i + 2)) != 0; }
    // The first cluster and size of a file in the root directory ("NAME    EXT").
    bool find(const char* shortName, std::uint32_t& first, std::uint32_t& size) const
    {
        for (std::uint32_t e = 0; e < rootEntryCount; ++e) {
            const std::uint8_t* d = partition.data() + rootStart * 512 + e * 32;
            if (std::memcmp(d, shortName, 11) == 0) {
                first = zxp::loadLe16(d + 26);
                size = zxp::loadLe32(d + 28);
                return true;
            }
        }
        return false;
    }
    // The file's extents as the volume's extent map reports them: bytes on the volume's device.
    std::vector<FileExtent> extents(std::uint32_t first, std::uint32_t size) const
    {
        std::vector<FileExtent> out;
        const std::uint64_t clusterBytes = std::uint64_t{clusterSectors} * 512;
        std::uint64_t logical = 0;
        for (std::uint32_t c = first; c >= 2 && c < 0xFFF8 && logical < size; c = next(c)) {
            const std::uint64_t physical = (firstDataSector + std::uint64_t{c - 2} * clusterSectors) * 512;
            if (!out.empty() && out.back().physical + out.back().length == physical)
                out.back().length += clusterBytes;
            else
                out.push_back(FileExtent{logical, physical, clusterBytes, 0});
            logical += clusterBytes;
        }
        return out;
    }

    std::vector<std::uint8_t> partition;
    std::uint32_t clusterSectors = 0;
    std::uint32_t fatStart = 0;
    std::uint32_t rootStart = 0;
    std::uint32_t rootEntryCount = 0;
    std::uint64_t firstDataSector = 0;
    std::uint64_t clusters = 0;
};

// A 64 MiB disk image with one FAT16 partition at sector 2048, made by sfdisk, mkfs.vfat and mtools.
class FatDiskImage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* tool : {"sfdisk", "mkfs.vfat", "mcopy", "mdel", "mdir"}) {
            if (!haveTool(tool))
                GTEST_SKIP() << tool << " is not installed (scripts/deps installs it)";
        }
        folder = std::filesystem::path(::testing::TempDir()) /
                 ("fatvol-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        log = folder / "tools.log";
        image = folder / "disk.img";
        std::filesystem::resize_file(writeEmpty(image), kDiskSectors * 512);
        std::ofstream(folder / "table") << "label: dos\nstart=" << kPartitionStart << ", type=6\n";
        ASSERT_EQ(
            run("sfdisk --no-reread --no-tell-kernel '" + image.string() + "' <'" + (folder / "table").string() + "'",
                log),
            0);
        // mkfs.vfat and mtools reach the partition through its byte offset in the image.
        ASSERT_EQ(run("mkfs.vfat -F 16 -s " + std::to_string(kClusterSectors) + " --offset " +
                          std::to_string(kPartitionStart) + " '" + image.string() + "' " +
                          std::to_string((kDiskSectors - kPartitionStart) / 2),
                      log),
                  0)
            << readLog();
    }
    void TearDown() override
    {
        if (!folder.empty())
            std::filesystem::remove_all(folder);
    }

    static const std::filesystem::path& writeEmpty(const std::filesystem::path& path)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc);
        return path;
    }
    std::string volumeSpec() const { return "'" + image.string() + "@@" + std::to_string(kPartitionStart * 512) + "'"; }
    void copyIn(const char* name, const std::vector<std::uint8_t>& bytes)
    {
        const std::filesystem::path source = folder / name;
        writeFile(source, bytes);
        ASSERT_EQ(run("mcopy -i " + volumeSpec() + " '" + source.string() + "' ::" + name, log), 0) << readLog();
        files[name] = bytes;
    }
    void remove(const char* name) { ASSERT_EQ(run("mdel -i " + volumeSpec() + " ::" + name, log), 0) << readLog(); }
    FatVolume volume() const
    {
        const std::vector<std::uint8_t> disk = readFile(image);
        return FatVolume(std::vector<std::uint8_t>(disk.begin() + kPartitionStart * 512, disk.end()));
    }
    std::string readLog() const
    {
        std::ifstream in(log);
        return zxp::testing::readRest(in);
    }

    std::filesystem::path folder;
    std::filesystem::path log;
    std::filesystem::path image;
    std::map<std::string, std::vector<std::uint8_t>> files;
};

// What the volume's allocation table says is the first free run of `count` clusters on a `step`
// boundary, found the slow way.
std::int64_t firstFreeRun(const FatVolume& fat, std::uint64_t count, std::uint64_t step)
{
    for (std::uint64_t c = 0; c + count <= fat.clusters; c += step) {
        bool free = true;
        for (std::uint64_t i = c; i < c + count && free; ++i)
            free = !fat.used(i);
        if (free)
            return static_cast<std::int64_t>(c);
    }
    return -1;
}

TEST_F(FatDiskImage, TheFreeRunSearchAgreesWithTheAllocationTable)
{
    // Files fill the start of the volume; two of them go again and leave holes too short or off
    // the alignment grid.
    copyIn("a.bin", content(100 * 1024, 1));
    copyIn("b.bin", content(600 * 1024, 2));
    copyIn("c.bin", content(10 * 1024, 3));
    copyIn("d.bin", content(1024 * 1024, 4));
    remove("a.bin");
    remove("c.bin");
    const FatVolume fat = volume();
    ASSERT_EQ(fat.clusterSectors, kClusterSectors);
    ASSERT_TRUE(fat.used(60)); // b.bin lies in the first 1024-sector unit

    const BitmapReader reader = [&fat](std::uint64_t from, std::vector<std::uint8_t>& bits) {
        const std::uint64_t n = std::min<std::uint64_t>(32768 * 8, fat.clusters - from);
        bits.assign((n + 7) / 8, 0);
        for (std::uint64_t i = 0; i < n; ++i)
            bits[i / 8] |= static_cast<std::uint8_t>(fat.used(from + i) ? 1u << (i % 8) : 0u);
        return true;
    };
    const std::uint64_t step = 1024 / kClusterSectors; // the loader file starts on a 1024-sector boundary
    for (const std::uint64_t sectors : {std::uint64_t{4096}, std::uint64_t{8192}}) {
        const std::uint64_t count = sectors / kClusterSectors;
        const std::int64_t expected = firstFreeRun(fat, count, step);
        ASSERT_GT(expected, 0);
        std::uint64_t cluster = 0;
        EXPECT_EQ(FindFreeClusterRun(reader, fat.clusters, 0, count, step, cluster), STATUS_SUCCESS) << sectors;
        EXPECT_EQ(cluster, static_cast<std::uint64_t>(expected)) << sectors;
        // Its first sector on the disk lies 1024-aligned from the volume's data area.
        const std::uint64_t sector = kPartitionStart + fat.firstDataSector + cluster * kClusterSectors;
        EXPECT_EQ((sector - kPartitionStart - fat.firstDataSector) % 1024, 0u);
    }
    std::uint64_t cluster = 7;
    EXPECT_EQ(FindFreeClusterRun(reader, fat.clusters, 0, fat.clusters - 10, step, cluster), kStatusNoFreeRun);
    EXPECT_EQ(cluster, 0u);
}

TEST_F(FatDiskImage, AFilesDiskSectorIsThePartitionStartPlusItsPlaceOnTheVolume)
{
    copyIn("a.bin", content(40 * 1024, 5));
    copyIn("b.bin", content(300 * 1024, 6));
    remove("a.bin");
    // Larger than the hole a.bin left, so the volume may well split it.
    copyIn("e.bin", content(200 * 1024, 7));
    const FatVolume fat = volume();
    const std::vector<std::uint8_t> disk = readFile(image);
    for (const char* name : {"b.bin", "e.bin"}) {
        SCOPED_TRACE(name);
        std::string shortName = "           ";
        const std::string upper = name[0] == 'b' ? "B" : "E";
        shortName.replace(0, 1, upper);
        shortName.replace(8, 3, "BIN");
        std::uint32_t first = 0;
        std::uint32_t size = 0;
        ASSERT_TRUE(fat.find(shortName.c_str(), first, size));
        ASSERT_EQ(size, files[name].size());
        const std::vector<FileExtent> extents = fat.extents(first, size);
        std::uint64_t physical = 0;
        const NTSTATUS status = SingleRun(extents, size, physical);
        if (extents.size() > 1) {
            EXPECT_EQ(status, kStatusFileFragmented);
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        // Where the placement would name the file's first sector: there the disk holds its bytes.
        const std::uint64_t sector = kPartitionStart + physical / 512;
        ASSERT_LE((sector * 512) + size, disk.size());
        EXPECT_EQ(std::memcmp(disk.data() + sector * 512, files[name].data(), size), 0);
    }
}

using test::HostRun;

// Waits (generously: the host starts under the sanitizers) until the host's disk has its loader
// volume: the public contiguous-file check finds volume 0 of disk 0.
bool waitForLoaderVolume()
{
    for (int i = 0; i < 1200; ++i) {
        client::FdeControlClient control;
        if (control.open(client::Device::Public)) {
            client::FdeRequest check;
            check.selectDiskNumber(0);
            check.setU32(520, 1);
            check.setU32(524, 0);
            if (control.call(IOCTL_ZXPFDE_PUB_CONTIGUOUSFILE, check) == STATUS_SUCCESS && check.result() == 0)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A loader image the host may read: in its own system folder.
std::u16string placeLoaderImage(const std::vector<std::uint8_t>& bytes)
{
    const auto systemRoot = platform::placePath(platform::Place::MachineState) / "SystemRoot";
    std::filesystem::create_directories(systemRoot);
    writeFile(systemRoot / "zxpload.img", bytes);
    return u"\\SystemRoot\\zxpload.img";
}

std::vector<std::uint8_t> loaderImage()
{
    std::vector<std::uint8_t> image = content(8 * 512, 0x41);
    image[loaderimage::kVersionMajor] = 0;
    image[loaderimage::kVersionMinor] = 60;
    zxp::storeLe32(image.data() + loaderimage::kFlags, 0);
    return image;
}

std::uint32_t installLoader(const std::u16string& path, std::uint64_t& loaderStart)
{
    client::FdeControlClient control;
    if (!control.open(client::Device::Private))
        return 0xFFFFFFFF;
    client::FdeRequest request;
    for (std::size_t i = 0; i < path.size(); ++i)
        request.setU16(kRecordParameters + 2 * i, path[i]);
    if (control.call(IOCTL_ZXPFDE_INSTALLLOADER, request) != STATUS_SUCCESS)
        return 0xFFFFFFFE;
    loaderStart = request.u64(1044);
    return request.result();
}

// Writes 512-byte blocks into the image at their sectors.
void putSectors(const std::filesystem::path& image, std::uint64_t sector, const std::vector<std::uint8_t>& data)
{
    std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(sector * 512));
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The old fixed-sector layout in front of the partition: a protected disk whose encrypted region
// ends where the partition begins, with its blocks at sectors 8 to 26.
std::vector<std::uint8_t> putFixedLayout(const std::filesystem::path& image)
{
    std::vector<std::uint8_t> status(512, 0);
    std::memcpy(status.data(), "ZXSB", 4);
    zxp::storeLe16(status.data() + 4, 512);
    status[6] = 1;
    status[7] = 1;
    zxp::storeLe32(status.data() + 8, 0x4); // encrypted
    zxp::storeLe64(status.data() + 16, 63);
    zxp::storeLe64(status.data() + 24, kPartitionStart - 63);
    zxp::storeLe64(status.data() + 32, kPartitionStart);
    status[16 + 34] = 0x01;
    disk::ZxpBlockCrc32(status.data());
    putSectors(image, 8, content(512, 0x58));
    putSectors(image, 10, status);
    std::vector<std::uint8_t> security(512, 0);
    std::memcpy(security.data(), "ZXXB", 4);
    disk::ZxpBlockCrc32(security.data());
    putSectors(image, 11, security);
    putSectors(image, 12, content(15 * 512, 0x55));
    return status;
}

// Starts the host and lets it finish its start-up: the stop signal waits until the start-up is
// done, so once the control device is there, stopping the host ends a completed start.
int startAndStop(std::vector<std::string> args)
{
    HostRun host(std::move(args));
    const std::filesystem::path device = devicelink::devicePath(kPrivateDeviceName);
    for (int i = 0; i < 1200 && !std::filesystem::exists(device); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return host.stop();
}

// The folder lies on the test's own file system, not on the disk the host was given: the marker
// written through the new file never appears on that disk, so the host refuses the placement and
// the disk and the folder stay as they were.
TEST_F(FatDiskImage, TheHostRefusesALoaderVolumeThatIsNotOnItsDisk)
{
    const std::filesystem::path elsewhere = folder / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    const std::vector<std::uint8_t> before = readFile(image);
    const std::u16string imagePath = placeLoaderImage(loaderImage());
    HostRun host({"--disk", image.string(), "--loader-volume", elsewhere.string(), "--loader-partition",
                  std::to_string(kPartitionStart)});
    ASSERT_TRUE(waitForLoaderVolume());

    std::uint64_t loaderStart = 7;
    EXPECT_EQ(installLoader(imagePath, loaderStart), kResultContiguousFileFailed);
    EXPECT_EQ(host.stop(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_TRUE(readFile(image) == before);
}

// A disk on the fixed-sector layout keeps it, untouched, while the host has no loader volume that
// lies on the disk.
TEST_F(FatDiskImage, AFixedLayoutDiskStaysWholeWithoutALoaderVolumeOnIt)
{
    putFixedLayout(image);
    const std::filesystem::path elsewhere = folder / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    const std::vector<std::uint8_t> before = readFile(image);
    const struct
    {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"no loader volume", {"--disk", image.string()}},
        {"a loader volume elsewhere",
         {"--disk", image.string(), "--loader-volume", elsewhere.string(), "--loader-partition",
          std::to_string(kPartitionStart)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(startAndStop(c.args), 0);
        EXPECT_TRUE(readFile(image) == before);
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    }
}

// The partition's volume checked by the FAT tools' own checker, read-only, on a copy of the
// partition (the checker takes no offset). Empty when it finds nothing wrong.
std::string fsckPartition(const std::filesystem::path& image, const std::filesystem::path& folder,
                          const std::filesystem::path& log)
{
    const std::vector<std::uint8_t> disk = readFile(image);
    const auto copy = folder / "partition.img";
    writeFile(copy, std::vector<std::uint8_t>(disk.begin() + kPartitionStart * 512, disk.end()));
    return run("fsck.fat -n '" + copy.string() + "'", log) == 0 ? std::string() : "fsck.fat found faults";
}

// What a program printed on its standard output.
std::string capture(const std::string& command)
{
    const std::string line = "PATH=/usr/sbin:/sbin:$PATH MTOOLS_SKIP_CHECK=1 " + command + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// The attribute letters mattrib shows for a file ("SH" for hidden and system).
std::string attributeLetters(const std::string& volume, const std::string& file)
{
    const std::string line = capture("mattrib -i " + volume + " " + file);
    std::string letters;
    for (const char c : line.substr(0, line.find("::")))
        if (c != ' ')
            letters += c;
    return letters;
}

bool releaseLoader()
{
    client::FdeControlClient control;
    client::FdeRequest request;
    return control.open(client::Device::Private) &&
           control.call(IOCTL_ZXPFDE_RELEASELOADER, request) == STATUS_SUCCESS && request.result() == kResultSuccess;
}

// An image's own FAT partition that nothing mounts: the host edits the volume itself.
TEST_F(FatDiskImage, TheHostPlacesTheLoaderFileOnAnUnmountedFatPartitionOfTheImage)
{
    if (!haveTool("fsck.fat"))
        GTEST_SKIP() << "fsck.fat is not installed (scripts/deps installs it)";
    copyIn("a.bin", content(100 * 1024, 1));
    const std::vector<std::uint8_t> loader = loaderImage();
    const std::u16string imagePath = placeLoaderImage(loader);
    std::uint64_t loaderStart = 0, secondStart = 0;
    std::uint32_t result = 0, again = 0, second = 0;
    {
        HostRun host({"--disk", image.string(), "--loader-fat-partition", std::to_string(kPartitionStart)});
        ASSERT_TRUE(waitForLoaderVolume());
        result = installLoader(imagePath, loaderStart);
        // A placed loader stays; released, its file goes (its chain freed) and a new one is made.
        again = installLoader(imagePath, secondStart);
        EXPECT_TRUE(releaseLoader());
        second = installLoader(imagePath, secondStart);
        EXPECT_EQ(host.stop(), 0);
    }
    ASSERT_EQ(result, kResultSuccess) << readLog();
    EXPECT_EQ(again, kResultLoaderPlaced);
    ASSERT_EQ(second, kResultSuccess) << readLog();
    const FatVolume fat = volume();
    std::uint32_t first = 0, size = 0;
    ASSERT_TRUE(fat.find("ZXPLOADRBIN", first, size));
    EXPECT_EQ(size, kLoaderMinimumSectors * 512);
    std::uint64_t physical = 0;
    ASSERT_EQ(SingleRun(fat.extents(first, size), size, physical), STATUS_SUCCESS);
    EXPECT_EQ(secondStart, kPartitionStart + physical / 512);
    // One file's clusters in use besides a.bin's: the first file's chain was freed.
    std::uint64_t used = 0;
    for (std::uint64_t i = 0; i < fat.clusters; ++i)
        used += fat.used(i) ? 1 : 0;
    EXPECT_EQ(used, (100 * 1024) / (kClusterSectors * 512) + (kLoaderMinimumSectors / kClusterSectors));
    EXPECT_EQ(fsckPartition(image, folder, log), "") << readLog();
    // mtools reads it back; the entry is hidden and marked as the system's.
    const auto out = folder / "back.bin";
    ASSERT_EQ(run("mcopy -n -i " + volumeSpec() + " ::ZXPLOADR.BIN '" + out.string() + "'", log), 0) << readLog();
    const std::vector<std::uint8_t> back = readFile(out);
    ASSERT_EQ(back.size(), std::size_t{kLoaderMinimumSectors} * 512);
    EXPECT_EQ(std::memcmp(back.data(), loader.data(), loaderimage::kFlags), 0);
    EXPECT_EQ(attributeLetters(volumeSpec(), "::ZXPLOADR.BIN"), "SH");
    const std::vector<std::uint8_t> disk = readFile(image);
    ASSERT_LT((secondStart + kLoaderFsOffset + 1) * 512, disk.size());
    EXPECT_EQ(std::memcmp(disk.data() + (secondStart + kLoaderFsOffset) * 512, "ZXPFS", 5), 0);
    EXPECT_TRUE(CarriesLoaderId(disk.data()));
}

// Each FAT width the partition may carry: the file is one run that mtools and the checker accept,
// and releasing the loader gives the volume back its allocation tables byte for byte.
TEST_F(FatDiskImage, TheLoaderFileComesAndGoesOnEveryFatWidth)
{
    for (const char* tool : {"fsck.fat", "mshowfat", "mtype", "mattrib"}) {
        if (!haveTool(tool))
            GTEST_SKIP() << tool << " is not installed (scripts/deps installs it)";
    }
    const struct
    {
        int bits;
        unsigned clusterSectors;
        unsigned kib; // the volume's size; the partition behind it is larger
        // mtools takes the width from the cluster count alone and cannot read a FAT32 volume with
        // fewer clusters than FAT32 suggests; fsck.fat, the firmware and the system go by the boot
        // sector, as the placement does.
        bool mtoolsReads;
    } cases[] = {{12, 16, 16 * 1024, true},
                 {16, 4, 62 * 1024, true},
                 {32, 1, 62 * 1024, true},
                 // As small EFI system partitions are made.
                 {32, 1, 16 * 1024, false}};
    const std::vector<std::uint8_t> loader = loaderImage();
    const std::u16string imagePath = placeLoaderImage(loader);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "FAT" << c.bits << ", " << c.kib << " KiB");
        std::filesystem::resize_file(image, 0);
        std::filesystem::resize_file(image, kDiskSectors * 512);
        ASSERT_EQ(
            run("sfdisk --no-reread --no-tell-kernel '" + image.string() + "' <'" + (folder / "table").string() + "'",
                log),
            0);
        ASSERT_EQ(run("mkfs.vfat -F " + std::to_string(c.bits) + " -s " + std::to_string(c.clusterSectors) +
                          " --offset " + std::to_string(kPartitionStart) + " '" + image.string() + "' " +
                          std::to_string(c.kib),
                      log),
                  0)
            << readLog();
        if (c.mtoolsReads)
            copyIn("a.bin", content(50 * 1024, 3));
        const std::vector<std::uint8_t> before = readFile(image);
        std::uint64_t loaderStart = 0;
        std::uint32_t installed = 0;
        bool released = false;
        {
            HostRun host({"--disk", image.string(), "--loader-fat-partition", std::to_string(kPartitionStart)});
            ASSERT_TRUE(waitForLoaderVolume());
            installed = installLoader(imagePath, loaderStart);
            if (installed == kResultSuccess) {
                EXPECT_EQ(fsckPartition(image, folder, log), "") << readLog();
                EXPECT_NE(capture("fsck.fat -n -l '" + (folder / "partition.img").string() + "'").find("/ZXPLOADR.BIN"),
                          std::string::npos);
                if (c.mtoolsReads) {
                    const std::string chain = capture("mshowfat -i " + volumeSpec() + " ::ZXPLOADR.BIN");
                    // One run: "<first-last>" and nothing after it.
                    EXPECT_EQ(std::count(chain.begin(), chain.end(), '<'), 1) << chain;
                    const std::string content = capture("mtype -i " + volumeSpec() + " ::ZXPLOADR.BIN");
                    ASSERT_EQ(content.size(), std::size_t{kLoaderMinimumSectors} * 512);
                    EXPECT_EQ(std::memcmp(content.data(), loader.data(), loaderimage::kFlags), 0);
                    EXPECT_EQ(attributeLetters(volumeSpec(), "::ZXPLOADR.BIN"), "SH");
                }
                // On the 1024-sector grid of the data area, as the mounted volumes place it, and
                // holding the loader image there.
                const std::vector<std::uint8_t> disk = readFile(image);
                EXPECT_EQ(std::memcmp(disk.data() + loaderStart * 512, loader.data(), loaderimage::kFlags), 0);
                const std::uint8_t* boot = disk.data() + kPartitionStart * 512;
                const std::uint32_t fatSectors =
                    zxp::loadLe16(boot + 22) != 0 ? zxp::loadLe16(boot + 22) : zxp::loadLe32(boot + 36);
                const std::uint64_t dataStart = kPartitionStart + zxp::loadLe16(boot + 14) + boot[16] * fatSectors +
                                                (zxp::loadLe16(boot + 17) * 32 + 511) / 512;
                EXPECT_EQ((loaderStart - dataStart) % 1024, 0u) << loaderStart;
            }
            released = releaseLoader();
            EXPECT_EQ(host.stop(), 0);
        }
        ASSERT_EQ(installed, kResultSuccess) << readLog();
        EXPECT_TRUE(released);
        EXPECT_EQ(fsckPartition(image, folder, log), "") << readLog();
        EXPECT_EQ(capture("fsck.fat -n -l '" + (folder / "partition.img").string() + "'").find("ZXPLOADR"),
                  std::string::npos);
        if (c.mtoolsReads) {
            EXPECT_EQ(capture("mdir -a -b -i " + volumeSpec() + " ::").find("ZXPLOADR"), std::string::npos);
        }
        // The allocation tables are as they were before the file came.
        const std::vector<std::uint8_t> after = readFile(image);
        const std::uint8_t* boot = before.data() + kPartitionStart * 512;
        const std::uint32_t fatSectors =
            zxp::loadLe16(boot + 22) != 0 ? zxp::loadLe16(boot + 22) : zxp::loadLe32(boot + 36);
        const std::size_t tables = (kPartitionStart + zxp::loadLe16(boot + 14)) * 512;
        const std::size_t tablesEnd = tables + std::size_t{boot[16]} * fatSectors * 512;
        EXPECT_TRUE(std::equal(before.begin() + static_cast<std::ptrdiff_t>(tables),
                               before.begin() + static_cast<std::ptrdiff_t>(tablesEnd),
                               after.begin() + static_cast<std::ptrdiff_t>(tables)));
    }
}

// Refused when the partition holds no FAT volume: nothing on the image changes.
TEST_F(FatDiskImage, AnUnmountedFatPartitionThatIsNoFatVolumeTakesNoLoaderFile)
{
    const std::vector<std::uint8_t> before = readFile(image);
    const std::u16string imagePath = placeLoaderImage(loaderImage());
    HostRun host({"--disk", image.string(), "--loader-fat-partition", "100"});
    std::uint64_t loaderStart = 7;
    for (int i = 0; i < 100 && loaderStart == 7; ++i) {
        const std::uint32_t r = installLoader(imagePath, loaderStart);
        if (r != 0xFFFFFFFF && r != 0xFFFFFFFE) {
            // No volume was registered, so the disk is not known as the boot disk.
            EXPECT_EQ(r, kResultNoBootDisk);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(host.stop(), 0);
    EXPECT_TRUE(readFile(image) == before);
}

// What the host did on the disk's own partition, mounted for it.
struct MountedRun
{
    bool mounted = false;
    std::string why; // why not
    std::uint32_t result = 0;
    std::uint64_t loaderStart = 0;
    NTSTATUS extents = STATUS_UNSUCCESSFUL; // the file's extent map, read while it was mounted
    std::uint64_t physical = 0;             // the file's single run on the partition
};

// The real thing: the disk's own partition mounted (root only, in a mount namespace of the test's
// own, so the mount and its loop device go with the test), the host given the mount point, and the
// loader installed through the control client.
class MountedPartition : public FatDiskImage
{
protected:
    // Mounts the image's partition at mountPoint; empty, or why it cannot be.
    std::string mountOwnPartition(const std::string& type)
    {
        if (::geteuid() != 0)
            return "mounting the partition needs root";
        if (std::string why = zxp::testing::enterPrivateMountNamespace(); !why.empty())
            return why;
        mountPoint = folder / "mnt";
        std::filesystem::create_directories(mountPoint);
        if (run("mount -t " + type + " -o loop,offset=" + std::to_string(kPartitionStart * 512) + " '" +
                    image.string() + "' '" + mountPoint.string() + "'",
                log) != 0)
            return "the partition cannot be mounted here: " + readLog();
        return {};
    }
    void formatExt4()
    {
        ASSERT_EQ(run("mkfs.ext4 -q -F -E offset=" + std::to_string(kPartitionStart * 512) + " '" + image.string() +
                          "' " + std::to_string((kDiskSectors - kPartitionStart) / 2) + "k",
                      log),
                  0)
            << readLog();
    }

    MountedRun placeLoader(const std::string& type, const std::vector<std::uint8_t>& loader)
    {
        MountedRun r;
        r.why = mountOwnPartition(type);
        if (!r.why.empty())
            return r;
        r.mounted = true;
        const std::u16string imagePath = placeLoaderImage(loader);
        {
            HostRun host({"--disk", image.string(), "--loader-volume", mountPoint.string(), "--loader-partition",
                          std::to_string(kPartitionStart)});
            EXPECT_TRUE(waitForLoaderVolume());
            r.result = installLoader(imagePath, r.loaderStart);
            EXPECT_EQ(host.stop(), 0);
        }
        const int fd = ::open((mountPoint / kLoaderFileName).c_str(), O_RDONLY);
        std::vector<FileExtent> extents;
        if (fd >= 0 && NT_SUCCESS(ReadFileExtents(fd, extents)))
            r.extents = SingleRun(extents, std::uint64_t{kLoaderMinimumSectors} * 512, r.physical);
        if (fd >= 0)
            ::close(fd);
        EXPECT_EQ(run("umount '" + mountPoint.string() + "'", log), 0) << readLog();
        return r;
    }

    std::filesystem::path mountPoint;

    // The disk after the installation: the loader image at the start of the file, its file system
    // 128 sectors in, and sector 0 leading there.
    void expectLoaderAt(std::uint64_t loaderStart, const std::vector<std::uint8_t>& loader)
    {
        const std::vector<std::uint8_t> disk = readFile(image);
        ASSERT_LT((loaderStart + kLoaderFsOffset + 2) * 512, disk.size());
        const std::uint8_t* file = disk.data() + loaderStart * 512;
        EXPECT_EQ(std::memcmp(file, loader.data(), loaderimage::kFlags), 0);
        EXPECT_EQ(zxp::loadLe64(file + loaderimage::kFsStart), loaderStart + kLoaderFsOffset);
        EXPECT_EQ(std::memcmp(file + kLoaderFsOffset * 512, "ZXPFS", 5), 0);
        EXPECT_TRUE(CarriesLoaderId(disk.data()));
        bool referenced = false;
        for (std::size_t at = 0; at + 12 <= 512; ++at)
            referenced = referenced || (std::memcmp(disk.data() + at, "ZXBL", 4) == 0 &&
                                        zxp::loadLe64(disk.data() + at + 4) == loaderStart);
        EXPECT_TRUE(referenced);
    }
};

TEST_F(MountedPartition, TheHostPlacesTheLoaderFileOnTheDisksOwnFatPartition)
{
    using zxp::testing::Capability;
    ZXP_REQUIRE(Capability::LoopDevices, Capability::PrivateMounts, Capability::VfatMount);
    const std::vector<std::uint8_t> loader = loaderImage();
    const MountedRun r = placeLoader("vfat", loader);
    ASSERT_TRUE(r.mounted) << r.why;
    ASSERT_EQ(r.result, kResultSuccess) << readLog();
    ASSERT_EQ(r.extents, STATUS_SUCCESS);
    EXPECT_EQ(r.loaderStart, kPartitionStart + r.physical / 512);

    // The volume's own table agrees: one file, in one run, whose first sector is the loader start.
    const FatVolume fat = volume();
    std::uint32_t first = 0;
    std::uint32_t size = 0;
    ASSERT_TRUE(fat.find("ZXPLOADRBIN", first, size));
    EXPECT_EQ(size, kLoaderMinimumSectors * 512);
    std::uint64_t physical = 0;
    ASSERT_EQ(SingleRun(fat.extents(first, size), size, physical), STATUS_SUCCESS);
    EXPECT_EQ(r.loaderStart, kPartitionStart + physical / 512);
    EXPECT_EQ(run("mdir -i " + volumeSpec() + " ::ZXPLOADR.BIN", log), 0) << readLog();
    expectLoaderAt(r.loaderStart, loader);
}

// The same on an ext4 partition, where the kernel has no FAT driver to mount the FAT one with.
TEST_F(MountedPartition, TheHostPlacesTheLoaderFileOnTheDisksOwnExt4Partition)
{
    if (!haveTool("mkfs.ext4"))
        GTEST_SKIP() << "mkfs.ext4 is not installed";
    using zxp::testing::Capability;
    ZXP_REQUIRE(Capability::LoopDevices, Capability::PrivateMounts, Capability::Ext4Mount);
    formatExt4();
    const std::vector<std::uint8_t> loader = loaderImage();
    const MountedRun r = placeLoader("ext4", loader);
    ASSERT_TRUE(r.mounted) << r.why;
    ASSERT_EQ(r.result, kResultSuccess) << readLog();
    ASSERT_EQ(r.extents, STATUS_SUCCESS);
    EXPECT_EQ(r.loaderStart, kPartitionStart + r.physical / 512);
    expectLoaderAt(r.loaderStart, loader);
}

// Given the disk's own partition as its loader volume, the host moves a fixed-layout disk into a
// new loader file there at start-up.
TEST_F(MountedPartition, AFixedLayoutDiskMovesIntoALoaderFileOnItsOwnPartitionAtStartUp)
{
    if (!haveTool("mkfs.ext4"))
        GTEST_SKIP() << "mkfs.ext4 is not installed";
    using zxp::testing::Capability;
    ZXP_REQUIRE(Capability::LoopDevices, Capability::PrivateMounts, Capability::Ext4Mount);
    formatExt4();
    const std::vector<std::uint8_t> status = putFixedLayout(image);
    const std::vector<std::uint8_t> originalSector0 = readFile(image);
    const std::string why = mountOwnPartition("ext4");
    ASSERT_EQ(why, "");
    EXPECT_EQ(startAndStop({"--disk", image.string(), "--loader-volume", mountPoint.string(), "--loader-partition",
                            std::to_string(kPartitionStart)}),
              0);
    const int fd = ::open((mountPoint / kLoaderFileName).c_str(), O_RDONLY);
    std::vector<FileExtent> extents;
    std::uint64_t physical = 0;
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        EXPECT_EQ(ReadFileExtents(fd, extents), STATUS_SUCCESS);
        EXPECT_EQ(SingleRun(extents, std::uint64_t{kLoaderFileSectors} * 512, physical), STATUS_SUCCESS);
        ::close(fd);
    }
    EXPECT_EQ(run("umount '" + mountPoint.string() + "'", log), 0) << readLog();
    ASSERT_NE(physical, 0u);
    const std::uint64_t loaderStart = kPartitionStart + physical / 512;

    const std::vector<std::uint8_t> disk = readFile(image);
    // Sector 10 no longer says ZXSB; sector 0 leads to the new file; the old sector 0 is kept.
    EXPECT_EQ(std::memcmp(disk.data() + 10 * 512, "xxxx", 4), 0);
    EXPECT_TRUE(CarriesLoaderId(disk.data()));
    EXPECT_EQ(std::memcmp(disk.data() + 446, originalSector0.data() + 446, 64), 0);
    const std::uint8_t* first = disk.data() + loaderStart * 512;
    EXPECT_EQ(std::memcmp(first + 4, "DMYL", 4), 0);
    const std::uint64_t fsStart = zxp::loadLe64(first + 14);
    EXPECT_EQ(fsStart, loaderStart + kLoaderFsOffset);
    disk::ZxpfsVolume fs{};
    ASSERT_EQ(disk::ZxpfsMount(&fs, disk.data() + fsStart * 512, fsStart, kLoaderFileSectors - kLoaderFsOffset),
              disk::ZxpfsStatus::Ok);
    const auto file = [&](const char* name) {
        const disk::ZxpfsLocation at = disk::ZxpfsFindFile(&fs, name, -1, false, true);
        EXPECT_EQ(at.status, disk::ZxpfsStatus::Ok) << name;
        return disk.data() + at.sector * 512;
    };
    EXPECT_EQ(std::memcmp(file("statblk"), status.data(), 512), 0);
    EXPECT_EQ(std::memcmp(file("oldmbr"), originalSector0.data(), 512), 0);
    EXPECT_EQ(std::memcmp(file("users"), content(15 * 512, 0x55).data(), 15 * 512), 0);
}

} // namespace
} // namespace zxp::fde
