/*
 * Turns the partition tables found on a disk into one flat little-endian buffer of layout records.
 * BuildDriveLayout first looks in sector 0 for a protective entry and, when ReadGptTable accepts
 * the table behind it, lets gptLayout write the answer. Otherwise it writes the four MBR slots and
 * then follows the extended chain with NextEbrOffset, adding one record per logical drive. Nothing
 * is kept between calls; sectors beyond sector 0 come through the caller's SectorSource.
 */
#include "disk/layout/DriveLayout.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"

namespace zxp::disk {

bool IsHandledPartitionType(std::uint8_t type)
{
    switch (type) {
    case 1:
    case 4:
    case 6:
    case 7:
    case 11:
    case 12:
    case 14:
        return true;
    default:
        break;
    }
    // With the top bit set only the low six bits are compared, so bit 6 does not matter: 0x87 and
    // 0xC7 both give 7 and are handled. 0x8E gives 14, which is handled only as a plain type.
    if ((type & 0x80) == 0)
        return false;
    const std::uint8_t low = type & 0x3F;
    return low == 6 || low == 7 || low == 11 || low == 12;
}

bool IsExtendedPartitionType(std::uint8_t type)
{
    return type == 5 || type == 15;
}

std::uint32_t NextEbrOffset(const std::uint8_t* ebr)
{
    // The four 16-byte entries start at byte 446, each with its type at byte 4 and its start
    // sector at byte 8. The start is returned as stored, so the caller has to add the base it
    // counts from.
    for (int i = 0; i < 4; ++i) {
        if (IsExtendedPartitionType((ebr + 446 + 16 * i)[4]))
            return zxp::loadLe32((ebr + 446 + 16 * i) + 8);
    }
    return 0;
}

bool ReadGptTable(const SectorSource& source, GptLayout& layout)
{
    // Cleared first and filled only by the move at the end, so an early return leaves no half-read
    // table behind.
    layout = GptLayout{};
    const std::uint32_t sectorSize = std::max<std::uint32_t>(source.sectorSize, 512);
    std::vector<std::uint8_t> header(sectorSize);
    if (!source.read(1, 1, header.data()))
        return false;
    const std::uint8_t* h = header.data();
    const std::uint32_t headerSize = zxp::loadLe32(h + 12);
    // The header size is checked before it serves as a length: 92 bytes reach just past the last
    // field used, the table's checksum at byte 88, and the upper bound keeps the copy below inside
    // the sector that was read.
    if (std::memcmp(h, "EFI PART", 8) != 0 || headerSize < 92 || headerSize > sectorSize)
        return false;
    // The header's checksum is computed with its own field set to zero. A copy is changed, so that
    // the stored value can still be read from `h`.
    std::vector<std::uint8_t> checked(h, h + headerSize);
    zxp::storeLe32(checked.data() + 16, 0);
    if (~Crc32Update(0xFFFFFFFFu, checked.data(), checked.size()) != zxp::loadLe32(h + 16))
        return false;

    const std::uint64_t firstUsable = zxp::loadLe64(h + 40);
    const std::uint64_t lastUsable = zxp::loadLe64(h + 48);
    const std::uint64_t entriesAt = zxp::loadLe64(h + 72);
    const std::uint32_t entryCount = zxp::loadLe32(h + 80);
    const std::uint32_t entrySize = zxp::loadLe32(h + 84);
    if (firstUsable < 2 || lastUsable < firstUsable || lastUsable >= source.totalSectors || entryCount == 0 ||
        entryCount > kMaxGptTableEntries || entrySize < 128 || entrySize > 1024 || entrySize % 8 != 0)
        return false;
    // Rounded up to whole sectors: 128 entries of 128 bytes make 16384 bytes, or 32 sectors of
    // 512. The limits above cap the table at 1 MiB, so the product cannot overflow.
    const std::uint64_t tableBytes = std::uint64_t{entryCount} * entrySize;
    const std::uint64_t tableSectors = (tableBytes + sectorSize - 1) / sectorSize;
    if (entriesAt < 2 || entriesAt + tableSectors > source.totalSectors)
        return false;
    std::vector<std::uint8_t> table(static_cast<std::size_t>(tableSectors * sectorSize));
    if (!source.read(entriesAt, static_cast<std::uint32_t>(tableSectors), table.data()))
        return false;
    // The checksum covers the entries alone, not the padding that fills up the last sector.
    if (~Crc32Update(0xFFFFFFFFu, table.data(), static_cast<std::size_t>(tableBytes)) != zxp::loadLe32(h + 88))
        return false;

    GptLayout read;
    std::memcpy(read.diskId.data(), h + 56, 16);
    read.firstUsable = firstUsable;
    read.lastUsable = lastUsable;
    static constexpr std::array<std::uint8_t, 16> kUnused{};
    for (std::uint32_t i = 0; i < entryCount; ++i) {
        const std::uint8_t* e = table.data() + std::size_t{i} * entrySize;
        // An all-zero type marks a free slot. Skipping it means that a partition's index counts
        // used entries, not table slots.
        if (std::memcmp(e, kUnused.data(), 16) == 0)
            continue;
        const std::uint64_t first = zxp::loadLe64(e + 32);
        const std::uint64_t last = zxp::loadLe64(e + 40);
        // An entry outside the usable area would make the conversion write over the table itself.
        if (first < firstUsable || last < first || last > lastUsable)
            return false;
        GptPartition partition;
        std::memcpy(partition.type.data(), e, 16);
        std::memcpy(partition.id.data(), e + 16, 16);
        partition.firstSector = first;
        // The last sector is inclusive: 2048 to 4095 is 2048 sectors.
        partition.sectors = last - first + 1;
        partition.attributes = zxp::loadLe64(e + 48);
        read.partitions.push_back(partition);
    }
    layout = std::move(read);
    return true;
}

namespace {

// Record i starts at kHeader + kEntry * i, so record 2 is at 48 + 288 = 336.
constexpr std::size_t kHeader = 48;
constexpr std::size_t kEntry = 144;
constexpr std::uint32_t kStyleMbr = 0;
constexpr std::uint32_t kStyleGpt = 1;
constexpr std::uint8_t kProtectiveType = 0xEE;

bool hasSignature(const std::uint8_t* sector)
{
    return sector[510] == 0x55 && sector[511] == 0xAA;
}

// One MBR entry (16 bytes) as a layout record; `base` is the sector its start counts from.
void putMbrEntry(std::uint8_t* record, const std::uint8_t* entry, std::uint64_t base, std::uint32_t sectorSize,
                 std::uint32_t number)
{
    const std::uint8_t type = entry[4];
    const std::uint64_t start = zxp::loadLe32(entry + 8);
    const std::uint64_t length = zxp::loadLe32(entry + 12);
    // Type 0 marks an empty entry, whose position, length and number are stored as zero whatever
    // the other bytes say.
    zxp::storeLe64(record + 8, type != 0 ? (base + start) * sectorSize : 0);
    zxp::storeLe64(record + 16, type != 0 ? length * sectorSize : 0);
    zxp::storeLe32(record + 24, type != 0 ? number : 0);
    record[32] = type;
    record[33] = entry[0] == 0x80 ? 1 : 0;
    record[34] = IsHandledPartitionType(type) ? 1 : 0;
    // Unlike the byte offset above, this start leaves out `base`. A logical drive with start 63
    // behind a boot record at sector 2048 gets offset (2048 + 63) * 512 = 1080832 but stores 63
    // here.
    zxp::storeLe32(record + 36, type != 0 ? static_cast<std::uint32_t>(start) : 0);
}

std::uint32_t gptLayout(const GptLayout& gpt, std::uint32_t sectorSize, std::span<std::uint8_t> out)
{
    const std::size_t size = kHeader + kEntry * gpt.partitions.size();
    // Tested before the fill, so a buffer that is too small stays untouched.
    if (size > out.size())
        return static_cast<std::uint32_t>(out.size() + 1);
    std::fill(out.begin(), out.end(), 0);
    zxp::storeLe32(out.data(), kStyleGpt);
    zxp::storeLe32(out.data() + 4, static_cast<std::uint32_t>(gpt.partitions.size()));
    std::copy(gpt.diskId.begin(), gpt.diskId.end(), out.data() + 8);
    zxp::storeLe64(out.data() + 24, gpt.firstUsable * sectorSize);
    // Both ends are usable sectors, hence the + 1: 34 to 2047 gives 2014 sectors.
    zxp::storeLe64(out.data() + 32, (gpt.lastUsable - gpt.firstUsable + 1) * sectorSize);
    zxp::storeLe32(out.data() + 40, static_cast<std::uint32_t>(gpt.partitions.size()));
    for (std::size_t i = 0; i < gpt.partitions.size(); ++i) {
        const GptPartition& p = gpt.partitions[i];
        std::uint8_t* record = out.data() + kHeader + kEntry * i;
        zxp::storeLe32(record, kStyleGpt);
        zxp::storeLe64(record + 8, p.firstSector * sectorSize);
        zxp::storeLe64(record + 16, p.sectors * sectorSize);
        zxp::storeLe32(record + 24, static_cast<std::uint32_t>(i + 1));
        std::copy(p.type.begin(), p.type.end(), record + 32);
        std::copy(p.id.begin(), p.id.end(), record + 48);
        zxp::storeLe64(record + 64, p.attributes);
    }
    return static_cast<std::uint32_t>(size);
}

} // namespace

std::uint32_t BuildDriveLayout(const SectorSource& source, const std::uint8_t* sector0, std::span<std::uint8_t> out)
{
    // Room for the four primary records, 48 + 4 * 144 = 624 bytes, is required even when the disk
    // turns out to be GPT; a smaller buffer also gets 0.
    if (!hasSignature(sector0) || out.size() < kHeader + 4 * kEntry)
        return 0;
    const std::uint32_t sectorSize = source.sectorSize != 0 ? source.sectorSize : 512;
    for (int i = 0; i < 4; ++i) {
        GptLayout gpt;
        // The protective type alone does not decide. If the table is rejected, the disk is
        // described from its MBR, with the protective entry as an ordinary record.
        if (sector0[446 + 16 * i + 4] == kProtectiveType && ReadGptTable(source, gpt))
            return gptLayout(gpt, sectorSize, out);
    }

    std::fill(out.begin(), out.end(), 0);
    zxp::storeLe32(out.data(), kStyleMbr);
    zxp::storeLe32(out.data() + 8, zxp::loadLe32(sector0 + 440));
    std::uint64_t extended = 0;
    // Empty slots get a record too, so logical drives always start at the fifth record and are
    // numbered from 5.
    for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint8_t* entry = sector0 + 446 + 16 * i;
        putMbrEntry(out.data() + kHeader + kEntry * i, entry, 0, sectorSize, i + 1);
        // Only the first extended partition is followed; its start is also the base for the links
        // of the chain.
        if (extended == 0 && IsExtendedPartitionType(entry[4]))
            extended = zxp::loadLe32(entry + 8);
    }
    // The logical drives, one per extended boot record along the chain; the chain comes from the
    // disk, so it is bounded and stops on a record it has seen before.
    std::size_t count = 4;
    std::set<std::uint64_t> seen;
    std::vector<std::uint8_t> ebr(std::max<std::uint32_t>(sectorSize, 512));
    for (std::uint64_t at = extended; at != 0 && seen.size() < kMaxEbrRecords && seen.insert(at).second;) {
        // A bad record ends the walk without failing it: the drives found so far are still
        // reported.
        if (at >= source.totalSectors || !source.read(at, 1, ebr.data()) || !hasSignature(ebr.data()))
            break;
        const std::uint8_t* logical = ebr.data() + 446;
        if (logical[4] != 0 && !IsExtendedPartitionType(logical[4])) {
            if (kHeader + kEntry * (count + 1) > out.size())
                return static_cast<std::uint32_t>(out.size() + 1);
            putMbrEntry(out.data() + kHeader + kEntry * count, logical, at, sectorSize,
                        static_cast<std::uint32_t>(count + 1));
            ++count;
        }
        const std::uint32_t next = NextEbrOffset(ebr.data());
        // Links count from the start of the extended partition, but a logical drive counts from
        // its own boot record. With the extended partition at 2048, a link of 10240 leads to
        // sector 12288, and a drive there with start 63 begins at 12351.
        at = next != 0 ? extended + next : 0;
    }
    zxp::storeLe32(out.data() + 4, static_cast<std::uint32_t>(count));
    return static_cast<std::uint32_t>(kHeader + kEntry * count);
}

} // namespace zxp::disk
