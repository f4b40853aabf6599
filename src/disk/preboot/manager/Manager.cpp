/*
 * Runs the pre-boot manager from its first trace line to the start of the operating system's
 * loader. ZxbtMain attaches the trace sink and hands over to runManager, which prepares console
 * and keyboard, builds the disk database, picks the system disk and then goes to Safe Start, an
 * automatic login, the menu or straight to the loader. A successful login at the menu leaves the
 * disk key in the hand-over block; BootSystem turns it into the key object, puts block filters
 * over the encrypted partitions and chain-loads. ManagerState carries the results between these
 * steps, and the filters point into it, so it must outlive them. If the loader comes back,
 * BootSystem removes the filters first and wipes the key after.
 */
#include "disk/preboot/manager/Manager.h"

#include "disk/preboot/core/Configuration.h"
#include "disk/preboot/core/Format.h"
#include "disk/preboot/core/LoaderDat.h"
#include "disk/preboot/core/Primitives.h"
#include "disk/preboot/manager/AutoLogin.h"
#include "disk/preboot/manager/FontPackage.h"
#include "disk/preboot/manager/Login.h"
#include "disk/preboot/manager/SafeStart.h"
#include "disk/preboot/manager/Screen.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/ChunkInFlight.h"
#include "formats/disk/HandoverBlock.h"
#include "formats/disk/StatusBlock.h"
#include "formats/disk/SystemDataBlock.h"

namespace zxp::boot {

namespace hb = disk::handover;

namespace {

// The title bar shows the first three numbers, the start banner all four.
constexpr std::uint32_t kVersion[4] = {2, 3, 32, 36};

DiskRecord* systemDiskOf(ManagerState* state)
{
    return SystemDisk(state);
}

// A manager put over the loader a firmware boot entry names (a distribution's folder) finds that
// loader kept beside it. Without the backup it is at an earlier place of its own and starts the
// moved boot manager as before.
void findOwnFolderLoader(Firmware& firmware, ManagerState* state, const char16_t* path)
{
    std::size_t length = 0, folder = 0;
    // `folder` ends one past the last backslash, so the copied prefix keeps its separator: for
    // \EFI\abc\boot.efi the length is 17 and `folder` is 9, which leaves "\EFI\abc\" for the
    // backup name to follow.
    for (; path[length] != 0; ++length)
        if (path[length] == u'\\')
            folder = length + 1;
    std::size_t name = 0;
    while (kOwnFolderBackupName[name] != 0)
        ++name;
    // A path without a backslash names no folder. The >= comparisons keep one element free for the
    // terminator in both the path and the backup name.
    if (folder == 0 || length >= kOwnPathLimit || folder + name >= kOwnPathLimit)
        return;
    char16_t backup[kOwnPathLimit];
    disk::copyBytes(backup, path, folder * sizeof(char16_t));
    disk::copyBytes(backup + folder, kOwnFolderBackupName, (name + 1) * sizeof(char16_t));
    // A backup that cannot be sized or is empty does not count, and the state stays untouched, so
    // MovedLoaderPath goes on to its other choices.
    std::uint64_t size = 0;
    if (IsError(firmware.BootFileSize(backup, &size)) || size == 0)
        return;
    // A non-empty ownFolderLoader is what makes MovedLoaderPath prefer the backup, so it is set
    // only once the file has been found.
    disk::copyBytes(state->ownFolderLoader, backup, sizeof backup);
    disk::copyBytes(state->ownPath, path, (length + 1) * sizeof(char16_t));
}

// Compares with ASCII letters folded to upper case, so \efi\boot\x.efi matches the prefix
// \EFI\Boot\. A text shorter than the prefix fails at its terminator, which differs from the
// prefix character there, and nothing beyond it is read.
bool startsWithFolded(const char16_t* text, const char16_t* prefix)
{
    for (; *prefix != 0; ++text, ++prefix) {
        char16_t a = *text, b = *prefix;
        if (a >= u'a' && a <= u'z')
            a = static_cast<char16_t>(a - 32);
        if (b >= u'a' && b <= u'z')
            b = static_cast<char16_t>(b - 32);
        if (a != b)
            return false;
    }
    return true;
}

// The status entry that made the database mark the partition: [start, ciphertext end).
bool ciphertextExtent(const DiskRecord& disk, const PartitionRecord& p, std::uint64_t* start, std::uint64_t* end,
                      std::uint64_t* extent)
{
    // Both kinds of entry are reduced to the same four values: first sector, sector count, the
    // front the conversion has reached and the region flags. An entry number out of range or an
    // unknown kind gives false, and InstallFilters then leaves the partition without a filter.
    const std::uint8_t* block = disk.status;
    std::uint64_t first = 0, total = 0, front = 0;
    std::uint16_t flags = 0;
    switch (p.statusKind) {
    case StatusEntryKind::Gpt:
    case StatusEntryKind::WholeDisk: {
        if (p.statusEntry >= disk::statblk::kGptEntryCount)
            return false;
        const std::uint8_t* e = block + disk::statblk::kGptEntries + p.statusEntry * disk::statblk::kGptEntrySize;
        first = zxp::loadLe64(e + 16);
        total = zxp::loadLe64(e + 24);
        front = zxp::loadLe64(e + 32);
        // GPT entries keep their state in one byte of bits; it is converted to the region flags
        // that MBR entries store directly, so CiphertextEnd can treat both alike.
        flags = disk::RegionFlagsFromGptBits(e[40]);
        break;
    }
    case StatusEntryKind::Mbr: {
        // MBR entries are numbered 1 to 4 here, while GPT entries count from 0.
        if (p.statusEntry < 1 || p.statusEntry > 4)
            return false;
        const std::uint8_t* e = block + disk::statblk::kMbrEntries + p.statusEntry * disk::statblk::kMbrEntrySize;
        first = zxp::loadLe64(e);
        total = zxp::loadLe64(e + 8);
        front = zxp::loadLe64(e + 16);
        flags = zxp::loadLe16(e + 34);
        break;
    }
    default:
        return false;
    }
    // CiphertextEnd works on signed numbers. A value with its top bit set would turn negative in
    // the cast, so such an entry is refused.
    if (static_cast<std::int64_t>(first) < 0 || static_cast<std::int64_t>(total) < 0 ||
        static_cast<std::int64_t>(front) < 0)
        return false;
    // The end is then held inside the entry. With first 2048 and total 1000, a stop of 1500 gives
    // the empty range 2048..2048, and a stop of 5000 is cut to 3048. The upper cut is made only
    // when first + total does not wrap.
    const std::int64_t stop = disk::CiphertextEnd(flags, static_cast<std::int64_t>(first),
                                                  static_cast<std::int64_t>(total), static_cast<std::int64_t>(front));
    *start = first;
    *extent = total;
    *end = static_cast<std::uint64_t>(stop) < first ? first : static_cast<std::uint64_t>(stop);
    // Never past the entry's own extent.
    if (first + total >= first && *end > first + total)
        *end = first + total;
    return true;
}

// A chunk the conversion of this entry had in flight when it stopped: how far its write reached,
// read the way the driver will settle it, so the filter reads the chunk as the disk holds it and
// refuses writes into it. Nothing when the status block records none for this entry.
constexpr std::uint32_t kFlightChunkLimit = (256u << 20) / 512;

// What flightUnitChecks needs for each sector it is asked about. The sector buffer is part of the
// scan so that chunkInFlight can wipe it once the search is over.
struct FlightScan
{
    Firmware* firmware;
    const DiskRecord* disk;
    const disk::ZxpFdeKeyObject* key;
    std::uint64_t first;
    std::uint8_t unit[512];
};

// Callback for FindWrittenPrefix: gives two check values for one sector of the chunk, one for the
// sector as the disk holds it and one for the same bytes after encryption. A failed read or
// transform returns false. `unit` counts from the start of the chunk, so unit 5 of a chunk at
// 10000 is sector 10005.
bool flightUnitChecks(void* context, std::uint32_t unit, std::uint64_t* asRead, std::uint64_t* asCipher)
{
    auto* scan = static_cast<FlightScan*>(context);
    const std::uint64_t lba = scan->first + unit;
    if (IsError(scan->firmware->ReadBlocks(scan->disk->device, lba, 512, scan->unit)))
        return false;
    *asRead = disk::UnitCheck(scan->unit);
    // The encryption overwrites the buffer in place, so the check of the bytes as read has to be
    // taken before it. The absolute sector number goes in as the tweak, because XTS output depends
    // on the position.
    if (disk::XtsAesSectorTransformUnits(disk::kXtsEncrypt, lba, 1, scan->unit, scan->unit, scan->key) != 0)
        return false;
    *asCipher = disk::UnitCheck(scan->unit);
    return true;
}

// Fills the flight fields of a filter that is being set up. f->key must already be set, since the
// search for the write's end encrypts sectors with it. `start` and `total` are the extent of the
// status entry, not just its encrypted part, because the chunk may lie beyond the recorded
// ciphertext end.
void chunkInFlight(Firmware& firmware, const DiskRecord& disk, const PartitionRecord& p, std::uint64_t start,
                   std::uint64_t total, BlockFilter* f)
{
    disk::ChunkInFlightRecord record{};
    // With no record, or one for another region, the flight fields keep the values the fresh
    // BlockFilter gave them.
    if (!disk::ReadChunkInFlight(disk.status, &record) || record.region != p.statusEntry)
        return;
    const bool encrypting = record.kind == disk::inflight::kEncrypting;
    // The bounds are checked by subtraction, so large values from the disk cannot wrap a sum. With
    // start 2048 and total 1000, a chunk at 2900 has offset 852 and 148 sectors left, so a count
    // of 200 is refused. The size limit is 524288 sectors, or 256 MiB, and bounds how much of the
    // disk is read here.
    if ((!encrypting && record.kind != disk::inflight::kDecrypting) || record.count == 0 ||
        record.count > kFlightChunkLimit || record.first < start || record.first - start > total ||
        record.count > total - (record.first - start) || disk.blockSize != 512) {
        TraceF(firmware, "Chunk in flight not valid; left to the driver\n");
        return;
    }
    FlightScan scan{&firmware, &disk, f->key, record.first, {}};
    const std::int64_t reached =
        disk::FindWrittenPrefix(encrypting, record.count, 1, record.check, flightUnitChecks, &scan);
    // The buffer may still hold sector contents, so it is cleared as soon as the search is done.
    disk::wipeBytes(scan.unit, sizeof scan.unit);
    // The three marks are absolute sectors. A chunk at 10000 with 2048 sectors, of which 512 were
    // written, gives first 10000, split 10512 and end 12048; the end is exclusive.
    f->flightFirst = record.first;
    f->flightEnd = record.first + record.count;
    f->flightEncrypting = encrypting;
    // A chunk that matches no state of its write is read as if nothing of it was written; the
    // driver will refuse it too.
    f->flightSplit = record.first + (reached < 0 ? 0 : static_cast<std::uint64_t>(reached));
    TraceF(firmware, "Chunk in flight at %llu: %lld of %u sectors written\n",
           static_cast<unsigned long long>(record.first), static_cast<long long>(reached),
           static_cast<unsigned>(record.count));
}

// Finds the database record behind a firmware partition handle, looking at the system disk only.
// Null means the handle belongs to another disk or matches no known partition, and InstallFilters
// skips it.
const PartitionRecord* partitionOfHandle(ManagerState* state, const BlockDeviceInfo& info)
{
    const DiskRecord* disk = systemDiskOf(state);
    if (disk == nullptr)
        return nullptr;
    const std::size_t diskIndex = state->systemDisk - 1;
    // In a UEFI hard drive device path, signature type 2 is a partition GUID and type 1 the disk's
    // 32-bit MBR signature.
    if (info.signatureType == 2)
        return disk->gpt ? FindPartition(state->database, diskIndex, info.partitionSignature) : nullptr;
    // An MBR signature names the whole disk rather than a partition, so the partition number and
    // the start sector must agree as well.
    if (info.signatureType == 1 && !disk->gpt && __builtin_memcmp(info.partitionSignature, disk->id, 4) == 0) {
        for (std::uint32_t i = 0; i < disk->partitionCount; ++i) {
            const PartitionRecord& p = state->database.partitions[disk->firstPartition + i];
            if (p.mbrNumber == info.partitionNumber && p.firstLba == info.partitionStart)
                return &p;
        }
    }
    return nullptr;
}

// The manager's own font goes to the firmware's HII database, where the console finds the glyphs
// of the language files, the frames and the keyboard indicator; without the database or its font
// protocol the console keeps the glyphs it has.
void registerFont(Firmware& firmware, ManagerState* state)
{
    Status status = firmware.LocateHiiDatabase();
    if (IsError(status)) {
        TraceF(firmware, "Failed to locate HII database protocol : %llx\n", static_cast<unsigned long long>(status));
        return;
    }
    state->hiiDatabase = true;
    status = firmware.LocateHiiFont();
    if (IsError(status)) {
        TraceF(firmware, "Failed to locate HII font protocol : %llx\n", static_cast<unsigned long long>(status));
        return;
    }
    status = firmware.AddPackageList(kFontPackageList, kFontPackageListSize);
    if (IsError(status))
        TraceF(firmware, "Failed to add the font package : %llx\n", static_cast<unsigned long long>(status));
    std::uint32_t width = 0, height = 0;
    status = firmware.LocateGraphicsOutput(&width, &height);
    state->graphicsOutput = !IsError(status);
    if (state->graphicsOutput)
        TraceF(firmware, "Graphics output %ux%u\n", static_cast<unsigned>(width), static_cast<unsigned>(height));
    else
        TraceF(firmware, "No graphics output : %llx\n", static_cast<unsigned long long>(status));
}

// Every text mode of the console in turn, each reset after it is set: consoles that build their
// modes lazily have them all ready before the manager's screens pick one.
void visitTextModes(Firmware& firmware)
{
    // Results are ignored: a mode the console refuses is simply passed over.
    const std::uint32_t modes = firmware.TextModeCount();
    for (std::uint32_t mode = 0; mode < modes; ++mode) {
        std::uint32_t columns = 0, rows = 0;
        (void)firmware.SetTextMode(mode, &columns, &rows);
        (void)firmware.ResetConsoleOutput();
    }
}

void traceTime(Firmware& firmware)
{
    Time t{};
    (void)firmware.GetTime(&t);
    TraceF(firmware, "--*--*--*-- %d-%d-%d -- %d:%d:%d -- %d\n", t.day, t.month, t.year, t.hour, t.minute, t.second,
           static_cast<int>(t.nanosecond));
}

void printLine(Firmware& firmware, const char* text)
{
    // The loop stops while two elements plus the terminator still fit, because a line feed is
    // stored as carriage return and line feed. In the worst case they land at 157 and 158 and the
    // terminator at 159; longer text is cut.
    char16_t wide[160];
    std::size_t n = 0;
    for (const char* p = text; *p != 0 && n + 2 < sizeof wide / sizeof wide[0]; ++p) {
        if (*p == '\n')
            wide[n++] = u'\r';
        wide[n++] = static_cast<unsigned char>(*p);
    }
    wide[n] = 0;
    firmware.OutputText(wide);
}

// Redraws the whole screen, beginning with the title bar, which clears it. mainScreen calls this
// before each key it reads, so whatever a login or recovery screen left behind disappears.
void drawMainScreen(Firmware& firmware, ManagerState* state, std::size_t selected)
{
    DrawTitleBar(firmware, state);
    DrawBox(firmware, 23, 5, 34, 6, false, u' ', kAttrScreen);
    for (std::size_t i = 0; i < kMenuItemCount; ++i) {
        // Each item is cut or padded to exactly 30 characters, so the highlight has the same width
        // whatever the text and covers the longer item drawn before.
        char16_t item[31];
        const char16_t* text = state->texts.MenuItem(i);
        std::size_t n = 0;
        for (; text[n] != 0 && n < 30; ++n)
            item[n] = text[n];
        for (; n < 30; ++n)
            item[n] = u' ';
        item[30] = 0;
        PrintAt(firmware, 25, 6 + static_cast<std::uint32_t>(i), i == selected ? kAttrSelected : kAttrScreen, item);
    }
    DrawKeyboardIndicator(firmware, &state->keyboard);
    // The text is right-aligned on the bottom row with the last cell left free, since writing that
    // cell can scroll a text console. On 80 columns a 10-character text starts at column 69 and
    // ends at 78.
    const char16_t* maker = state->texts.Text(0);
    std::uint32_t length = 0;
    while (maker[length] != 0 && length < kScreenColumns / 2)
        ++length;
    char16_t shown[kScreenColumns / 2 + 1];
    for (std::uint32_t i = 0; i < length; ++i)
        shown[i] = maker[i];
    shown[length] = 0;
    PrintAt(firmware, kScreenColumns - 1 - length, kScreenRows - 1, kAttrScreen, shown);
}

// Passed by LoginScreen to Authenticate with the firmware as its context. It waits for a key, so
// the write-back of the user block waits too.
void usesNotice(void* context, int usesLeft)
{
    auto* firmware = static_cast<Firmware*>(context);
    FillRect(*firmware, 14, 14, 66, 11, u' ', kAttrScreen);
    char line[64];
    Format(line, sizeof line, "User password uses remaining %d", usesLeft);
    PrintAsciiAt(*firmware, 27, 14, kAttrScreen, line);
    PrintAsciiAt(*firmware, 31, 15, kAttrScreen, "<< Press Any Key >>");
    WaitForAnyKey(*firmware);
}

} // namespace

// systemDisk is the disk's index plus one, so that 0 can mean none was found; callers must expect
// null.
DiskRecord* SystemDisk(ManagerState* state)
{
    return state->systemDisk == 0 ? nullptr : &state->database.disks[state->systemDisk - 1];
}

// Clears the screen first, so it has to be drawn before the boxes and texts of the other screens.
// The mode letter and the system identifier depend on the system data block: without it the letter
// is S and the identifier is left out.
void DrawTitleBar(Firmware& firmware, ManagerState* state)
{
    firmware.SetAttribute(kAttrScreen);
    firmware.ClearScreen();
    DrawBox(firmware, 0, 0, kScreenColumns, 5, false, u'\u2591', kAttrScreen);
    char line[96];
    const bool managed = state->systemDataRead &&
                         (zxp::loadLe32(state->systemData + disk::sdb::kFlags) & disk::sdb::kFlagDeployment) != 0;
    Format(line, sizeof line, " Version %u.%u.%uU%c ", kVersion[0], kVersion[1], kVersion[2], managed ? 'M' : 'S');
    PrintAsciiAt(firmware, 61, 0, kAttrScreen, line);
    PrintAsciiAt(firmware, 25, 2, kAttrProduct, " Zentrox+");
    PrintAsciiAt(firmware, 34, 2, kAttrScreen, " Full Disk Encryption ");
    if (state->systemDataRead) {
        const std::uint8_t* id = state->systemData + disk::sdb::kSystemGuid;
        char16_t label[64];
        const char16_t* name = state->texts.Text(7);
        std::size_t n = 0;
        // The label is cut at 40 characters, and its final length decides the column where the
        // value starts, so a translated label of another length does not overlap it.
        for (; name[n] != 0 && n < 40; ++n)
            label[n] = name[n];
        label[n] = 0;
        PrintAt(firmware, 27, 23, kAttrScreen, label);
        // The first three GUID fields are stored little-endian and the last eight bytes in order:
        // a block that starts 78 56 34 12 is shown as 12345678.
        Format(line, sizeof line, ": %08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", zxp::loadLe32(id),
               zxp::loadLe16(id + 4), zxp::loadLe16(id + 6), id[8], id[9], id[10], id[11], id[12], id[13], id[14],
               id[15]);
        PrintAsciiAt(firmware, 27 + static_cast<std::uint32_t>(n), 23, kAttrScreen, line);
    }
}

// The count is raised before it is compared, so the failure that reaches kMaxLoginFailures itself
// causes the reset. LoginScreen sets it back to zero after a successful login.
void CountFailure(Firmware& firmware, ManagerState* state)
{
    if (++state->failures >= kMaxLoginFailures) {
        // Set before the reset so that mainScreen leaves its loop if ResetSystem returns.
        state->stopped = true;
        firmware.ResetSystem();
    }
}

// The backup in the manager's own folder wins. Otherwise the choice follows the place the manager
// was started from: the fallback folder or the boot manager's.
const char16_t* MovedLoaderPath(const ManagerState* state)
{
    if (state->ownFolderLoader[0] != 0)
        return state->ownFolderLoader;
    return state->fallbackPath ? kMovedFallbackPath : kMovedBootManagerPath;
}

// Tries the path on each file system in turn and starts the first image that loads as an
// application. Once an image has been started its status is the result, even an error, and no
// further file system is tried. If nothing was started, the result is the last load error, or
// kNotFound when there was no file system at all.
Status ChainLoad(Firmware& firmware, const char16_t* path)
{
    Status last = kNotFound;
    const std::size_t count = firmware.FileSystemCount();
    for (std::size_t fs = 0; fs < count; ++fs) {
        LoadedImage image = nullptr;
        bool loaderCode = false;
        const Status loaded = firmware.LoadImage(fs, path, &image, &loaderCode);
        if (IsError(loaded)) {
            last = loaded;
            continue;
        }
        if (!loaderCode) {
            // Not an application: it must not stay loaded behind the one that starts.
            (void)firmware.UnloadImage(image);
            last = kLoadError;
            continue;
        }
        // runManager turned the watchdog off while it waits for people; it is armed again just
        // before control goes to the loader.
        firmware.SetWatchdog(kChainLoadWatchdogSeconds);
        const Status started = firmware.StartImage(image);
        // A start refused by the firmware's security policy is reported and the machine halts, so
        // the message stays on the screen.
        if (started == kAccessDenied || started == kSecurityViolation) {
            char report[96];
            Format(report, sizeof report, "\n\nChainLoad:(%d):\n    *** Security Vioaltion *** : %llx (%d)\n", __LINE__,
                   static_cast<unsigned long long>(started), static_cast<int>(started & 0xFFFF));
            printLine(firmware, report);
            firmware.Halt();
        }
        return started;
    }
    return last;
}

// Needs the key set and the system disk known, otherwise it installs nothing. The firmware
// receives the address of a slot in state->filters, so those slots must stay in place until
// RemoveFilters has run. The return value is the number installed, at most kMaxFilters.
std::size_t InstallFilters(Firmware& firmware, ManagerState* state)
{
    state->filterCount = 0;
    if (!state->keySet)
        return 0;
    const DiskRecord* disk = systemDiskOf(state);
    if (disk == nullptr)
        return 0;
    const std::size_t devices = firmware.BlockDeviceCount();
    for (std::size_t d = 0; d < devices && state->filterCount < kMaxFilters; ++d) {
        BlockDeviceInfo info{};
        if (IsError(firmware.GetBlockDeviceInfo(d, &info)) || !info.present || !info.hasHardDriveNode)
            continue;
        // The driver converts 512-byte sectors only.
        if (info.blockSize != 512)
            continue;
        const PartitionRecord* p = partitionOfHandle(state, info);
        if (p == nullptr || (p->flags & kPartitionFiltered) == 0)
            continue;
        // The slot is claimed only by the increment at the end of the loop. A device that fails on
        // the way leaves the count alone, and the next one reuses the slot after it has been
        // reset.
        BlockFilter& f = state->filters[state->filterCount];
        f = BlockFilter{};
        std::uint64_t extent = 0;
        if (!ciphertextExtent(*disk, *p, &f.ciphertextStart, &f.ciphertextEnd, &extent))
            continue;
        f.magic = kBlockFilterMagic;
        f.partitionFirst = info.partitionStart;
        // All filters share the one key object in the state, so wiping it there takes the key from
        // every filter at once. It is set before chunkInFlight, which reads it.
        f.key = &state->key;
        chunkInFlight(firmware, *disk, *p, f.ciphertextStart, extent, &f);
        if (IsError(firmware.InstallBlockFilter(d, &f))) {
            // The magic is cleared again so that a slot the firmware did not accept does not look
            // like a live filter.
            f.magic = 0;
            continue;
        }
        TraceF(firmware, "Filter on device %u: ciphertext %llu..%llu\n", static_cast<unsigned>(d),
               static_cast<unsigned long long>(f.ciphertextStart), static_cast<unsigned long long>(f.ciphertextEnd));
        ++state->filterCount;
    }
    state->filtersInstalled = state->filterCount != 0;
    return state->filterCount;
}

// Runs in two ways: as the exit-boot-services callback when the system takes over, and directly
// from BootSystem when the loader returns. Running it twice does no harm. It goes through all
// slots rather than filterCount, so no slot keeps a pointer to the wiped key.
void WipeKeySchedules(void* context)
{
    auto* state = static_cast<ManagerState*>(context);
    disk::wipeBytes(&state->key, sizeof state->key);
    for (std::size_t i = 0; i < kMaxFilters; ++i)
        state->filters[i].key = nullptr;
    state->keySet = false;
}

// The firmware has to let go of the filters before their memory is cleared, since it was given
// pointers to these slots.
void RemoveFilters(Firmware& firmware, ManagerState* state)
{
    if (state->filtersInstalled)
        firmware.RemoveBlockFilters();
    state->filtersInstalled = false;
    disk::wipeBytes(state->filters, sizeof state->filters);
    state->filterCount = 0;
}

// Expects the hand-over block to hold the disk key from a successful login, unless this is a Safe
// Start. It returns only when the loader could not be started or came back, and the status is then
// ChainLoad's.
Status BootSystem(Firmware& firmware, ManagerState* state)
{
    // The F2 notification was registered with the keyboard state, so it is withdrawn before the
    // loader gets control.
    UnregisterMapSwitchNotify(firmware, &state->keyboard);
    firmware.SetAttribute(kAttrSelected);
    firmware.ClearScreen();
    firmware.EnableCursor(true);
    std::uint8_t* block = state->handover.block;
    // A Safe Start boots without a login: there is no key to hand on and nothing to decrypt.
    if (block != nullptr && state->anyFs && !state->safeStart) {
        // The key setup takes a 64-byte buffer. The disk key fills its first part and the rest
        // stays zero; the copy is wiped once the key object is built.
        std::uint8_t material[64] = {};
        disk::copyBytes(material, block + hb::kDiskKey, hb::kDiskKeySize);
        disk::ZxpFdeKeyObjectSetKey(&state->key, material);
        disk::wipeBytes(material, sizeof material);
        state->keySet = true;
        // The check word is computed over the block, so this must come after the last change to
        // its contents.
        zxp::storeLe32(block + hb::kChecksum, HandoverCheckWord(block));
        InstallFilters(firmware, state);
    }
    if (!state->safeStart && state->keyboard.loaded && SystemDisk(state) != nullptr)
        (void)StoreKeyboardSelection(firmware, *SystemDisk(state), state->keyboard.table);
    // The callback is registered before the loader starts, because it is the loader's side that
    // later ends the boot services.
    TraceF(firmware, "Creating exit bootloader event\n");
    (void)firmware.OnExitBootServices(WipeKeySchedules, state);
    TraceF(firmware, "Re-enable the watchdog\n");
    firmware.SetWatchdog(kChainLoadWatchdogSeconds);
    if (state->safeStart && SystemDisk(state) != nullptr)
        (void)WriteBootLogEntry(firmware, *SystemDisk(state), 8, 2, nullptr, 0);
    const Status status = ChainLoad(firmware, MovedLoaderPath(state));
    // The filters go first: they decrypt through the key object, so the key must not be wiped
    // while they are still installed.
    RemoveFilters(firmware, state);
    WipeKeySchedules(state);
    return status;
}

// Reads name and password, has them checked and, on success, boots from here. Leaving either field
// without finishing it returns to the menu and does not count as a failure. If BootSystem comes
// back after a good login, the menu is shown again as well.
void LoginScreen(Firmware& firmware, ManagerState* state)
{
    DrawBox(firmware, 13, 11, 54, 4, false, u' ', kAttrScreen);
    PrintAt(firmware, 15, 12, kAttrScreen, state->texts.Text(1));
    PrintAt(firmware, 15, 13, kAttrScreen, state->texts.Text(2));
    char16_t name[kUserNameLimit + 1];
    char16_t password[kPasswordLimit + 1];
    std::size_t nameLength = 0, passwordLength = 0;
    firmware.SetAttribute(kAttrScreen);
    if (EditLine(firmware, 26, 12, false, name, sizeof name / sizeof name[0], &nameLength, &state->keyboard) !=
        EditResult::Done)
        return;
    if (EditLine(firmware, 26, 13, true, password, sizeof password / sizeof password[0], &passwordLength,
                 &state->keyboard) != EditResult::Done) {
        disk::wipeBytes(name, sizeof name);
        return;
    }
    // One UTF-16 unit becomes at most 3 bytes of UTF-8, and a surrogate pair takes 4 bytes for its
    // two units, so 32 units need no more than 96 bytes plus the terminator. The password buffer
    // has the same margin, but the password is passed on with its length.
    char name8[kUserNameLimit * 3 + 1];
    std::uint8_t password8[kPasswordLimit * 3 + 1];
    const std::size_t n = Utf16ToUtf8(name, nameLength, reinterpret_cast<std::uint8_t*>(name8), sizeof name8 - 1);
    name8[n] = 0;
    const std::size_t p = Utf16ToUtf8(password, passwordLength, password8, sizeof password8);
    // The typed form is wiped as soon as the UTF-8 copy exists, and that copy right after the
    // check, before the result is looked at.
    disk::wipeBytes(password, sizeof password);
    FillRect(firmware, 13, 11, 54, 4, u' ', kAttrScreen);

    // Without a system disk or a hand-over block no check is possible, and the attempt is treated
    // like an unknown user, counted failure included.
    int result = kLoginUserNotFound;
    const DiskRecord* disk = systemDiskOf(state);
    if (disk != nullptr && state->handover.block != nullptr)
        result = Authenticate(firmware, *disk, state->handover.block, name8, password8, p, usesNotice, &firmware);
    disk::wipeBytes(password8, sizeof password8);
    disk::wipeBytes(name, sizeof name);
    if (result == kLoginSuccess) {
        state->failures = 0;
        (void)BootSystem(firmware, state);
        return;
    }
    // Only an unknown user and a disabled one have messages of their own; the other results share
    // text 13. The exact code goes to the trace.
    const std::size_t text = result == kLoginUserNotFound ? 14 : result == kLoginUserDisabled ? 15 : 13;
    TraceF(firmware, "Login refused: %d\n", result);
    MessageBox(firmware, state->texts.Text(text));
    CountFailure(firmware, state);
}

namespace {

// Runs the menu until the console gives no more keys or state->stopped is set. The selection stops
// at the first and last item instead of wrapping round.
void mainScreen(Firmware& firmware, ManagerState* state)
{
    std::size_t selected = 0;
    for (;;) {
        drawMainScreen(firmware, state, selected);
        InputKey key;
        if (IsError(firmware.ReadKey(&key)))
            return; // no console input will ever come (the host's script ended)
        // kMenuItemCount is one past the last item and means that nothing was chosen by this key.
        std::size_t run = kMenuItemCount;
        if (key.scanCode == kScanUp && selected > 0)
            --selected;
        else if (key.scanCode == kScanDown && selected + 1 < kMenuItemCount)
            ++selected;
        else if (key.scanCode == 0 && key.character == u'\r')
            run = selected;
        else if (IsMapSwitchKey(key))
            MapSwitchKeyRead(firmware, &state->keyboard, 0, 0); // the screen is drawn again below
        else if (key.scanCode == 0 && key.character >= u'1' && key.character <= u'3')
            run = static_cast<std::size_t>(key.character - u'1');
        if (run == kMenuItemCount)
            continue;
        selected = run;
        if (run == 0) {
            LoginScreen(firmware, state);
        } else if (run == 1) {
            RecoveryScreen(firmware, state);
        } else {
            state->stopped = true;
            firmware.ResetSystem();
            return;
        }
        // CountFailure may have asked for a reset during the login; the loop must not offer
        // another try if that call returned.
        if (state->stopped)
            return;
    }
}

} // namespace

namespace {

Status runManager(Firmware& firmware, ManagerState* state);

// The text screen the menus draw on: a graphics console switched to text where the firmware has
// one, and text mode 0 (80 x 25 on every console).
void setUpScreen(Firmware& firmware, ManagerState* state)
{
    (void)firmware.SelectTextScreen();
    const Status status = firmware.SetTextMode(0, &state->screenColumns, &state->screenRows);
    if (IsError(status))
        TraceF(firmware, "Failed to QueryMode : %llx\n", static_cast<unsigned long long>(status));
}

} // namespace

Status ZxbtMain(Firmware& firmware, ManagerState* state)
{
    // Lines traced before the configuration is read are held until it says whether to keep them.
    firmware.SetTraceSink(&state->trace);
    const Status status = runManager(firmware, state);
    // The sink belongs to the caller's state, so the firmware object must not keep pointing at it
    // after the return.
    firmware.SetTraceSink(nullptr);
    return status;
}

namespace {

// Works through the start in a fixed order. fallThrough collects the cases where the manager has
// nothing to offer, such as no database or no mounted pre-boot file system; the later stages are
// then skipped and the loader is started from the end of the function. Otherwise an automatic
// login or the menu ends the run with kSuccess.
Status runManager(Firmware& firmware, ManagerState* state)
{
    traceTime(firmware);
    registerFont(firmware, state);
    // The texts are loaded before anything is shown, because the title bar, menu and messages all
    // take their strings from here.
    state->texts.Load(firmware);
    visitTextModes(firmware);
    UpdateFlagsVariable(firmware);
    WriteLoaderVersion(firmware);
    (void)firmware.ResetConsoleOutput();
    (void)firmware.ResetConsoleInput();
    firmware.EnableCursor(false);
    std::uint32_t columns = 0, rows = 0;
    (void)firmware.SetTextMode(0, &columns, &rows);
    // The upper half of the revision is the major number and the lower half the minor times ten:
    // 0x2001E is 2 and 30, or UEFI 2.3.
    const std::uint32_t revision = firmware.FirmwareRevision();
    TraceF(firmware,
           revision >= 0x2001E ? "Enable full keyboard map support\n" : "Enable partial keyboard map support\n");
    // Full support needs the shift states (AltGr, shift, control) that only the text input
    // extension reports: without it even new firmware gets the partial support.
    state->textInputEx = !IsError(firmware.OpenTextInputEx());
    state->keyboardSupport =
        revision >= 0x2001E && state->textInputEx ? KeyboardSupport::Full : KeyboardSupport::Partial;
    // A refused notification is only traced; mainScreen also recognises the key when it reads it.
    if (state->textInputEx && !RegisterMapSwitchNotify(firmware, &state->keyboard))
        TraceF(firmware, "F2 key notification refused\n");
    if (!state->textInputEx) {
        if (revision >= 0x2001E)
            TraceF(firmware, "Enable partial keyboard map support\n");
        TraceF(firmware, "No support for EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, partial lang support\n");
    }
    char16_t path[256];
    // The place the manager was started from decides which loader it starts later. From neither
    // the fallback folder nor the Microsoft one, it is taken to be in a folder of its own, and a
    // backup is looked for there. If the path cannot be read, MovedLoaderPath uses the moved boot
    // manager.
    if (!IsError(firmware.ImagePath(path, 256))) {
        state->fallbackPath = startsWithFolded(path, u"\\EFI\\Boot\\");
        if (!state->fallbackPath && !startsWithFolded(path, u"\\EFI\\Microsoft\\Boot\\"))
            findOwnFolderLoader(firmware, state, path);
    }
    bool secure = false;
    if (!IsError(ReadSecureBootState(firmware, &secure)) && secure) {
        state->secureBoot = true;
        TraceF(firmware, "SecureBoot is enabled\n");
    }
    TraceF(firmware, "Disabling watchdog\n");
    // UEFI arms a watchdog before it starts a boot application, and it would reset the machine
    // while someone is still typing. Zero turns it off.
    firmware.SetWatchdog(0);
    ConfigurationSettings settings;
    ReadConfiguration(firmware, &settings);
    // From here on the trace knows the configured flags and can decide about the lines held so
    // far.
    state->trace.Configure(firmware, settings.debugFlags);

    bool fallThrough = false;
    if (IsError(BuildDiskDatabase(firmware, &state->database))) {
        TraceF(firmware, "Failed to build disk database\n");
        fallThrough = true;
    }
    // One disk with a mounted pre-boot file system is enough. Without any there is no user to
    // check, so the loader is started directly.
    for (std::size_t d = 0; !fallThrough && d < state->database.diskCount; ++d)
        state->anyFs = state->anyFs || (state->database.disks[d].flags & kDiskFsMounted) != 0;
    if (!fallThrough && !state->anyFs)
        fallThrough = true;

    if (!fallThrough) {
        char banner[96];
        Format(banner, sizeof banner, "Zentrox+ UEFI Boot Loader - Version %u.%u.%u.%u\n", kVersion[0], kVersion[1],
               kVersion[2], kVersion[3]);
        printLine(firmware, banner);
        firmware.OutputText(state->texts.Text(8));
        printLine(firmware, "\n");
        // The first disk that is both mounted and flagged as system disk is taken, and its index
        // is stored plus one.
        for (std::size_t d = 0; d < state->database.diskCount; ++d)
            if ((state->database.disks[d].flags & kDiskFsMounted) != 0 &&
                (state->database.disks[d].loaderFlags & kLoaderFlagSystemDisk) != 0) {
                state->systemDisk = d + 1;
                break;
            }
        // Without a system disk the user gets a message, but the start goes on; the code below
        // therefore has to cope with a null disk.
        DiskRecord* disk = systemDiskOf(state);
        if (disk == nullptr) {
            printLine(firmware, "Cant work out which is the system disk\n");
            WaitForAnyKey(firmware);
        } else {
            state->safeStart = (disk->loaderFlags & kLoaderFlagSafeStart) != 0;
            const PrebootFile& data = disk->files[static_cast<int>(PrebootFileId::SystemData)];
            // The block is read straight from its sector into the state, which needs a 512-byte
            // sector size and a file that has a place on the disk. If it cannot be read,
            // systemDataRead stays false and the title bar does without it.
            state->systemDataRead = data.lba != 0 && disk->blockSize == 512 &&
                                    !IsError(firmware.ReadBlocks(disk->device, data.lba, 512, state->systemData));
            std::uint32_t managerFlags = 0;
            // Automatic start needs both a loader data file that passes its check and the flag in
            // it; a failed check counts as not allowed.
            state->autoStartAllowed = !IsError(CheckLoaderDat(firmware, state->loaderDatKey, &managerFlags)) &&
                                      (managerFlags & kManagerFlagAutoStartAllowed) != 0;
            // A disabled disk ends here, before the hand-over block is placed or a login is
            // offered.
            if ((disk->loaderFlags & kLoaderFlagDisabled) != 0) {
                firmware.OutputText(state->texts.Text(22));
                state->stopped = true;
                firmware.Halt();
                return kAccessDenied;
            }
        }
        // The hand-over block must exist before any login, because Authenticate writes the disk
        // key into it. If it cannot be placed, the loader is started without a login.
        if (IsError(PlaceHandoverBlock(firmware, &state->handover))) {
            printLine(firmware, "Failed to allocate low-mem for loader data\nPress any key");
            WaitForAnyKey(firmware);
            fallThrough = true;
        } else if (state->handover.foreignBlockSkipped && disk != nullptr) {
            (void)WriteBootLogEntry(firmware, *disk, 9, 3, &state->handover.foreignAddress, 8);
        }
        if (!fallThrough && state->safeStart)
            StartSafeStart(firmware, state);
    }
    // This comes before the automatic logins and the menu, so that the keyboard table is there for
    // both and for BootSystem, which stores the selection.
    if (!fallThrough)
        LoadKeyboardInput(firmware, systemDiskOf(state), state->keyboardSupport, &state->keyboard);
    // True means a login was made and the start has already run its course, so the menu is not
    // shown. A Safe Start never tries one.
    if (!fallThrough && !state->safeStart && TryAutomaticLogins(firmware, state)) {
        state->texts.Free(firmware);
        return kSuccess;
    }
    if (!fallThrough)
        setUpScreen(firmware, state);
    if (!fallThrough && state->safeStart) {
        // The system's loader came back (or could not be started): Safe Start has nothing to show
        // again, so it is given one more start.
        SafeStartScreen(firmware, state);
        fallThrough = true;
    }
    if (!fallThrough) {
        mainScreen(firmware, state);
        state->texts.Free(firmware);
        return kSuccess;
    }
    TraceF(firmware, "Reached code that should not execute!\n");
    // BootSystem is not used on this path, so its preparations for leaving are repeated here: the
    // key notification is withdrawn, the cursor shown and the watchdog armed. No key is set and no
    // filters are installed here.
    UnregisterMapSwitchNotify(firmware, &state->keyboard);
    firmware.EnableCursor(true);
    firmware.SetWatchdog(kChainLoadWatchdogSeconds);
    if (state->safeStart && SystemDisk(state) != nullptr)
        (void)WriteBootLogEntry(firmware, *SystemDisk(state), 8, 2, nullptr, 0);
    const Status status = ChainLoad(firmware, MovedLoaderPath(state));
    state->texts.Free(firmware);
    return status;
}

} // namespace

} // namespace zxp::boot
