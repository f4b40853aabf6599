#pragma once
// The roots of the removable volumes as they were mounted. The filter does a drive's block I/O and
// its owner and device checks through a descriptor of the volume's root, opened for each request:
// where the volume itself shows at its folder, from there; where a drive view is mounted over it,
// through the descriptor of the drive's root that the view's holder keeps (the view names it in its
// mount source), accepted only when it is the root noted while the volume still showed. So a view
// never hides the block from the filter, nor makes the filter depend on the user's daemon answering.
// Nothing is held between requests: a descriptor held open would keep the volume's mount busy, and
// every unmount and eject of the medium would fail while the service runs.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sys/BlockDevices.h"
#include "platform/sys/UniqueFd.h"
#include "services/folderfilter/DriveViewSource.h"

namespace zxp::folderfilter {

class VolumeRoots
{
public:
    // Open for one request only.
    using Held = std::shared_ptr<const platform::UniqueFd>;

    // Notes the root of every volume of the table that `wanted` accepts (its own mount: the first at
    // its folder, of a block device) while the volume itself shows there, and forgets those no
    // longer mounted there.
    void update(const std::vector<platform::MountEntry>& table,
                const std::function<bool(platform::DeviceNumber)>& wanted);
    // The root of the volume mounted at `root`, reached as described above; null when it cannot be
    // reached (something else over it, or a view over a root never seen): the caller uses the path.
    Held rootOf(const std::filesystem::path& root);
    // `root` as a path through the descriptor (it reaches the volume even with a view over it), or
    // `root` itself.
    static std::filesystem::path storedPath(const Held& held, const std::filesystem::path& root);

private:
    struct Entry
    {
        platform::DeviceNumber device;
        std::uint64_t inode = 0; // of the volume's root
    };

    std::mutex m_lock;
    std::map<std::string, Entry> m_seen;
};

// The service's own.
VolumeRoots& volumeRoots();

} // namespace zxp::folderfilter
