// The automatic mode end to end on real firmware: bootadm, run in a German session, prepares a clean
// UEFI image through its helper, the image starts the pre-boot manager in Safe Start under QEMU +
// OVMF with German screens, a key starts the system's loader (the probe), the disk is the system's
// own again afterwards, and the driver host, started on the memory the boot left, records the Safe
// Start as succeeded with its boot log.
#include "disk/bootadm/tests/HelperImageFixture.h"
#include "disk/driver/LoaderMbr.h"
#include "disk/driver/Reinitialise.h"
#include "disk/driver/client/FdeProtocol.h"
#include "outside/devicelink/DeviceLink.h"
#include "outside/devicelink/testing/ServiceProcess.h"

#include <cstdlib>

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

// Sets a variable for the test's span and puts the old value back.
class ScopedVariable
{
public:
    ScopedVariable(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name); old != nullptr)
            m_old = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST_F(AutoFdeQemuTest, TheManagerRunsTheSafeStartAndPutsTheSystemBack)
{
    {
        const ScopedVariable all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr), lang("LANG", "de_DE.UTF-8");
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
    const std::string want((std::istreambuf_iterator<char>(probe)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(std::string(fallback.begin(), fallback.end()) == want) << fallback.size() << " bytes";

    // The host, started on what the boot left in memory, finds the Safe Start's hand-over and records
    // its success with the boot log.
    {
        const devicelink::testing::ServiceProcess host(
            "zxpfde", devicelink::devicePath(fde::kPublicDeviceName),
            std::vector<std::string>{"--disk", m_esp.path.string(), "--low-memory", memory.string()});
        ASSERT_TRUE(host.running());
    }
    platform::RegistryKey parameters;
    ASSERT_EQ(parameters.open(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters"),
              win::ERROR_SUCCESS);
    EXPECT_EQ(parameters.readDword(fde::safestart::kValue), fde::safestart::kSucceeded);
    const auto log = parameters.readBinary(u"SafeStartData");
    ASSERT_TRUE(log.has_value());
    EXPECT_FALSE(log->empty());
}

} // namespace
} // namespace zxp::bootadm::testing
