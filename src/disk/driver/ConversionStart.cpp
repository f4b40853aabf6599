/*
 * Decides whether a conversion may start, and brings the status block, the region table and the
 * key into agreement before the conversion thread is asked to run. Encryption of a fixed disk
 * prepares its block in a scratch buffer, settles the keys, writes and flushes, reads the block
 * back and only then starts. Decryption marks the block already in memory. Media with a record
 * branch off early to their own pair of routines, which keep their state in that record. The
 * resume routines restart paused work in the direction and mode the status block holds.
 */
#include "disk/driver/ConversionStart.h"

#include <array>
#include <cstring>
#include <vector>

#include "devices/kernel/Pool.h"
#include "disk/driver/ConversionBlock.h"
#include "disk/driver/Discovery.h"
#include "disk/driver/DiskFiles.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/FilterControl.h"
#include "disk/driver/FirstTimeSetup.h"
#include "disk/driver/PartitionTable.h"
#include "disk/driver/RemovableRecord.h"
#include "disk/driver/SectorMap.h"
#include "disk/driver/StatusDump.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Zxpfs.h"
#include "platform/SecureBuffer.h"

namespace zxp::fde {

using namespace kernel;

namespace {

constexpr std::uint32_t kWholeDiskMask = 0xFFFFFFFFu;
// MBR entries keep these bits in byte 34 and GPT entries in byte 40. The same idea has different
// values in the two forms (a requested operation is 0x08 in one and 0x02 in the other), so the
// sets must not be mixed.
constexpr std::uint8_t kMbrEncrypted = 0x01;
constexpr std::uint8_t kMbrContainer = 0x04;
constexpr std::uint8_t kMbrOp = 0x08;
constexpr std::uint8_t kMbrUnsupported = 0x40;
constexpr std::uint8_t kGptEncrypted = 0x01;
constexpr std::uint8_t kGptOp = 0x02;
using conversion::kLogicalEncrypted;
using conversion::kLogicalProblem;
using conversion::kLogicalRequested;

// Entry 0 stands for the whole disk and entries 1 to 4 for the primaries, so partition mask bit i
// - 1 selects entry i.
std::uint8_t* mbrEntry(std::uint8_t* block, std::size_t i)
{
    return block + statblk::kMbrEntries + i * statblk::kMbrEntrySize;
}

// Logical drives count from 0 and follow the four primaries in the partition mask: mask 0x12 has
// bits 1 and 4 set and selects primary entry 2 and logical drive 0.
std::uint8_t* logicalEntry(std::uint8_t* block, std::size_t k)
{
    return block + statblk::kMbrLogicalEntries + k * statblk::kMbrLogicalEntrySize;
}

// The device is asked only while the size is unknown. A query that succeeds but still leaves zero
// sectors counts as failure, since every later bound depends on the size.
bool sizeDisk(ZxpFdeDisk& disk)
{
    return disk.totalSectors != 0 || (NT_SUCCESS(QueryDiskDevice(disk)) && disk.totalSectors != 0);
}

// Every used primary entry of sector 0 is a type the driver handles, or the extended partition.
bool partitionTypesHandled(ZxpFdeDisk& disk)
{
    // At least 512 bytes, because the four 16-byte entries from offset 446 reach up to byte 509
    // whatever sector size the disk reports.
    std::vector<std::uint8_t> sector(std::max<std::uint32_t>(disk.sectorSize, 512));
    if (!NT_SUCCESS(ReadSectors(disk, 0, 1, sector.data(), SL_OVERRIDE_VERIFY_VOLUME, 0)))
        return false;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* entry = sector.data() + 446 + 16 * i;
        // Byte 4 is the entry's type and zero marks an unused entry, which is passed over.
        if (entry[4] != 0 && !IsHandledPartitionType(entry[4]) && !IsExtendedPartitionType(entry[4]))
            return false;
    }
    return true;
}

// A removable medium that carries a media record: loaded already (its conversion may be running),
// or found now.
bool carriesMediaRecord(ZxpFdeDisk& disk)
{
    if (disk.removableMediaDisk == 0)
        return false;
    if (LocateRemovableRecord(disk, false) != nullptr)
        return true;
    return disk.conversionThreadRunning.load() == 0 && LocateRemovableRecord(disk, true) != nullptr;
}

// Loads the medium's record, its state and its key. 0, or the start's answer.
std::uint32_t loadMedium(ZxpFdeDisk& disk)
{
    // Denied access is answered as a missing disk; other load failures, and a medium without an
    // active key, become the media key result. Encryption and decryption both come through here,
    // so neither starts without a key.
    const NTSTATUS loaded = LoadRemovableRecord(disk);
    if (loaded == STATUS_ACCESS_DENIED)
        return kResultDiskNotFound;
    // A record that does not mark the medium as encrypted yields no key to convert under.
    if (!NT_SUCCESS(loaded) || !UsesMediaRecord(disk) || !disk.keyObject || disk.keyObject->active == 0)
        return kResultMediaKey;
    return 0;
}

// The record sector read again: the record must still be where it was loaded from.
bool recordStillThere(ZxpFdeDisk& disk, std::uint8_t* sector512)
{
    // Comparing the offset as well as finding a record catches a medium that was exchanged for one
    // laid out differently.
    return NT_SUCCESS(ReadSectors(disk, disk.recordSector, 1, sector512, SL_OVERRIDE_VERIFY_VOLUME, 0)) &&
           FindRemovableRecordOffset(sector512) == disk.recordOffset;
}

} // namespace

// Works wholly in the caller's 512-byte buffer and leaves the disk's own status block alone, so a
// failure here changes nothing.
std::uint32_t PrepareMbrStatusBlock(ZxpFdeDisk& disk, std::uint32_t layoutType, std::uint32_t partitionMask,
                                    std::uint8_t* b)
{
    // A protected disk's existing block is the starting point, which keeps the record of what is
    // already encrypted. A new block built from the partition tables would lose it.
    const bool encrypted = disk.isProtected.load() != 0 && std::memcmp(disk.statusBlock.data(), "ZXSB", 4) == 0;
    if (encrypted) {
        std::memcpy(b, disk.statusBlock.data(), 512);
    } else if (!NT_SUCCESS(BuildMbrStatusBlock(disk, b))) {
        // Nothing is written or converted without a block built from the disk's own tables.
        return kResultBuildFailed;
    }
    // Replaces the whole flags word, so bits of an earlier state do not survive into the new run.
    zxp::storeLe32(b + statblk::kFlags, statblk::kFlagEncrypting);
    zxp::storeLe32(b + statblk::kMbrMode, layoutType);
    if (layoutType == kModeMbrPartitions) {
        for (std::size_t i = 1; i <= 4; ++i) {
            std::uint8_t* e = mbrEntry(b, i);
            // An entry is requested only if it is selected, has a size, is supported and is not
            // yet encrypted. With mask 0x05 that can mark entries 1 and 3. The others have the bit
            // cleared, because a copied block may still carry requests from an earlier run.
            const bool selected = (partitionMask & (1u << (i - 1))) != 0 && zxp::loadLe64(e + 8) != 0 &&
                                  (e[34] & kMbrUnsupported) == 0 && (e[34] & kMbrEncrypted) == 0;
            e[34] = static_cast<std::uint8_t>(selected ? (e[34] | kMbrOp) : (e[34] & ~kMbrOp));
        }
        for (std::size_t k = 0; k < statblk::kMbrMaxLogical; ++k) {
            std::uint8_t* l = logicalEntry(b, k);
            const bool selected = (partitionMask & (1u << (4 + k))) != 0 && (l[10] & kLogicalProblem) == 0 &&
                                  (l[10] & kLogicalEncrypted) == 0 && zxp::loadLe32(l + 4) != 0;
            l[10] = static_cast<std::uint8_t>(selected ? (l[10] | kLogicalRequested) : (l[10] & ~kLogicalRequested));
        }
    } else if (layoutType == kModeMbrWholeDisk) {
        mbrEntry(b, 0)[34] |= kMbrOp;
    } else {
        return kResultLayoutMismatch;
    }
    // Comes last, so that the checksum covers the mode and the request bits set above.
    disk::ZxpBlockCrc32(b);
    return 0;
}

namespace {

// A machine without a key block: the default user (the request's name and password) goes into slot
// 0 of the metadata disk, and a key block that only its block opens into both disks. The disk key is
// the driver's own when it holds one, else a new one that becomes the driver's. `diskKeyOut64`
// receives it.
std::uint32_t makeFirstKeys(ZxpFdeDisk& disk, ZxpFdeDisk& metadata, const ConversionStartRequest& request,
                            const ConversionStartContext& context, std::uint8_t* diskKeyOut64)
{
    // Tested before anything is generated or written: without a way to store the user, nobody
    // could open the key block.
    if (!context.writeDefaultUser)
        return kResultNotSupported;
    // This key ties the two blocks together: it is sealed into the default user's block and also
    // protects the key block that holds the disk key.
    SecureBuffer keyBlockKey(32);
    std::array<std::uint8_t, 16> identity{};
    // The caller's buffer may hold the key even when a later step fails, so the caller wipes it on
    // every path.
    if (context.driverKey != nullptr)
        std::memcpy(diskKeyOut64, context.driverKey, 64);
    else if (!GenerateRandomBytes(diskKeyOut64, 64))
        return kResultNoStatusBlock;
    if (!GenerateRandomBytes(keyBlockKey.data(), keyBlockKey.size()) || !NewUuid(identity.data()))
        return kResultNoStatusBlock;

    DefaultUserRequest user;
    user.name20 = request.userName.data();
    user.digest20 = request.passwordDigest.data();
    user.failureLimit = 255;
    user.keyBlockKey32 = keyBlockKey.data();
    PoolBuffer sealed;
    std::array<std::uint8_t, 20> opensWith{};
    NTSTATUS built = BuildDefaultUserBlock(user, sealed, opensWith.data());
    // The builder hands this digest out as well, but nothing here needs it, so it is wiped before
    // the result is even looked at.
    secureWipe(opensWith.data(), opensWith.size());
    if (built == STATUS_INSUFFICIENT_RESOURCES)
        return kResultNoMemory;
    if (!NT_SUCCESS(built))
        return static_cast<std::uint32_t>(built);
    std::array<std::uint8_t, 512> keyBlock{};
    built = BuildKeyBlock((request.startFlags & 0x02) != 0 ? 6 : 0, identity.data(), keyBlockKey.data(), diskKeyOut64,
                          keyBlock.data());
    if (!NT_SUCCESS(built))
        return static_cast<std::uint32_t>(built);

    // The user goes first and each write waits for the one before it, so no key block reaches a
    // disk before the user who can open it.
    std::uint32_t code = context.writeDefaultUser(metadata, sealed.data());
    if (code == kResultSuccess)
        code = WriteKeyBlock(metadata, keyBlock.data());
    if (code == kResultSuccess && &metadata != &disk)
        code = WriteKeyBlock(disk, keyBlock.data());
    if (code != kResultSuccess)
        return code;
    ZxpFdeLog("Disk %u: first key block and default user made\n", static_cast<unsigned>(disk.diskNumber));
    // A newly made key becomes the driver's only once the blocks that can recover it are written.
    if (context.driverKey == nullptr) {
        ZxpFdeDriverState& state = ZxpFdeState();
        if (!state.keyMaterial)
            state.keyMaterial = PoolBuffer(64, poolTag("zxky"));
        if (!state.keyMaterial)
            return kResultNoMemory;
        std::memcpy(state.keyMaterial.data(), diskKeyOut64, 64);
        // Set after the copy, because readers take this flag as leave to use the buffer.
        state.keyMaterialValid = true;
    }
    return kResultSuccess;
}

} // namespace

// Refusals come before writes: the state, layout and password checks and the preparation of the
// block all finish before a fixed disk's keys or status block are written.
std::uint32_t StartDiskEncryption(ZxpFdeDisk& disk, const ConversionStartRequest& request,
                                  const ConversionStartContext& context)
{
    if (!sizeDisk(disk))
        return kResultDiskNotFound;
    if (carriesMediaRecord(disk))
        return StartRemovableEncryption(disk, request.startFlags);
    if (disk.encrypting.load() != 0 || disk.decrypting.load() != 0)
        return kResultConversionRunning;
    // This start builds the MBR form only: a GPT disk would get a block that misdescribes it.
    if (disk.gptDisk != 0 || IsGptStatusBlock(disk))
        return kResultGptDisk;
    // Layout 2 and the removable layout are recognised but not started from here, so they get a
    // different answer from values that are no layout at all.
    if (request.layoutType != kModeMbrWholeDisk && request.layoutType != kModeMbrPartitions)
        return request.layoutType == 2 || request.layoutType == kModeRemovableWhole ? kResultNotSupported
                                                                                    : kResultLayoutMismatch;
    // These two tests concern whole-disk runs only. A partition run may go ahead on a partly
    // encrypted disk, since entries already encrypted are left out when the block is prepared. Bit
    // 0 of either the driver options or the start flags waives the partition type test.
    if (request.layoutType == kModeMbrWholeDisk) {
        if (disk.isProtected.load() != 0 &&
            (zxp::loadLe32(disk.statusBlock.data() + statblk::kFlags) & statblk::kFlagEncrypted) != 0)
            return kResultAlreadyEncrypted;
        if ((context.driverOptions & 1) == 0 && (request.startFlags & 1) == 0 && !partitionTypesHandled(disk))
            return kResultPartitionTypeUnhandled;
    }
    // The key comes first: without one nothing is written.
    ZxpFdeDisk& metadata = context.metadataDisk != nullptr ? *context.metadataDisk : disk;
    // A location of zero or less means the disk has no place for that block. When the disk is its
    // own metadata disk, both key block locations are the same.
    const std::int64_t metadataKeyBlock = KeyBlockLocation(metadata);
    const std::int64_t ownKeyBlock = KeyBlockLocation(disk);
    const std::int64_t statusAt = StatusLocation(disk);
    if (metadataKeyBlock <= 0 || ownKeyBlock <= 0 || statusAt <= 0)
        return kResultNoStatusBlock;
    std::vector<std::uint8_t> keyBlock(512);
    if (!NT_SUCCESS(ReadSectors(metadata, static_cast<std::uint64_t>(metadataKeyBlock), 1, keyBlock.data(),
                                SL_OVERRIDE_VERIFY_VOLUME, 0)))
        return kResultIoFailed;
    // The block's signature decides the path: without it the keys are made from the request, with
    // it the driver's present key is used.
    const bool firstKey = std::memcmp(keyBlock.data(), "ZXXB", 4) != 0;
    // Only a machine with neither users nor a key block has no administrator to ask: its first
    // encryption makes one from the request.
    if ((context.userStore || !firstKey) && context.slotZeroAccepts &&
        !context.slotZeroAccepts(request.passwordDigest.data())) {
        secureWipe(keyBlock.data(), keyBlock.size());
        return kResultRefused;
    }
    // An existing key block already wraps a disk key. Making another key here would encrypt the
    // disk under one that this block does not hold.
    if (!firstKey && context.driverKey == nullptr)
        return kResultNoStatusBlock;

    // Built aside and not in the disk's live block, which is replaced only by what is read back
    // after the write.
    std::vector<std::uint8_t> block(512);
    if (const std::uint32_t prepared =
            PrepareMbrStatusBlock(disk, request.layoutType, request.partitionMask, block.data()))
        return prepared;
    // The machine's first key block, and the default user whose block alone opens it.
    std::array<std::uint8_t, 64> diskKey{};
    if (firstKey) {
        const std::uint32_t made = makeFirstKeys(disk, metadata, request, context, diskKey.data());
        if (made != kResultSuccess) {
            secureWipe(diskKey.data(), diskKey.size());
            secureWipe(keyBlock.data(), keyBlock.size());
            return made;
        }
    } else {
        std::memcpy(diskKey.data(), context.driverKey, diskKey.size());
    }
    // The status block is on the disk before any data is converted, so an interrupted run can be
    // recognised. The flush keeps both blocks from waiting in a write cache while conversion
    // begins.
    NTSTATUS status =
        WriteSectors(disk, static_cast<std::uint64_t>(statusAt), 1, block.data(), SL_OVERRIDE_VERIFY_VOLUME);
    // A second disk receives the metadata disk's key block byte for byte, so one user opens both.
    // On the first-key path this copy has already been written.
    if (NT_SUCCESS(status) && !firstKey && &metadata != &disk)
        status =
            WriteSectors(disk, static_cast<std::uint64_t>(ownKeyBlock), 1, keyBlock.data(), SL_OVERRIDE_VERIFY_VOLUME);
    if (NT_SUCCESS(status))
        status = FlushLowerDevice(disk);
    // Memory takes what the medium returns and not the buffer that was sent, so the run starts
    // from the state a restart would find.
    if (NT_SUCCESS(status))
        status = ReadSectors(disk, static_cast<std::uint64_t>(statusAt), 1, disk.statusBlock.data(),
                             SL_OVERRIDE_VERIFY_VOLUME, 0);
    secureWipe(keyBlock.data(), keyBlock.size());
    if (!NT_SUCCESS(status)) {
        secureWipe(diskKey.data(), diskKey.size());
        return kResultIoFailed;
    }
    LoadStatusRegions(disk, disk.statusBlock.data());
    // The table the run starts from, for reading a disk's state back from the log.
    DumpRegions(disk);
    // The regions and the key must both be in place before the thread starts, because it converts
    // by the one and under the other.
    SetDiskKey(disk, diskKey.data());
    secureWipe(diskKey.data(), diskKey.size());
    disk.placeholderKey = 0;
    const bool wholeDisk = request.layoutType == kModeMbrWholeDisk;
    // The first number is the direction: 0 encrypts and 1 decrypts. The last two options come from
    // start flags 0x08 and 0x10 here, but from 0x01 and 0x02 for removable media and resumes.
    const std::uint32_t started =
        StartConversionThread(disk, 0, wholeDisk ? kWholeDiskMask : request.partitionMask, request.layoutType, false,
                              (request.startFlags & 0x08) != 0, (request.startFlags & 0x10) != 0);
    // Done even if the thread was refused, since the default user may have been written by then.
    if (context.reloadUsers)
        context.reloadUsers();
    return started;
}

std::uint32_t StartDiskDecryption(ZxpFdeDisk& disk, const ConversionStartRequest& request,
                                  const ConversionStartContext& context)
{
    if (!sizeDisk(disk))
        return kResultDiskNotFound;
    if (carriesMediaRecord(disk))
        return StartRemovableDecryption(disk, request.startFlags);
    if (request.layoutType == 2 || request.layoutType == kModeRemovableWhole)
        return kResultNotSupported;
    if (disk.encrypting.load() != 0 || disk.decrypting.load() != 0 || disk.conversionThreadRunning.load() != 0)
        return kResultConversionRunning;
    // The request must name the layout the disk is in: its entries are read in that form, and a
    // decryption cannot change it.
    if (request.layoutType != StatusMode(disk))
        return kResultLayoutMismatch;
    if (context.slotZeroAccepts && !context.slotZeroAccepts(request.passwordDigest.data()))
        return kResultRefused;
    if (disk.isProtected.load() == 0 && disk.decrypting.load() == 0)
        return kResultOutOfRange;
    // The marks below are made in the live block; this routine does not write them to the disk
    // itself.
    std::uint8_t* b = disk.statusBlock.data();
    const std::uint32_t mask = request.partitionMask;
    switch (request.layoutType) {
    case kModeMbrPartitions:
        for (std::size_t i = 1; i <= 4; ++i) {
            std::uint8_t* e = mbrEntry(b, i);
            // The extended partition is only a container. Its logical drives have mask bits of
            // their own, so marking it too would cover the same sectors twice.
            const bool selected =
                (mask & (1u << (i - 1))) != 0 && zxp::loadLe64(e + 8) != 0 && (e[34] & kMbrContainer) == 0;
            e[34] = static_cast<std::uint8_t>(selected ? (e[34] | kMbrOp) : (e[34] & ~kMbrOp));
        }
        for (std::size_t k = 0; k < statblk::kMbrMaxLogical; ++k) {
            std::uint8_t* l = logicalEntry(b, k);
            const bool selected = (mask & (1u << (4 + k))) != 0;
            l[10] = static_cast<std::uint8_t>(selected ? (l[10] | kLogicalRequested) : (l[10] & ~kLogicalRequested));
        }
        break;
    case kModeMbrWholeDisk:
        break;
    case kModeGptWholeDisk:
    case kModeGptPartitions:
    case kModeGptWholeByPartitions:
        // GPT mask bits have no offset: mask 0x01 means entry 0 here but entry 1 in the MBR form.
        // Entries that are not encrypted are passed over.
        for (std::size_t i = 0; i < statblk::kGptEntryCount; ++i) {
            std::uint8_t* e = b + statblk::kGptEntries + i * statblk::kGptEntrySize;
            if ((mask & (1u << i)) != 0 && (e[40] & kGptEncrypted) != 0)
                e[40] |= kGptOp;
        }
        break;
    default:
        return kResultLayoutMismatch;
    }
    // Whole-by-partitions is not treated as a whole disk here: it keeps the caller's mask, because
    // its entries are converted one by one.
    const bool wholeDisk = request.layoutType == kModeMbrWholeDisk || request.layoutType == kModeGptWholeDisk;
    return StartConversionThread(disk, 1, wholeDisk ? kWholeDiskMask : mask, request.layoutType, false, false, false);
}

std::uint32_t StartRemovableEncryption(ZxpFdeDisk& disk, std::uint32_t startFlags)
{
    if (disk.conversionThreadRunning.load() != 0 || disk.encrypting.load() != 0 || disk.decrypting.load() != 0)
        return kResultConversionRunning;
    // Shortages of memory are answered here, before the medium's record is changed.
    PoolBuffer sector(512, poolTag("zxrm"));
    ZxpFdeConversionState* state = ConversionStateOf(disk);
    if (!sector || state == nullptr)
        return kResultNoMemory;
    if (const std::uint32_t failed = loadMedium(disk))
        return failed;
    // A conversion the record shows under way is resumed, never started over.
    if (disk.encrypting.load() != 0 || disk.decrypting.load() != 0)
        return kResultConversionRunning;
    std::uint8_t* record = LocateRemovableRecord(disk, false);
    const std::uint32_t was = zxp::loadLe32(record + mediarec::kConversionFlags);
    if ((was & statblk::kFlagEncrypted) != 0)
        return kResultAlreadyEncrypted;
    if (!recordStillThere(disk, sector.data()))
        return kResultDiskNotFound;
    // Sector 0, the record sector and whatever lies between stay plaintext.
    const std::uint64_t first =
        std::max<std::uint64_t>(zxp::loadLe64(record + mediarec::kFirstSector), disk.recordSector + 1);
    // The range ends at the disk's sector count, which is itself excluded. If the record names
    // sector 40 as the first and lies in sector 63, conversion begins at 64; if nothing is left
    // after that, no start is made.
    const std::uint64_t end = disk.totalSectors;
    if (first >= end)
        return kResultDiskNotFound;

    std::uint8_t* b = disk.statusBlock.data();
    // Kept so that the flags can be put back if the record cannot be written or the thread does
    // not start.
    const std::uint32_t before = zxp::loadLe32(b + statblk::kFlags);
    std::uint8_t* entry = b + statblk::kMbrEntries;
    zxp::storeLe32(b + statblk::kFlags, statblk::kFlagEncrypting);
    zxp::storeLe32(b + statblk::kMbrMode, kModeRemovableWhole);
    // The first entry carries the range. For a medium of 1000 sectors starting at 64 it holds 64,
    // 1000 and 64: the second value is the end and not a length, and a front equal to the start
    // means no progress.
    zxp::storeLe64(entry, first);
    zxp::storeLe64(entry + 8, end);
    zxp::storeLe64(entry + 16, first); // nothing converted yet
    // A fresh start has no chunk in flight, so nothing from an earlier run may remain in this
    // record.
    std::memset(b + inflight::kKind, 0, 28);
    LoadStatusRegions(disk, b);
    // The medium says what is under way before any of it is converted.
    if (!NT_SUCCESS(WriteMediaRecord(disk))) {
        zxp::storeLe32(b + statblk::kFlags, before);
        return kResultIoFailed;
    }
    const std::uint32_t started =
        StartConversionThread(disk, 0, 0, kModeRemovableWhole, false, (startFlags & 1) != 0, (startFlags & 2) != 0);
    if (started != 0) {
        // Nothing runs: the medium is told so again.
        zxp::storeLe32(b + statblk::kFlags, before);
        WriteMediaRecord(disk);
    }
    return started;
}

// Serves an encrypted medium, an encryption that is still running and one that was paused. The
// last two are reversals: they turn back from the point reached so far.
std::uint32_t StartRemovableDecryption(ZxpFdeDisk& disk, std::uint32_t startFlags)
{
    bool stopped = false;
    if (disk.conversionThreadRunning.load() != 0) {
        if (disk.encrypting.load() == 0)
            return kResultConversionRunning; // a decryption is running already
        // Never two threads on one disk: the encryption stops at its next chunk boundary, and its
        // state is on the medium before the reversal reads it.
        ZxpFdeLog("Disk %u: encryption stopped to be reversed\n", static_cast<unsigned>(disk.diskNumber));
        StopConversion(disk, kStopCodeReversal);
        // Asked again after the stop request: if the thread has still not ended, the caller is
        // told so and may try later.
        if (disk.conversionThreadRunning.load() != 0)
            return kResultConversionRunning;
        stopped = true;
    }
    PoolBuffer sector(512, poolTag("zxrm"));
    ZxpFdeConversionState* state = ConversionStateOf(disk);
    if (!sector || state == nullptr)
        return kResultNoMemory;
    // Loaded after the stop, so that the flags and the front are those the encryption left behind.
    if (const std::uint32_t failed = loadMedium(disk))
        return failed;
    const std::uint8_t* record = LocateRemovableRecord(disk, false);
    const std::uint32_t was = zxp::loadLe32(record + mediarec::kConversionFlags);
    // Taken from the record and not from whether a thread was stopped, so a paused encryption is
    // reversed as well.
    const bool reversal = (was & statblk::kFlagEncrypting) != 0;
    if ((was & (statblk::kFlagEncrypting | statblk::kFlagDecrypting | statblk::kFlagEncrypted)) == 0)
        return kResultOutOfRange;
    if (!reversal && stopped) {
        // The encryption completed before it saw the stop: an ordinary decryption follows.
        disk.stopCode = 0;
        disk.conversionPaused = 0;
    }
    // A paused decryption is resumed, not started again.
    if (!reversal && disk.decrypting.load() != 0)
        return kResultConversionRunning;
    if (!recordStillThere(disk, sector.data()))
        return kResultDiskNotFound;

    std::uint8_t* b = disk.statusBlock.data();
    // Only the direction changes and the other flags are kept: a medium marked encrypted becomes
    // encrypted and decrypting, and one marked encrypting becomes decrypting.
    zxp::storeLe32(b + statblk::kFlags, (was & ~statblk::kFlagEncrypting) | statblk::kFlagDecrypting);
    if (reversal)
        disk.encrypting = 0;
    // A reversal continues the medium's conversion from its present front: it claims nothing new.
    const std::uint32_t started =
        StartConversionThread(disk, 1, 0, kModeRemovableWhole, reversal, (startFlags & 1) != 0, (startFlags & 2) != 0);
    // A refused start puts both the flags and the encrypting state back, so the paused encryption
    // can still be resumed or reversed.
    if (started != 0) {
        zxp::storeLe32(b + statblk::kFlags, was);
        if (reversal)
            disk.encrypting = 1;
    }
    return started;
}

namespace {

// Callers have made sure that the conversion is paused and no thread runs. The direction comes
// from the block: encrypting set gives 0, anything else is continued as a decryption. A partition
// layout passes mask 0, because a resume selects no new partitions and its entries already carry
// their requests.
std::uint32_t resumeDisk(ZxpFdeDisk& disk, std::uint32_t value)
{
    ZxpFdeLog("Resume disk %d, flags %x\n", static_cast<int>(disk.diskNumber), static_cast<unsigned>(value));
    const std::uint32_t flags = zxp::loadLe32(disk.statusBlock.data() + statblk::kFlags);
    const std::uint32_t mode = StatusMode(disk);
    const bool wholeDisk = mode == kModeMbrWholeDisk || mode == kModeGptWholeDisk;
    return StartConversionThread(disk, (flags & statblk::kFlagEncrypting) != 0 ? 0 : 1, wholeDisk ? kWholeDiskMask : 0,
                                 mode, true, (value & 1) != 0, (value & 2) != 0);
}

} // namespace

std::uint32_t ResumeConversion(ZxpFdeDisk& disk, std::uint32_t value)
{
    ZxpFdeLog("ResumeNew: %x\n", static_cast<unsigned>(value));
    // Asked before the paused test, so a fixed disk on battery power gets this answer even when it
    // has nothing to resume. Removable media are exempt.
    if (IsOnBatteryPower() && disk.removableMediaDisk == 0) {
        ZxpFdeLog("Trying resume specified disk when still on battery\n");
        return kResultOnBattery;
    }
    if (disk.conversionPaused.load() == 0)
        return kResultDiskNotFound;
    if (disk.conversionThreadRunning.load() != 0) {
        ZxpFdeLog("Trying resume on disk %d that is already running enc/dec thread\n",
                  static_cast<int>(disk.diskNumber));
        return kResultConversionRunning;
    }
    if (!sizeDisk(disk))
        return kResultDiskNotFound;
    return resumeDisk(disk, value);
}

// For restarts nobody asked for: it takes up only fixed disks whose conversion was cut short by
// the system, and leaves the rest to an explicit request.
std::uint32_t ResumeInterruptedConversion(ZxpFdeDisk& disk)
{
    if (disk.conversionPaused.load() == 0 || disk.conversionThreadRunning.load() != 0 || disk.removableMediaDisk != 0)
        return kResultDiskNotFound;
    // Only the low 16 bits name the reason, so a stop word of 0x00030000 counts as 0, no recorded
    // reason. A reason not listed here keeps the conversion paused.
    switch (conversion::stopWord(disk) & 0xFFFF) {
    case 0:
    case kStopCodeSleep:
    case kStopCodeHibernate:
    case kStopCodeShutdown:
        break;
    default:
        return kResultDiskNotFound;
    }
    // The battery rule still applies through this call.
    return ResumeConversion(disk, 0);
}

std::uint32_t ResumeInterruptedConversions(CZXPFDE_Driver& context)
{
    std::uint32_t resumed = 0;
    const std::size_t count = context.diskCount.load();
    // The count is also held to the size of the table, and a slot below it may still be empty.
    for (std::size_t i = 0; i < count && i < kMaxDisks; ++i) {
        ZxpFdeDisk* disk = context.disks[i].load();
        if (disk == nullptr)
            continue;
        const std::uint32_t result = ResumeInterruptedConversion(*disk);
        // Disk not found here means there was nothing to resume, so it is neither counted nor
        // logged.
        if (result == kResultSuccess)
            ++resumed;
        else if (result != kResultDiskNotFound)
            ZxpFdeLog("Disk %d: the interrupted conversion was not resumed: %08X\n", static_cast<int>(disk->diskNumber),
                      static_cast<unsigned>(result));
    }
    return resumed;
}

std::uint32_t ResumeAllConversions(CZXPFDE_Driver& context, std::uint32_t value)
{
    ZxpFdeLog("ResumeNew: %x\n", static_cast<unsigned>(value));
    // Unlike the single-disk resume, this refuses removable media too while on battery power.
    if (IsOnBatteryPower()) {
        ZxpFdeLog("Trying resume all disks when still on battery\n");
        return kResultOnBattery;
    }
    ZxpFdeLog("Resume all disks\n");
    const std::size_t count = context.diskCount.load();
    for (std::size_t i = 0; i < count && i < kMaxDisks; ++i) {
        ZxpFdeDisk* disk = context.disks[i].load();
        if (disk == nullptr)
            continue;
        if (disk->conversionThreadRunning.load() != 0) {
            ZxpFdeLog("Attempt to resume disk %d when it is already running thread.\n",
                      static_cast<int>(disk->diskNumber));
        } else if (disk->conversionPaused.load() != 0) {
            // One disk's refusal does not keep the others from being tried, and it is not passed
            // back: the final 0 says only that the disks were gone through.
            resumeDisk(*disk, value);
        }
    }
    return 0;
}

} // namespace zxp::fde
