#pragma once
// The settings store's rules, for the library's own code (the exports are in ZxpFEApi.h).
#include "frontend-api/FeApiCodes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zxp::feapi {

bool isEnterpriseClient();
bool isOfflineStandaloneMode();
// `StrInstallDir` with a trailing separator; nullopt when it cannot be read.
std::optional<std::u16string> installDirSetting();
// 0 when the HKLM Policy value is a non-zero DWORD, Refused when it is 0, NotFound otherwise.
std::uint32_t policySwitch(std::u16string_view name);
std::uint32_t queryLogStartup();
std::optional<std::u16string> queryLogStartupPath();
std::uint32_t keepSettingsWithTokenStore();

} // namespace zxp::feapi
