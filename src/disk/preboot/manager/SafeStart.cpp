/*
 * Undoes the manager's changes to the boot path for a trial start: the saved first sector goes
 * back to sector 0 and the boot files set aside return to their usual paths. StartSafeStart runs
 * both restores, then marks the hand-over block and writes the boot-log entries; SafeStartScreen
 * runs the sector restore again, counts down and starts the system. Each file goes through
 * restoreBootFile, which has writeCopy build a full copy under a temporary name before the target
 * is touched. Both entry points drop the restore results, so a failed restore does not stop the
 * start.
 */
#include "disk/preboot/manager/SafeStart.h"

#include "disk/preboot/core/Format.h"
#include "disk/preboot/core/Handover.h"
#include "disk/preboot/manager/Manager.h"
#include "disk/preboot/manager/Screen.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/HandoverBlock.h"
#include "formats/disk/Zxpfs.h"

namespace zxp::boot {

namespace {

// The temporary lies in the target's folder, because the last step is a rename that takes a bare
// name (targetName) and not a path.
struct BootFilePair
{
    const char16_t* target;
    const char16_t* backup;
    const char16_t* temporary;
    const char16_t* targetName;
};

constexpr BootFilePair kBootFiles[2] = {
    {kFallbackLoaderPath, kMovedFallbackPath, u"\\EFI\\Boot\\_zxpnew.efi", u"bootx64.efi"},
    {kBootManagerPath, kMovedBootManagerPath, u"\\EFI\\Microsoft\\Boot\\_zxpnew.efi", u"bootmgfw.efi"},
};

Status writeCopy(Firmware& firmware, const BootFilePair& pair, std::uint64_t size)
{
    // An empty backup must not replace a working loader, and the ceiling of 2 GiB keeps a corrupt
    // size from reaching the allocator.
    if (size == 0 || size > (1ull << 31))
        return kVolumeCorrupted;
    void* data = firmware.AllocatePool(static_cast<std::size_t>(size));
    if (data == nullptr)
        return kOutOfResources;
    // Goes in as the buffer's capacity and comes back as the bytes read; a short read fails below,
    // before anything is written.
    std::size_t read = static_cast<std::size_t>(size);
    Status status = firmware.ReadBootFile(pair.backup, data, &read);
    if (!IsError(status) && read != size)
        status = kDeviceError;
    if (!IsError(status)) {
        // A temporary file left by an earlier start that stopped half-way would be appended to.
        const Status gone = firmware.DeleteBootFile(pair.temporary);
        // Not found is the state wanted here, so it counts as success; any other failure stops the
        // copy.
        status = gone == kNotFound ? kSuccess : gone;
    }
    if (!IsError(status))
        status = firmware.AppendBootFile(pair.temporary, data, read);
    firmware.FreePool(data);
    // The size is read back from the volume, so an append that stored fewer bytes than asked is
    // caught while the target still exists.
    std::uint64_t written = 0;
    if (!IsError(status))
        status = firmware.BootFileSize(pair.temporary, &written);
    if (!IsError(status) && written != size)
        status = kDeviceError;
    return status;
}

Status restoreBootFile(Firmware& firmware, const BootFilePair& pair)
{
    std::uint64_t size = 0;
    // Without a backup nothing has been touched yet, and the file now at the target stays
    // bootable.
    if (Status status = firmware.BootFileSize(pair.backup, &size); IsError(status)) {
        TraceF(firmware, "No backup to restore a boot file from; the loader stays\n");
        return status;
    }
    Status status = writeCopy(firmware, pair, size);
    // The target is deleted only after writeCopy has confirmed the full length; a target that is
    // already missing is no error.
    if (!IsError(status)) {
        const Status gone = firmware.DeleteBootFile(pair.target);
        status = gone == kNotFound ? kSuccess : gone;
    }
    if (!IsError(status))
        status = firmware.RenameBootFile(pair.temporary, pair.targetName);
    if (IsError(status)) {
        (void)firmware.DeleteBootFile(pair.temporary);
        TraceF(firmware, "Failed to restore a boot file : %llx\n", static_cast<unsigned long long>(status));
    }
    return status;
}

void printCentred(Firmware& firmware, std::uint32_t row, const char16_t* text)
{
    std::uint32_t length = 0;
    while (text[length] != 0 && length < kScreenColumns)
        ++length;
    // A text of 30 characters starts at column (80 - 30) / 2 = 25; one of 80 or more starts at
    // column 0.
    PrintAt(firmware, (kScreenColumns - length) / 2, row, kAttrScreen, text);
}

} // namespace

Status RestoreSavedMbr(Firmware& firmware, ManagerState* state)
{
    TraceF(firmware, "Restoring original MBR to system\n");
    const DiskRecord* disk = SystemDisk(state);
    if (disk == nullptr)
        return kNotFound;
    if (state->safeStart)
        (void)WriteBootLogEntry(firmware, *disk, 0, 0, nullptr, 0);
    // The buffer, the transfers and the signature offsets below assume 512-byte sectors, so other
    // disks are turned away before any read or write.
    if (disk->blockSize != 512)
        return kUnsupported;
    const disk::ZxpfsLocation at = disk::ZxpfsFindFile(&disk->fs, "oldmbr", -1, false, true);
    std::uint8_t sector[512];
    Status status =
        at.status == disk::ZxpfsStatus::Ok ? firmware.ReadBlocks(disk->device, at.sector, 512, sector) : kNotFound;
    // Bytes 510 and 511 hold the boot signature 55 AA. A sector without it is reported like a
    // failed read and never reaches sector 0.
    if (!IsError(status) && (sector[510] != 0x55 || sector[511] != 0xAA))
        status = kVolumeCorrupted;
    if (IsError(status)) {
        // The log entry carries the sector that was tried, or 0 when the file was not found at
        // all.
        const std::uint64_t source = at.status == disk::ZxpfsStatus::Ok ? at.sector : 0;
        TraceF(firmware, "No usable MBR at %lld; sector 0 left as it is\n", static_cast<long long>(source));
        (void)WriteBootLogEntry(firmware, *disk, kLogSavedMbrUnusable[0], kLogSavedMbrUnusable[1], &source,
                                sizeof source);
        return status;
    }
    TraceF(firmware, "Restoring from %lld\n", static_cast<long long>(at.sector));
    status = firmware.WriteBlocks(disk->device, 0, 512, sector);
    disk::wipeBytes(sector, sizeof sector);
    return status;
}

Status RestoreBootFiles(Firmware& firmware, const char16_t* ownPath)
{
    Status status = kSuccess;
    for (const BootFilePair& pair : kBootFiles)
        status = restoreBootFile(firmware, pair);
    if (ownPath == nullptr || ownPath[0] == 0)
        return status;
    // The loader a firmware boot entry names, in a folder of its own: its backup and the
    // temporary copy lie beside it.
    std::size_t length = 0, folder = 0;
    // Leaves folder just past the last backslash: for \EFI\abc\x.efi it is 9, so the first 9
    // characters are the folder and the rest is the name.
    for (; ownPath[length] != 0; ++length)
        if (ownPath[length] == u'\\')
            folder = length + 1;
    constexpr char16_t kTemporaryName[] = u"_zxpnew.efi";
    char16_t backup[kOwnPathLimit + 16], temporary[kOwnPathLimit + 16];
    // A path without a backslash has no folder to look in. The length limit makes the folder part
    // fit, and the 16 extra characters hold the file name and its zero.
    if (folder == 0 || length >= kOwnPathLimit)
        return kInvalidParameter;
    std::size_t name = 0;
    while (kOwnFolderBackupName[name] != 0)
        ++name;
    disk::copyBytes(backup, ownPath, folder * sizeof(char16_t));
    disk::copyBytes(backup + folder, kOwnFolderBackupName, (name + 1) * sizeof(char16_t));
    disk::copyBytes(temporary, ownPath, folder * sizeof(char16_t));
    disk::copyBytes(temporary + folder, kTemporaryName, sizeof kTemporaryName);
    const BootFilePair own{ownPath, backup, temporary, ownPath + folder};
    const Status ownStatus = restoreBootFile(firmware, own);
    return IsError(ownStatus) ? ownStatus : status;
}

void StartSafeStart(Firmware& firmware, ManagerState* state)
{
    TraceF(firmware, "Running SafeStart\n");
    (void)RestoreSavedMbr(firmware, state);
    (void)RestoreBootFiles(firmware, state->ownPath);
    std::uint8_t* block = state->handover.block;
    // Without a hand-over block only the flag is skipped; the log entries are still written. The
    // check word is computed after the flag is set, so that it matches the changed block.
    if (block != nullptr) {
        zxp::storeLe32(block + disk::handover::kFlags,
                       zxp::loadLe32(block + disk::handover::kFlags) | disk::handover::kFlagSafeStart);
        zxp::storeLe32(block + disk::handover::kChecksum, HandoverCheckWord(block));
    }
    const DiskRecord* disk = SystemDisk(state);
    if (disk == nullptr)
        return;
    const std::uint32_t revision = firmware.FirmwareRevision();
    const std::uint64_t address = state->handover.address;
    // The order of these four bytes is the layout of log entry 9/5.
    const std::uint8_t found[4] = {state->secureBoot, state->hiiDatabase, state->textInputEx, state->fallbackPath};
    (void)WriteBootLogEntry(firmware, *disk, 8, 1, nullptr, 0);
    (void)WriteBootLogEntry(firmware, *disk, 9, 1, &revision, sizeof revision);
    (void)WriteBootLogEntry(firmware, *disk, 9, 2, &address, sizeof address);
    (void)WriteBootLogEntry(firmware, *disk, 9, 5, found, sizeof found);
}

void SafeStartScreen(Firmware& firmware, ManagerState* state)
{
    (void)RestoreSavedMbr(firmware, state);
    // A one-time boot choice left by the installation must not take this start elsewhere.
    (void)firmware.SetVariable(u"BootNext", kGlobalVariableGuid, 7, 0, nullptr);
    DrawTitleBar(firmware, state);
    DrawBox(firmware, 0, 7, kScreenColumns, kScreenRows - 7, false, u' ', kAttrScreen);
    // Row 7 is the top edge of the box, so this title sits in the frame line itself.
    printCentred(firmware, 7, state->texts.Text(25));
    for (std::uint32_t i = 0; i < 3; ++i)
        PrintAt(firmware, 2, 11 + i, kAttrScreen, state->texts.Text(26 + i));
    printCentred(firmware, 20, state->texts.Text(16));
    // Reads once at each count from 60 down to 0; any key ends the loop early.
    for (int count = 60;; --count) {
        FillRect(firmware, 38, 22, 4, 1, u' ', kAttrScreen);
        char shown[8];
        const std::size_t n = Format(shown, sizeof shown, "(%d)", count);
        // Centres on column 40: "(60)" starts at 38 and "(9)" at 39. The four cells cleared before
        // cover both widths, so no old digit stays.
        PrintAsciiAt(firmware, static_cast<std::uint32_t>(40 - n / 2), 22, kAttrScreen, shown);
        InputKey key;
        if (!IsError(firmware.ReadKeyWithin(1000, &key)) || count == 0)
            break;
    }
    (void)BootSystem(firmware, state);
}

} // namespace zxp::boot
