/*
 * Queries, converts and reloads the key of removable disks through the driver host, and maps the
 * host's disks to block devices. Each request first asks whether the host serves the disk number,
 * then sends its request and passes the outcome through takeable(). That narrows several refusals
 * to the one code that callers are told to expect.
 */
#include "services/service/RemovableFde.h"

#include "formats/disk/StatusBlock.h"
#include "services/service/FdeQueries.h"
#include "services/service/RemovableVolumes.h"

#include <string>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace zxp::service {

namespace {

// What the detector is told for every disk full-disk encryption cannot take.
std::uint32_t takeable(std::uint32_t result)
{
    // Three different refusals become one answer; success and all other errors pass through
    // unchanged.
    switch (result) {
    case fde::kResultDiskNotFound:
    case fde::kResultNotSupported:
    case fde::kResultGptDisk:
        return fde::kResultGptDisk;
    default:
        return result;
    }
}

} // namespace

std::uint32_t removableQuery(FdeControl& control, std::uint32_t disk, RemovableDiskState& state)
{
    // Cleared first, so after an error, or for a disk the host does not serve, all three flags are
    // false and not left from an earlier call.
    state = {};
    // Nothing converts on a disk no host serves, and it can still hold file-mode encryption: only
    // a start or a key reload needs the host.
    if (!platform::hostServesDisk(disk))
        return 0;
    fde::client::FdeRequest record;
    record.selectDiskNumber(disk);
    const std::uint32_t result =
        takeable(fdeOutcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_GETDISKFLAGS, record), record));
    if (result != 0)
        return result;
    // The flags are single bytes in the answer and are read only after the request succeeded. Any
    // value but 0 counts as set.
    state.paused = record.data()[521] != 0;
    state.decrypting = record.data()[522] != 0;
    state.encrypting = record.data()[523] != 0;
    return 0;
}

std::uint32_t removableConvert(FdeControl& control, std::uint32_t disk, bool encrypt)
{
    // Refused here without asking the host, whereas removableQuery() answers 0 for the same disk.
    if (!platform::hostServesDisk(disk))
        return fde::kResultGptDisk;
    FdeConversion conversion;
    conversion.disk = disk;
    conversion.scheme = disk::kModeRemovableWhole;
    return takeable(fdeConvert(control, encrypt, conversion));
}

std::uint32_t removableReauth(FdeControl& control, std::uint32_t disk)
{
    if (!platform::hostServesDisk(disk))
        return fde::kResultGptDisk;
    fde::client::FdeRequest record;
    record.selectDiskNumber(disk);
    return takeable(fdeOutcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_LOADDISKKEY, record), record));
}

std::map<std::pair<unsigned, unsigned>, std::uint32_t> hostDisksByDevice(FdeControl& control)
{
    std::map<std::pair<unsigned, unsigned>, std::uint32_t> disks;
    // Only numbers below the first removable one can belong to the host. A number that fails is a
    // gap and the scan goes on; a missing host ends it, since every further request would fail
    // alike.
    for (std::uint32_t disk = 0; disk < kFirstRemovableDiskNumber; ++disk) {
        std::string path;
        bool noHost = false;
        if (fdeLowerDevice(control, disk, path, noHost) != 0) {
            if (noHost)
                break; // no host: it serves nothing
            continue;
        }
        struct stat st
        {};
        // stat follows links, so a path that links to the device node still gives the device's own
        // numbers. Anything but a block device is left out.
        if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            disks[{major(st.st_rdev), minor(st.st_rdev)}] = disk;
    }
    return disks;
}

} // namespace zxp::service
