/*
 * Turns raw metadata blocks and the region table into readable text and sends that text to the
 * driver's log. The formatters build a string and log nothing: a status block formatter prints the
 * shared header first, then lets the stored mode choose which entries follow, each appended by the
 * matching entry formatter. The dump functions call a formatter and pass its string on to be split
 * into one log message per line. Fields are read straight from byte offsets with no length check,
 * so a caller must pass a pointer to a complete block or entry.
 */
#include "disk/driver/StatusDump.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "disk/driver/DriverLog.h"
#include "disk/driver/SectorMap.h"
#include "formats/disk/Bytes.h"

namespace zxp::fde {

namespace {

// The attribute lets the compiler check the arguments against the format string. It sits on a
// separate declaration because GCC does not accept it in this position on a definition.
void line(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void line(std::string& out, const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, not what fitted: a 300-character
    // result leaves 255 characters in the buffer, and without the clamp the append would read past
    // its end. An empty or failed result still yields a line break.
    if (n > 0)
        out.append(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof(text) - 1));
    out.push_back('\n');
}

// The value becomes signed to suit %lld, so a field with all 64 bits set prints as -1.
long long s64(const std::uint8_t* p)
{
    return static_cast<long long>(zxp::loadLe64(p));
}

int bit(std::uint8_t bits, int n)
{
    return (bits >> n) & 1;
}

// These first 16 bytes are read alike for both block kinds. The magic is printed as a
// little-endian number, so the bytes "ZXSB" show up as 4253585A.
void header(std::string& out, const std::uint8_t* block)
{
    line(out, "       Magic: %08lX", static_cast<unsigned long>(zxp::loadLe32(block)));
    line(out, "        Size: %04X", static_cast<unsigned>(zxp::loadLe16(block + 4)));
    line(out, "     Version: %d.%d", block[6], block[7]);
    line(out, "       Flags: %08lX", static_cast<unsigned long>(zxp::loadLe32(block + 8)));
    line(out, "     FlagsEx: %08lX", static_cast<unsigned long>(zxp::loadLe32(block + 12)));
}

// The index is not checked here. Callers use 0 for the disk entry, 1 to 4 in partition mode and 5
// for the temp entry.
const std::uint8_t* mbrEntry(const std::uint8_t* block, int index)
{
    return block + statblk::kMbrEntries + index * statblk::kMbrEntrySize;
}

const std::uint8_t* gptEntry(const std::uint8_t* block, int index)
{
    return block + statblk::kGptEntries + index * statblk::kGptEntrySize;
}

// Logs a text line by line: one log message holds at most one line.
void logText(const std::string& text)
{
    std::size_t from = 0;
    // Text that ends with a newline gives no extra empty message: for "a\nb\n" the start moves 0,
    // 2, 4 and the loop ends at the size. Empty text logs nothing.
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        const std::string one = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
        ZxpFdeLog("%s", one.c_str());
        if (end == std::string::npos)
            break;
        from = end + 1;
    }
}

} // namespace

// The last byte read is e[36]. The flag bits here are numbered differently from those of a GPT
// entry: Op is bit 3 here and bit 1 there.
std::string FormatMbrEntry(const std::uint8_t* e)
{
    std::string out;
    const std::uint8_t bits = e[34];
    line(out, "Partition Block:");
    line(out, "      Start Sector: %lld", s64(e));
    line(out, "     Total Sectors: %lld", s64(e + 8));
    line(out, "      Last Written: %lld", s64(e + 16));
    line(out, "    Current Sector: %lld", s64(e + 24));
    line(out, "          Reserved: %04X", static_cast<unsigned>(zxp::loadLe16(e + 32)));
    line(out, "    Bits:");
    line(out, "        Encrypted: %d", bit(bits, 0));
    line(out, "         Bootable: %d", bit(bits, 1));
    line(out, "\t\t Container: %d", bit(bits, 2));
    line(out, "\t\t\t    Op: %d", bit(bits, 3));
    line(out, "\t\t IsCurrent: %d", bit(bits, 4));
    line(out, "\t\t       Prb: %d", bit(bits, 5));
    line(out, "\t\t     Unsup: %d", bit(bits, 6));
    line(out, "\t\t\t   Log: %d", bit(bits, 7));
    line(out, "\t\t  ResvBits: %04X", static_cast<unsigned>(e[35]));
    line(out, "\tResv: %02X", static_cast<unsigned>(e[36]));
    return out;
}

std::string FormatGptEntry(const std::uint8_t* e)
{
    std::string out;
    const std::uint8_t bits = e[40];
    line(out, "Partition Block:");
    // The first three groups are little-endian numbers and the last eight bytes keep their stored
    // order, as usual for a GUID on disk: leading bytes 01 02 03 04 print as 04030201.
    line(out, "PartitionUUID: {%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
         static_cast<unsigned long>(zxp::loadLe32(e)), static_cast<unsigned>(zxp::loadLe16(e + 4)),
         static_cast<unsigned>(zxp::loadLe16(e + 6)), e[8], e[9], e[10], e[11], e[12], e[13], e[14], e[15]);
    line(out, " ");
    line(out, "      Start Sector: %lld", s64(e + 16));
    line(out, "     Total Sectors: %lld", s64(e + 24));
    line(out, "      Last Written: %lld", s64(e + 32));
    line(out, "    Bits:");
    line(out, "        Encrypted: %d", bit(bits, 0));
    line(out, "\t\t\t    Op: %d", bit(bits, 1));
    line(out, "\t\t IsCurrent: %d", bit(bits, 2));
    line(out, "\t\t       Prb: %d", bit(bits, 3));
    line(out, "\t\t     Unsup: %d", bit(bits, 4));
    // What remains above the five named flags: a flag byte of E1 prints 0007 here.
    line(out, "\t\t  ResvBits: %04X", static_cast<unsigned>(bits >> 5));
    return out;
}

std::string FormatMbrStatusBlock(const std::uint8_t* block)
{
    std::string out;
    line(out, "Status Block:");
    header(out, block);
    // Every mode other than whole disk is printed as partition mode, including values not known
    // here.
    if (zxp::loadLe32(block + statblk::kMbrMode) != kModeMbrWholeDisk) {
        line(out, "Partition Mode:");
        line(out, "    Disk Entry:");
        out += FormatMbrEntry(mbrEntry(block, 0));
        for (int i = 1; i <= 4; ++i) {
            line(out, "     Entry %d:", i);
            out += FormatMbrEntry(mbrEntry(block, i));
        }
    } else {
        line(out, "    Whole Disk Mode:");
        line(out, "    Disk Entry:");
        out += FormatMbrEntry(mbrEntry(block, 0));
        line(out, "    Temp Entry:");
        out += FormatMbrEntry(mbrEntry(block, 5));
    }
    // The count comes from the disk: never past the ten slots the block has.
    const std::size_t logical =
        std::min<std::size_t>(zxp::loadLe16(block + statblk::kMbrLogicalCount), statblk::kMbrMaxLogical);
    for (std::size_t i = 0; i < logical; ++i) {
        const std::uint8_t* l = block + statblk::kMbrLogicalEntries + i * statblk::kMbrLogicalEntrySize;
        line(out, "LogicalEntry %d:", static_cast<int>(i));
        line(out, "     ExtPartOff: %d", static_cast<int>(zxp::loadLe32(l)));
        line(out, " LogVolTotalSec: %d", static_cast<int>(zxp::loadLe32(l + 4)));
        line(out, "      LogVolOff: %d", static_cast<int>(zxp::loadLe16(l + 8)));
        line(out, "      Encrypted: %d", bit(l[10], 0));
        // Bootable is bit 2 and CurrentPart bit 1, so the printed order is not the bit order.
        line(out, "       Bootable: %d", bit(l[10], 2));
        line(out, "    CurrentPart: %d", bit(l[10], 1));
        line(out, "    OpRequested: %d", bit(l[10], 3));
    }
    return out;
}

std::string FormatGptStatusBlock(const std::uint8_t* block)
{
    std::string out;
    line(out, "Status Block [GPT]:");
    header(out, block);
    // Unlike the MBR form, an unknown mode ends the text after the header. Whole disk mode prints
    // entry 0 alone and never looks at the entry count.
    const std::uint32_t mode = zxp::loadLe32(block + statblk::kGptMode);
    if (mode == kModeGptWholeDisk) {
        line(out, "    Whole Disk Mode:");
        line(out, "    Disk Entry:");
        out += FormatGptEntry(gptEntry(block, 0));
        return out;
    }
    if (mode == kModeGptPartitions)
        line(out, "Partition Mode:");
    else if (mode == kModeGptWholeByPartitions)
        line(out, "    Whole Disk Mode [SMART]:");
    else
        return out;
    // A count of 0 means all eleven entries; no count may reach past them.
    std::size_t count = block[479];
    // A stored 0 or 12 becomes 11, while 3 stays 3.
    if (count == 0 || count > statblk::kGptEntryCount)
        count = statblk::kGptEntryCount;
    for (std::size_t i = 0; i < count; ++i) {
        line(out, "     Entry %d:", static_cast<int>(i));
        out += FormatGptEntry(gptEntry(block, static_cast<int>(i)));
    }
    return out;
}

std::string FormatRegions(const ZxpFdeDisk& disk)
{
    std::string out;
    for (std::size_t i = 0; i < kRegionCount; ++i) {
        const ZxpFdeRegion& r = disk.regions[i];
        line(out, "Entry: %d", static_cast<int>(i));
        line(out, "          StartSector: %lld", static_cast<long long>(r.startSector));
        line(out, "          TotalSector: %lld", static_cast<long long>(r.totalSectors));
        // This and the current sector are loaded one after the other, so during a conversion the
        // two printed values can belong to different moments.
        line(out, "    LastWrittenSector: %lld", static_cast<long long>(r.lastWrittenSector.load()));
        line(out, "        CurrentSector: %lld", static_cast<long long>(r.currentSector.load()));
        line(out, "      ReservedSectors: %d", static_cast<int>(r.reservedSectors));
        line(out, "                Flags: %08X", static_cast<unsigned>(r.flags));
    }
    return out;
}

void DumpMbrEntry(const std::uint8_t* entry, bool print)
{
    if (print)
        logText(FormatMbrEntry(entry));
}

void DumpGptEntry(const std::uint8_t* entry, bool print)
{
    if (print)
        logText(FormatGptEntry(entry));
}

void DumpMbrStatusBlock(const std::uint8_t* block, bool print)
{
    if (print)
        logText(FormatMbrStatusBlock(block));
}

void DumpGptStatusBlock(const std::uint8_t* block, bool print)
{
    if (print)
        logText(FormatGptStatusBlock(block));
}

void DumpRegions(const ZxpFdeDisk& disk)
{
    logText(FormatRegions(disk));
}

void DumpDiskStatusBlock(const ZxpFdeDisk& disk)
{
    // Works on the copy held in the disk object and reads nothing from the disk. The magic has to
    // be compared first, because the two layouts place entry fields and flag bits differently and
    // the wrong formatter would print meaningless values.
    const std::uint8_t* block = disk.statusBlock.data();
    if (std::memcmp(block, "ZXGS", 4) == 0)
        DumpGptStatusBlock(block, true);
    else if (std::memcmp(block, "ZXSB", 4) == 0)
        DumpMbrStatusBlock(block, true);
}

} // namespace zxp::fde
