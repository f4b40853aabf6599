// The automatic mode end to end on real firmware: bootadm, run in a German session, prepares a clean
// UEFI image through its helper, the image starts the pre-boot manager in Safe Start under QEMU +
// OVMF with German screens, a key starts the system's loader (the probe), the disk is the system's
// own again afterwards, and the driver host, started on the memory the boot left, records the Safe
// Start as succeeded with its boot log.
#include "base/ByteOrder.h"
#include "disk/bootadm/tests/HelperImageFixture.h"
#include "disk/driver/LoaderMbr.h"
#include "disk/driver/Reinitialise.h"
#include "disk/preboot/testing/SetUpImage.h"
#include "formats/disk/PrebootFiles.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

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
    {
        const zxp::testing::ScopedVariable all("LC_ALL", std::nullopt), messages("LC_MESSAGES", std::nullopt),
            lang("LANG", "de_DE.UTF-8");
        ASSERT_NO_FATAL_FAILURE(prepareWithBootadm(efiImage("zxbtmgrx.efi"), efiImage("zxbtprobe.efi")));
    }
    ASSERT_TRUE(fde::CarriesLoaderId(reinterpret_cast<const std::uint8_t*>(sector(0).data())));
    // The probe waits for a key once it is done, so the memory it was started with can be saved.
    write(m_root / "hold", "1");
    std::string error;
    ASSERT_TRUE(boot::testing::CopyToEsp(m_esp, m_root / "hold", "/EFI/zxbtprobe.hold", &error)) << error;

    boot::testing::QemuMachine vm(m_root, m_esp.path, boot::testing::QemuMachine::Display::SerialOnly);
    ASSERT_TRUE(vm.started());
    ASSERT_TRUE(vm.WaitFor("Sicherer Startmodus", 120s)) << vm.Console();
    vm.Type(" ");
    ASSERT_TRUE(vm.WaitFor("ZXPROBE HOLD", 150s)) << vm.Console();
    const fs::path memory = m_root / "low-memory.img";
    ASSERT_TRUE(vm.SaveMemory(0, 0xA0000, memory, &error)) << error;
    vm.Type(" ");
    ASSERT_TRUE(vm.WaitForExit(60s).has_value()) << vm.Console();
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
    const std::string want = zxp::testing::readRest(probe);
    EXPECT_TRUE(std::string(fallback.begin(), fallback.end()) == want) << fallback.size() << " bytes";

    // The host, started on what the boot left in memory, finds the Safe Start's hand-over and records
    // its success with the boot log.
    boot::testing::SafeStartRecord record;
    ASSERT_TRUE(boot::testing::RecordSafeStart(fs::path(ZXP_HELPER_PROGRAM).parent_path() / "zxpfde", m_esp.path,
                                               memory, &record, &error))
        << error;
    EXPECT_EQ(record.safeStart, fde::safestart::kSucceeded);
    ASSERT_GE(record.bootLog.size(), disk::bootlog::kSlotSize);
    // The whole first word marks the log for the readers of the copy (the system report).
    EXPECT_EQ(zxp::loadLe32(record.bootLog.data() + disk::bootlog::kMark), disk::bootlog::kMarkWord);
}

} // namespace
} // namespace zxp::bootadm::testing
