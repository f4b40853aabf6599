#pragma once
// The conversion's view of a disk's in-memory status block, shared by the chunk journal, the extent
// walker and the thread's lifecycle: the entries of both forms (GPT, MBR with its primaries, logical
// drives and the temporary entry that stands for the logical drive being converted), the Flags and
// stop word, and the fronts, which are kept in step with the region table the sector map reads.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "disk/driver/ChunkJournal.h"
#include "disk/driver/Disk.h"
#include "disk/driver/SectorMap.h"
#include "formats/disk/Bytes.h"

namespace zxp::fde::conversion {

inline constexpr std::uint32_t kWholeDiskMask = 0xFFFFFFFFu;

// Entry bits of the two forms.
struct EntryBits
{
    std::uint8_t encrypted, op, current, unsupported, container;
};
inline constexpr EntryBits kGptBits{0x01, 0x02, 0x04, 0x10, 0x00};
inline constexpr EntryBits kMbrBits{0x01, 0x08, 0x10, 0x40, 0x04};

// MBR logical entry bits.
inline constexpr std::uint8_t kLogicalEncrypted = 0x01;
inline constexpr std::uint8_t kLogicalCurrent = 0x02;
inline constexpr std::uint8_t kLogicalRequested = 0x08;
inline constexpr std::uint8_t kLogicalProblem = 0x20;

inline constexpr std::size_t kGptStopWord = 467;
inline constexpr std::size_t kGptCurrentEntry = 475;
inline constexpr std::size_t kMbrStopWord = 238;
inline constexpr std::size_t kMbrCurrentPrimary = 412;
inline constexpr std::size_t kMbrCurrentLogical = 416;
inline constexpr std::size_t kMbrTempEntry = 5;

// One entry of the in-memory status block.
class Entry
{
public:
    Entry(ZxpFdeDisk& disk, std::size_t index)
        : m_gpt(IsGptStatusBlock(disk)), m_p(disk.statusBlock.data() + statblk::kGptEntries +
                                             index * (m_gpt ? statblk::kGptEntrySize : statblk::kMbrEntrySize))
    {}
    std::uint64_t start() const { return zxp::loadLe64(m_p + (m_gpt ? 16 : 0)); }
    std::uint64_t total() const { return zxp::loadLe64(m_p + (m_gpt ? 24 : 8)); }
    std::uint64_t front() const { return zxp::loadLe64(m_p + (m_gpt ? 32 : 16)); }
    void setStart(std::uint64_t v) { zxp::storeLe64(m_p + (m_gpt ? 16 : 0), v); }
    void setTotal(std::uint64_t v) { zxp::storeLe64(m_p + (m_gpt ? 24 : 8), v); }
    void setFront(std::uint64_t v) { zxp::storeLe64(m_p + (m_gpt ? 32 : 16), v); }
    // The MBR form records the chunk being converted; the GPT form has no such field.
    void clearCurrentSector()
    {
        if (!m_gpt)
            zxp::storeLe64(m_p + 24, 0);
    }
    std::uint8_t& bits() { return m_p[m_gpt ? 40 : 34]; }
    const EntryBits& names() const { return m_gpt ? kGptBits : kMbrBits; }
    bool has(std::uint8_t bit) const { return (m_p[m_gpt ? 40 : 34] & bit) != 0; }
    void clear() { std::memset(m_p, 0, m_gpt ? statblk::kGptEntrySize : statblk::kMbrEntrySize); }

private:
    bool m_gpt;
    std::uint8_t* m_p;
};

inline std::uint8_t* block(ZxpFdeDisk& disk)
{
    return disk.statusBlock.data();
}

inline std::uint32_t flags(const ZxpFdeDisk& disk)
{
    return zxp::loadLe32(disk.statusBlock.data() + statblk::kFlags);
}

inline void setFlags(ZxpFdeDisk& disk, std::uint32_t value)
{
    zxp::storeLe32(block(disk) + statblk::kFlags, value);
}

inline std::uint32_t stopWord(const ZxpFdeDisk& disk)
{
    return zxp::loadLe32(disk.statusBlock.data() + (IsGptStatusBlock(disk) ? kGptStopWord : kMbrStopWord));
}

inline void setStopWord(ZxpFdeDisk& disk, std::uint32_t code)
{
    zxp::storeLe32(block(disk) + (IsGptStatusBlock(disk) ? kGptStopWord : kMbrStopWord), code);
}

inline std::size_t blockEntryCount(const ZxpFdeDisk& disk)
{
    return IsGptStatusBlock(disk) ? statblk::kGptEntryCount : kMbrTempEntry + 1;
}

// The front of a region, in the status block entry behind it (when it has one) and in the region
// table that the sector map reads.
inline void setFront(ZxpFdeDisk& disk, std::uint32_t region, std::uint64_t front)
{
    if (region < blockEntryCount(disk))
        Entry(disk, region).setFront(front);
    if (region < kRegionCount)
        disk.regions[region].lastWrittenSector.store(static_cast<std::int64_t>(front), std::memory_order_release);
}

inline void setRegionFlags(ZxpFdeDisk& disk, std::uint32_t region, std::uint16_t set, std::uint16_t clear)
{
    if (region < kRegionCount)
        disk.regions[region].flags = static_cast<std::uint16_t>((disk.regions[region].flags | set) & ~clear);
}

inline void clearRecord(ZxpFdeDisk& disk)
{
    std::memset(block(disk) + inflight::kKind, 0, 28);
}

// An extent of the status block, checked against the disk: the block comes from the disk.
inline bool extentInside(const ZxpFdeDisk& disk, std::uint64_t start, std::uint64_t end)
{
    return start <= end && end <= disk.totalSectors;
}

inline std::uint64_t clampFront(std::uint64_t front, std::uint64_t start, std::uint64_t end)
{
    return std::clamp(front, start, end);
}

struct Logical
{
    std::uint8_t* p;
    std::uint32_t extPartOff() const { return zxp::loadLe32(p); }
    std::uint32_t total() const { return zxp::loadLe32(p + 4); }
    std::uint16_t offset() const { return zxp::loadLe16(p + 8); }
    std::uint8_t& bits() { return p[10]; }
};

inline Logical logical(ZxpFdeDisk& disk, std::size_t k)
{
    return Logical{block(disk) + statblk::kMbrLogicalEntries + k * statblk::kMbrLogicalEntrySize};
}

// The media record of a removable medium inside the loaded copy of its record sector.
inline std::uint8_t* mediaRecord(ZxpFdeDisk& disk)
{
    return disk.recordSectorCopy.data() + disk.recordOffset;
}

} // namespace zxp::fde::conversion
