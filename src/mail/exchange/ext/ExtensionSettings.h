#pragma once
// The extension's user options under HKCU Software\Zentrox\Client\Outlook (shared with the add-in),
// the viewer's font and the host version it assumes. Nothing is kept in memory shared between
// processes: every process reads the registry, and a change written by one is seen by the others
// through a watch on the key.
#include "mail/host/IntegrationOptions.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zxp::exch {

inline constexpr std::u16string_view kOutlookSettingsKey = mail::kIntegrationOptionsKey;

struct ExtensionSettings
{
    std::uint32_t autoDecrypt = 0;
    std::uint32_t encryptAttachments = 1;
    std::uint32_t changeSubject = 0;
    std::uint32_t forceViewer = 0;
    std::uint32_t formatWarning = 1;
    std::uint32_t startUpWarning = 1;
    std::uint32_t deleteWarning = 2;
    std::uint32_t autoSave = 0;
    std::uint32_t viewerWarning = 1;
    std::uint32_t preferEncrypted = 0;

    bool operator==(const ExtensionSettings&) const = default;
};

// LoadExtensionSettings: the ten values (a missing one takes its default; the options the add-in
// shares follow the administrator's values and locks as the add-in does); a missing key is created
// with what was read.
ExtensionSettings LoadExtensionSettings();
// SaveExtensionSettings: all ten values, in their fixed order; failures leave the registry as it was.
void SaveExtensionSettings(const ExtensionSettings& settings);
// The process's current values: read again whenever the key changed since the last call.
const ExtensionSettings& CurrentSettings();
// Writes the values and makes them the current ones.
void StoreSettings(const ExtensionSettings& settings);
// Stops watching the key (when the extension unloads); the next look reads the registry again.
void ForgetCurrentSettings();

struct ViewerFontSettings
{
    std::uint32_t size = 14;
    std::uint32_t pitch = 1;
    std::u16string name = u"Courier New";
};
// ReadViewerFontSettings: fSize, fPitch and fName (REG_SZ, at most 64 bytes); false when the key
// cannot be opened (the defaults then).
bool ReadViewerFontSettings(ViewerFontSettings& out);

// GetOutlookMajorVersion: the host's major version from its version text ("11.0.8217.0"), else
// HKLM Software\Zentrox\Client\Outlook OutlookVer, else 0.
std::uint32_t GetOutlookMajorVersion(std::string_view hostVersion);
// IsWordMailEditor: bit 0 of EditorPreference under the host version's Outlook mail options.
bool IsWordMailEditor(std::uint32_t majorVersion);

} // namespace zxp::exch
