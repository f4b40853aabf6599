// The desktop Shredder switch written through the real service: an administrator's write lands
// in the machine hive and adds the user's desktop key; anyone else is refused by the service
// itself, whatever the program's window allows.
#include <gtest/gtest.h>

#include "clients/service/ServiceProtocol.h"
#include "desktop/shredder/DesktopLauncher.h"
#include "desktop/tray/settings/SettingsModel.h"
#include "desktop/tray/settings/tests/FakeCplCalls.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "platform/registry/RegistryKey.h"
#include "testing/Unprivileged.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace zxp::cpl {
namespace {

constexpr char16_t kShredderKey[] = u"Software\\Zentrox\\Client\\Zentrox+ Shredder";

// The user's settings in the double; the Shredder switch and the administrator test for real.
class ServiceCalls : public testing::FakeCplCalls
{
public:
    bool IsNTAdministrator() override { return linkedCalls().IsNTAdministrator(); }
    bool ReadDesktopShredderDisabled(std::uint32_t* value) override
    {
        return linkedCalls().ReadDesktopShredderDisabled(value);
    }
    std::uint32_t WriteDesktopShredderDisabled(std::uint32_t value) override
    {
        return linkedCalls().WriteDesktopShredderDisabled(value);
    }
    void SetDesktopShredderIcon(bool shown) override { linkedCalls().SetDesktopShredderIcon(shown); }
};

std::optional<std::uint32_t> machineShredderValue()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kShredderKey) != win::ERROR_SUCCESS)
        return std::nullopt;
    return key.readDword(u"DisableDesktopShredder");
}

TEST(ShredderThroughService, AdministratorsWriteItAndOthersAreRefused)
{
    devicelink::testing::ServiceProcess service("zxpsrv", service::serviceSocketPath());
    ASSERT_TRUE(service.running());
    ServiceCalls calls;
    if (!calls.IsNTAdministrator())
        GTEST_SKIP() << "needs an administrator (root, as in CI) to write the machine value";

    {
        platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, kShredderKey), win::ERROR_SUCCESS);
        ASSERT_EQ(key.writeDword(u"DisableDesktopShredder", 1), win::ERROR_SUCCESS);
    }

    // Someone outside the administrators' group: no box to tick, and a write forced past the
    // window is refused by the service. (First, so that the child cannot inherit a connection the
    // test process opened as root.)
    zxp::testing::grantUnprivilegedAccess(service::serviceSocketPath());
    const int result = zxp::testing::runUnprivileged([] {
        ServiceCalls user;
        if (user.IsNTAdministrator())
            return 1;
        GeneralSettings userSaved;
        userSaved.shredder = false;
        GeneralSettings userCurrent = userSaved;
        userCurrent.shredder = true;
        const ApplyOutcome outcome = applyFullSettings(user, userCurrent, userSaved);
        if (!outcome.shredderRefused || !outcome.failures.empty())
            return 2;
        return userSaved.shredder ? 3 : 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(machineShredderValue(), 1u);
    EXPECT_FALSE(desktopShredderIconShown());

    // The apply step writes the desktop launcher beside the namespace key: in folders of the test's own.
    const std::filesystem::path desk =
        std::filesystem::temp_directory_path() / ("zxp-cpl-desk-" + std::to_string(::getpid()));
    ::setenv("XDG_DESKTOP_DIR", (desk / "Desktop").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (desk / "data").c_str(), 1);
    const std::filesystem::path launcher = desk / "Desktop" / shredder::kLauncherFile;

    GeneralSettings saved = loadFullSettings(calls);
    ASSERT_FALSE(saved.shredder);
    GeneralSettings current = saved;
    current.shredder = true;
    EXPECT_FALSE(applyFullSettings(calls, current, saved).anyFailure());
    EXPECT_EQ(machineShredderValue(), 0u);
    EXPECT_TRUE(desktopShredderIconShown());
    EXPECT_TRUE(std::filesystem::exists(launcher));
    EXPECT_TRUE(saved.shredder);

    current.shredder = false;
    EXPECT_FALSE(applyFullSettings(calls, current, saved).anyFailure());
    EXPECT_EQ(machineShredderValue(), 1u);
    EXPECT_FALSE(desktopShredderIconShown());
    EXPECT_FALSE(std::filesystem::exists(launcher));
    std::error_code ec;
    std::filesystem::remove_all(desk, ec);
}

} // namespace
} // namespace zxp::cpl
