#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/keyboard/ZxpUkils.h"
#include "disk/preboot/testing/PreparedImage.h"
#include "disk/preboot/testing/Qemu.h"
#include "disk/preboot/testing/SetUpImage.h"
#include "testing/ReadRest.h"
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

// The boot-volume files the description reads (a signed loader.dat, a language file, a
// configuration) and the self-test as the fallback boot program; then one boot under OVMF. The
// firmware's known answers pass, it describes the disk exactly as zxbtinfo does on the host, and
// the boot-log entry it writes carries the firmware clock's date. Answers the firmware's description.
std::vector<std::string> bootSelfTest(const std::filesystem::path& folder, const EspImage& esp)
{
    std::string error;
    std::vector<std::string> described;
    EXPECT_TRUE(CopyToEsp(esp, efiImage("zxbtselftest.efi"), "/EFI/BOOT/BOOTX64.EFI", &error)) << error;
    const auto loaderDat = folder / "loader.dat";
    EXPECT_EQ(RunTool({(zxp::testing::testExecutableDir() / "zxpldrsign").string(), "--key",
                       ZXP_LOADER_DAT_TEST_KEY_PEM, "--allow-auto-start", "-o", loaderDat.string()},
                      &error),
              0)
        << error;
    EXPECT_TRUE(CopyToEsp(esp, loaderDat, "/EFI/Zentrox/loader.dat", &error)) << error;
    std::ofstream(folder / "lang.lng", std::ios::binary).write("F\0i\0r\0m\0a\0\r\0\n\0", 14);
    EXPECT_TRUE(CopyToEsp(esp, folder / "lang.lng", "/EFI/Zentrox/ZXBTMGRX.LNG", &error)) << error;
    std::ofstream(folder / "conf") << "[general]\ndebug_flags = 3\n";
    EXPECT_TRUE(CopyToEsp(esp, folder / "conf", "/EFI/BOOT/zxbtmgrx.conf", &error)) << error;

    const std::vector<std::string> host = lines(zxbtinfo(esp.path));
    EXPECT_GT(host.size(), 10u);
    {
        QemuMachine machine(folder, esp.path);
        EXPECT_TRUE(machine.started());
        // The self-test powers the machine off after its last line.
        EXPECT_TRUE(machine.WaitForExit(120s).has_value()) << machine.Console();
        const std::string& console = machine.Console();
        EXPECT_NE(console.find("ZXBT SELFTEST PASS 23/23"), std::string::npos) << console;
        EXPECT_EQ(console.find("ZXBT CHECK FAIL"), std::string::npos) << console;
        described = firmwareDescription(console);
        EXPECT_EQ(described, host) << console;
    }

    // The entry the firmware wrote, dated by its clock (QEMU's clock follows the host's, in UTC).
    const std::string after = zxbtinfo(esp.path);
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
    EXPECT_NE(after.find(std::string("  log   1: type 9 subtype 1 ") + date), std::string::npos) << after;
    EXPECT_NE(after.find("boot log: marked, next slot 2"), std::string::npos) << after;
    // The trace sink: the line held before the configuration was read, then the later one.
    std::string trace;
    EXPECT_EQ(RunTool({"mtype", "-i", esp.mtoolsTarget(), "::/EFI/Zentrox/zxbtmgrx.log"}, &trace), 0) << trace;
    const auto held = trace.find("ZXBT trace held before the configuration");
    EXPECT_NE(held, std::string::npos) << trace;
    EXPECT_NE(trace.find("ZXBT trace after the configuration", held == std::string::npos ? 0 : held), std::string::npos)
        << trace;
    return described;
}

std::string missingForSelfTest()
{
    if (std::string missing = QemuMissing(); !missing.empty())
        return missing;
    if (!std::filesystem::exists(efiImage("zxbtselftest.efi")))
        return "gnu-efi (zxbtselftest.efi was not built)";
    return {};
}

// A disk laid out by hand as the driver leaves it, its data partition half converted.
TEST(FirmwareSelfTest, PassesInsideOvmfAndDescribesTheDiskAsTheHostDoes)
{
    if (const std::string missing = missingForSelfTest(); !missing.empty())
        GTEST_SKIP() << "missing: " << missing;
    const auto folder = std::filesystem::temp_directory_path() / ("zxbtqemu-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    PreparedImage image;
    std::string error;
    ASSERT_TRUE(MakePreparedImage(folder / "disk.img", image.dataFirst, 0x05, &image, &error)) << error;
    bootSelfTest(folder, image.esp);
    std::filesystem::remove_all(folder);
}

// A disk the real driver host set up, its loader file on the EFI system partition and two keyboard
// maps installed by its set-keyboard request: the firmware reads what the driver wrote.
TEST(FirmwareSelfTest, DescribesADiskTheDriverHostSetUpAsTheHostDoes)
{
    if (const std::string missing = missingForSelfTest(); !missing.empty())
        GTEST_SKIP() << "missing: " << missing;
    for (const char* layout : {"gb", "de"})
        if (!std::filesystem::exists(std::string("/usr/share/X11/xkb/symbols/") + layout))
            GTEST_SKIP() << "missing: XKB layout data (xkb-data)";
    const auto folder = std::filesystem::temp_directory_path() / ("zxbtqemu-setup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    SetUpOptions options;
    const auto maps = folder / "maps.kbd";
    bool first = true;
    for (const std::uint32_t layout : {0x809u, 0x407u}) {
        ASSERT_EQ(ZXPUKILS_MakeKeyboardFile(reinterpret_cast<const char16_t*>(maps.u16string().c_str()), layout,
                                            first ? 1 : 0),
                  0u)
            << "zxpukils64 could not make the map of layout " << layout;
        first = false;
    }
    std::ifstream in(maps, std::ios::binary);
    options.keyboardFile = zxp::testing::readRestAs(in);
    SetUpImage image;
    std::string error;
    ASSERT_TRUE(
        MakeSetUpImage(folder / "disk.img", zxp::testing::testExecutableDir() / "zxpfde", options, &image, &error))
        << error;
    const std::vector<std::string> described = bootSelfTest(folder, image.esp);
    const auto has = [&described](const std::string& text) {
        return std::any_of(described.begin(), described.end(),
                           [&text](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("keyboard file: 2 maps (declared 2)"));
    EXPECT_TRUE(has(std::string(kSetUpDataPartitionGuid) + " lba " + std::to_string(image.dataFirst)));
    EXPECT_TRUE(has("users: 1"));
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace zxp::boot::testing
