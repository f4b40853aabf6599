/*
 * Answers state, conversion and key-loading requests for removable disks by passing them to the
 * driver host. Each call first refuses disk numbers the host does not serve, then sends its
 * request and folds the result through one mapping. Callers thus see a single code for every disk
 * that cannot be taken.
 */
#include "outside/service/RemovableFde.h"

#include "disk/format/StatusBlock.h"
#include "outside/service/FdeQueries.h"
#include "outside/service/RemovableVolumes.h"

namespace zxp::service {

namespace {

// What the detector is told for every disk full-disk encryption cannot take.
std::uint32_t takeable(std::uint32_t result)
{
    // Three different refusals become one; everything else, including 0 for success, passes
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

bool servedByHost(std::uint32_t disk)
{
    return disk < kFirstRemovableDiskNumber;
}

} // namespace

std::uint32_t removableQuery(FdeControl& control, std::uint32_t disk, RemovableDiskState& state)
{
    // Cleared first, so a refused or failed query leaves no flags from an earlier disk.
    state = {};
    if (!servedByHost(disk))
        return fde::kResultGptDisk;
    fde::client::FdeRequest record;
    record.selectDiskNumber(disk);
    const std::uint32_t result =
        takeable(fdeOutcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_GETDISKFLAGS, record), record));
    if (result != 0)
        return result;
    // The flags are read only after a zero result, each as a whole byte where any non-zero value
    // means set.
    state.paused = record.data()[521] != 0;
    state.decrypting = record.data()[522] != 0;
    state.encrypting = record.data()[523] != 0;
    return 0;
}

std::uint32_t removableConvert(FdeControl& control, std::uint32_t disk, bool encrypt)
{
    if (!servedByHost(disk))
        return fde::kResultGptDisk;
    FdeConversion conversion;
    conversion.disk = disk;
    conversion.scheme = disk::kModeRemovableWhole;
    return takeable(fdeConvert(control, encrypt, conversion));
}

std::uint32_t removableReauth(FdeControl& control, std::uint32_t disk)
{
    if (!servedByHost(disk))
        return fde::kResultGptDisk;
    fde::client::FdeRequest record;
    record.selectDiskNumber(disk);
    return takeable(fdeOutcome(control.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_LOADDISKKEY, record), record));
}

} // namespace zxp::service
