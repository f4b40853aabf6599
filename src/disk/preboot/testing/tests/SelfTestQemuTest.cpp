#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "disk/preboot/testing/Qemu.h"
#include "testing/TestEnvironment.h"

namespace zxp::boot::testing {
namespace {

using namespace std::chrono_literals;

std::filesystem::path efiImage(const char* name)
{
    return std::filesystem::path(ZXP_EFI_DIR) / name;
}

// The core's known answers and firmware-facing steps, compiled for UEFI and booted by OVMF from
// the fallback path of an EFI system partition on an AHCI disk.
TEST(FirmwareSelfTest, PassesInsideOvmf)
{
    if (const std::string missing = QemuMissing(); !missing.empty())
        GTEST_SKIP() << "missing: " << missing;
    if (!std::filesystem::exists(efiImage("zxbtselftest.efi")))
        GTEST_SKIP() << "missing: gnu-efi (zxbtselftest.efi was not built)";

    const auto folder = std::filesystem::temp_directory_path() / ("zxbtqemu-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    EspImage image;
    std::string error;
    ASSERT_TRUE(MakeEspImage(folder / "disk.img", 34, 4, &image, &error)) << error;
    ASSERT_TRUE(CopyToEsp(image, efiImage("zxbtselftest.efi"), "/EFI/BOOT/BOOTX64.EFI", &error)) << error;

    QemuMachine machine(folder, image.path);
    ASSERT_TRUE(machine.started());
    EXPECT_TRUE(machine.WaitFor("ZXBT SELFTEST START", 60s)) << machine.Console();
    // The self-test powers the machine off after its last line.
    const bool ended = machine.WaitForExit(90s).has_value();
    EXPECT_TRUE(ended) << machine.Console();
    EXPECT_NE(machine.Console().find("ZXBT SELFTEST PASS 16/16"), std::string::npos) << machine.Console();
    EXPECT_EQ(machine.Console().find("FAIL"), std::string::npos) << machine.Console();
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace zxp::boot::testing
