// Formatting a drive whose full-disk encryption was removed, through the real udisks on a private
// system bus: the volume mounted now becomes an empty FAT volume with its old label. (The volume
// starts as ext4: kernels without FAT still mount that, and the result is read with blkid.)
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdio>
#include <fstream>

#include "media/drive-detector/core/UdisksDriveSource.h"
#include "testing/udisks/PrivateUdisks.h"

namespace zxp::rdd {
namespace {

namespace fs = std::filesystem;

TEST(UdisksFormat, AMountedVolumeBecomesAnEmptyFatVolumeWithItsLabel)
{
    if (const std::string missing = zxp::testing::startPrivateUdisks(); !missing.empty())
        GTEST_SKIP() << missing;
    const auto source = UdisksDriveSource::connect();
    ASSERT_TRUE(source);
    const auto image = zxp::testing::privateUdisksFolder() / "format.img";
    std::ofstream(image, std::ios::binary).write(std::string(16 << 20, '\0').data(), 16 << 20);
    if (std::system(("mkfs.ext4 -q -L OLDLABEL " + image.string() + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is missing";
    if (std::system("command -v mkfs.vfat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mkfs.vfat (dosfstools), which udisks formats with, is missing";
    std::string error;
    const auto node = zxp::testing::udisksLoopSetup(image, error);
    ASSERT_TRUE(node) << "udisksctl loop-setup: " << error;
    int status = 0;
    const std::string mounted = zxp::testing::udisksctl("mount -b " + *node, &status);
    ASSERT_EQ(status, 0) << mounted;
    const auto facts = source->factsForDevice(*node);
    ASSERT_TRUE(facts && !facts->root.empty()) << mounted;
    std::ofstream(facts->root / "left.txt") << "ciphertext nobody can read any more";

    EXPECT_TRUE(source->FormatVolume(facts->root, u"OLDLABEL", error)) << error;
    EXPECT_FALSE(source->FormatVolume(facts->root, u"X", error)) << "nothing is mounted there any more";

    EXPECT_TRUE(zxp::testing::udisksLoopDelete(*node));
    const auto probe = [&](const char* tag) {
        std::string out;
        if (FILE* p = ::popen(("blkid -o value -s " + std::string(tag) + " " + image.string()).c_str(), "r")) {
            char buffer[128];
            while (std::fgets(buffer, sizeof buffer, p) != nullptr)
                out += buffer;
            ::pclose(p);
        }
        return out;
    };
    EXPECT_EQ(probe("TYPE"), "vfat\n");
    EXPECT_EQ(probe("LABEL"), "OLDLABEL\n");
}

} // namespace
} // namespace zxp::rdd
