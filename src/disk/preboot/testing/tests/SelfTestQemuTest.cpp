#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/preboot/testing/PreparedImage.h"
#include "disk/preboot/testing/Qemu.h"
#include "testing/TestEnvironment.h"

namespace zxp::boot::testing {
namespace {

using namespace std::chrono_literals;

std::filesystem::path efiImage(const char* name)
{
    return std::filesystem::path(ZXP_EFI_DIR) / name;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The lines the firmware printed after "ZXBT DESC ", up to "ZXBT DESC END".
std::vector<std::string> firmwareDescription(const std::string& console)
{
    std::vector<std::string> out;
    for (const std::string& line : lines(console)) {
        if (line == "ZXBT DESC END")
            break;
        if (line.rfind("ZXBT DESC ", 0) == 0)
            out.push_back(line.substr(10));
    }
    return out;
}

std::string zxbtinfo(const std::filesystem::path& image)
{
    std::string output;
    const auto program = zxp::testing::testExecutableDir() / "zxbtinfo";
    EXPECT_EQ(RunTool({program.string(), image.string(), "--loader-key", ZXP_LOADER_DAT_TEST_KEY_PEM}, &output), 0)
        << output;
    return output;
}

// The core compiled for UEFI and booted by OVMF from the fallback path of the EFI system partition
// of a disk prepared as the driver leaves it: its known answers pass, it describes the disk exactly
// as zxbtinfo does on the host, and the boot-log entry it writes carries the firmware clock's date.
TEST(FirmwareSelfTest, PassesInsideOvmfAndDescribesTheDiskAsTheHostDoes)
{
    if (const std::string missing = QemuMissing(); !missing.empty())
        GTEST_SKIP() << "missing: " << missing;
    if (!std::filesystem::exists(efiImage("zxbtselftest.efi")))
        GTEST_SKIP() << "missing: gnu-efi (zxbtselftest.efi was not built)";

    const auto folder = std::filesystem::temp_directory_path() / ("zxbtqemu-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    PreparedImage image;
    std::string error;
    ASSERT_TRUE(MakePreparedImage(folder / "disk.img", image.dataFirst, 0x05, &image, &error)) << error;
    ASSERT_TRUE(CopyToEsp(image.esp, efiImage("zxbtselftest.efi"), "/EFI/BOOT/BOOTX64.EFI", &error)) << error;
    // Boot-volume files the description reads: a signed loader.dat, a language file, a configuration.
    const auto loaderDat = folder / "loader.dat";
    ASSERT_EQ(RunTool({(zxp::testing::testExecutableDir() / "zxpldrsign").string(), "--key",
                       ZXP_LOADER_DAT_TEST_KEY_PEM, "--allow-auto-start", "-o", loaderDat.string()},
                      &error),
              0)
        << error;
    ASSERT_TRUE(CopyToEsp(image.esp, loaderDat, "/EFI/Zentrox/loader.dat", &error)) << error;
    std::ofstream(folder / "lang.lng", std::ios::binary).write("F\0i\0r\0m\0a\0\r\0\n\0", 14);
    ASSERT_TRUE(CopyToEsp(image.esp, folder / "lang.lng", "/EFI/Zentrox/ZXBTMGRX.LNG", &error)) << error;
    std::ofstream(folder / "conf") << "[general]\ndebug_flags = 3\n";
    ASSERT_TRUE(CopyToEsp(image.esp, folder / "conf", "/EFI/BOOT/zxbtmgrx.conf", &error)) << error;

    const std::vector<std::string> host = lines(zxbtinfo(image.esp.path));
    ASSERT_GT(host.size(), 10u);

    {
        QemuMachine machine(folder, image.esp.path);
        ASSERT_TRUE(machine.started());
        // The self-test powers the machine off after its last line.
        EXPECT_TRUE(machine.WaitForExit(120s).has_value()) << machine.Console();
        const std::string& console = machine.Console();
        EXPECT_NE(console.find("ZXBT SELFTEST PASS 23/23"), std::string::npos) << console;
        EXPECT_EQ(console.find("ZXBT CHECK FAIL"), std::string::npos) << console;
        EXPECT_EQ(firmwareDescription(console), host) << console;
    }

    // The entry the firmware wrote, dated by its clock (QEMU's clock follows the host's, in UTC).
    const std::string after = zxbtinfo(image.esp.path);
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
    EXPECT_NE(after.find(std::string("  log   1: type 9 subtype 1 ") + date), std::string::npos) << after;
    EXPECT_NE(after.find("boot log: marked, next slot 2"), std::string::npos) << after;
    // The trace sink: the line held before the configuration was read, then the later one.
    std::string trace;
    EXPECT_EQ(RunTool({"mtype", "-i", image.esp.mtoolsTarget(), "::/EFI/Zentrox/zxbtmgrx.log"}, &trace), 0) << trace;
    const auto held = trace.find("ZXBT trace held before the configuration");
    EXPECT_NE(held, std::string::npos) << trace;
    EXPECT_NE(trace.find("ZXBT trace after the configuration", held == std::string::npos ? 0 : held), std::string::npos)
        << trace;
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace zxp::boot::testing
