// SystemInformation.DiskInformation: every fixed disk full-disk encryption could handle, its
// partitions and drive letters, the encryption state the service and the driver host keep, and the
// layout checksums the server compares before its full-disk commands act.
#include "enterprise/sysinfo/DiskModel.h"
#include "enterprise/sysinfo/Sections.h"

#include "common/diskmodel/Partition.h"
#include "platform/SecureBuffer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace zxp::sysinfo {

namespace {

namespace dm = diskmodel;

// Writes the disk model out as JSON, asking the service and the driver host for live state on the
// way. addDiskInformation walks the disks in ascending number, skips those that reported() turns
// down, and for each kept disk fills the disk-level state first, then the partitions and volumes,
// and last the per-partition encryption state, which goes onto the entries addPartitions has just
// made. The model is only read; what the steps share is the JSON node of the current disk. A query
// that fails leaves its members out and the walk goes on.
constexpr std::uint32_t kNoDisks = 0xC02D0001;
// These are bits of the first status word and can be set together: 0x5 reports both encinprogress
// and encrypted as true.
constexpr std::uint32_t kEncrypting = 0x1;
constexpr std::uint32_t kDecrypting = 0x2;
constexpr std::uint32_t kEncrypted = 0x4;

struct GptTypeName
{
    dm::Guid type;
    const char* name;
};

// Compared as the 16 bytes of the GUID, never as text.
constexpr std::array<GptTypeName, 9> kGptPartitionTypes = {{
    {dm::makeGuid(0, 0, 0, 0), "Unused"},
    {dm::makeGuid(0xC12A7328, 0xF81F, 0x11D2, 0xBA4B00A0C93EC93B), "EFI System Partition"},
    {dm::makeGuid(0xE3C9E316, 0x0B5C, 0x4DB8, 0x817DF92DF00215AE), "Microsoft Reserved Space"},
    {dm::makeGuid(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87C068B6B72699C7), "Basic Data"},
    {dm::makeGuid(0x5808C8AA, 0x7E8F, 0x42E0, 0x85D2E1E90434CFB3), "Logical Disk Manager Metadata"},
    {dm::makeGuid(0xAF9B60A0, 0x1431, 0x4F62, 0xBC683311714A69AD), "Logical Disk Manager Data"},
    {dm::makeGuid(0xDE94BBA4, 0x06D1, 0x4D40, 0xA16ABFD50179D6AC), "Microsoft Recovery"},
    {dm::makeGuid(0xDB97DBA9, 0x0840, 0x4BAE, 0x97F0FFB9A327C7E1), "Cluster Metadata"},
    {dm::makeGuid(0x426F6F74, 0x0000, 0x11AA, 0xAA1100306543ECAC), "Apple Boot"},
}};

// A number missing from this list counts as unsupported. That does not hide the disk, which is the
// job of reported(); it only makes addPartitions give each of its partitions an EncryptableHint of
// false.
bool busSupported(std::uint32_t bus)
{
    switch (bus) {
    case 1:
    case 2:
    case 3:
    case 8:
    case 10:
    case 11:
    case 12:
    case 17:
        return true;
    default:
        return false;
    }
}

// A disk turned down here gets no Disk entry and stays out of DeviceCount and DiskInfoHash, but
// TotalDeviceCount still includes it.
bool reported(const ModelDisk& disk)
{
    return !disk.removable && disk.busType != 4 && disk.busType != 7 && disk.busType != 13;
}

// "{XXXXXXXX-…}" of a file system's UUID when it is a 16-byte one; nothing for shorter serials.
std::optional<std::string> volumeGuid(const std::string& uuid)
{
    // 32 hex digits and 4 dashes make 36 characters. A short serial such as 1A2B-3C4D has 9 and
    // gives nothing.
    if (uuid.size() != 36)
        return std::nullopt;
    std::string text = "{";
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast is needed because isxdigit is undefined for negative char values, which bytes
        // above 127 can be.
        if (dash ? c != '-' : std::isxdigit(static_cast<unsigned char>(c)) == 0)
            return std::nullopt;
        text += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text + "}";
}

// The disk-level state; the first status word, or 0 when the service did not answer.
std::uint32_t addDiskEncInfo(const SystemSources& src, const ModelDisk& disk, Json::Value& info,
                             std::uint32_t& processingDisk, std::int64_t& percentage)
{
    percentage = 0;
    std::uint32_t words[4] = {};
    std::uint32_t first = 0;
    // When this call fails, first stays 0, so the caller goes on as if nothing were being
    // decrypted.
    if (src.volumeStatus(disk.number, words) == 0) {
        Json::Value& flags1 = info["Data"]["flags1"];
        flags1["flags"] = words[0];
        flags1["encinprogress"] = (words[0] & kEncrypting) != 0;
        flags1["decinprogress"] = (words[0] & kDecrypting) != 0;
        flags1["encrypted"] = (words[0] & kEncrypted) != 0;
        first = words[0];
        // processingDisk is set only here. The caller passes in kNotNamed and takes an unchanged
        // value to mean that no work is under way.
        if ((words[0] & (kEncrypting | kDecrypting)) != 0) {
            processingDisk = disk.number;
            std::uint64_t done = 0, total = 0;
            std::uint8_t state = 0;
            if (src.queryProgress(disk.number, done, total, state) == 0) {
                // States 6 and 7 skip the calculation but not the member, so PercentEncrypted is
                // then written as 0. While decrypting, the figure is the share still encrypted: 30
                // done of 100 gives 70.
                if (state != 6 && state != 7)
                    percentage = percentOf(0, done, total, (words[0] & kDecrypting) != 0);
                info["PercentEncrypted"] = static_cast<Json::UInt>(percentage);
            }
        }
        info["Data"]["flags2"] = words[1];
        info["Data"]["flags3"] = words[2];
        info["Data"]["flags4"] = words[3];
    }
    std::uint32_t scheme = 0;
    if (src.driveScheme(disk.number, scheme) == 0)
        info["Scheme"] = scheme;
    return first;
}

// Entry j of Partitions is entry j of the layout, with nothing skipped, so the array can be
// matched to the layout by index afterwards.
void addPartitions(const SystemSources& src, const ModelDisk& disk, Json::Value& d)
{
    const bool supported = busSupported(disk.busType);
    std::uint32_t problems = 0;
    // Counts the volumes as they are written, so it is not the index held in p.volume. If only
    // partitions 0 and 2 carry volumes, they get VolumeIndex 0 and 1.
    int volumeIndex = 0;
    for (std::size_t j = 0; j < disk.layout.partitions.size(); ++j) {
        const DiskPartition& p = disk.layout.partitions[j];
        Json::Value& e = d["Partitions"][static_cast<Json::ArrayIndex>(j)];
        // A negative index means no volume. Any other must lie inside disk.volumes, since the
        // subscript does not check it.
        const DiskVolume* volume = p.volume >= 0 ? &disk.volumes[static_cast<std::size_t>(p.volume)] : nullptr;
        // 'C' gives 2, so letters must be upper case. Without a volume the 0 is not used, as both
        // queries below are made only when there is one.
        const std::uint8_t driveIndex = volume != nullptr ? static_cast<std::uint8_t>(volume->letter - 'A') : 0;
        e["EncryptableHint"] = supported && p.encryptable;
        std::uint32_t protection = 0;
        // Only a status of exactly 1 withdraws the hint, while the Bitlocker member further down
        // is true for any non-zero status. A status of 2 therefore sets Bitlocker and leaves the
        // hint alone.
        if (volume != nullptr && src.bitlockerStatus(driveIndex, protection) == 0 && protection == 1)
            e["EncryptableHint"] = false;
        e["PartitionType"] = static_cast<Json::UInt>(p.mbrType);
        if (p.style == dm::kStyleGpt) {
            e["PartitionTypeGUID"] = guidText(p.typeGuid.data());
            // A type missing from the table keeps its GUID text and gets no description.
            for (const GptTypeName& row : kGptPartitionTypes)
                if (row.type == p.typeGuid)
                    e["PartitionTypeGUID_Desc"] = row.name;
            e["GPTAttributes"] = static_cast<Json::UInt64>(p.attributes);
            e["PartitionIdGUID"] = guidText(p.idGuid.data());
        }
        e["HiddenSectors"] = p.hiddenSectors;
        e["InExtended"] = p.inExtended;
        e["Recognized"] = p.recognized;
        // One unrecognized partition is enough to set this bit for the whole disk.
        if (!p.recognized)
            problems |= 1;
        e["PartitionNumber"] = p.number;
        e["PartitionStart"] = static_cast<Json::UInt64>(p.start);
        e["PartitionSize"] = static_cast<Json::UInt64>(p.length);
        e["PartitionBit"] = p.bit;
        if (volume != nullptr) {
            e["VolumeIndex"] = volumeIndex;
            Json::Value& v = d["Volumes"][static_cast<Json::ArrayIndex>(volumeIndex)];
            v["MntLetter"] = std::string(1, volume->letter);
            v["Label"] = volume->label.empty() ? "No Name" : volume->label;
            if (const auto g = volumeGuid(volume->uuid))
                v["VolumeGUID"] = *g;
            v["FileSystem"] = volume->fileSystem.empty() ? "Unknown FS" : volume->fileSystem;
            if (src.bitlockerStatus(driveIndex, protection) == 0)
                v["Bitlocker"] = protection != 0;
            ++volumeIndex;
        }
    }
    d["ProblemFlags1"] = problems;
}

} // namespace

// With start 0, position 30 and total 120 this gives 25, or 75 when decrypting.
std::int64_t percentOf(std::uint64_t start, std::uint64_t current, std::uint64_t total, bool decrypting)
{
    // Guards the divisions below against a zero divisor.
    if (total == 0)
        return 0;
    // A position before the start counts as nothing done, one past the end as all of it.
    const std::uint64_t done = current > start ? std::min(current - start, total) : 0;
    const std::uint64_t part = decrypting ? total - done : done;
    // Multiplying the remainder before dividing keeps the fraction: 30 / 120 is 0 in whole
    // numbers, but 3000 / 120 is 25. A full part gives 1 * 100 + 0. The remainder must stay below
    // about 1.8e17 for the product to fit in 64 bits.
    return static_cast<std::int64_t>((part / total) * 100 + (part % total) * 100 / total);
}

void addDiskInformation(const SystemSources& src, const DiskModel& model, Json::Value& si)
{
    // With no disks the DiskInformation member is not created at all. A model whose disks are all
    // turned down still gets one, with a DeviceCount of 0.
    if (model.disks.empty())
        return;
    Json::Value& info = si["DiskInformation"];
    info["TotalDeviceCount"] = static_cast<Json::UInt>(model.disks.size());
    info["BootDevice"]["DiskNumber"] = model.populated ? model.bootDisk : kNotNamed;
    info["BootDevice"]["PartitionNumber"] = model.populated ? model.bootPartition : kNotNamed;
    info["SystemPartition"]["DiskNumber"] = model.populated ? model.systemDisk : kNotNamed;
    info["SystemPartition"]["PartitionNumber"] = model.populated ? model.systemPartition : kNotNamed;
    std::uint32_t n = 0;
    std::uint32_t hash = 0;
    for (const auto& [number, disk] : model.disks) {
        if (!reported(disk))
            continue;
        // n advances only for kept disks, so the array has no gaps. If disk 1 of disks 0 to 2 is
        // skipped, disk 2 sits at index 1, and readers must go by DiskNumber.
        Json::Value& d = info["Disk"][n++];
        d["FriendlyName"] = disk.friendlyName;
        d["DiskNumber"] = disk.number;
        d["BusType"] = disk.busType;
        d["PartitionScheme"] = disk.layout.style;
        // A disk the service could not read has no known table, which is not the same as none.
        if (disk.readError != 0)
            d["ReadError"] = std::strerror(static_cast<int>(disk.readError));
        d["RemovableStatus"] = disk.removable ? 1u : 0u;
        d["Size"] = static_cast<Json::UInt64>(disk.sectorCount * disk.bytesPerSector);
        d["SectorSize"] = disk.bytesPerSector;
        d["Pdo"] = disk.pdo;
        d["DynamicDisk"] = disk.dynamic;
        d["EncryptableHint"] = disk.encryptableHint;
        std::uint32_t words[4] = {};
        // Encrypted says that the service answered for this disk, whatever the bits in the words
        // are. addDiskEncInfo asks again and reports the bits.
        const bool encrypted = src.volumeStatus(disk.number, words) == 0;
        d["EncInfo"]["Encrypted"] = encrypted;
        std::uint32_t first = 0;
        if (encrypted) {
            std::uint32_t processing = kNotNamed;
            std::int64_t percentage = 0;
            first = addDiskEncInfo(src, disk, d["EncInfo"], processing, percentage);
            // Both members belong to the whole section, so with two disks at work the
            // higher-numbered one, visited last, is the one that remains.
            if (processing != kNotNamed) {
                info["ProcessingDisk"] = processing;
                info["BatchPercentage"] = static_cast<Json::Int64>(percentage);
            }
        }
        addPartitions(src, disk, d);
        // This must follow addPartitions, which creates the array passed on here.
        if (encrypted && !disk.layout.partitions.empty()) {
            SecureBuffer block(kStatusBlockBytes);
            if (src.statusData(disk.number, block.data()) == 0)
                addPartitionEncInfo(std::span<const std::uint8_t, kStatusBlockBytes>(block.data(), kStatusBlockBytes),
                                    disk, (first & kDecrypting) != 0, d["Partitions"]);
        }
        // The register is carried from disk to disk, so the result depends on the order; the map's
        // ascending keys keep that order the same from run to run.
        hash = foldWord(hash, disk.layout.checksum);
    }
    info["DeviceCount"] = n;
    info["FullDiskInfoHash"] = model.fullDiskInfoHash;
    info["DiskInfoHash"] = hash;
}

} // namespace zxp::sysinfo
