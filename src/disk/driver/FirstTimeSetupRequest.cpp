/*
 * Turns a set-up request into a running conversion of one disk. The entry points choose the boot
 * disk and the target, reject what cannot be served and pass both to runSetup, which pairs setUp
 * with a SetupUndo. The keys form a chain: a password digest opens the slot 0 user block, that
 * block yields the key block key, and this key opens the key block with the disk key. setUp makes
 * the chain when the boot disk has no loader and follows it otherwise. It changes the driver's key
 * material, the user list and the disks' status blocks, so each such change is reported to the
 * undo object.
 */
#include "disk/driver/FirstTimeSetupRequest.h"

#include <array>
#include <cstring>
#include <string>

#include "clients/fdecontrol/FdeProtocol.h"
#include "disk/driver/ConversionStart.h"
#include "disk/driver/ConversionThreads.h"
#include "disk/driver/Discovery.h"
#include "disk/driver/DiskFiles.h"
#include "disk/driver/DiskRequests.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/FirstTimeSetup.h"
#include "disk/driver/LoaderInstall.h"
#include "disk/driver/LoaderMbr.h"
#include "disk/driver/PartitionTable.h"
#include "disk/driver/PrebootUsers.h"
#include "disk/driver/SectorMap.h"
#include "disk/driver/StatusDump.h"
#include "disk/driver/SystemData.h"
#include "disk/driver/VolumeTable.h"
#include "formats/disk/Zxpfs.h"
#include "platform/SecureBuffer.h"

namespace zxp::fde {

using namespace kernel;
namespace rec = setuprecord;

namespace {

constexpr std::uint32_t kRequestPoolTag = 0x53465A58; // "XZFS"
constexpr std::uint32_t kWholeDiskMask = 0xFFFFFFFFu;
// Handed to InstallLoader as the least size of the loader area; at 512 bytes a sector this is 4
// MiB.
constexpr std::uint32_t kSetupSectors = 8192;
// Passed only when the loader goes onto the boot disk; another target gets 0 in its place.
constexpr std::uint32_t kLoaderOptionBit = 0x10;
// Inclusive limit: a table with 11 partitions is accepted, one with 12 is refused.
constexpr std::size_t kMaxGptPartitions = 11;

// The keys of one request; wiped whatever way the request ends.
struct KeyMaterial
{
    std::array<std::uint8_t, 64> diskKey{};
    std::array<std::uint8_t, 32> keyBlockKey{};
    std::array<std::uint8_t, 16> identity{};
    std::array<std::uint8_t, 20> digest{};
    // The identity is not wiped because it is no secret: existingKeys copies it out of the key
    // block as it lies on disk, without using a key.
    ~KeyMaterial()
    {
        secureWipe(diskKey.data(), diskKey.size());
        secureWipe(keyBlockKey.data(), keyBlockKey.size());
        secureWipe(digest.data(), digest.size());
    }
};

// Reads 16-bit units up to the first zero or the end of the field, so a path that fills the field
// needs no terminator. A field that starts with zero gives an empty path.
std::u16string loaderPath(const RequestRecord& record)
{
    std::u16string path;
    for (std::size_t at = rec::kLoaderPath; at + 2 <= rec::kLoaderPathEnd; at += 2) {
        const char16_t c = static_cast<char16_t>(record.u16(at));
        if (c == 0)
            break;
        path.push_back(c);
    }
    return path;
}

// The length comes from the destination array, so a 20-byte array takes exactly 20 bytes, zeros
// included. The caller must pick an array of the field's size.
template <std::size_t N>
void copyField(const RequestRecord& record, std::size_t offset, std::array<std::uint8_t, N>& out)
{
    for (std::size_t i = 0; i < N; ++i)
        out[i] = record.u8(offset + i);
}

// What one request changed and must give back when it does not end in a running conversion.
class SetupUndo
{
public:
    // Takes its copy of the driver's key at construction, so the object must exist before setUp
    // touches the key. A key counts as present only when both the flag is set and the buffer
    // exists.
    explicit SetupUndo(CZXPFDE_Driver& context) : m_context(context)
    {
        ZxpFdeDriverState& state = ZxpFdeState();
        m_hadKey = state.keyMaterialValid.load() && state.keyMaterial;
        if (m_hadKey)
            m_oldKey = SecureBuffer(state.keyMaterial.data(), 64);
    }
    SetupUndo(const SetupUndo&) = delete;
    SetupUndo& operator=(const SetupUndo&) = delete;

    // There is no bounds check: the array has two places, which is enough because setUp reports
    // the boot disk at most once and a different target at most once.
    void loaderPlaced(ZxpFdeDisk& disk) { m_placed[m_placedCount++] = &disk; }
    void userAdded() { m_userAdded = true; }
    // A further user (and its companion) written into a store that was there before the request.
    void pairAdded(ZxpFdeDisk& boot, std::int32_t slot)
    {
        m_pairDisk = &boot;
        m_pairSlot = slot;
    }
    void keyReplaced() { m_keyReplaced = true; }
    // Must be called before the new block is read into disk.statusBlock; afterwards the old
    // contents could no longer be saved.
    void statusLoaded(ZxpFdeDisk& disk)
    {
        m_statusDisk = &disk;
        std::memcpy(m_oldStatus.data(), disk.statusBlock.data(), m_oldStatus.size());
    }

    // Puts back what the request changed; a disk whose sector 0 cannot be restored is logged.
    void undo()
    {
        // The regions are derived from the status block, so they are loaded again from the saved
        // copy; restoring the bytes alone would leave the two in disagreement.
        if (m_statusDisk != nullptr) {
            std::memcpy(m_statusDisk->statusBlock.data(), m_oldStatus.data(), m_oldStatus.size());
            LoadStatusRegions(*m_statusDisk, m_oldStatus.data());
        }
        // Counts down, so the last disk placed is cleaned first: with two entries the indexes are
        // 1, then 0, which is the target and then the boot disk. With none the body does not run.
        for (std::size_t i = m_placedCount; i-- > 0;)
            removeLoader(*m_placed[i]);
        if (m_pairDisk != nullptr) {
            // The pair may already have been copied to the other disks, so removing it from the
            // boot disk is not enough: the list is reloaded and mirrored again. If the removal
            // itself fails, the reload is skipped and the failure is only logged, so the rest of
            // the undo still runs.
            const std::uint32_t removed =
                RemoveUserSlot(m_context, kUserOptionSlotGiven | kUserOptionCompanion, m_pairDisk, m_pairSlot, nullptr);
            if (removed != kResultSuccess || ReloadAndMirrorUsers(m_context) != kResultSuccess)
                ZxpFdeLog("The user added in slot %d could not be removed again\n", static_cast<int>(m_pairSlot));
        }
        // Applies to a first set-up, where the list was emptied before the new user went in;
        // clearing it removes that user.
        if (m_userAdded)
            m_context.userList.ClearUserList();
        if (m_keyReplaced) {
            ZxpFdeDriverState& state = ZxpFdeState();
            if (m_hadKey) {
                std::memcpy(state.keyMaterial.data(), m_oldKey.data(), 64);
            } else {
                // The flag drops before the bytes are wiped, so code that tests the flag
                // afterwards does not take a wiped buffer for a key.
                state.keyMaterialValid = false;
                if (state.keyMaterial)
                    secureWipe(state.keyMaterial.data(), state.keyMaterial.size());
            }
        }
    }

private:
    // Takes the loader off one disk in the reverse order of its installation: sector 0 first, the
    // file after it, the driver's own record last.
    void removeLoader(ZxpFdeDisk& disk)
    {
        std::uint8_t present[512] = {};
        NTSTATUS status = ReadSectors(disk, 0, 1, present, 0, 2);
        // Set-up writes sector 0 near its end, so after an early failure it still holds the
        // original MBR. The restore is then skipped, status stays successful and the file is
        // deleted all the same.
        if (NT_SUCCESS(status) && CarriesLoaderId(present)) {
            status = RestoreOriginalMbr(disk);
            // The restored MBR has to reach the disk before the file is deleted; otherwise a power
            // loss could leave a boot sector that leads to a missing loader.
            if (NT_SUCCESS(status))
                status = FlushLowerDevice(disk);
        }
        if (!NT_SUCCESS(status)) {
            // Sector 0 may still lead to the loader: its file must then stay where it is.
            ZxpFdeLog("Disk %u: original MBR not restored (%08X)\n", static_cast<unsigned>(disk.diskNumber),
                      static_cast<unsigned>(status));
            return;
        }
        LoaderFilePlacement* placement = GetLoaderFilePlacement();
        const std::shared_ptr<ZxpFdeVolume> volume = FirstVolume(disk);
        if (placement != nullptr && volume) {
            // The release comes before the deletion, so the file is no longer held when it is to
            // go.
            placement->ReleaseLoaderFile(disk, *volume);
            if (!NT_SUCCESS(placement->DeleteVolumeFile(disk, *volume, kLoaderFileName)))
                ZxpFdeLog("Disk %u: the loader file could not be deleted\n", static_cast<unsigned>(disk.diskNumber));
        }
        // With loaderPresent back at 0, a repeated request treats this disk as new again. For the
        // boot disk that means another first set-up with fresh keys.
        disk.loaderPresent = 0;
        disk.loaderVersion = 0;
        disk.fsHeader.clear();
        disk.fsStart = 0;
        // The driver context keeps its own record of the boot disk's pre-boot file system, which
        // must not outlive the file system itself.
        if (disk.bootDisk.load() != 0) {
            m_context.loaderFsPresent = false;
            m_context.loaderFsHeader = PoolBuffer();
            m_context.loaderFsStart = 0;
        }
    }

    CZXPFDE_Driver& m_context;
    std::array<ZxpFdeDisk*, 2> m_placed{};
    std::size_t m_placedCount = 0;
    bool m_userAdded = false;
    bool m_keyReplaced = false;
    bool m_hadKey = false;
    // Filled only when m_hadKey is true; undo relies on that before it copies 64 bytes out of it.
    SecureBuffer m_oldKey;
    ZxpFdeDisk* m_statusDisk = nullptr;
    std::array<std::uint8_t, 512> m_oldStatus{};
    // Null means that no pair has to be removed; m_pairSlot has a meaning only when this is set.
    ZxpFdeDisk* m_pairDisk = nullptr;
    std::int32_t m_pairSlot = -1;
};

// A failed count is returned as it is, so it is not mistaken for a full store. With 2 slots free,
// a need of 3 gives kResultNoUserSlot and a need of 1 succeeds.
std::uint32_t freeSlots(CZXPFDE_Driver& context, std::uint32_t needed)
{
    std::uint32_t count = 0;
    const std::uint32_t code = CountFreeUserSlots(context, count);
    if (code != kResultSuccess)
        return code;
    return count < needed ? kResultNoUserSlot : kResultSuccess;
}

// Key material of a later disk: the one the boot disk's slot-0 user and key block already hold.
std::uint32_t existingKeys(CZXPFDE_Driver& context, ZxpFdeDisk& boot, KeyMaterial& keys, bool gpt)
{
    PoolBuffer plain;
    // keys.digest must already hold the digest from the request. It has to open the slot 0 user,
    // so a caller without that user's password gets no further than this.
    const std::uint32_t opened = OpenAdminUserBlock(context, &boot, keys.digest.data(), plain);
    // The GPT form passes on the exact reason, while the MBR form answers kResultRefused for each
    // failure. Success without a block is refused in both.
    if (opened != kResultSuccess || !plain)
        return gpt && opened != kResultSuccess ? opened : kResultRefused;
    // Despite the field's name, these 32 bytes are the key that opens the key block; the disk key
    // itself comes out of OpenKeyBlock below.
    std::memcpy(keys.keyBlockKey.data(), plain.data() + userblock::kDiskKey, keys.keyBlockKey.size());
    PoolBuffer block(keyblock::kSize, kRequestPoolTag);
    if (!block)
        return kResultNoMemory;
    const std::int64_t at = KeyBlockLocation(boot);
    if (at <= 0 ||
        !NT_SUCCESS(ReadSectors(boot, static_cast<std::uint64_t>(at), 1, block.data(), SL_OVERRIDE_VERIFY_VOLUME, 0)))
        return kResultIoFailed;
    // The disk key must be the one the machine's key block holds, or the new disk could not be
    // opened at boot.
    if (!NT_SUCCESS(OpenKeyBlock(block.data(), keys.keyBlockKey.data(), keys.diskKey.data())))
        return kResultNoStatusBlock;
    std::memcpy(keys.identity.data(), block.data() + keyblock::kIdentity, keys.identity.size());
    ZxpFdeDriverState& state = ZxpFdeState();
    // The key on disk must also match the one the driver is running with, all 64 bytes of it.
    // Without this check the new disk could be encrypted under a key that differs from the one in
    // use.
    if (!state.keyMaterialValid.load() || !state.keyMaterial ||
        std::memcmp(state.keyMaterial.data(), keys.diskKey.data(), keys.diskKey.size()) != 0)
        return kResultNoStatusBlock;
    return kResultSuccess;
}

// The boot disk's store is written first and is the source for the other disks, so a failed write
// there stops the mirroring.
std::uint32_t writeUsersEverywhere(CZXPFDE_Driver& context, ZxpFdeDisk& boot)
{
    const std::uint32_t code = WriteUserList(context, boot);
    return code != kResultSuccess ? code : MirrorUserList(context);
}

// Puts the loader's files in place but leaves the disk booting as before. The caller keeps
// `installed`, because writeLoaderBootSector later needs the start, size and old MBR sector from
// it.
std::uint32_t placeLoader(CZXPFDE_Driver& context, const ControlPeer& peer, ZxpFdeDisk& disk,
                          const RequestRecord& record, const std::u16string& path, std::uint32_t extraFlags,
                          LoaderInstallResult& installed)
{
    LoaderInstallRequest request;
    request.disk = &disk;
    request.options = record.u32(rec::kLoaderOptions);
    request.minimumSectors = kSetupSectors;
    request.imagePath = path;
    request.writeBootSector = false; // sector 0 changes only once everything else is in place
    request.extraFlags = extraFlags;
    return InstallLoader(context, peer, request, installed);
}

// This is the step that makes a disk boot through the loader. The size is passed in sectors, so an
// image of 65536 bytes is given as 128. Success is reported only after the flush.
std::uint32_t writeLoaderBootSector(ZxpFdeDisk& disk, const LoaderInstallResult& installed)
{
    NTSTATUS status = InstallLoaderMbr(disk, installed.loaderStart,
                                       static_cast<std::uint16_t>(installed.imageBytes / 512), installed.oldMbrSector);
    if (NT_SUCCESS(status))
        status = FlushLowerDevice(disk);
    return NT_SUCCESS(status) ? kResultSuccess : kResultIoFailed;
}

// The status block the request will write: the MBR form from the partition tables, the GPT form
// from the GUID partition table (on a disk set up before, from its own block when that is one).
std::uint32_t prepareStatusBlock(ZxpFdeDisk& target, const GptLayout* gpt, std::uint32_t layout, std::uint32_t mask,
                                 std::uint8_t* out512)
{
    if (gpt == nullptr)
        return PrepareMbrStatusBlock(target, layout, mask, out512);
    // The existing block is offered to the builder only when the disk has a loader and the block
    // is of the GPT form; in other cases the new one is built from the table alone.
    const bool own = target.loaderPresent != 0 && IsGptStatusBlock(target);
    const NTSTATUS built = BuildGptStatusBlock(*gpt, layout, mask, own ? target.statusBlock.data() : nullptr, out512);
    // An invalid parameter here means that the requested layout or mask does not suit the table,
    // so it is reported as a mismatch and not as a failed build.
    if (built == STATUS_INVALID_PARAMETER)
        return kResultLayoutMismatch;
    return NT_SUCCESS(built) ? kResultSuccess : kResultBuildFailed;
}

// The further user of set-up flag bit 2 and its recovery companion, authorised by the default user.
std::uint32_t addFurtherUsers(CZXPFDE_Driver& context, ZxpFdeDisk& boot, const RequestRecord& record,
                              const std::uint8_t* digest20, std::int32_t& slot)
{
    PoolBuffer authorising;
    // Works because kResultSuccess is zero: a non-zero result enters the branch and is returned.
    if (const std::uint32_t opened = OpenAdminUserBlock(context, &boot, digest20, authorising))
        return opened;
    if (!authorising)
        return kResultRefused;
    std::array<std::uint8_t, 20> name{};
    std::array<std::uint8_t, 20> digest{};
    std::array<std::uint8_t, 20> companionDigest{};
    copyField(record, rec::kPairName, name);
    copyField(record, rec::kPairDigest, digest);
    copyField(record, rec::kPairCompanionDigest, companionDigest);
    NewUserBlock user;
    // The block stores pointers into the local arrays, so these must stay alive and unwiped until
    // AddUserWithCompanion has returned.
    user.name = name.data();
    user.digest = digest.data();
    user.type = record.u32(rec::kPairType);
    user.policy = record.u32(rec::kPairPolicy);
    user.failureLimit = record.u8(rec::kPairFailureLimit);
    user.uses = record.u8(rec::kPairUses);
    // The configured values start equal to the current ones, as nothing has been used up yet.
    user.configuredPolicy = user.policy;
    user.configuredFailureLimit = user.failureLimit;
    user.configuredUses = user.uses;
    // Only the low byte of each 32-bit record field is kept: 0x0102 becomes 0x02.
    user.optionHigh = static_cast<std::uint8_t>(record.u32(rec::kPairOptionHigh));
    user.optionLow = static_cast<std::uint8_t>(record.u32(rec::kPairOptionLow));
    const CompanionValues companion{companionDigest.data(), record.u8(rec::kPairCompanionFailureLimit),
                                    record.u8(rec::kPairCompanionUses)};
    // The slot is handed back apart from the result, so the caller can see that a user was written
    // even when the call as a whole failed.
    const std::uint32_t added = AddUserWithCompanion(context, 7, &boot, authorising.data(), user, companion, slot);
    secureWipe(digest.data(), digest.size());
    secureWipe(companionDigest.data(), companionDigest.size());
    return added;
}

// The steps after the checks; `undo` learns of every change that has to go again on failure. `gpt`
// is the target's partition table for the GPT form, null for the MBR form.
std::uint32_t setUp(CZXPFDE_Driver& context, const ControlPeer& peer, const RequestRecord& record, ZxpFdeDisk& boot,
                    ZxpFdeDisk& target, const GptLayout* gpt, SetupUndo& undo)
{
    const std::uint32_t flags = record.u32(rec::kFlags);
    const std::uint32_t layout = record.u32(rec::kLayout);
    const std::uint32_t mask = record.u32(rec::kPartitionMask);
    // Decided by the boot disk and not by the target: encrypting a second disk on a machine
    // already set up must reuse the existing keys.
    const bool firstSetup = boot.loaderPresent == 0;
    const bool deployment = (flags & kSetupDeploymentUser) != 0;
    const bool moreUsers = (flags & rec::kFlagMoreUsers) != 0;

    // The claim itself comes with the thread; a disk that converts already is refused before any write.
    if (target.encrypting.load() != 0 || target.decrypting.load() != 0)
        return kResultConversionRunning;

    KeyMaterial keys;
    copyField(record, rec::kPasswordDigest, keys.digest);
    std::uint32_t code = kResultSuccess;
    if (!firstSetup) {
        EnsureUserList(context);
        if ((code = existingKeys(context, boot, keys, gpt != nullptr)) != kResultSuccess)
            return code;
    } else if (!NewUuid(keys.identity.data()) || !GenerateRandomBytes(keys.diskKey.data(), keys.diskKey.size()) ||
               !GenerateRandomBytes(keys.keyBlockKey.data(), keys.keyBlockKey.size())) {
        return kResultNoStatusBlock;
    }

    PoolBuffer status(512, kRequestPoolTag);
    if (!status)
        return kResultNoMemory;
    // Nothing is written unless the block describes the disk.
    if ((code = prepareStatusBlock(target, gpt, layout, mask, status.data())) != kResultSuccess)
        return code;

    const std::uint8_t keyBlockType = (flags & rec::kFlagRequest400) != 0 ? 6 : 0;
    // This copy is for a target other than the boot disk that has no loader yet. Building it here
    // means that a failure still costs no undo.
    PoolBuffer keyBlockA(keyblock::kSize, kRequestPoolTag);
    if (!keyBlockA)
        return kResultNoMemory;
    NTSTATUS built = BuildKeyBlock(keyBlockType, keys.identity.data(), keys.keyBlockKey.data(), keys.diskKey.data(),
                                   keyBlockA.data());
    if (!NT_SUCCESS(built))
        return static_cast<std::uint32_t>(built);

    const std::u16string path = loaderPath(record);
    LoaderInstallResult bootLoader;
    if (firstSetup) {
        if ((code = freeSlots(context, moreUsers ? 3 : 1)) != kResultSuccess)
            return code;
        std::array<std::uint8_t, 20> name{};
        copyField(record, rec::kUserName, name);
        const std::uint8_t* systemData = LoadedSystemData(context);
        // A deployment user's digest is made from the machine secret, which lies in the system
        // data, so the user cannot be built without it.
        if (deployment && systemData == nullptr)
            return kResultSystemDataMissing;
        DefaultUserRequest user;
        user.name20 = name.data();
        user.digest20 = keys.digest.data();
        user.failureLimit = record.u8(rec::kFailureLimit);
        user.setupFlags = flags;
        user.gpt = gpt != nullptr;
        user.keyBlockKey32 = keys.keyBlockKey.data();
        user.machineSecret20 = systemData != nullptr ? systemData + sdb::kMachineSecret : nullptr;
        PoolBuffer sealed;
        // The digest buffer is both input and output. For a deployment user it afterwards holds
        // the SHA-1 of the machine secret in place of the request's digest, and addFurtherUsers
        // later depends on this to open the slot 0 block.
        built = BuildDefaultUserBlock(user, sealed, keys.digest.data());
        if (built == STATUS_INSUFFICIENT_RESOURCES)
            return kResultNoMemory;
        if (!NT_SUCCESS(built))
            return static_cast<std::uint32_t>(built);
        // The boot disk has no pre-boot file system yet: whatever the list holds is stale.
        context.userList.ClearUserList();
        // Reported before the node is added, so that a failed AddUserNode also leaves an empty
        // list after the undo.
        undo.userAdded();
        if (context.userList.AddUserNode(0, sealed.data()) == nullptr)
            return kResultNoMemory;
        context.userList.markLoaded();

        // Has to precede the user slot and the key block, since both are written into the area
        // that comes with the loader.
        if ((code = placeLoader(context, peer, boot, record, path, kLoaderOptionBit, bootLoader)) != kResultSuccess)
            return code;
        undo.loaderPlaced(boot);
        if ((code = WriteUserSlot(context, boot, 0, sealed.data())) != kResultSuccess)
            return code;
        // The boot disk gets a key block of its own, built separately from the same identity and
        // keys, so either block opens to the same disk key.
        PoolBuffer keyBlockB(keyblock::kSize, kRequestPoolTag);
        if (!keyBlockB)
            return kResultNoMemory;
        built = BuildKeyBlock(keyBlockType, keys.identity.data(), keys.keyBlockKey.data(), keys.diskKey.data(),
                              keyBlockB.data());
        if (!NT_SUCCESS(built))
            return static_cast<std::uint32_t>(built);
        if ((code = WriteKeyBlock(boot, keyBlockB.data())) != kResultSuccess)
            return code;

        ZxpFdeDriverState& state = ZxpFdeState();
        if (!state.keyMaterial) {
            state.keyMaterial = PoolBuffer(64, kRequestPoolTag);
            if (!state.keyMaterial)
                return kResultNoMemory;
        }
        // Reported after the allocation, which changes no key, and before the copy, which does.
        // The valid flag follows the copy, so where no key was loaded before, a reader that tests
        // the flag does not meet a half-copied one.
        undo.keyReplaced();
        std::memcpy(state.keyMaterial.data(), keys.diskKey.data(), keys.diskKey.size());
        state.keyMaterialValid = true;
    }

    // Both paths arrive here with the disk key in `keys`, either new or taken from the boot disk.
    // The target must have it before the conversion thread starts.
    SetDiskKey(target, keys.diskKey.data());
    target.placeholderKey = 0;

    LoaderInstallResult targetLoader;
    // False when the target is the boot disk, whose loader is handled above, and when a separate
    // target already has a loader. In both cases no second loader or key block is written.
    const bool targetNew = &target != &boot && target.loaderPresent == 0;
    if (targetNew) {
        if ((code = placeLoader(context, peer, target, record, path, 0, targetLoader)) != kResultSuccess)
            return code;
        undo.loaderPlaced(target);
        if ((code = WriteKeyBlock(target, keyBlockA.data())) != kResultSuccess)
            return code;
    }

    // The further users join the store before it is copied to every disk, so the set-up either ends
    // with all of them or, undone, with none.
    if (moreUsers) {
        std::int32_t slot = -1;
        code = addFurtherUsers(context, boot, record, keys.digest.data(), slot);
        // Checked before the result code, because a slot of 0 or more means that something may
        // have been written even if the call failed. A first set-up needs no entry here: its whole
        // store goes with the loader file.
        if (slot >= 0 && !firstSetup)
            undo.pairAdded(boot, slot);
        if (code != kResultSuccess)
            return code;
    }

    // Runs without further users as well, so that a newly placed target also receives the users
    // that can open it.
    if ((code = writeUsersEverywhere(context, boot)) != kResultSuccess)
        return code;

    // The status block before sector 0: a loader boot sector never leads to a disk without one.
    const std::int64_t statusAt = StatusLocation(target);
    if (statusAt <= 0)
        return kResultNoStatusBlock;
    undo.statusLoaded(target);
    // Write, flush and read back, each only if the step before succeeded. The driver then works
    // from what the disk really returned and not from the buffer it meant to write.
    NTSTATUS io =
        WriteSectors(target, static_cast<std::uint64_t>(statusAt), 1, status.data(), SL_OVERRIDE_VERIFY_VOLUME);
    if (NT_SUCCESS(io))
        io = FlushLowerDevice(target);
    if (NT_SUCCESS(io))
        io = ReadSectors(target, static_cast<std::uint64_t>(statusAt), 1, target.statusBlock.data(),
                         SL_OVERRIDE_VERIFY_VOLUME, 0);
    if (!NT_SUCCESS(io))
        return kResultIoFailed;
    LoadStatusRegions(target, target.statusBlock.data());
    DumpRegions(target);

    // If the boot disk is also the target, only this line writes a sector 0; targetNew is false
    // then. With a separate new target on a first set-up, both are written, the boot disk first.
    if (firstSetup && (code = writeLoaderBootSector(boot, bootLoader)) != kResultSuccess)
        return code;
    if (targetNew && (code = writeLoaderBootSector(target, targetLoader)) != kResultSuccess)
        return code;

    // The MBR whole-disk layout ignores the requested mask: 0x3 becomes 0xFFFFFFFF. Other layouts
    // pass 0x3 on unchanged. A failure here is still undone, as no conversion is running yet.
    code = StartConversionThread(target, 0, layout == kModeMbrWholeDisk ? kWholeDiskMask : mask, layout, false,
                                 (flags & rec::kFlagRequest200) != 0, (flags & rec::kFlagRequest400) != 0);
    if (code != kResultSuccess)
        return code;

    // From here on the conversion runs: what follows only records, and its failures are logged.
    if (deployment) {
        if (std::uint8_t* systemData = LoadedSystemData(context)) {
            systemData[sdb::kMachineAdminPresent] = 1;
            if (StoreSystemData(context) != kResultSuccess)
                ZxpFdeLog("The deployment user marker was not written\n");
        }
    }
    if (gpt != nullptr && moreUsers) {
        if (const std::uint8_t* systemData = LoadedSystemData(context)) {
            // The identifier is stored only for a deployment that does not have one yet, so a
            // later request leaves an existing identifier alone.
            const std::uint32_t sdFlags = zxp::loadLe32(systemData + sdb::kFlags);
            if ((sdFlags & sdb::kFlagDeployment) != 0 && (sdFlags & sdb::kFlagDeploymentCompanyId) == 0 &&
                !NT_SUCCESS(StoreDeploymentCompanyUid(context)))
                ZxpFdeLog("The deployment company identifier was not written\n");
        }
    }
    // These marks decide firstSetup and targetNew in the next request, which will then reuse the
    // keys and leave both loaders in place.
    boot.loaderPresent = 1;
    target.loaderPresent = 1;
    return kResultSuccess;
}

std::uint32_t runSetup(CZXPFDE_Driver& context, const ControlPeer& peer, const RequestRecord& record, ZxpFdeDisk& boot,
                       ZxpFdeDisk& target, const GptLayout* gpt)
{
    // Created before setUp so that it saves the state from before the request. It has no
    // destructor that undoes anything; the explicit call below is what restores. Once the
    // conversion has started, setUp can only return success, so the undo does not run beneath a
    // live conversion.
    SetupUndo undo(context);
    const std::uint32_t code = setUp(context, peer, record, boot, target, gpt, undo);
    if (code != kResultSuccess) {
        ZxpFdeLog("Encryption set-up of disk %u failed: %08X\n", static_cast<unsigned>(target.diskNumber),
                  static_cast<unsigned>(code));
        undo.undo();
    }
    return code;
}

} // namespace

std::uint32_t InitialiseFde(CZXPFDE_Driver& context, const ControlPeer& peer, RequestRecord& record)
{
    const std::uint32_t layout = record.u32(rec::kLayout);
    // All three GPT layouts are passed on, though the GPT form serves two: kModeGptWholeDisk gets
    // kResultLayoutMismatch there.
    if (layout == kModeGptWholeDisk || layout == kModeGptPartitions || layout == kModeGptWholeByPartitions)
        return InitialiseFde_GPT(context, peer, record);
    if (layout != kModeMbrWholeDisk && layout != kModeMbrPartitions)
        return kResultLayoutMismatch;
    ZxpFdeDisk* boot = FindBootDisk(context);
    if (boot == nullptr)
        return kResultNoBootDisk;
    ZxpFdeDisk* target = SelectDisk(context, record);
    if (target == nullptr || IsRemovableLayoutDisk(*target))
        return kResultDiskNotFound;
    // The MBR block would describe the protective table: a whole-disk run would encrypt the GUID
    // partition tables themselves.
    if (target->gptDisk != 0 || IsGptStatusBlock(*target))
        return kResultGptDisk;
    const std::uint32_t flags = record.u32(rec::kFlags);
    // Three slots cover the default user, the further user and its companion. The check comes
    // before any change, so a full store ends the request with nothing to undo.
    if (const std::uint32_t code = freeSlots(context, (flags & rec::kFlagMoreUsers) != 0 ? 3 : 1))
        return code;
    return runSetup(context, peer, record, *boot, *target, nullptr);
}

std::uint32_t InitialiseFde_GPT(CZXPFDE_Driver& context, const ControlPeer& peer, RequestRecord& record)
{
    ZxpFdeDisk* boot = FindBootDisk(context);
    if (boot == nullptr)
        return kResultNoBootDisk;
    const std::uint32_t flags = record.u32(rec::kFlags);
    if ((flags & rec::kFlagGptRefused) != 0)
        return kResultNotServed;
    ZxpFdeDisk* target = SelectDisk(context, record);
    if (target == nullptr)
        return kResultDiskNotFound;
    if (target->volumes.size() == 0)
        return kResultVolumeNotFound;
    GptLayout gpt;
    // The result is kept and judged in two places: the partition limit first, a failed read only
    // after the layout check. An unsuitable layout is therefore reported as such even when the
    // table cannot be read.
    const NTSTATUS read = ReadGptLayout(*target, gpt);
    if (NT_SUCCESS(read) && gpt.partitions.size() > kMaxGptPartitions)
        return kResultTooManyPartitions;
    const std::uint32_t layout = record.u32(rec::kLayout);
    if (layout != kModeGptPartitions && layout != kModeGptWholeByPartitions)
        return kResultLayoutMismatch;
    // No table that the driver can trust, or an MBR disk: no block can describe it.
    if (!NT_SUCCESS(read))
        return kResultBuildFailed;
    if (const std::uint32_t code = freeSlots(context, (flags & rec::kFlagMoreUsers) != 0 ? 3 : 1))
        return code;
    // The layout lives on this stack frame. That is sufficient because setUp uses it only during
    // the call and does not hand it to the conversion thread.
    return runSetup(context, peer, record, *boot, *target, &gpt);
}

} // namespace zxp::fde
