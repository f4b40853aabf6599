// The EFI system partition as a FAT image, whose files pass through a scratch folder on their way to
// and from mtools: a temporary folder that cannot be had is answered with its error.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/EspVolume.h"
#include "platform/process/Process.h"
#include "testing/TestEnvironment.h"

namespace zxp::common {
namespace {

namespace fs = std::filesystem;

TEST(EspVolume, AnImageAnswersWithTheErrorWhenNoTemporaryFolderCanBeHad)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path image = env.root() / "esp.img";
    std::ofstream(image).close();
    fs::resize_file(image, 4 << 20);
    const std::unique_ptr<EspVolume> esp = openNamedEsp(image.string() + "@0");
    ASSERT_NE(esp, nullptr);
    ASSERT_EQ(platform::runSystemTool("mformat", std::vector<std::string>{"-i", image.string(), "::"}), 0)
        << "mformat is missing although scripts/deps installs mtools";
    const std::vector<std::uint8_t> data{'Z', 'X', 'P'};
    ASSERT_EQ(esp->write("EFI/Zentrox/KEEP.TXT", data, false), 0);

    const fs::path file = env.root() / "plain";
    std::ofstream(file) << "x";
    const struct
    {
        const char* name;
        fs::path tmpdir;
        int error;
    } cases[] = {
        {"nowhere", env.root() / "gone", ENOENT},
        {"a file", file, ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zxp::testing::ScopedVariable tmpdir("TMPDIR", c.tmpdir.string());
        std::vector<std::uint8_t> read;
        EXPECT_EQ(esp->read("EFI/Zentrox/KEEP.TXT", read), c.error);
        EXPECT_EQ(esp->write("EFI/Zentrox/NEW.TXT", data, true), c.error);
        EXPECT_EQ(esp->remove("EFI/Zentrox/KEEP.TXT"), c.error);
        EXPECT_EQ(esp->rename("EFI/Zentrox/KEEP.TXT", "EFI/Zentrox/MOVED.TXT"), c.error);
        EXPECT_FALSE(esp->exists("EFI/Zentrox/KEEP.TXT"));
    }
    // Nothing was touched meanwhile.
    std::vector<std::uint8_t> kept;
    EXPECT_EQ(esp->read("EFI/Zentrox/KEEP.TXT", kept), 0);
    EXPECT_EQ(kept, data);
    EXPECT_FALSE(esp->exists("EFI/Zentrox/NEW.TXT"));
    EXPECT_FALSE(esp->exists("EFI/Zentrox/MOVED.TXT"));
}

} // namespace
} // namespace zxp::common
