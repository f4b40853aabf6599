/*
 * Finds one user's trash folders, lists the items in them and clears up the records left behind by
 * shredded items. homeTrashFolder and mountedTrashTops supply the candidates, userTrashFolders
 * keeps those that pass its checks, and its result feeds trashItems before the shredding and
 * tidyTrash after it. tidyTrash compares files/ with info/ as they are at that moment, so an
 * earlier call would keep the records of items still waiting.
 */
#include "desktop/shredder/Trash.h"

#include "platform/sys/BlockDevices.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace zxp::shredder {

namespace {

constexpr std::string_view kInfoSuffix = ".trashinfo";

bool ownedFolder(const fs::path& folder, uid_t uid)
{
    struct stat st
    {};
    // lstat looks at the name itself, so a symbolic link to a folder fails S_ISDIR whoever owns
    // it.
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

// $topdir/.Trash must be a real folder with the sticky bit, so that no user can take another's place.
bool soundSharedTrash(const fs::path& folder)
{
    struct stat st
    {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

bool isLocalFileSystem(const std::string& type)
{
    static const std::set<std::string> kLocal = {"ext2",  "ext3",     "ext4",  "xfs",    "btrfs", "vfat",
                                                 "exfat", "ntfs",     "ntfs3", "f2fs",   "jfs",   "reiserfs",
                                                 "tmpfs", "bcachefs", "zfs",   "hfsplus"};
    // Exact match: a type not listed, such as nfs, counts as not local.
    return kLocal.count(type) != 0;
}

bool isRemovableDevice(unsigned major, unsigned minor)
{
    // Major 0 marks file systems without a block device number of their own, such as tmpfs and
    // btrfs, so sysfs has no entry to ask.
    if (major == 0)
        return false;
    const fs::path dev = fs::path("/sys/dev/block") / (std::to_string(major) + ":" + std::to_string(minor));
    // A partition has no removable attribute, but its disk has. /sys/dev/block/8:1 is a link into
    // the disk's folder, and the kernel follows it before it applies "..", so the second path
    // reads the disk's value.
    for (const fs::path& attr : {dev / "removable", dev / ".." / "removable"}) {
        std::ifstream in(attr);
        int value = 0;
        if (in >> value)
            return value != 0;
    }
    return false;
}

std::vector<std::string> names(const fs::path& folder)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().native());
    return out;
}

} // namespace

std::vector<fs::path> userTrashFolders(uid_t uid, const fs::path& homeTrash, const std::vector<fs::path>& mountPoints)
{
    std::vector<fs::path> out;
    auto take = [&](const fs::path& p) {
        if (!ownedFolder(p, uid))
            return;
        for (const fs::path& seen : out) {
            // Compares the folders themselves, not their spelling: a trash reached through two
            // mount points is kept once, or its items would be listed and counted twice.
            if (fs::equivalent(seen, p))
                return;
        }
        out.push_back(p);
    };
    if (!homeTrash.empty())
        take(homeTrash);
    const std::string id = std::to_string(uid);
    for (const fs::path& top : mountPoints) {
        if (soundSharedTrash(top / ".Trash"))
            take(top / ".Trash" / id);
        take(top / (".Trash-" + id));
    }
    return out;
}

fs::path homeTrashFolder()
{
    // A relative value is ignored and HOME is tried next; the empty path returned at the end makes
    // userTrashFolders skip the home trash.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/')
        return fs::path(data) / "Trash";
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return fs::path(home) / ".local/share/Trash";
    return {};
}

std::vector<fs::path> mountedTrashTops()
{
    std::vector<fs::path> out;
    for (const platform::MountEntry& m : platform::mountTable()) {
        if (!isLocalFileSystem(m.fsType) || isRemovableDevice(m.major, m.minor))
            continue;
        out.emplace_back(m.mountPoint);
    }
    return out;
}

std::vector<fs::path> trashItems(const std::vector<fs::path>& trashFolders)
{
    std::vector<fs::path> out;
    for (const fs::path& t : trashFolders) {
        struct stat st
        {};
        if (::lstat((t / "files").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        for (const std::string& n : names(t / "files"))
            out.push_back(t / "files" / n);
    }
    return out;
}

std::size_t tidyTrash(const std::vector<fs::path>& trashFolders)
{
    std::size_t left = 0;
    for (const fs::path& t : trashFolders) {
        struct stat st
        {};
        const bool hasFiles = ::lstat((t / "files").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        std::set<std::string> present;
        if (hasFiles) {
            for (std::string& n : names(t / "files"))
                present.insert(std::move(n));
        }
        left += present.size();
        if (::lstat((t / "info").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            for (const std::string& n : names(t / "info")) {
                // A name no longer than the suffix has no item part, and a shorter one would make
                // the unsigned subtraction wrap. For "a.txt.trashinfo", 15 - 10 = 5, so the item
                // looked up is "a.txt".
                if (n.size() <= kInfoSuffix.size() ||
                    n.compare(n.size() - kInfoSuffix.size(), kInfoSuffix.size(), kInfoSuffix) != 0)
                    continue;
                if (present.count(n.substr(0, n.size() - kInfoSuffix.size())) == 0)
                    (void)::unlink((t / "info" / n).c_str());
            }
        }
        (void)::unlink((t / "directorysizes").c_str());
    }
    return left;
}

} // namespace zxp::shredder
