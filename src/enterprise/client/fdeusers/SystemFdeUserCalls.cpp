// The handlers' calls on the real service, driver and registry.
#include "enterprise/client/fdeusers/FdeUserCommands.h"
#include "enterprise/client/helpers/ClientHelpers.h"
#include "enterprise/client/checks/ServerChecks.h"
#include "outside/service/ZxpComm.h"
#include "platform/registry/RegistryKey.h"

#include <string>

namespace zxp::enterprise {

namespace {

constexpr char16_t kPolicyKey[] = u"Software\\Zentrox\\Client\\Policy";
constexpr char16_t kClientKey[] = u"Software\\Zentrox\\Client";
constexpr std::uint32_t kRegDword = 4;

} // namespace

FdeUserCalls SystemFdeUserCalls()
{
    FdeUserCalls c;
    c.resetSystemData = [] { return kNotSupportedHere; };
    c.userRecoveryGuid = [](std::uint32_t, std::array<std::uint8_t, 16>&) { return kNotSupportedHere; };
    c.bootLoaderVersion = [](std::uint16_t& version) { return QueryBootLoaderVersion(version); };
    c.adoptWorkstation = [](std::span<const std::uint8_t, 32>, std::uint32_t, std::span<const std::uint8_t>) {
        return kNotSupportedHere;
    };
    c.writePolicy = [](std::u16string_view name, std::uint32_t value) {
        const std::u16string valueName(name);
        return ZXPCOMM_CORE_MakeAdjustments(kPolicyKey, valueName.c_str(), kRegDword, value, nullptr, 0);
    };
    c.clearUpdaterPostpone = [] {
        platform::RegistryKey key;
        if (key.open(win::HKEY_CURRENT_USER, kClientKey, win::KEY_READ | win::KEY_CREATE_SUB_KEY | win::KEY_SET_VALUE) ==
            win::ERROR_SUCCESS)
            (void)key.deleteValue(u"UpdaterPostpone");
    };
    return c;
}

} // namespace zxp::enterprise
