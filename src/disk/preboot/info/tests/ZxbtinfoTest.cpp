#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/preboot/testing/PreparedImage.h"
#include "disk/preboot/testing/Qemu.h"
#include "testing/TestEnvironment.h"

namespace zxp::boot::testing {
namespace {

std::string fileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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

} // namespace
} // namespace zxp::boot::testing
