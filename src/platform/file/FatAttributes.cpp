/*
 * Marks through an open descriptor: fstatfs tells whether the file system is FAT, then the present
 * attribute bits are read, the two are added, and the whole set is written back.
 */
#include "platform/file/FatAttributes.h"

#include <cstdint>

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/sys/UniqueFd.h"

namespace zxp::platform {

namespace {
constexpr long kFatMagic = MSDOS_SUPER_MAGIC;
}

bool markHiddenSystem(int fd)
{
    struct statfs fs
    {};
    if (::fstatfs(fd, &fs) != 0)
        return false;
    if (fs.f_type != kFatMagic)
        return true;
    std::uint32_t attributes = 0;
    if (::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) != 0)
        return false;
    if ((attributes & (ATTR_HIDDEN | ATTR_SYS)) == (ATTR_HIDDEN | ATTR_SYS))
        return true;
    // The set request replaces all the bits, so those read above must go back along with the two
    // new ones.
    attributes |= ATTR_HIDDEN | ATTR_SYS;
    return ::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attributes) == 0;
}

bool markHiddenSystemAt(int dirFd, const char* name)
{
    // O_NONBLOCK keeps the open from waiting when the name belongs to a FIFO without a writer.
    const UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return fd.valid() && markHiddenSystem(fd.get());
}

} // namespace zxp::platform
