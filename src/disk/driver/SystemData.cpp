/*
 * Loads, repairs, stores and reports the machine's 512-byte system data block, which is kept in
 * memory in `context.systemDataBlock`. Its home is either a sector of the boot disk, when
 * `loaderFsPresent` is set, or a file; loading and saving make the same choice, so the two stay in
 * step. The handlers answer control requests out of a numbered-offset record: they check the
 * block's magic or its presence, change the block in place, then save it, and the check word is
 * renewed on the way out. Loading has to come first, because `systemDataLoaded` and the magic
 * decide what the handlers will answer. A few queries report the boot disk, the preboot handover,
 * the network adapter or low memory instead.
 */
#include "disk/driver/SystemData.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "clients/fdecontrol/FdeProtocol.h"
#include "devices/kernel/System.h"
#include "disk/driver/BootDiskInformation.h"
#include "disk/driver/DiskFiles.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/PrebootUsers.h"
#include "disk/driver/RegistryParameterStore.h"
#include "disk/driver/VolumeTable.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "platform/SecureBuffer.h"
#include "platform/time/Time.h"

namespace zxp::fde {

using namespace kernel;

namespace {

constexpr std::size_t kBlockSize = 512;

// Guards `g_networkRoot`. The reader copies the path under the lock and scans the directory after
// releasing it, so a slow scan does not hold up the setter.
std::mutex g_networkRootLock;
std::filesystem::path g_networkRoot;

// Null when the buffer is missing or shorter than a block. Callers then use fixed offsets with no
// bounds check of their own, so this is the test they rely on.
std::uint8_t* blockOf(CZXPFDE_Driver& context)
{
    return context.systemDataBlock && context.systemDataBlock.size() >= kBlockSize ? context.systemDataBlock.data()
                                                                                   : nullptr;
}

// Takes null, so a handler can pass on what `blockOf` returned and cover a missing buffer and a
// block without the magic in one test.
bool hasMagic(const std::uint8_t* block)
{
    return block != nullptr && zxp::loadLe32(block) == sdb::kMagic;
}

std::uint32_t systemFlagsOf(const std::uint8_t* block)
{
    return zxp::loadLe32(block + sdb::kFlags);
}

// Bits are only added, and only in memory; the caller has to write the block for them to last.
void addSystemFlags(std::uint8_t* block, std::uint32_t add)
{
    zxp::storeLe32(block + sdb::kFlags, systemFlagsOf(block) | add);
}

// Windows system time: 100 ns units since 1601.
std::uint64_t systemTime()
{
    win::FILETIME now;
    win::GetSystemTimeAsFileTime(&now);
    return now.ticks;
}

// A random (version 4) GUID in its stored layout.
bool newGuid(std::uint8_t* out16)
{
    if (!FillRandom(out16, 16))
        return false;
    // The third field is stored low byte first, so the version digit sits in byte 7 and not in
    // byte 6. A random 0xAB there becomes 0x4B, and 0xFF in byte 8 becomes 0xBF, which marks the
    // standard variant.
    out16[7] = static_cast<std::uint8_t>((out16[7] & 0x0F) | 0x40); // high byte of the third field
    out16[8] = static_cast<std::uint8_t>((out16[8] & 0x3F) | 0x80);
    return true;
}

// The four id bytes replace the first four of the GUID and the other twelve stay as they were. The
// legacy id is left in place, so a load that finds it nonzero maps it again; this changes memory
// alone and saves nothing.
void mapLegacyId(std::uint8_t* block)
{
    ZxpFdeLog("Mapping old style workstation id to new\n");
    std::memcpy(block + sdb::kSystemGuid, block + sdb::kLegacyId, 4);
    addSystemFlags(block, sdb::kFlagSystemGuid);
}

// A mismatch is logged and has no other effect: the caller goes on with the block, and the next
// write computes the word afresh.
void checkWord(const std::uint8_t* block)
{
    if (!disk::ZxpBlockCrc32Valid(block))
        ZxpFdeLog("System data block check word mismatch (%08X)\n", zxp::loadLe32(block + sdb::kCheckWord));
}

// The sector of the boot disk's `sdatblk`, or -1.
std::int64_t bootSystemDataSector(CZXPFDE_Driver& context, ZxpFdeDisk** diskOut)
{
    ZxpFdeDisk* boot = FindBootDisk(context);
    *diskOut = boot;
    // A result of zero or more implies that `*diskOut` is not null, which is why callers test the
    // sector alone before they dereference the disk.
    return boot != nullptr ? LocateDiskFile(*boot, "sdatblk", kFixedSectorSystemData) : -1;
}

// The major number goes into the high byte so that versions compare as plain integers: 1.3 gives
// 0x0103 and 1.5 gives 0x0105.
std::uint16_t version(const std::uint8_t* block)
{
    return static_cast<std::uint16_t>(block[sdb::kVersionMajor] * 256 + block[sdb::kVersionMinor]);
}

// The file is renamed aside, so that a fresh block never overwrites what may still be recovered.
void keepCorruptFileAside(CZXPFDE_Driver& context)
{
    // Closed before the rename, so that the caller's next open goes by path and creates a new file
    // instead of continuing on the renamed one.
    context.systemDataFile.Close();
    const auto host = kernelPathToHost(kSystemDataFilePath);
    if (!host)
        return;
    std::filesystem::path aside = *host;
    aside += ".corrupt";
    // Tries `.corrupt`, then `.corrupt1`, `.corrupt2` and so on, so earlier copies are kept. The
    // search ends at `.corrupt999`, which is then used whether or not it is taken.
    for (int n = 1; std::filesystem::exists(aside) && n < 1000; ++n) {
        aside = *host;
        aside += ".corrupt" + std::to_string(n);
    }
    std::error_code ec;
    std::filesystem::rename(*host, aside, ec);
    if (ec)
        ZxpFdeLog("Could not keep the corrupt system data block aside\n");
}

NTSTATUS createFreshBlock(CZXPFDE_Driver& context, std::uint8_t* block)
{
    std::memset(block, 0, kBlockSize);
    zxp::storeLe32(block, sdb::kMagic);
    zxp::storeLe64(block + sdb::kCreationTime, systemTime());
    block[sdb::kVersionMajor] = 1;
    block[sdb::kVersionMinor] = 5;
    if (!FillRandom(block + sdb::kMachineSecret, sdb::kMachineSecretSize) ||
        !FillRandom(block + sdb::kBufferSecret, sdb::kBufferSecretSize)) {
        // A block without its secrets would give every machine the same ones.
        secureWipe(block, kBlockSize);
        return STATUS_UNSUCCESSFUL;
    }
    // The answer is not needed: without a usable adapter the field keeps the zeros of the memset
    // and the block is stored all the same.
    GetNetworkAddress(block + sdb::kNetworkAddress);
    const NTSTATUS status = WriteSystemDataBlock(context, false);
    // Follows the write, so a block that could not be stored does not count as loaded.
    context.systemDataLoaded = NT_SUCCESS(status);
    return status;
}

// A file that is missing or unreadable gives an empty string. Callers need no separate error path:
// `atol` makes 0 of it and `parseMac` rejects it.
std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Needs six hexadecimal fields of at most 255 each and refuses the all-zero address. `out6` may be
// partly filled when the answer is false, so it should be a scratch buffer, as it is in
// GetNetworkAddress.
bool parseMac(const std::string& text, std::uint8_t* out6)
{
    unsigned v[6];
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return false;
    bool nonZero = false;
    for (int i = 0; i < 6; ++i) {
        if (v[i] > 255)
            return false;
        out6[i] = static_cast<std::uint8_t>(v[i]);
        nonZero = nonZero || v[i] != 0;
    }
    return nonZero;
}

// The user block of a slot of the boot disk's users file, read through the user store; false when the
// slot lies past the user limit or holds no block.
bool readUserBlock(CZXPFDE_Driver& context, std::uint32_t slot, std::uint8_t* block512)
{
    ZxpFdeDisk* boot = FindBootDisk(context);
    // The limit is tested before the slot is cast to a signed number, so a stray 0xFFFFFFFF is
    // turned away here and does not reach ReadUserSlot as -1.
    if (boot == nullptr || slot >= GetUserLimit(context))
        return false;
    return ReadUserSlot(context, *boot, static_cast<std::int32_t>(slot), block512) == 0 && IsUserBlock(block512);
}

// Reports the user of a recovery logon from the handover copy. The copy gives the slot and the
// uses left; name, identity and companion slot come from that slot's block in the boot disk's
// users file.
std::uint32_t queryLastLogonUser(CZXPFDE_Driver& context, RequestRecord& record)
{
    if (!NT_SUCCESS(EnsureHandoverCopy(context)) || zxp::loadLe32(context.handoverCopy) != handover::kMagic)
        return kResultNoHandover;
    const std::uint8_t* copy = context.handoverCopy;
    // Only a recovery logon names a user here: an ordinary, machine or machine-administrator logon
    // leaves bit 0 clear, and the slot at 955 is then no recovery's.
    if ((zxp::loadLe32(copy + handover::kLoginFlags) & handover::kLoginRecoveryPending) == 0)
        return kResultWrongUser;
    const std::uint32_t index = zxp::loadLe32(copy + handover::kRecoverySlot);
    SecureBuffer user(512);
    if (!readUserBlock(context, index, user.data()))
        return kResultUserNotFound;
    record.put(524, user.data() + userblock::kName, 20);
    record.put(544, user.data() + userblock::kIdentity, 16);
    record.setU32(576, index);
    const std::uint8_t companion = user.data()[userblock::kCompanionSlot];
    record.setU32(580, companion);
    SecureBuffer companionBlock(512);
    // The companion is optional. Its slot number is reported at 580 in either case, while its
    // identity at 560 is filled in only when that slot holds a user block.
    if (readUserBlock(context, companion, companionBlock.data()))
        record.put(560, companionBlock.data() + userblock::kIdentity, 16);
    record.setU32(584, zxp::loadLe32(copy + handover::kUsesLeft));
    return kResultSuccess;
}

// Serves query 3 and the end of query 9. The id is logged before the magic is tested, with 0
// standing in for a missing block, so the log has a line even when the query fails.
std::uint32_t queryLegacyId(CZXPFDE_Driver& context, RequestRecord& record)
{
    const std::uint8_t* block = blockOf(context);
    const std::uint32_t legacy = block != nullptr ? zxp::loadLe32(block + sdb::kLegacyId) : 0;
    ZxpFdeLog("Legacy workstation id: %08X\n", legacy);
    if (!hasMagic(block))
        return kResultSystemDataMissing;
    record.setU32(524, legacy);
    return kResultSuccess;
}

std::atomic<std::uint32_t> g_conversionThreadsStarted{0};

} // namespace

// Hands out a reference, so a caller can raise the count as well as read it; query 5 of
// HandleQuerySystem reports it.
std::atomic<std::uint32_t>& ConversionThreadStartCount()
{
    return g_conversionThreadsStarted;
}

// An empty path brings back the default, `/sys/class/net`.
void SetNetworkAdapterRoot(const std::filesystem::path& root)
{
    std::lock_guard<std::mutex> lock(g_networkRootLock);
    g_networkRoot = root;
}

// `destination6` is written only on success. createFreshBlock and HandleGetSystemInfo depend on
// this: they zero the field first, ignore the status and so report zeros when there is no address.
NTSTATUS GetNetworkAddress(std::uint8_t* destination6)
{
    std::filesystem::path root;
    {
        std::lock_guard<std::mutex> lock(g_networkRootLock);
        root = g_networkRoot.empty() ? std::filesystem::path("/sys/class/net") : g_networkRoot;
    }
    std::error_code ec;
    std::vector<std::filesystem::path> adapters;
    // With the error code, a root that cannot be opened gives an empty loop instead of an
    // exception, and the function ends in STATUS_OBJECT_NAME_NOT_FOUND.
    for (const auto& entry : std::filesystem::directory_iterator(root, ec))
        adapters.push_back(entry.path());
    // The first adapter the system lists: by interface index, then by name.
    std::sort(adapters.begin(), adapters.end(), [](const auto& a, const auto& b) {
        // Compared as numbers, so index 9 comes before 10. An adapter without a readable `ifindex`
        // counts as 0 and sorts to the front.
        const long ia = std::atol(readText(a / "ifindex").c_str());
        const long ib = std::atol(readText(b / "ifindex").c_str());
        return ia != ib ? ia < ib : a.filename() < b.filename();
    });
    for (const auto& adapter : adapters) {
        if (adapter.filename() == "lo")
            continue;
        std::uint8_t address[6];
        // An adapter whose address is missing, malformed or all zero is passed over and the next
        // one is tried.
        if (parseMac(readText(adapter / "address"), address)) {
            std::memcpy(destination6, address, 6);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Renews the check word itself, so callers may change the block and call this directly.
// STATUS_OBJECT_NAME_NOT_FOUND covers a missing boot disk too; HandleUpdateSystemData gives that
// status an answer of its own.
NTSTATUS WriteSystemDataToBootDisk(CZXPFDE_Driver& context)
{
    std::uint8_t* block = blockOf(context);
    if (block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    disk::ZxpBlockCrc32(block);
    ZxpFdeDisk* boot = nullptr;
    const std::int64_t sector = bootSystemDataSector(context, &boot);
    if (sector < 0)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    return WriteSectors(*boot, static_cast<std::uint64_t>(sector), 1, block, 0);
}

// `alsoFile` matters only when the block lives on the boot disk: it then refreshes the file if
// that is already open, and does not open it for the purpose. Without the loader's file system the
// file is the block's home and is written whatever `alsoFile` says.
NTSTATUS WriteSystemDataBlock(CZXPFDE_Driver& context, bool alsoFile)
{
    std::uint8_t* block = blockOf(context);
    if (block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    disk::ZxpBlockCrc32(block);
    if (context.loaderFsPresent) {
        const NTSTATUS status = WriteSystemDataToBootDisk(context);
        if (!NT_SUCCESS(status)) {
            ZxpFdeLog("Failed to write system data block status = %08lX\n", static_cast<unsigned long>(status));
            return status;
        }
        // The status of this write is dropped on purpose: with `loaderFsPresent` set, loading
        // reads the sector and not the file.
        if (alsoFile && context.systemDataFile.isOpen())
            context.systemDataFile.Write(block, 0, kBlockSize); // the file is only a leftover copy now
        return STATUS_SUCCESS;
    }
    if (!context.systemDataFile.isOpen()) {
        const NTSTATUS open =
            context.systemDataFile.Open(kSystemDataFilePath, GENERIC_READ | GENERIC_WRITE, FILE_OPEN_IF);
        if (!NT_SUCCESS(open))
            return open;
    }
    NTSTATUS status = context.systemDataFile.Write(block, 0, kBlockSize);
    // The flush counts towards the result, so success on this path means that both the write and
    // the flush went through.
    if (NT_SUCCESS(status))
        status = context.systemDataFile.Flush();
    if (!NT_SUCCESS(status))
        ZxpFdeLog("Failed to write system data block status = %08lX\n", static_cast<unsigned long>(status));
    return status;
}

// STATUS_SUCCESS does not by itself mean that a block is there: on the boot-disk path it is
// returned even when the sector cannot be found or read. `systemDataLoaded` tells the two apart.
NTSTATUS LoadSystemDataBlock(CZXPFDE_Driver& context)
{
    std::uint8_t* block = blockOf(context);
    if (block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (context.loaderFsPresent) {
        ZxpFdeLog("SystemStatusBlock in daisy file\n");
        ZxpFdeDisk* boot = nullptr;
        const std::int64_t sector = bootSystemDataSector(context, &boot);
        if (sector >= 0 && NT_SUCCESS(ReadSectors(*boot, static_cast<std::uint64_t>(sector), 1, block, 0, 0))) {
            context.systemDataLoaded = true;
            checkWord(block);
            if (zxp::loadLe32(block + sdb::kLegacyId) != 0)
                mapLegacyId(block);
        }
        return STATUS_SUCCESS;
    }
    if (context.systemDataFile.isOpen()) {
        std::uint32_t got = 0;
        const NTSTATUS status = context.systemDataFile.Read(block, 0, kBlockSize, &got);
        ZxpFdeLog("FileSystemStatusBlock already open, read status = %08X\n", static_cast<unsigned>(status));
        // A short read must not pass for a loaded block, so the byte count is tested along with
        // the status.
        if (NT_SUCCESS(status) && got == kBlockSize)
            context.systemDataLoaded = true;
        return status;
    }
    ZxpFdeLog("FileSystemStatusBlock not already open\n");
    std::uint64_t disposition = 0;
    NTSTATUS status =
        context.systemDataFile.Open(kSystemDataFilePath, GENERIC_READ | GENERIC_WRITE, FILE_OPEN_IF, &disposition);
    ZxpFdeLog("FileSystemStatusBlock.Open status = %08lX, Disposition = %08lX\n", static_cast<unsigned long>(status),
              static_cast<unsigned long>(disposition));
    if (!NT_SUCCESS(status))
        return status;
    // Cleared first, so that a short read leaves zeros after the bytes it got and not remains of
    // an earlier block.
    std::memset(block, 0, kBlockSize);
    std::uint32_t got = 0;
    status = context.systemDataFile.Read(block, 0, kBlockSize, &got);
    // FILE_CREATED means that the open has just made the file. There is nothing to check or keep
    // then, and control goes straight to the fresh block.
    if (disposition != FILE_CREATED) {
        if (NT_SUCCESS(status) && got == kBlockSize && hasMagic(block)) {
            checkWord(block);
            if (zxp::loadLe32(block + sdb::kLegacyId) != 0)
                mapLegacyId(block);
            context.systemDataLoaded = true;
            return STATUS_SUCCESS;
        }
        ZxpFdeLog("FileSystemStatusBlock corrupt\n");
        // A file that yielded no bytes has nothing worth recovering, so it is closed and filled
        // again under its own name; anything longer is first moved aside.
        if (got != 0)
            keepCorruptFileAside(context);
        else
            context.systemDataFile.Close();
        // Both branches above closed the file. After a successful rename this open creates a new
        // one, and the write in createFreshBlock then finds it already open.
        status = context.systemDataFile.Open(kSystemDataFilePath, GENERIC_READ | GENERIC_WRITE, FILE_OPEN_IF);
        if (!NT_SUCCESS(status))
            return status;
    }
    return createFreshBlock(context, block);
}

// Draws new random values at each call, so it belongs to blocks whose version 1.5 flag is still
// clear; HandleInitSystemData tests that flag first. The result stays in memory until the caller
// writes the block.
void FillSystemDataV15(CZXPFDE_Driver& context)
{
    std::uint8_t* block = blockOf(context);
    if (block == nullptr)
        return;
    block[sdb::kV15Zero] = 0;
    FillRandom(block + sdb::kV15Random32, 32);
    FillRandom(block + sdb::kV15Random8, 8);
    addSystemFlags(block, sdb::kFlagVersion15);
}

// Turns machine logon off, resets its counter and wipes the machine secret, in memory alone; the
// caller has to write the block to make this last.
void ClearMachineLogon(CZXPFDE_Driver& context)
{
    std::uint8_t* block = blockOf(context);
    if (block == nullptr)
        return;
    block[sdb::kMachineLogonEnabled] = 0;
    block[sdb::kMachineLogonCount] = 0;
    secureWipe(block + sdb::kMachineSecret, sdb::kMachineSecretSize);
}

namespace {

// Reads DeploymentCompanyUID into the block; false when there is no such value.
bool copyDeploymentCompanyUid(std::uint8_t* block)
{
    RegistryParameterStore store(kCentralCtrlKey);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (!NT_SUCCESS(store.queryValue(u"DeploymentCompanyUID", type, data)))
        return false;
    // Padding also makes a short value readable to the end of the loop below, which looks at every
    // second byte.
    data.resize(std::max<std::size_t>(data.size(), 512), 0); // what follows the text in the buffer is zero
    // Keeps the low byte of each two-byte character: the bytes 41 00 42 00 become 41 42.
    for (std::size_t i = 0; i < sdb::kDeploymentCompanyIdSize; ++i)
        block[sdb::kDeploymentCompanyId + i] = data[2 * i];
    return true;
}

} // namespace

// The deployment flag is set before the value is looked up. When there is no value the flag stays
// set in memory, but this call does not write the block; the company id's own flag is set only
// once the id has been copied.
NTSTATUS StoreDeploymentCompanyUid(CZXPFDE_Driver& context)
{
    std::uint8_t* block = blockOf(context);
    if (block == nullptr)
        return STATUS_UNSUCCESSFUL;
    addSystemFlags(block, sdb::kFlagDeployment);
    if (!copyDeploymentCompanyUid(block))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    addSystemFlags(block, sdb::kFlagDeploymentCompanyId);
    return WriteSystemDataBlock(context, true);
}

// Finishes a block once. Each field is filled only while its flag is clear, so values already
// present survive; `kFlagCompleted` is then set and makes a later call answer kResultRefused.
std::uint32_t HandleInitSystemData(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    std::uint8_t* block = blockOf(context);
    if (!hasMagic(block))
        return kResultSystemDataMissing;
    // Version 1.2 gives 0x0102 and is turned away; 1.3 is the oldest accepted.
    if (version(block) < 0x0103) {
        ZxpFdeLog("System block has old version number : %d.%d (%08X)\n", block[sdb::kVersionMajor],
                  block[sdb::kVersionMinor], version(block));
        return kResultSystemDataMissing;
    }
    const std::uint32_t flags = systemFlagsOf(block);
    const std::uint32_t legacy = zxp::loadLe32(block + sdb::kLegacyId);
    // A GUID flag alone does not prove that the block was finished, because mapLegacyId sets it at
    // load. It counts as finished only when there is no legacy id to explain it.
    if ((flags & sdb::kFlagCompleted) != 0 || ((flags & sdb::kFlagSystemGuid) != 0 && legacy == 0))
        return kResultRefused;
    // Changes go to a copy first, so that a failed write leaves the block in memory as it was.
    std::uint8_t saved[kBlockSize];
    std::memcpy(saved, block, kBlockSize);
    bool changed = false;
    if ((record.u8(520) & 1) != 0) {
        addSystemFlags(block, sdb::kFlagDeployment);
        changed = true;
    }
    // The copy stands last in the condition, so the registry is read only for a deployment that
    // still lacks its id. A missing value is no error: the flag stays clear and the rest goes on.
    if ((systemFlagsOf(block) & sdb::kFlagDeployment) != 0 &&
        (systemFlagsOf(block) & sdb::kFlagDeploymentCompanyId) == 0 && copyDeploymentCompanyUid(block)) {
        addSystemFlags(block, sdb::kFlagDeploymentCompanyId);
        changed = true;
    }
    // Gathers the outcome of the draws for the buffer secret and the GUID. A flag may be set after
    // a failed draw, because the failure path below puts the saved block back, flags included.
    bool randomOk = true;
    if ((systemFlagsOf(block) & sdb::kFlagBufferSecret) == 0) {
        randomOk = randomOk && FillRandom(block + sdb::kBufferSecret, sdb::kBufferSecretSize);
        addSystemFlags(block, sdb::kFlagBufferSecret);
        changed = true;
    }
    // With a legacy id present no GUID is drawn, since the GUID field then carries that id from
    // the load.
    if (legacy == 0 && (systemFlagsOf(block) & sdb::kFlagSystemGuid) == 0) {
        randomOk = randomOk && newGuid(block + sdb::kSystemGuid);
        addSystemFlags(block, sdb::kFlagSystemGuid);
        changed = true;
    }
    if ((systemFlagsOf(block) & sdb::kFlagVersion15) == 0) {
        FillSystemDataV15(context);
        changed = true;
    }
    std::uint32_t result = kResultSuccess;
    if (!randomOk) {
        result = kResultIoFailed;
    } else if (changed) {
        addSystemFlags(block, sdb::kFlagCompleted);
        if (!NT_SUCCESS(WriteSystemDataBlock(context, true)))
            result = kResultIoFailed;
    }
    if (result != kResultSuccess)
        std::memcpy(block, saved, kBlockSize);
    // The copy holds the block's secrets, so it is wiped on success and failure alike.
    secureWipe(saved, sizeof saved);
    return result;
}

// Byte 520 is stored as the machine logon setting, a nonzero 521 counts one logon and a nonzero
// 522 resets the counter. The block goes to the boot disk's sector and not to the file.
std::uint32_t HandleUpdateSystemData(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    ZxpFdeDisk* boot = FindBootDisk(context);
    if (boot == nullptr)
        return kResultNoBootDisk;
    std::uint8_t* block = blockOf(context);
    if (!hasMagic(block))
        return kResultSystemDataMissing;
    block[sdb::kMachineLogonEnabled] = record.u8(520);
    // The counter stops at 255; one more step would wrap the byte to 0 and look like a reset.
    if (record.u8(521) != 0 && block[sdb::kMachineLogonCount] != 255)
        ++block[sdb::kMachineLogonCount];
    // Comes after the increment, so a request with both bytes set ends at 0.
    if (record.u8(522) != 0)
        block[sdb::kMachineLogonCount] = 0;
    const NTSTATUS status = WriteSystemDataToBootDisk(context);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND)
        return kResultNoStatusBlock;
    return NT_SUCCESS(status) ? kResultSuccess : kResultIoFailed;
}

// Works only while the file is the block's home; with the block on the boot disk the request is
// not supported.
std::uint32_t HandleRemoveSystemData(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord&)
{
    if (context.loaderFsPresent)
        return kResultNotSupported;
    context.systemDataFile.Close();
    const auto host = kernelPathToHost(kSystemDataFilePath);
    std::error_code ec;
    // `remove` answers false without an error when the file was not there, and that counts as
    // removed. Only a real error, or a path with no host equivalent, fails.
    if (!host || (!std::filesystem::remove(*host, ec) && ec))
        return kResultIoFailed;
    // Wiped after the file is gone, so a failed removal leaves the block in memory.
    if (std::uint8_t* block = blockOf(context))
        secureWipe(block, kBlockSize);
    context.systemDataLoaded = false;
    context.passiveMode = true;
    return kResultSuccess;
}

// When a legacy id is stored, the request must repeat it at 524, and the value at 520 replaces it:
// with 0x1234 stored, 524 = 0x1234 and 520 = 0 clear it. When none is stored both fields are
// ignored. Either way an accepted request draws a new GUID.
std::uint32_t HandleSetWorkstationId(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    std::uint8_t* block = blockOf(context);
    if (!hasMagic(block))
        return kResultSystemDataMissing;
    std::uint8_t saved[kBlockSize];
    std::memcpy(saved, block, kBlockSize);
    const std::uint32_t legacy = zxp::loadLe32(block + sdb::kLegacyId);
    std::uint32_t result = kResultSuccess;
    if (legacy != 0) {
        if (legacy != record.u32(524))
            result = kResultRefused;
        else
            zxp::storeLe32(block + sdb::kLegacyId, record.u32(520));
    }
    if (result == kResultSuccess) {
        if (!newGuid(block + sdb::kSystemGuid))
            result = kResultIoFailed;
        // Set even after a failed draw; the restore below undoes it together with the other
        // changes.
        addSystemFlags(block, sdb::kFlagSystemGuid);
        if (result == kResultSuccess && !NT_SUCCESS(WriteSystemDataBlock(context, false)))
            result = kResultIoFailed;
    }
    if (result != kResultSuccess)
        std::memcpy(block, saved, kBlockSize);
    secureWipe(saved, sizeof saved);
    return result;
}

// The query number is at 520 and each query has its own layout of the answer. `block` may be null
// here, so the cases that use it test it themselves.
std::uint32_t HandleQuerySystem(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    const std::uint8_t* block = blockOf(context);
    switch (record.u32(520)) {
    case 1:
        return queryLastLogonUser(context, record);
    case 2: {
        ZxpFdeDisk* boot = FindBootDisk(context);
        if (boot == nullptr)
            return kResultNoBootDisk;
        // The fields are packed without alignment: the drive letter at 524, the disk number from
        // 525 and the loader byte at 529. Without a volume the letter is left unwritten; volume
        // index 2 gives 'C'.
        record.setU32(525, boot->diskNumber);
        record.setU8(529, boot->loaderPresent);
        if (const std::shared_ptr<ZxpFdeVolume> volume = FirstVolume(*boot))
            record.setU8(524, static_cast<std::uint8_t>('A' + volume->index));
        return kResultSuccess;
    }
    case 3:
        return queryLegacyId(context, record);
    case 4: {
        ZxpFdeDisk* boot = FindBootDisk(context);
        if (boot == nullptr)
            return kResultNoBootDisk;
        if (boot->loaderPresent == 0)
            return kResultNoLoader;
        // The high byte goes first: a loader version of 0x0512 is reported as 0x05 and 0x12.
        record.setU8(540, static_cast<std::uint8_t>(boot->loaderVersion >> 8));
        record.setU8(541, static_cast<std::uint8_t>(boot->loaderVersion));
        return kResultSuccess;
    }
    case 5:
        record.setU32(524, ConversionThreadStartCount().load());
        return kResultSuccess;
    case 6: {
        const bool copy =
            NT_SUCCESS(EnsureHandoverCopy(context)) && zxp::loadLe32(context.handoverCopy) == handover::kMagic;
        std::uint32_t result = kResultSuccess;
        if (copy) {
            const std::uint8_t* h = context.handoverCopy;
            record.setU32(524, zxp::loadLe32(h + handover::kLoginFlags));
            record.setU32(528, zxp::loadLe32(h + handover::kRecoverySlot));
            record.setU32(532, zxp::loadLe32(h + handover::kUsesLeft));
            record.setU8(540, h[handover::kUserSlot]);
            const std::uint32_t flags = zxp::loadLe32(h + handover::kFlags);
            record.setU32(550, flags);
            record.setU8(554, h[handover::kByte414]);
            // The digest opens the signed-in user's block: only the private device hands it out.
            if ((flags & handover::kFlagDigestPresent) != 0 && record.privateDevice())
                record.put(566, h + handover::kPasswordDigest, 20);
            else
                record.zero(566, 20);
        } else {
            // Clears 524 to 613, which covers every field of the other branch. It has to come
            // before the two writes below, because 536 and 541 lie in this range and are filled
            // with or without a handover.
            record.zero(524, 90);
            result = kResultNoHandover;
        }
        record.setU32(536, block != nullptr ? zxp::loadLe32(block + sdb::kLegacyId) : 0);
        record.setU8(541, block != nullptr ? block[sdb::kMachineLogonCount] : 0);
        return result;
    }
    case 7:
        record.setU32(524, GetUserLimit(context));
        return kResultSuccess;
    case 8:
        // The buffer secret is handed out through the private device alone, the same rule as for
        // the password digest in query 6.
        if (!record.privateDevice())
            return kResultRefused;
        record.setU32(524, sdb::kBufferSecretSize);
        if (block != nullptr)
            record.put(550, block + sdb::kBufferSecret, sdb::kBufferSecretSize);
        return kResultSuccess;
    case 9: {
        if (!context.systemDataLoaded || block == nullptr) {
            ZxpFdeLog("ERROR: System data block is not valid\n");
            return kResultSystemDataInvalid;
        }
        const std::uint8_t* g = block + sdb::kSystemGuid;
        if ((systemFlagsOf(block) & sdb::kFlagSystemGuid) != 0) {
            ZxpFdeLog("ZXPFDE_SYSTEMDATA_FLAG_HASSYSGUID Set\n");
            record.put(550, g, 16);
        } else {
            ZxpFdeLog("ZXPFDE_SYSTEMDATA_FLAG_HASSYSGUID Not Set\n");
            record.zero(550, 16);
        }
        // Logged even when the flag is clear. The first three fields are read as little-endian
        // numbers and the last eight bytes are printed in stored order, the usual text form of a
        // GUID.
        ZxpFdeLog("ZXPFDE_SYSTEMDATA_FLAG_HASSYSGUID: {%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}\n",
                  static_cast<unsigned long>(zxp::loadLe32(g)), zxp::loadLe16(g + 4), zxp::loadLe16(g + 6), g[8], g[9],
                  g[10], g[11], g[12], g[13], g[14], g[15]);
        // The final answer is the legacy query's: a block without the magic gives
        // kResultSystemDataMissing although the GUID field has been filled.
        return queryLegacyId(context, record);
    }
    case 10:
        record.setU32(524, CountProtectedPartitions(context));
        return kResultSuccess;
    case 11: {
        // The partition the machine starts from: the EFI system partition the boot-disk
        // information names on a served disk; without one, the boot disk and no partition.
        ZxpFdeDisk* boot = FindBootDisk(context);
        std::uint32_t systemDisk = boot != nullptr ? boot->diskNumber : 0xFFFFFFFFu;
        std::uint32_t systemPartition = 0xFFFFFFFFu;
        std::uint32_t slot = 0, index = 0;
        if (context.bootDiskInformationValid && FindEfiSystemPartition(context, slot, index)) {
            // The slot may be empty, in which case the boot disk and "no partition" set above
            // remain the answer.
            if (ZxpFdeDisk* esp = context.disks[slot].load()) {
                systemDisk = esp->diskNumber;
                // The index counts from 0 and the reported partition number from 1, so index 0 is
                // reported as 1.
                systemPartition = index + 1;
            }
        }
        record.setU32(524, systemDisk);
        record.setU32(528, systemPartition);
        record.setU32(532, static_cast<std::uint32_t>(context.systemRootDiskNumber.load()));
        record.setU32(536, 0xFFFFFFFFu);
        return kResultSuccess;
    }
    default:
        return kResultNotSupported;
    }
}

std::uint32_t HandleGetSystemInfo(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    ZxpFdeDisk* boot = FindBootDisk(context);
    if (boot == nullptr)
        return kResultNoBootDisk;
    record.setU32(0, 1074);
    record.setU32(8, 0);
    utsname name{};
    unsigned major = 0, minor = 0, build = 0;
    // A release such as `6.8.0-45-generic` gives 6, 8 and 0. Parts that are missing or do not
    // parse keep their initial 0.
    if (::uname(&name) == 0)
        std::sscanf(name.release, "%u.%u.%u", &major, &minor, &build);
    record.setU32(16, major);
    record.setU32(20, minor);
    record.setU32(24, build);
    const std::uint8_t* block = blockOf(context);
    if (hasMagic(block))
        record.setU32(40, zxp::loadLe32(block + sdb::kLegacyId));
    std::uint8_t address[6] = {};
    GetNetworkAddress(address);
    record.put(504, address, 6);
    record.zero(510, 12);
    std::uint8_t sector[512] = {};
    std::int64_t at = 0;
    // With a loader installed the original boot record is looked up as `oldmbr`; without one it is
    // still in sector 0, the initial value of `at`. If the lookup fails nothing is read and the
    // record receives 512 zeros.
    if (boot->loaderPresent != 0)
        at = LocateDiskFile(*boot, "oldmbr", kFixedSectorOldMbr);
    if (at >= 0)
        ReadSectors(*boot, static_cast<std::uint64_t>(at), 1, sector, 0, 0);
    record.put(554, sector, sizeof sector);
    return kResultSuccess;
}

// Finds the extended BIOS data area through the BIOS data area at 0x400, whose word at offset 0x0E
// is the segment. Segment 0x9FC0 gives address 0x9FC00, and a first byte of 1 there means 1024
// bytes. When low memory cannot be reached the answer is still success, with the record left as it
// came.
std::uint32_t HandleGetEbda(CZXPFDE_Driver&, const ControlPeer&, RequestRecord& record)
{
    PhysicalMemory* memory = ZxpFdeState().lowMemory;
    if (memory == nullptr)
        return kResultSuccess;
    std::uint16_t segment = 0;
    {
        auto bios = memory->map(0x400, 255);
        if (!bios)
            return kResultSuccess;
        segment = zxp::loadLe16(bios->data() + 0x0E);
    }
    record.setU64(524, static_cast<std::uint64_t>(segment) * 16);
    record.setU32(532, 0);
    // Segment 0 means that there is no such area, so nothing is mapped and the size stays 0.
    if (segment != 0) {
        auto area = memory->map(static_cast<std::uint64_t>(segment) * 16, 16);
        if (area)
            record.setU32(532, static_cast<std::uint32_t>(area->data()[0]) * 1024);
    }
    return kResultSuccess;
}

// Fails when no adapter has a usable address, whereas HandleGetSystemInfo reports six zero bytes
// in that case.
std::uint32_t HandleGetNetServiceName(CZXPFDE_Driver&, const ControlPeer&, RequestRecord& record)
{
    std::uint8_t address[6] = {};
    if (!NT_SUCCESS(GetNetworkAddress(address)))
        return kResultIoFailed;
    record.put(520, address, 6);
    return kResultSuccess;
}

} // namespace zxp::fde
