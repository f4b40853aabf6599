/*
 * Connects the filter to the registry, the volume map, the block devices and the users' token
 * agents. Except for the settings, each lookup first asks for a test replacement and falls back to
 * the platform when that function is empty. The replacements are shared by all threads under one
 * lock.
 */
#include "services/folderfilter/FilterSeams.h"

#include <mutex>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "clients/folderfilter/FilterProtocol.h"
#include "clients/zxpapi/UserAgent.h"
#include "platform/Environment.h"
#include "platform/account/LoginSeats.h"
#include "platform/registry/RegistryKey.h"
#include "platform/sys/BlockDevices.h"
#include "platform/volume/VolumeMap.h"
#include "services/folderfilter/VolumeRoots.h"

namespace zxp::folderfilter {
namespace {

std::mutex g_lock;
FilterSeamsForTesting g_seams;

// Returns a copy taken under the lock, so the caller runs the replacement after the lock is
// released; one that itself reaches another seam does not deadlock.
template <typename F> F seam(F FilterSeamsForTesting::*member)
{
    std::lock_guard guard(g_lock);
    return g_seams.*member;
}

} // namespace

void setFilterSeamsForTesting(FilterSeamsForTesting seams)
{
    std::lock_guard guard(g_lock);
    // The whole set is replaced at once, so passing a default-constructed one restores every
    // default.
    g_seams = std::move(seams);
}

FilterSettings filterSettings()
{
    FilterSettings settings;
    platform::RegistryKey key;
    // Without the key the defaults stand: filter flags 0, ESP protection 1, removable policy 0.
    if (key.open(win::HKEY_LOCAL_MACHINE, kServiceKey) != win::ERROR_SUCCESS)
        return settings;
    settings.filterFlags = key.readDword(kFilterFlagsValue).value_or(settings.filterFlags);
    settings.espProtect = key.readDword(kEspProtectValue).value_or(settings.espProtect);
    settings.removablePolicy = key.readDword(kRemovableMediaPolicyValue).value_or(settings.removablePolicy);
    return settings;
}

std::optional<DriveInfo> resolveDrive(char letter)
{
    if (auto f = seam(&FilterSeamsForTesting::drive))
        return f(letter);
    const auto volume = platform::volumeOfLetter(letter);
    if (!volume)
        return std::nullopt;
    DriveInfo drive{volume->root, volume->disk, volume->removable, nullptr};
    // Only removable drives get a held root; for a fixed drive it stays null and stored() works
    // from the path.
    if (drive.removable)
        drive.held = volumeRoots().rootOf(drive.root);
    return drive;
}

std::filesystem::path DriveInfo::stored() const
{
    return VolumeRoots::storedPath(held, root);
}

platform::UniqueFd openDiskOfDrive(const DriveInfo& drive)
{
    if (auto f = seam(&FilterSeamsForTesting::disk))
        return f(drive);
    struct stat st
    {};
    // The stat goes through stored(), so the device number is that of the drive itself and not of
    // a mount covering it. For a partition 8:17, the whole disk opened below is 8:16.
    if (::stat(drive.stored().c_str(), &st) != 0)
        return platform::UniqueFd();
    const auto disk = platform::wholeDiskOf({major(st.st_dev), minor(st.st_dev)});
    return disk ? platform::openBlockDeviceForReading(*disk) : platform::UniqueFd();
}

std::uint32_t transformWithUserKey(uid_t uid, std::uint32_t keyId, std::uint16_t subId,
                                   std::span<const std::uint8_t, 20> iv, std::uint64_t offset,
                                   std::span<std::uint8_t> data)
{
    // A replacement here bypasses the agent entirely, so runtimePlace matters only while this one
    // is empty.
    if (auto f = seam(&FilterSeamsForTesting::transform))
        return f(uid, keyId, subId, iv, offset, data);
    const auto place = seam(&FilterSeamsForTesting::runtimePlace);
    const zxpapi::Status s = zxpapi::transformWithAgentOf(
        uid, place ? place(uid) : platform::sessionRuntimePlaceOf(uid), keyId, subId, iv, offset, data);
    if (s.isOk())
        return 0;
    // An agent that is not the account's own; anything else (no agent, no login, no such key, no
    // answer) means the user has no key to give.
    return s.extended == zxpapi::ext::AccessDenied ? FILTER_ERROR_ACCESS_DENIED : FILTER_ERROR_NOT_FOUND;
}

// With no user here, the driver's key request is still answered without an error, but with its
// status word at 1 and no key.
std::optional<uid_t> consoleUser()
{
    if (auto f = seam(&FilterSeamsForTesting::console))
        return f();
    return platform::consoleSeatUser();
}

} // namespace zxp::folderfilter
