#pragma once
// One bootadm run: the environment with its defaults filled in, the open log, and the steps of the
// modes. The steps live in files of their own (EfiLoader.cpp, Language.cpp, AutoFde.cpp).
#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/DiagLogFile.h"
#include "disk/bootadm/BootAdm.h"
#include "disk/bootadm/EfiLoader.h"

namespace zxp::bootadm {

namespace esppath {
inline constexpr char kBootManager[] = "EFI/Microsoft/Boot/bootmgfw.efi";
inline constexpr char kBootManagerBackup[] = "EFI/Microsoft/Boot/_defmgfw.efi";
inline constexpr char kFallback[] = "EFI/Boot/bootx64.efi";
inline constexpr char kFallbackBackup[] = "EFI/Boot/_boot.efi";
inline constexpr char kOldManager[] = "EFI/Zentrox/zxbtmgrx.efi";
inline constexpr char kOldManagerAside[] = "EFI/Zentrox/previous.old";
inline constexpr char kLoaderDat[] = "EFI/Zentrox/loader.dat";
inline constexpr char kScanCodes[] = "EFI/Zentrox/scfa.dat";
inline constexpr char kOldLoaderDat[] = "EFI/Microsoft/Boot/loader.dat";
inline constexpr char kOldScanCodes[] = "EFI/Microsoft/Boot/scfa.dat";
inline constexpr char kLanguage[] = "EFI/Zentrox/zxbtmgrx.lng";
inline constexpr char kOldLanguage[] = "EFI/Microsoft/Boot/zxbtmgrx.lng";
} // namespace esppath

inline constexpr char kManagerImageName[] = "zxbtmgrx.efi";
// The name the loader a boot entry names is kept under, in its own folder, for the manager there.
inline constexpr char kOwnFolderBackup[] = "_boot.efi";
inline constexpr char kKeymapName[] = "keymap.dat";
inline constexpr std::uint32_t kNoCopyTried = 0xFFFFFFFFu;

class BootAdmRun
{
public:
    explicit BootAdmRun(const BootAdmEnvironment& environment);

    common::DiagLogFile& log() { return m_log; }
    [[gnu::format(printf, 2, 3)]] void line(const char* format, ...);

    bool isEfi() const;
    const std::filesystem::path& zxpcore() const { return m_env.zxpcore; }
    // The EFI system partition, opened once; null when it cannot be found.
    common::EspVolume* esp();

    // The helper: "extracted" (found and safe to run), and one request.
    bool extractHelper();
    void logExtracted();
    std::uint32_t sendHelper(std::uint32_t code, HelperRecord& record);
    std::uint32_t queryEncrypted(bool& encrypted);

    // Lifting the folder filter's guard of the partition: true when the copy may go ahead.
    bool liftEspProtection(bool& wasOn);
    bool restoreEspProtection();

    void keyboardStep();
    std::uint32_t upgradeLoader();
    void upgradeEfiLoader(common::EspVolume& esp);
    std::uint32_t installEfiLoaderForSafeStart(common::EspVolume& esp, EfiReplaced& replaced);
    void revertEfiLoader(common::EspVolume& esp, const EfiReplaced& replaced);
    void restoreSystemLoaders(common::EspVolume& esp);
    bool managerInPlace(common::EspVolume& esp);
    void writeBootLoaderLanguage(std::uint32_t langId, bool stamp, bool throughHelper, std::uint32_t disk);
    void autoFdeMode();
    std::uint32_t runAutoFde(bool wholeDisk);

private:
    // A copy with the guard lifted around it; kNoCopyTried in *error when the guard could not be lifted.
    bool guardedCopy(common::EspVolume& esp, const std::string& source, bool fromZxpcore, const char* target,
                     bool overwrite, bool replacement, std::uint32_t& error);
    bool copyFromZxpcore(common::EspVolume& esp, const char* name, const char* target, bool overwrite, int& error);
    bool carriesManagerMarker(common::EspVolume& esp, const char* path);
    // Whether the partition holds the boot manager (or its backup) the manager takes the place of.
    bool hasBootManager(common::EspVolume& esp);
    // The manager over the loader the firmware's boot entry names, that loader kept beside it: its
    // path, or empty when there is none to replace or it could not be replaced.
    template <typename Attempts> std::string replaceEntryLoader(common::EspVolume& esp, Attempts& attempts);
    // The same for the special upgrade, through guarded copies: whether the manager is there.
    bool upgradeEntryLoader(common::EspVolume& esp);
    // Where that loader is kept: _boot.efi in its folder; empty for the two folders whose loaders
    // have backups of their own, and for a loader outside any folder.
    static std::string entryLoaderBackup(const std::string& path);
    // Renames the loader's backup over it, and drops it from the record of replaced loaders.
    void putEntryLoaderBack(common::EspVolume& esp, const std::string& path);

    BootAdmEnvironment m_env;
    common::DiagLogFile m_log;
    std::unique_ptr<common::EspVolume> m_esp;
    bool m_espOpened = false;
};

} // namespace zxp::bootadm
