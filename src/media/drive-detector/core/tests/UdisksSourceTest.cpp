// udisks' description of a block device as the detector's facts: the mapping as a table, and where
// the real udisks runs on a private system bus, a FAT image attached through udisksctl.
#include "media/drive-detector/core/UdisksDriveSource.h"

#include <gtest/gtest.h>

#include <fstream>

#include "media/drive-detector/core/UdisksFacts.h"
#include "testing/udisks/PrivateUdisks.h"

namespace zxp::rdd {
namespace {

// Table checks of the pure mapping functions, which need no bus or udisks and so run on every
// machine.
TEST(UdisksFacts, NamesSerialsAndTypesAsWindowsGivesThem)
{
    // FAT12 and FAT16 share the one name FAT, so the version decides only between that and FAT32.
    EXPECT_EQ(windowsFileSystemName("vfat", "FAT12"), u"FAT");
    EXPECT_EQ(windowsFileSystemName("vfat", "FAT16"), u"FAT");
    EXPECT_EQ(windowsFileSystemName("vfat", "FAT32"), u"FAT32");
    EXPECT_EQ(windowsFileSystemName("ntfs", ""), u"NTFS");
    EXPECT_EQ(windowsFileSystemName("exfat", "1.0"), u"exFAT");
    EXPECT_EQ(windowsFileSystemName("ext4", "1.0"), u"EXT4");
    EXPECT_EQ(windowsFileSystemName("", ""), u"");

    // The serial comes from the text of the UUID: a FAT one is two groups of four hex digits, in
    // either case, joined into 32 bits. The 16 digits of an NTFS one keep just their low half, so
    // 0123456789ABCDEF gives 0x89ABCDEF.
    EXPECT_EQ(volumeSerialFromUuid("ABCD-1234"), 0xABCD1234u);
    EXPECT_EQ(volumeSerialFromUuid("1234-abcd"), 0x1234ABCDu);
    EXPECT_EQ(volumeSerialFromUuid("0123456789ABCDEF"), 0x89ABCDEFu);
    // Any other shape gives 0: empty, no dash, a digit too many, a non-hex letter, or a
    // full-length UUID such as ext4 has.
    for (const char* other : {"", "ABCD1234", "ABCD-12345", "G123-4567", "0b7e2f4c-1d3a-4e5f-8a9b-0c1d2e3f4a5b"})
        EXPECT_EQ(volumeSerialFromUuid(other), 0u) << other;

    // Optical wins over removable when both are set.
    EXPECT_EQ(driveTypeFor(true, true), drivetype::CdRom);
    EXPECT_EQ(driveTypeFor(false, true), drivetype::Removable);
    EXPECT_EQ(driveTypeFor(false, false), drivetype::Fixed);
    EXPECT_EQ(busTypeFor("usb", ""), bus::Usb);
    EXPECT_EQ(busTypeFor("ieee1394", ""), bus::Ieee1394);
    // The second argument can settle the bus alone when the first is empty, and sdio without it
    // still counts as SD.
    EXPECT_EQ(busTypeFor("sdio", "SD"), bus::Sd);
    EXPECT_EQ(busTypeFor("", "MMC"), bus::Mmc);
    EXPECT_EQ(busTypeFor("sdio", ""), bus::Sd);
    EXPECT_EQ(busTypeFor("ata", ""), bus::Unknown);

    EXPECT_EQ(fatVolumeLabel(u"STICK"), u"STICK");
    // Each refused character becomes one underscore, then 11 characters remain: "My Data;2024.bak"
    // turns into "My Data_2024_bak" and is cut after "202".
    EXPECT_EQ(fatVolumeLabel(u"My Data;2024.bak"), u"My Data_202");
    // The cut leaves "a" and ten underscores, so the characters from "=" on don't show in this
    // result.
    EXPECT_EQ(fatVolumeLabel(u"a*?.,;:/\\|+=<>[]\""), u"a__________");
    // Non-ASCII letters and the tab are replaced one for one, while "$", "(" and ")" stay.
    EXPECT_EQ(fatVolumeLabel(u"Grüße\t$(x)"), u"Gr__e_$(x)");
    EXPECT_EQ(fatVolumeLabel(u""), u"");
}

TEST(UdisksSource, ALoopMountedFatImage)
{
    if (const std::string missing = zxp::testing::startPrivateUdisks(); !missing.empty())
        GTEST_SKIP() << missing;
    const auto source = UdisksDriveSource::connect();
    ASSERT_TRUE(source) << "udisks answers on the private system bus but not to the source";
    const auto image = zxp::testing::privateUdisksFolder() / "stick.img";
    // The temporary stream closes at the end of this statement, so all 8 MiB are in the file
    // before mkfs.vfat opens it.
    std::ofstream(image, std::ios::binary).write(std::string(8 << 20, '\0').data(), 8 << 20);
    if (std::system(("mkfs.vfat -n LABEL -i 1234ABCD " + image.string() + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "mkfs.vfat (dosfstools) is missing";
    std::string error;
    const auto node = zxp::testing::udisksLoopSetup(image, error);
    ASSERT_TRUE(node) << "udisksctl loop-setup: " << error;
    const auto facts = source->factsForDevice(*node);
    // Detached before the facts are checked, so a failed assertion below leaves no loop device
    // behind.
    EXPECT_TRUE(zxp::testing::udisksLoopDelete(*node));
    ASSERT_TRUE(facts.has_value()) << *node;
    EXPECT_EQ(facts->label, u"LABEL");
    EXPECT_EQ(facts->fileSystem, u"FAT");
    // The volume ID given to mkfs.vfat with -i, read back through the UUID.
    EXPECT_EQ(facts->serial, 0x1234ABCDu);
    EXPECT_EQ(facts->capacity, std::optional<std::uint64_t>(8u << 20));
    EXPECT_FALSE(IsCandidate(facts->driveType, facts->busType)) << "a loop device is no medium";
}

TEST(UdisksSource, UnmountsAndFormatsThroughUdisksAndSaysWhyNot)
{
    if (const std::string missing = zxp::testing::startPrivateUdisks(); !missing.empty())
        GTEST_SKIP() << missing;
    const auto source = UdisksDriveSource::connect();
    ASSERT_TRUE(source);
    const auto image = zxp::testing::privateUdisksFolder() / "old.img";
    std::ofstream(image, std::ios::binary).write(std::string(16 << 20, '\0').data(), 16 << 20);
    ASSERT_EQ(std::system(("mkfs.ext4 -q -L OLD " + image.string()).c_str()), 0);
    std::string error;
    const auto node = zxp::testing::udisksLoopSetup(image, error);
    ASSERT_TRUE(node) << error;
    auto mountPoint = zxp::testing::udisksMount(*node, error);
    ASSERT_TRUE(mountPoint) << error;

    // The folder holding the image exists but is no mount point itself, so the refusal must come
    // with its own message.
    EXPECT_FALSE(source->DismountVolume(image.parent_path(), error));
    EXPECT_EQ(error, "no file system is mounted there");
    {
        // The open stream keeps the mount busy; the end of this block closes it, which lets the
        // next dismount succeed.
        std::ofstream busy(*mountPoint / "open.txt"); // a program still has a file open there
        busy << "x" << std::flush;
        EXPECT_FALSE(source->DismountVolume(*mountPoint, error));
        EXPECT_NE(error.find("busy"), std::string::npos) << error;
    }
    EXPECT_TRUE(source->DismountVolume(*mountPoint, error)) << error;
    ASSERT_TRUE(source->factsForDevice(*node));
    EXPECT_TRUE(source->factsForDevice(*node)->root.empty()) << "udisks still lists a mount point";

    // A label FAT refuses (an ext4 medium may carry one) is made into one it takes, rather than
    // failing after udisks wiped the old file system; a shell's characters stay text.
    mountPoint = zxp::testing::udisksMount(*node, error);
    // FormatVolume finds the volume by its mount point, so the one dismounted above has to be
    // mounted again first.
    ASSERT_TRUE(mountPoint) << error;
    EXPECT_TRUE(source->FormatVolume(*mountPoint, u"NEW;$(X)", error)) << error;
    const auto facts = source->factsForDevice(*node);
    ASSERT_TRUE(facts);
    // Either name will do, as the test doesn't fix the FAT width chosen for 16 MiB.
    EXPECT_TRUE(facts->fileSystem == u"FAT" || facts->fileSystem == u"FAT32") << facts->fileSystem.size();
    EXPECT_EQ(facts->label, u"NEW_$(X)");
    EXPECT_TRUE(zxp::testing::udisksLoopDelete(*node));
}

} // namespace
} // namespace zxp::rdd
