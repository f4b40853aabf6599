#pragma once
// What the filter needs from layers that are not reachable from here yet, each behind one small
// function with the behaviour of a machine where that layer has nothing to say: the service key's
// settings, the drives and their folders, and the token keys of the users.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

namespace zxp::folderfilter {

// Values under the filter's service key (`SYSTEM\CurrentControlSet\Services\Zxmfenc`).
struct FilterSettings
{
    std::uint32_t filterFlags = 0;     // `FilterFlags`: bit 0 passive
    std::uint32_t espProtect = 1;      // `ESPProtect`: 1 protect the EFI system partition at start
    std::uint32_t removablePolicy = 0; // the machine's removable-media policy word when nobody is logged in
};
FilterSettings filterSettings();

// A drive letter as the volume layer sees it.
struct DriveInfo
{
    std::filesystem::path root; // where its file system is mounted
    std::uint32_t disk = 0;
    bool removable = false;
};
std::optional<DriveInfo> resolveDrive(char letter);

// Transforms data in place with a key of the user's logged-in token (the token library's
// encryption at a stream offset). 0 or a Windows error; FILTER_ERROR_NOT_FOUND when the user has
// no logged-in token holding that key.
std::uint32_t transformWithUserKey(uid_t uid, std::uint32_t keyId, std::uint16_t subId,
                                   std::span<const std::uint8_t, 20> iv, std::uint64_t offset,
                                   std::span<std::uint8_t> data);

// The user whose session is on the console, whose token answers the full-disk driver.
std::optional<uid_t> consoleUser();

// Tests replace any of the above; an empty function keeps the default.
struct FilterSeamsForTesting
{
    std::function<FilterSettings()> settings;
    std::function<std::optional<DriveInfo>(char)> drive;
    std::function<std::uint32_t(uid_t, std::uint32_t, std::uint16_t, std::span<const std::uint8_t, 20>, std::uint64_t,
                                std::span<std::uint8_t>)>
        transform;
    std::function<std::optional<uid_t>()> console;
};
void setFilterSeamsForTesting(FilterSeamsForTesting seams);

} // namespace zxp::folderfilter
