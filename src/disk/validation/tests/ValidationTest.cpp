// The compatibility checks over a fake service, a test EFI system partition and a fixture sysfs:
// what marks a machine as not clean, which layers count against encryption, and which disk,
// partition and mask the automatic encryption is handed.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/codes/DiskModelCodes.h"
#include "common/diskmodel/DiskModel.h"
#include "common/diskmodel/tests/FakeDiskService.h"
#include "disk/validation/Validation.h"
#include "disk/validation/ZxpValFde.h"

namespace zxp::validation {
namespace {

namespace fs = std::filesystem;
using diskmodel::kStyleGpt;
using diskmodel::kStyleMbr;
using diskmodel::test::FakeDiskService;
using diskmodel::test::kMiB;

// With no mounts to offer, a check can reach an EFI system partition in these tests through the
// folder in Sources::namedEsp alone.
class NoMounts final : public common::EspSource
{
public:
    std::vector<platform::MountEntry> mounts() override { return {}; }
    std::optional<std::map<std::string, std::string>> properties(unsigned, unsigned) override { return {}; }
};

// Gives each test its own directory tree, with esp standing for the EFI system partition and sys
// for sysfs, and a fake service the test fills itself. Sources holds references to service and
// mounts, so both are declared before it. Its cryptoTypes stays empty, which leaves the choice of
// encryption types to libblkid.
class Validation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process number and the test's name together keep test programs that run side by side
        // out of each other's trees.
        root = fs::temp_directory_path() / ("zxpval-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed never reached TearDown; whatever it left under the same name goes
        // first.
        fs::remove_all(root);
        fs::create_directories(root / "esp");
        fs::create_directories(root / "sys");
        sources.namedEsp = root / "esp";
        sources.sysfsRoot = root / "sys";
    }
    void TearDown() override { fs::remove_all(root); }

    // An ofstream does not create directories, so the parents are made before the file is opened.
    void writeFile(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    fs::path root;
    FakeDiskService service;
    NoMounts mounts;
    Sources sources{service, mounts};
    common::DiagLogFile log;
};

// Runs both signs of an install, files on the EFI system partition and the loader's mark in the
// first sector, against both firmware types. The last row shows that the files count on a UEFI
// machine alone.
TEST_F(Validation, ASuiteLoaderOrPreBootFilesMarkTheMachineAsNotClean)
{
    struct Case
    {
        const char* name;
        bool efi;
        bool espFile;   // a file in the suite's ESP folder
        bool espFolder; // the folder alone
        bool loaderSector;
        std::uint32_t flags;
    };
    const Case cases[] = {
        {"uefi, clean", true, false, false, false, 0},
        {"uefi, an empty folder is no install", true, false, true, false, 0},
        {"uefi, pre-boot files", true, true, true, false, kZxpValFdeNotCleanInstall},
        {"uefi, loader in sector 0", true, false, false, true, kZxpValFdeNotCleanInstall},
        {"bios, clean", false, false, false, false, 0},
        {"bios, loader in sector 0", false, false, false, true, kZxpValFdeNotCleanInstall},
        {"bios, files on an ESP are not looked for", false, true, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so the folder and the disks of the row before are removed;
        // otherwise the loader of one row would mark the next.
        fs::remove_all(root / "esp/EFI");
        service.disks.clear();
        service.efi = c.efi;
        // The disk is GPT in the BIOS rows too, so the differing answers come from service.efi and
        // not from the partition style.
        diskmodel::test::FakeDisk& disk =
            service.add(0, kStyleGpt, {{kMiB, 100 * kMiB, 0, diskmodel::kEfiSystemType, {1}}});
        // The mark is copied to offset 2 of the layout as eight characters, without the
        // terminating zero of the literal.
        if (c.loaderSector)
            std::memcpy(disk.layout.data() + 2, "Zentrox+", 8);
        if (c.espFolder)
            fs::create_directories(root / "esp/EFI/Zentrox");
        if (c.espFile)
            writeFile(root / "esp/EFI/Zentrox/ZXBTMGRX.LNG", "x");
        // Starting from 0xFFFF proves that the check assigns the whole word: a check that merely
        // set its own bit would leave the clean rows at 0xFFFF instead of 0.
        std::uint32_t flags = 0xFFFF;
        EXPECT_EQ(checkBootloader(sources, log, flags), 0u);
        EXPECT_EQ(flags, c.flags);
    }
}

TEST_F(Validation, TheSystemTypeIsTheServicesAndItsFailurePassesThrough)
{
    std::uint32_t efi = 7;
    EXPECT_EQ(checkSystemType(sources, log, efi), 0u);
    EXPECT_NE(efi, 0u);
    // efi is still non-zero from the first call, so the 0 expected below has to be written by the
    // second.
    service.efi = false;
    EXPECT_EQ(checkSystemType(sources, log, efi), 0u);
    EXPECT_EQ(efi, 0u);
}

// Each partition of the boot disk is held by encryption in a different way, one by its file-system
// type and one by a device-mapper target, so a count of 2 needs both lookups to work.
TEST_F(Validation, EncryptionLayersOnTheBootDiskAreCounted)
{
    const std::set<std::string> crypto = blkidCryptoTypes();
    // An assertion and not an expectation, because the count further down rests on this type being
    // in the list.
    ASSERT_EQ(crypto.count("crypto_LUKS"), 1u) << "libblkid files LUKS under its crypto usage";
    EXPECT_EQ(crypto.count("ext4"), 0u);

    service.efi = false;
    diskmodel::test::FakeDisk& boot =
        service.add(0, kStyleMbr, {{kMiB, 100 * kMiB, 0x83}, {200 * kMiB, 100 * kMiB, 0x83}});
    // Together with the minor number the major names the disk's directory in sysfs, 8:0 in the
    // fixture below.
    boot.description.major = 8;
    boot.description.entries = {{kMiB, 100 * kMiB, 0, "crypto_LUKS", "", "", ""},
                                {200 * kMiB, 100 * kMiB, 2, "ext4", "", "", ""}};
    // A second disk with the same LUKS type: counted by mistake, it would raise the result from 2
    // to 3.
    diskmodel::test::FakeDisk& other = service.add(1, kStyleMbr, {{kMiB, 100 * kMiB, 0x83}});
    other.description.entries = {{kMiB, 100 * kMiB, 0, "crypto_LUKS", "", "", ""}};

    // In sysfs the second partition carries a device-mapper crypt target, the first a volume group.
    const fs::path disk = root / "sys/dev/block/8:0";
    writeFile(disk / "sda1/partition", "1");
    writeFile(disk / "sda2/partition", "2");
    // The first partition is held by dm-0, whose uuid starts with LVM, and counts for its LUKS
    // type alone. The second is ext4 and counts because its holder dm-1 has a uuid starting with
    // CRYPT.
    fs::create_directories(disk / "sda1/holders/dm-0");
    fs::create_directories(disk / "sda2/holders/dm-1");
    fs::create_directories(disk / "holders");
    writeFile(root / "sys/block/dm-0/dm/uuid", "LVM-abcdef\n");
    writeFile(root / "sys/block/dm-1/dm/uuid", "CRYPT-LUKS2-0123-sda2\n");

    std::uint32_t count = 99;
    ASSERT_EQ(checkDrivers(sources, log, count), 0u);
    EXPECT_EQ(count, 2u) << "the LUKS header and the crypt mapping; the other disk and the volume group do not count";

    // The service's own error is not handed on: the caller gets the one code that says the boot
    // disk cannot be told.
    service.bootDiskResult = 0xC0010006;
    EXPECT_EQ(checkDrivers(sources, log, count), codes::diskmodel::BootDiskNotFound);
}

// The boot disk is number 1 and its root partition the second, so neither the first disk nor the
// first partition can pass as the right answer.
TEST_F(Validation, TheDiskCheckNamesTheSystemPartitionOfTheBootDisk)
{
    service.efi = false;
    service.bootDisk = 1;
    service.add(0, kStyleMbr, {{kMiB, 100 * kMiB, 0x07}});
    diskmodel::test::FakeDisk& boot =
        service.add(1, kStyleMbr, {{kMiB, 100 * kMiB, 0x07}, {200 * kMiB, 100 * kMiB, 0x07}});
    boot.description.entries = {{kMiB, 100 * kMiB, 3, "ntfs", "", "", ""},
                                {200 * kMiB, 100 * kMiB, 2, "ext4", "", "", "/"}};

    // A model over the same service supplies the partition bits, so the test does not depend on
    // how bits are dealt out.
    diskmodel::CDiskModel model(service);
    ASSERT_EQ(model.Refresh(), 0u);
    const diskmodel::CPhysicalDisk& disk = *model.FindDiskByNumber(1);
    const std::uint32_t first = disk.partitions[0]->bit;
    const std::uint32_t second = disk.partitions[1]->bit;

    DiskChoice choice;
    ASSERT_EQ(checkDisk(sources, log, false, choice), 0u);
    EXPECT_EQ(choice.disk, 1u);
    EXPECT_EQ(choice.partitionNumber, 2u) << "the partition the root file system lives on";
    EXPECT_EQ(choice.partitionValue, second);
    EXPECT_EQ(choice.scheme, 0u);
    // With the whole disk asked for, the mask joins both bits, while the system partition found
    // above does not change it.
    ASSERT_EQ(checkDisk(sources, log, true, choice), 0u);
    EXPECT_EQ(choice.partitionValue, first | second);

    // Nothing mounted at the root (an image): the first partition that holds a volume.
    boot.description.entries[1].mountPoint = "/data";
    // Both partitions hold a file system now and neither is the root, so the earlier one is taken,
    // and the mask is its bit.
    ASSERT_EQ(checkDisk(sources, log, false, choice), 0u);
    EXPECT_EQ(choice.partitionNumber, 1u);
    EXPECT_EQ(choice.partitionValue, first);
}

TEST_F(Validation, DisksTheToolsCannotEncryptAreRefused)
{
    DiskChoice choice;
    // No disk has been added to the service yet, so this is the case of a boot disk that cannot be
    // told.
    EXPECT_EQ(checkDisk(sources, log, true, choice), codes::diskmodel::BootDiskNotFound) << "no disk at all";

    // A GPT disk past 32 partitions gives two partitions one bit.
    std::vector<diskmodel::test::FakeEntry> many;
    // The loop makes 33 partitions of 1 MiB, at offsets 1 to 33 MiB, each with its own id. A
    // 32-bit mask cannot give every one its own bit, so a selection would be ambiguous.
    for (std::uint8_t i = 0; i < 33; ++i)
        many.push_back({(1u + i) * kMiB, kMiB, 0, i == 0 ? diskmodel::kEfiSystemType : diskmodel::kBasicDataType, {i}});
    service.add(0, kStyleGpt, many);
    EXPECT_EQ(checkDisk(sources, log, true, choice), kNotSupported);

    // A disk without a volume on it has nothing to encrypt.
    service.disks.clear();
    // The partition type is not enough: the basic data partition has no file system described, so
    // nothing is found to encrypt.
    service.add(0, kStyleGpt,
                {{kMiB, kMiB, 0, diskmodel::kEfiSystemType, {1}}, {2 * kMiB, kMiB, 0, diskmodel::kBasicDataType, {2}}});
    EXPECT_EQ(checkDisk(sources, log, true, choice), kNotFound);
    // A file system at 2 MiB is the start of the second entry, hence partition number 2, and
    // scheme 1 stands for GPT.
    service.disks[0].description.entries = {{2 * kMiB, kMiB, 2, "ext4", "", "", ""}};
    ASSERT_EQ(checkDisk(sources, log, true, choice), 0u);
    EXPECT_EQ(choice.scheme, 1u);
    EXPECT_EQ(choice.partitionNumber, 2u);
}

// The log path is null as well in these calls, yet the answer is the one for the missing output.
// In the last call a single null among the four outputs, partitionValue, is enough.
TEST(ValidationExports, NullOutputsAreRefused)
{
    std::uint32_t value = 0;
    EXPECT_EQ(ZXPVALFDE_CheckSystemType(nullptr, nullptr), kInvalidArgument);
    EXPECT_EQ(ZXPVALFDE_CheckBootloader(nullptr, nullptr), kInvalidArgument);
    EXPECT_EQ(ZXPVALFDE_CheckDrivers(nullptr, nullptr), kInvalidArgument);
    EXPECT_EQ(ZXPVALFDE_CheckDisk(nullptr, &value, &value, nullptr, &value, 1), kInvalidArgument);
}

} // namespace
} // namespace zxp::validation
