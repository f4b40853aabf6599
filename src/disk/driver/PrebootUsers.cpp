/*
 * Keeps the pre-boot users in two places: one sector per user in each disk's users file, and an
 * in-memory list of the same blocks in stored form. Each slot access first locates the users file,
 * then checks the slot against its capacity, so disk and slot number are the only address a caller
 * needs. New blocks are filled in clear, sealed under a key derived from a digest, written to a
 * free slot and only then listed. The boot disk is the source: the list is loaded from it and
 * mirrored to the other disks. Removal overwrites the sector with zeros and drops the node.
 */
#include "disk/driver/PrebootUsers.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "disk/driver/Discovery.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Cipher.h"
#include "formats/disk/Hash.h"
#include "formats/disk/UserBlockSeal.h"
#include "formats/disk/Zxpfs.h"

namespace zxp::fde {

using namespace kernel;
using namespace userblock;

namespace {

// Separate tags let pool statistics tell listed blocks, blocks in clear form and raw sector
// buffers apart.
constexpr std::uint32_t kNodeTag = poolTag("zxun");
constexpr std::uint32_t kPlainTag = poolTag("zxub");
constexpr std::uint32_t kSectorTag = poolTag("zxus");

constexpr std::int64_t kFixedUsers = 12;
constexpr std::int64_t kFixedSystemData = 8;
// On the fixed-sector layout the users run from sector 12 up to the keyboard map at 27.
constexpr std::uint32_t kFixedUsersCapacity = 15;
// Keeps every slot number small enough for the one-byte companion field of a user block: the
// highest slot is 253.
constexpr std::uint32_t kMaxUserSlots = 254;
// The user-slot count in the boot disk's pre-boot file system header.
constexpr std::size_t kHeaderUserSlots = 267;
// Boot disks with an older loader than this, when not started through EFI, are held to kFewSlots
// whatever their header says.
constexpr std::uint16_t kLoaderVersionWithManySlots = 70;
constexpr std::uint32_t kFewSlots = 10;

// Builds the volume from the header kept in memory. The exact size is checked first because the
// mount call receives only a pointer to the header, not its length.
bool mountedDirectory(const ZxpFdeDisk& disk, disk::ZxpfsVolume& volume)
{
    if (disk.fsHeader.size() != disk::kZxpfsHeaderSize)
        return false;
    return disk::ZxpfsMount(&volume, disk.fsHeader.data(), disk.fsStart, kZxpfsAreaSectors) == disk::ZxpfsStatus::Ok;
}

// Capped at kMaxDisks so that the loops over context.disks stay bounded whatever the counter
// holds.
std::size_t diskCount(CZXPFDE_Driver& context)
{
    return std::min<std::size_t>(context.diskCount.load(), kMaxDisks);
}

bool randomBytes(void* buffer, std::size_t length)
{
    if (GenerateRandomBytes(buffer, length))
        return true;
    ZxpFdeLog("The random generator failed; no user block is written");
    return false;
}

// 20 characters from "A" to "z", as the pre-boot manager's keyboard can type them.
bool randomName(std::uint8_t* name20)
{
    std::uint8_t pool[64];
    // Starting with the pool marked as used up makes the first pass fill it.
    std::size_t used = sizeof(pool);
    for (std::size_t i = 0; i < kNameLength;) {
        if (used == sizeof(pool)) {
            if (!randomBytes(pool, sizeof(pool)))
                return false;
            used = 0;
        }
        const std::uint8_t c = pool[used++];
        // Bytes outside the range are dropped rather than folded into it, so each of the 58
        // accepted values stays equally likely. About 14 of 64 random bytes pass, so a name
        // usually takes more than one fill of the pool.
        if (c >= 65 && c <= 122)
            name20[i++] = c;
    }
    secureWipe(pool, sizeof(pool));
    return true;
}

bool systemDataCarriesMagic(const std::uint8_t* block)
{
    return zxp::loadLe32(block) == sdb::kMagic;
}

} // namespace

// ----- The list -----------------------------------------------------------------------------------

ZxpFdeUserNode* ZxpFdeUserList::AddUserNode(std::int32_t slot, const std::uint8_t* block)
{
    if (FindUserByName(block + kName) != nullptr)
        return nullptr;
    auto node = std::unique_ptr<ZxpFdeUserNode>(new (std::nothrow) ZxpFdeUserNode);
    if (!node)
        return nullptr;
    node->block = PoolBuffer(kSize, kNodeTag);
    if (!node->block)
        return nullptr;
    std::memcpy(node->block.data(), block, kSize);
    node->crc = disk::ZxpBlockCrc32Compute(node->block.data());
    node->slot = slot;
    m_nodes.push_back(std::move(node));
    return m_nodes.back().get();
}

// Like the other searches, it runs from the back of the vector, so the newest node wins when
// several match. The pointer returned belongs to the list and ends with the node.
ZxpFdeUserNode* ZxpFdeUserList::FindUserBySlot(std::int32_t slot) const
{
    for (auto it = m_nodes.rbegin(); it != m_nodes.rend(); ++it) {
        if ((*it)->slot == slot)
            return it->get();
    }
    return nullptr;
}

ZxpFdeUserNode* ZxpFdeUserList::FindUserByName(const std::uint8_t* name20) const
{
    for (auto it = m_nodes.rbegin(); it != m_nodes.rend(); ++it) {
        if (UserNamesEqual((*it)->name(), name20))
            return it->get();
    }
    return nullptr;
}

// The type is compared without a digest, because it lies in the part of the block that is stored
// in clear.
ZxpFdeUserNode* ZxpFdeUserList::FindUserByType(std::uint32_t type) const
{
    for (auto it = m_nodes.rbegin(); it != m_nodes.rend(); ++it) {
        if (zxp::loadLe32((*it)->block.data() + kType) == type)
            return it->get();
    }
    return nullptr;
}

ZxpFdeUserNode* ZxpFdeUserList::FindUserByIdentity(const std::uint8_t* identity16) const
{
    for (auto it = m_nodes.rbegin(); it != m_nodes.rend(); ++it) {
        if (std::memcmp((*it)->block.data() + kIdentity, identity16, kIdentityLength) == 0)
            return it->get();
    }
    return nullptr;
}

void ZxpFdeUserList::DestroyUserNode(ZxpFdeUserNode* node)
{
    // The search is by address, and a null pointer matches no node. Callers can therefore hand
    // over the result of a Find call without testing it.
    auto it = std::find_if(m_nodes.begin(), m_nodes.end(), [node](const auto& n) { return n.get() == node; });
    if (it == m_nodes.end())
        return;
    (*it)->slot = -1;
    m_nodes.erase(it); // the pool buffer wipes the block as it goes
}

void ZxpFdeUserList::ClearUserList()
{
    // Dropping the loaded mark together with the nodes makes the next EnsureUserList read the boot
    // disk again.
    m_loaded = false;
    for (auto& node : m_nodes)
        node->slot = -1;
    m_nodes.clear();
}

// Returns a snapshot of pointers the list still owns; they are good only until a node is destroyed
// or the list is cleared.
std::vector<ZxpFdeUserNode*> ZxpFdeUserList::oldestFirst() const
{
    std::vector<ZxpFdeUserNode*> nodes;
    nodes.reserve(m_nodes.size());
    for (const auto& node : m_nodes)
        nodes.push_back(node.get());
    return nodes;
}

bool UserNamesEqual(const std::uint8_t* a, const std::uint8_t* b)
{
    return std::memcmp(a, b, kNameLength) == 0;
}

bool UserNamesEqualIgnoringCase(const std::uint8_t* a, const std::uint8_t* b)
{
    // Only the ASCII letters a to z change: 'q' (113) becomes 'Q' (81). All other bytes, including
    // those above 127, must match exactly.
    const auto fold = [](std::uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 32) : c; };
    for (std::size_t i = 0; i < kNameLength; ++i) {
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

// ----- Keys and wrapping --------------------------------------------------------------------------

void DeriveUserBlockKey(const std::uint8_t* block, const std::uint8_t* digest, std::uint8_t* key16)
{
    disk::userblock::DeriveKey(block, digest, key16);
}

// The block's random field serves as the salt, so it must hold its final bytes before this is
// called, and the same digest comes out again later only while that field is unchanged.
void DeriveMachineUserDigest(const std::uint8_t* machineSecret, const std::uint8_t* block, std::uint8_t* digest20)
{
    std::uint8_t k1[32];
    disk::Pbkdf2HmacSha1::DeriveKey(k1, sizeof(k1), machineSecret, sdb::kMachineSecretSize, block + kRandom,
                                    kRandomLength, kBaseIterations);
    disk::Sha1Hash sha;
    // Only the first 20 of the 32 derived bytes enter the hash. Changing either length would give
    // another digest, and existing machine users could no longer be opened.
    sha.CalculateDigest(digest20, k1, 20);
    secureWipe(k1, sizeof(k1));
}

// No block field goes in, so one machine secret gives the same digest for any block.
void DeriveMachineAdminDigest(const std::uint8_t* machineSecret, std::uint8_t* digest20)
{
    disk::Sha1Hash sha;
    sha.CalculateDigest(digest20, machineSecret, sdb::kMachineSecretSize);
}

// Works on a copy, so the stored block stays encrypted whatever the outcome. Whatever `plain` held
// before is replaced at the start, and after a failed check the buffer is released so that no
// wrongly decrypted bytes reach the caller.
NTSTATUS OpenUserBlock(const std::uint8_t* stored, const std::uint8_t* digest, PoolBuffer& plain)
{
    plain = PoolBuffer(kSize, kPlainTag);
    if (!plain)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(plain.data(), stored, kSize);
    if (!disk::userblock::OpenInPlace(plain.data(), digest)) {
        plain.reset();
        return STATUS_CRC_ERROR;
    }
    return STATUS_SUCCESS;
}

NTSTATUS OpenUserBlock(const ZxpFdeUserNode& node, const std::uint8_t* digest, PoolBuffer& plain)
{
    return OpenUserBlock(node.block.data(), digest, plain);
}

void SealUserBlockInPlace(std::uint8_t* block, const std::uint8_t* digest)
{
    disk::userblock::SealInPlace(block, digest);
}

// The caller's buffer is consumed: afterwards it holds the sealed form and no longer the clear
// block. Sealing leaves the new check word in the block, and the node picks it up from there
// instead of computing it again.
void SealUserBlock(ZxpFdeUserNode& node, const std::uint8_t* digest, std::uint8_t* plain)
{
    SealUserBlockInPlace(plain, digest);
    std::memcpy(node.block.data(), plain, kSize);
    node.crc = zxp::loadLe32(node.block.data() + kCheckWord);
}

void UpdateNodeCrc(ZxpFdeUserNode& node)
{
    node.crc = disk::ZxpBlockCrc32(node.block.data());
}

// All bits of the mask must be set: mask 3 against policy 1 answers false. A digest that does not
// open the block also answers false, so a caller cannot tell a wrong digest from a missing right.
bool UserHasPolicyBits(const ZxpFdeUserNode& node, const std::uint8_t* digest, std::uint32_t mask)
{
    PoolBuffer plain;
    if (!NT_SUCCESS(OpenUserBlock(node, digest, plain)))
        return false;
    return (zxp::loadLe32(plain.data() + kPolicy) & mask) == mask;
}

// ----- Where the users live -----------------------------------------------------------------------

UsersFile LocateUsersFile(const ZxpFdeDisk& disk)
{
    UsersFile file;
    if (disk.fixedSectorLayout != 0) {
        file.start = kFixedUsers;
        file.capacity = kFixedUsersCapacity;
        return file;
    }
    disk::ZxpfsVolume volume{};
    if (!mountedDirectory(disk, volume))
        return file;
    const disk::ZxpfsLocation at = disk::ZxpfsFindFile(&volume, "users", kFixedUsers, false, true);
    if (at.status != disk::ZxpfsStatus::Ok) {
        file.start = 0;
        return file;
    }
    file.start = static_cast<std::int64_t>(at.sector);
    // The directory's allocation sets the bound, so a slot number below the capacity cannot reach
    // a neighbouring file. An allocation of 300 sectors still gives only 254 slots.
    file.capacity = std::min<std::uint32_t>(at.sectorsAllocated, kMaxUserSlots);
    return file;
}

std::int64_t GetUsersFileStart(const ZxpFdeDisk& disk)
{
    return LocateUsersFile(disk).start;
}

// Removable disks are left out. A region that is encrypted and also has an operation running adds
// 2, so the result is a measure of activity; the callers here only compare it with zero.
std::uint32_t CountProtectedPartitions(CZXPFDE_Driver& context)
{
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < diskCount(context); ++i) {
        const ZxpFdeDisk* disk = context.disks[i].load();
        if (disk == nullptr || disk->removableMediaDisk != 0)
            continue;
        const std::size_t regions = std::min<std::size_t>(disk->regionCount, kRegionCount);
        for (std::size_t r = 0; r < regions; ++r) {
            const std::uint16_t flags = disk->regions[r].flags;
            count += (flags & kRegionEncrypted) != 0 ? 1 : 0;
            count += (flags & kRegionOperation) != 0 ? 1 : 0;
        }
    }
    return count;
}

// With nothing protected the starting point is 254 slots. Otherwise an old loader gives 10, a boot
// disk with a pre-boot header gives the number in that header, and anything else gives 0. For
// example, a header that claims 100 slots over a users file of 40 sectors yields 40.
std::uint32_t GetUserLimit(CZXPFDE_Driver& context)
{
    const ZxpFdeDisk* boot = FindBootDisk(context);
    std::uint32_t limit = kMaxUserSlots;
    if (CountProtectedPartitions(context) != 0) {
        if (boot != nullptr && boot->loaderVersion < kLoaderVersionWithManySlots && !context.efiStart)
            limit = kFewSlots;
        else if (boot != nullptr && boot->fsHeader.size() == disk::kZxpfsHeaderSize)
            limit = zxp::loadLe16(boot->fsHeader.data() + kHeaderUserSlots);
        else
            limit = 0;
    }
    // A header may claim more slots than the file has sectors: the slots beyond it would be the
    // sectors of other files.
    if (boot != nullptr)
        limit = std::min(limit, LocateUsersFile(*boot).capacity);
    return limit;
}

// The second bound matters for disks other than the boot disk, whose users file may be smaller: a
// limit of 40 and a file of 20 sectors give 20.
std::uint32_t UserSlotsOnDisk(CZXPFDE_Driver& context, const ZxpFdeDisk& disk)
{
    return std::min(GetUserLimit(context), LocateUsersFile(disk).capacity);
}

bool IsUserBlock(const std::uint8_t* block512)
{
    return zxp::loadLe32(block512) == kMagic;
}

std::uint32_t ReadUserSlot(CZXPFDE_Driver&, ZxpFdeDisk& disk, std::int32_t slot, std::uint8_t* block512)
{
    // Cleared before the first check, so a caller that goes on after an error sees zeros and not
    // the block of the slot it read before. RemoveUserSlot relies on this.
    std::memset(block512, 0, kSize);
    const UsersFile file = LocateUsersFile(disk);
    if (!file.usable())
        return kResultNoUsersFile;
    // One sector is read straight into a block-sized buffer; a disk with 4096-byte sectors would
    // overrun it.
    if (disk.sectorSize != kSize)
        return kResultSectorSize;
    // The sign is tested first because the cast would turn -1 into a huge number. On the fixed
    // layout slot 3 is sector 15.
    if (slot < 0 || static_cast<std::uint32_t>(slot) >= file.capacity)
        return kResultOutOfRange;
    if (!NT_SUCCESS(ReadSectors(disk, static_cast<std::uint64_t>(file.start) + static_cast<std::uint32_t>(slot), 1,
                                block512, 0, 0))) {
        // A failed read may have filled part of the buffer.
        std::memset(block512, 0, kSize);
        return kResultIoFailed;
    }
    return 0;
}

// Applies the same checks in the same order as ReadUserSlot, so a slot that is refused for reading
// is refused for writing with the same result. The block goes out as given and must already be in
// its stored form.
std::uint32_t WriteUserSlot(CZXPFDE_Driver&, ZxpFdeDisk& disk, std::int32_t slot, const std::uint8_t* block512)
{
    const UsersFile file = LocateUsersFile(disk);
    if (!file.usable())
        return kResultNoUsersFile;
    if (disk.sectorSize != kSize)
        return kResultSectorSize;
    if (slot < 0 || static_cast<std::uint32_t>(slot) >= file.capacity)
        return kResultOutOfRange;
    const NTSTATUS status =
        WriteSectors(disk, static_cast<std::uint64_t>(file.start) + static_cast<std::uint32_t>(slot), 1, block512, 0);
    if (!NT_SUCCESS(status)) {
        ZxpFdeLog("Writing user slot %d failed: %08X", static_cast<int>(slot), static_cast<unsigned>(status));
        return kResultIoFailed;
    }
    return 0;
}

namespace {

// Zeros take the magic away, which is what makes a slot count as free for the scans in this code.
std::uint32_t zeroUserSlot(CZXPFDE_Driver& context, ZxpFdeDisk& disk, std::int32_t slot)
{
    const std::uint8_t zero[kSize] = {};
    return WriteUserSlot(context, disk, slot, zero);
}

} // namespace

// ----- Loading and writing the list ---------------------------------------------------------------

std::size_t LoadUserList(CZXPFDE_Driver& context, ZxpFdeDisk& disk)
{
    PoolBuffer sector(kSize, kSectorTag);
    if (!sector)
        return 0;
    std::size_t added = 0;
    // Set even if no user turns up, so an empty store is not read again on each request. A missing
    // sector buffer returns before this point, and the next EnsureUserList then tries again.
    context.userList.markLoaded();
    const std::uint32_t slots = UserSlotsOnDisk(context, disk);
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        const auto s = static_cast<std::int32_t>(slot);
        if (ReadUserSlot(context, disk, s, sector.data()) != 0 || !IsUserBlock(sector.data()))
            continue;
        // A bad check word is only logged; the block is listed all the same.
        if (!disk::ZxpBlockCrc32Valid(sector.data()))
            ZxpFdeLog("User block in slot %d has a bad check word", s);
        if (context.userList.AddUserNode(s, sector.data()) != nullptr)
            ++added;
        else
            ZxpFdeLog("User block in slot %d not listed (name already listed, or no memory)", s);
    }
    return added;
}

// A failed slot does not stop the others from being written; the first failure is what comes back.
std::uint32_t WriteUserList(CZXPFDE_Driver& context, ZxpFdeDisk& disk)
{
    const UsersFile file = LocateUsersFile(disk);
    if (!file.usable())
        return kResultNoUsersFile;
    std::uint32_t result = 0;
    for (ZxpFdeUserNode* node : context.userList.oldestFirst()) {
        const std::uint32_t written = WriteUserSlot(context, disk, node->slot, node->block.data());
        // A listed slot that this disk's users file has no room for is reported as an I/O failure,
        // since the caller passed no slot number that could be out of range.
        if (written != 0 && result == 0)
            result = written == kResultOutOfRange ? kResultIoFailed : written;
    }
    return result;
}

// The boot disk is rewritten from the list too, but only the other disks have unlisted slots
// cleared. Disks without a pre-boot header and disks being removed are passed over. A failure on
// one disk does not keep the next from being tried.
std::uint32_t MirrorUserList(CZXPFDE_Driver& context)
{
    const ZxpFdeDisk* boot = FindBootDisk(context);
    PoolBuffer sector(kSize, kSectorTag);
    if (!sector)
        return kResultNoMemory;
    std::uint32_t result = 0;
    for (std::size_t i = 0; i < diskCount(context); ++i) {
        ZxpFdeDisk* disk = context.disks[i].load();
        if (disk == nullptr || disk->fsHeader.empty() || disk->removing.load())
            continue;
        std::uint32_t written = WriteUserList(context, *disk);
        // A user removed from the boot disk must not live on in a copy.
        if (disk != boot) {
            const std::uint32_t slots = UserSlotsOnDisk(context, *disk);
            // Clearing starts only after all listed blocks were written to this disk, and stops at
            // its first failed write.
            for (std::uint32_t slot = 0; slot < slots && written == 0; ++slot) {
                const auto s = static_cast<std::int32_t>(slot);
                if (context.userList.FindUserBySlot(s) != nullptr)
                    continue;
                const std::uint32_t read = ReadUserSlot(context, *disk, s, sector.data());
                // An unreadable slot is overwritten as well, because it might hold a removed user.
                // A slot that reads well and holds no user block is left alone, which saves a
                // write.
                if (read != 0 || IsUserBlock(sector.data()))
                    written = zeroUserSlot(context, *disk, s);
            }
        }
        if (written != 0 && result == 0)
            result = written;
    }
    return result;
}

// Without a boot disk the list ends up empty and not marked as loaded, so a later EnsureUserList
// looks for the disk again.
void ReloadUsers(CZXPFDE_Driver& context)
{
    context.userList.ClearUserList();
    if (ZxpFdeDisk* boot = FindBootDisk(context))
        LoadUserList(context, *boot);
}

void EnsureUserList(CZXPFDE_Driver& context)
{
    if (!context.userList.loaded())
        ReloadUsers(context);
}

std::uint32_t ReloadAndMirrorUsers(CZXPFDE_Driver& context)
{
    ReloadUsers(context);
    return MirrorUserList(context);
}

// With no protected partition the answer is a flat 254 and no disk is read. With protection but no
// boot disk the call succeeds with 0 free slots.
std::uint32_t CountFreeUserSlots(CZXPFDE_Driver& context, std::uint32_t& freeSlots)
{
    freeSlots = 0;
    if (CountProtectedPartitions(context) == 0) {
        freeSlots = kMaxUserSlots;
        return 0;
    }
    PoolBuffer sector(kSize, kSectorTag);
    if (!sector)
        return kResultNoMemory;
    ZxpFdeDisk* boot = FindBootDisk(context);
    if (boot == nullptr)
        return 0;
    const std::uint32_t slots = UserSlotsOnDisk(context, *boot);
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        // A slot that cannot be read is not offered as free.
        if (ReadUserSlot(context, *boot, static_cast<std::int32_t>(slot), sector.data()) == 0 &&
            !IsUserBlock(sector.data()))
            ++freeSlots;
    }
    return 0;
}

// Slot 0 is taken as the administrator's. `plain` is emptied before anything else, so each error
// return leaves it without a block from an earlier call.
std::uint32_t OpenAdminUserBlock(CZXPFDE_Driver& context, ZxpFdeDisk* disk, const std::uint8_t* digest,
                                 PoolBuffer& plain)
{
    plain.reset();
    if (disk == nullptr)
        return kResultDiskNotFound;
    PoolBuffer sector(kSize, kSectorTag);
    if (!sector)
        return kResultNoMemory;
    if (const std::uint32_t read = ReadUserSlot(context, *disk, 0, sector.data()); read != 0)
        return read;
    if (!IsUserBlock(sector.data()))
        return kResultNotUserBlock;
    const NTSTATUS status = OpenUserBlock(sector.data(), digest, plain);
    if (status == STATUS_INSUFFICIENT_RESOURCES)
        return kResultNoMemory;
    return NT_SUCCESS(status) ? 0 : kResultRefused;
}

// ----- The system data block's share --------------------------------------------------------------

std::uint8_t* LoadedSystemData(CZXPFDE_Driver& context)
{
    if (!context.systemDataLoaded || !context.systemDataBlock || context.systemDataBlock.size() < kSize ||
        !systemDataCarriesMagic(context.systemDataBlock.data()))
        return nullptr;
    return context.systemDataBlock.data();
}

// The boot disk is required only when a loader file system is present; that check gives the caller
// a more precise answer than a failed write would.
std::uint32_t StoreSystemData(CZXPFDE_Driver& context)
{
    if (LoadedSystemData(context) == nullptr)
        return kResultSystemDataMissing;
    if (context.loaderFsPresent && FindBootDisk(context) == nullptr)
        return kResultNoBootDisk;
    return NT_SUCCESS(WriteSystemDataBlock(context, true)) ? 0 : kResultIoFailed;
}

// ----- Creating and removing users ----------------------------------------------------------------

std::uint32_t WriteNewUserBlock(CZXPFDE_Driver& context, std::uint32_t options, ZxpFdeDisk* disk,
                                const std::uint8_t* authorising, const NewUserBlock& user, std::int32_t& slot)
{
    (void)options; // every new block takes the PBKDF2 form, whatever the caller asked for
    slot = -1;
    if (disk == nullptr)
        return kResultDiskNotFound;
    if (user.type > kHighestType)
        return kResultOutOfRange;
    // Machine users need no digest from the caller; theirs is derived from the machine secret
    // further down, and one that is passed in is ignored.
    const bool machineUser = user.type == kTypeMachineLogon || user.type == kTypeMachineAdmin;
    if (authorising == nullptr || (user.digest == nullptr && !machineUser))
        return kResultRefused;
    PoolBuffer block(kSize, kPlainTag);
    PoolBuffer sector(kSize, kSectorTag);
    if (!block || !sector)
        return kResultNoMemory;
    if (!LocateUsersFile(*disk).usable())
        return kResultNoUsersFile;
    if (disk->sectorSize != kSize)
        return kResultSectorSize;

    std::uint8_t* b = block.data();
    if (user.name != nullptr)
        std::memcpy(b + kName, user.name, kNameLength);
    else if (!randomName(b + kName))
        return kResultIoFailed;
    b[kName + kNameLength] = 0;

    // The name must be free (also in another case: removal by name ignores case), and the first free
    // slot below the limit takes the block. A slot that cannot be read is neither.
    const std::uint32_t limit = UserSlotsOnDisk(context, *disk);
    std::int32_t freeSlot = -1;
    // The scan goes on after a free slot was found, because the name may still turn up higher:
    // with slots 0, 1 and 3 in use, slot 2 is noted and slot 3 is still compared. An unreadable
    // slot ends the request, since it could hold the same name.
    for (std::uint32_t s = 0; s < limit; ++s) {
        const std::uint32_t read = ReadUserSlot(context, *disk, static_cast<std::int32_t>(s), sector.data());
        if (read != 0)
            return read;
        if (!IsUserBlock(sector.data())) {
            if (freeSlot < 0)
                freeSlot = static_cast<std::int32_t>(s);
            continue;
        }
        if (std::memcmp(sector.data() + kName, b + kName, kNameLength + 1) == 0 ||
            UserNamesEqualIgnoringCase(sector.data() + kName, b + kName))
            return kResultUserNameInUse;
    }
    if (freeSlot < 0)
        return kResultNoUserSlot;

    std::uint8_t* systemData = nullptr;
    // Fetched before anything is written, so a missing machine secret fails the request without
    // leaving a block behind.
    if (machineUser) {
        systemData = LoadedSystemData(context);
        if (systemData == nullptr)
            return kResultSystemDataMissing;
    }

    zxp::storeLe32(b, kMagic);
    zxp::storeLe16(b + kBlockSizeField, kSize);
    std::uint8_t identity[kIdentityLength];
    if (!randomBytes(b + kBlockId, 4) || !randomBytes(identity, sizeof(identity)) ||
        !randomBytes(b + kRandom, kRandomLength) || !randomBytes(b + kSalt, kSaltLength) ||
        !randomBytes(b + kIterations, 2))
        return kResultIoFailed;
    // Marks the random bytes as a version 4 UUID: 0xC7 in byte 6 becomes 0x47, and 0xFF in byte 8
    // becomes 0xBF.
    identity[6] = static_cast<std::uint8_t>((identity[6] & 0x0F) | 0x40);
    identity[8] = static_cast<std::uint8_t>((identity[8] & 0x3F) | 0x80);
    std::memcpy(b + kIdentity, identity, sizeof(identity));
    zxp::storeLe32(b + kType, user.type);
    zxp::storeLe32(b + kZero40, 0);
    b[kOptionHigh] = user.optionHigh;
    b[kOptionLow] = user.optionLow;
    const std::uint32_t flags = kFlagCurrentFormat | kFlagWritten | kFlagCountFailures | kFlagPbkdf2;
    b[kVersionMajor] = 2;
    b[kVersionMinor] = 0;
    zxp::storeLe32(b + kPolicy, user.policy);
    // A limit of 0 from the caller means unlimited, and the count of failures left starts at the
    // full limit. The configured values below are stored as given, without this translation.
    const std::uint8_t failureLimit = user.failureLimit == 0 ? kUnlimited : user.failureLimit;
    b[kFailureLimit] = failureLimit;
    b[kFailuresLeft] = failureLimit;
    b[kUsesLeft] = user.uses == 0 ? kUnlimited : user.uses;
    b[kConfiguredFailureLimit] = user.configuredFailureLimit;
    zxp::storeLe32(b + kConfiguredPolicy, user.configuredPolicy);
    b[kConfiguredUses] = user.configuredUses;
    switch (user.type) {
    case kTypeOrdinary:
    case kTypeSingleSignOn:
        b[kCompanionSlot] = user.companionSlot;
        break;
    case kTypeCompanion:
    case 3:
        b[kCompanionSlot] = kNoCompanion;
        break;
    case kTypeMachineLogon:
    case kTypeMachineAdmin:
        b[kCompanionSlot] = kNoCompanion;
        // Replaces the use count stored above, so this must come after it; the caller's `uses` has
        // no effect for machine users.
        b[kUsesLeft] = 5;
        break;
    default:
        break;
    }
    zxp::storeLe32(b + kCheckValue, kCheckValueWord);
    // The disk key is the only thing taken from the authorising block, which must therefore be in
    // clear form. The new user gets the same disk key, wrapped under its own digest.
    std::memcpy(b + kDiskKey, authorising + kDiskKey, kDiskKeyLength);

    std::uint8_t digest[kDigestLength];
    if (machineUser) {
        // Replaces the random iteration word, so the wrapping key of a machine user takes the base
        // count of 1500 rounds. For other users a word of 0xA123 gives 0x123 + 1500 = 1791.
        zxp::storeLe16(b + kIterations, 0);
        DeriveMachineUserDigest(systemData + sdb::kMachineSecret, b, digest);
    } else {
        std::memcpy(digest, user.digest, kDigestLength);
    }
    // The flags must be in place before sealing, because the key derivation reads the PBKDF2 flag,
    // the salt and the iteration word from the block itself.
    zxp::storeLe32(b + kFlags, flags);
    SealUserBlockInPlace(b, digest);
    secureWipe(digest, sizeof(digest));

    if (const std::uint32_t written = WriteUserSlot(context, *disk, freeSlot, b); written != 0)
        return written;
    if (machineUser) {
        // The marker tells the pre-boot manager a machine user exists; without it written the new
        // block is taken back, so that the request changes nothing.
        const std::size_t marker =
            user.type == kTypeMachineLogon ? sdb::kMachineLogonEnabled : sdb::kMachineAdminPresent;
        // Kept so that a failed store can put back the earlier value, which may already be 1 from
        // another machine user.
        const std::uint8_t before = systemData[marker];
        systemData[marker] = 1;
        if (const std::uint32_t stored = StoreSystemData(context); stored != 0) {
            systemData[marker] = before;
            // The byte was put back, so the check word in the memory copy is computed again to
            // match it.
            disk::ZxpBlockCrc32(systemData);
            zeroUserSlot(context, *disk, freeSlot);
            return stored;
        }
    }
    // The block is on disk by now, so failing to list it is only logged and the request still
    // succeeds. `b` is in sealed form here, as the list expects.
    if (context.userList.AddUserNode(freeSlot, b) == nullptr)
        ZxpFdeLog("New user in slot %d not listed", static_cast<int>(freeSlot));
    slot = freeSlot;
    return 0;
}

// The companion goes first because its slot number has to be in the user's block before that block
// is sealed. Two free slots are needed: with just one, the companion takes it, the user fails with
// kResultNoUserSlot and the companion is removed again.
std::uint32_t AddUserWithCompanion(CZXPFDE_Driver& context, std::uint32_t options, ZxpFdeDisk* disk,
                                   const std::uint8_t* authorising, const NewUserBlock& user,
                                   const CompanionValues& companion, std::int32_t& slot)
{
    slot = -1;
    if (disk == nullptr)
        return kResultDiskNotFound;
    // No name is set, so the companion gets a random one, and its policy stays 0. Only the
    // configured values and option bytes come from the user.
    NewUserBlock recovery;
    recovery.digest = companion.digest;
    recovery.type = kTypeCompanion;
    recovery.failureLimit = companion.failureLimit;
    recovery.uses = companion.uses;
    recovery.configuredPolicy = user.configuredPolicy;
    recovery.configuredFailureLimit = user.configuredFailureLimit;
    recovery.configuredUses = user.configuredUses;
    recovery.optionHigh = user.optionHigh;
    recovery.optionLow = user.optionLow;
    std::int32_t companionSlot = -1;
    if (const std::uint32_t result = WriteNewUserBlock(context, options, disk, authorising, recovery, companionSlot);
        result != 0)
        return result;
    NewUserBlock linked = user;
    linked.companionSlot = static_cast<std::uint8_t>(companionSlot);
    const std::uint32_t result = WriteNewUserBlock(context, options, disk, authorising, linked, slot);
    // Only the slot option is passed, without the companion option, so this removes exactly the
    // one block just written.
    if (result != 0) {
        // A companion without its user would be a way in for nobody and a slot lost.
        if (RemoveUserSlot(context, kUserOptionSlotGiven, disk, companionSlot, nullptr) != 0)
            ZxpFdeLog("The companion in slot %d could not be removed again", static_cast<int>(companionSlot));
    }
    return result;
}

// Works on the stored blocks without any digest: name, type and companion byte are read from the
// clear part. Whether the caller may remove the user is not decided here.
std::uint32_t RemoveUserSlot(CZXPFDE_Driver& context, std::uint32_t options, ZxpFdeDisk* disk, std::int32_t slot,
                             const std::uint8_t* name20)
{
    if (disk == nullptr)
        return kResultDiskNotFound;
    PoolBuffer sector(kSize, kSectorTag);
    if (!sector)
        return kResultNoMemory;
    const std::uint32_t limit = UserSlotsOnDisk(context, *disk);
    if (!LocateUsersFile(*disk).usable())
        return kResultNoUsersFile;
    if ((options & kUserOptionSlotGiven) != 0) {
        if (slot < 0 || static_cast<std::uint32_t>(slot) >= limit)
            return kResultUserNotFound;
        // The result is not needed: a failed read leaves zeros, so no companion is looked for, and
        // the slot itself is still overwritten below. That way an unreadable slot can be cleared
        // by number.
        ReadUserSlot(context, *disk, slot, sector.data());
    } else {
        slot = -1;
        // The loop ends at the first match, so `sector` still holds the matching block when the
        // companion byte is read from it. A null name skips the loop and ends as not found.
        for (std::uint32_t s = 0; name20 != nullptr && s < limit && slot < 0; ++s) {
            if (ReadUserSlot(context, *disk, static_cast<std::int32_t>(s), sector.data()) == 0 &&
                IsUserBlock(sector.data()) && UserNamesEqualIgnoringCase(sector.data() + kName, name20))
                slot = static_cast<std::int32_t>(s);
        }
        if (slot < 0)
            return kResultUserNotFound;
    }

    const std::uint8_t companion = sector.data()[kCompanionSlot];
    if ((options & kUserOptionCompanion) != 0 && IsUserBlock(sector.data()) && companion != kNoCompanion) {
        // Only a recovery companion goes with its user: a link to slot 0, to the user itself or to any
        // other kind of user is a damaged block, and following it would remove someone else.
        PoolBuffer other(kSize, kSectorTag);
        const bool isCompanion = other && companion != 0 && companion != slot && companion < limit &&
                                 ReadUserSlot(context, *disk, companion, other.data()) == 0 &&
                                 IsUserBlock(other.data()) && zxp::loadLe32(other.data() + kType) == kTypeCompanion;
        if (isCompanion) {
            // The companion goes before its user. If this write fails, the user is still there
            // with its link and the request can be repeated. If only the user's own write fails, a
            // repeat finds the companion slot empty, leaves it alone and removes the user.
            if (const std::uint32_t zeroed = zeroUserSlot(context, *disk, companion); zeroed != 0)
                return zeroed;
            context.userList.DestroyUserNode(context.userList.FindUserBySlot(companion));
        } else {
            ZxpFdeLog("User in slot %d names slot %u as its companion, which holds none; left alone",
                      static_cast<int>(slot), static_cast<unsigned>(companion));
        }
    }
    if (const std::uint32_t zeroed = zeroUserSlot(context, *disk, slot); zeroed != 0)
        return zeroed;
    // The node goes only after the sector was overwritten, so a failed write leaves the user
    // listed as well as stored. Copies on other disks change only with the next mirroring.
    context.userList.DestroyUserNode(context.userList.FindUserBySlot(slot));
    return 0;
}

} // namespace zxp::fde
