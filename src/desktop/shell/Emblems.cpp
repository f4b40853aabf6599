/*
 * Decides which emblems an item gets from facts gathered beforehand, and reads the attributes of
 * the marker file that can stand in for a drive state. The folder filter's verdict applies to any
 * folder; the drive rules apply only to a drive's root and to folders at or below its "Encrypted"
 * folder.
 */
#include "desktop/shell/Emblems.h"

#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kStateMask = 0xFF;
constexpr std::uint32_t kEncryptedState = 3;
constexpr std::uint32_t kNoAccessState = 0;
constexpr std::uint32_t kInsideFlag = 0x100;
constexpr std::uint32_t kDeniedFlag = 0x200;

// The path's plain form: "." and ".." steps resolved as written, no trailing separator.
fs::path plain(const fs::path& p)
{
    // Normalizing keeps a trailing separator: "/a/b/" has an empty file name and becomes "/a/b".
    // "/" has no relative part and stays as it is.
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n.has_relative_path())
        n = n.parent_path();
    return n;
}

// `path` is `base` or lies below it, compared by whole components.
bool isWithin(const fs::path& path, const fs::path& base)
{
    // Whole components keep "/m/Encrypted2" out of "/m/Encrypted", which a comparison of text
    // prefixes would let in.
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty())
            continue; // a trailing separator of the base
        if (p == path.end() || *p != *b)
            return false;
    }
    return true;
}

} // namespace

Emblems decideEmblems(const EmblemFacts& f)
{
    Emblems e;
    e.encrypted = f.isDirectory && !f.passive && f.pathIsFolder && (f.hasProtectedParent || f.isProtected);

    if (!f.drive || f.drive->letter == 'A' || f.drive->letter == 'B' || f.drive->letter == 'a' ||
        f.drive->letter == 'b')
        return e;
    const fs::path path = plain(f.path);
    const bool root = path == plain(f.drive->mountPoint);
    const bool underEncrypted = !root && f.isDirectory && isWithin(path, plain(f.drive->mountPoint / "Encrypted"));
    if (!root && !underEncrypted)
        return e;
    bool driveEncrypted = false;
    if (f.driveState) {
        // Below "Encrypted", 0x103 gives encrypted and 0x303 gives denied; at the root only the
        // low byte counts, so both give encrypted and 0 gives denied.
        const std::uint32_t low = *f.driveState & kStateMask;
        const bool inside = (*f.driveState & kInsideFlag) != 0;
        const bool denied = (*f.driveState & kDeniedFlag) != 0;
        driveEncrypted = root ? low == kEncryptedState : low == kEncryptedState && inside && !denied;
        e.denied = root ? low == kNoAccessState : low == kEncryptedState && inside && denied;
    }
    // The marker can only add the encrypted emblem; it does not take back a denied one.
    if (!driveEncrypted && f.zxkdisk)
        driveEncrypted = f.zxkdisk->readOnly && f.zxkdisk->hidden && f.zxkdisk->system;
    e.encrypted = e.encrypted || driveEncrypted;
    return e;
}

std::optional<MarkerAttributes> zxkdiskAttributes(const fs::path& item)
{
    const fs::path marker = item / ".zxkdisk";
    struct stat st
    {};
    // lstat and O_NOFOLLOW keep a link from passing as the marker, and O_NONBLOCK keeps the open
    // from hanging should a pipe take its place.
    if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    MarkerAttributes a;
    const int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    std::uint32_t fat = 0;
    if (fd >= 0 && ::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &fat) == 0) {
        a.readOnly = (fat & ATTR_RO) != 0;
        a.hidden = (fat & ATTR_HIDDEN) != 0;
        a.system = (fat & ATTR_SYS) != 0;
    } else {
        // Where FAT attributes are unavailable, the write bits alone decide: mode 0444 counts as
        // read-only, 0644 does not.
        a.readOnly = (st.st_mode & 0222) == 0;
        a.hidden = a.system = true;
    }
    if (fd >= 0)
        ::close(fd);
    return a;
}

} // namespace zxp::shell
