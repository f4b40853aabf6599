// Which attached disks the driver takes for removable media: the bus and media type the lower
// device reports, through the removable bus table.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/kernel/ImageDevice.h"
#include "devices/kernel/testing/MemoryDisk.h"
#include "disk/driver/ConversionStart.h"
#include "disk/driver/Disk.h"
#include "disk/driver/DiskLayout.h"
#include "disk/driver/PartitionTable.h"
#include "disk/driver/tests/DriverLogCapture.h"
#include "formats/disk/Bytes.h"
#include "platform/Environment.h"

namespace zxp::fde {
namespace {

using namespace kernel;

// A lower disk of zeros that reports the given media type and, when it has one, a storage
// descriptor with the given bus.
class ReportingDisk final : public DeviceObject
{
public:
    ReportingDisk(std::uint32_t media, std::optional<std::uint32_t> bus) : m_media(media), m_bus(bus) {}

    NTSTATUS dispatch(IoRequest& request) override
    {
        NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
        std::uint8_t* b = request.systemBuffer;
        if (request.major == IrpMajor::Read) {
            std::fill_n(requestDataAddress(request), request.length, 0);
            request.information = request.length;
            status = STATUS_SUCCESS;
        } else if (request.ioControlCode == IOCTL_DISK_GET_DRIVE_GEOMETRY && request.outputLength >= 24) {
            zxp::storeLe64(b, 16);
            zxp::storeLe32(b + 8, m_media);
            zxp::storeLe32(b + 12, 255);
            zxp::storeLe32(b + 16, 63);
            zxp::storeLe32(b + 20, 512);
            request.information = 24;
            status = STATUS_SUCCESS;
        } else if (request.ioControlCode == IOCTL_STORAGE_QUERY_PROPERTY && m_bus &&
                   request.outputLength >= kStorageDescriptorSize) {
            std::fill_n(b, kStorageDescriptorSize, 0);
            b[kStorageDescriptorRemovable] = m_media == kMediaRemovable ? 1 : 0;
            zxp::storeLe32(b + kStorageDescriptorBus, *m_bus);
            request.information = kStorageDescriptorSize;
            status = STATUS_SUCCESS;
        }
        IoCompleteRequest(request, status);
        return status;
    }

private:
    std::uint32_t m_media;
    std::optional<std::uint32_t> m_bus;
};

TEST(RemovableBus, TheBusAndMediaTypeDecideWhetherADiskIsARemovableMedium)
{
    const struct
    {
        const char* what;
        std::optional<std::uint32_t> bus;
        std::uint32_t media;
        bool removable;
    } cases[] = {
        {"a USB stick", 7, kMediaRemovable, true},
        {"a USB disk with fixed media", 7, kMediaFixed, true},
        {"a FireWire disk with fixed media", 4, kMediaFixed, true},
        {"an SD card with fixed media", 12, kMediaFixed, false},
        {"an SD card with removable media", 12, kMediaRemovable, true},
        {"an MMC card with fixed media", 13, kMediaFixed, false},
        {"an MMC card with removable media", 13, kMediaRemovable, true},
        {"a disk on an unknown bus with removable media", 0, kMediaRemovable, true},
        {"a disk on an unknown bus with fixed media", 0, kMediaFixed, false},
        {"a SATA disk with removable media", 11, kMediaRemovable, false},
        {"an NVMe disk", 17, kMediaFixed, false},
        {"a USB disk of another media type", 7, 0, false},
        {"removable media without a storage descriptor", std::nullopt, kMediaRemovable, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReportingDisk lower(c.media, c.bus);
        ZxpFdeDisk disk;
        disk.lowerDevice = &lower;
        disk.removableMediaDisk = 1; // what an earlier query left must not count
        ASSERT_EQ(QueryDiskDevice(disk), STATUS_SUCCESS);
        EXPECT_EQ(disk.removableMediaDisk, c.removable ? 1 : 0);
        EXPECT_EQ(disk.busType, c.bus.value_or(0xFFFFFFFFu));
    }
}

// The image file opened as the lower device and queried as attach queries it; `lower` must outlive
// `disk`, which points at it.
void attachImage(const std::filesystem::path& path, bool removable, std::unique_ptr<ImageDevice>& lower,
                 ZxpFdeDisk& disk)
{
    ImageDeviceOptions options;
    options.path = path;
    options.removableMedia = removable;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    lower = ImageDevice::open(options, status);
    ASSERT_NE(lower, nullptr) << std::hex << status;
    disk.lowerDevice = lower.get();
    ASSERT_EQ(QueryDiskDevice(disk), STATUS_SUCCESS);
}

// An image file is on the unknown bus: only the caller's word makes it a removable medium.
TEST(RemovableBus, AnImageFileIsARemovableMediumWhenSaidToBe)
{
    const std::filesystem::path path = platform::placePath(platform::Place::MachineState) / "bus.img";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, 64 * 512);
    for (const bool removable : {false, true}) {
        std::unique_ptr<ImageDevice> lower;
        ZxpFdeDisk disk;
        ASSERT_NO_FATAL_FAILURE(attachImage(path, removable, lower, disk));
        EXPECT_EQ(disk.busType, 0u);
        EXPECT_EQ(disk.removableMediaDisk, removable ? 1 : 0);
    }
}

// A disk whose one partition starts at sector 0 holds a bare volume: at attach every such disk is
// marked so; a later layout refresh keeps the mark only on a removable medium.
TEST(RemovableBus, OnePartitionAtSectorZeroIsABareVolumeAtAttach)
{
    const std::filesystem::path path = platform::placePath(platform::Place::MachineState) / "bare.img";
    std::filesystem::create_directories(path.parent_path());
    const auto image = [&](std::initializer_list<std::pair<std::uint32_t, std::uint8_t>> entries) {
        std::vector<std::uint8_t> sector0(512, 0);
        int i = 0;
        for (const auto& [start, type] : entries) {
            std::uint8_t* entry = sector0.data() + 446 + 16 * i++;
            entry[4] = type;
            zxp::storeLe32(entry + 8, start);
            zxp::storeLe32(entry + 12, 1024);
        }
        sector0[510] = 0x55;
        sector0[511] = 0xAA;
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(sector0.data()), 512);
        std::filesystem::resize_file(path, 4096 * 512);
    };
    const struct
    {
        const char* what;
        std::initializer_list<std::pair<std::uint32_t, std::uint8_t>> entries;
        bool removable;
        std::uint8_t bare;             // at attach
        std::uint32_t firstUsable;     // at attach
        std::uint8_t bareAfterRefresh; // after a layout refresh
    } cases[] = {
        {"a fixed disk holding one bare volume", {{0, 0x0C}}, false, 1, 1, 0},
        {"a removable disk holding one bare volume", {{0, 0x0C}}, true, 1, 1, 1},
        {"a fixed disk with one partition", {{2048, 0x83}}, false, 0, 2048, 0},
        {"a fixed disk with a partition at 0 beside another", {{0, 0x0C}, {2048, 0x83}}, false, 0, 2048, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        image(c.entries);
        std::unique_ptr<ImageDevice> lower;
        ZxpFdeDisk disk;
        ASSERT_NO_FATAL_FAILURE(attachImage(path, c.removable, lower, disk));
        EXPECT_EQ(disk.noPartitionTable, c.bare);
        EXPECT_EQ(disk.firstUsableSector, c.firstUsable);
        ASSERT_EQ(RefreshDriveLayout(disk), STATUS_SUCCESS);
        EXPECT_EQ(disk.noPartitionTable, c.bareAfterRefresh);
        if (c.bareAfterRefresh == 0) {
            EXPECT_NE(disk.firstUsableSector, 1u);
        }
    }
    std::filesystem::remove(path);
}

// A file system made on the whole device of a fixed disk, as mkfs leaves it: the disk is one volume
// from sector 0 at attach, whatever its boot code looks like where a table's entries would be.
TEST(RemovableBus, AFileSystemOnTheWholeDeviceIsABareVolume)
{
    const std::filesystem::path path = platform::placePath(platform::Place::MachineState) / "whole.img";
    std::filesystem::create_directories(path.parent_path());
    const auto blank = [&] {
        std::filesystem::remove(path);
        std::ofstream(path, std::ios::binary).close();
        std::filesystem::resize_file(path, 64ull << 20);
    };
    const auto mkfs = [&](const std::string& command) {
        blank();
        const std::string line =
            "export PATH=/usr/sbin:/sbin:$PATH; " + command + " '" + path.string() + "' >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    };
    // A boot sector written by hand: `name` at `at`, the signature, and entry-like bytes at 446.
    const auto bootSector = [&](std::size_t at, const char* name) {
        blank();
        std::vector<std::uint8_t> sector0(512, 0x90);
        std::memcpy(sector0.data() + at, name, 8);
        sector0[510] = 0x55;
        sector0[511] = 0xAA;
        std::fstream(path, std::ios::binary | std::ios::in | std::ios::out)
            .write(reinterpret_cast<const char*>(sector0.data()), 512);
        return true;
    };
    const struct
    {
        const char* what;
        std::function<bool()> make;
        std::uint8_t bare;
        std::uint32_t firstUsable;
    } cases[] = {
        {"FAT16 made on the whole device", [&] { return mkfs("mkfs.vfat -F 16 -I"); }, 1, 1},
        {"FAT32 made on the whole device", [&] { return mkfs("mkfs.vfat -F 32 -I"); }, 1, 1},
        {"ext4 made on the whole device", [&] { return mkfs("mkfs.ext4 -q -F"); }, 1, 1},
        {"NTFS made on the whole device", [&] { return mkfs("mkntfs -F -Q"); }, 1, 1},
        {"an NTFS boot record", [&] { return bootSector(3, "NTFS    "); }, 1, 1},
        {"an exFAT boot record", [&] { return bootSector(3, "EXFAT   "); }, 1, 1},
        // A partitioned disk whose first partition holds ext4: the table, not the file system.
        {"ext4 in a partition",
         [&] {
             return mkfs("printf 'label: dos\\nstart=2048, type=83\\n' | sfdisk --no-reread --no-tell-kernel") &&
                    std::system(("export PATH=/usr/sbin:/sbin:$PATH; mkfs.ext4 -q -F -E offset=1048576 '" +
                                 path.string() + "' 16M >/dev/null 2>&1")
                                    .c_str()) == 0;
         },
         0, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.make()) {
            ADD_FAILURE() << "could not be made (mkfs.vfat, mkfs.ext4 and sfdisk are build dependencies)";
            continue;
        }
        std::unique_ptr<ImageDevice> lower;
        ZxpFdeDisk disk;
        ASSERT_NO_FATAL_FAILURE(attachImage(path, false, lower, disk));
        EXPECT_EQ(disk.noPartitionTable, c.bare);
        EXPECT_EQ(disk.firstUsableSector, c.firstUsable);
    }
    std::filesystem::remove(path);
}

// A disk formatted whole and partitioned later: its table decides, even where sector 0 still holds
// the old boot record's label in what the MBR keeps as boot code. Debian's parted clears the label
// as it writes its own; sfdisk told not to wipe keeps it, as other partitioning tools do. A GPT
// disk stays one, so an encryption start that skips the type check still refuses it.
TEST(RemovableBus, APartitionTableOverAWholeDeviceFileSystemIsNoBareVolume)
{
    const std::filesystem::path path = platform::placePath(platform::Place::MachineState) / "relabelled.img";
    std::filesystem::create_directories(path.parent_path());
    // Runs a tool on the image, which goes where the command says {}.
    const auto run = [&](std::string command) {
        command.replace(command.find("{}"), 2, "'" + path.string() + "'");
        return std::system(("export PATH=/usr/sbin:/sbin:$PATH; " + command + " >/dev/null 2>&1").c_str()) == 0;
    };
    const std::string fat16 = "mkfs.vfat -F 16 -I {}", fat32 = "mkfs.vfat -F 32 -I {}", ntfs = "mkntfs -F -Q {}";
    const auto sfdisk = [](const std::string& script) {
        return "printf '" + script + "' | sfdisk --wipe never --no-reread --no-tell-kernel {}";
    };
    const std::string dosFat = sfdisk("label: dos\\nstart=2048, type=c\\n");
    const std::string dosLinux = sfdisk("label: dos\\nstart=2048, type=83\\n");
    const std::string gptData = sfdisk("label: gpt\\nstart=2048, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n");
    const struct
    {
        const char* what;
        std::string mkfs;
        std::string label;
        bool labelKept; // the case reaches a boot record's label under the table
        std::uint8_t gpt;
    } cases[] = {
        {"parted msdos over FAT16", fat16, "parted -s -- {} mklabel msdos mkpart primary fat16 1MiB 100%", false, 0},
        {"parted gpt over FAT32", fat32, "parted -s -- {} mklabel gpt mkpart primary fat32 1MiB 100%", false, 1},
        {"parted msdos over NTFS", ntfs, "parted -s -- {} mklabel msdos mkpart primary ntfs 1MiB 100%", false, 0},
        {"parted gpt over NTFS", ntfs, "parted -s -- {} mklabel gpt mkpart primary ntfs 1MiB 100%", false, 1},
        {"msdos over FAT16, label kept", fat16, dosFat, true, 0},
        {"msdos over FAT32, label kept", fat32, dosFat, true, 0},
        {"msdos with a Linux partition over FAT32, label kept", fat32, dosLinux, true, 0},
        {"msdos over NTFS, label kept", ntfs, dosFat, true, 0},
        {"gpt over FAT32, label kept", fat32, gptData, true, 1},
        {"gpt over NTFS, label kept", ntfs, gptData, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path);
        std::ofstream(path, std::ios::binary).close();
        std::filesystem::resize_file(path, 64ull << 20);
        if (!run(c.mkfs) || !run(c.label)) {
            ADD_FAILURE() << "could not be made (mkfs.vfat, mkntfs, parted and sfdisk are build dependencies)";
            continue;
        }
        std::unique_ptr<ImageDevice> lower;
        ZxpFdeDisk disk;
        ASSERT_NO_FATAL_FAILURE(attachImage(path, false, lower, disk));
        if (c.labelKept) {
            std::vector<std::uint8_t> sector0(512);
            std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(sector0.data()), 512);
            ASSERT_TRUE(IsVolumeBootRecord(sector0.data())) << "the old label is gone: the case tests nothing";
        }
        EXPECT_EQ(disk.noPartitionTable, 0);
        EXPECT_EQ(disk.gptDisk, c.gpt);
        if (c.gpt == 0) {
            EXPECT_EQ(disk.firstUsableSector, 2048u);
        } else {
            ConversionStartRequest request;
            request.layoutType = disk::kModeMbrWholeDisk;
            request.startFlags = 1; // the partition types unchecked
            EXPECT_EQ(StartDiskEncryption(disk, request, ConversionStartContext{}), kResultGptDisk);
        }
    }
    std::filesystem::remove(path);
}

// A read that fails is tried again as often as the caller allows; each retry of a one-sector read
// is logged with the attempts it has left, and the read answers what its last attempt gave.
TEST(RemovableBus, AFailingReadIsRetriedAndEachRetryOfOneSectorLogged)
{
    const struct
    {
        const char* what;
        std::int32_t retries;
        std::uint32_t count;
        int failures; // attempts that fail before the medium answers
        NTSTATUS result;
        int attempts;
        std::vector<std::string> lines;
    } cases[] = {
        {"two failures, two retries", 2, 1, 2, STATUS_SUCCESS, 3, {"retry 2", "retry 1"}},
        {"every attempt fails", 2, 1, 9, STATUS_IO_DEVICE_ERROR, 3, {"retry 2", "retry 1"}},
        {"no retry", 0, 1, 9, STATUS_NO_SUCH_DEVICE, 1, {}},
        {"a retry count of -1", -1, 1, 0, STATUS_UNSUCCESSFUL, 0, {}},
        {"two sectors are retried without a line", 2, 2, 2, STATUS_SUCCESS, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::DriverLogCapture log;
        kernel::testing::MemoryDisk medium{64};
        ZxpFdeDisk disk;
        ASSERT_EQ(InitDisk(disk, 0), STATUS_SUCCESS);
        disk.lowerDevice = &medium;
        disk.totalSectors = 64;
        int attempts = 0;
        // Each failed attempt answers a status of its own, so the one returned names its attempt.
        medium.failWhen([&](const IoRequest&) {
            ++attempts;
            if (attempts > c.failures)
                return STATUS_SUCCESS;
            return attempts == 1   ? STATUS_NO_SUCH_DEVICE
                   : attempts == 2 ? STATUS_DEVICE_NOT_READY
                                   : STATUS_IO_DEVICE_ERROR;
        });
        std::vector<std::uint8_t> buffer(512 * c.count);
        const NTSTATUS status = ReadSectors(disk, 7, c.count, buffer.data(), 0, c.retries);
        EXPECT_EQ(status, c.result);
        EXPECT_EQ(attempts, c.attempts);
        const std::string text = log.text();
        std::vector<std::string> lines;
        for (std::size_t at = text.find("Failed to read sector "); at != std::string::npos;
             at = text.find("Failed to read sector ", at + 1)) {
            const std::size_t end = text.find("\r\n", at);
            EXPECT_EQ(text.compare(at, 31, "Failed to read sector 7, retry "), 0) << text;
            lines.push_back(text.substr(at + 25, end - at - 25));
        }
        EXPECT_EQ(lines, c.lines);
        DestroyDisk(disk);
    }
}

} // namespace
} // namespace zxp::fde
