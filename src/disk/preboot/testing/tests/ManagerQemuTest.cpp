#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "disk/preboot/testing/Qemu.h"
#include "disk/preboot/testing/UnlockableImage.h"

namespace zxp::boot::testing {
namespace {

using namespace std::chrono_literals;

std::filesystem::path efiImage(const char* name)
{
    return std::filesystem::path(ZXP_EFI_DIR) / name;
}

std::string probeLine(const std::string& console, const std::string& key)
{
    const std::regex line("ZXPROBE " + key + " ([^\r\n]*)");
    std::smatch match;
    return std::regex_search(console, match, line) ? match[1].str() : std::string();
}

class ManagerQemuTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string missing = QemuMissing(); !missing.empty())
            GTEST_SKIP() << "missing: " << missing;
        for (const char* name : {"zxbtmgrx.efi", "zxbtprobe.efi"})
            if (!std::filesystem::exists(efiImage(name)))
                GTEST_SKIP() << "missing: gnu-efi (" << name << " was not built)";
        m_folder =
            std::filesystem::temp_directory_path() / ("zxbtmgrq-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // The manager as the fallback loader, the probe as the moved fallback loader it chain-loads.
    void prepare(const UnlockOptions& options, const std::string& probeWrites)
    {
        std::string error;
        ASSERT_TRUE(MakeUnlockableImage(m_folder / "disk.img", options, &m_image, &error)) << error;
        ASSERT_TRUE(CopyToEsp(m_image.esp, efiImage("zxbtmgrx.efi"), "/EFI/BOOT/BOOTX64.EFI", &error)) << error;
        ASSERT_TRUE(CopyToEsp(m_image.esp, efiImage("zxbtprobe.efi"), "/EFI/Boot/_boot.efi", &error)) << error;
        std::ofstream(m_folder / "probe.cfg") << "5A5A0001-1111-2222-3333-444455556666\r\n" << probeWrites;
        ASSERT_TRUE(CopyToEsp(m_image.esp, m_folder / "probe.cfg", "/EFI/zxbtprobe.cfg", &error)) << error;
    }

    // Boots, logs in on the serial console and answers what the probe wrote.
    std::string bootAndLogIn(const std::string& name, const std::string& password)
    {
        QemuMachine vm(m_folder, m_image.esp.path, QemuMachine::Display::SerialOnly);
        EXPECT_TRUE(vm.started());
        if (!vm.WaitFor("Start system", 90s)) {
            ADD_FAILURE() << "no menu:\n" << vm.Console();
            return vm.Console();
        }
        vm.Type("1");
        EXPECT_TRUE(vm.WaitFor("Password:", 30s)) << vm.Console();
        vm.Type(name + "\r");
        vm.Type(password + "\r");
        // The probe powers the machine off when it is done.
        EXPECT_TRUE(vm.WaitForExit(150s).has_value()) << vm.Console();
        std::string report;
        EXPECT_EQ(RunTool({"mtype", "-i", m_image.esp.mtoolsTarget(), "::/EFI/zxbtprobe.out"}, &report), 0)
            << report << vm.Console();
        return report;
    }

    std::filesystem::path m_folder;
    UnlockableImage m_image;
};

TEST_F(ManagerQemuTest, ThePasswordTypedOnTheConsoleUnlocksAndTheLoaderReadsPlaintext)
{
    prepare({}, "");
    const std::string console = bootAndLogIn("admin", "Secret-42");
    EXPECT_EQ(probeLine(console, "PATH"), "\\EFI\\Boot\\_boot.efi");
    EXPECT_EQ(probeLine(console, "BLOCKIO"), m_image.PlaintextSha256()) << console;
    EXPECT_EQ(probeLine(console, "DISKIO"), m_image.PlaintextSha256()) << console;
    EXPECT_NE(probeLine(console, "HANDOVER").find("flags 280 "), std::string::npos) << console;
    EXPECT_NE(probeLine(console, "HANDOVER").find("filler no"), std::string::npos) << console;
}

TEST_F(ManagerQemuTest, AStoppedConversionReadsWholeAndWritesLandOnEachSideOfTheFront)
{
    UnlockOptions options;
    options.encryptedSectors = 1000;
    prepare(options, "write 999 195\r\nwrite 1000 60\r\n");
    const std::string console = bootAndLogIn("admin", "Secret-42");
    std::vector<std::uint8_t> expected = m_image.plaintext;
    std::fill(expected.begin() + 999 * 512, expected.begin() + 1000 * 512, 195);
    std::fill(expected.begin() + 1000 * 512, expected.begin() + 1001 * 512, 60);
    const std::string hash = Sha256Hex(expected.data(), expected.size());
    EXPECT_EQ(probeLine(console, "BLOCKIO"), hash) << console;
    EXPECT_EQ(probeLine(console, "DISKIO"), hash) << console;
    // On the medium: front - 1 holds ciphertext of the pattern, the front the pattern itself.
    const std::vector<std::uint8_t> below = m_image.ReadSector(m_image.front - 1);
    const std::vector<std::uint8_t> at = m_image.ReadSector(m_image.front);
    EXPECT_NE(below, std::vector<std::uint8_t>(512, 195));
    EXPECT_EQ(at, std::vector<std::uint8_t>(512, 60));
}

} // namespace
} // namespace zxp::boot::testing
