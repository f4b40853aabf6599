// Contiguous files on a mounted volume. Mounting needs root, so the placement runs on a file system
// the test can reach without it: its own temp folder. That folder's device cannot be read either,
// so a stand-in device answers a disk sector from whichever of the folder's files the file system
// says holds it; the rest of the disk reads as zeros.
#include "disk/driver/ContiguousFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "devices/kernel/testing/MemoryDisk.h"
#include "disk/driver/Disk.h"
#include "testing/Capabilities.h"
#include "testing/PrivateMounts.h"
#include "testing/TestEnvironment.h"

namespace zxp::fde {
namespace {

using namespace kernel;

// First disk sector of the pretended partition. A file byte at device offset 8192 lies in disk
// sector 2048 + 8192 / 512 = 2064. Being nonzero, it exposes a mapping that forgets to add the
// start.
constexpr std::uint64_t kPartitionStart = 2048;

// Both kinds of slash and the colon are refused, so neither a Unix path nor a Windows one can lead
// out of the root. The NUL case needs its explicit length of 3, because a plain literal would end
// after the "a", just as a system call would read it.
TEST(ContiguousFileNames, OnlyPlainNamesInTheRoot)
{
    const struct
    {
        std::string_view name;
        bool plain;
    } cases[] = {
        {"zxploadr.bin", true},
        {"a", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../etc/x", false},
        {"dir/file", false},
        {"\\Windows\\x", false},
        {"D:\\x", false},
        {"C:x", false},
        {std::string_view("a\0b", 3), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsPlainVolumeFileName(c.name), c.plain) << c.name;
    // 255 bytes is the longest name that common Linux file systems accept, so the limit is tested
    // on both sides.
    EXPECT_FALSE(IsPlainVolumeFileName(std::string(256, 'a')));
    EXPECT_TRUE(IsPlainVolumeFileName(std::string(255, 'a')));
}

// An extent is file offset, device offset, length and flags, with the first three in bytes. The
// out-of-order case passes because, sorted by file offset, the first part ends on the device at 8M
// + 2M = 10M, where the second begins. In the gap case the second begins at 11M instead. Extents
// flagged as delayed, inline or shared are refused even when their numbers fit, while unwritten
// ones already have their place and count.
TEST(ContiguousFileRuns, OneRunOnlyWhenEveryExtentFollowsOnTheDevice)
{
    constexpr std::uint64_t M = 1 << 20;
    const struct
    {
        const char* what;
        std::vector<FileExtent> extents;
        std::uint64_t bytes;
        bool single;
    } cases[] = {
        {"one extent", {{0, 8 * M, 4 * M, 0}}, 4 * M, true},
        {"adjacent extents, out of order", {{2 * M, 10 * M, 2 * M, 0}, {0, 8 * M, 2 * M, 0}}, 4 * M, true},
        {"a gap on the device", {{0, 8 * M, 2 * M, 0}, {2 * M, 11 * M, 2 * M, 0}}, 4 * M, false},
        {"a hole in the file", {{0, 8 * M, 2 * M, 0}, {3 * M, 11 * M, 1 * M, 0}}, 4 * M, false},
        {"too short", {{0, 8 * M, 2 * M, 0}}, 4 * M, false},
        {"not from the start", {{4096, 8 * M, 4 * M, 0}}, 4 * M, false},
        {"no extents", {}, 4 * M, false},
        {"off a sector boundary", {{0, 8 * M + 100, 4 * M, 0}}, 4 * M, false},
        {"delayed allocation", {{0, 0, 4 * M, 0x4}}, 4 * M, false},
        {"inline data", {{0, 8 * M, 4 * M, 0x200}}, 4 * M, false},
        {"shared with another file", {{0, 8 * M, 4 * M, 0x2000}}, 4 * M, false},
        {"unwritten but placed", {{0, 8 * M, 4 * M, 0x800}}, 4 * M, true},
    };
    for (const auto& c : cases) {
        // Starts at 1 so that the 0 expected after a refusal must have been written by SingleRun.
        std::uint64_t physical = 1;
        const NTSTATUS status = SingleRun(c.extents, c.bytes, physical);
        EXPECT_EQ(status, c.single ? STATUS_SUCCESS : kStatusFileFragmented) << c.what;
        EXPECT_EQ(physical, c.single ? 8 * M : 0) << c.what;
    }
}

// A volume bitmap in memory that hands out at most 32,768 bytes per read, each read exactly as long
// as what it holds, so that a test past the returned bits would read outside the buffer.
struct Bitmap
{
    // A set bit means a cluster in use, so the volume starts out full and tests open runs with
    // free(). The byte count rounds up: 100000 clusters take 12500 bytes, and one more cluster
    // would take 12501.
    explicit Bitmap(std::uint64_t clusters) : total(clusters), bits((clusters + 7) / 8, 0xFF) {}
    // Bits count from the lowest in a byte: cluster 130 is bit 2 of byte 16. The range must lie
    // within the volume, as nothing here checks it.
    void free(std::uint64_t from, std::uint64_t count)
    {
        for (std::uint64_t c = from; c < from + count; ++c)
            bits[c / 8] &= static_cast<std::uint8_t>(~(1u << (c % 8)));
    }
    // The returned function keeps a pointer to this Bitmap, so it must not outlive it.
    BitmapReader reader()
    {
        return [this](std::uint64_t from, std::vector<std::uint8_t>& out) {
            ++reads;
            // Reads start on whole bytes here, as the volume's own bitmap reads do.
            const std::uint64_t first = from / 8;
            // A start inside a byte or past the end fails the read, so a search that does not
            // align its reads ends in an error and not in a shifted result.
            if (from % 8 != 0 || first >= bits.size())
                return false;
            // 32768 bytes describe 262144 clusters. The last read is cut to what remains, and the
            // caller has to go by the size of the returned buffer.
            const std::uint64_t n = std::min<std::uint64_t>(32768, bits.size() - first);
            out.assign(bits.begin() + static_cast<std::ptrdiff_t>(first),
                       bits.begin() + static_cast<std::ptrdiff_t>(first + n));
            return true;
        };
    }
    std::uint64_t total;
    std::vector<std::uint8_t> bits;
    int reads = 0;
};

TEST(ContiguousFileFreeRun, ARunAcrossTwoBitmapChunksIsFollowedIntoTheSecond)
{
    constexpr std::uint64_t kChunk = 32768 * 8;
    Bitmap volume(3 * kChunk);
    // The run covers clusters 261888 to 262911, with 256 in the first chunk and 768 in the second.
    // Its start is 2046 * 128, so it also meets the boundary asked for below.
    volume.free(kChunk - 256, 1024); // starts 256 clusters before the first chunk ends
    std::uint64_t cluster = 0;
    EXPECT_EQ(FindFreeClusterRun(volume.reader(), volume.total, 0, 1024, 128, cluster), STATUS_SUCCESS);
    EXPECT_EQ(cluster, kChunk - 256);
    // Two reads show that the search carries the open run over into the next chunk, without
    // reading the first again or going on to the third.
    EXPECT_EQ(volume.reads, 2);
}

TEST(ContiguousFileFreeRun, RunsOffTheBoundaryOrTooShortAreNotTaken)
{
    Bitmap volume(100000);
    volume.free(130, 600);  // long enough, but its first boundary (256) leaves only 474
    volume.free(1000, 100); // on no boundary
    volume.free(4096, 512); // the one that fits
    std::uint64_t cluster = 0;
    EXPECT_EQ(FindFreeClusterRun(volume.reader(), volume.total, 0, 512, 128, cluster), STATUS_SUCCESS);
    EXPECT_EQ(cluster, 4096u);
    // The longest run that starts on a boundary is exactly 512 clusters, so asking for one more
    // fails, and the 4096 found before is replaced by 0.
    EXPECT_EQ(FindFreeClusterRun(volume.reader(), volume.total, 0, 513, 128, cluster), kStatusNoFreeRun);
    EXPECT_EQ(cluster, 0u);
}

TEST(ContiguousFileFreeRun, AStartNearTheEndBeginsAgainAtZeroAndReadFailuresStop)
{
    Bitmap volume(100000);
    volume.free(0, 64);
    std::uint64_t cluster = 1;
    // Nothing is free from 99000 to the end, so the run at 0 is found only if the search wraps
    // round. The initial 1 in cluster proves that the 0 is a real answer.
    EXPECT_EQ(FindFreeClusterRun(volume.reader(), volume.total, 99000, 64, 64, cluster), STATUS_SUCCESS);
    EXPECT_EQ(cluster, 0u);
    const BitmapReader broken = [](std::uint64_t, std::vector<std::uint8_t>&) { return false; };
    // A bitmap that cannot be read is reported differently from a volume without room, so a caller
    // can tell the two apart.
    EXPECT_EQ(FindFreeClusterRun(broken, volume.total, 0, 64, 64, cluster), STATUS_UNSUCCESSFUL);
    // A run of zero clusters, or one longer than the whole volume, counts as not found, even
    // though clusters 0 to 63 are free.
    EXPECT_EQ(FindFreeClusterRun(volume.reader(), volume.total, 0, 0, 64, cluster), kStatusNoFreeRun);
    EXPECT_EQ(FindFreeClusterRun(volume.reader(), volume.total, 0, 200000, 64, cluster), kStatusNoFreeRun);
}

// Tests call the placement directly, with the temp folder as its mount point. The placement finds
// a new file's extents, works out the disk sector and reads it back through readSector. That call
// ends in readDevice, which goes the other way, from sector to file. Creation succeeds only if
// both directions agree.
class ContiguousFile : public ::testing::Test
{
protected:
    ContiguousFile() : medium(1 << 16, 512)
    {
        EXPECT_EQ(InitDisk(disk, 0), STATUS_SUCCESS);
        disk.lowerDevice = &medium;
        disk.totalSectors = 1 << 16;
        folder = std::filesystem::path(::testing::TempDir()) /
                 ("contig-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
    }
    ~ContiguousFile() override
    {
        std::filesystem::remove_all(folder);
        DestroyDisk(disk);
    }

    // Whether the folder's file system can name where a file's blocks lie; where it cannot
    // (a memory file system), the placement refuses and the test says so.
    bool folderHasExtentMap()
    {
        const std::filesystem::path probe = folder / "probe";
        std::ofstream(probe) << std::string(8192, 'x');
        const int fd = ::open(probe.c_str(), O_RDONLY);
        std::vector<FileExtent> extents;
        const NTSTATUS status = ReadFileExtents(fd, extents);
        ::close(fd);
        std::filesystem::remove(probe);
        // A call that succeeds but gives no extents, or a device offset of 0, counts as no map,
        // since no sector number could be derived from it.
        return NT_SUCCESS(status) && !extents.empty() && extents.front().physical != 0;
    }

    // The stand-in for the partition's device: the sector from the folder's file that holds it.
    NTSTATUS readDevice(std::uint64_t sector, std::uint8_t* out)
    {
        ++deviceReads;
        std::memset(out, 0, 512);
        // The space before the partition belongs to no file. It reads as zeros, and the
        // subtraction below would wrap round for it.
        if (sector < kPartitionStart)
            return STATUS_SUCCESS;
        const std::uint64_t physical = (sector - kPartitionStart) * 512;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const int fd = ::open(entry.path().c_str(), O_RDONLY);
            std::vector<FileExtent> extents;
            // An entry that cannot be opened or mapped is passed over, so the search goes on with
            // the folder's other entries.
            if (fd >= 0 && NT_SUCCESS(ReadFileExtents(fd, extents))) {
                for (const FileExtent& e : extents) {
                    if (physical >= e.physical && physical < e.physical + e.length) {
                        // Turns a device offset back into a file offset. For an extent at file
                        // offset 4096, device offset 40960 and length 8192, sector 2136 is device
                        // offset 88 * 512 = 45056, which gives 4096 + 45056 - 40960 = 8192.
                        // Reading through the file system also shows data that has not reached the
                        // device yet.
                        const ssize_t n = ::pread(fd, out, 512, static_cast<off_t>(e.logical + physical - e.physical));
                        ::close(fd);
                        return n == 512 ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
                    }
                }
            }
            if (fd >= 0)
                ::close(fd);
        }
        // A sector that no file holds reads as zeros and still succeeds. A wrong mapping therefore
        // shows up as wrong content, not as a read error.
        return STATUS_SUCCESS;
    }

    // A fresh configuration per call, so a test can change one field. The read function refers to
    // this fixture, which must outlive any placement built from it.
    MountedVolumeConfig config()
    {
        MountedVolumeConfig c;
        c.mountPoint = folder;
        c.partitionStart = kPartitionStart;
        c.readSector = [this](ZxpFdeDisk&, std::uint64_t sector, std::uint8_t* out) { return readDevice(sector, out); };
        // Says yes for any descriptor, so the temp folder's type of file system is not what
        // decides.
        c.fileSystemMapsSectors = [](int) { return true; };
        return c;
    }

    kernel::testing::MemoryDisk medium;
    ZxpFdeDisk disk;
    // Only handed to the calls, never added to disk.volumes. The migration test uses the
    // registered volume instead.
    ZxpFdeVolume volume;
    std::filesystem::path folder;
    int deviceReads = 0;
};

TEST_F(ContiguousFile, CreatesOneZeroedRunAndNamesItsFirstDiskSector)
{
    if (!folderHasExtentMap())
        GTEST_SKIP() << "the temp folder's file system has no extent map";
    MountedVolumePlacement placement(config());
    std::uint64_t first = 0;
    std::uint32_t sectors = 0;
    ASSERT_EQ(placement.CreateContiguousFile(disk, volume, kLoaderFileName, 8192, first, sectors), STATUS_SUCCESS);
    EXPECT_EQ(sectors, 8192u);
    // At least one read shows that the sector was checked against the device and not just
    // calculated.
    EXPECT_GT(deviceReads, 0);

    const std::filesystem::path file = folder / kLoaderFileName;
    EXPECT_EQ(std::filesystem::file_size(file), 8192u * 512);
    const int fd = ::open(file.c_str(), O_RDONLY);
    std::vector<FileExtent> extents;
    ASSERT_EQ(ReadFileExtents(fd, extents), STATUS_SUCCESS);
    std::uint64_t physical = 0;
    ASSERT_EQ(SingleRun(extents, 8192u * 512, physical), STATUS_SUCCESS);
    // The extents are read again here, independently of the placement, so its answer is compared
    // with the file system's own.
    EXPECT_EQ(first, kPartitionStart + physical / 512);
    // The marker that proved the mapping is gone again.
    std::vector<std::uint8_t> content(8192u * 512, 0xEE);
    ASSERT_EQ(::pread(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    ::close(fd);
    EXPECT_TRUE(std::all_of(content.begin(), content.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(ContiguousFile, AMountPointOffTheDiskIsRefusedAndLeavesNoFile)
{
    if (!folderHasExtentMap())
        GTEST_SKIP() << "the temp folder's file system has no extent map";
    MountedVolumeConfig c = config();
    // The placement now calculates sectors 8 too high, while readDevice still subtracts 2048. Its
    // read lands 8 * 512 = 4096 bytes past the start of the file, so the marker is not found where
    // it was written.
    c.partitionStart = kPartitionStart + 8; // the partition does not start where the volume says
    MountedVolumePlacement placement(c);
    // The 7s show that a refusal sets both results to 0.
    std::uint64_t first = 7;
    std::uint32_t sectors = 7;
    EXPECT_EQ(placement.CreateContiguousFile(disk, volume, kLoaderFileName, 4096, first, sectors),
              STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(sectors, 0u);
    EXPECT_FALSE(std::filesystem::exists(folder / kLoaderFileName));
}

TEST_F(ContiguousFile, FileSystemsWithoutDeviceOffsetsAreRefused)
{
    MountedVolumeConfig c = config();
    // The refusal comes from this callback, so the test runs even where the temp folder has no
    // extent map.
    c.fileSystemMapsSectors = [](int) { return false; };
    MountedVolumePlacement placement(c);
    std::uint64_t first = 0;
    std::uint32_t sectors = 0;
    EXPECT_EQ(placement.CreateContiguousFile(disk, volume, kLoaderFileName, 4096, first, sectors),
              kStatusNoSectorMapping);
    EXPECT_FALSE(std::filesystem::exists(folder / kLoaderFileName));
}

TEST_F(ContiguousFile, NeverSupersedesOrReachesOutsideTheRoot)
{
    MountedVolumePlacement placement(config());
    std::ofstream(folder / kLoaderFileName) << "keep";
    std::filesystem::create_directories(folder / "sub");
    std::ofstream(folder / "sub" / "victim") << "keep";
    std::uint64_t first = 0;
    std::uint32_t sectors = 0;
    // An existing file is a collision, whatever it holds. Replacing one is left to the callers,
    // which have to delete it first.
    EXPECT_EQ(placement.CreateContiguousFile(disk, volume, kLoaderFileName, 4096, first, sectors),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(std::filesystem::file_size(folder / kLoaderFileName), 4u);
    for (const char* name : {"sub/victim", "../victim", "..", "sub\\victim"}) {
        EXPECT_EQ(placement.CreateContiguousFile(disk, volume, name, 4096, first, sectors), STATUS_INVALID_PARAMETER)
            << name;
        EXPECT_EQ(placement.DeleteVolumeFile(disk, volume, name), STATUS_INVALID_PARAMETER) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(folder / "sub" / "victim"));
    // Only regular files go; a directory or a link in the root stays.
    std::filesystem::create_symlink(folder / "sub" / "victim", folder / "link");
    // The names are plain, so it is the type of the entry that is refused here, with a different
    // status from a bad name. For the link, neither it nor its target may be deleted.
    EXPECT_EQ(placement.DeleteVolumeFile(disk, volume, "sub"), STATUS_ACCESS_DENIED);
    EXPECT_EQ(placement.DeleteVolumeFile(disk, volume, "link"), STATUS_ACCESS_DENIED);
    EXPECT_TRUE(std::filesystem::exists(folder / "sub" / "victim"));
}

// A hold needs an existing file and ends with one release. A release without a hold, whether
// before the first or after the last, answers STATUS_INVALID_HANDLE. The file is deleted only
// after it has been released.
TEST_F(ContiguousFile, HoldReleaseAndDelete)
{
    MountedVolumePlacement placement(config());
    EXPECT_EQ(placement.ReleaseLoaderFile(disk, volume), STATUS_INVALID_HANDLE);
    EXPECT_EQ(placement.ProtectLoaderFile(disk, volume), STATUS_OBJECT_NAME_NOT_FOUND);
    std::ofstream(folder / kLoaderFileName) << "loader";
    EXPECT_EQ(placement.ProtectLoaderFile(disk, volume), STATUS_SUCCESS);
    EXPECT_EQ(placement.ReleaseLoaderFile(disk, volume), STATUS_SUCCESS);
    EXPECT_EQ(placement.ReleaseLoaderFile(disk, volume), STATUS_INVALID_HANDLE);
    EXPECT_EQ(placement.DeleteVolumeFile(disk, volume, kLoaderFileName), STATUS_SUCCESS);
    EXPECT_EQ(placement.DeleteVolumeFile(disk, volume, kLoaderFileName), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ContiguousFile, TheMigrationsLoaderFileReplacesAnOldOneAndIsHeld)
{
    if (!folderHasExtentMap())
        GTEST_SKIP() << "the temp folder's file system has no extent map";
    std::unique_ptr<MountedVolumePlacement> placement;
    // One call builds the placement, registers it globally and adds a volume to the disk, as the
    // next checks show. It has to succeed before the pointer is used below.
    ASSERT_EQ(UseMountedLoaderVolume(disk, config(), placement), STATUS_SUCCESS);
    EXPECT_EQ(GetLoaderFilePlacement(), placement.get());
    const std::shared_ptr<ZxpFdeVolume> registered = FirstVolume(disk);
    ASSERT_TRUE(registered);
    std::ofstream(folder / kLoaderFileName) << "an old loader";
    std::uint64_t first = 0;
    // Unlike the placement's plain creation, which stops at an existing name, this path replaces
    // the old loader file.
    EXPECT_EQ(CreateLoaderFileThrough(*placement, disk, *registered, 8192, first), STATUS_SUCCESS);
    EXPECT_GE(first, kPartitionStart);
    EXPECT_EQ(std::filesystem::file_size(folder / kLoaderFileName), 8192u * 512);
    EXPECT_EQ(HoldLoaderFileThrough(*placement, disk, *registered), STATUS_SUCCESS);
    EXPECT_EQ(placement->ReleaseLoaderFile(disk, *registered), STATUS_SUCCESS);
    // The placement is local to this test and the fixture's destructor does not unregister it, so
    // the global pointer must be cleared before the function returns.
    SetLoaderFilePlacement(nullptr);
}

TEST_F(ContiguousFile, AMissingMountPointIsNotUsed)
{
    std::unique_ptr<MountedVolumePlacement> placement;
    MountedVolumeConfig c = config();
    c.mountPoint = folder / "absent";
    EXPECT_EQ(UseMountedLoaderVolume(disk, c, placement), STATUS_OBJECT_PATH_NOT_FOUND);
    // A refused mount point leaves nothing half set up: no placement is handed out and none is
    // registered.
    EXPECT_FALSE(placement);
    EXPECT_EQ(GetLoaderFilePlacement(), nullptr);
}

// The per-block map that FAT offers in place of the extent map tells the same runs: compared on an
// ext4 volume, which has both, for a file of two runs with a hole between them.
TEST(FileBlockExtents, TellTheSameRunsAsTheExtentMap)
{
    using zxp::testing::Capability;
    ZXP_REQUIRE(Capability::Root, Capability::LoopDevices, Capability::PrivateMounts, Capability::Ext4Mount);
    zxp::testing::ScopedTestEnvironment environment;
    const std::filesystem::path image = environment.root() / "ext4.img";
    const std::filesystem::path mount = environment.root() / "mnt";
    std::filesystem::create_directories(mount);
    // The image is a regular file, which -F lets mkfs accept. The sbin folders are added because
    // an ordinary PATH may lack them.
    ASSERT_EQ(
        std::system(
            ("PATH=\"$PATH:/usr/sbin:/sbin\" mkfs.ext4 -q -F '" + image.string() + "' 16M >/dev/null 2>&1").c_str()),
        0);
    // The mount is made in a private mount namespace, so the rest of the system does not see it
    // and no unmount is needed. Steps report failure by number, which the check at the end
    // explains.
    const int status = zxp::testing::runWithPrivateMounts([&]() -> int {
        if (std::system(("mount -o loop '" + image.string() + "' '" + mount.string() + "' 2>/dev/null").c_str()) != 0)
            return 1;
        const std::filesystem::path file = mount / "runs";
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
        const std::vector<char> data(64 * 1024, 'z');
        // 64 KiB are written at offset 0 and again at 1 MiB. The space between is never written,
        // so the file has a hole there and needs at least two extents.
        if (fd < 0 || ::pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()) ||
            ::pwrite(fd, data.data(), data.size(), 1 << 20) != static_cast<ssize_t>(data.size()))
            return 2;
        std::vector<FileExtent> byExtent;
        std::vector<FileExtent> byBlock;
        if (ReadFileExtents(fd, byExtent) != STATUS_SUCCESS || ReadFileBlockExtents(fd, byBlock) != STATUS_SUCCESS)
            return 3;
        ::close(fd);
        // Equal sizes make the shared index below valid. Fewer than two runs would mean that the
        // hole was lost, and the comparison would prove little.
        if (byExtent.size() != byBlock.size() || byBlock.size() < 2)
            return 4;
        for (std::size_t i = 0; i < byBlock.size(); ++i) {
            // Runs are compared by position, so both maps must list them in the same order. Flags
            // are left out of the comparison.
            if (byExtent[i].logical != byBlock[i].logical || byExtent[i].physical != byBlock[i].physical ||
                byExtent[i].length != byBlock[i].length)
                return 5;
        }
        return 0;
    });
    // The probe said this machine mounts ext4 on loop devices: a mount that fails here is a failure.
    EXPECT_EQ(status, 0) << "1: not mounted, 2: not written, 3: a map not read, 4: other runs, 5: runs elsewhere, "
                         << zxp::testing::kChildSkipped << ": no private mount namespace";
}

} // namespace
} // namespace zxp::fde
