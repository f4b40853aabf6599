/*
 * Serves the control requests that add, remove, change and verify the users of the pre-boot file
 * system, each kept as a 512-byte block in a numbered slot. A handler checks the record's size,
 * brings the user list up to date, finds the boot disk and opens a block with a digest where the
 * operation needs one. An opened block yields the disk key, which is carried into new or re-keyed
 * blocks before they are sealed under their own digest and written to their slot. The list in
 * memory is loaded again after a change that succeeded. Request fields are read at fixed byte
 * offsets, so the offsets are part of the protocol with the callers.
 */
#include "disk/driver/UserAdminRequests.h"

#include <cstring>
#include <vector>

#include "disk/driver/Discovery.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/Handover.h"
#include "disk/driver/PrebootUsers.h"
#include "disk/driver/RegistryParameterStore.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Zxpfs.h"

namespace zxp::fde {

using namespace kernel;
using namespace userblock;

namespace {

constexpr std::uint32_t kWorkTag = poolTag("zxua");
// Used twice by HandleGetSecurityBlock: as the sector number on a disk with the fixed layout, and
// as an argument when `secblk` is looked up in the pre-boot file system.
constexpr std::int64_t kFixedSecurity = 11;

// The records come from the dispatcher at their full size; a shorter one is never read past.
bool recordHolds(const RequestRecord& record, std::size_t size)
{
    return record.size() >= size;
}

// The copy counts as present when its first four bytes hold the magic. Callers must test for null:
// HandleChangePassword then takes the ordinary path, and HandleSetLogonUserSsoData refuses.
const std::uint8_t* handoverOf(CZXPFDE_Driver& context)
{
    return zxp::loadLe32(context.handoverCopy) == handover::kMagic ? context.handoverCopy : nullptr;
}

// The boot disk and its users file, or the answer when either is missing.
std::uint32_t bootUsers(CZXPFDE_Driver& context, ZxpFdeDisk*& boot, std::uint32_t noDisk = kResultNoBootDisk)
{
    // The sign-on handlers pass their own code for a missing disk through noDisk. The pointer is
    // set even when the users file then turns out unusable, so callers go by the result and not by
    // the pointer.
    boot = FindBootDisk(context);
    if (boot == nullptr)
        return noDisk;
    if (!LocateUsersFile(*boot).usable())
        return kResultNoUsersFile;
    return 0;
}

// The block goes out as it stands in the node, so it must have been sealed or given a new CRC
// first. An out-of-range answer from the write becomes an I/O failure, because the handlers use
// that code for a bad request.
std::uint32_t writeNode(CZXPFDE_Driver& context, ZxpFdeDisk& boot, const ZxpFdeUserNode& node)
{
    const std::uint32_t written = WriteUserSlot(context, boot, node.slot, node.block.data());
    return written == kResultOutOfRange ? kResultIoFailed : written;
}

// New random initialisation vector, salt and iteration word: a re-keyed block shares nothing with
// its former self.
bool freshKeyMaterial(std::uint8_t* plain)
{
    // A failure part way leaves the buffer half changed. Callers run this on a working copy and
    // give up before sealing, so such a mix reaches neither a listed block nor the disk.
    return GenerateRandomBytes(plain + kRandom, kRandomLength) && GenerateRandomBytes(plain + kSalt, kSaltLength) &&
           GenerateRandomBytes(plain + kIterations, 2);
}

std::uint32_t flagsOf(const std::uint8_t* block)
{
    return zxp::loadLe32(block + kFlags);
}

// Bits are cleared before others are set, so a bit named in both ends up set. With flags 0x5, set
// 0x2 and clear 0x4 the result is 0x3. The block's CRC is stale afterwards; the caller must renew
// it or seal the block.
void setFlags(std::uint8_t* block, std::uint32_t set, std::uint32_t clear = 0)
{
    zxp::storeLe32(block + kFlags, (flagsOf(block) & ~clear) | set);
}

std::uint32_t typeOf(const std::uint8_t* block)
{
    return zxp::loadLe32(block + kType);
}

NTSTATUS openNode(const ZxpFdeUserNode& node, const std::uint8_t* digest, PoolBuffer& plain)
{
    return OpenUserBlock(node, digest, plain);
}

// After a change the list is read again from the boot disk and every copy made to match it; a copy
// that could not be written is reported, so that no tool reports "done" over a stale store.
std::uint32_t reloadAfterChange(CZXPFDE_Driver& context)
{
    // The slots on the boot disk are already written when this runs, so a failure here does not
    // mean that the change was undone.
    const std::uint32_t mirrored = ReloadAndMirrorUsers(context);
    return mirrored == 0 ? 0 : kResultIoFailed;
}

// Changes bytes of the system data block and writes it to the boot disk; the bytes in memory go
// back to what they were when the write fails, so memory and disk keep telling the same.
template <typename Change> std::uint32_t changeSystemData(CZXPFDE_Driver& context, Change change)
{
    std::uint8_t* block = LoadedSystemData(context);
    if (block == nullptr)
        return kResultSystemDataMissing;
    // Allocated before anything is changed, so that running out of memory leaves the block as it
    // was.
    PoolBuffer before(kSize, kWorkTag);
    if (!before)
        return kResultNoMemory;
    std::memcpy(before.data(), block, kSize);
    change(block);
    const std::uint32_t written = StoreSystemData(context);
    if (written != 0)
        std::memcpy(block, before.data(), kSize);
    return written;
}

// The machine logon user is gone: the marker, its count and the secret it was derived from go too.
std::uint32_t clearMachineLogonMarker(CZXPFDE_Driver& context)
{
    // ClearMachineLogon reaches the block through the context. That is the same memory
    // changeSystemData has saved, so its edits are stored or rolled back with the rest and the
    // argument can be ignored.
    return changeSystemData(context, [&](std::uint8_t*) { ClearMachineLogon(context); });
}

// The enterprise company id of the deployment, from the registry into the system data block; only
// logged when it cannot be stored, since the users are in place by then.
void storeDeploymentCompany(CZXPFDE_Driver& context)
{
    const NTSTATUS status = StoreDeploymentCompanyUid(context);
    // A status of "name not found" is passed over without a log line. The function returns
    // nothing, so no failure here changes the answer of the request.
    if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND)
        ZxpFdeLog("The deployment company id could not be stored");
}

bool deploymentActive()
{
    // A failed query or a value shorter than four bytes counts as not active. The bytes 01 00 00
    // 00 load as 1 and count as active.
    RegistryParameterStore store(kCentralCtrlKey);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    return NT_SUCCESS(store.queryValue(u"DeploymentActive", type, data)) && data.size() >= 4 &&
           zxp::loadLe32(data.data()) != 0;
}

// The first slot below the limit whose block carries the name, without regard to case; -1 when none.
std::int32_t slotByName(CZXPFDE_Driver& context, ZxpFdeDisk& boot, const std::uint8_t* name20)
{
    std::uint8_t sector[kSize];
    std::int32_t found = -1;
    const std::uint32_t limit = UserSlotsOnDisk(context, boot);
    for (std::uint32_t s = 0; s < limit && found < 0; ++s) {
        // Slots that cannot be read or hold no user block are passed over and the search goes on.
        // The names are compared on the disk itself, not in the list.
        if (ReadUserSlot(context, boot, static_cast<std::int32_t>(s), sector) == 0 && IsUserBlock(sector) &&
            UserNamesEqualIgnoringCase(sector + kName, name20))
            found = static_cast<std::int32_t>(s);
    }
    secureWipe(sector, sizeof(sector));
    return found;
}

// Another listed user that carries the name in any case.
bool nameTakenByAnother(CZXPFDE_Driver& context, const std::uint8_t* name20, const ZxpFdeUserNode* self)
{
    for (ZxpFdeUserNode* node : context.userList.oldestFirst()) {
        // With self null, as when updateUser has not found its user, a match on any listed user
        // counts as taken.
        if (node != self && UserNamesEqualIgnoringCase(node->name(), name20))
            return true;
    }
    return false;
}

// ----- USERADMIN operations -----------------------------------------------------------------------

std::uint32_t addUser(CZXPFDE_Driver& context, ZxpFdeDisk& boot, const std::uint8_t* a, RequestRecord& record)
{
    const std::uint8_t* r = record.data();
    const std::uint32_t type = zxp::loadLe32(r + 629);
    if (type > kHighestType)
        return kResultOutOfRange;
    // A companion belongs to another user and is written together with that user's link to it, as
    // addUserWithCompanion and HandleUpdateUsers arrange, so a lone one is not served here.
    if (type == kTypeCompanion)
        return kResultNotServed;
    NewUserBlock user;
    user.name = r + 560;
    user.digest = r + 580;
    user.type = type;
    user.policy = zxp::loadLe32(r + 633);
    user.failureLimit = r[637];
    user.uses = r[638];
    // The configured values start out equal to the live ones. They are kept apart because the live
    // counters change, while changeUserPassword and updateUser restore limits from the configured
    // set.
    user.configuredPolicy = user.policy;
    user.configuredFailureLimit = user.failureLimit;
    user.configuredUses = user.uses;
    std::int32_t slot = -1;
    return WriteNewUserBlock(context, kUserOptionPbkdf2 | 2, &boot, a, user, slot);
}

std::uint32_t removeUser(CZXPFDE_Driver& context, ZxpFdeDisk& boot, RequestRecord& record)
{
    const std::uint8_t* r = record.data();
    // Bit 0x02 of byte 556 says that the slot number stands at 580; without it the name at 560 is
    // searched for on the disk. Bit 0x01 of the same byte asks for the companion to be removed
    // too.
    const bool bySlot = (r[556] & 0x02) != 0;
    const std::int32_t slot =
        bySlot ? static_cast<std::int32_t>(zxp::loadLe32(r + 580)) : slotByName(context, boot, r + 560);
    // This turns away slot 0, the -1 of a failed name search and numbers past the last slot alike.
    // A given number of 0xFFFFFFFF becomes -1 and is caught by the first test.
    if (slot <= 0 || static_cast<std::uint32_t>(slot) >= UserSlotsOnDisk(context, boot))
        return kResultUserNotFound;
    std::uint8_t sector[kSize];
    const bool isUser = ReadUserSlot(context, boot, slot, sector) == 0 && IsUserBlock(sector);
    const std::uint32_t type = typeOf(sector);
    secureWipe(sector, sizeof(sector));
    if (!isUser)
        return kResultUserNotFound;
    // The marker and the secret go before the slot does. When the cleared block cannot be stored,
    // the request ends here and the user is still in its slot.
    if (type == kTypeMachineLogon) {
        // Without a system data block in memory there is no secret left to clear.
        const std::uint32_t cleared = clearMachineLogonMarker(context);
        if (cleared != 0 && cleared != kResultSystemDataMissing)
            return cleared == kResultIoFailed ? kResultIoFailed : kResultUserNotFound;
    }
    const std::uint32_t options = kUserOptionSlotGiven | ((r[556] & 0x01) != 0 ? kUserOptionCompanion : 0);
    if (const std::uint32_t removed = RemoveUserSlot(context, options, &boot, slot, nullptr); removed != 0)
        return removed == kResultIoFailed ? kResultIoFailed : kResultUserNotFound;
    // HandleChangePassword compares a slot with this byte, so it must not go on naming a slot that
    // has just been emptied.
    if (context.handoverCopy[handover::kUserSlot] == static_cast<std::uint8_t>(slot))
        context.handoverCopy[handover::kUserSlot] = 0;
    return 0;
}

// The flag word at 560 selects the parts to change. Parts that concern sealed contents open the
// block with the current digest at 584 and work on the plain copy; name, flags and type alone can
// be changed in the listed block directly. Each refusal comes before the listed block is touched,
// so a refused request leaves the node as it was.
std::uint32_t updateUser(CZXPFDE_Driver& context, ZxpFdeDisk& boot, RequestRecord& record)
{
    const std::uint8_t* r = record.data();
    const std::uint32_t flags = zxp::loadLe32(r + 560);
    const std::uint8_t* current = r + 584;
    const std::uint8_t* fresh = r + 616;
    const std::uint8_t* newName = r + 648;
    ZxpFdeUserNode* node = context.userList.FindUserByName(r + 564);
    // Tested before the missing user is reported, so a request with an unknown user and a taken
    // name answers that the name is in use.
    if ((flags & 0x1) != 0 && nameTakenByAnother(context, newName, node))
        return kResultUserNameInUse;
    if (node == nullptr)
        return kResultUserNotFound;

    PoolBuffer plain;
    // Null means that no part has chosen a digest yet. A type change (0x200) picks the current
    // one, a new password (0x2) replaces that choice with the new one, and a policy change (0x100)
    // picks the current one if nothing is chosen.
    const std::uint8_t* resealWith = nullptr;
    // Opens the block at most once. Later calls find the plain copy filled and return at once, so
    // edits that earlier parts made to it are kept.
    const auto open = [&]() -> bool { return plain || NT_SUCCESS(openNode(*node, current, plain)); };
    const std::uint32_t newType = zxp::loadLe32(r + 698);
    if ((flags & 0x200) != 0) {
        if (!open())
            return kResultRefused;
        if (newType != kTypeOrdinary && newType != kTypeSingleSignOn)
            return kResultOutOfRange;
        const std::uint32_t oldType = typeOf(plain.data());
        const bool toSso = newType == kTypeSingleSignOn;
        const bool fromSso = oldType == kTypeSingleSignOn && newType == kTypeOrdinary;
        // Policy bit 0x1000 is needed to become a single-sign-on user and to go back to an
        // ordinary one; from ordinary to ordinary passes without it. The policy is judged as
        // stored, so a bit added by the same request does not count.
        if ((toSso || fromSso) && (zxp::loadLe32(plain.data() + kPolicy) & 0x1000) == 0)
            return kResultRefused;
        resealWith = current;
    }
    if ((flags & 0x2) != 0) {
        if (!open())
            return kResultRefused;
        std::uint8_t* p = plain.data();
        // While a deployment is active, an ordinary user that is not marked for limited uses needs
        // policy bit 0x40 to set a new password. A user marked by forcePasswordChange gets through
        // without it.
        if (deploymentActive() && (flagsOf(p) & kFlagLimitedUses) == 0 && typeOf(p) == kTypeOrdinary &&
            !UserHasPolicyBits(*node, current, 0x40))
            return kResultRefused;
        // A new password ends the limited-use state. In a version 2 block the counters come back
        // from the configured values: a configured failure limit of 10 puts 10 into both
        // kFailuresLeft and kFailureLimit. A block of another version gets 5 failures.
        if ((flagsOf(p) & kFlagLimitedUses) != 0) {
            setFlags(p, 0, kFlagLimitedUses | kFlagLocked);
            if (p[kVersionMajor] == 2) {
                setFlags(p, kFlagCountFailures | kFlagWritten);
                p[kFailuresLeft] = p[kConfiguredFailureLimit];
                p[kFailureLimit] = p[kConfiguredFailureLimit];
                p[kUsesLeft] = p[kConfiguredUses];
            } else {
                setFlags(p, kFlagCountFailures);
                p[kFailuresLeft] = 5;
                p[176] = 5;
            }
        }
        resealWith = fresh;
    }
    if ((flags & 0x100) != 0) {
        if (!open())
            return kResultRefused;
        const std::uint32_t policy = zxp::loadLe32(plain.data() + kPolicy);
        // The word at 694 names the bits to clear and the word at 690 the bits to set, in that
        // order. Policy 0x41 with clear 0x40 and set 0x1000 becomes 0x1001.
        zxp::storeLe32(plain.data() + kPolicy, (policy & ~zxp::loadLe32(r + 694)) | zxp::loadLe32(r + 690));
        if (resealWith == nullptr)
            resealWith = current;
    }
    if ((flags & 0x10) != 0 && !open())
        return kResultRefused;
    // Nothing is refused from here on. If the block was opened, the remaining edits must go into
    // the plain copy, because sealing builds the node's new block from it.
    std::uint8_t* target = plain ? plain.data() : node->block.data();
    // Replaces the whole policy word, and with it any bits that 0x100 merged in above.
    if ((flags & 0x10) != 0)
        zxp::storeLe32(target + kPolicy, zxp::loadLe32(r + 669));
    if ((flags & 0x1) != 0) {
        std::memcpy(target + kName, newName, kNameLength);
        target[kName + kNameLength] = 0;
    }
    // Replaces the whole flag word, including what the password change above set or cleared in it.
    if ((flags & 0x4) != 0)
        zxp::storeLe32(target + kFlags, zxp::loadLe32(r + 673));
    if ((flags & 0x200) != 0)
        zxp::storeLe32(target + kType, newType);

    if (plain) {
        // An opened block goes back sealed, with the current digest when nothing else was chosen.
        SealUserBlock(*node, resealWith != nullptr ? resealWith : current, plain.data());
    } else {
        // Edits made directly in the listed block leave its CRC stale, so it is renewed before the
        // block is written.
        UpdateNodeCrc(*node);
    }
    return writeNode(context, boot, *node);
}

std::uint32_t readUserBlock(CZXPFDE_Driver& context, ZxpFdeDisk& boot, RequestRecord& record)
{
    const std::uint32_t index = record.u32(556);
    if (index >= UserSlotsOnDisk(context, boot))
        return kResultNoUserSlot;
    std::uint8_t sector[kSize];
    const std::uint32_t read = ReadUserSlot(context, boot, static_cast<std::int32_t>(index), sector);
    // The block is handed out as it is stored on the disk, without being opened. The record is
    // left alone when the read fails.
    if (read == 0)
        record.put(560, sector, kSize);
    secureWipe(sector, sizeof(sector));
    return read == 0 ? 0 : kResultIoFailed;
}

// The loader asks for the users to be entered again at its next start.
void markLoaderForNewUsers(ZxpFdeDisk& boot)
{
    // Marking the loader is a best effort: on any obstacle the function just returns, and
    // removeAllUsers does not learn of it.
    if (boot.loaderPresent == 0 || boot.sectorSize != kSize)
        return;
    std::uint8_t sector[kSize] = {};
    if (!NT_SUCCESS(ReadSectors(boot, 0, 1, sector, SL_OVERRIDE_VERIFY_VOLUME, 0)))
        return;
    std::uint64_t loaderStart = 0;
    // Looks for the four marker bytes and takes the 64-bit number after them as the loader's first
    // sector. The last position tried is 500, where the marker fills bytes 500 to 503 and the
    // number 504 to 511. A marker followed by zero does not end the search.
    for (std::size_t at = 0; at + 12 <= kSize && loaderStart == 0; ++at) {
        if (std::memcmp(sector + at, "ZXBL", 4) == 0)
            loaderStart = zxp::loadLe64(sector + at + 4);
    }
    // The number comes from the disk, so it must lie within the disk before it is used as a sector
    // to read and later write.
    if (loaderStart == 0 || loaderStart >= boot.totalSectors ||
        !NT_SUCCESS(ReadSectors(boot, loaderStart, 1, sector, SL_OVERRIDE_VERIFY_VOLUME, 0)))
        return;
    zxp::storeLe32(sector + 10, zxp::loadLe32(sector + 10) | 0x8);
    WriteSectors(boot, loaderStart, 1, sector, 0);
}

std::uint32_t removeAllUsers(CZXPFDE_Driver& context, ZxpFdeDisk& boot, RequestRecord& record)
{
    const std::uint32_t flags = record.u32(556);
    const std::uint8_t* systemData = LoadedSystemData(context);
    // Done before any slot is emptied. If the marker and secret cannot be cleared on the disk, the
    // request stops with the users still in place.
    if (systemData != nullptr && systemData[sdb::kMachineLogonEnabled] == 1) {
        if (const std::uint32_t cleared = clearMachineLogonMarker(context); cleared != 0)
            return cleared;
    }
    std::uint8_t sector[kSize];
    std::uint32_t result = 0;
    const std::uint32_t limit = UserSlotsOnDisk(context, boot);
    // Flag 0x1 spares slot 0, the administrator's place, by starting the loop at slot 1.
    for (std::uint32_t s = (flags & 0x1) != 0 ? 1 : 0; s < limit; ++s) {
        const auto slot = static_cast<std::int32_t>(s);
        if (ReadUserSlot(context, boot, slot, sector) != 0 || !IsUserBlock(sector))
            continue;
        // The machine administrator leaves slot 0: its marker must not claim it is still there.
        if (typeOf(sector) == kTypeMachineAdmin && systemData != nullptr &&
            systemData[sdb::kMachineAdminPresent] == 1) {
            // A marker that could not be cleared does not stop the removal. The first failure is
            // remembered and becomes the answer.
            if (const std::uint32_t cleared =
                    changeSystemData(context, [](std::uint8_t* b) { b[sdb::kMachineAdminPresent] = 0; });
                cleared != 0 && result == 0)
                result = cleared;
        }
        context.userList.DestroyUserNode(context.userList.FindUserByName(sector + kName));
        const std::uint8_t zero[kSize] = {};
        // A slot that cannot be overwritten does not end the loop either; the slots after it are
        // still emptied.
        if (WriteUserSlot(context, boot, slot, zero) != 0 && result == 0)
            result = kResultIoFailed;
    }
    secureWipe(sector, sizeof(sector));
    if ((flags & 0x4) != 0)
        markLoaderForNewUsers(boot);
    return result;
}

std::uint32_t forcePasswordChange(CZXPFDE_Driver& context, ZxpFdeDisk& boot, RequestRecord& record)
{
    ZxpFdeUserNode* node = context.userList.FindUserBySlot(static_cast<std::int32_t>(record.u32(564)));
    if (node == nullptr)
        return kResultUserNotFound;
    // The flag lies in the part of the block that is not sealed, so neither the user's digest nor
    // a reseal is needed, just a new CRC. The next password set through updateUser clears it
    // again.
    setFlags(node->block.data(), kFlagLimitedUses);
    UpdateNodeCrc(*node);
    return writeNode(context, boot, *node);
}

// Changes a user on the administrator's authority. With flag 0x1000000 the user's block is opened
// with its own digest at 584 and the selected fields are changed. Without it a new plain block is
// built around the administrator's disk key, so the user's old password need not be known. Either
// one is sealed under the digest at 616; a change of name or type alone skips the sealing.
std::uint32_t modifyUser(CZXPFDE_Driver& context, ZxpFdeDisk& boot, const std::uint8_t* a, RequestRecord& record)
{
    // HandleUserAdmin passes null when the request did not ask for the administrator to be opened.
    // The check value shows that the block really is in its opened form, since the disk key may be
    // copied from it below.
    if (a == nullptr || zxp::loadLe32(a + kCheckValue) != kCheckValueWord)
        return kResultRefused;
    const std::uint8_t* r = record.data();
    const std::uint32_t flags = zxp::loadLe32(r + 560);
    const std::uint8_t* newName = r + 648;
    ZxpFdeUserNode* node = context.userList.FindUserByName(r + 564);
    if (node == nullptr)
        return kResultUserNotFound;
    if (node->block.data()[kVersionMajor] != 2)
        return kResultNotUserBlock;
    PoolBuffer plain;
    if ((flags & 0x1000000) != 0 && !NT_SUCCESS(openNode(*node, r + 584, plain)))
        return kResultRefused;
    // Both lookups must agree that no user but this one carries the new name, so a user may change
    // the case of its own name.
    const auto nameConflict = [&]() {
        ZxpFdeUserNode* other = context.userList.FindUserByName(newName);
        return (other != nullptr && other != node) || nameTakenByAnother(context, newName, node);
    };
    const auto setName = [&](std::uint8_t* block) {
        std::memcpy(block + kName, newName, kNameLength);
        block[kName + kNameLength] = 0;
    };
    if ((flags & 0x1) != 0) {
        if (nameConflict())
            return kResultUserNameInUse;
        setName(plain ? plain.data() : node->block.data());
    }
    const std::uint32_t newType = zxp::loadLe32(r + 698);
    if ((flags & 0x200) != 0) {
        if (newType != kTypeOrdinary && newType != kTypeSingleSignOn)
            return kResultOutOfRange;
        zxp::storeLe32((plain ? plain.data() : node->block.data()) + kType, newType);
    }
    if (!plain)
        UpdateNodeCrc(*node);
    // These exact values leave out 0x1000000, so no plain copy exists and the edits above went
    // into the listed block. The sealed part, and with it the password, stays as it is. The CRC is
    // renewed again because the marker byte changes after the first time.
    if (flags == 0x1 || flags == 0x200 || flags == 0x201) {
        node->block.data()[kRewriteMarker] = 0;
        UpdateNodeCrc(*node);
        return writeNode(context, boot, *node);
    }

    const std::uint8_t failureLimit = r[668];
    const std::uint32_t policy = zxp::loadLe32(r + 669);
    const std::uint8_t uses = r[677];
    const auto optionBytes = [&](std::uint8_t* block) {
        if ((flags & 0x20) != 0) {
            block[kOptionHigh] = r[682];
            block[kOptionLow] = r[686];
        }
    };
    if (!plain) {
        plain = PoolBuffer(kSize, kWorkTag);
        if (!plain)
            return kResultNoMemory;
        std::uint8_t* p = plain.data();
        std::memcpy(p, node->block.data(), kSize);
        p[kVersionMajor] = 2;
        // The copied range is still sealed under the old digest and cannot be used, so it is
        // emptied and filled again with the check value, the disk key and the limits. Those limits
        // come from the record whatever flags 0x10, 0x40 and 0x80 say, unlike in the other branch.
        std::memset(p + kEncryptedBegin, 0, kEncryptedEnd - kEncryptedBegin);
        zxp::storeLe32(p + kCheckValue, kCheckValueWord);
        std::memcpy(p + kDiskKey, a + kDiskKey, kDiskKeyLength);
        if ((flags & 0x1) != 0) {
            if (nameConflict())
                return kResultUserNameInUse;
            setName(p);
        }
        optionBytes(p);
        zxp::storeLe32(p + kPolicy, policy);
        zxp::storeLe32(p + kConfiguredPolicy, policy);
        p[kFailuresLeft] = p[kFailureLimit] = p[kConfiguredFailureLimit] = failureLimit;
        p[kUsesLeft] = p[kConfiguredUses] = uses;
    } else {
        std::uint8_t* p = plain.data();
        optionBytes(p);
        // An opened block still has its old values, so here each field changes just when its flag
        // asks for it. Live and configured values are set together.
        if ((flags & 0x10) != 0) {
            zxp::storeLe32(p + kPolicy, policy);
            zxp::storeLe32(p + kConfiguredPolicy, policy);
        }
        if ((flags & 0x40) != 0)
            p[kFailuresLeft] = p[kFailureLimit] = p[kConfiguredFailureLimit] = failureLimit;
        if ((flags & 0x80) != 0)
            p[kUsesLeft] = p[kConfiguredUses] = uses;
    }
    std::uint8_t* p = plain.data();
    if (!freshKeyMaterial(p))
        return kResultIoFailed;
    // The user gets a new digest here, so the limited-use and locked states end with it.
    setFlags(p, kFlagPbkdf2 | kFlagCountFailures | kFlagWritten | kFlagCurrentFormat, kFlagLimitedUses | kFlagLocked);
    p[kRewriteMarker] = 0;
    SealUserBlock(*node, r + 616, p);
    return writeNode(context, boot, *node);
}

std::uint32_t addUserWithCompanion(CZXPFDE_Driver& context, ZxpFdeDisk& boot, const std::uint8_t* a,
                                   RequestRecord& record)
{
    const std::uint8_t* r = record.data();
    std::uint32_t freeSlots = 0;
    if (const std::uint32_t counted = CountFreeUserSlots(context, freeSlots); counted != 0)
        return counted;
    // The user and its companion take a slot each. Counting first means that with a single free
    // slot the request fails before anything is written.
    if (freeSlots < 2)
        return kResultNoUserSlot;
    NewUserBlock user;
    user.name = r + 560;
    user.digest = r + 580;
    user.type = zxp::loadLe32(r + 628);
    user.policy = zxp::loadLe32(r + 632);
    user.failureLimit = r[668];
    user.uses = r[669];
    user.configuredPolicy = user.policy;
    user.configuredFailureLimit = user.failureLimit;
    user.configuredUses = user.uses;
    // The option fields are 32 bits wide in the record but one byte in the block, so the low byte
    // is kept: 0x102 is stored as 0x02.
    user.optionHigh = static_cast<std::uint8_t>(zxp::loadLe32(r + 672));
    user.optionLow = static_cast<std::uint8_t>(zxp::loadLe32(r + 676));
    const CompanionValues companion{r + 636, r[670], r[671]};
    std::int32_t slot = -1;
    return AddUserWithCompanion(context, 7, &boot, a, user, companion, slot);
}

std::uint32_t replaceUser(CZXPFDE_Driver& context, ZxpFdeDisk& boot, const std::uint8_t* a, RequestRecord& record)
{
    const std::uint8_t* name = record.data() + 560;
    const std::uint32_t options = kUserOptionCompanion | kUserOptionByName;
    // The first removal has to succeed, so replacing a user that does not exist fails without
    // adding one.
    if (const std::uint32_t removed = RemoveUserSlot(context, options, &boot, 0, name); removed != 0)
        return removed;
    // Further users may carry the same name. They are removed one by one until none is found; the
    // bound keeps the loop finite.
    for (std::uint32_t again = 0; again < 256; ++again) {
        const std::uint32_t removed = RemoveUserSlot(context, options, &boot, 0, name);
        if (removed == kResultUserNotFound)
            break;
        if (removed != 0)
            return removed;
    }
    // The removals went to the disk slot by slot. Loading the list again lets the new pair be
    // added against a list that no longer holds the old users. The record has the same layout as
    // for operation 64.
    ReloadUsers(context);
    return addUserWithCompanion(context, boot, a, record);
}

} // namespace

std::uint32_t HandleUserAdmin(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    if (!recordHolds(record, kRecordSize))
        return kResultOutOfRange;
    EnsureUserList(context);
    ZxpFdeDisk* boot = nullptr;
    if (const std::uint32_t found = bootUsers(context, boot); found != 0)
        return found;
    const std::uint32_t operation = record.u32(520);
    PoolBuffer a;
    // The administrator's block is opened with the digest at 524 for all operations but 3, 4 and
    // 8, and for 32 when bit 0x01 of byte 556 is set. An unknown operation has to pass this step
    // too before it is answered as not supported.
    const bool needsAdmin =
        operation != 3 && operation != 4 && operation != 8 && (operation != 32 || (record.u8(556) & 0x01) != 0);
    if (needsAdmin) {
        if (const std::uint32_t opened = OpenAdminUserBlock(context, boot, record.data() + 524, a); opened != 0)
            return opened;
    }
    std::uint32_t result = 0;
    switch (operation) {
    case 1:
        result = addUser(context, *boot, a.data(), record);
        break;
    case 2:
        result = removeUser(context, *boot, record);
        break;
    case 3:
        result = updateUser(context, *boot, record);
        break;
    case 4:
        // Reading changes nothing, so it returns at once and skips the reload at the end.
        return readUserBlock(context, *boot, record);
    case 8:
        result = removeAllUsers(context, *boot, record);
        break;
    case 16:
        result = forcePasswordChange(context, *boot, record);
        break;
    case 32:
        result = modifyUser(context, *boot, a ? a.data() : nullptr, record);
        break;
    case 64:
        result = addUserWithCompanion(context, *boot, a.data(), record);
        break;
    case 128:
        result = replaceUser(context, *boot, a.data(), record);
        break;
    default:
        // Nothing was done: that is not a success.
        return kResultNotSupported;
    }
    return result == 0 ? reloadAfterChange(context) : result;
}

namespace {

// The pointers lead into the request record or the handover copy and are not owned, so both must
// outlive the call. The failure limit and policy are used when the authorising block is not of
// version 2; otherwise its own configured values apply.
struct PasswordChange
{
    bool countChange = false;
    std::int32_t authorisingSlot = -1;
    std::int32_t targetSlot = -1;
    const std::uint8_t* authorisingDigest = nullptr;
    const std::uint8_t* newDigest = nullptr;
    std::uint8_t failureLimit = 0;
    std::uint32_t policy = 0;
};

// Opens the authorising user's block to get the disk key, rebuilds the target's block around that
// key and seals it under the new digest. The target's own sealed contents are never opened, so its
// old password is not needed when another user authorises the change.
std::uint32_t changeUserPassword(CZXPFDE_Driver& context, const PasswordChange& change)
{
    ZxpFdeDisk* boot = FindBootDisk(context);
    if (boot == nullptr)
        return kResultNoBootDisk;
    ZxpFdeUserNode* authorising = context.userList.FindUserBySlot(change.authorisingSlot);
    ZxpFdeUserNode* target = context.userList.FindUserBySlot(change.targetSlot);
    if (authorising == nullptr || target == nullptr)
        return kResultUserNotFound;
    PoolBuffer auth;
    if (!NT_SUCCESS(openNode(*authorising, change.authorisingDigest, auth)))
        return kResultRefused;
    PoolBuffer work(kSize, kWorkTag);
    if (!work)
        return kResultNoMemory;
    std::uint8_t* p = work.data();
    const std::uint8_t* au = auth.data();
    // The work is done on a copy. The listed node keeps its old block until the reload at the end,
    // so a failed write leaves the list as it was.
    std::memcpy(p, target->block.data(), kSize);
    std::memset(p + kEncryptedBegin, 0, kEncryptedEnd - kEncryptedBegin);
    setFlags(p, kFlagCurrentFormat, kFlagLimitedUses | kFlagLocked);
    zxp::storeLe32(p + kCheckValue, kCheckValueWord);
    std::memcpy(p + kDiskKey, au + kDiskKey, kDiskKeyLength);
    if (au[kVersionMajor] == 2) {
        // The target's live limits come from the authorising user's configured ones: a configured
        // failure limit of 8 there gives the target 8 as its limit and 8 failures left.
        std::memcpy(p + kPolicy, au + kConfiguredPolicy, 4);
        p[kFailureLimit] = p[kFailuresLeft] = au[kConfiguredFailureLimit];
        p[kUsesLeft] = au[kConfiguredUses];
    } else {
        p[kUsesLeft] = kUnlimited;
        zxp::storeLe32(p + kPolicy, change.policy);
        p[kFailureLimit] = p[kFailuresLeft] = change.failureLimit;
    }
    setFlags(p, kFlagCountFailures | kFlagWritten | kFlagPbkdf2);
    // Ordinary changes are counted; the reset after a pre-boot recovery leaves the counter as it
    // is.
    if (change.countChange)
        ++p[kChangeCounter];
    if (!freshKeyMaterial(p))
        return kResultIoFailed;
    SealUserBlockInPlace(p, change.newDigest);
    // Without a users file the new password would exist nowhere but here.
    const std::uint32_t written = WriteUserSlot(context, *boot, change.targetSlot, p);
    if (written != 0)
        return written == kResultOutOfRange ? kResultIoFailed : written;
    return reloadAfterChange(context);
}

} // namespace

std::uint32_t HandleChangePassword(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    if (!recordHolds(record, kRecordSize))
        return kResultOutOfRange;
    EnsureUserList(context);
    const std::uint8_t* r = record.data();
    PasswordChange change;
    change.newDigest = r + 560;
    change.failureLimit = r[592];
    change.policy = zxp::loadLe32(r + 593);
    const std::uint8_t* copy = handoverOf(context);
    // A reset needs a handover with both bit 0x01 of the login flags and kFlagSingleSignOnVoid. If
    // either is missing, or there is no handover, the record itself must name both slots and bring
    // the authorising digest.
    const bool preBootReset = copy != nullptr && (zxp::loadLe32(copy + handover::kLoginFlags) & 0x01) != 0 &&
                              (zxp::loadLe32(copy + handover::kFlags) & handover::kFlagSingleSignOnVoid) != 0;
    if (!preBootReset) {
        change.countChange = true;
        change.authorisingSlot = r[520];
        change.targetSlot = r[524];
        change.authorisingDigest = r + 528;
        return changeUserPassword(context, change);
    }
    // In a reset the slots are not the caller's choice: the one at 520 must equal the handover's
    // kRecoverySlot and the one at 524 its kUserSlot.
    if (zxp::loadLe32(r + 520) != zxp::loadLe32(copy + handover::kRecoverySlot))
        return kResultNotUserBlock;
    if (r[524] != copy[handover::kUserSlot])
        return kResultWrongUser;
    // The two fields trade places compared with the ordinary change. With 3 at 520 and 7 at 524,
    // slot 7 authorises here and slot 3 gets the new password; in an ordinary change slot 3 would
    // authorise and slot 7 would change. The digest comes from the handover and not from the
    // record.
    change.authorisingSlot = r[524];
    change.targetSlot = r[520];
    change.authorisingDigest = copy + handover::kPasswordDigest;
    return changeUserPassword(context, change);
}

// Finds the user by identity and checks the digest at 540 by opening the block with it. Success
// also rewrites the block: it is brought to version 2, given new key material and limits, unlocked
// and sealed under the digest at 572.
std::uint32_t HandleVerifyUser(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    if (!recordHolds(record, kRecordSize))
        return kResultOutOfRange;
    EnsureUserList(context);
    ZxpFdeDisk* boot = nullptr;
    if (const std::uint32_t found = bootUsers(context, boot); found != 0)
        return found;
    const std::uint8_t* r = record.data();
    const std::uint32_t flags = zxp::loadLe32(r + 520);
    ZxpFdeUserNode* node = context.userList.FindUserByIdentity(r + 524);
    if (node == nullptr)
        return kResultUserNotFound;
    PoolBuffer plain;
    if (!NT_SUCCESS(openNode(*node, r + 540, plain)))
        return kResultRefused;
    std::uint8_t* p = plain.data();
    // These collect the values for the rewritten block: a the configured uses, b the configured
    // failure limit, d the configured policy and c the option bytes. The defaults stand where a
    // block of another version has nothing to offer.
    std::uint8_t a = kUnlimited;
    std::uint8_t b = kUnlimited;
    std::uint32_t d = 64;
    std::uint16_t c = 0;
    if (p[kVersionMajor] == 2) {
        b = p[kConfiguredFailureLimit];
        a = p[kConfiguredUses];
        d = zxp::loadLe32(p + kConfiguredPolicy);
        c = zxp::loadLe16(p + kOptionHigh);
    } else {
        b = (flagsOf(p) & kFlagWritten) != 0 ? p[304] : kUnlimited;
        c = zxp::loadLe16(p + kLegacyOptions);
    }
    // With flag 0x4 the record overrides the collected values, but a zero there means "keep". With
    // 0 at 612 and 10 at 613, a stays as it was and b becomes 10.
    if ((flags & 0x4) != 0) {
        if (r[612] != 0)
            a = r[612];
        if (r[613] != 0)
            b = r[613];
        if (zxp::loadLe32(r + 614) != 0)
            d = zxp::loadLe32(r + 614);
    }
    if (!freshKeyMaterial(p))
        return kResultIoFailed;
    setFlags(p, kFlagCurrentFormat | 0x70);
    p[kVersionMajor] = 2;
    zxp::storeLe16(p + kLegacyOptions, 0);
    zxp::storeLe16(p + kOptionHigh, c);
    // The record's limit wins, then the block's own, then no limit. With 0 at 608 and 5 in the
    // block the result is 5; with 0 in both it is kUnlimited. The uses left, by contrast, are
    // taken from the record even when zero.
    const std::uint8_t limit = r[608] != 0 ? r[608] : (p[kFailureLimit] != 0 ? p[kFailureLimit] : kUnlimited);
    p[kFailuresLeft] = p[kFailureLimit] = limit;
    p[kUsesLeft] = r[604];
    p[kConfiguredFailureLimit] = b;
    p[kConfiguredUses] = a;
    zxp::storeLe32(p + kConfiguredPolicy, d);

    // With flag 0x1, each other user whose companion link leads to this slot gets its change
    // counter raised, stopping at 255. The counter is outside the sealed part, so a new CRC is
    // enough. These blocks are written first, and a failure returns before the verified user's own
    // block is touched.
    if ((flags & 0x1) != 0) {
        for (ZxpFdeUserNode* other : context.userList.oldestFirst()) {
            std::uint8_t* o = other->block.data();
            if (other == node || o[kCompanionSlot] != static_cast<std::uint8_t>(node->slot))
                continue;
            if (o[kChangeCounter] != 255)
                ++o[kChangeCounter];
            UpdateNodeCrc(*other);
            if (const std::uint32_t written = writeNode(context, *boot, *other); written != 0)
                return written;
        }
    }
    setFlags(p, 0, kFlagLocked);
    SealUserBlock(*node, r + 572, p);
    if (const std::uint32_t written = writeNode(context, *boot, *node); written != 0)
        return written;
    return reloadAfterChange(context);
}

namespace {

// Replaces the single-sign-on data of an opened user and seals it under the new digest.
std::uint32_t storeSsoData(CZXPFDE_Driver& context, ZxpFdeDisk& boot, ZxpFdeUserNode& node, PoolBuffer& plain,
                           const std::uint8_t* data, std::size_t offset, std::size_t length,
                           const std::uint8_t* newDigest)
{
    // The caller chooses the place, and offset plus length must stay within the plain block.
    std::memcpy(plain.data() + offset, data, length);
    SealUserBlock(node, newDigest, plain.data());
    if (const std::uint32_t written = writeNode(context, boot, node); written != 0)
        return written;
    return reloadAfterChange(context);
}

} // namespace

std::uint32_t HandleMakeSsoUser(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    if (!recordHolds(record, kRecordSize))
        return kResultOutOfRange;
    EnsureUserList(context);
    ZxpFdeDisk* boot = nullptr;
    if (const std::uint32_t found = bootUsers(context, boot, kResultDiskNotFound); found != 0)
        return found;
    const std::uint8_t* r = record.data();
    ZxpFdeUserNode* node = context.userList.FindUserByName(r + 520);
    if (node == nullptr)
        return kResultUserNotFound;
    if ((flagsOf(node->block.data()) & kFlagCurrentFormat) == 0)
        return kResultNotUserBlock;
    PoolBuffer plain;
    // The status of the opening itself is the answer here, where the other two sign-on handlers
    // answer kResultRefused.
    if (const NTSTATUS opened = openNode(*node, r + 540, plain); !NT_SUCCESS(opened))
        return static_cast<std::uint32_t>(opened);
    zxp::storeLe32(plain.data() + kType, kTypeSingleSignOn);
    // The data fills bytes 165 to 412 of the block (165 + 248 = 413). It is sealed again under the
    // digest that opened it, so the password stays the same.
    return storeSsoData(context, *boot, *node, plain, r + 572, 165, 248, r + 540);
}

std::uint32_t HandleSetUserSsoData(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    if (!recordHolds(record, kLargeRecordSize))
        return kResultOutOfRange;
    EnsureUserList(context);
    ZxpFdeDisk* boot = nullptr;
    if (const std::uint32_t found = bootUsers(context, boot, kResultDiskNotFound); found != 0)
        return found;
    if (boot->loaderPresent == 0)
        return kResultNoLoader;
    const std::uint8_t* r = record.data();
    ZxpFdeUserNode* node = context.userList.FindUserByName(r + 528);
    if (node == nullptr)
        return kResultUserNotFound;
    PoolBuffer plain;
    if (!NT_SUCCESS(openNode(*node, r + 548, plain)))
        return kResultRefused;
    // A user that is not yet of the single-sign-on type is accepted if its policy has bit 0x1000,
    // the same bit updateUser asks for when the type changes. The type can be read from the listed
    // block, but the policy needs the opened one.
    if (typeOf(node->block.data()) != kTypeSingleSignOn && (zxp::loadLe32(plain.data() + kPolicy) & 0x1000) == 0)
        return kResultNotSsoUser;
    zxp::storeLe32(plain.data() + kType, zxp::loadLe32(r + 524));
    // Sealed under the digest at 580 and not the one at 548 that opened it, so one request can
    // change the data and the password together.
    return storeSsoData(context, *boot, *node, plain, r + 612, kSsoData, kSsoDataLength, r + 580);
}

// Stores sign-on data for the user in the slot at 524 without a current digest in the record: the
// block is opened with the password digest that the handover brought from the pre-boot logon.
std::uint32_t HandleSetLogonUserSsoData(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    if (!recordHolds(record, kLargeRecordSize))
        return kResultOutOfRange;
    EnsureUserList(context);
    ZxpFdeDisk* boot = nullptr;
    if (const std::uint32_t found = bootUsers(context, boot, kResultDiskNotFound); found != 0)
        return found;
    if (boot->loaderPresent == 0)
        return kResultNoLoader;
    const std::uint8_t* r = record.data();
    ZxpFdeUserNode* node = context.userList.FindUserBySlot(r[524]);
    if (node == nullptr)
        return kResultUserNotFound;
    if (typeOf(node->block.data()) != kTypeSingleSignOn)
        return kResultWrongUser;
    const std::uint8_t* copy = handoverOf(context);
    if (copy == nullptr)
        return kResultRefused;
    const std::uint32_t login = zxp::loadLe32(copy + handover::kLoginFlags);
    const std::uint32_t handoverFlags = zxp::loadLe32(copy + handover::kFlags);
    // Both login bits must be set, while the handover flags are turned away just when all three
    // bits are set together. Login flags 0x13 pass and 0x01 fail; handover flags 0x420 pass and
    // 0x421 fail.
    if ((login & 0x11) != 0x11 || (handoverFlags & 0x421) == 0x421)
        return kResultOutOfRange;
    // Without this flag the handover holds no digest to open the block with.
    if ((handoverFlags & handover::kFlagDigestPresent) == 0)
        return kResultRefused;
    PoolBuffer plain;
    if (!NT_SUCCESS(openNode(*node, copy + handover::kPasswordDigest, plain)))
        return kResultRefused;
    return storeSsoData(context, *boot, *node, plain, r + 557, kSsoData, kSsoDataLength, r + 525);
}

// Gives users a new recovery companion, up to 32 in one request. For each entry the old companion
// is removed, a new one is written with the administrator's disk key, and the user's block is
// linked to it. A failing entry does not stop the ones after it.
std::uint32_t HandleUpdateUsers(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    if (!recordHolds(record, kLargeRecordSize))
        return kResultOutOfRange;
    EnsureUserList(context);
    ZxpFdeDisk* boot = nullptr;
    if (const std::uint32_t found = bootUsers(context, boot); found != 0)
        return found;
    PoolBuffer a;
    if (const std::uint32_t opened = OpenAdminUserBlock(context, boot, record.data() + 520, a); opened != 0)
        return opened;
    constexpr std::size_t kEntries = 556;
    constexpr std::size_t kEntrySize = 36;
    constexpr std::size_t kEntryResult = 28;
    std::uint32_t last = 0;
    std::uint8_t sector[kSize];
    std::uint8_t other[kSize];
    const std::uint32_t limit = UserSlotsOnDisk(context, *boot);
    for (std::size_t i = 0; i < 32; ++i) {
        // Entry i starts at 556 + 36 * i, so entry 2 starts at 628 and has its result at 656. The
        // 32 entries end at 1708, within the large record checked above.
        std::uint8_t* e = record.data() + kEntries + kEntrySize * i;
        // Each finished entry stores its own result and also replaces last, which the handler
        // returns. Callers find the outcome of a particular user in its entry.
        const auto finish = [&](std::uint32_t result) {
            zxp::storeLe32(e + kEntryResult, result);
            last = result;
        };
        const std::int32_t slot = e[0];
        if (slot == 0 || static_cast<std::uint32_t>(slot) >= limit) {
            finish(kResultUserNotFound);
            continue;
        }
        if (ReadUserSlot(context, *boot, slot, sector) != 0 || !IsUserBlock(sector)) {
            finish(kResultNotUserBlock);
            continue;
        }
        // HandleAddUser gives block id 1 to the administrator, which gets no companion here.
        if (zxp::loadLe32(sector + kBlockId) == 1) {
            finish(kResultRefused);
            continue;
        }
        // An entry that names a companion is passed over: its result field is not written and last
        // keeps its value.
        if (typeOf(sector) == kTypeCompanion)
            continue;
        std::uint32_t entry = 0;
        const std::uint8_t companion = sector[kCompanionSlot];
        if (companion == 0) {
            entry = kResultWrongUser;
        } else if (companion != kNoCompanion && companion < limit && companion != slot) {
            // Only a recovery companion is removed: a link to any other user is a damaged block.
            const std::uint32_t read = ReadUserSlot(context, *boot, companion, other);
            // A slot that cannot be read counts as occupied and is turned away just below, so
            // nothing is removed without having been recognised as a companion. An empty slot
            // needs no removal, and the entry goes on.
            const bool occupied = read != 0 || IsUserBlock(other);
            if (occupied && (read != 0 || typeOf(other) != kTypeCompanion)) {
                finish(kResultNotUserBlock);
                continue;
            }
            if (occupied) {
                if (const std::uint32_t removed =
                        RemoveUserSlot(context, kUserOptionSlotGiven, boot, companion, nullptr);
                    removed != 0) {
                    finish(removed);
                    continue;
                }
            }
        }
        // The companion takes its digest and limits from the entry, but its option bytes from the
        // user it belongs to.
        NewUserBlock recovery;
        recovery.digest = e + 1;
        recovery.type = kTypeCompanion;
        recovery.policy = recovery.configuredPolicy = zxp::loadLe32(e + 24);
        recovery.failureLimit = recovery.configuredFailureLimit = e[23];
        recovery.uses = recovery.configuredUses = e[22];
        recovery.optionHigh = sector[kOptionHigh];
        recovery.optionLow = sector[kOptionLow];
        std::int32_t newSlot = -1;
        if (const std::uint32_t written = WriteNewUserBlock(context, 0, boot, a.data(), recovery, newSlot);
            written != 0) {
            finish(written);
            continue;
        }
        sector[kChangeCounter] = e[21];
        sector[kFailuresLeft] = e[23];
        // The companion is already on the disk when the link is set, so the written link never
        // leads to a slot that is still empty. The fields changed here are outside the sealed
        // part, and the CRC has to be computed after the last of them.
        sector[kCompanionSlot] = static_cast<std::uint8_t>(newSlot);
        disk::ZxpBlockCrc32(sector);
        if (const std::uint32_t written = WriteUserSlot(context, *boot, slot, sector); written != 0)
            entry = written;
        finish(entry);
    }
    secureWipe(sector, sizeof(sector));
    secureWipe(other, sizeof(other));
    if (last == 0) {
        ReloadUsers(context);
        storeDeploymentCompany(context);
    }
    return last;
}

namespace {

// Tells "this machine has no machine administrator" apart from the failures. HandleAddUser passes
// it on as its answer.
constexpr std::uint32_t kNoMachineAdmin = 1;

// The machine administrator opened with the digest of the machine secret: the authority of the
// first real users. 0 with the node and its plain block, kNoMachineAdmin, or a failure.
std::uint32_t openMachineAdmin(CZXPFDE_Driver& context, ZxpFdeDisk*& boot, ZxpFdeUserNode*& node, PoolBuffer& plain)
{
    boot = FindBootDisk(context);
    if (boot == nullptr)
        return kResultDiskNotFound;
    if (boot->loaderPresent == 0)
        return kResultNoLoader;
    if (GetUsersFileStart(*boot) <= 0)
        return kResultBadState;
    std::uint8_t* systemData = LoadedSystemData(context);
    if (systemData == nullptr || systemData[sdb::kMachineAdminPresent] != 1)
        return kNoMachineAdmin;
    node = context.userList.FindUserByType(kTypeMachineAdmin);
    if (node == nullptr)
        return kResultUserNotFound;
    // The iteration word is replaced before opening, which must not happen in the listed block, so
    // the opening works from a copy.
    PoolBuffer copy(kSize, kWorkTag);
    if (!copy)
        return kResultNoMemory;
    std::memcpy(copy.data(), node->block.data(), kSize);
    zxp::storeLe16(copy.data() + kIterations, kMachineAdminIterationWord);
    std::uint8_t digest[kDigestLength];
    // The digest comes from the machine secret alone, with no password entered by anyone. It is
    // wiped as soon as the block has been tried, whether or not it opened.
    DeriveMachineAdminDigest(systemData + sdb::kMachineSecret, digest);
    const NTSTATUS opened = OpenUserBlock(copy.data(), digest, plain);
    secureWipe(digest, sizeof(digest));
    return NT_SUCCESS(opened) ? 0 : static_cast<std::uint32_t>(opened);
}

} // namespace

std::uint32_t HandleAddUser(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    if (!recordHolds(record, kLargeRecordSize))
        return kResultOutOfRange;
    EnsureUserList(context);
    const std::uint8_t* r = record.data();
    ZxpFdeDisk* boot = nullptr;
    ZxpFdeUserNode* admin = nullptr;
    PoolBuffer machine;
    if (const std::uint32_t opened = openMachineAdmin(context, boot, admin, machine); opened != 0)
        return opened;

    // First the user pair, authorised by the machine administrator.
    NewUserBlock user;
    user.name = r + 573;
    user.digest = r + 593;
    user.type = zxp::loadLe32(r + 641);
    user.policy = user.configuredPolicy = zxp::loadLe32(r + 645);
    user.failureLimit = user.configuredFailureLimit = r[681];
    user.uses = user.configuredUses = r[682];
    user.optionHigh = static_cast<std::uint8_t>(zxp::loadLe32(r + 685));
    user.optionLow = static_cast<std::uint8_t>(zxp::loadLe32(r + 689));
    const CompanionValues companion{r + 649, r[683], r[684]};
    std::int32_t slot = -1;
    // The pair is added while the machine administrator's block is still in place, so a failure
    // here returns with the machine keeping its administrator.
    if (const std::uint32_t added = AddUserWithCompanion(context, 7, boot, machine.data(), user, companion, slot);
        added != 0)
        return added;

    // Then the real administrator in the machine administrator's place.
    PoolBuffer block(kSize, kWorkTag);
    if (!block)
        return kResultNoMemory;
    std::uint8_t* b = block.data();
    zxp::storeLe32(b, kMagic);
    zxp::storeLe16(b + kBlockSizeField, kSize);
    zxp::storeLe32(b + kBlockId, 1);
    b[kCompanionSlot] = kNoCompanion;
    zxp::storeLe32(b + kFlags, kFlagCurrentFormat | kFlagWritten | kFlagCountFailures | kFlagPbkdf2);
    b[kVersionMajor] = 2;
    b[kVersionMinor] = 1;
    b[kFailuresLeft] = b[kFailureLimit] = b[kConfiguredFailureLimit] = r[520];
    b[kUsesLeft] = b[kConfiguredUses] = kUnlimited;
    if (!GenerateRandomBytes(b + kIdentity, kIdentityLength) || !freshKeyMaterial(b))
        return kResultIoFailed;
    // A zero in the first byte of the name means that none was given; the administrator is then
    // called "admin".
    if (r[521] != 0)
        std::memcpy(b + kName, r + 521, kNameLength);
    else
        std::memcpy(b + kName, "admin", 5);
    zxp::storeLe32(b + kCheckValue, kCheckValueWord);
    zxp::storeLe32(b + kPolicy, 0x80000000u);
    zxp::storeLe32(b + kConfiguredPolicy, 0x80000000u);
    // The disk key is carried over from the machine administrator, so the new administrator
    // unlocks the same disk. Sealing into the same node keeps the slot but replaces the block,
    // which the machine secret no longer opens.
    std::memcpy(b + kDiskKey, machine.data() + kDiskKey, kDiskKeyLength);
    SealUserBlock(*admin, r + 541, b);
    if (const std::uint32_t written = writeNode(context, *boot, *admin); written != 0)
        return written;
    // The result is held back and not returned at once, because the marker below must be cleared
    // even when a copy of the users could not be written. If both fail, this failure is the one
    // answered.
    const std::uint32_t mirrored = reloadAfterChange(context);
    // The machine administrator is gone: its marker must say so, or the pre-boot manager would try it.
    const std::uint32_t marked =
        changeSystemData(context, [](std::uint8_t* systemData) { systemData[sdb::kMachineAdminPresent] = 0; });
    storeDeploymentCompany(context);
    return mirrored != 0 ? mirrored : marked;
}

// Returns two blocks in one record: the security sector at 528 and the administrator's block at
// 1040 (528 + 512), with their total length of 1024 stored at 524. The record is filled after the
// last check, so a failure leaves it unchanged.
std::uint32_t HandleGetSecurityBlock(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    if (!recordHolds(record, kLargeRecordSize))
        return kResultOutOfRange;
    EnsureUserList(context);
    ZxpFdeDisk* boot = FindBootDisk(context);
    if (boot == nullptr)
        return kResultNoBootDisk;
    const ZxpFdeUserNode* admin = context.userList.FindUserBySlot(0);
    if (admin == nullptr)
        return kResultRefused;
    std::int64_t sector = kFixedSecurity;
    // A disk with the fixed layout has the block at a known sector. On any other disk the pre-boot
    // file system is mounted from the header in memory and asked where `secblk` lies; the header's
    // size is checked before the mount uses it.
    if (boot->fixedSectorLayout == 0) {
        disk::ZxpfsVolume volume{};
        if (boot->fsHeader.size() != disk::kZxpfsHeaderSize ||
            disk::ZxpfsMount(&volume, boot->fsHeader.data(), boot->fsStart, kZxpfsAreaSectors) != disk::ZxpfsStatus::Ok)
            return kResultNoUsersFile;
        const disk::ZxpfsLocation at = disk::ZxpfsFindFile(&volume, "secblk", kFixedSecurity, false, true);
        if (at.status != disk::ZxpfsStatus::Ok)
            return kResultNoUsersFile;
        sector = static_cast<std::int64_t>(at.sector);
    }
    // The read below fills a 512-byte buffer with one sector, so a disk with larger sectors must
    // be turned away first.
    if (boot->sectorSize != kSize)
        return kResultSectorSize;
    std::uint8_t block[kSize] = {};
    if (!NT_SUCCESS(ReadSectors(*boot, static_cast<std::uint64_t>(sector), 1, block, 0, 0)))
        return kResultIoFailed;
    record.put(528, block, kSize);
    // This is the block as listed, still sealed; no digest is asked for or used here.
    record.put(1040, admin->block.data(), kSize);
    record.setU32(524, 1024);
    return 0;
}

} // namespace zxp::fde
