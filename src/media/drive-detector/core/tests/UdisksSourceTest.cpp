// udisks' description of a block device as the detector's facts: the mapping as a table, and where
// a system bus with udisks runs, a FAT image loop-mounted through udisksctl.
#include "media/drive-detector/core/UdisksDriveSource.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "media/drive-detector/core/UdisksFacts.h"
#include "testing/TestEnvironment.h"

namespace zxp::rdd {
namespace {

TEST(UdisksFacts, NamesSerialsAndTypesAsWindowsGivesThem)
{
    EXPECT_EQ(windowsFileSystemName("vfat", "FAT12"), u"FAT");
    EXPECT_EQ(windowsFileSystemName("vfat", "FAT16"), u"FAT");
    EXPECT_EQ(windowsFileSystemName("vfat", "FAT32"), u"FAT32");
    EXPECT_EQ(windowsFileSystemName("ntfs", ""), u"NTFS");
    EXPECT_EQ(windowsFileSystemName("exfat", "1.0"), u"exFAT");
    EXPECT_EQ(windowsFileSystemName("ext4", "1.0"), u"EXT4");
    EXPECT_EQ(windowsFileSystemName("", ""), u"");

    EXPECT_EQ(volumeSerialFromUuid("ABCD-1234"), 0xABCD1234u);
    EXPECT_EQ(volumeSerialFromUuid("1234-abcd"), 0x1234ABCDu);
    EXPECT_EQ(volumeSerialFromUuid("0123456789ABCDEF"), 0x89ABCDEFu);
    for (const char* other : {"", "ABCD1234", "ABCD-12345", "G123-4567", "0b7e2f4c-1d3a-4e5f-8a9b-0c1d2e3f4a5b"})
        EXPECT_EQ(volumeSerialFromUuid(other), 0u) << other;

    EXPECT_EQ(driveTypeFor(true, true), drivetype::CdRom);
    EXPECT_EQ(driveTypeFor(false, true), drivetype::Removable);
    EXPECT_EQ(driveTypeFor(false, false), drivetype::Fixed);
    EXPECT_EQ(busTypeFor("usb", ""), bus::Usb);
    EXPECT_EQ(busTypeFor("ieee1394", ""), bus::Ieee1394);
    EXPECT_EQ(busTypeFor("sdio", "SD"), bus::Sd);
    EXPECT_EQ(busTypeFor("", "MMC"), bus::Mmc);
    EXPECT_EQ(busTypeFor("sdio", ""), bus::Sd);
    EXPECT_EQ(busTypeFor("ata", ""), bus::Unknown);
}

std::string run(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        std::array<char, 256> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), p) != nullptr)
            out += buffer.data();
        ::pclose(p);
    }
    return out;
}

TEST(UdisksSource, ALoopMountedFatImage)
{
    const auto source = UdisksDriveSource::connect();
    if (!source)
        GTEST_SKIP() << "no system bus with udisks2 (org.freedesktop.UDisks2) to ask";
    zxp::testing::ScopedTestEnvironment env;
    const auto image = env.root() / "stick.img";
    std::ofstream(image, std::ios::binary).write(std::string(8 << 20, '\0').data(), 8 << 20);
    if (std::system(("mkfs.vfat -n LABEL -i 1234ABCD " + image.string() + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "mkfs.vfat (dosfstools) is missing";
    // "Mapped file <image> as /dev/loopN."
    const std::string mapped =
        run("timeout 30 udisksctl loop-setup --no-user-interaction -f " + image.string() + " 2>/dev/null");
    const auto at = mapped.find(" as /dev/");
    if (at == std::string::npos)
        GTEST_SKIP() << "udisksctl loop-setup is not allowed here";
    std::string node = mapped.substr(at + 4);
    while (!node.empty() && (node.back() == '\n' || node.back() == '.'))
        node.pop_back();
    const auto facts = source->factsForDevice(node);
    (void)std::system(
        ("timeout 30 udisksctl loop-delete --no-user-interaction -b " + node + " >/dev/null 2>&1").c_str());
    ASSERT_TRUE(facts.has_value()) << node;
    EXPECT_EQ(facts->label, u"LABEL");
    EXPECT_EQ(facts->fileSystem, u"FAT");
    EXPECT_EQ(facts->serial, 0x1234ABCDu);
    EXPECT_EQ(facts->capacity, std::optional<std::uint64_t>(8u << 20));
    EXPECT_FALSE(IsCandidate(facts->driveType, facts->busType)) << "a loop device is no medium";
}

} // namespace
} // namespace zxp::rdd
