#pragma once
// The pre-boot user store: one 512-byte user block per user in the `users` file of the pre-boot file
// system (or the fixed sectors from 12 on), the key derivation and wrapping that protect each
// block's secret part, the driver's in-memory list of the stored blocks, and the routines the user
// administration requests are built from.
//
// Every block and every directory entry comes from a disk that anyone with the disk in hand may have
// written: slots are bounded by the users file's own allocation, a slot whose read fails is never
// taken for a free one, a companion link is followed only to a recovery companion, and every
// decrypted copy and derived key is wiped before its memory goes.
//
// The routines change the list and the disks without a lock of their own; the request handlers that
// call them hold the context's request lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "clients/fdecontrol/FdeProtocol.h"
#include "devices/kernel/NtStatus.h"
#include "devices/kernel/Pool.h"
#include "disk/driver/SystemData.h"
#include "formats/disk/UserBlock.h"

namespace zxp::fde {

class CZXPFDE_Driver;
struct ZxpFdeDisk;

// `ZxpFdeUserBlock`: the layout is shared with the pre-boot manager.
namespace userblock {
using namespace disk::userblock;
}

inline constexpr kernel::NTSTATUS STATUS_CRC_ERROR = kernel::ntStatus(0xC000003F);

// One stored block in driver memory: the 512 bytes exactly as on disk, the check word computed over
// them, and the slot (-1 once the node is destroyed).
struct ZxpFdeUserNode
{
    kernel::PoolBuffer block;
    std::uint32_t crc = 0;
    std::int32_t slot = -1;
    const std::uint8_t* name() const { return block.data() + userblock::kName; }
};

// The driver's copy of the user store, newest node first. A node is added only when no node with the
// same 20 name bytes exists.
class ZxpFdeUserList
{
public:
    ZxpFdeUserList() = default;
    ZxpFdeUserList(const ZxpFdeUserList&) = delete;
    ZxpFdeUserList& operator=(const ZxpFdeUserList&) = delete;

    // Null when the name is taken or no memory could be had.
    ZxpFdeUserNode* AddUserNode(std::int32_t slot, const std::uint8_t* block);
    ZxpFdeUserNode* FindUserBySlot(std::int32_t slot) const;
    ZxpFdeUserNode* FindUserByName(const std::uint8_t* name20) const;
    ZxpFdeUserNode* FindUserByType(std::uint32_t type) const;
    ZxpFdeUserNode* FindUserByIdentity(const std::uint8_t* identity16) const;
    // Unlinks the node and destroys it (block wiped, slot -1, freed); nothing when it is not listed.
    void DestroyUserNode(ZxpFdeUserNode* node);
    void ClearUserList();
    std::size_t count() const { return m_nodes.size(); }
    // True once a load ran over the boot disk's slots and until the list is emptied.
    bool loaded() const { return m_loaded; }
    void markLoaded() { m_loaded = true; }
    // The nodes, oldest first.
    std::vector<ZxpFdeUserNode*> oldestFirst() const;

private:
    std::vector<std::unique_ptr<ZxpFdeUserNode>> m_nodes; // oldest first
    bool m_loaded = false;
};

// The AES-128 key that wraps a block for a password digest: the first 16 digest bytes, or with flag
// 0x10 PBKDF2-HMAC-SHA1 over the digest with the block's salt and (iteration word & 0xFFF) + 1500
// rounds.
void DeriveUserBlockKey(const std::uint8_t* block, const std::uint8_t* digest, std::uint8_t* key16);
// The digest a machine logon user (type 2, and type 7 written by the store) is opened with: SHA-1 of
// the first 20 bytes of PBKDF2-HMAC-SHA1 (machine secret, block bytes 64..95, 1500 rounds, 32 bytes).
// The machine secret lies in clear in the system data block on the same disk: while a machine user
// exists, whoever can read the disk can unwrap the disk key. Machine logon is an automatic unlock,
// not protection at rest; removing or replacing the machine user clears its marker and the secret.
void DeriveMachineUserDigest(const std::uint8_t* machineSecret, const std::uint8_t* block, std::uint8_t* digest20);
// The digest of the machine administrator put in place when encryption starts: SHA-1 of the secret
// (its blocks are opened with the iteration word 1234).
void DeriveMachineAdminDigest(const std::uint8_t* machineSecret, std::uint8_t* digest20);

// Decrypts a copy of a stored block into `plain` (512 bytes, wiped when it is freed). 0,
// STATUS_CRC_ERROR when the check value does not come out (plain is released), or
// STATUS_INSUFFICIENT_RESOURCES.
kernel::NTSTATUS OpenUserBlock(const std::uint8_t* stored, const std::uint8_t* digest, kernel::PoolBuffer& plain);
kernel::NTSTATUS OpenUserBlock(const ZxpFdeUserNode& node, const std::uint8_t* digest, kernel::PoolBuffer& plain);
// Writes the check value, encrypts bytes 112..495 in place and stores the check word: the block is
// then in its stored form.
void SealUserBlockInPlace(std::uint8_t* block, const std::uint8_t* digest);
// Seals the plain block in place and copies it into the node.
void SealUserBlock(ZxpFdeUserNode& node, const std::uint8_t* digest, std::uint8_t* plain);
// Recomputes the node's check word after a change to its clear part and stores it in the block too,
// so the block goes to disk with a check word that fits it.
void UpdateNodeCrc(ZxpFdeUserNode& node);
bool UserHasPolicyBits(const ZxpFdeUserNode& node, const std::uint8_t* digest, std::uint32_t mask);

// Where a disk keeps its users file: the first sector (-1 without a directory, 0 when the directory
// has no `users`), and how many slots the file has room for.
struct UsersFile
{
    std::int64_t start = -1;
    std::uint32_t capacity = 0;
    bool usable() const { return start > 0 && capacity != 0; }
};
UsersFile LocateUsersFile(const ZxpFdeDisk& disk);
std::int64_t GetUsersFileStart(const ZxpFdeDisk& disk);

std::uint32_t CountProtectedPartitions(CZXPFDE_Driver& context);
// Slots 0 to limit - 1 exist; never more than the boot disk's users file holds.
std::uint32_t GetUserLimit(CZXPFDE_Driver& context);
// The slots of `disk` that exist: the user limit, bounded by that disk's users file.
std::uint32_t UserSlotsOnDisk(CZXPFDE_Driver& context, const ZxpFdeDisk& disk);
// 0 and the count, or kResultNoMemory.
std::uint32_t CountFreeUserSlots(CZXPFDE_Driver& context, std::uint32_t& freeSlots);

// Reads every slot of the disk and lists each user block; a slot that cannot be read is skipped.
// Answers how many nodes were added.
std::size_t LoadUserList(CZXPFDE_Driver& context, ZxpFdeDisk& disk);
// Writes every listed block to its slot, oldest first: 0, kResultNoUsersFile, kResultSectorSize or kResultIoFailed.
std::uint32_t WriteUserList(CZXPFDE_Driver& context, ZxpFdeDisk& disk);
// Makes every other disk with a pre-boot file system hold the same set of blocks: the listed ones in
// their slots and no other. 0, or the first failure.
std::uint32_t MirrorUserList(CZXPFDE_Driver& context);
// After a change: empty the list, load it again from the boot disk and mirror it.
std::uint32_t ReloadAndMirrorUsers(CZXPFDE_Driver& context);
void ReloadUsers(CZXPFDE_Driver& context);
// Loads the list from the boot disk when no load has run since it was last emptied (the requests
// may come before anything else loaded it).
void EnsureUserList(CZXPFDE_Driver& context);

// One slot's sector of a disk's users file.
std::uint32_t ReadUserSlot(CZXPFDE_Driver& context, ZxpFdeDisk& disk, std::int32_t slot, std::uint8_t* block512);
std::uint32_t WriteUserSlot(CZXPFDE_Driver& context, ZxpFdeDisk& disk, std::int32_t slot, const std::uint8_t* block512);
bool IsUserBlock(const std::uint8_t* block512);

// Reads slot 0 and decrypts it: 0 with the plain block, kResultNoUsersFile, kResultNoMemory, kResultNotUserBlock,
// kResultRefused (wrong digest).
std::uint32_t OpenAdminUserBlock(CZXPFDE_Driver& context, ZxpFdeDisk* disk, const std::uint8_t* digest,
                                 kernel::PoolBuffer& plain);

// The system data block in memory, when loaded and carrying its magic.
std::uint8_t* LoadedSystemData(CZXPFDE_Driver& context);
// Writes the block where it lives with WriteSystemDataBlock (ZXSDBLK0.SYS as well) and answers as the
// records do: 0, kResultSystemDataMissing (no block in memory), kResultNoBootDisk or kResultIoFailed
// (also when the boot disk has no `sdatblk`: a marker that did not reach the disk is a failure).
std::uint32_t StoreSystemData(CZXPFDE_Driver& context);

// Option bits of the writers.
inline constexpr std::uint32_t kUserOptionCompanion = 0x1; // removal: the companion too
inline constexpr std::uint32_t kUserOptionByName = 0x2;
inline constexpr std::uint32_t kUserOptionSlotGiven = 0x4;
inline constexpr std::uint32_t kUserOptionPbkdf2 = 0x4; // creation: derive the key with PBKDF2

struct NewUserBlock
{
    const std::uint8_t* name = nullptr; // 20 bytes; null: a random name
    const std::uint8_t* digest = nullptr;
    std::uint32_t type = 0;
    std::uint32_t policy = 0;
    std::uint8_t failureLimit = 0;
    std::uint8_t uses = 0;
    std::uint32_t configuredPolicy = 0;
    std::uint8_t configuredFailureLimit = 0;
    std::uint8_t configuredUses = 0;
    std::uint8_t companionSlot = userblock::kNoCompanion;
    std::uint8_t optionHigh = 0;
    std::uint8_t optionLow = 0;
};

// Creates a block in the first free slot, authorised by a decrypted block whose disk key it takes:
// 0 with the slot, kResultDiskNotFound, kResultOutOfRange (type), kResultRefused (no authorising block),
// kResultNoMemory, kResultUserNameInUse (also for a name that differs only in case), kResultNoUserSlot,
// kResultNoUsersFile, kResultSectorSize, kResultIoFailed (a slot could not be read or the block not written),
// kResultSystemDataMissing (a machine user without the machine secret). Every new block is sealed in the PBKDF2 form.
std::uint32_t WriteNewUserBlock(CZXPFDE_Driver& context, std::uint32_t options, ZxpFdeDisk* disk,
                                const std::uint8_t* authorising, const NewUserBlock& user, std::int32_t& slot);

struct CompanionValues
{
    const std::uint8_t* digest = nullptr;
    std::uint8_t failureLimit = 0;
    std::uint8_t uses = 0;
};
// The recovery companion first, then the user linked to it; when the user cannot be written the
// companion is removed again.
std::uint32_t AddUserWithCompanion(CZXPFDE_Driver& context, std::uint32_t options, ZxpFdeDisk* disk,
                                   const std::uint8_t* authorising, const NewUserBlock& user,
                                   const CompanionValues& companion, std::int32_t& slot);

// Removes a user by slot (kUserOptionSlotGiven) or by name without regard to case, with its
// recovery companion when asked. 0, kResultDiskNotFound, kResultNoMemory, kResultUserNotFound, kResultNoUsersFile,
// kResultIoFailed.
std::uint32_t RemoveUserSlot(CZXPFDE_Driver& context, std::uint32_t options, ZxpFdeDisk* disk, std::int32_t slot,
                             const std::uint8_t* name20);

// Names as the store compares them: 20 raw bytes, or 20 bytes without regard to ASCII case.
bool UserNamesEqual(const std::uint8_t* a, const std::uint8_t* b);
bool UserNamesEqualIgnoringCase(const std::uint8_t* a, const std::uint8_t* b);

} // namespace zxp::fde
