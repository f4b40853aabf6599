// The boot-disk information from the EFI system partition finder, and the EFI-start decision that
// matches it against a served disk whose table sgdisk wrote.
#include "disk/driver/BootDiskInformation.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/ByteOrder.h"
#include "clients/fdecontrol/RequestRecord.h"
#include "devices/kernel/testing/MemoryDisk.h"
#include "disk/driver/Disk.h"
#include "disk/driver/SystemData.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

namespace zxp::fde {
namespace {

using Properties = std::map<std::string, std::string>;

// Covers two halves of one path. The first feeds BootDiskInformationFromEsp a made-up partition
// location and a fake property source, and checks the bytes of the record it fills. The second,
// the EfiStart fixture, writes such a record straight into a driver context whose only disk is a
// memory copy of an image partitioned by sgdisk, then checks what the partition search, the start
// decision and the system query make of it. The stored GUID bytes below are used in both halves
// and must match the text form given to sgdisk.
constexpr const char kDiskGuid[] = "5E0B3A1C-7D2F-4A6B-9C8D-0E1F2A3B4C5D";
// As the table stores it: the first three groups little-endian.
constexpr std::uint8_t kDiskGuidStored[16] = {0x1C, 0x3A, 0x0B, 0x5E, 0x2F, 0x7D, 0x6B, 0x4A,
                                              0x9C, 0x8D, 0x0E, 0x1F, 0x2A, 0x3B, 0x4C, 0x5D};

// Answers for device 8:0 alone, the disk that espAt names. An empty map stands for a disk without
// properties, so a test changes the case by assigning `disk`.
class OneDiskSource final : public common::EspSource
{
public:
    Properties disk;
    std::vector<platform::MountEntry> mounts() override { return {}; }
    std::optional<Properties> properties(unsigned major, unsigned minor) override
    {
        if (major == 8 && minor == 0 && !disk.empty())
            return disk;
        return std::nullopt;
    }
};

common::EspLocation espAt(std::uint64_t startSector)
{
    common::EspLocation esp;
    esp.mountPoint = "/boot/efi";
    esp.major = 8;
    esp.minor = 2;
    esp.diskMajor = 8;
    esp.diskMinor = 0;
    esp.startSector = startSector;
    esp.partitionNumber = 2;
    return esp;
}

TEST(BootDiskInformation, TheFoundPartitionAndItsDiskIdentityFillTheRecord)
{
    OneDiskSource source;
    std::uint8_t info[64];

    // The GUID is in lower case here and must still give the bytes of kDiskGuidStored.
    source.disk = {{"ID_PART_TABLE_TYPE", "gpt"}, {"ID_PART_TABLE_UUID", "5e0b3a1c-7d2f-4a6b-9c8d-0e1f2a3b4c5d"}};
    ASSERT_TRUE(BootDiskInformationFromEsp(espAt(2048), source, info));
    // The location counts sectors and the record counts bytes: sector 2048 becomes 1048576.
    EXPECT_EQ(zxp::loadLe64(info + bootdiskinfo::kSystemPartitionOffset), 2048u * 512);
    EXPECT_EQ(std::memcmp(info + bootdiskinfo::kSystemDeviceGuid, kDiskGuidStored, 16), 0);
    EXPECT_EQ(info[bootdiskinfo::kSystemDeviceIsGpt], 1);

    // The record is not cleared after the GPT case, so the flag has to be written back from 1 to
    // 0. The eight hex digits are read as one number, stored low byte first: CD AB 34 12.
    source.disk = {{"ID_PART_TABLE_TYPE", "dos"}, {"ID_PART_TABLE_UUID", "1234abcd"}};
    ASSERT_TRUE(BootDiskInformationFromEsp(espAt(63), source, info));
    EXPECT_EQ(zxp::loadLe32(info + bootdiskinfo::kSystemDeviceSignature), 0x1234ABCDu);
    EXPECT_EQ(info[bootdiskinfo::kSystemDeviceIsGpt], 0);

    // Nothing is taken from what cannot be trusted; the record keeps what it held.
    struct Case
    {
        const char* name;
        Properties disk;
        bool named;
    };
    // The first case has good properties and fails only because `named` is set; the others leave
    // it unset and spoil the properties.
    const Case refused[] = {
        {"a named folder", {{"ID_PART_TABLE_TYPE", "gpt"}, {"ID_PART_TABLE_UUID", kDiskGuid}}, true},
        {"no disk properties", {}, false},
        {"a short guid", {{"ID_PART_TABLE_TYPE", "gpt"}, {"ID_PART_TABLE_UUID", "5e0b3a1c-7d2f-4a6b-9c8d"}}, false},
        {"a guid with a stray letter",
         {{"ID_PART_TABLE_TYPE", "gpt"}, {"ID_PART_TABLE_UUID", "5e0b3a1c-7d2f-4a6b-9c8d-0e1f2a3b4c5x"}},
         false},
        {"no table type", {{"ID_PART_TABLE_UUID", kDiskGuid}}, false},
        {"a bad signature", {{"ID_PART_TABLE_TYPE", "dos"}, {"ID_PART_TABLE_UUID", "12-4abcd"}}, false},
    };
    for (const Case& c : refused) {
        source.disk = c.disk;
        common::EspLocation esp = espAt(2048);
        esp.named = c.named;
        // A filler other than zero tells an untouched record from one that was cleared before the
        // refusal.
        std::memset(info, 0x5A, sizeof(info));
        EXPECT_FALSE(BootDiskInformationFromEsp(esp, source, info)) << c.name;
        EXPECT_EQ(info[0], 0x5A) << c.name;
    }
}

// These are the two folders that the sgdisk command in SetUpTestSuite puts first in PATH.
bool haveSgdisk()
{
    return std::filesystem::exists("/usr/sbin/sgdisk") || std::filesystem::exists("/sbin/sgdisk");
}

// A served disk whose second partition is an EFI system partition at sector 10240.
class EfiStart : public ::testing::Test
{
protected:
    static constexpr std::uint64_t kSectors = 32768;
    // Partition 1 starts at 2048 and takes 4 MiB, which is 8192 sectors, so 10240 is the first
    // sector behind it. Both partitions fit well inside the disk's 16 MiB.
    static constexpr std::uint64_t kEspStart = 10240;

    // sgdisk syncs what it writes, so the table is made once for the suite.
    static void SetUpTestSuite()
    {
        if (!haveSgdisk())
            return;
        zxp::testing::ScopedTestEnvironment environment;
        const std::filesystem::path image = environment.root() / "disk.img";
        // resize_file needs a file that exists, so an empty one is made first.
        std::ofstream(image, std::ios::binary | std::ios::trunc).close();
        std::filesystem::resize_file(image, kSectors * 512);
        const std::string line = "PATH=/usr/sbin:/sbin:$PATH sgdisk -o -U " + std::string(kDiskGuid) +
                                 " -n 1:2048:+4M -t 1:0700 -n 2:" + std::to_string(kEspStart) + ":+4M -t 2:ef00 '" +
                                 image.string() + "' >/dev/null 2>&1";
        // On failure s_image stays empty, and the size check in SetUp then fails each test with a
        // message.
        if (std::system(line.c_str()) == 0) {
            std::ifstream in(image, std::ios::binary);
            s_image = zxp::testing::readRestAs(in);
        }
    }
    static void TearDownTestSuite() { s_image.clear(); }

    void SetUp() override
    {
        if (!haveSgdisk())
            GTEST_SKIP() << "sgdisk is not installed (scripts/deps installs it)";
        ASSERT_EQ(s_image.size(), kSectors * 512) << "sgdisk did not write the table";
        // Each test starts from the table as sgdisk wrote it, whatever an earlier test did to its
        // medium.
        medium.medium() = s_image;
        ASSERT_EQ(InitDisk(disk, 0), kernel::STATUS_SUCCESS);
        disk.lowerDevice = &medium;
        disk.totalSectors = kSectors;
        disk.gptDisk = 1;
        context.disks[0] = &disk;
        context.diskCount = 1;
    }
    void TearDown() override
    {
        // The context lets go of the disk before the disk is torn down, so it holds no pointer to
        // a destroyed one.
        context.disks[0] = nullptr;
        context.diskCount = 0;
        DestroyDisk(disk);
    }
    // Takes the offset in bytes. The GPT flag stays 0, so the tests that expect a match rest on
    // the offset and the GUID alone. It also marks the information valid, so a test that wants
    // otherwise must say so afterwards.
    void information(std::uint64_t offset, const std::uint8_t* guid)
    {
        std::memset(context.bootDiskInformation, 0, 64);
        zxp::storeLe64(context.bootDiskInformation + bootdiskinfo::kSystemPartitionOffset, offset);
        std::memcpy(context.bootDiskInformation + bootdiskinfo::kSystemDeviceGuid, guid, 16);
        context.bootDiskInformationValid = true;
    }

    static DriverHost host()
    {
        DriverHost h;
        h.powerSupplyRoot.clear();
        return h;
    }

    static inline std::vector<std::uint8_t> s_image;
    // The order of these members matters: the disk points to the medium and the context to the
    // disk, and destruction runs in reverse.
    kernel::testing::MemoryDisk medium{kSectors};
    ZxpFdeDisk disk;
    CZXPFDE_Driver context{host()};
};

TEST_F(EfiStart, TheNamedPartitionOnAServedDiskMeansAnEfiStart)
{
    information(kEspStart * 512, kDiskGuidStored);
    std::uint32_t slot = 99;
    std::uint32_t partition = 99;
    ASSERT_TRUE(FindEfiSystemPartition(context, slot, partition));
    EXPECT_EQ(slot, 0u);
    // Counted from 0 here, so the second partition is 1; the system query reports the same one as
    // 2.
    EXPECT_EQ(partition, 1u);
    EXPECT_TRUE(UpdateEfiStart(context));
    EXPECT_TRUE(context.efiStart);
}

// The query of the system's disks names the EFI system partition the machine started from: the
// served disk's number and the partition's number, counted from 1.
TEST_F(EfiStart, TheSystemDisksQueryNamesTheEfiSystemPartition)
{
    const auto query = [this] {
        // A fresh zeroed record for each call, so no answer can be left over from the one before.
        std::array<std::uint8_t, 1237> bytes{};
        RequestRecord record{bytes, false};
        record.setU32(kRecordParameters, 11);
        EXPECT_EQ(HandleQuerySystem(context, kernel::ControlPeer{}, record), kResultSuccess);
        return std::array<std::uint32_t, 2>{record.u32(524), record.u32(528)};
    };
    // Differs from the disk's slot, which is 0, so the query is seen to report the number and not
    // the slot.
    disk.diskNumber = 3;
    information(kEspStart * 512, kDiskGuidStored);
    EXPECT_EQ(query(), (std::array<std::uint32_t, 2>{3, 2}));
    // A partition the information does not name is no partition to report.
    information((kEspStart + 8) * 512, kDiskGuidStored);
    EXPECT_EQ(query()[1], 0xFFFFFFFFu);
}

TEST_F(EfiStart, AnythingElseIsNot)
{
    std::uint8_t otherGuid[16];
    std::memcpy(otherGuid, kDiskGuidStored, 16);
    // One flipped bit in the last byte, 0x5D to 0x5C, is enough to make it another disk.
    otherGuid[15] ^= 1;
    struct Case
    {
        const char* name;
        std::uint64_t offset;
        const std::uint8_t* guid;
        bool valid;
    };
    // Each case changes one thing from the matching set-up. The offset eight sectors further on
    // still lies inside the EFI system partition, so only its exact start counts.
    const Case cases[] = {
        {"another disk", kEspStart * 512, otherGuid, true},
        {"a partition of another type", 2048 * 512, kDiskGuidStored, true},
        {"no partition at the offset", (kEspStart + 8) * 512, kDiskGuidStored, true},
        {"information not valid", kEspStart * 512, kDiskGuidStored, false},
    };
    for (const Case& c : cases) {
        information(c.offset, c.guid);
        // Has to follow information(), which sets the mark to true.
        context.bootDiskInformationValid = c.valid;
        // Starts out true, so the check below proves that the update clears an old decision and
        // does not merely leave it unset.
        context.efiStart = true;
        EXPECT_FALSE(UpdateEfiStart(context)) << c.name;
        EXPECT_FALSE(context.efiStart) << c.name;
    }
}

} // namespace
} // namespace zxp::fde
