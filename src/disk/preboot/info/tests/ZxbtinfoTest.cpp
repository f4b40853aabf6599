#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/preboot/testing/PreparedImage.h"
#include "disk/preboot/testing/Qemu.h"
#include "disk/preboot/testing/SetUpImage.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

namespace zxp::boot::testing {
namespace {

std::string fileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRest(in);
}

// zxbtinfo describes a prepared disk, reads its boot volume from a folder or from the disk's own EFI
// system partition, and changes nothing on the disk, not even a boot-log header it would repair.
TEST(Zxbtinfo, DescribesWithoutWriting)
{
    for (const char* tool : {"sgdisk", "mformat", "mcopy"})
        if (!ToolAvailable(tool))
            GTEST_SKIP() << "missing: " << tool;
    const auto folder = std::filesystem::temp_directory_path() / ("zxbtinfo-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "esp" / "EFI" / "BOOT");
    PreparedImage image;
    std::string error;
    ASSERT_TRUE(MakePreparedImage(folder / "disk.img", 0, 0x01, &image, &error)) << error;
    image.WriteSector(image.FileLba("zxbrlog"), std::vector<std::uint8_t>(512, 0));
    std::ofstream(folder / "conf") << "[general]\ndebug_flags=5\n";
    ASSERT_TRUE(CopyToEsp(image.esp, folder / "conf", "/EFI/BOOT/ZXBTMGRX.CONF", &error)) << error;
    std::ofstream(folder / "esp" / "EFI" / "BOOT" / "zxbtmgrx.conf") << "[general]\ndebug_flags=9\n";
    const std::string before = fileBytes(image.esp.path);

    const auto program = (zxp::testing::testExecutableDir() / "zxbtinfo").string();
    std::string fromDisk, fromFolder;
    ASSERT_EQ(RunTool({program, image.esp.path.string()}, &fromDisk), 0) << fromDisk;
    ASSERT_EQ(RunTool({program, image.esp.path.string(), "--esp", (folder / "esp").string()}, &fromFolder), 0)
        << fromFolder;
    EXPECT_NE(fromDisk.find("filtered by gpt entry"), std::string::npos) << fromDisk;
    EXPECT_NE(fromDisk.find("boot log: unmarked"), std::string::npos) << fromDisk;
    EXPECT_NE(fromDisk.find("configuration: present, debug_flags 5"), std::string::npos) << fromDisk;
    EXPECT_NE(fromFolder.find("configuration: present, debug_flags 9"), std::string::npos) << fromFolder;
    EXPECT_NE(fromDisk.find("loader.dat: absent"), std::string::npos) << fromDisk;
    EXPECT_TRUE(fileBytes(image.esp.path) == before);

    std::string output;
    EXPECT_EQ(RunTool({program, (folder / "missing.img").string()}, &output), 1);
    EXPECT_EQ(RunTool({program}, &output), 2);
    std::filesystem::remove_all(folder);
}

// A disk the real driver host set up, its loader file on the EFI system partition and its data
// partition encrypted: zxbtinfo finds the loader through sector 0, the data partition filtered up
// to the driver's front, and the administrator as the set-up wrote it.
TEST(Zxbtinfo, DescribesADiskTheDriverHostSetUp)
{
    for (const char* tool : {"sgdisk", "mformat", "mdir"})
        if (!ToolAvailable(tool))
            GTEST_SKIP() << "missing: " << tool;
    const auto folder = std::filesystem::temp_directory_path() / ("zxbtinfo-setup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    SetUpImage image;
    SetUpOptions options;
    options.name = "Ada";
    options.failureLimit = 5;
    std::string error;
    ASSERT_TRUE(
        MakeSetUpImage(folder / "disk.img", zxp::testing::testExecutableDir() / "zxpfde", options, &image, &error))
        << error;

    std::string listing;
    ASSERT_EQ(RunTool({"mdir", "-a", "-b", "-i", image.esp.mtoolsTarget(), "::"}, &listing), 0) << listing;
    EXPECT_NE(listing.find("ZXPLOADR.BIN"), std::string::npos) << listing;
    if (ToolAvailable("fsck.fat")) {
        // The volume the host edited passes the FAT tools' own check (it takes no offset: a copy).
        const std::string disk = fileBytes(image.esp.path);
        std::ofstream(folder / "esp.img", std::ios::binary)
            .write(disk.data() + image.esp.espFirstSector * 512,
                   static_cast<std::streamsize>(image.esp.espSectors * 512));
        std::string check;
        EXPECT_EQ(RunTool({"fsck.fat", "-n", (folder / "esp.img").string()}, &check), 0) << check;
    }

    std::string out;
    const auto program = (zxp::testing::testExecutableDir() / "zxbtinfo").string();
    ASSERT_EQ(RunTool({program, image.esp.path.string()}, &out), 0) << out;
    const std::string dataEntry = std::string(kSetUpDataPartitionGuid) + " start " + std::to_string(image.dataFirst) +
                                  " total " + std::to_string(image.dataLast - image.dataFirst + 1) + " front " +
                                  std::to_string(image.dataLast + 1) + " bits 01";
    const std::string dataPartition = std::string(kSetUpDataPartitionGuid) + " lba " + std::to_string(image.dataFirst) +
                                      "-" + std::to_string(image.dataLast) + " filtered by gpt entry";
    for (const std::string& expected :
         {dataPartition, dataEntry, std::string("user   0: \"Ada\" type 0 flags "), std::string("attempts left 5"),
          std::string("users: 1"), std::string(", system disk, file system lba ")}) {
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    }
    // The loader file lies inside the EFI system partition.
    const std::size_t at = out.find("  loader: lba ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::uint64_t loaderLba = std::stoull(out.substr(at + 14));
    EXPECT_GE(loaderLba, image.esp.espFirstSector);
    EXPECT_LT(loaderLba, image.esp.espFirstSector + image.esp.espSectors);

    // The data partition holds ciphertext now.
    std::ifstream in(image.esp.path, std::ios::binary);
    std::vector<std::uint8_t> first(512);
    in.seekg(static_cast<std::streamoff>(image.dataFirst * 512));
    in.read(reinterpret_cast<char*>(first.data()), 512);
    EXPECT_FALSE(std::equal(first.begin(), first.end(), image.plaintext.begin()));
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace zxp::boot::testing
