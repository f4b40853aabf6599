/*
 * Sorts a folder by the storage under it. folderMedium takes the device number from stat, looks up
 * the file-system type of that device in /proc/self/mountinfo and asks sysfs whether the device
 * can be pulled. classifyMount then decides from the type and that answer alone, so it needs no
 * real mount. A folder or mount that is not found gives Other; a device that sysfs does not know
 * counts as not removable.
 */
#include "platform/file/FolderMedium.h"

#include <array>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace zxp::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 14> kNetwork = {"nfs",    "nfs4",       "cifs",        "smb3",     "smbfs",
                                                       "9p",     "davfs",      "afs",         "ceph",     "glusterfs",
                                                       "lustre", "fuse.sshfs", "fuse.rclone", "fuse.s3fs"};
constexpr std::array<std::string_view, 17> kDisk = {"ext2",  "ext3",     "ext4",    "xfs",   "btrfs",   "f2fs",
                                                    "jfs",   "reiserfs", "vfat",    "msdos", "exfat",   "ntfs",
                                                    "ntfs3", "fuseblk",  "hfsplus", "zfs",   "bcachefs"};

template <std::size_t N> bool listed(const std::array<std::string_view, N>& list, std::string_view type)
{
    // Names must match whole: `fuse.sshfs` is on the network list, while a FUSE type that is not
    // listed ends as Other.
    for (std::string_view t : list)
        if (t == type)
            return true;
    return false;
}

bool readsOne(const fs::path& file)
{
    std::ifstream in(file);
    std::string v;
    // A missing or empty file fails the extraction and so counts as no.
    return (in >> v) && v == "1";
}

bool removableDevice(unsigned major, unsigned minor)
{
    std::error_code ec;
    // The link resolves to the device's full path, which names the buses above it: 8:17 may end in
    // `block/sdb/sdb1`, with `/usb` earlier in the path for a USB disk.
    const fs::path device =
        fs::canonical(fs::path("/sys/dev/block") / (std::to_string(major) + ":" + std::to_string(minor)), ec);
    if (ec)
        return false;
    const std::string where = device.string();
    // The bus is asked first because USB hard disks commonly report 0 in `removable`.
    if (where.find("/usb") != std::string::npos || where.find("/mmc") != std::string::npos)
        return true;
    // A partition's disk is the folder above it.
    return readsOne(device / "removable") || readsOne(device.parent_path() / "removable");
}

} // namespace

FolderMedium classifyMount(std::string_view fsType, bool removable)
{
    if (listed(kNetwork, fsType))
        return FolderMedium::Network;
    // The removable flag matters for these types only; network types have returned already and
    // other types ignore it.
    if (listed(kDisk, fsType))
        return removable ? FolderMedium::Removable : FolderMedium::LocalDisk;
    return FolderMedium::Other;
}

FolderMedium folderMedium(const fs::path& folder)
{
    struct stat st
    {};
    if (::stat(folder.c_str(), &st) != 0)
        return FolderMedium::Other;
    const unsigned major = ::major(st.st_dev), minor = ::minor(st.st_dev);
    const std::string device = std::to_string(major) + ":" + std::to_string(minor);
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line, type;
    // Several mounts may share the device (bind mounts): they share the file system, and its type.
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers;
        if (!(fields >> id >> parent >> numbers) || numbers != device)
            continue;
        // The number of optional fields before the dash varies, so the type is sought behind it:
        // in `36 35 8:1 / /mnt rw shared:1 - ext4 /dev/sda1 rw` the tail starts with `ext4`.
        const auto dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream tail(line.substr(dash + 3));
        if (tail >> type)
            break;
    }
    if (type.empty())
        return FolderMedium::Other;
    return classifyMount(type, removableDevice(major, minor));
}

} // namespace zxp::platform
