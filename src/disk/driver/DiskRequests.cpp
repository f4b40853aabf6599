/*
 * Answers the control requests sent to the disk driver. A typical handler picks its disk from the
 * selector in the request record, works on the disk object or the medium, stores its answer at
 * fixed byte positions of the same record and returns a result code. Some answers overwrite the
 * selector field, so there the disk has to be chosen first. Disks marked as being removed are
 * passed over in the searches. The remaining functions fetch the key of a removable medium from
 * the file filter device and hold the semaphore for key requests.
 */
#include "disk/driver/DiskRequests.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "clients/fdecontrol/FdeProtocol.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/kernel/Pool.h"
#include "devices/kernel/System.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/ConversionThreads.h"
#include "disk/driver/CryptCoreClient.h"
#include "disk/driver/Discovery.h"
#include "disk/driver/DiskFiles.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/DriverParameters.h"
#include "disk/driver/ImageLayout.h"
#include "disk/driver/PartitionTable.h"
#include "disk/driver/RemovableRecord.h"
#include "disk/driver/SectorMap.h"
#include "disk/driver/SystemData.h"
#include "disk/driver/SystemRootRequest.h"
#include "disk/driver/VolumeDiscovery.h"
#include "disk/driver/VolumeTable.h"
#include "formats/disk/Bytes.h"
#include "platform/SecureBuffer.h"
#include "platform/named/NamedObjects.h"
#include "platform/text/Text.h"

namespace zxp::fde {

using namespace kernel;

namespace {

// The selector field is 512 bytes, or 256 UTF-16 units; one of them is kept for the terminating
// zero.
constexpr std::size_t kNameChars = 255;

// Guards the semaphore handle, which HandleRegisterKeyRequest sets and ResetKeyRequestSemaphore
// closes.
std::mutex g_keyRequestLock;
win::HANDLE g_keyRequestSemaphore = nullptr;

} // namespace

// Empty when there is no device or the query fails. SelectDisk refuses an empty search name, so a
// disk whose name cannot be read never matches there.
std::u16string LowerDeviceName(ZxpFdeDisk& disk)
{
    DeviceObject* device = disk.lowerDevice != nullptr ? disk.lowerDevice : disk.physicalDevice;
    if (device == nullptr)
        return {};
    std::uint8_t* answer = nullptr;
    if (!NT_SUCCESS(QueryMountDeviceName(*device, answer)) || answer == nullptr)
        return {};
    // The answer starts with the text's length in bytes, followed by UTF-16 units: a length of 42
    // gives 21 characters. The buffer belongs to this function and is freed once the text is
    // copied.
    const std::size_t chars = zxp::loadLe16(answer) / 2u;
    std::u16string name(chars, u'\0');
    for (std::size_t i = 0; i < chars; ++i)
        name[i] = static_cast<char16_t>(zxp::loadLe16(answer + 2 + 2 * i));
    poolFree(answer);
    return name;
}

namespace {

// The disks of the table, skipping (and logging) those going away.
template <typename Match> ZxpFdeDisk* findDisk(CZXPFDE_Driver& context, Match match)
{
    // The count is cut to the table's size so that no slot outside the array is read. A slot below
    // the count can still be null.
    const std::size_t count = std::min<std::size_t>(context.diskCount.load(), kMaxDisks);
    for (std::size_t slot = 0; slot < count; ++slot) {
        ZxpFdeDisk* disk = context.disks[slot].load();
        if (disk == nullptr)
            continue;
        if (disk->removing.load()) {
            ZxpFdeLog("Zombie device (%p) found in slot %d.\n", static_cast<void*>(disk), static_cast<int>(slot));
            continue;
        }
        if (match(*disk))
            return disk;
    }
    return nullptr;
}

bool isGpt(const ZxpFdeDisk& disk)
{
    return disk.gptDisk != 0 || IsGptStatusBlock(disk);
}

// The drive letter's folder is what this host knows of a volume.
bool volumeKnown(std::uint8_t letter)
{
    // Only capital letters pass, so a lower-case letter is treated as an unknown volume.
    if (letter < 'A' || letter > 'Z')
        return false;
    std::u16string path = u"\\DosDevices\\";
    path += static_cast<char16_t>(letter);
    path += u":\\";
    const auto host = kernelPathToHost(path);
    std::error_code ec;
    // The error_code overload makes a path that cannot be examined answer false instead of
    // throwing.
    return host && std::filesystem::is_directory(*host, ec);
}

// Serves both the read and the write request. The range is checked against the record first and
// the disk second; if either fails, the length field is set to the bytes needed and the medium is
// left untouched.
std::uint32_t sectorRequest(CZXPFDE_Driver& context, RequestRecord& record, bool write)
{
    ZxpFdeDisk* disk = SelectDisk(context, record);
    if (disk == nullptr)
        return kResultDiskNotFound;
    const std::uint64_t first = record.u64(kSectorFirst);
    const std::uint32_t count = record.u32(kSectorCount);
    const std::uint64_t needed = std::uint64_t{count} * disk->sectorSize;
    // A record that ends before the data area has room 0, where the plain subtraction would wrap
    // to a huge number.
    const std::size_t room = record.size() > kSectorData ? record.size() - kSectorData : 0;
    // The data travels in the record: the length must cover the sectors and fit the record.
    if (count == 0 || needed > room || record.u32(kSectorLength) < needed) {
        record.setU32(kSectorLength, static_cast<std::uint32_t>(std::min<std::uint64_t>(needed, 0xFFFFFFFFu)));
        return kResultOutOfRange;
    }
    // first is compared on its own before the subtraction, which therefore cannot wrap. On a disk
    // of 1000 sectors, first 998 with count 2 passes, while count 3 exceeds the 2 that are left.
    if (first >= disk->totalSectors || count > disk->totalSectors - first) {
        record.setU32(kSectorLength, static_cast<std::uint32_t>(needed));
        return kResultOutOfRange;
    }
    std::uint8_t* data = record.field(kSectorData, static_cast<std::size_t>(needed)).data();
    NTSTATUS status;
    if (write) {
        // Sector 0 holds the boot code and partition table, so this request may overwrite it just
        // on a removable-layout disk. GPT disks refuse writes at any sector.
        if (first == 0 && !IsRemovableLayoutDisk(*disk))
            return kResultRefused;
        if (isGpt(*disk))
            return kResultGptDisk;
        // The record's sector is noted before the write, because WriteSectors compares against
        // recordSector to decide whether metadata is still present.
        if (IsRemovableLayoutDisk(*disk)) {
            for (std::uint32_t i = 0; i < count; ++i) {
                const int at = FindRemovableRecordOffset(data + std::size_t{i} * disk->sectorSize);
                if (at >= 0) {
                    disk->recordSector = first + i;
                    break;
                }
            }
        }
        status = WriteSectors(*disk, first, count, data, SL_OVERRIDE_VERIFY_VOLUME);
    } else {
        status = ReadSectors(*disk, first, count, data, SL_OVERRIDE_VERIFY_VOLUME, 0);
    }
    record.setU32(kSectorStatus, static_cast<std::uint32_t>(status));
    if (!NT_SUCCESS(status)) {
        // A failed read may have filled part of the buffer, so the caller is given zeros instead.
        if (!write)
            record.zero(kSectorData, static_cast<std::size_t>(needed));
        record.setU32(kSectorLength, static_cast<std::uint32_t>(needed));
        return kResultIoFailed;
    }
    return kResultSuccess;
}

// Every non-empty primary entry of sector 0 is a type the driver handles or an extended one.
bool checkPartitionTypes(ZxpFdeDisk& disk)
{
    // One whole sector is read into 512 bytes, so the disk must have 512-byte sectors;
    // HandleCheckDisk refuses others before it calls this. A failed read answers false.
    std::uint8_t sector[512];
    if (!NT_SUCCESS(ReadSectors(disk, 0, 1, sector, SL_OVERRIDE_VERIFY_VOLUME, 0)))
        return false;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t type = sector[446 + 16 * i + 4];
        if (type != 0 && !IsHandledPartitionType(type) && !IsExtendedPartitionType(type))
            return false;
    }
    return true;
}

} // namespace

bool IsRemovableLayoutDisk(const ZxpFdeDisk& disk)
{
    // For a medium not reported as removable, the status block decides. Its first word is tested
    // before the mode, since a zeroed block carries no status, and a block in GPT form is ruled
    // out because its mode is kept in a different field.
    return disk.removableMediaDisk != 0 || (zxp::loadLe32(disk.statusBlock.data()) != 0 && !IsGptStatusBlock(disk) &&
                                            StatusMode(disk) == kModeRemovableWhole);
}

ZxpFdeDisk* FindDiskByNumber(CZXPFDE_Driver& context, std::uint32_t number)
{
    // 0xFFFFFFFF selects the boot disk and must be handled before the search, which compares plain
    // disk numbers.
    if (number == 0xFFFFFFFFu) {
        ZxpFdeDisk* boot = FindBootDisk(context);
        return boot != nullptr && !boot->removing.load() ? boot : nullptr;
    }
    return findDisk(context, [number](const ZxpFdeDisk& disk) { return disk.diskNumber == number; });
}

// The selector has two forms. A first word of 0xFFFF is followed by a 32-bit disk number at byte
// 2; anything else is a device name in UTF-16, ended by a zero or by the 256th unit. An empty name
// selects nothing.
ZxpFdeDisk* SelectDisk(CZXPFDE_Driver& context, const RequestRecord& record)
{
    if (record.u16(kRecordSelector) == 0xFFFF)
        return FindDiskByNumber(context, record.u32(kRecordSelector + 2));
    std::u16string wanted;
    for (std::size_t i = 0; i < 256; ++i) {
        const char16_t c = static_cast<char16_t>(record.u16(kRecordSelector + 2 * i));
        if (c == 0)
            break;
        wanted += c;
    }
    if (wanted.empty())
        return nullptr;
    // The comparison asks the device for its name, so the search costs one query for each disk
    // tried. Case is ignored.
    return findDisk(context,
                    [&wanted](ZxpFdeDisk& disk) { return platform::equalsNoCase(LowerDeviceName(disk), wanted); });
}

std::uint32_t HandleStopOperation(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    std::uint32_t code = record.u32(kRecordParameters);
    // HandleQueryProgress reads stop code 0 as not stopped, so a request with 0 is carried out
    // with 1, and the record shows the code that was used.
    if (code == 0) {
        code = 1;
        record.setU32(kRecordParameters, code);
    }
    // Here disk number 0xFFFFFFFF means all disks, while SelectDisk would take it for the boot
    // disk, so this test has to come first.
    if (record.u16(kRecordSelector) == 0xFFFF && record.u32(kRecordSelector + 2) == 0xFFFFFFFFu) {
        StopAllConversions(code);
        // The machine goes down: a host that serves its root lets go of the root's files now, while
        // the file systems are still there to write its last records to.
        if (code == kStopCodeShutdown)
            ReleaseSystemRoot();
        return kResultSuccess;
    }
    ZxpFdeDisk* disk = SelectDisk(context, record);
    if (disk == nullptr)
        return kResultDiskNotFound;
    return static_cast<std::uint32_t>(StopConversion(*disk, code));
}

// The word at 520 is the state: 1 encrypting, 2 decrypting, 3 protected and at rest, 4 neither
// protected nor converting, 6 stopped with a code, 7 a conversion that is unfinished but has no
// thread. The field at 524 holds the amount, or the stop code in state 6, and 532 the total. Byte
// 540 describes the mode, 255 in state 4.
std::uint32_t HandleQueryProgress(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    ZxpFdeDisk* disk = SelectDisk(context, record);
    if (disk == nullptr)
        return kResultDiskNotFound;
    const bool encrypting = disk->encrypting.load() != 0;
    const bool decrypting = disk->decrypting.load() != 0;
    const bool isProtected = disk->isProtected.load() != 0;
    if (!isProtected && !encrypting && !decrypting) {
        record.setU32(520, 4);
        record.setU64(524, 0);
        record.setU64(532, 0);
        record.setU8(540, 255);
        return kResultSuccess;
    }
    if (IsRemovableLayoutDisk(*disk)) {
        record.setU8(540, 3);
    } else if (IsGptStatusBlock(*disk)) {
        record.setU8(540, static_cast<std::uint8_t>(disk->statusBlock[statblk::kGptMode] + 1));
    } else {
        const std::uint32_t mode = StatusMode(*disk);
        // These modes are reported one higher than stored. Any other MBR mode leaves byte 540 as
        // the caller sent it.
        if (mode == kModeMbrWholeDisk || mode == kModeMbrPartitions)
            record.setU8(540, static_cast<std::uint8_t>(mode + 1));
    }
    // The conversion's own counters: they run one way over the whole run, across partitions and
    // logical drives alike.
    std::uint64_t progress = 0;
    std::uint64_t total = 0;
    ConversionCounters(*disk, progress, total);
    const bool running = disk->conversionThreadRunning.load() != 0;
    // A stop code takes precedence over the conversion flags, which may still be set after a
    // stopped run. It is widened with its sign, so 0xC0000001 is stored as 0xFFFFFFFFC0000001.
    if (const std::uint32_t stop = disk->stopCode.load(); stop != 0) {
        record.setU32(520, 6);
        record.setU64(524, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(stop))));
    } else if (encrypting) {
        record.setU32(520, running ? 1 : 7);
        record.setU64(524, progress);
        record.setU64(532, total);
    } else if (decrypting) {
        record.setU32(520, running ? 2 : 7);
        record.setU64(532, total);
        // Decryption reports what is left: 250 of 1000 done gives 750. The min holds the result at
        // 0 if progress passes total, where the subtraction would wrap.
        record.setU64(524, total - std::min(progress, total));
    } else {
        record.setU32(520, 3);
    }
    return kResultSuccess;
}

namespace {

// The disk that holds the registered volume with this index byte; null when no disk has one.
ZxpFdeDisk* diskOfVolume(CZXPFDE_Driver& context, std::uint8_t index)
{
    const std::size_t count = std::min<std::size_t>(context.diskCount.load(), kMaxDisks);
    for (std::size_t slot = 0; slot < count; ++slot) {
        ZxpFdeDisk* disk = context.disks[slot].load();
        if (disk != nullptr && !disk->removing.load() && VolumeByIndex(*disk, index) != nullptr)
            return disk;
    }
    return nullptr;
}

} // namespace

std::uint32_t HandleGetDiskName(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    // A selector without 0xFFFF is not read as a name here; the volume index at byte 520 decides
    // instead.
    ZxpFdeDisk* disk = record.u16(kRecordSelector) == 0xFFFF
                           ? FindDiskByNumber(context, record.u32(kRecordSelector + 2))
                           : diskOfVolume(context, record.u8(520));
    if (disk == nullptr)
        return kResultDiskNotFound;
    const std::u16string name = LowerDeviceName(*disk);
    if (name.empty())
        return kResultDiskNotFound;
    const std::size_t chars = std::min(name.size(), kNameChars);
    // Clearing all 512 bytes removes the old selector and ends the name with a zero, as 255
    // characters fill 510 bytes. A longer name is cut and reported as kResultOutOfRange, with its
    // first 255 characters still delivered.
    record.zero(kRecordSelector, 512);
    for (std::size_t i = 0; i < chars; ++i)
        record.setU16(kRecordSelector + 2 * i, static_cast<std::uint16_t>(name[i]));
    return name.size() > kNameChars ? kResultOutOfRange : kResultSuccess;
}

// The word at 520 chooses the action: 2 discovers the disks' metadata again, 3 changes one status
// flag on the disks that have a status block, 1 is answered as not supported and other values as
// an I/O failure.
std::uint32_t HandleRefreshDisks(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    const std::size_t count = std::min<std::size_t>(context.diskCount.load(), kMaxDisks);
    switch (record.u32(520)) {
    case 1:
        return kResultNotSupported;
    case 2:
        for (std::size_t slot = 0; slot < count; ++slot)
            if (ZxpFdeDisk* disk = context.disks[slot].load(); disk != nullptr && !disk->removing.load())
                DiscoverMetadata(*disk);
        // The drive letters may have moved with the disks: the volume records follow the table.
        RefreshAllVolumes(context);
        return kResultSuccess;
    case 3:
        for (std::size_t slot = 0; slot < count; ++slot) {
            ZxpFdeDisk* disk = context.disks[slot].load();
            if (disk == nullptr || disk->removing.load() || zxp::loadLe32(disk->statusBlock.data()) == 0)
                continue;
            std::uint32_t flags = zxp::loadLe32(disk->statusBlock.data() + statblk::kFlags);
            // Byte 524 equal to 1 sets bit 0x40, any other value clears it: flags 0x41 become
            // 0x01. The other bits stay, and the change is made in memory, not on the medium.
            flags = record.u8(524) == 1 ? (flags | 0x40u) : (flags & ~0x40u);
            zxp::storeLe32(disk->statusBlock.data() + statblk::kFlags, flags);
        }
        return kResultSuccess;
    default:
        return kResultIoFailed;
    }
}

std::uint32_t HandleGetPartitionMask(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    ZxpFdeDisk* disk = SelectDisk(context, record);
    if (disk == nullptr)
        return kResultDiskNotFound;
    record.setU32(520, GetPartitionMask(*disk));
    return kResultSuccess;
}

std::uint32_t HandleGetVolumeInfo(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    ZxpFdeDisk* disk = SelectDisk(context, record);
    if (disk == nullptr)
        return kResultDiskNotFound;
    // Stored before the volume lookup, so the caller gets the disk number even with
    // kResultVolumeNotFound.
    record.setU32(521, disk->diskNumber);
    // The shared pointer keeps the volume record alive while its fields are copied, even if the
    // disk drops its volumes meanwhile.
    const std::shared_ptr<ZxpFdeVolume> volume = VolumeByIndex(*disk, record.u8(520));
    if (!volume)
        return kResultVolumeNotFound;
    record.setU32(525, volume->partitionNumber);
    record.setU8(529, volume->compressed);
    record.setU8(530, volume->readOnly);
    record.setU8(531, volume->bootIndicator);
    record.put(532, volume->partitionRecord.data(), volume->partitionRecord.size());
    if (zxp::loadLe32(volume->partitionRecord.data()) == 0) { // MBR: GPT partitions leave 564.. alone
        // Type 7 is the NTFS partition type. For other types the field is zeroed, so that the
        // caller's old bytes are not taken for volume data.
        if (volume->partitionType == 7)
            record.put(564, volume->ntfsVolumeData.data(), volume->ntfsVolumeData.size());
        else
            record.zero(564, volume->ntfsVolumeData.size());
    }
    return kResultSuccess;
}

std::uint32_t HandleGetDiskFlags(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    ZxpFdeDisk* disk = SelectDisk(context, record);
    if (disk == nullptr)
        return kResultDiskNotFound;
    if (isGpt(*disk))
        return kResultGptDisk;
    const bool encrypting = disk->encrypting.load() != 0;
    record.setU8(520, disk->noPartitionTable == 0 ? 1 : 0);
    record.setU8(521, disk->conversionPaused.load());
    record.setU8(522, disk->decrypting.load());
    record.setU8(523, disk->encrypting.load());
    // While encryption is under way the disk is not reported as protected, even with isProtected
    // set; the byte at 523 tells that state.
    record.setU8(524, disk->isProtected.load() != 0 && !encrypting ? 1 : 0);
    record.setU8(525, disk->keyObject && disk->keyObject->active != 0 ? 1 : 0);
    record.setU64(526, disk->totalSectors * disk->sectorSize);
    return kResultSuccess;
}

std::uint32_t HandleReadStatusBlock(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    ZxpFdeDisk* disk = SelectDisk(context, record);
    if (disk == nullptr)
        return kResultDiskNotFound;
    if (disk->encrypting.load() == 0 && disk->decrypting.load() == 0 && disk->isProtected.load() == 0)
        return kResultNoStatusBlock;
    // The block comes from the medium, not from disk->statusBlock, so the answer shows what was
    // last written there.
    const std::int64_t sector = LocateDiskFile(*disk, "statblk", kFixedSectorStatus);
    if (sector < 0)
        return kResultNoStatusBlock;
    std::uint8_t block[512] = {};
    const NTSTATUS status = ReadSectors(*disk, static_cast<std::uint64_t>(sector), 1, block, 0, 0);
    if (!NT_SUCCESS(status))
        return kResultIoFailed; // the caller must not take a zeroed buffer for the status block
    record.put(520, block, sizeof block);
    return kResultSuccess;
}

std::uint32_t HandleGetDiskLayout(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    ZxpFdeDisk* disk = SelectDisk(context, record);
    if (disk == nullptr)
        return kResultDiskNotFound;
    std::uint8_t sector[512] = {};
    ReadSectors(*disk, 0, 1, sector, SL_OVERRIDE_VERIFY_VOLUME, 0);
    record.put(520, sector, sizeof sector);
    std::vector<std::uint8_t> layout(4096, 0);
    std::uint32_t size = 0;
    const NTSTATUS status = ReadDriveLayout(*disk, sector, layout, size);
    if (status == STATUS_BUFFER_TOO_SMALL)
        return kResultLayoutTooLarge;
    if (!NT_SUCCESS(status))
        return kResultIoFailed;
    std::uint64_t length = 0;
    std::uint32_t bytesPerSector = 512;
    // A length that cannot be read is reported as 0 and does not fail the request. It replaces the
    // selector, which is no longer needed once the disk is chosen.
    if (!NT_SUCCESS(GetDiskLength(*disk->lowerDevice, length, bytesPerSector)))
        length = 0;
    record.setU64(kRecordSelector, length);
    // The layout goes to byte 1032, right behind the 512 bytes of sector 0 at 520. With 1032 +
    // 3064 = 4096, the bound keeps the answer within 4096 bytes.
    if (size > 3064)
        return kResultLayoutTooLarge;
    record.put(1032, layout.data(), size);
    return kResultSuccess;
}

std::uint32_t HandleReadSectors(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    return sectorRequest(context, record, false);
}

std::uint32_t HandleWriteSectors(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    return sectorRequest(context, record, true);
}

// Bytes 520 to 522 choose the checks: 521 and 522 each refuse a running conversion, 521 also looks
// at the partition types, and 520 looks at the boot loader. The first check that fails sets the
// result, so their order decides which code the caller sees.
std::uint32_t HandleCheckDisk(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    ZxpFdeDisk* disk = SelectDisk(context, record);
    if (disk == nullptr)
        return kResultDiskNotFound;
    ZxpFdeDisk* boot = FindBootDisk(context);
    const std::uint32_t options = ZxpFdeState().DriverOptions.load();
    // Bit 0, like the driver option, skips the checks below, but the disk must still exist.
    const std::uint32_t flags = record.u32(528);
    // This host sees no storage bus, so the RAID refusal has nothing to look at.
    if ((flags & 1) != 0 || (options & kOptionSkipCompatibilityChecks) != 0)
        return kResultSuccess;
    if (disk->sectorSize != 512)
        return kResultSectorSize;
    if (!IsRemovableLayoutDisk(*disk)) {
        // The disk that holds the system root: the boot disk itself where the host knows no other.
        const std::int32_t root = context.systemRootDiskNumber.load();
        // A negative root means that the number is unknown, and then having a boot disk is enough.
        // The sign is tested first because the cast would turn -1 into 4294967295.
        if (boot == nullptr || (root >= 0 && boot->diskNumber != static_cast<std::uint32_t>(root)))
            return kResultNotSystemDisk;
    }
    std::uint8_t sector[512] = {};
    if (record.u8(523) != 0 && boot != nullptr)
        ReadSectors(*boot, 0, 1, sector, SL_OVERRIDE_VERIFY_VOLUME, 0);
    if (record.u8(521) != 0 || record.u8(522) != 0) {
        if (disk->encrypting.load() != 0 || disk->decrypting.load() != 0)
            return kResultConversionRunning;
    }
    if (record.u8(521) != 0 && !IsRemovableLayoutDisk(*disk)) {
        if (disk->noPartitionTable != 0)
            return kResultPartitionTypeUnhandled;
        // GPT disks skip the type check, since the entry in their protective MBR says nothing
        // about the real partitions.
        if (!isGpt(*disk) && !checkPartitionTypes(*disk))
            return kResultPartitionTypeUnhandled;
    }
    if (record.u8(520) != 0) {
        if (disk->noPartitionTable != 0)
            return kResultNoPartitionTable;
        if (boot != nullptr && boot->loaderPresent != 0)
            return kResultLoaderPlaced;
        if (NT_SUCCESS(ReadSectors(*disk, 0, 1, sector, SL_OVERRIDE_VERIFY_VOLUME, 0)) &&
            (std::memcmp(sector + 6, "GRUB", 4) == 0 || std::memcmp(sector + 6, "LILO", 4) == 0 ||
             std::memcmp(sector + 155, "Paragon", 7) == 0))
            return kResultForeignLoader;
    }
    return kResultSuccess;
}

std::uint32_t HandlePrecheck(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    ZxpFdeDisk* disk = SelectDisk(context, record);
    if (disk == nullptr)
        return kResultDiskNotFound;
    const std::uint8_t* block = context.systemDataBlock ? context.systemDataBlock.data() : nullptr;
    if (block == nullptr || zxp::loadLe32(block) != sdb::kMagic)
        return kResultSystemDataMissing;
    bool free = false;
    // Sectors 0 and 1 are not candidates. With firstUsableSector 63, sectors 2 to 62 are tried
    // until one reads as all zeros; with 1, as on a bare volume, the loop does not run and the
    // answer is kResultNoFreeSector.
    for (std::uint64_t sector = 2; sector < disk->firstUsableSector && !free; ++sector)
        free = IsZeroSector(*disk, sector);
    if (!free)
        return kResultNoFreeSector;
    // One GPT disk anywhere in the table is enough to refuse, not just the selected one.
    const std::size_t count = std::min<std::size_t>(context.diskCount.load(), kMaxDisks);
    for (std::size_t slot = 0; slot < count; ++slot) {
        ZxpFdeDisk* other = context.disks[slot].load();
        if (other != nullptr && !other->removing.load() && isGpt(*other))
            return kResultGptDisk;
    }
    return kResultSuccess;
}

std::uint32_t HandleCryptBuffer(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    const std::uint32_t length = record.u32(kCryptLength);
    auto data = record.field(kCryptData, length);
    // The length comes from the request, so the field must really have that size before its bytes
    // are handed to the transform.
    if (data.size() != length || !record.fits(kCryptData, length))
        return kResultOutOfRange;
    const std::uint8_t* block = context.systemDataBlock ? context.systemDataBlock.data() : nullptr;
    // The secret lies in the system data block, so a missing block or a wrong magic has to be
    // refused before its fields are read.
    if (block == nullptr || zxp::loadLe32(block) != sdb::kMagic)
        return kResultNoBufferSecret;
    return CryptBufferTransform(ZxpFdeState().cryptCore, zxp::loadLe32(block + sdb::kFlags), block + sdb::kBufferSecret,
                                record.field(kCryptKeyInput, 32).data(), record.u32(kCryptDirection), data);
}

std::uint32_t HandleRegisterKeyRequest(CZXPFDE_Driver&, const ControlPeer&, RequestRecord&)
{
    std::lock_guard<std::mutex> lock(g_keyRequestLock);
    // One registration is held at a time, and the next is refused until ResetKeyRequestSemaphore
    // has run. Test and store share one lock, so two callers cannot both open a handle.
    if (g_keyRequestSemaphore != nullptr)
        return kResultBadState;
    // The user-mode side creates the semaphore; the driver keeps it to signal key requests. No key
    // request of this driver is ever left waiting, so there is nothing to release at once.
    win::HANDLE semaphore = win::OpenSemaphoreW(win::SEMAPHORE_ALL_ACCESS, FALSE, kKeyRequestSemaphoreName);
    if (semaphore == nullptr)
        return kResultIoFailed;
    g_keyRequestSemaphore = semaphore;
    return kResultSuccess;
}

void ResetKeyRequestSemaphore()
{
    std::lock_guard<std::mutex> lock(g_keyRequestLock);
    if (g_keyRequestSemaphore != nullptr)
        win::CloseHandle(g_keyRequestSemaphore);
    // With the handle cleared, a second reset closes nothing and a new registration is accepted.
    g_keyRequestSemaphore = nullptr;
}

// Asks the file filter device for the key that belongs to a removable record. out34 must have room
// for 34 bytes; it is zeroed first, so an error return leaves zeros in it.
NTSTATUS QueryRemovableKey(const std::uint8_t* record, std::uint8_t* out34)
{
    std::memset(out34, 0, 34);
    // The filter service takes its requests as they are, without the output-length word of the
    // driver's own control devices.
    devicelink::DeviceHandle filter;
    if (!filter.open(devicelink::devicePath(kFileFilterDeviceName)))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    SecureBuffer packet(512);
    std::uint8_t* p = packet.data();
    std::memset(p, 0, 512);
    // Fields are packed without padding: slot at 0, key id at 1 to 4, sub id at 5 and 6, check IV
    // at 11 to 30, key check at 31 to 38. Bytes 7 to 10 and those from 39 on stay zero.
    p[0] = record[mediarec::kKeySlot];
    std::memcpy(p + 1, record + mediarec::kKeyId, 4);
    std::memcpy(p + 5, record + mediarec::kSubId, 2);
    std::memcpy(p + 11, record + mediarec::kCheckIv, 20);
    std::memcpy(p + 31, record + mediarec::kKeyCheck, 8);
    devicelink::DeviceReply reply;
    if (!filter.call(kFileFilterKeyCode, std::span<const std::uint8_t>(p, 512), reply))
        return STATUS_DEVICE_DOES_NOT_EXIST;
    const SecureBuffer answer(reply.data.data(), reply.data.size());
    // The reply may hold key material, so it is wiped as soon as it has been copied, ahead of the
    // checks that return early.
    secureWipe(reply.data.data(), reply.data.size());
    // A 32-bit status lies at byte 39 and the 34 result bytes at 43, so 77 bytes are the least
    // that can be read.
    if (reply.error != 0 || answer.size() < 43 + 34)
        return STATUS_UNSUCCESSFUL;
    if (zxp::loadLe32(answer.data() + 39) != 0)
        return kStatusNoSuchFile;
    std::memcpy(out34, answer.data() + 43, 34);
    return STATUS_SUCCESS;
}

void InstallRemovableKeyRequester()
{
    // The 34-byte answer has two bytes in front of the key, which is why bytes 2 to 33 are copied.
    // On failure key32 is left as it was; a buffer that is too small is replaced by one of 32
    // bytes.
    SetRemovableKeyRequester([](const std::uint8_t* record316, SecureBuffer& key32) -> NTSTATUS {
        SecureBuffer answer(34);
        const NTSTATUS status = QueryRemovableKey(record316, answer.data());
        if (!NT_SUCCESS(status))
            return status;
        if (key32.size() < 32)
            key32 = SecureBuffer(32);
        std::memcpy(key32.data(), answer.data() + 2, 32);
        return STATUS_SUCCESS;
    });
}

void RemoveRemovableKeyRequester()
{
    SetRemovableKeyRequester({});
}

std::uint32_t HandleLoadDiskKey(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    ZxpFdeDisk* disk = SelectDisk(context, record);
    // A disk without the removable layout is answered like one that does not exist.
    if (disk == nullptr || !IsRemovableLayoutDisk(*disk))
        return kResultDiskNotFound;
    if (!NT_SUCCESS(LoadRemovableRecord(*disk)))
        return kResultRefused;
    // The volume records follow the disk's regions when they are next asked for; this host keeps no
    // drive letters whose records would need refreshing here.
    return kResultSuccess;
}

// Counts the sectors in front of a FAT volume's data area from its boot sector: the reserved
// sectors, the FAT copies and the root directory. The result is relative to the start of the
// volume, and 0 means that the partition type is not one of the FAT types listed.
std::uint64_t FatFirstDataSector(std::uint8_t partitionType, const std::uint8_t* boot)
{
    std::uint64_t sectorsPerFat = 0;
    // FAT12 and FAT16 keep the sectors per FAT in 16 bits at byte 22, FAT32 in 32 bits at byte 36.
    switch (partitionType) {
    case 1:
    case 4:
    case 6:
    case 14:
        sectorsPerFat = zxp::loadLe16(boot + 22);
        break;
    case 11:
    case 12:
        sectorsPerFat = zxp::loadLe32(boot + 36);
        break;
    default:
        return 0;
    }
    // A root entry takes 32 bytes, so 16 fit in a 512-byte sector. With 2 FATs of 250 sectors, 512
    // root entries and 1 reserved sector the result is 500 + 32 + 1 = 533. On FAT32 the root entry
    // count is 0 and its term drops out.
    return std::uint64_t{boot[16]} * sectorsPerFat + zxp::loadLe16(boot + 17) / 16u + zxp::loadLe16(boot + 14);
}

// Opens or closes the loader file on the volume whose letter is at byte 521: operation 1 opens, 0
// closes. Unless byte 522 is 1, the request just tells whether the volume is known.
std::uint32_t HandleVolumeHandle(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    const std::uint8_t letter = record.u8(521);
    // A volume the drive-slot table names is found by its letter, at the folder it is mounted at now.
    const std::shared_ptr<ZxpFdeVolume> volume = FindVolumeByLetter(context, static_cast<char>(letter));
    if (const auto* discovered = dynamic_cast<const DiscoveredVolume*>(volume.get()))
        MapVolumeFolder(*discovered);
    if (!volume && !volumeKnown(letter))
        return kResultVolumeNotFound;
    LoaderFileTable& files = ZxpFdeState().loaderFiles;
    // Drives are counted from 'A' as 0, so 'C' gives 2.
    const int drive = letter - 'A';
    const std::uint8_t operation = record.u8(520);
    if (record.u8(522) != 1)
        return kResultSuccess;
    // Testing isOpen first makes a repeated open or close do nothing.
    if (operation == 1 && !files.isOpen(drive))
        files.OpenLoaderFileOnVolume(drive);
    else if (operation == 0 && files.isOpen(drive))
        files.CloseLoaderFileOnVolume(drive);
    return kResultSuccess;
}

} // namespace zxp::fde
