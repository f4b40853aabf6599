/*
 * Keeps one open descriptor per volume root, keyed by folder and tagged with the device number it
 * was opened for. Both update and rootOf first reduce the mount table to the volume that owns each
 * folder, drop a held entry whose device no longer matches, and open a root only if the device
 * found there is the expected one. The map is shared under one lock, while callers share ownership
 * of the descriptors themselves.
 */
#include "outside/folderfilter/VolumeRoots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace zxp::folderfilter {

namespace {

// The volume that lives at each folder: the first mount there, of a block device (a mount over it
// comes later in the table).
std::map<std::string, platform::DeviceNumber> ownMounts(const std::vector<platform::MountEntry>& table)
{
    std::map<std::string, platform::DeviceNumber> own;
    for (const platform::MountEntry& m : table) {
        if (m.major != 0 && m.root == "/")
            own.emplace(m.mountPoint, platform::DeviceNumber{m.major, m.minor});
        else
            own.emplace(m.mountPoint, platform::DeviceNumber{0, 0}); // something else came first
    }
    std::erase_if(own, [](const auto& e) { return e.second.major == 0; });
    return own;
}

} // namespace

VolumeRoots::Held VolumeRoots::open(const std::filesystem::path& root, platform::DeviceNumber device)
{
    platform::UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st
    {};
    // Only the volume itself: with something mounted over it already, its root cannot be reached here.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || major(st.st_dev) != device.major ||
        minor(st.st_dev) != device.minor)
        return nullptr;
    return std::make_shared<const platform::UniqueFd>(std::move(fd));
}

void VolumeRoots::update(const std::vector<platform::MountEntry>& table,
                         const std::function<bool(platform::DeviceNumber)>& wanted)
{
    const auto own = ownMounts(table);
    std::lock_guard lock(m_lock);
    // Stale entries go first, so a folder that now has another device counts as not held and is
    // opened again below.
    std::erase_if(m_held, [&](const auto& e) {
        const auto it = own.find(e.first);
        return it == own.end() || it->second != e.second.device;
    });
    for (const auto& [folder, device] : own) {
        // wanted runs with m_lock held, so it must not call back into this object. It is not asked
        // again about roots already held.
        if (m_held.count(folder) != 0 || !wanted(device))
            continue;
        if (Held fd = open(folder, device))
            m_held[folder] = Entry{device, std::move(fd)};
    }
}

VolumeRoots::Held VolumeRoots::rootOf(const std::filesystem::path& root)
{
    const auto own = ownMounts(platform::mountTable());
    const auto it = own.find(root.string());
    std::lock_guard lock(m_lock);
    if (it == own.end()) {
        m_held.erase(root.string());
        return nullptr;
    }
    if (const auto held = m_held.find(root.string()); held != m_held.end()) {
        if (held->second.device == it->second)
            return held->second.fd;
        // Drops only the map's reference; the old descriptor closes once the last caller holding
        // it lets go.
        m_held.erase(held); // another medium at the same folder
    }
    Held fd = open(root, it->second);
    if (fd)
        m_held[root.string()] = Entry{it->second, fd};
    return fd;
}

std::filesystem::path VolumeRoots::storedPath(const Held& held, const std::filesystem::path& root)
{
    if (!held || !held->valid())
        return root;
    // Descriptor 7 gives /proc/self/fd/7, which is good only in this process and while the caller
    // keeps its Held.
    return "/proc/self/fd/" + std::to_string(held->get());
}

VolumeRoots& volumeRoots()
{
    static VolumeRoots roots;
    return roots;
}

} // namespace zxp::folderfilter
