#pragma once
// The add-in's options: per-user values under HKCU Software\Zentrox\Client\Outlook, machine values
// and locks ("<name>Disabled") under the same path in HKLM, and the four warning switches.
#include <array>
#include <cstdint>
#include <string>

namespace zxp::mail::addin {

inline constexpr std::u16string_view kOutlookKey = u"Software\\Zentrox\\Client\\Outlook";

struct AddinSetting
{
    int value = 0; // effective: what the add-in obeys and the page shows
    bool machinePresent = false;
    int machineValue = 0;
    bool lockPresent = false;
    int lockValue = 0;
    bool locked() const { return lockPresent && lockValue != 0; }
};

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

// Only a REG_DWORD of 4 bytes counts as a value; anything else under the name reads as absent.
AddinSettings LoadAddinSettings();
// Writes the six effective values (locked ones included); 0 or the registry error.
std::uint32_t SaveAddinSettings(const AddinSettings& settings);
WarningSettings ReadWarningSettings();
std::uint32_t WriteWarningSettings(const WarningSettings& warnings);
std::uint32_t ResetWarnings();
// "v<version> 64 bit (dd/mm/yyyy hh:mm.ss)" as Diagnostics under the per-user key.
void WriteDiagnosticsStamp(const std::u16string& version);

} // namespace zxp::mail::addin
