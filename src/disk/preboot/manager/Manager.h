#pragma once
// The pre-boot manager: start-up, the login menu and the boot sequence that hands the disk key to
// the driver, puts the decrypting filters in front of the encrypted partitions and chain-loads the
// system's own boot manager. Plain code over the firmware interface, so the host runs all of it.
#include <cstddef>
#include <cstdint>

#include "disk/preboot/core/BlockFilter.h"
#include "disk/preboot/core/DiskDatabase.h"
#include "disk/preboot/core/Firmware.h"
#include "disk/preboot/core/Handover.h"
#include "disk/preboot/core/Language.h"
#include "disk/preboot/core/Rsa.h"
#include "disk/preboot/core/TraceLog.h"
#include "disk/preboot/manager/KeyInput.h"
#include "formats/disk/SectorCipher.h"

namespace zxp::boot {

inline constexpr const char16_t* kMovedBootManagerPath = u"\\EFI\\Microsoft\\Boot\\_DEFMGFW.EFI";
inline constexpr const char16_t* kMovedFallbackPath = u"\\EFI\\Boot\\_boot.efi";
inline constexpr std::uint32_t kMaxLoginFailures = 3;
inline constexpr std::uint32_t kChainLoadWatchdogSeconds = 300;
inline constexpr std::size_t kMaxFilters = 64;

inline constexpr std::size_t kOwnPathLimit = 256;
inline constexpr const char16_t* kOwnFolderBackupName = u"_boot.efi";

// Everything the manager keeps while it runs. Zero is its starting state (the firmware build runs
// no constructors), so it lives in zero-initialised storage.
struct ManagerState
{
    DiskDatabase database;
    std::size_t systemDisk; // index + 1; 0 none
    std::uint8_t systemData[512];
    bool systemDataRead;
    HandoverPlacement handover;
    LanguageTexts texts;
    std::uint32_t failures;
    bool fallbackPath;
    // Started from a folder of its own (neither the fallback's nor the other boot manager's) with
    // the system's loader kept beside it as _boot.efi: that backup's path; else empty.
    char16_t ownFolderLoader[kOwnPathLimit];
    char16_t ownPath[kOwnPathLimit]; // the manager's own path, set with ownFolderLoader
    bool secureBoot;
    bool textInputEx;    // keys come with their shift state
    bool hiiDatabase;    // the firmware has an HII database (the font package went there when it has fonts)
    bool graphicsOutput; // a graphics output protocol was found
    KeyboardSupport keyboardSupport;
    bool safeStart; // the system disk's loader asks for the trial start
    // The key loader.dat must be signed with (null: none is accepted), and whether the file that
    // was found allows the automatic start of a type-2 user.
    const RsaPublicKey* loaderDatKey;
    bool autoStartAllowed;
    bool anyFs;
    bool keySet;
    bool filtersInstalled;
    bool stopped;                            // reset or halted (the host's backend returns from both)
    std::uint32_t screenColumns, screenRows; // of text mode 0, once the screen is set up
    // The disk key's schedules, in the form the sector cipher reads; wiped when the operating
    // system takes over and when a chain-load comes back.
    disk::ZxpFdeKeyObject key;
    BlockFilter filters[kMaxFilters];
    std::size_t filterCount;
    // The keyboard maps the editor types through; the selection goes back to keybd at boot.
    KeyboardInput keyboard;
    // The trace file, when the configuration asks for it.
    TraceLog trace;
};

// The whole manager; returns when the chain-loaded program returns or cannot be started.
Status ZxbtMain(Firmware& firmware, ManagerState* state);

// Pieces of it, for the tests.
Status ChainLoad(Firmware& firmware, const char16_t* path);
// The system's loader the manager was put in front of: the backup beside it in a folder of its own,
// else the moved fallback loader when started from the fallback path, else the moved boot manager.
const char16_t* MovedLoaderPath(const ManagerState* state);
// Puts filters on the system disk's partitions the status block calls encrypted; the number
// installed.
std::size_t InstallFilters(Firmware& firmware, ManagerState* state);
void RemoveFilters(Firmware& firmware, ManagerState* state);
// The exit notification: wipes the key schedules and the filters' view of them.
void WipeKeySchedules(void* state);
// After a login: expand the key, filters, the exit notification, chain-load; filters off and key
// wiped when the loaded program returns.
Status BootSystem(Firmware& firmware, ManagerState* state);
// The "Start system" screen: returns after a refused login (the failure counted) or a boot that
// came back.
void LoginScreen(Firmware& firmware, ManagerState* state);
// "Lost details": the recovery login and the new password, then the boot.
void RecoveryScreen(Firmware& firmware, ManagerState* state);

DiskRecord* SystemDisk(ManagerState* state);
// Clears the screen and draws the title bar the main and Safe Start screens share.
void DrawTitleBar(Firmware& firmware, ManagerState* state);
// One more failed login or recovery; the third in a row restarts the machine.
void CountFailure(Firmware& firmware, ManagerState* state);

} // namespace zxp::boot
