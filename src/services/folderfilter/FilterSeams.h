#pragma once
// What the filter needs from other layers: the service key's settings (read from the machine
// hive), and, behind small replaceable functions for tests, the drives and their folders, the
// console's user and the token keys of the users.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "clients/folderfilter/FilterProtocol.h"
#include "platform/sys/UniqueFd.h"

namespace zxp::folderfilter {

struct FilterSettings
{
    std::uint32_t filterFlags = 0;     // `FilterFlags`: bit 0 passive
    std::uint32_t espProtect = 1;      // `ESPProtect`: non-zero protects the EFI system partition at start
    std::uint32_t removablePolicy = 0; // the machine's removable-media policy word when nobody is logged in
};
// Read now, so a change applies to the next request. A value that is missing or is not a REG_DWORD
// of four bytes keeps its default.
FilterSettings filterSettings();

// A drive letter as the volume layer sees it.
struct DriveInfo
{
    std::filesystem::path root; // where its file system is mounted
    std::uint32_t disk = 0;
    bool removable = false;
    // Its root as held since the volume was mounted (VolumeRoots); null: only the path.
    std::shared_ptr<const platform::UniqueFd> held;

    // Where the filter reaches the drive's files: through the held root, which a mount over the
    // drive does not hide, else the path.
    std::filesystem::path stored() const;
};
std::optional<DriveInfo> resolveDrive(char letter);
// The whole disk that holds the drive's file system, opened for reading only.
platform::UniqueFd openDiskOfDrive(const DriveInfo& drive);

// Transforms data in place with a key of a user's logged-in token (the token library's encryption
// at a stream offset). The user's own token agent, in that user's session runtime place, does the
// transform: it takes transforms (and nothing else) from root, and the key stays in it. 0 or a
// Windows error; FILTER_ERROR_NOT_FOUND when the user has no agent, no logged-in token or no such
// key, FILTER_ERROR_ACCESS_DENIED when what listens there is not the user's. Only full-disk media
// need this: their record is written with the writer's key, and the driver's key request is
// answered with the console user's.
std::uint32_t transformWithUserKey(uid_t uid, std::uint32_t keyId, std::uint16_t subId,
                                   std::span<const std::uint8_t, 20> iv, std::uint64_t offset,
                                   std::span<std::uint8_t> data);

// The user whose session is in front on the console's seat (logind's seat0), whose token answers
// the full-disk driver; nothing without logind or while no session is in front.
std::optional<uid_t> consoleUser();

// Tests replace any of these; an empty function keeps the default.
struct FilterSeamsForTesting
{
    std::function<std::optional<DriveInfo>(char)> drive;
    std::function<platform::UniqueFd(const DriveInfo&)> disk;
    std::function<std::uint32_t(uid_t, std::uint32_t, std::uint16_t, std::span<const std::uint8_t, 20>, std::uint64_t,
                                std::span<std::uint8_t>)>
        transform;
    std::function<std::optional<uid_t>()> console;
    // Where a user's session runtime place (and so the user's token agent) is.
    std::function<std::filesystem::path(uid_t)> runtimePlace;
};
void setFilterSeamsForTesting(FilterSeamsForTesting seams);

} // namespace zxp::folderfilter
