/*
 * Turns control records into conversion calls. A handler selects the disk, copies the request's
 * fields out of the record and gathers what the start needs from the driver: the metadata disk,
 * the driver key, its options and callbacks into the user store. The start routines then decide
 * and their result goes back unchanged. Resume requests need no credentials from the record and
 * may address one disk or all of them.
 */
#include "disk/driver/ConversionRequests.h"

#include "clients/fdecontrol/FdeProtocol.h"
#include "disk/driver/ConversionStart.h"
#include "disk/driver/DiskRequests.h"
#include "disk/driver/Driver.h"
#include "disk/driver/FirstTimeSetupRequest.h"
#include "disk/driver/PrebootUsers.h"

namespace zxp::fde {

namespace {

ConversionStartRequest startRequest(const RequestRecord& record)
{
    ConversionStartRequest request;
    using namespace conversionrecord;
    request.layoutType = record.u32(kLayoutType);
    // The copies below fill whole arrays, so a field whose size drifted from the record's would
    // take in neighbouring bytes or leave some out.
    static_assert(sizeof(request.userName) == kUserNameBytes && sizeof(request.passwordDigest) == kDigestBytes);
    record.get(kUserName, request.userName);
    record.get(kDigest, request.passwordDigest);
    request.partitionMask = record.u32(kPartitionMask);
    request.startFlags = record.u32(kStartFlags);
    return request;
}

// The result borrows: its callbacks hold the driver context by reference and its key points into
// the driver state. Use it within the request and do not store it.
ConversionStartContext startContext(CZXPFDE_Driver& context, ZxpFdeDisk& disk)
{
    ConversionStartContext start;
    ZxpFdeDisk* boot = FindBootDisk(context);
    // Null means the disk keeps its own metadata, either because it is the boot disk or because no
    // boot disk was found.
    start.metadataDisk = boot != nullptr && boot != &disk ? boot : nullptr;
    ZxpFdeDriverState& state = ZxpFdeState();
    // The flag and the buffer are both tested, because the flag is set only after the key bytes
    // have been copied in.
    if (state.keyMaterialValid.load() && state.keyMaterial)
        start.driverKey = state.keyMaterial.data();
    start.driverOptions = state.DriverOptions.load();
    // Every start and stop of a conversion is the administrator's: the digest must open slot 0 of
    // the machine's users, or anyone who may send the request would convert disks at will.
    start.slotZeroAccepts = [&context](const std::uint8_t* digest) {
        // Receives the opened block, which is dropped when the callback returns; only whether it
        // opened matters.
        kernel::PoolBuffer plain;
        return OpenAdminUserBlock(context, FindBootDisk(context), digest, plain) == kResultSuccess;
    };
    // A machine without users has no administrator yet: its first encryption makes one.
    EnsureUserList(context);
    start.userStore = context.userList.count() != 0;
    start.writeDefaultUser = [&context](ZxpFdeDisk& metadata, const std::uint8_t* block) {
        return WriteUserSlot(context, metadata, 0, block);
    };
    start.reloadUsers = [&context] { ReloadUsers(context); };
    return start;
}

// The boot disk's number, when the record selects by number, stands for every disk here. A
// selection of any other kind reaches just the one disk.
std::uint32_t resume(CZXPFDE_Driver& context, const RequestRecord& record, std::uint32_t value)
{
    if (record.selectsByNumber() && record.u32(kSelectorNumber) == kBootDiskNumber)
        return ResumeAllConversions(context, value);
    ZxpFdeDisk* disk = SelectDisk(context, record);
    return disk != nullptr ? ResumeConversion(*disk, value) : kResultDiskNotFound;
}

} // namespace

std::uint32_t HandleEncryptDisk(CZXPFDE_Driver& context, const kernel::ControlPeer&, RequestRecord& record)
{
    ZxpFdeDisk* disk = SelectDisk(context, record);
    if (disk == nullptr)
        return kResultDiskNotFound;
    return StartDiskEncryption(*disk, startRequest(record), startContext(context, *disk));
}

std::uint32_t HandleDecryptDisk(CZXPFDE_Driver& context, const kernel::ControlPeer&, RequestRecord& record)
{
    ZxpFdeDisk* disk = SelectDisk(context, record);
    if (disk == nullptr)
        return kResultDiskNotFound;
    return StartDiskDecryption(*disk, startRequest(record), startContext(context, *disk));
}

std::uint32_t HandleResume(CZXPFDE_Driver& context, const kernel::ControlPeer&, RequestRecord& record)
{
    // Zero leaves both option bits of the resume clear; the newer request below supplies them from
    // the record.
    return resume(context, record, 0);
}

std::uint32_t HandleResumeNew(CZXPFDE_Driver& context, const kernel::ControlPeer&, RequestRecord& record)
{
    return resume(context, record, record.u32(520));
}

std::uint32_t HandleInitialiseFde(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record)
{
    return InitialiseFde(context, peer, record);
}

} // namespace zxp::fde
