#include "disk/driver/Reinitialise.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "disk/driver/BootDiskInformation.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/ConversionStart.h"
#include "disk/driver/ConversionThreads.h"
#include "disk/driver/Discovery.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/DriverParameters.h"
#include "disk/driver/LayoutMigration.h"
#include "disk/driver/LoaderFileServices.h"
#include "disk/driver/LoaderInstall.h"
#include "disk/driver/LoaderMbr.h"
#include "disk/driver/PartitionTable.h"
#include "disk/driver/PrebootUsers.h"
#include "disk/driver/SystemData.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Hash.h"
#include "formats/disk/Zxpfs.h"
#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"

namespace zxp::fde {

using namespace kernel;

namespace {

constexpr std::size_t kSector = 512;

// Where a single-sign-on user's Windows account lies in its opened block: a flag byte, then from 165
// the user name and the domain name, each NUL-terminated, inside the block's single-sign-on area.
constexpr std::size_t kSsoFlags = 161;
constexpr std::uint8_t kSsoWideNames = 0x02;
constexpr std::size_t kSsoNames = 165;
constexpr std::size_t kSsoEnd = userblock::kSsoData + userblock::kSsoDataLength;

// The users file's directory entry as the pre-boot manager expects it.
constexpr int kUsersSlot = 8;
constexpr std::uint16_t kUsersSectors = 254;

// Reads one NUL-terminated narrow string from [at, end); false when no terminator comes before end.
bool readNarrow(const std::uint8_t* block, std::size_t& at, std::size_t end, std::string& out)
{
    out.clear();
    for (; at < end; ++at) {
        if (block[at] == 0) {
            ++at;
            return true;
        }
        out.push_back(static_cast<char>(block[at]));
    }
    return false;
}

bool readWide(const std::uint8_t* block, std::size_t& at, std::size_t end, std::u16string& out)
{
    out.clear();
    for (; at + 1 < end; at += 2) {
        const char16_t c = static_cast<char16_t>(zxp::loadLe16(block + at));
        if (c == 0) {
            at += 2;
            return true;
        }
        out.push_back(c);
    }
    return false;
}

void clearSingleSignOn(CZXPFDE_Driver& context)
{
    context.ssoPassword.reset(); // pool memory is wiped when freed
    context.ssoPending = false;
    context.windowsUserName.Assign(u"");
    context.windowsDomainName.Assign(u"");
}

bool handoverCopyPresent(CZXPFDE_Driver& context)
{
    ZxpFdeDriverState& state = ZxpFdeState();
    if (state.noHandoverBlock.load())
        return false;
    if (zxp::loadLe32(context.handoverCopy) == handover::kMagic)
        return true;
    return NT_SUCCESS(EnsureHandoverCopy(context));
}

std::uint32_t handoverFlags(const CZXPFDE_Driver& context)
{
    return zxp::loadLe32(context.handoverCopy + handover::kFlags);
}

// Copies the Safe Start boot's log into SafeStartData; true when the daisy file and its file system
// were there and the log could be read and kept.
bool copySafeStartLog(ZxpFdeDisk& boot, DriverParameterStore& parameters)
{
    std::uint64_t daisy = 0;
    if (!NT_SUCCESS(ReadDaisyFile(parameters, daisy)) || daisy == 0) {
        ZxpFdeLog("SafeStart: no daisy file recorded\n");
        return false;
    }
    if (boot.sectorSize != kSector || daisy >= boot.totalSectors ||
        boot.totalSectors - daisy <= safestart::kDaisyFsOffset + disk::kZxpfsHeaderSectors) {
        ZxpFdeLog("SafeStart: daisy file 0x%llx outside the boot disk\n", static_cast<unsigned long long>(daisy));
        return false;
    }
    PoolBuffer buffer(disk::kZxpfsHeaderSize, poolTag("zxss"));
    if (!buffer)
        return false;
    if (!NT_SUCCESS(ReadSectors(boot, daisy, 1, buffer.data(), 0, 0)))
        return false;
    const std::uint8_t* b = buffer.data();
    if (std::memcmp(b + safestart::kDaisyMagic, disk::loaderheader::kSignature, 4) != 0 ||
        ((b[safestart::kDaisyFlagsA] & 0x2) == 0 && (b[safestart::kDaisyFlagsB] & 0x4) == 0)) {
        ZxpFdeLog("SafeStart: daisy file not ready\n");
        return false;
    }
    const std::uint64_t fsStart = daisy + safestart::kDaisyFsOffset;
    if (!NT_SUCCESS(ReadSectors(boot, fsStart, disk::kZxpfsHeaderSectors, buffer.data(), 0, 0)))
        return false;
    if (std::memcmp(b, "ZXPF", 4) != 0 || b[4] != 'S') {
        ZxpFdeLog("SafeStart: no pre-boot file system in the daisy file\n");
        return false;
    }
    // The directory is checked before it is followed: the log's run must lie inside the disk.
    const std::uint64_t area = std::min<std::uint64_t>(kZxpfsAreaSectors, boot.totalSectors - fsStart);
    disk::ZxpfsVolume volume{};
    if (disk::ZxpfsMount(&volume, b, fsStart, static_cast<std::uint32_t>(area)) != disk::ZxpfsStatus::Ok)
        return false;
    const disk::ZxpfsLocation log = disk::ZxpfsFindFile(&volume, safestart::kBootLogName, -1, false, true);
    if (log.status != disk::ZxpfsStatus::Ok || log.sectorsUsed == 0) {
        ZxpFdeLog("SafeStart: no boot log\n");
        return false;
    }
    PoolBuffer data(std::size_t(log.sectorsUsed) * kSector, poolTag("zxsl"));
    if (!data)
        return false;
    if (!NT_SUCCESS(ReadSectors(boot, log.sector, log.sectorsUsed, data.data(), 0, 0)))
        return false;
    return NT_SUCCESS(WriteSafeStartData(parameters, std::span<const std::uint8_t>(data.data(), data.size())));
}

// The single-sign-on user's Windows account, from its block opened with the handed-over password.
bool findWindowsAccount(CZXPFDE_Driver& context)
{
    const std::uint8_t slot = context.handoverCopy[handover::kUserSlot];
    ZxpFdeUserNode* node = context.userList.FindUserBySlot(slot);
    if (node == nullptr || !context.ssoPassword)
        return false;
    const char* text = reinterpret_cast<const char*>(context.ssoPassword.data());
    const std::size_t length = strnlen(text, context.ssoPassword.size());
    std::uint8_t digest[disk::Sha1Hash::kDigestSize];
    {
        disk::Sha1Hash sha;
        sha.Update(text, length);
        sha.Final(digest);
    }
    PoolBuffer plain;
    const NTSTATUS opened = OpenUserBlock(*node, digest, plain);
    secureWipe(digest, sizeof(digest));
    if (!NT_SUCCESS(opened))
        return false;
    std::size_t at = kSsoNames;
    bool found = false;
    if ((plain.data()[kSsoFlags] & kSsoWideNames) != 0) {
        std::u16string user, domain;
        if (readWide(plain.data(), at, kSsoEnd, user) && readWide(plain.data(), at, kSsoEnd, domain) && !user.empty() &&
            !domain.empty()) {
            found = context.windowsUserName.Assign(user.c_str()) == 0 &&
                    context.windowsDomainName.Assign(domain.c_str()) == 0;
        }
        if (found)
            ZxpFdeLog("Using SSO : %s\n", platform::toUtf8Lossy(user).c_str());
    } else {
        std::string user, domain;
        if (readNarrow(plain.data(), at, kSsoEnd, user) && readNarrow(plain.data(), at, kSsoEnd, domain) &&
            !user.empty() && !domain.empty()) {
            found = context.windowsUserName.AssignNarrow(user.c_str()) == 0 &&
                    context.windowsDomainName.AssignNarrow(domain.c_str()) == 0;
        }
        if (found)
            ZxpFdeLog("Using SSO : %s\n", user.c_str());
    }
    plain.reset();
    return found;
}

// Puts the users file's entry right when it lies free or short: in use, 254 sectors used and
// allocated. Only an entry that carries the name and whose 254 sectors stay inside the file system's
// area, clear of every other file, is touched, so the repair never makes a header the pre-boot
// manager must refuse or lets the users file run over its neighbours.
void repairUsersEntry(CZXPFDE_Driver& context, ZxpFdeDisk& boot)
{
    if (boot.fsHeader.size() != disk::kZxpfsHeaderSize || boot.sectorSize != kSector)
        return;
    std::uint8_t header[disk::kZxpfsHeaderSize];
    std::memcpy(header, boot.fsHeader.data(), sizeof(header));
    disk::ZxpfsEntry e = disk::ZxpfsReadEntry(header, kUsersSlot);
    if (e.inUse > 1 || e.state != 0 || e.nameKey != disk::ZxpfsPackName("users"))
        return;
    if (e.inUse == 1 && e.sectorsUsed == kUsersSectors && e.sectorsAllocated == kUsersSectors)
        return;
    for (int other = 1; other < disk::kZxpfsSlots; ++other) {
        const disk::ZxpfsEntry o = disk::ZxpfsReadEntry(header, other);
        if (other == kUsersSlot || o.inUse != 1 || o.sectorsAllocated == 0)
            continue;
        if (o.start < e.start + kUsersSectors && e.start < o.start + o.sectorsAllocated) {
            ZxpFdeLog("users entry not repaired: it would overlap slot %d\n", other);
            return;
        }
    }
    e.inUse = 1;
    e.state = 0;
    e.sectorsUsed = kUsersSectors;
    e.sectorsAllocated = kUsersSectors;
    disk::ZxpfsWriteEntry(header, kUsersSlot, e);
    const std::uint64_t area = boot.totalSectors > boot.fsStart
                                   ? std::min<std::uint64_t>(kZxpfsAreaSectors, boot.totalSectors - boot.fsStart)
                                   : 0;
    if (disk::ZxpfsValidate(header, static_cast<std::uint32_t>(area)) != disk::ZxpfsStatus::Ok)
        return;
    if (!NT_SUCCESS(WriteSectors(boot, boot.fsStart, disk::kZxpfsHeaderSectors, header, 0)))
        return;
    std::memcpy(boot.fsHeader.data(), header, sizeof(header));
    if (context.loaderFsHeader && context.loaderFsHeader.size() >= sizeof(header) &&
        context.loaderFsStart == boot.fsStart)
        std::memcpy(context.loaderFsHeader.data(), header, sizeof(header));
}

// Puts the original MBR back after a failed Safe Start. Discovery does not believe the loader of a
// Safe Start boot, or of a boot without hand-over block, so the disk may carry no file system copy:
// the saved MBR is then found through the loader reference in sector 0, and the directory behind it
// is checked before it is followed. Sector 0 is written only from a sector that was read.
NTSTATUS restoreOriginalMbr(ZxpFdeDisk& disk, const std::uint8_t* sector0)
{
    if (!disk.fsHeader.empty() || disk.fixedSectorLayout != 0)
        return RestoreOriginalMbr(disk);
    const std::uint8_t* marker = nullptr;
    for (std::size_t at = 0; at + 12 <= kSector; ++at) {
        if (std::memcmp(sector0 + at, "ZXBL", 4) == 0) {
            marker = sector0 + at;
            break;
        }
    }
    if (marker == nullptr)
        return kStatusNoSavedMbr;
    std::uint8_t header[disk::kZxpfsHeaderSize] = {};
    const std::uint64_t loaderStart = zxp::loadLe64(marker + 4);
    if (loaderStart >= disk.totalSectors || !NT_SUCCESS(ReadSectors(disk, loaderStart, 1, header, 0, 0)) ||
        (header[10] & 1) == 0)
        return kStatusNoSavedMbr;
    const std::uint64_t fsStart = zxp::loadLe64(header + 14);
    if (fsStart >= disk.totalSectors || disk.totalSectors - fsStart <= disk::kZxpfsHeaderSectors ||
        !NT_SUCCESS(ReadSectors(disk, fsStart, disk::kZxpfsHeaderSectors, header, 0, 0)))
        return kStatusNoSavedMbr;
    disk::ZxpfsVolume volume{};
    const std::uint64_t area = std::min<std::uint64_t>(kZxpfsAreaSectors, disk.totalSectors - fsStart);
    if (disk::ZxpfsMount(&volume, header, fsStart, static_cast<std::uint32_t>(area)) != disk::ZxpfsStatus::Ok)
        return kStatusNoSavedMbr;
    const disk::ZxpfsLocation saved = disk::ZxpfsFindFile(&volume, "oldmbr", -1, false, true);
    if (saved.status != disk::ZxpfsStatus::Ok || saved.sector == 0)
        return kStatusNoSavedMbr;
    std::uint8_t original[kSector] = {};
    NTSTATUS status = ReadSectors(disk, saved.sector, 1, original, 0, 0);
    if (NT_SUCCESS(status))
        status = WriteSectors(disk, 0, 1, original, 0);
    return status;
}

// The disk the machine starts from. A Safe Start boot leaves the loader unbelieved, so no disk is
// marked as the boot disk then; the host attaches the machine's start disk as disk 0.
ZxpFdeDisk* startDisk(CZXPFDE_Driver& context)
{
    if (ZxpFdeDisk* boot = FindBootDisk(context); boot != nullptr)
        return boot;
    const std::size_t count = context.diskCount.load();
    for (std::size_t i = 0; i < count && i < kMaxDisks; ++i) {
        ZxpFdeDisk* disk = context.disks[i].load();
        if (disk != nullptr && disk->diskNumber == 0)
            return disk;
    }
    return nullptr;
}

template <typename Visit> void forEachDisk(CZXPFDE_Driver& context, Visit visit)
{
    const std::size_t count = context.diskCount.load();
    for (std::size_t i = 0; i < count && i < kMaxDisks; ++i) {
        if (ZxpFdeDisk* disk = context.disks[i].load(); disk != nullptr)
            visit(*disk);
    }
}

// After a move the boot disk's file system is the driver's: the system data block and the users are
// found there from now on, as discovery would have found them.
void adoptMigratedFileSystem(CZXPFDE_Driver& context, ZxpFdeDisk& disk)
{
    disk.fixedSectorLayout = 0;
    // Sector 0 leads to the held loader file now: a release puts the original MBR back before the
    // file goes, and an installation does not place a second one.
    disk.loaderPresent = 1;
    if (disk.bootDisk.load() == 0 || disk.fsHeader.size() != disk::kZxpfsHeaderSize)
        return;
    if (!context.loaderFsHeader || context.loaderFsHeader.size() < disk::kZxpfsHeaderSize) {
        PoolBuffer copy(disk::kZxpfsHeaderSize, poolTag("zxfh"));
        if (!copy)
            return;
        context.loaderFsHeader = std::move(copy);
    }
    std::memcpy(context.loaderFsHeader.data(), disk.fsHeader.data(), disk::kZxpfsHeaderSize);
    context.loaderFsStart = disk.fsStart;
    context.loaderFsPresent = true;
}

} // namespace

FixedLayoutMigration MigrateFixedLayoutDisks(CZXPFDE_Driver& context)
{
    FixedLayoutMigration outcome;
    LoaderFilePlacement* placement = GetLoaderFilePlacement();
    ZxpFdeDisk* boot = FindBootDisk(context);
    forEachDisk(context, [&](ZxpFdeDisk& disk) {
        if (disk.fixedSectorLayout == 0 || disk.isProtected.load() == 0)
            return;
        const unsigned number = static_cast<unsigned>(disk.diskNumber);
        if (placement == nullptr) {
            ZxpFdeLog("Disk %u stays on the fixed-sector layout: no loader volume to place the loader file on\n",
                      number);
            ++outcome.kept;
            return;
        }
        // The thread writes sector 10 while it runs; moving the block under it would lose progress.
        if (disk.conversionThreadRunning.load() != 0) {
            ZxpFdeLog("Disk %u stays on the fixed-sector layout: its conversion is running\n", number);
            ++outcome.kept;
            return;
        }
        MigrationServices services = LoaderFileServices(disk, *placement);
        if (context.loaderFsPresent && context.loaderFsHeader &&
            context.loaderFsHeader.size() >= disk::kZxpfsHeaderSize)
            services.directory.assign(context.loaderFsHeader.data(),
                                      context.loaderFsHeader.data() + disk::kZxpfsHeaderSize);
        if (context.systemDataLoaded && context.systemDataBlock && context.systemDataBlock.size() >= kSector)
            services.systemDataBlock.assign(context.systemDataBlock.data(), context.systemDataBlock.data() + kSector);
        if (boot != nullptr)
            services.bootDiskIdentity = boot->securityIdentity.data();
        const NTSTATUS status = MigrateFixedLayout(disk, services);
        secureWipe(services.systemDataBlock.data(), services.systemDataBlock.size());
        if (!NT_SUCCESS(status)) {
            ZxpFdeLog("Disk %u stays on the fixed-sector layout: its move failed (%08X)\n", number,
                      static_cast<unsigned>(status));
            ++outcome.failed;
            return;
        }
        adoptMigratedFileSystem(context, disk);
        ++outcome.migrated;
    });
    return outcome;
}

std::uint32_t RewriteMarkedStatusBlocks(CZXPFDE_Driver& context)
{
    std::uint32_t written = 0;
    forEachDisk(context, [&](ZxpFdeDisk& disk) {
        if (disk.statusRewrite.load() == 0 || disk.isProtected.load() == 0 || disk.conversionThreadRunning.load() != 0)
            return;
        // Only a block that is one of ours goes to the disk; WriteStatusBlock finds its place or
        // writes nothing, and clears the mark when it arrived.
        const std::uint8_t* b = disk.statusBlock.data();
        if (std::memcmp(b, "ZXSB", 4) != 0 && std::memcmp(b, "ZXGS", 4) != 0)
            return;
        const NTSTATUS status = WriteStatusBlock(disk);
        if (NT_SUCCESS(status))
            ++written;
        else
            ZxpFdeLog("Disk %u: the status block marked for rewrite could not be written (%08X)\n",
                      static_cast<unsigned>(disk.diskNumber), static_cast<unsigned>(status));
    });
    return written;
}

std::uint32_t EvaluateSafeStart(CZXPFDE_Driver& context)
{
    ZxpFdeDriverState& state = ZxpFdeState();
    if (state.parameters == nullptr)
        return safestart::kNone;
    std::uint32_t value = 0;
    ReadParameterDword(*state.parameters, safestart::kValue, value);
    // The control devices serve before the re-initialisation runs: a Safe Start prepared in that
    // time waits for its own trial boot, and taking it for a failed one would put the original
    // MBR back under the loader just installed.
    if (context.safeStartPreparedHere.load()) {
        ZxpFdeLog("SafeStart: prepared since the driver started, left for the next start\n");
        return value;
    }
    const bool copy = handoverCopyPresent(context);
    // A hand-over block from a boot that was not a Safe Start boot leaves a prepared Safe Start for
    // the boot that will be one.
    if (copy && (handoverFlags(context) & handover::kFlagSafeStart) == 0)
        return value;
    if (value != safestart::kPrepared)
        return value;

    ZxpFdeDisk* boot = startDisk(context);
    const bool logKept = boot != nullptr && copySafeStartLog(*boot, *state.parameters);
    const bool succeeded = logKept && copy && (handoverFlags(context) & handover::kFlagSafeStart) != 0;
    if (succeeded) {
        ZxpFdeLog("SafeStart succeeded\n");
        WriteParameterDword(*state.parameters, safestart::kValue, safestart::kSucceeded);
        return safestart::kSucceeded;
    }
    ZxpFdeLog("SafeStart failed\n");
    WriteParameterDword(*state.parameters, safestart::kValue, safestart::kFailed);
    if (boot != nullptr && boot->sectorSize == kSector) {
        std::uint8_t sector0[kSector] = {};
        if (NT_SUCCESS(ReadSectors(*boot, 0, 1, sector0, 0, 0)) && CarriesLoaderId(sector0)) {
            const NTSTATUS restored = restoreOriginalMbr(*boot, sector0);
            ZxpFdeLog("SafeStart: original MBR restored, status = %08X\n", static_cast<unsigned>(restored));
        }
    }
    return safestart::kFailed;
}

bool PrepareSingleSignOn(CZXPFDE_Driver& context)
{
    bool ready = false;
    if (context.ssoPending.load() && handoverCopyPresent(context)) {
        const std::uint32_t flags = handoverFlags(context);
        if ((flags & handover::kFlagSingleSignOn) != 0 && (flags & handover::kFlagSingleSignOnVoid) == 0)
            ready = findWindowsAccount(context);
    }
    // Nobody will take a password without an account to log on to: it goes now, not at unload.
    if (!ready)
        clearSingleSignOn(context);
    return ready;
}

void FinishReinitTasks(CZXPFDE_Driver& context)
{
    if (std::uint8_t* block = LoadedSystemData(context); block != nullptr) {
        const unsigned version = block[sdb::kVersionMajor] * 256u + block[sdb::kVersionMinor];
        bool changed = false;
        bool randomOk = true;
        std::uint8_t saved[kSector];
        std::memcpy(saved, block, kSector);
        if (version < 0x0103) {
            randomOk = FillRandom(block + sdb::kBufferSecret, sdb::kBufferSecretSize) && randomOk;
            zxp::storeLe32(block + sdb::kFlags, zxp::loadLe32(block + sdb::kFlags) | sdb::kFlagBufferSecret);
            changed = true;
        }
        if (version < 0x0105) {
            block[sdb::kV15Zero] = 0;
            randomOk = FillRandom(block + sdb::kV15Random32, 32) && randomOk;
            randomOk = FillRandom(block + sdb::kV15Random8, 8) && randomOk;
            zxp::storeLe32(block + sdb::kFlags, zxp::loadLe32(block + sdb::kFlags) | sdb::kFlagVersion15);
            changed = true;
        }
        if (changed && !randomOk) {
            // Secrets that are not random must not be stored as if they were.
            std::memcpy(block, saved, kSector);
            ZxpFdeLog("System data block not upgraded: no random bytes\n");
        } else if (changed) {
            block[sdb::kVersionMajor] = 1;
            block[sdb::kVersionMinor] = 5;
            const NTSTATUS written = WriteSystemDataBlock(context, false);
            if (!NT_SUCCESS(written))
                ZxpFdeLog("System data block upgrade not written: %08X\n", static_cast<unsigned>(written));
        }
        secureWipe(saved, sizeof(saved));
    }
    if (ZxpFdeDisk* boot = FindBootDisk(context); boot != nullptr)
        repairUsersEntry(context, *boot);
}

ReinitOutcome ZXPFDE_DoReInitTask(CZXPFDE_Driver& context, const ReinitOptions& options)
{
    ReinitOutcome outcome;
    std::lock_guard<std::mutex> lock(ControlRequestLock());
    if (context.reinitDone.exchange(true))
        return outcome;
    outcome.ran = true;
    ZxpFdeLog("--------------------------------------------------------------------------------------\n");
    ZxpFdeLog("ZXPFDE_DoReInitTask Called\n");

    // Before anything reads the system data block or the users: a moved disk keeps them in its
    // new file system.
    outcome.migration = MigrateFixedLayoutDisks(context);
    if (UpdateEfiStart(context))
        ZxpFdeLog("ZXPFDE_DoReInitTask - the machine starts from an EFI system partition\n");
    outcome.systemData = LoadSystemDataBlock(context);
    outcome.safeStart = EvaluateSafeStart(context);

    // The crypto-core service may have come up only after the driver started.
    if (ZxpFdeDriverState& state = ZxpFdeState(); !state.cryptCore.exists()) {
        if (const std::uint32_t started = state.cryptCore.CC_Startup(); started != 0)
            ZxpFdeLog("ZXPFDE_ReinitRoutine - CC_Startup : %x\n", static_cast<unsigned>(started));
    }

    ZxpFdeDisk* boot = FindBootDisk(context);
    bool usersLoaded = false;
    if (boot != nullptr && !boot->fsHeader.empty()) {
        EnsureUserList(context);
        usersLoaded = context.userList.loaded();
    }
    if (usersLoaded) {
        outcome.singleSignOnReady = PrepareSingleSignOn(context);
        FinishReinitTasks(context);
    } else {
        clearSingleSignOn(context);
    }
    // Not tied to the users: a data disk, or a boot disk on the fixed layout, must not keep a status
    // block that misstates its sectors until some later write happens to succeed.
    outcome.statusBlocksRewritten = RewriteMarkedStatusBlocks(context);

    if (!context.loaderFsPresent && context.systemDataFile.isOpen()) {
        context.systemDataFile.Flush();
        context.systemDataFile.Close();
    }
    if (options.resumeConversions)
        outcome.resume = ResumeAllConversions(context, 0);
    return outcome;
}

ReinitOutcome ZXPFDE_ReinitRoutine(CZXPFDE_Driver& context, const ReinitOptions& options)
{
    ReinitOutcome outcome;
    if (!context.reinitDone.load())
        outcome = ZXPFDE_DoReInitTask(context, options);
    GatherEntropy();
    return outcome;
}

bool TakeSingleSignOnCredential(CZXPFDE_Driver& context, SingleSignOnCredential& out)
{
    std::lock_guard<std::mutex> lock(ControlRequestLock());
    // The account is looked up at re-initialisation, after the disks are attached; a login that asks
    // before then finds nothing yet, and must not make the password go before its account is known.
    if (!context.reinitDone.load())
        return false;
    if (!context.ssoPending.load() || !context.ssoPassword || context.windowsUserName.view().empty() ||
        SsoClockNow() >= context.ssoDeadline) {
        clearSingleSignOn(context);
        return false;
    }
    const char* text = reinterpret_cast<const char*>(context.ssoPassword.data());
    const std::size_t length = strnlen(text, context.ssoPassword.size());
    PoolBuffer password(length, poolTag("zxsp"));
    if (length == 0 || !password) {
        clearSingleSignOn(context);
        return false;
    }
    std::memcpy(password.data(), text, length);
    out.password = std::move(password);
    out.userName.assign(context.windowsUserName.view());
    out.domainName.assign(context.windowsDomainName.view());
    clearSingleSignOn(context);
    return true;
}

std::uint32_t HandleTakeSsoCredential(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    using namespace ssorecord;
    SingleSignOnCredential credential;
    if (!TakeSingleSignOnCredential(context, credential))
        return kNonePending;
    const std::size_t nameLimit = kNameBytes / 2 - 1;
    std::span<std::uint8_t> password = record.field(kPassword, kPasswordBytes);
    if (credential.userName.size() > nameLimit || credential.domainName.size() > nameLimit ||
        credential.password.size() > password.size())
        return kNonePending;
    for (const auto& [text, at] : {std::pair{&credential.userName, kUserName}, {&credential.domainName, kDomainName}}) {
        std::span<std::uint8_t> field = record.field(at, kNameBytes);
        std::fill(field.begin(), field.end(), std::uint8_t{0});
        for (std::size_t i = 0; i < text->size(); ++i)
            zxp::storeLe16(field.data() + 2 * i, static_cast<std::uint16_t>((*text)[i]));
    }
    std::fill(password.begin(), password.end(), std::uint8_t{0});
    std::memcpy(password.data(), credential.password.data(), credential.password.size());
    record.setU32(kPasswordLength, static_cast<std::uint32_t>(credential.password.size()));
    return 0;
}

void RemoveAutoLogonValues(CZXPFDE_Driver& context)
{
    std::lock_guard<std::mutex> lock(ControlRequestLock());
    clearSingleSignOn(context);
}

std::uint32_t HandleDropSsoCredential(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord&)
{
    const bool pending = context.ssoPending.load();
    RemoveAutoLogonValues(context);
    if (pending)
        ZxpFdeLog("Single sign-on: the first user session began; the pre-boot password was dropped\n");
    return kResultSuccess;
}

bool ExpireSingleSignOn(CZXPFDE_Driver& context)
{
    // Never waits for the lock: the context's end waits for this watch, perhaps under the lock.
    std::unique_lock<std::mutex> lock(ControlRequestLock(), std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    if (!context.ssoPending.load() && !context.ssoPassword)
        return true;
    if (SsoClockNow() < context.ssoDeadline)
        return false;
    clearSingleSignOn(context);
    ZxpFdeLog("Single sign-on: no login took the pre-boot password in time; it was dropped\n");
    return true;
}

} // namespace zxp::fde
