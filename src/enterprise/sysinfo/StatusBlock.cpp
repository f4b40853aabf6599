// Each partition's encryption state from the disk's status block, which the driver host keeps in
// one of two layouts. Every offset is checked against the block: a partition the block has no
// entry for (number 0, a GPT number past the eleventh entry, a bit past the tenth logical drive)
// gets no EncInfo rather than a neighbour's bytes.
#include "enterprise/sysinfo/Sections.h"

#include "base/ByteOrder.h"

#include <algorithm>

namespace zxp::sysinfo {

namespace {

// Decodes a disk's 512-byte status block in place and writes an EncInfo for each partition that
// has an entry. addPartitionEncInfo tells the layout from the first four bytes, finds a
// partition's entry by its number (GPT) or its single bit (MBR), and hands it to one of three
// readers. The constants are byte offsets and sizes within the block, and the last GPT entry ends
// at 16 + 11 * 41 = 467. Each reader has its own flag order, so a bit's meaning can't be carried
// from one to another.
constexpr std::size_t kGptEntries = 16;
constexpr std::size_t kGptEntrySize = 41;
constexpr std::size_t kGptEntryCount = 11;
constexpr std::size_t kMbrPrimaries = 53;
constexpr std::size_t kMbrPrimarySize = 37;
constexpr std::size_t kMbrMode = 242;
constexpr std::uint32_t kMbrModePartitions = 1;
constexpr std::size_t kLogicalFlags = 262;
constexpr std::size_t kLogicalSize = 16;
constexpr std::size_t kLogicalCount = 10;
constexpr std::size_t kLogicalStart = 201;
constexpr std::size_t kLogicalTotal = 209;
constexpr std::size_t kLogicalCurrent = 217;

int bit(std::uint32_t flags, unsigned n)
{
    return static_cast<int>((flags >> n) & 1);
}

void gptEntry(const std::uint8_t* e, bool decrypting, Json::Value& info)
{
    const std::uint8_t flags = e[40];
    info["Flags"] = flags;
    info["encrypted"] = bit(flags, 0);
    info["oprequested"] = bit(flags, 1);
    info["currentpartition"] = bit(flags, 2);
    info["problem"] = bit(flags, 3);
    info["unsupported"] = bit(flags, 4);
    const std::uint64_t current = loadLe64(e + 32);
    // A current position of 0 is reported as 0 percent without asking percentOf. Start, total and
    // current lie at 16, 24 and 32 of the entry, right before the flags byte at 40.
    info["PercentEncrypted"] =
        static_cast<Json::Int64>(current == 0 ? 0 : percentOf(loadLe64(e + 16), current, loadLe64(e + 24), decrypting));
}

void primaryEntry(const std::uint8_t* e, bool decrypting, Json::Value& info)
{
    // Primary entries carry 16 flag bits, and their start, total and current come first, at 0, 8
    // and 16.
    const std::uint16_t flags = loadLe16(e + 34);
    info["Flags"] = flags;
    info["encrypted"] = bit(flags, 0);
    info["bootable"] = bit(flags, 1);
    info["container"] = bit(flags, 2);
    info["oprequested"] = bit(flags, 3);
    info["currentpartition"] = bit(flags, 4);
    info["problem"] = bit(flags, 5);
    info["unsupported"] = bit(flags, 6);
    info["logical"] = bit(flags, 7);
    const std::uint64_t current = loadLe64(e + 16);
    info["PercentEncrypted"] =
        static_cast<Json::Int64>(current == 0 ? 0 : percentOf(loadLe64(e), current, loadLe64(e + 8), decrypting));
}

// Takes the whole block because the logical drives share one start, total and current, at 201, 209
// and 217; only the flags are kept per drive, 16 bytes apart.
void logicalEntry(const std::uint8_t* block, std::size_t index, bool decrypting, Json::Value& info)
{
    const std::uint8_t flags = block[kLogicalFlags + kLogicalSize * index];
    info["Flags"] = flags;
    info["encrypted"] = bit(flags, 0);
    info["currentpartition"] = bit(flags, 1);
    info["bootable"] = bit(flags, 2);
    info["oprequested"] = bit(flags, 3);
    info["problem"] = bit(flags, 4);
    info["unsupported"] = bit(flags, 5);
    std::int64_t percent = 0;
    // The shared position applies only to the drive marked as current. Another drive with a
    // requested operation counts as wholly done or not begun, 100 or 0 by its encrypted bit.
    // Without a requested operation the value stays 0.
    if (bit(flags, 3) != 0 && bit(flags, 1) != 0)
        percent = percentOf(loadLe64(block + kLogicalStart), loadLe64(block + kLogicalCurrent),
                            loadLe64(block + kLogicalTotal), decrypting);
    else if (bit(flags, 3) != 0)
        percent = bit(flags, 0) != 0 ? 100 : 0;
    info["PercentEncrypted"] = static_cast<Json::Int64>(percent);
}

} // namespace

void addPartitionEncInfo(std::span<const std::uint8_t, kStatusBlockBytes> block, const ModelDisk& disk, bool decrypting,
                         Json::Value& partitions)
{
    const std::uint8_t* b = block.data();
    const bool gpt = std::equal(b, b + 4, "ZXGS");
    if (!gpt && !std::equal(b, b + 4, "ZXSB"))
        return;
    // The per-partition entries are used only in this mode; otherwise no partition gets an
    // EncInfo. GPT blocks skip the test because offset 242 lies inside their sixth entry.
    if (!gpt && loadLe32(b + kMbrMode) != kMbrModePartitions)
        return;
    for (std::size_t j = 0; j < disk.layout.partitions.size(); ++j) {
        const DiskPartition& p = disk.layout.partitions[j];
        // Elements are matched by position, so the array must list the partitions in the model's
        // order.
        Json::Value& element = partitions[static_cast<Json::ArrayIndex>(j)];
        if (gpt) {
            if (p.number == 0 || p.number > kGptEntryCount)
                continue;
            // Numbers start at 1: partition 3 is read at 16 + 41 * 2 = 98.
            gptEntry(b + kGptEntries + kGptEntrySize * (p.number - 1), decrypting, element["EncInfo"]);
            continue;
        }
        // Exactly one bit must be set. 0 has to go because __builtin_ctz is undefined for it, and
        // a value like 6 fails since 6 & 5 is 4.
        if (p.bit == 0 || (p.bit & (p.bit - 1)) != 0)
            continue;
        // Bit 0x2 gives index 1, the primary entry at 53 + 37 = 90. Bit 0x20 gives index 5,
        // logical drive 1, with its flags at 262 + 16 = 278.
        const auto index = static_cast<std::size_t>(__builtin_ctz(p.bit));
        if (index < 4)
            primaryEntry(b + kMbrPrimaries + kMbrPrimarySize * index, decrypting, element["EncInfo"]);
        else if (index - 4 < kLogicalCount)
            logicalEntry(b, index - 4, decrypting, element["EncInfo"]);
    }
}

} // namespace zxp::sysinfo
