#pragma once
// What the general pages hold apart from their widgets: the settings as the controls show them,
// loaded through the front-end library, the last loaded or saved copy, and the apply step that
// writes only what differs and lists what could not be written.
#include "desktop/tray/settings/CplCalls.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zxp::cpl {

// Bits of the user's absolute policy word that this program tests.
namespace policy {
inline constexpr std::uint32_t NoVirtualDisks = 0x004;
inline constexpr std::uint32_t NoEncryptAndSend = 0x008;
inline constexpr std::uint32_t NoSettingsChanges = 0x200;
inline constexpr std::uint32_t NoKeyTools = 0x400;
inline constexpr std::uint32_t FixedFileAction = 0x1000;
} // namespace policy

namespace inactivity {
inline constexpr std::uint32_t Off = 0;
inline constexpr std::uint32_t ScreenSaver = 1;
inline constexpr std::uint32_t UserInput = 2;
} // namespace inactivity

struct Inactivity
{
    std::uint32_t mode = inactivity::ScreenSaver;
    std::uint32_t detectionMethod = 0; // written as mode - 1 with a mode other than off
    std::uint32_t minutes = 30;
    std::uint32_t pollSeconds = 5;
    bool warning = true;
    bool loginAfterScreenSaver = true;
    bool operator==(const Inactivity&) const = default;
};

// Any of the values the user sees differs (the detection method follows the mode).
bool inactivityDiffers(const Inactivity& a, const Inactivity& b);
// Minutes and poll seconds keep to 1..60; 0 (or nothing typed) is 1.
std::uint32_t clampToMinuteRange(std::uint32_t value);
// The mode the stored pair stands for; without a screen saver there is nothing to wait for.
std::uint32_t inactivityMode(std::uint32_t inactivityDetect, std::uint32_t detectionMethod, bool screenSaverConfigured);

struct GeneralSettings
{
    bool splash = true;
    bool loginBox = true;    // NotAutoLogin is 0
    bool shredder = true;    // the machine's DisableDesktopShredder is 0
    bool exitWarning = true; // QuickExit is 0
    bool encryptAndSend = true;
    bool updater = true;
    bool syncOnLogin = true;
    std::uint32_t doubleClick = 1;
    std::uint32_t fileAction = 2;
    Inactivity inactivity;
    bool operator==(const GeneralSettings&) const = default;
};

// Every value of the full page, with the readers' defaults.
GeneralSettings loadFullSettings(CplCalls& calls);
// The four values of the managed page; `splashLocked` is set when the machine's ShowSplash is a
// DWORD 0, and the splash then reads as not shown.
GeneralSettings loadManagedSettings(CplCalls& calls, bool& splashLocked);

struct DoubleClickItem
{
    std::uint32_t label; // string id
    std::uint32_t action;
};
std::vector<DoubleClickItem> doubleClickItems(std::uint32_t policyFlags);
// The item whose action is `action`; the first item when none is.
int doubleClickIndex(const std::vector<DoubleClickItem>& items, std::uint32_t action);

struct PolicyLocks
{
    bool fileAction = false;
    bool encryptAndSend = false;
};
PolicyLocks policyLocks(std::uint32_t policyFlags);

struct ApplyOutcome
{
    std::u16string failures;        // the entries of what was not set, in write order
    bool inactivityPending = false; // an inactivity value is still unsaved
    bool shredderRefused = false;   // the service did not write the Shredder switch
    bool anyFailure() const { return !failures.empty() || shredderRefused; }
};

// Writes every value of `current` that differs from `saved`, updating `saved` for each write that
// succeeds. Managed pages write only the splash, double-click, file-action and encrypt-and-send.
ApplyOutcome applyFullSettings(CplCalls& calls, const GeneralSettings& current, GeneralSettings& saved);
ApplyOutcome applyManagedSettings(CplCalls& calls, const GeneralSettings& current, GeneralSettings& saved);

// "Current Setting : " and the mode, or why there is none.
std::u16string inactivityText(const Inactivity& values, bool autoLoginOn, bool pending);

} // namespace zxp::cpl
