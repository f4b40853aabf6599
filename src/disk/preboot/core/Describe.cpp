/*
 * Produces a text report of the disks and the boot volume as the pre-boot code sees them, handing
 * it to a sink one line at a time. DescribeBootEnvironment walks the database and prints each disk
 * with its partitions; where a loader's file system is mounted it adds the files, status block,
 * users, boot log and keyboard maps. The configuration, language file and loader.dat follow once
 * at the end. The describe functions share one Out, so lines appear in call order, and a failed
 * read costs a record or a section but not the rest of the report.
 */
#include "disk/preboot/core/Describe.h"

#include <cstdarg>

#include "disk/preboot/core/Configuration.h"
#include "disk/preboot/core/Format.h"
#include "disk/preboot/core/Language.h"
#include "disk/preboot/core/LoaderDat.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/PrebootFiles.h"
#include "formats/disk/StatusBlock.h"
#include "formats/disk/UserBlock.h"

namespace zxp::boot {

namespace {

// Carries the sink and its context through the describe functions. The text is formatted in a
// 256-byte buffer on the stack of `line`, so a sink must copy what it wants to keep. The format
// attribute counts the hidden `this` as argument 1, which makes the format string 2 and its values
// 3 onwards.
struct Out
{
    DescribeSink sink;
    void* context;
    void line(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        char text[256];
        va_list args;
        va_start(args, format);
        FormatV(text, sizeof text, format, args);
        va_end(args);
        sink(context, text);
    }
};

// A GUID in its usual text form, from the mixed-endian bytes on disk.
void guidText(const std::uint8_t* g, char* out)
{
    // The first three fields are little-endian numbers and the last eight bytes are printed in
    // order, so a GUID stored as 28 73 2A C1 starts with C12A7328. The text takes 36 characters
    // and a terminator; `out` must hold the 40 bytes named here.
    Format(out, 40, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", zxp::loadLe32(g), zxp::loadLe16(g + 4),
           zxp::loadLe16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

const char* kindText(StatusEntryKind kind)
{
    switch (kind) {
    case StatusEntryKind::Gpt:
        return "gpt";
    case StatusEntryKind::Mbr:
        return "mbr";
    case StatusEntryKind::WholeDisk:
        return "whole-disk";
    default:
        return "none";
    }
}

Status readSectors(Firmware& firmware, const DiskRecord& disk, std::uint64_t sector, std::uint8_t* out512)
{
    // ReadDisk takes a byte offset, so sector 2048 becomes 1048576. The block read is tried only
    // when the direct one is unsupported; another error is returned as it is rather than tried a
    // second way.
    const Status direct = firmware.ReadDisk(disk.device, sector * 512, 512, out512);
    return direct == kUnsupported ? firmware.ReadBlocks(disk.device, sector, 512, out512) : direct;
}

void describeStatus(Out& out, const DiskRecord& disk)
{
    if (!disk.statusRead) {
        out.line("  status block: unreadable");
        return;
    }
    const std::uint8_t* b = disk.status;
    // The magic has to be settled before any entry is read, because the two forms place their
    // fields differently: the total is at byte 24 of a GPT entry but at byte 8 of an MBR entry.
    if (__builtin_memcmp(b, "ZXGS", 4) == 0) {
        out.line("  status block: ZXGS mode %u flags %08X", b[disk::statblk::kGptMode], zxp::loadLe32(b + 8));
        for (std::size_t j = 0; j < disk::statblk::kGptEntryCount; ++j) {
            const std::uint8_t* e = b + disk::statblk::kGptEntries + j * disk::statblk::kGptEntrySize;
            // An entry with no total and no bits is unused. The printed number is the slot in the
            // block, so skipped entries show up as gaps in the numbering.
            if (zxp::loadLe64(e + 24) == 0 && e[40] == 0)
                continue;
            char id[40];
            guidText(e, id);
            out.line("  status %2u: %s start %llu total %llu front %llu bits %02X", static_cast<unsigned>(j), id,
                     static_cast<unsigned long long>(zxp::loadLe64(e + 16)),
                     static_cast<unsigned long long>(zxp::loadLe64(e + 24)),
                     static_cast<unsigned long long>(zxp::loadLe64(e + 32)), e[40]);
        }
    } else if (__builtin_memcmp(b, "ZXSB", 4) == 0) {
        out.line("  status block: ZXSB mode %u flags %08X", b[disk::statblk::kMbrMode], zxp::loadLe32(b + 8));
        for (std::size_t j = 0; j < disk::statblk::kMbrPrimaryEntries; ++j) {
            const std::uint8_t* e = b + disk::statblk::kMbrEntries + j * disk::statblk::kMbrEntrySize;
            // The same test for the MBR form, where the flags are a 16-bit word at byte 34.
            if (zxp::loadLe64(e + 8) == 0 && zxp::loadLe16(e + 34) == 0)
                continue;
            out.line("  status %2u: start %llu total %llu front %llu flags %04X", static_cast<unsigned>(j),
                     static_cast<unsigned long long>(zxp::loadLe64(e)),
                     static_cast<unsigned long long>(zxp::loadLe64(e + 8)),
                     static_cast<unsigned long long>(zxp::loadLe64(e + 16)), zxp::loadLe16(e + 34));
        }
    } else {
        out.line("  status block: no magic");
    }
}

// The clear part of each user block: slot, name, type, flags and the failures still allowed.
void describeUsers(Out& out, Firmware& firmware, const DiskRecord& disk)
{
    namespace ub = disk::userblock;
    const PrebootFile& users = disk.files[static_cast<int>(PrebootFileId::Users)];
    std::uint8_t block[512];
    unsigned shown = 0;
    // A file at sector 0 counts as absent. The loop is then skipped and the closing line reports 0
    // users.
    for (std::uint32_t slot = 0; users.lba != 0 && slot < users.sectors; ++slot) {
        // A slot is one sector of the file. One that cannot be read or lacks the magic is passed
        // over, so a bad sector does not hide the users behind it.
        if (IsError(readSectors(firmware, disk, users.lba + slot, block)) || zxp::loadLe32(block) != ub::kMagic)
            continue;
        char name[ub::kNameLength + 1];
        for (std::size_t i = 0; i < ub::kNameLength; ++i) {
            // The stored name need not be terminated and may hold any byte. Whatever is not
            // printable ASCII becomes "?", and the first zero byte ends the printed name.
            const std::uint8_t c = block[ub::kName + i];
            name[i] = c == 0 ? '\0' : c < 0x20 || c > 0x7E ? '?' : static_cast<char>(c);
        }
        name[ub::kNameLength] = '\0';
        out.line("  user %3u: \"%s\" type %u flags %08X attempts left %u", slot, name, zxp::loadLe32(block + ub::kType),
                 zxp::loadLe32(block + ub::kFlags), block[ub::kFailuresLeft]);
        ++shown;
    }
    out.line("  users: %u", shown);
}

void describeBootLog(Out& out, Firmware& firmware, const DiskRecord& disk)
{
    const PrebootFile& log = disk.files[static_cast<int>(PrebootFileId::BootLog)];
    std::uint8_t sector[512];
    if (log.lba == 0 || IsError(readSectors(firmware, disk, log.lba, sector))) {
        out.line("  boot log: none");
        return;
    }
    // Both the mark byte and the signature must match. Without them the records are not listed,
    // although the next slot is still shown.
    const bool marked = sector[disk::bootlog::kMark] == disk::bootlog::kMarkValue &&
                        zxp::loadLe32(sector + disk::bootlog::kSignatureOffset) == kBootLogSignature;
    const std::uint32_t next = BootLogNextSlot(zxp::loadLe32(sector + disk::bootlog::kNextSlot), log.sectors);
    out.line("  boot log: %s, next slot %u", marked ? "marked" : "unmarked", next);
    if (!marked)
        return;
    // Remembers which sector the buffer holds. A sector has 16 records of 32 bytes, so slot 37 is
    // in the third sector (37 / 16 = 2) at byte 5 * 32 = 160. The first sector is already loaded
    // and listing starts at slot 1.
    std::uint64_t loaded = log.lba;
    for (std::uint32_t slot = 1; slot < next; ++slot) {
        const std::uint64_t lba = log.lba + slot / 16;
        // Reads only when the slot moves on to another sector. A failure ends the listing, as the
        // buffer no longer holds the records wanted.
        if (lba != loaded && IsError(readSectors(firmware, disk, lba, sector)))
            return;
        loaded = lba;
        const std::uint8_t* e = sector + (slot % 16) * 32;
        // The stored year counts from 2000, so 24 prints as 2024.
        out.line("  log %3u: type %u subtype %u %04u-%02u-%02u %02u:%02u:%02u data %02X%02X%02X%02X%02X%02X%02X%02X",
                 slot, e[0], e[3], 2000u + zxp::loadLe16(e + 4), e[6], e[7], e[8], e[9], e[10], e[12], e[13], e[14],
                 e[15], e[16], e[17], e[18], e[19]);
    }
}

void describeKeyboard(Out& out, Firmware& firmware, const DiskRecord& disk)
{
    const PrebootFile& file = disk.files[static_cast<int>(PrebootFileId::Keyboard)];
    std::uint8_t sector[512];
    if (file.lba == 0 || IsError(readSectors(firmware, disk, file.lba, sector))) {
        out.line("  keyboard file: none");
        return;
    }
    if (__builtin_memcmp(sector, disk::keybd::kMagic, 4) != 0) {
        out.line("  keyboard file: no magic");
        return;
    }
    const unsigned declared = sector[disk::keybd::kCount];
    // The count comes from the file, so it is capped before it is used to step through the record
    // table; the line below shows both numbers.
    const unsigned maps =
        declared > disk::keybd::kMaxRecords ? static_cast<unsigned>(disk::keybd::kMaxRecords) : declared;
    out.line("  keyboard file: %u maps (declared %u), selected %u", maps, declared, sector[disk::keybd::kSelected]);
    // The records are read from this copy because `sector` is reused for the data of each map.
    std::uint8_t header[512];
    disk::copyBytes(header, sector, sizeof header);
    for (unsigned i = 0; i < maps; ++i) {
        const std::uint8_t* record = header + disk::keybd::kRecords + disk::keybd::kRecordSize * i;
        const std::uint16_t first = zxp::loadLe16(record + disk::keybd::kRecordFirstSector),
                            count = zxp::loadLe16(record + disk::keybd::kRecordSectors);
        // Stays "?" when the map starts beyond the file or its sector cannot be read.
        char name[67] = "?";
        if (first < file.sectors && !IsError(readSectors(firmware, disk, file.lba + first, sector))) {
            // The 66 name bytes may fill their field without a terminator, hence the 67th
            // character.
            disk::copyBytes(name, sector + 69, 66);
            name[66] = '\0';
            // Bytes from 0x80 up are replaced whether char is signed or not: they are either
            // negative and below 0x20, or above 0x7E.
            for (char* c = name; *c != '\0'; ++c)
                if (*c < 0x20 || *c > 0x7E)
                    *c = '?';
        }
        out.line("  keyboard map %u: sector %u count %u layout %08X \"%s\"", i, first, count,
                 first < file.sectors ? zxp::loadLe32(sector + 1) : 0u, name);
    }
}

void describeBootVolume(Out& out, Firmware& firmware, const RsaPublicKey* loaderKey)
{
    char16_t image[260];
    char16_t path[280];
    if (IsError(firmware.ImagePath(image, 260)) || !ConfigurationPath(image, path, 280)) {
        out.line("boot volume: no image path");
        return;
    }
    ConfigurationSettings settings;
    std::uint64_t size = 0;
    // Asked separately because ReadConfiguration returns nothing. A file that is empty or too
    // large is thus reported as present, with the default settings.
    const bool haveConfig = !IsError(firmware.BootFileSize(path, &size));
    ReadConfiguration(firmware, &settings);
    out.line("configuration: %s, debug_flags %d, special flags %u", haveConfig ? "present" : "absent",
             settings.debugFlags, settings.specialFlags);
    LanguageTexts texts;
    // The result only chooses the wording below; the menu items are printed in either case.
    const Status language = texts.Load(firmware);
    out.line("language file: %s, %u lines", IsError(language) ? "absent" : "present",
             static_cast<unsigned>(texts.LineCount()));
    for (std::size_t i = 0; i < kMenuItemCount; ++i) {
        char item[kMenuItemLimit * 3 + 1];
        const char16_t* text = texts.MenuItem(i);
        std::size_t units = 0;
        while (text[units] != 0)
            ++units;
        std::size_t n = 0;
        // Each UTF-16 unit gives one character, so a character outside ASCII shows as "?" and a
        // surrogate pair as two. The bound leaves room for the terminator.
        for (std::size_t u = 0; u < units && n + 1 < sizeof item; ++u)
            item[n++] = text[u] < 0x80 ? static_cast<char>(text[u]) : '?';
        item[n] = '\0';
        out.line("menu item %u: %s", static_cast<unsigned>(i + 1), item);
    }
    // The texts must outlive the loop above, which reads the menu items straight from them.
    texts.Free(firmware);
    std::uint32_t flags = 0;
    const Status verdict = CheckLoaderDat(firmware, loaderKey, &flags);
    // The two special verdicts are tested before the general error, so that they keep their own
    // wording. The flags are looked at only when the check gave no error.
    out.line("loader.dat: %s", verdict == kNotFound                          ? "absent"
                               : verdict == kSecurityViolation               ? "refused"
                               : IsError(verdict)                            ? "unreadable"
                               : (flags & kManagerFlagAutoStartAllowed) != 0 ? "valid, automatic start allowed"
                                                                             : "valid, automatic start not allowed");
}

} // namespace

void DescribeBootEnvironment(Firmware& firmware, const DiskDatabase& database, const RsaPublicKey* loaderKey,
                             DescribeSink sink, void* context)
{
    Out out{sink, context};
    out.line("disks: %u", static_cast<unsigned>(database.diskCount));
    for (std::size_t d = 0; d < database.diskCount; ++d) {
        const DiskRecord& disk = database.disks[d];
        char id[40];
        // The same id field holds a 16-byte GUID on a GPT disk but a 4-byte signature on an MBR
        // disk, so the table type decides how it is read.
        if (disk.gpt)
            guidText(disk.id, id);
        else
            Format(id, sizeof id, "%08X", zxp::loadLe32(disk.id));
        out.line("disk %u: %s %s, %u-byte blocks, last block %llu, %u partitions", static_cast<unsigned>(d),
                 disk.gpt ? "GPT" : "MBR", id, disk.blockSize, static_cast<unsigned long long>(disk.lastBlock),
                 disk.partitionCount);
        for (std::uint32_t i = 0; i < disk.partitionCount; ++i) {
            // The partitions of all disks share one array, and a disk owns a run of it: with
            // firstPartition 4 and a count of 3, entries 4 to 6.
            const PartitionRecord& p = database.partitions[disk.firstPartition + i];
            char pid[40];
            if (disk.gpt)
                guidText(p.id, pid);
            else
                Format(pid, sizeof pid, "#%u type %02X", zxp::loadLe32(p.id), p.mbrType);
            // The last three strings form one phrase, such as " filtered by gpt entry", and are
            // all empty for a partition that is not filtered.
            out.line("  partition %u: %s lba %llu-%llu%s%s%s", i, pid, static_cast<unsigned long long>(p.firstLba),
                     static_cast<unsigned long long>(p.endLba),
                     (p.flags & kPartitionFiltered) != 0 ? " filtered by " : "",
                     (p.flags & kPartitionFiltered) != 0 ? kindText(p.statusKind) : "",
                     (p.flags & kPartitionFiltered) != 0 ? " entry" : "");
        }
        // Goes on to the next disk instead of returning, so one without a loader does not end the
        // report.
        if (!disk.loaderPresent) {
            out.line("  loader: none");
            continue;
        }
        out.line("  loader: lba %llu, flags %08X%s%s, file system lba %llu",
                 static_cast<unsigned long long>(disk.loaderLba), disk.loaderFlags,
                 (disk.flags & kDiskSystem) != 0 ? ", system disk" : "",
                 (disk.flags & kDiskSafeStartPending) != 0 ? ", safe start pending" : "",
                 static_cast<unsigned long long>(disk.fsLba));
        // The file positions used below are printed only for a mounted file system; otherwise the
        // files and the sections built on them are left out.
        if ((disk.flags & kDiskFsMounted) == 0) {
            out.line("  file system: not mounted");
            continue;
        }
        // The table is indexed by file id and runs up to Count, so an id added before Count is
        // listed without a change here.
        for (int f = 0; f < static_cast<int>(PrebootFileId::Count); ++f) {
            const PrebootFile& file = disk.files[f];
            if (file.lba == 0)
                out.line("  file %-8s absent", PrebootFileName(static_cast<PrebootFileId>(f)));
            else
                out.line("  file %-8s lba %llu, %u sectors", PrebootFileName(static_cast<PrebootFileId>(f)),
                         static_cast<unsigned long long>(file.lba), file.sectors);
        }
        // The status block is taken from the copy in the disk record, so it needs no firmware; the
        // three calls after it read the disk through the file positions listed above.
        describeStatus(out, disk);
        describeUsers(out, firmware, disk);
        describeBootLog(out, firmware, disk);
        describeKeyboard(out, firmware, disk);
    }
    // Called once after the loop, since it concerns the volume the running image was started from
    // and not a disk of the database.
    describeBootVolume(out, firmware, loaderKey);
}

} // namespace zxp::boot
