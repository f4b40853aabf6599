// The automatic mode end to end on real firmware: bootadm prepares a clean UEFI image through its
// helper, the image starts the pre-boot manager in Safe Start under QEMU + OVMF, a key starts the
// system's loader (the probe), and the disk is the system's own again afterwards.
#include "disk/bootadm/tests/HelperImageFixture.h"
#include "disk/driver/LoaderMbr.h"

namespace zxp::bootadm::testing {
namespace {

using namespace std::chrono_literals;

fs::path efiImage(const char* name)
{
    return fs::path(ZXP_EFI_DIR) / name;
}

class AutoFdeQemuTest : public HelperImageFixture
{
protected:
    void SetUp() override
    {
        if (const std::string missing = boot::testing::QemuMissing(); !missing.empty())
            GTEST_SKIP() << "missing: " << missing;
        for (const char* name : {"zxbtmgrx.efi", "zxbtprobe.efi"})
            if (!fs::exists(efiImage(name)))
                GTEST_SKIP() << "missing: gnu-efi (" << name << " was not built)";
        HelperImageFixture::SetUp();
    }
};

TEST_F(AutoFdeQemuTest, TheManagerRunsTheSafeStartAndPutsTheSystemBack)
{
    ASSERT_NO_FATAL_FAILURE(prepareWithBootadm(efiImage("zxbtmgrx.efi"), efiImage("zxbtprobe.efi")));
    ASSERT_TRUE(fde::CarriesLoaderId(reinterpret_cast<const std::uint8_t*>(sector(0).data())));

    boot::testing::QemuMachine vm(m_root, m_esp.path, boot::testing::QemuMachine::Display::SerialOnly);
    ASSERT_TRUE(vm.started());
    ASSERT_TRUE(vm.WaitFor("Safe Start Mode", 120s)) << vm.Console();
    vm.Type(" ");
    ASSERT_TRUE(vm.WaitForExit(150s).has_value()) << vm.Console();
    std::string report;
    EXPECT_EQ(boot::testing::RunTool({"mtype", "-i", m_esp.mtoolsTarget(), "::/EFI/zxbtprobe.out"}, &report), 0)
        << vm.Console();
    EXPECT_NE(report.find("ZXPROBE DONE"), std::string::npos) << report;
    // The saved first sector is back, and the fallback loader is the system's own again.
    EXPECT_EQ(sector(0), m_original);
    const auto esp = common::openNamedEsp(espPlace());
    ASSERT_NE(esp, nullptr);
    std::vector<std::uint8_t> fallback;
    ASSERT_EQ(esp->read("EFI/Boot/bootx64.efi", fallback), 0);
    std::ifstream probe(efiImage("zxbtprobe.efi"), std::ios::binary);
    const std::string want((std::istreambuf_iterator<char>(probe)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(std::string(fallback.begin(), fallback.end()) == want) << fallback.size() << " bytes";
}

} // namespace
} // namespace zxp::bootadm::testing
