#include "services/folderfilter/VolumeRoots.h"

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

// The descriptor when `path` opens to a folder of the device; its inode in `inode`.
VolumeRoots::Held openOn(const std::string& path, platform::DeviceNumber device, std::uint64_t& inode)
{
    platform::UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st
    {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || major(st.st_dev) != device.major ||
        minor(st.st_dev) != device.minor)
        return nullptr;
    inode = st.st_ino;
    return std::make_shared<const platform::UniqueFd>(std::move(fd));
}

} // namespace

void VolumeRoots::update(const std::vector<platform::MountEntry>& table,
                         const std::function<bool(platform::DeviceNumber)>& wanted)
{
    const auto own = ownMounts(table);
    std::lock_guard lock(m_lock);
    std::erase_if(m_seen, [&](const auto& e) {
        const auto it = own.find(e.first);
        return it == own.end() || it->second != e.second.device;
    });
    for (const auto& [folder, device] : own) {
        if (m_seen.count(folder) != 0 || !wanted(device))
            continue;
        std::uint64_t inode = 0;
        if (openOn(folder, device, inode))
            m_seen[folder] = Entry{device, inode};
    }
}

VolumeRoots::Held VolumeRoots::rootOf(const std::filesystem::path& root)
{
    const auto table = platform::mountTable();
    const auto own = ownMounts(table);
    const auto it = own.find(root.string());
    std::lock_guard lock(m_lock);
    if (it == own.end()) {
        m_seen.erase(root.string());
        return nullptr;
    }
    const platform::DeviceNumber device = it->second;
    if (const auto seen = m_seen.find(root.string()); seen != m_seen.end() && seen->second.device != device)
        m_seen.erase(seen); // another medium at the same folder

    std::uint64_t inode = 0;
    if (Held fd = openOn(root.string(), device, inode)) {
        m_seen[root.string()] = Entry{device, inode};
        return fd;
    }
    // Something is mounted over the volume. Only a drive view reaches below it, and only to the
    // root noted while the volume still showed: what its source names is otherwise not trusted.
    const auto seen = m_seen.find(root.string());
    if (seen == m_seen.end())
        return nullptr;
    std::string top;
    for (const platform::MountEntry& m : table)
        if (m.mountPoint == root.string())
            top = m.source;
    const auto holder = parseDriveViewSource(top);
    if (!holder)
        return nullptr;
    Held fd = openOn("/proc/" + std::to_string(holder->first) + "/fd/" + std::to_string(holder->second), device, inode);
    return fd && inode == seen->second.inode ? fd : nullptr;
}

std::filesystem::path VolumeRoots::storedPath(const Held& held, const std::filesystem::path& root)
{
    if (!held || !held->valid())
        return root;
    return "/proc/self/fd/" + std::to_string(held->get());
}

VolumeRoots& volumeRoots()
{
    static VolumeRoots roots;
    return roots;
}

} // namespace zxp::folderfilter
