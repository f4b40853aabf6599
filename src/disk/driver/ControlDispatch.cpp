/*
 * Routes control requests from the private and the public device to their handlers through two
 * constant tables. A dispatcher looks up the code, checks the buffer lengths and the record's own
 * size field, applies passive mode, and hands the record to runCode, which checks the peer,
 * answers fixed results and takes the control request lock for rows that change state. Two kinds
 * of failure stay apart: a malformed buffer fails the request with an NTSTATUS, while a refused or
 * unknown code completes with STATUS_SUCCESS and its reason in the record's result field. The
 * administrator policy is shared state behind a lock of its own.
 */
#include "disk/driver/ControlDispatch.h"

#include <algorithm>
#include <array>
#include <vector>

#include "disk/driver/ContiguousFileRequests.h"
#include "disk/driver/ConversionRequests.h"
#include "disk/driver/DiskRequests.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/LoaderInstall.h"
#include "disk/driver/Reinitialise.h"
#include "disk/driver/SystemData.h"
#include "disk/driver/SystemRootRequest.h"
#include "disk/driver/UserAdminRequests.h"
#include "formats/disk/Bytes.h"
#include "platform/account/Administrators.h"

namespace zxp::fde {

using namespace kernel;

namespace {

// The four version words go out as 32-bit values at offsets 0, 4, 8 and 12 from kRecordParameters.
std::uint32_t handleVersion(CZXPFDE_Driver&, const ControlPeer&, RequestRecord& record)
{
    for (std::size_t i = 0; i < 4; ++i)
        record.setU32(kRecordParameters + 4 * i, kDriverVersion[i]);
    return kResultSuccess;
}

// The code keeps a handler instead of a fixed result so that a call leaves a trace in the log.
std::uint32_t handleUpgradeBootLoader(CZXPFDE_Driver&, const ControlPeer&, RequestRecord&)
{
    ZxpFdeLog("CZXPFDE_Driver::UpgradeBootLoader called\n");
    ZxpFdeLog("CZXPFDE_Driver::UpgradeBootLoader is deprecated\n");
    return kResultNotServed;
}

constexpr CodePeers kAnyone = CodePeers::Anyone;
constexpr CodePeers kPrivileged = CodePeers::Privileged;
constexpr CodePeers kAdministrators = CodePeers::Administrators;
constexpr std::uint32_t kLarge = kLargeRecordSize;
constexpr std::uint32_t kSmall = kRecordSize;

// clang-format off
const ControlCode kPrivateCodes[] = {
    // code                              size    passive peers        state  handler               fixed result
    {IOCTL_ZXPFDE_GETVERSION,            kSmall, true,   kPrivileged, false, handleVersion,         0, 0},
    {IOCTL_ZXPFDE_ENCRYPTDISK,           kSmall, false,  kPrivileged, true,  HandleEncryptDisk,     0, 0},
    {IOCTL_ZXPFDE_RETIRED_808,           kSmall, false,  kPrivileged, false, nullptr,               kResultNotServed, 0},
    {IOCTL_ZXPFDE_USERADMIN,             kSmall, false,  kPrivileged, true,  HandleUserAdmin,       0, 0},
    {IOCTL_ZXPFDE_RELEASELOADER,         kSmall, false,  kPrivileged, true,  HandleReleaseLoader,   0, 0},
    {IOCTL_ZXPFDE_CHANGEPASSWORD,        kSmall, false,  kPrivileged, true,  HandleChangePassword,  0, 0},
    {IOCTL_ZXPFDE_VERIFYUSER,            kSmall, false,  kPrivileged, true,  HandleVerifyUser,      0, 0},
    {IOCTL_ZXPFDE_DECRYPTDISK,           kSmall, false,  kPrivileged, true,  HandleDecryptDisk,     0, 0},
    {IOCTL_ZXPFDE_RESUME,                kSmall, false,  kPrivileged, true,  HandleResume,          0, 0},
    {IOCTL_ZXPFDE_INSTALLLOADER,         kSmall, false,  kPrivileged, true,  HandleInstallLoader,   0, 0},
    {IOCTL_ZXPFDE_RETIRED_821,           kSmall, true,   kPrivileged, false, nullptr,               kResultNotServed, 0},
    {IOCTL_ZXPFDE_RETIRED_822,           kSmall, true,   kPrivileged, false, nullptr,               kResultDiskNotFound, 0},
    {IOCTL_ZXPFDE_CREATECONTIGUOUSFILE,  kSmall, false,  kPrivileged, true,  HandleCreateContiguousFile, 0, 0},
    {IOCTL_ZXPFDE_MAKESSOUSER,           kSmall, true,   kPrivileged, true,  HandleMakeSsoUser,     0, 0},
    {IOCTL_ZXPFDE_INITIALISEFDE,         kLarge, false,  kPrivileged, true,  HandleInitialiseFde,   0, 0},
    {IOCTL_ZXPFDE_RESUMENEW,             kLarge, false,  kPrivileged, true,  HandleResumeNew,       0, 0},
    {IOCTL_ZXPFDE_RETIRED_833,           kLarge, false,  kPrivileged, false, nullptr,               kResultBadState, 0},
    {IOCTL_ZXPFDE_RETIRED_834,           kLarge, false,  kPrivileged, false, nullptr,               kResultNotServed, 0},
    {IOCTL_ZXPFDE_UPDATEUSERS,           kLarge, false,  kPrivileged, true,  HandleUpdateUsers,     0, 0},
    {IOCTL_ZXPFDE_SETUSERSSODATA,        kLarge, false,  kPrivileged, true,  HandleSetUserSsoData,  0, 0},
    {IOCTL_ZXPFDE_PREPARESAFESTART,      kLarge, false,  kPrivileged, true,  HandlePrepareSafeStart, 0, 0},
    {IOCTL_ZXPFDE_ADDUSER,               kLarge, false,  kPrivileged, true,  HandleAddUser,         0, 0},
    {IOCTL_ZXPFDE_READSECTORS, kSmall, false, kPrivileged, true, HandleReadSectors, 0, 0},
    {IOCTL_ZXPFDE_WRITESECTORS, kSmall, false, kPrivileged, true, HandleWriteSectors, 0, 0},
    {IOCTL_ZXPFDE_STOPOPERATION, kSmall, true, kPrivileged, true, HandleStopOperation, 0, 0},
    {IOCTL_ZXPFDE_QUERYPROGRESS, kSmall, true, kPrivileged, false, HandleQueryProgress, 0, 0},
    {IOCTL_ZXPFDE_GETDISKNAME, kSmall, true, kPrivileged, false, HandleGetDiskName, 0, 0},
    {IOCTL_ZXPFDE_VOLUMEHANDLE, kSmall, true, kPrivileged, true, HandleVolumeHandle, 0, 0},
    {IOCTL_ZXPFDE_REFRESHDISKS, kSmall, true, kPrivileged, true, HandleRefreshDisks, 0, 0},
    {IOCTL_ZXPFDE_QUERYSYSTEM, kSmall, true, kPrivileged, true, HandleQuerySystem, 0, 0},
    {IOCTL_ZXPFDE_SETWORKSTATIONID, kSmall, false, kPrivileged, true, HandleSetWorkstationId, 0, 0},
    {IOCTL_ZXPFDE_GETPARTITIONMASK, kSmall, true, kPrivileged, true, HandleGetPartitionMask, 0, 0},
    {IOCTL_ZXPFDE_GETVOLUMEINFO, kSmall, true, kPrivileged, false, HandleGetVolumeInfo, 0, 0},
    {IOCTL_ZXPFDE_GETDISKFLAGS, kSmall, true, kPrivileged, false, HandleGetDiskFlags, 0, 0},
    {IOCTL_ZXPFDE_CHECKDISK, kSmall, false, kPrivileged, false, HandleCheckDisk, 0, 0},
    {IOCTL_ZXPFDE_GETNETSERVICENAME, kSmall, true, kPrivileged, false, HandleGetNetServiceName, 0, 0},
    {IOCTL_ZXPFDE_LOADDISKKEY, kSmall, true, kPrivileged, true, HandleLoadDiskKey, 0, 0},
    {IOCTL_ZXPFDE_READSTATUSBLOCK, kSmall, false, kPrivileged, false, HandleReadStatusBlock, 0, 0},
    {IOCTL_ZXPFDE_PRECHECK, kSmall, true, kPrivileged, true, HandlePrecheck, 0, 0},
    {IOCTL_ZXPFDE_GETSYSTEMINFO, kSmall, true, kPrivileged, true, HandleGetSystemInfo, 0, 0},
    {IOCTL_ZXPFDE_REMOVESYSTEMDATA, kSmall, false, kPrivileged, true, HandleRemoveSystemData, 0, 0},
    {IOCTL_ZXPFDE_INITSYSTEMDATA, kSmall, false, kPrivileged, true, HandleInitSystemData, 0, 0},
    {IOCTL_ZXPFDE_UPDATESYSTEMDATA, kSmall, false, kPrivileged, true, HandleUpdateSystemData, 0, 0},
    {IOCTL_ZXPFDE_RETIRED_8FD,           kSmall, true,   kPrivileged, false, nullptr,               kResultIoFailed, 0},
    // Single sign-on's credential, taken once; the handler locks for itself.
    {IOCTL_ZXPFDE_TAKESSOCREDENTIAL, kLarge, true, kPrivileged, false, HandleTakeSsoCredential, 0, 0},
    {IOCTL_ZXPFDE_DROPSSOCREDENTIAL, kSmall, true, kPrivileged, false, HandleDropSsoCredential, 0, 0},
    // Root alone (the handler checks); the move takes the control request lock where it needs it.
    {IOCTL_ZXPFDE_ADOPTSYSTEMROOT, kSmall, true, kPrivileged, false, HandleAdoptSystemRoot, 0, 0},
};

// A code may stand in both tables with different terms: IOCTL_ZXPFDE_QUERYSYSTEM is for privileged
// peers on the private device and for anyone here, and IOCTL_ZXPFDE_CREATECONTIGUOUSFILE has a
// handler only in the private table. The last column, when not 0, is the length reported back in
// place of the record size, so IOCTL_ZXPFDE_RETIRED_83B takes a large record and answers a small
// one.
const ControlCode kPublicCodes[] = {
    // code                                 size    passive peers           state  handler                     fixed result      answer
    {IOCTL_ZXPFDE_RETIRED_825,              kSmall, false,  kAnyone,        false, nullptr,                    kResultNotServed, 0},
    {IOCTL_ZXPFDE_RETIRED_826,              kSmall, false,  kAnyone,        false, nullptr,                    kResultNotServed, 0},
    {IOCTL_ZXPFDE_CREATECONTIGUOUSFILE,     kSmall, false,  kAnyone,        false, nullptr,                    kResultNotServed, 0},
    {IOCTL_ZXPFDE_RETIRED_83B,              kLarge, false,  kAnyone,        false, nullptr,                    kResultRefused,   kSmall},
    {IOCTL_ZXPFDE_GETSECURITYBLOCK,         kLarge, false,  kAdministrators, false, HandleGetSecurityBlock,    0, 0},
    {IOCTL_ZXPFDE_PUB_UPGRADEBOOTLOADER,    kSmall, false,  kAnyone,        false, handleUpgradeBootLoader,    0, 0},
    {IOCTL_ZXPFDE_PUB_CONTIGUOUSFILE,       kSmall, false,  kAdministrators, true, HandlePublicContiguousFile, 0, 0},
    {IOCTL_ZXPFDE_PUB_MODIFYLOADER,         kLarge, true,   kAdministrators, true, HandleModifyLoader,         0, 0},
    {IOCTL_ZXPFDE_PUB_RETIRED_837,          kLarge, false,  kAnyone,        false, nullptr,                    kResultNotServed, kSmall},
    {IOCTL_ZXPFDE_PUB_PREPARESAFESTART,     kLarge, false,  kAdministrators, true, HandlePrepareSafeStart,     0, 0},
    {IOCTL_ZXPFDE_PUB_SETKEYBOARD,          kLarge, false,  kAdministrators, true, HandleSetKeyboard,          0, 0},
    {IOCTL_ZXPFDE_PUB_SETLOGONUSERSSODATA,  kLarge, false,  kPrivileged,    true,  HandleSetLogonUserSsoData,  0, 0},
    {IOCTL_ZXPFDE_PUB_GETKEYBOARD,          kLarge, false,  kAnyone,        true,  HandleGetKeyboard,          0, 0},
    {IOCTL_ZXPFDE_QUERYSYSTEM,              kSmall, false,  kAnyone,        true,  HandleQuerySystem,          0, 0},
    // Sets the machine's secret, identity and completion once for good: not for whoever asks first.
    {IOCTL_ZXPFDE_INITSYSTEMDATA,           kSmall, false,  kAdministrators, true, HandleInitSystemData,       0, 0},
    {IOCTL_ZXPFDE_GETEBDA,                  kLarge, false,  kAnyone,        false, HandleGetEbda,              0, 0},
    {IOCTL_ZXPFDE_PUB_CRYPTBUFFER,          kSmall, false,  kAnyone,        true,  HandleCryptBuffer,          0, 0},
    {IOCTL_ZXPFDE_PUB_REGISTERKEYREQUEST,   kSmall, false,  kAnyone,        true,  HandleRegisterKeyRequest,   0, 0},
    {IOCTL_ZXPFDE_PUB_GETDISKLAYOUT,        kLarge, true,   kAnyone,        false, HandleGetDiskLayout,        0, 0},
    {IOCTL_ZXPFDE_PUB_GETVERSION,           kSmall, false,  kAnyone,        false, handleVersion,              0, 0},
};
// clang-format on

const ControlCode* findCode(std::span<const ControlCode> table, std::uint32_t code)
{
    // The first matching row wins, so a second row for the same code in one table would not be
    // reached. The pointer leads into a constant table and stays valid for the life of the
    // program.
    const auto it = std::find_if(table.begin(), table.end(), [code](const ControlCode& c) { return c.code == code; });
    return it == table.end() ? nullptr : &*it;
}

// The peer check comes first, so a retired code also answers kResultRefused to a peer its row does
// not admit, and its fixed result only to the others.
std::uint32_t runCode(CZXPFDE_Driver& context, const ControlPeer& peer, const ControlCode& entry, RequestRecord& record)
{
    if (!PeerAdmitted(entry.peers, peer))
        return kResultRefused;
    // A row without a handler must carry its answer in fixedResult; a row with one leaves that
    // field unread.
    if (entry.handler == nullptr)
        return entry.fixedResult;
    if (!entry.changesState)
        return entry.handler(context, peer, record);
    // Held until the handler returns, which makes state-changing requests from both devices run
    // one after another. The mutex is not recursive, so a handler whose row is marked as changing
    // state must not take ControlRequestLock itself; one that locks on its own needs `false` in
    // that column.
    std::lock_guard<std::mutex> lock(ControlRequestLock());
    return entry.handler(context, peer, record);
}

struct Administrators
{
    // Guards `policy` alone and is separate from the control request lock.
    std::mutex lock;
    std::optional<platform::AdministratorPolicy> policy; // the machine's, read at the first question
};

Administrators& administrators()
{
    // Built at the first call, which C++ makes safe between threads, so its use does not depend on
    // the order in which other statics are set up.
    static Administrators instance;
    return instance;
}

} // namespace

std::span<const ControlCode> PrivateCodes()
{
    return kPrivateCodes;
}

std::span<const ControlCode> PublicCodes()
{
    return kPublicCodes;
}

const ControlCode* FindPrivateCode(std::uint32_t code)
{
    return findCode(kPrivateCodes, code);
}

const ControlCode* FindPublicCode(std::uint32_t code)
{
    return findCode(kPublicCodes, code);
}

// Gives the exact length the private dispatcher will demand for a code. An unknown code gets
// kRecordSize, the same fallback as in DispatchPrivateRequest; the two must agree, or a caller
// that sizes its buffer from here fails the length check instead of reading the result.
std::uint32_t PrivateRecordSize(std::uint32_t code)
{
    const ControlCode* entry = FindPrivateCode(code);
    return entry != nullptr ? entry->size : kRecordSize;
}

// Follows the public table, where the same code can have another size than in the private one, so
// the size must be asked of the device that will get the request.
std::uint32_t PublicRecordSize(std::uint32_t code)
{
    const ControlCode* entry = FindPublicCode(code);
    return entry != nullptr ? entry->size : kRecordSize;
}

// One mutex for both devices. It is handed out so that work whose row does not lock, such as the
// system root move, can hold it for just the part that needs it.
std::mutex& ControlRequestLock()
{
    static std::mutex lock;
    return lock;
}

// Replaces the policy at once, whether or not one was read before. Without a group the policy is
// built from an empty list, which still counts as set, so PeerIsAdministrator does not go on to
// read the machine's.
void SetAdministratorGroup(std::optional<gid_t> group)
{
    Administrators& admins = administrators();
    std::lock_guard<std::mutex> lock(admins.lock);
    admins.policy = platform::AdministratorPolicy(group ? std::vector<gid_t>{*group} : std::vector<gid_t>{});
}

bool PeerIsAdministrator(const ControlPeer& peer)
{
    // A privileged peer passes without the policy being read or its lock taken.
    if (peer.privileged)
        return true;
    platform::AdministratorPolicy policy;
    {
        // Handlers such as HandleCreateContiguousFile get here with the control request lock
        // already held. Code inside this block must therefore not take that lock, or two threads
        // could wait for each other.
        Administrators& admins = administrators();
        std::lock_guard<std::mutex> lock(admins.lock);
        if (!admins.policy)
            admins.policy = platform::AdministratorPolicy::machine();
        // The copy lets the group question below run after the lock is released, so a slow lookup
        // does not hold up other callers, and a concurrent SetAdministratorGroup cannot change the
        // policy halfway through.
        policy = *admins.policy;
    }
    return policy.inAdministratorsGroup(peer.uid, peer.gid);
}

bool PeerAdmitted(CodePeers peers, const ControlPeer& peer)
{
    switch (peers) {
    case CodePeers::Anyone:
        return true;
    case CodePeers::Privileged:
        return peer.privileged;
    case CodePeers::Administrators:
        return PeerIsAdministrator(peer);
    }
    // Reached only by a value outside the enumeration, which admits nobody.
    return false;
}

// Both lengths must equal the code's record size exactly. The request's own status tells only
// whether the record could be processed; once it could, the outcome stands in the result field,
// even for an unknown code.
NTSTATUS DispatchPrivateRequest(CZXPFDE_Driver& context, const ControlPeer& peer, ControlRequest& request)
{
    const ControlCode* entry = FindPrivateCode(request.code);
    const std::uint32_t size = entry != nullptr ? entry->size : kRecordSize;
    // Set before the checks so that a request that fails one of them reports no bytes returned.
    request.information = 0;
    if (request.inputLength < size || request.outputLength < size)
        return STATUS_BUFFER_TOO_SMALL;
    if (request.inputLength > size || request.outputLength > size)
        return STATUS_BUFFER_OVERFLOW;
    // The stated lengths say nothing of the memory behind them, so the buffer itself is measured
    // before the record is read or written.
    if (request.buffer.size() < size)
        return STATUS_INVALID_PARAMETER;
    std::uint8_t* bytes = request.buffer.data();
    if (zxp::loadLe32(bytes + kRecordSizeField) != size)
        return STATUS_INVALID_PARAMETER;
    // This is the value a handler finds in the result field while it runs; the store at the end
    // replaces it with the real outcome.
    zxp::storeLe32(bytes + kRecordResult, kResultUnhandled);

    // A code this device does not know says so; it never comes back looking like a success.
    std::uint32_t result = kResultNotServed;
    if (entry != nullptr) {
        // Passive mode is tested before the peer, so a code that does not run passive answers
        // kResultPassiveMode to whoever asks. An unknown code skips this and keeps
        // kResultNotServed.
        if (context.passiveMode.load() && !entry->runsPassive) {
            result = kResultPassiveMode;
        } else {
            RequestRecord record({bytes, size}, true);
            result = runCode(context, peer, *entry, record);
        }
    }
    zxp::storeLe32(bytes + kRecordResult, result);
    request.information = entry != nullptr && entry->answerSize != 0 ? entry->answerSize : size;
    return STATUS_SUCCESS;
}

// Differs from the private path in three ways: the access bits of the code decide which lengths
// count, an unknown code answers kResultRefused, and passive mode goes by named codes.
NTSTATUS DispatchPublicRequest(CZXPFDE_Driver& context, const ControlPeer& peer, ControlRequest& request)
{
    const ControlCode* entry = FindPublicCode(request.code);
    const std::uint32_t size = entry != nullptr ? entry->size : kRecordSize;
    const std::uint32_t access = ctlCodeAccess(request.code);
    request.information = 0;
    // A read-access code has only its output length checked and a write-access code only its input
    // length; other access values have both checked. With a record size of N, a read-access
    // request may thus come with input length 0 but needs output length N.
    const bool checkInput = access != FILE_READ_ACCESS;
    const bool checkOutput = access != FILE_WRITE_ACCESS;
    if ((checkInput && request.inputLength < size) || (checkOutput && request.outputLength < size))
        return STATUS_BUFFER_TOO_SMALL;
    if ((checkInput && request.inputLength > size) || (checkOutput && request.outputLength > size))
        return STATUS_BUFFER_OVERFLOW;
    if (request.buffer.size() < size)
        return STATUS_INVALID_PARAMETER;
    std::uint8_t* bytes = request.buffer.data();
    // A read-access request need not bring a filled record, so the size field is consulted only
    // for the other access values.
    if (access == FILE_READ_ACCESS ? request.outputLength != size : zxp::loadLe32(bytes + kRecordSizeField) != size)
        return STATUS_INVALID_PARAMETER;
    zxp::storeLe32(bytes + kRecordResult, kResultUnhandled);
    request.information = size;

    std::uint32_t result = kResultRefused;
    // These two codes are the rows marked passive in the public table, but that column is not read
    // here: letting another public code run in passive mode takes a change to this condition as
    // well as to its row. An unknown code also answers kResultPassiveMode in that mode.
    if (context.passiveMode.load() && request.code != IOCTL_ZXPFDE_PUB_GETDISKLAYOUT &&
        request.code != IOCTL_ZXPFDE_PUB_MODIFYLOADER) {
        result = kResultPassiveMode;
    } else if (entry == nullptr) {
        request.information = kRecordSize;
    } else {
        RequestRecord record({bytes, size}, false);
        result = runCode(context, peer, *entry, record);
        // Applies even when runCode refused the peer, since the answer length belongs to the row
        // and not to the outcome. In passive mode this is not reached and the full record size is
        // reported.
        if (entry->answerSize != 0)
            request.information = entry->answerSize;
    }
    // Written last and straight into the buffer, so it replaces whatever a handler may have left
    // in the result field.
    zxp::storeLe32(bytes + kRecordResult, result);
    return STATUS_SUCCESS;
}

} // namespace zxp::fde
