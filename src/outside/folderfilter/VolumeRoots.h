#pragma once
// The roots of the removable volumes as they were mounted: the service opens each root (O_PATH) when
// it first sees the volume, before anything can be mounted over it, and does the drive's block I/O
// and its owner and device checks through that descriptor. A decrypted view mounted over the drive
// later never hides the block from the filter, nor makes the filter depend on the user's daemon.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sys/BlockDevices.h"
#include "platform/sys/UniqueFd.h"

namespace zxp::folderfilter {

class VolumeRoots
{
public:
    using Held = std::shared_ptr<const platform::UniqueFd>;

    // Holds the root of every volume of the table that `wanted` accepts (its own mount: the first at
    // its folder, of a block device) and lets go of those no longer mounted there.
    void update(const std::vector<platform::MountEntry>& table,
                const std::function<bool(platform::DeviceNumber)>& wanted);
    // The held root of the volume mounted at `root` when it is still that volume; else the root is
    // opened now if what shows there is the volume itself. Null when neither: the caller uses the path.
    Held rootOf(const std::filesystem::path& root);
    // `root` as a path through the held descriptor (it reaches the volume even with a mount over
    // it), or `root` itself.
    static std::filesystem::path storedPath(const Held& held, const std::filesystem::path& root);

private:
    struct Entry
    {
        platform::DeviceNumber device;
        Held fd;
    };
    Held open(const std::filesystem::path& root, platform::DeviceNumber device);

    std::mutex m_lock;
    std::map<std::string, Entry> m_held;
};

// The service's own.
VolumeRoots& volumeRoots();

} // namespace zxp::folderfilter
