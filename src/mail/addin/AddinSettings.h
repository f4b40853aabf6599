#pragma once
// The add-in's options: per-user values under HKCU Software\Zentrox\Client\Outlook, machine values
// and locks ("<name>Disabled") under the same path in HKLM, read by the rule both integrations share,
// and the four warning switches.
#include "mail/host/IntegrationOptions.h"

#include <array>
#include <cstdint>
#include <string>

namespace zxp::mail::addin {

inline constexpr std::u16string_view kOutlookKey = kIntegrationOptionsKey;

using AddinSetting = IntegrationOption;

enum class Option
{
    EncryptAttachments,
    ChangeSubject,
    ForceViewer,
    AutoDecrypt,
    AutoSave,
    CreateZXPM,
};
inline constexpr std::size_t kOptionCount = 6;

struct AddinSettings
{
    std::array<AddinSetting, kOptionCount> options{};
    AddinSetting& operator[](Option o) { return options[static_cast<std::size_t>(o)]; }
    const AddinSetting& operator[](Option o) const { return options[static_cast<std::size_t>(o)]; }
    bool on(Option o) const { return (*this)[o].value != 0; }
};

struct WarningSettings
{
    std::uint32_t formatWarning = 1;
    std::uint32_t deleteWarning = 1;
    std::uint32_t viewerWarning = 1;
    std::uint32_t startUpWarning = 1;
};

const char16_t* optionName(Option o);

// Every option by readIntegrationOption; AutoSave is off while AutoDecrypt is.
AddinSettings LoadAddinSettings();
// Writes the six effective values (locked ones included); 0 or the registry error.
std::uint32_t SaveAddinSettings(const AddinSettings& settings);
WarningSettings ReadWarningSettings();
std::uint32_t WriteWarningSettings(const WarningSettings& warnings);
std::uint32_t ResetWarnings();
// "v<version> 64 bit (dd/mm/yyyy hh:mm.ss)" as Diagnostics under the per-user key.
void WriteDiagnosticsStamp(const std::u16string& version);

} // namespace zxp::mail::addin
