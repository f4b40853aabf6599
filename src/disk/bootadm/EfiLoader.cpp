/*
 * Puts the pre-boot manager in the place of loaders on the EFI system partition, and puts the
 * originals back. A replacement keeps the original under a backup name first, and a file that
 * already carries the manager's marker is never taken for an original. The upgrade lifts the
 * folder filter's guard around each loader copy; the Safe Start installation retries its copies
 * instead and reports in EfiReplaced what revertEfiLoader has to undo. Replaced boot entry loaders
 * are also listed in the registry, which restoring and checking read along with the firmware's
 * entries. The free functions at the end run single steps through a temporary BootAdmRun.
 */
#include "disk/bootadm/EfiLoader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "disk/bootadm/BootAdmRun.h"
#include "disk/bootadm/BootEntry.h"
#include "formats/disk/PrebootFiles.h"
#include "platform/file/AtomicFile.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

namespace zxp::bootadm {

namespace {

// Four attempts have three pauses between them, so a copy that keeps failing is given up after
// about three seconds of waiting.
constexpr int kCopyAttempts = 4;
constexpr std::chrono::seconds kCopyPause{1};

// Every loader in a distribution's folder the manager was put over, so that it comes back even when
// the boot entry naming it is gone by then.
constexpr char16_t kEntryRecordKey[] = u"Software\\Zentrox\\Client";
constexpr char16_t kEntryLoadersValue[] = u"EspEntryLoaders";

// A key or value that cannot be read gives an empty list, the same as when nothing was recorded.
// Empty entries and ones that do not convert to UTF-8 are left out.
std::vector<std::string> recordedEntryLoaders()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kEntryRecordKey) != win::ERROR_SUCCESS)
        return {};
    std::vector<std::string> paths;
    for (const std::u16string& text : key.readMultiString(kEntryLoadersValue).value_or(std::vector<std::u16string>{}))
        if (auto path = platform::toUtf8(text); path && !path->empty())
            paths.push_back(std::move(*path));
    return paths;
}

// Replaces the whole list, so callers read it, change it and write it back. An empty list removes
// the value instead of storing an empty one.
void writeEntryLoaders(const std::vector<std::string>& paths)
{
    platform::RegistryKey key;
    if (key.create(win::HKEY_LOCAL_MACHINE, kEntryRecordKey) != win::ERROR_SUCCESS)
        return;
    if (paths.empty()) {
        key.deleteValue(kEntryLoadersValue);
        return;
    }
    std::vector<std::u16string> texts;
    for (const std::string& path : paths)
        texts.push_back(platform::toUtf16Lossy(path));
    key.writeMultiString(kEntryLoadersValue, texts);
}

// Called after the manager has been written over the loader. A path already listed is not added
// again, so repeated upgrades leave the list as it is.
void recordEntryLoader(const std::string& path)
{
    std::vector<std::string> paths = recordedEntryLoaders();
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
        paths.push_back(path);
        writeEntryLoaders(paths);
    }
}

} // namespace

// Asks the filter with operation 0 and tells the caller through wasOn whether the guard has to be
// raised again afterwards. Unknown lets the copy go ahead with wasOn forced to false, so no guard
// is restored on its account; NoFilter and Failed make guardedCopy give up before it touches the
// partition.
bool BootAdmRun::liftEspProtection(bool& wasOn)
{
    wasOn = false;
    switch (m_env.espProtect(0, wasOn)) {
    case folderfilter::EspProtectAnswer::Done:
        return true;
    case folderfilter::EspProtectAnswer::Unknown:
        wasOn = false;
        return true;
    case folderfilter::EspProtectAnswer::NoFilter:
    case folderfilter::EspProtectAnswer::Failed:
        break;
    }
    return false;
}

bool BootAdmRun::restoreEspProtection()
{
    bool ignored = false;
    if (m_env.espProtect(1, ignored) == folderfilter::EspProtectAnswer::Done)
        return true;
    // The filter takes the guard up again at its next start.
    platform::RegistryKey key;
    // True from here means that the request is stored for the filter's next start, not that the
    // guard is up now.
    return key.create(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\zxmfenc") == win::ERROR_SUCCESS &&
           key.writeDword(u"ESPProtect", 1) == win::ERROR_SUCCESS;
}

// The source is read whole before the partition is touched, so an unreadable file in zxpcore
// leaves the target as it was. The error is nonzero exactly when the result is false; the retrying
// callers rely on that and look at the error alone.
bool BootAdmRun::copyFromZxpcore(common::EspVolume& esp, const char* name, const char* target, bool overwrite,
                                 int& error)
{
    std::vector<std::uint8_t> data;
    const std::error_code ec = readWholeFile(zxpcore() / name, common::kMaxEspFile, data, false);
    if (ec) {
        error = ec.value() != 0 ? ec.value() : EIO;
        return false;
    }
    error = esp.write(target, data, overwrite);
    return error == 0;
}

// The source is a file name in zxpcore when fromZxpcore is set, else a path on the partition. The
// error separates three outcomes: kNoCopyTried when the guard could not be lifted, 0 for a
// finished copy, and otherwise the copy's own error. A failed copy still gets the guard back if it
// was on before.
bool BootAdmRun::guardedCopy(common::EspVolume& esp, const std::string& source, bool fromZxpcore, const char* target,
                             bool overwrite, bool replacement, std::uint32_t& error)
{
    error = kNoCopyTried;
    bool wasOn = false;
    if (!liftEspProtection(wasOn))
        return false;
    int copyError = 0;
    const bool copied = fromZxpcore ? copyFromZxpcore(esp, source.c_str(), target, overwrite, copyError)
                                    : (copyError = esp.copy(source, target, overwrite)) == 0;
    error = static_cast<std::uint32_t>(copyError);
    // A replaced loader is the manager: the partition is guarded after it whatever it was before.
    if (wasOn || (replacement && copied))
        restoreEspProtection();
    return copied;
}

bool BootAdmRun::hasBootManager(common::EspVolume& esp)
{
    // A partition a Linux distribution laid out (shim and GRUB in its own folder) has none: the
    // firmware starts that system through the fallback loader, which the manager then stands in for.
    return esp.exists(esppath::kBootManager) || esp.exists(esppath::kBootManagerBackup);
}

// Looks for the marker anywhere in the file's bytes. A file that cannot be read counts as not
// carrying it, so for a missing loader it is the copy that follows which decides.
bool BootAdmRun::carriesManagerMarker(common::EspVolume& esp, const char* path)
{
    std::vector<std::uint8_t> data;
    if (esp.read(path, data) != 0)
        return false;
    const char* marker = disk::managermark::kImageMarker;
    const std::size_t size = disk::managermark::kImageMarkerSize;
    return data.size() >= size && std::search(data.begin(), data.end(), marker, marker + size) != data.end();
}

// The special upgrade's work on the partition. It returns nothing: a step that fails is logged,
// and what follows depends on the flags backedUp, replaced and fallbackBackup. Where a boot
// manager exists, failing to replace it skips the fallback loader and loader.dat; the scan codes
// are copied in either case.
void BootAdmRun::upgradeEfiLoader(common::EspVolume& esp)
{
    using namespace esppath;
    std::uint32_t error = kNoCopyTried;
    bool backedUp = true;
    const bool bootManager = hasBootManager(esp);
    if (!bootManager)
        line("No MS EFI Loader on the partition: the fallback loader is the system's own\n");
    if (bootManager && !esp.exists(kBootManagerBackup)) {
        line("MS default loader backup did not exist, backing up\n");
        if (carriesManagerMarker(esp, kBootManager)) {
            // Kept as the original, the manager would chain-load itself for ever.
            line("bootmgfw.efi is already the pre-boot manager: no backup is made of it, and it is not replaced\n");
            backedUp = false;
        } else {
            // Without the filter the step counts as done; the replacement then fails the same way.
            backedUp =
                guardedCopy(esp, kBootManager, false, kBootManagerBackup, true, false, error) || error == kNoCopyTried;
        }
    }
    // Without a boot manager there is nothing to replace here, so the step counts as done and the
    // fallback and boot entry loaders below still get their turn.
    bool replaced = !bootManager;
    if (bootManager && backedUp) {
        line("MS backup was made or did exist already, replacing loader\n");
        // With a backup already present the current file is not examined: the manager is written
        // over it again, which is how a later upgrade renews an installed one.
        replaced = guardedCopy(esp, kManagerImageName, true, kBootManager, true, true, error);
    } else if (bootManager) {
        // No copy of the manager was tried, and the line below then shows kNoCopyTried as
        // 4294967295.
        error = kNoCopyTried;
    }
    if (!replaced) {
        line("Failed to replace MS EFI Loader, error %u\n", error);
    } else {
        // loader.dat now lives in EFI/Zentrox; the one beside the boot manager goes even if
        // zxpcore has no new file to put there.
        esp.remove(kOldLoaderDat);
        std::error_code ec;
        if (std::filesystem::exists(zxpcore() / "loader.dat", ec)) {
            int copyError = 0;
            if (copyFromZxpcore(esp, "loader.dat", kLoaderDat, true, copyError))
                line("Copied loader.dat to ESP\n");
            else
                line("Failed to copy loader.dat to ESP, error %u\n", copyError);
        }
        // From here on a failure is not fatal to the upgrade. A fallback loader that could not be
        // backed up is left alone, and a boot manager replaced above stays replaced.
        bool fallbackBackup = true;
        if (esp.exists(kFallbackBackup)) {
            line("Fallback backup exists\n");
        } else {
            line("Fallback backup does not exist, making one\n");
            if (carriesManagerMarker(esp, kFallback)) {
                line("bootx64.efi is already the pre-boot manager: no backup is made of it, and it is not replaced\n");
                fallbackBackup = false;
            } else {
                fallbackBackup = guardedCopy(esp, kFallback, false, kFallbackBackup, false, false, error);
            }
        }
        bool fallbackReplaced = false;
        if (fallbackBackup) {
            line("Replacing fallback loader\n");
            fallbackReplaced = guardedCopy(esp, kManagerImageName, true, kFallback, true, true, error);
            if (!fallbackReplaced)
                line("Failed to replace fallback loader, Error %u\n", error);
        }
        const bool entryReplaced = !bootManager && upgradeEntryLoader(esp);
        // Where the system's own loaders are the fallback and the boot entry's, the earlier manager
        // stays until the new one is in the place of one of them.
        const int renamed =
            bootManager || fallbackReplaced || entryReplaced ? esp.rename(kOldManager, kOldManagerAside) : ENOENT;
        // ENOENT also stands for a rename that was not tried, so the number logged below does not
        // tell whether the earlier manager was absent or deliberately kept.
        if (renamed == 0)
            line("EFI bootloader deactivated.\n");
        else
            line("EFI bootloader NOT deactivated : %u (NOTE! this might be normal)\n", static_cast<unsigned>(renamed));
    }
    esp.remove(kOldScanCodes);
    int scanError = 0;
    if (!copyFromZxpcore(esp, "scfa.dat", kScanCodes, true, scanError))
        line("Failed to copy Scancode file, error %u\n", static_cast<unsigned>(scanError));
}

// Returns 0 or kAutoFdeEspLoader. The record is cleared first and filled in as replacements
// succeed, so it names just what a revert has to undo. With a boot manager on the partition that
// one must be replaced; without one, either the fallback or the boot entry's loader is enough. The
// copies go straight to the partition, without the guard handling of guardedCopy.
std::uint32_t BootAdmRun::installEfiLoaderForSafeStart(common::EspVolume& esp, EfiReplaced& replaced)
{
    using namespace esppath;
    replaced = {};
    // Up to four attempts a second apart: the partition may be busy for a moment at installation.
    auto attempts = [&](auto&& copy, bool logEach) {
        // The copy passed in returns an error number, and 0 ends the loop; after the last attempt
        // its error is the result. The logged text speaks of the fallback loader, so logEach is
        // set for that replacement alone.
        int error = 0;
        for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
            if (attempt != 0)
                m_env.sleep(kCopyPause);
            error = copy();
            if (error == 0)
                return 0;
            if (logEach)
                line("Failed to replace fallback loader, Error %u\n", static_cast<unsigned>(error));
        }
        return error;
    };
    // The fallback loader: kept once under its backup name, then replaced. False when it was not.
    auto replaceFallback = [&] {
        if (esp.exists(kFallbackBackup)) {
            line("Fallback backup exists\n");
        } else {
            line("Fallback backup does not exist, making one\n");
            if (carriesManagerMarker(esp, kFallback)) {
                line("bootx64.efi is already the pre-boot manager: no backup is made of it\n");
                return false;
            }
            // Overwriting is allowed because no backup existed a moment ago, and a repeated
            // attempt may meet what the previous one left behind.
            if (attempts([&] { return esp.copy(kFallback, kFallbackBackup, true); }, false) != 0) {
                line("Failed to back up the fallback loader\n");
                return false;
            }
        }
        line("Replacing fallback loader\n");
        return attempts(
                   [&] {
                       int error = 0;
                       copyFromZxpcore(esp, kManagerImageName, kFallback, true, error);
                       return error;
                   },
                   true) == 0;
    };
    if (!hasBootManager(esp)) {
        line("No MS EFI Loader on the partition: the fallback loader is the system's own\n");
        // Both are tried, whatever comes of the first. If the fallback fails but
        // EFI/debian/shimx64.efi is replaced, the result is 0 and the record holds that path with
        // fallback false.
        replaced.fallback = replaceFallback();
        replaced.entryLoader = replaceEntryLoader(esp, attempts);
        return replaced.fallback || !replaced.entryLoader.empty() ? 0 : kAutoFdeEspLoader;
    }
    // The boot manager is not touched until its backup exists. Both early returns in this block
    // leave the record empty, so there is nothing to revert.
    if (!esp.exists(kBootManagerBackup)) {
        line("MS default loader backup did not exist, backing up\n");
        if (carriesManagerMarker(esp, kBootManager)) {
            line("bootmgfw.efi is already the pre-boot manager: no backup is made of it\n");
            line("Failed to replace MS EFI Loader, error %u\n", kNoCopyTried);
            return kAutoFdeEspLoader;
        }
        if (attempts([&] { return esp.copy(kBootManager, kBootManagerBackup, true); }, false) != 0) {
            line("Failed to replace MS EFI Loader, error %u\n", kNoCopyTried);
            return kAutoFdeEspLoader;
        }
    }
    line("MS backup was made or did exist already, replacing loader\n");
    const int managerError = attempts(
        [&] {
            int error = 0;
            copyFromZxpcore(esp, kManagerImageName, kBootManager, true, error);
            return error;
        },
        false);
    if (managerError != 0) {
        line("Failed to replace MS EFI Loader, error %u\n", static_cast<unsigned>(managerError));
        return kAutoFdeEspLoader;
    }
    // Set after the copy has succeeded and before the fallback is tried, so a failing fallback
    // still leaves a record that brings the boot manager back.
    replaced.windowsBootManager = true;
    // The fallback failing does not fail the installation: the firmware starts the boot manager.
    replaced.fallback = replaceFallback();
    return 0;
}

// A template because attempts is a lambda of installEfiLoaderForSafeStart, whose type cannot be
// named. The result goes into EfiReplaced::entryLoader, where an empty string means that there is
// nothing to revert.
template <typename Attempts> std::string BootAdmRun::replaceEntryLoader(common::EspVolume& esp, Attempts& attempts)
{
    using namespace esppath;
    const std::string path = BootEntryLoader(m_env.firmwareDir);
    if (path.empty())
        return {};
    const std::string backup = entryLoaderBackup(path);
    // The two known folders have their own backups; a loader elsewhere that is gone names nothing.
    if (backup.empty() || !esp.exists(path))
        return {};
    line("Boot entry loader %s\n", path.c_str());
    if (!esp.exists(backup)) {
        // The marker without a backup beside it means that the original is not here to be kept.
        // Backing this file up would later restore the manager as if it were the system's loader.
        if (carriesManagerMarker(esp, path.c_str())) {
            line("The boot entry loader is already the pre-boot manager: no backup is made of it\n");
            return {};
        }
        if (attempts([&] { return esp.copy(path, backup, true); }, false) != 0) {
            line("Failed to back up the boot entry loader\n");
            return {};
        }
    }
    const int error = attempts(
        [&] {
            int copyError = 0;
            copyFromZxpcore(esp, kManagerImageName, path.c_str(), true, copyError);
            return copyError;
        },
        false);
    if (error != 0) {
        line("Failed to replace the boot entry loader, error %u\n", static_cast<unsigned>(error));
        return {};
    }
    // Recorded once the manager is really in place; the entry lets restoreSystemLoaders find this
    // loader after the firmware has forgotten it.
    recordEntryLoader(path);
    return path;
}

// The upgrade's counterpart of replaceEntryLoader, with one guarded copy for each step and no
// retries. False covers a loader that does not qualify as well as a failed copy; the caller uses
// the result to decide whether the earlier manager may be set aside.
bool BootAdmRun::upgradeEntryLoader(common::EspVolume& esp)
{
    const std::string path = BootEntryLoader(m_env.firmwareDir);
    const std::string backup = path.empty() ? std::string() : entryLoaderBackup(path);
    // An empty path gives an empty backup name, so this test also keeps exists() from being asked
    // about an empty path.
    if (backup.empty() || !esp.exists(path))
        return false;
    line("Boot entry loader %s\n", path.c_str());
    std::uint32_t error = kNoCopyTried;
    if (!esp.exists(backup)) {
        if (carriesManagerMarker(esp, path.c_str())) {
            line("The boot entry loader is already the pre-boot manager: no backup is made of it\n");
            return false;
        }
        if (!guardedCopy(esp, path, false, backup.c_str(), false, false, error)) {
            line("Failed to back up the boot entry loader, error %u\n", error);
            return false;
        }
    }
    if (!guardedCopy(esp, kManagerImageName, true, path.c_str(), true, true, error)) {
        line("Failed to replace the boot entry loader, error %u\n", error);
        return false;
    }
    recordEntryLoader(path);
    return true;
}

// Keeps the folder's own spelling in the result: EFI/debian/shimx64.efi gives
// EFI/debian/_boot.efi. The name depends on the folder alone, so two loaders in one folder share
// one backup, which restoreSystemLoaders has to allow for.
std::string BootAdmRun::entryLoaderBackup(const std::string& path)
{
    // The partition's names ignore case and boot entries spell them freely: EFI/BOOT/BOOTX64.EFI
    // must be recognised as lying in efi/boot/. The cast keeps tolower within its valid range for
    // characters above 127.
    const auto folded = [](std::string text) {
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : folded(path.substr(0, slash + 1));
    if (folder.empty() || folder == "efi/boot/" || folder == "efi/microsoft/boot/")
        return {};
    return path.substr(0, slash + 1) + kOwnFolderBackup;
}

// Undoes what the record names and goes on to the next loader when one fails. A missing backup is
// passed over silently, so a flag may be set for a loader that was never replaced. The rename uses
// the backup up, so a later installation makes a fresh one.
void BootAdmRun::revertEfiLoader(common::EspVolume& esp, const EfiReplaced& replaced)
{
    using namespace esppath;
    line("Reverting ESP changes!\n");
    if (!replaced.entryLoader.empty()) {
        line("Reverting the boot entry loader\n");
        putEntryLoaderBack(esp, replaced.entryLoader);
    }
    // Each backup is renamed over the manager in one step: at no moment is there no loader.
    if (replaced.fallback) {
        line("Reverting Fallback\n");
        if (esp.exists(kFallbackBackup)) {
            if (const int error = esp.rename(kFallbackBackup, kFallback))
                line("Failed to put the fallback loader back, error %u\n", static_cast<unsigned>(error));
        }
    }
    if (replaced.windowsBootManager) {
        line("Reverting Microsoft\n");
        if (esp.exists(kBootManagerBackup)) {
            if (const int error = esp.rename(kBootManagerBackup, kBootManager))
                line("Failed to put the boot manager back, error %u\n", static_cast<unsigned>(error));
        }
    }
}

void BootAdmRun::putEntryLoaderBack(common::EspVolume& esp, const std::string& path)
{
    const std::string backup = entryLoaderBackup(path);
    if (backup.empty() || !esp.exists(backup))
        return;
    if (const int error = esp.rename(backup, path)) {
        line("Failed to put the boot entry loader back, error %u\n", static_cast<unsigned>(error));
        return;
    }
    // The path leaves the record after the rename has succeeded; had it failed, the entry would
    // remain for another try.
    std::vector<std::string> recorded = recordedEntryLoaders();
    if (const auto at = std::find(recorded.begin(), recorded.end(), path); at != recorded.end()) {
        recorded.erase(at);
        writeEntryLoaders(recorded);
    }
}

// Puts back everything that can be found without an EfiReplaced from the installation, by trying
// the fixed backups and then each known boot entry loader.
void BootAdmRun::restoreSystemLoaders(common::EspVolume& esp)
{
    line("Restoring the system's loaders\n");
    // Both flags are set without knowing what was replaced; revertEfiLoader skips a loader that
    // has no backup. Boot entry loaders are left to the loop below, since there may be several.
    revertEfiLoader(esp, EfiReplaced{true, true, {}});
    // The recorded paths cover loaders whose boot entry is gone, and the firmware's entries cover
    // those missing from the record.
    std::vector<std::string> loaders = recordedEntryLoaders();
    for (std::string& path : BootEntryLoaders(m_env.firmwareDir))
        if (std::find(loaders.begin(), loaders.end(), path) == loaders.end())
            loaders.push_back(std::move(path));
    // This list is a copy, so putEntryLoaderBack can shorten the one in the registry while the
    // loop runs.
    for (const std::string& path : loaders) {
        const std::string backup = entryLoaderBackup(path);
        if (backup.empty() || !esp.exists(backup))
            continue;
        // Several entries may name loaders of one folder; its one backup belongs to the loader
        // the manager stands in for, and nothing else is ever overwritten with it.
        if (!carriesManagerMarker(esp, path.c_str()))
            continue;
        line("Reverting the boot entry loader %s\n", path.c_str());
        putEntryLoaderBack(esp, path);
    }
}

// True as soon as one loader carries the marker, with the two fixed places looked at first. It
// changes nothing on the partition.
bool BootAdmRun::managerInPlace(common::EspVolume& esp)
{
    if (carriesManagerMarker(esp, esppath::kBootManager) || carriesManagerMarker(esp, esppath::kFallback))
        return true;
    std::vector<std::string> loaders = recordedEntryLoaders();
    // Duplicates are not filtered out here: a path in both lists merely gets read twice.
    for (std::string& path : BootEntryLoaders(m_env.firmwareDir))
        loaders.push_back(std::move(path));
    return std::any_of(loaders.begin(), loaders.end(),
                       [&](const std::string& path) { return carriesManagerMarker(esp, path.c_str()); });
}

// Sets what installEfiLoaderForSafeStart takes from the environment: zxpcore for the manager's
// image, firmwareDir for the boot entry and sleep for the pauses. The caller keeps the filled
// record and hands it to RevertManager if the installation has to be undone.
std::uint32_t InstallManagerForSafeStart(common::EspVolume& esp, const std::filesystem::path& zxpcore,
                                         EfiReplaced& replaced, std::function<void(std::chrono::milliseconds)> sleep,
                                         const std::filesystem::path& firmwareDir)
{
    BootAdmEnvironment environment;
    environment.zxpcore = zxpcore;
    environment.firmwareDir = firmwareDir;
    environment.sleep = std::move(sleep);
    // No log is open: the lines go to standard error, which the service's journal keeps.
    BootAdmRun run(environment);
    return run.installEfiLoaderForSafeStart(esp, replaced);
}

// A default environment is enough, because reverting takes its paths from the record and the fixed
// names, not from the firmware's variables or zxpcore.
void RevertManager(common::EspVolume& esp, const EfiReplaced& replaced)
{
    BootAdmRun run(BootAdmEnvironment{});
    run.revertEfiLoader(esp, replaced);
}

// Needs no record from the installation, unlike RevertManager; firmwareDir is passed on because
// the current boot entries are searched as well.
void RestoreSystemLoaders(common::EspVolume& esp, const std::filesystem::path& firmwareDir)
{
    BootAdmEnvironment environment;
    environment.firmwareDir = firmwareDir;
    BootAdmRun run(environment);
    run.restoreSystemLoaders(esp);
}

// The answer comes from the loaders' contents, not from the record alone: a listed path counts if
// its file carries the marker now.
bool ManagerInPlace(common::EspVolume& esp, const std::filesystem::path& firmwareDir)
{
    BootAdmEnvironment environment;
    environment.firmwareDir = firmwareDir;
    BootAdmRun run(environment);
    return run.managerInPlace(esp);
}

} // namespace zxp::bootadm
