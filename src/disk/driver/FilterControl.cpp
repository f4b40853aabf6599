/*
 * Sorts the requests on a disk's filter that move no data, and turns system events into conversion
 * stops. A device control first passes the lockout test. On a removable disk, some queries are
 * then sent down and waited for, so that totalSectors and partitionMask can follow the answer;
 * other codes go straight down. The power, usage and removal functions work apart from that path
 * and meet in StopConversion, mostly after checking the encrypting and decrypting values.
 */
#include "disk/driver/FilterControl.h"

#include <algorithm>

#include "disk/driver/DiskLayout.h"
#include "disk/driver/Driver.h"
#include "formats/disk/Bytes.h"

namespace zxp::fde {

using namespace kernel;

namespace {

constexpr std::uint32_t kUndocumentedPassCodes[] = {0x00070214, 0x00704008};
constexpr std::uint32_t kPowerSystemWorking = 1;
constexpr std::uint32_t kPowerSystemSleeping3 = 4;
constexpr std::uint32_t kPowerSystemHibernate = 5;

// The top two bits of a status are its severity and 3 means error: 0xC0000013 gives 3, while the
// warning 0x80000005 gives 2 and does not count.
bool errorSeverity(NTSTATUS status)
{
    return (static_cast<std::uint32_t>(status) >> 30) == 3;
}

NTSTATUS completeKeepingWarnings(IoRequest& request, NTSTATUS status)
{
    if (NT_ERROR(status))
        request.information = 0;
    IoCompleteRequest(request, status);
    return status;
}

// Sends the request down, waits, lets `after` look at the answer and completes it here.
template <typename After> NTSTATUS forwardAndComplete(ZxpFdeDisk& disk, IoRequest& request, After after)
{
    const NTSTATUS status = IoCallDriverAndWait(*disk.lowerDevice, request);
    // Has to run before the completion, so that the disk's size is already up to date when the
    // requester sees the answer.
    after(status);
    IoCompleteRequest(request, status);
    return status;
}

void stopFor(ZxpFdeDisk& disk, std::uint32_t action)
{
    if (action == kStopCodeSleep || action == kStopCodeHibernate || action == kStopCodeEject)
        StopConversion(disk, action);
}

} // namespace

// The media-type and verify codes are not let through, so on a locked medium they get the no-media
// answer and never reach the size tracking in FilterDeviceControl.
bool PassesWithoutKey(std::uint32_t code)
{
    switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_DISK_GET_DRIVE_LAYOUT_EX:
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX:
    case IOCTL_DISK_GET_PARTITION_INFO:
    case IOCTL_DISK_GET_DRIVE_LAYOUT:
    case IOCTL_DISK_GET_LENGTH_INFO:
    case IOCTL_STORAGE_GET_DEVICE_NUMBER:
    case IOCTL_STORAGE_QUERY_PROPERTY:
        return true;
    default:
        for (std::uint32_t pass : kUndocumentedPassCodes) {
            if (code == pass)
                return true;
        }
        return false;
    }
}

NTSTATUS FilterDeviceControl(ZxpFdeDisk& disk, IoRequest& request)
{
    if (disk.lowerDevice == nullptr)
        return completeKeepingWarnings(request, STATUS_NO_SUCH_DEVICE);
    const std::uint32_t code = request.ioControlCode;
    if (RemovableLockedOut(disk) && !PassesWithoutKey(code))
        return completeKeepingWarnings(request, kStatusNoMediaInDevice);

    if (disk.removableMediaDisk != 0) {
        switch (code) {
        case IOCTL_DISK_GET_DRIVE_GEOMETRY:
        case IOCTL_DISK_GET_MEDIA_TYPES:
        case IOCTL_STORAGE_GET_MEDIA_TYPES:
            // The medium may have come or gone: its size follows the answer.
            return forwardAndComplete(disk, request, [&disk](NTSTATUS status) {
                // An error drops the known size and a success measures it only if none is known. A
                // warning takes neither branch and leaves the size as it was.
                if (errorSeverity(status)) {
                    disk.totalSectors = 0;
                    disk.partitionMask = 0;
                } else if (NT_SUCCESS(status) && disk.totalSectors == 0) {
                    CheckDiskSize(disk);
                }
            });
        case IOCTL_DISK_CHECK_VERIFY:
        case IOCTL_STORAGE_CHECK_VERIFY:
            return forwardAndComplete(disk, request, [&disk](NTSTATUS status) {
                // A failed verify forgets the size, but a successful one does not measure it: that
                // waits for the next geometry or media-type query that succeeds.
                if (errorSeverity(status)) {
                    disk.totalSectors = 0;
                    disk.partitionMask = 0;
                }
            });
        default:
            break;
        }
    }
    // A query of type 3 goes down as the standard query.
    if (code == IOCTL_STORAGE_QUERY_PROPERTY && request.systemBuffer != nullptr && request.inputLength >= 8 &&
        zxp::loadLe32(request.systemBuffer + 4) == 3)
        zxp::storeLe32(request.systemBuffer + 4, 0);
    return IoCallDriver(*disk.lowerDevice, request);
}

void FilterSystemPower(ZxpFdeDisk& disk, PowerMinor minor, std::uint32_t systemState, std::uint32_t action)
{
    if (minor == PowerMinor::SetPower) {
        // Setting the working state stops nothing, nor does setting any state while no conversion
        // is under way. A query skips both checks and goes by the action alone.
        if (systemState != kPowerSystemWorking && (disk.encrypting.load() != 0 || disk.decrypting.load() != 0))
            stopFor(disk, action);
    } else {
        stopFor(disk, action);
    }
}

void SystemPowerDown(CZXPFDE_Driver& context, std::uint32_t action)
{
    const std::uint32_t state = action == kStopCodeHibernate ? kPowerSystemHibernate : kPowerSystemSleeping3;
    // The clamp keeps the index inside the table, and a slot within the count may still be empty.
    const std::size_t count = std::min<std::size_t>(context.diskCount.load(), kMaxDisks);
    for (std::size_t slot = 0; slot < count; ++slot) {
        if (ZxpFdeDisk* disk = context.disks[slot].load())
            FilterSystemPower(*disk, PowerMinor::SetPower, state, action);
    }
}

void FilterDeviceUsage(ZxpFdeDisk& disk, DeviceUsage usage, bool inPath)
{
    if (usage == DeviceUsage::Hibernation && inPath && (disk.encrypting.load() != 0 || disk.decrypting.load() != 0))
        StopConversion(disk, kStopCodeHibernate);
}

void FilterRemoveDevice(ZxpFdeDisk& disk)
{
    StopConversion(disk, kStopCodeEject);
    disk.removing = true;
}

bool RemovableLockedOut(const ZxpFdeDisk& disk)
{
    // A fixed disk is never locked out. A key object that exists but is not active counts the same
    // as no key.
    return disk.removableMediaDisk != 0 && disk.isProtected.load() != 0 &&
           (!disk.keyObject || disk.keyObject->active == 0);
}

} // namespace zxp::fde
