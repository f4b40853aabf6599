/*
 * Builds the 64-byte boot-disk record from a located EFI system partition and its disk's udev
 * properties, and later looks that record up among the disks the driver serves. Partition offsets
 * are kept in bytes, so both halves agree whatever a disk's sector size. UpdateEfiStart runs the
 * lookup and stores its outcome in the driver context; the record and its valid flag must be set
 * there beforehand.
 */
#include "disk/driver/BootDiskInformation.h"

#include <cstring>
#include <optional>
#include <string>

#include "base/ByteOrder.h"
#include "base/HexDigits.h"
#include "disk/driver/PartitionTable.h"

namespace zxp::fde {

namespace {

// An MBR disk signature as udev prints it: eight hexadecimal digits.
std::optional<std::uint32_t> mbrSignature(const std::string& text)
{
    // Eight digits of four bits fill the 32-bit value exactly, so the loop below cannot overflow.
    if (text.size() != 8)
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        const int digit = zxp::hexDigitValue(c);
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

} // namespace

bool BootDiskInformationFromEsp(const common::EspLocation& esp, common::EspSource& source,
                                std::uint8_t (&information)[64])
{
    using namespace bootdiskinfo;
    if (esp.named || (esp.diskMajor == 0 && esp.diskMinor == 0))
        return false;
    const auto properties = source.properties(esp.diskMajor, esp.diskMinor);
    if (!properties)
        return false;
    // A missing property reads as empty text; an empty type then matches neither branch below and
    // the function answers false.
    const auto value = [&](const char* key) {
        const auto it = properties->find(key);
        return it == properties->end() ? std::string() : it->second;
    };
    const std::string type = value("ID_PART_TABLE_TYPE");
    const std::string identity = value("ID_PART_TABLE_UUID");
    // Built aside and copied out at the end, so a return halfway leaves the caller's bytes as they
    // were.
    std::uint8_t built[64] = {};
    // The start sector counts 512-byte units: sector 2048 gives offset 1048576.
    const std::uint64_t offset = esp.startSector * 512;
    zxp::storeLe64(built + kBootPartitionOffset, offset);
    zxp::storeLe64(built + kSystemPartitionOffset, offset);
    if (type == "gpt") {
        std::uint8_t guid[16];
        // The lookup compares these bytes with the disk's identifier by memcmp, so both must use
        // the same byte order.
        if (!zxp::parseGuidText(identity.data(), identity.size(), guid))
            return false;
        std::memcpy(built + kBootDeviceGuid, guid, 16);
        std::memcpy(built + kSystemDeviceGuid, guid, 16);
        built[kBootDeviceIsGpt] = 1;
        built[kSystemDeviceIsGpt] = 1;
    } else if (type == "dos") {
        const auto signature = mbrSignature(identity);
        if (!signature)
            return false;
        // Signature text 1a2b3c4d is stored as the bytes 4D 3C 2B 1A.
        zxp::storeLe32(built + kBootDeviceSignature, *signature);
        zxp::storeLe32(built + kSystemDeviceSignature, *signature);
    } else {
        return false;
    }
    std::memcpy(information, built, sizeof(built));
    return true;
}

bool FindEfiSystemPartition(CZXPFDE_Driver& context, std::uint32_t& slot, std::uint32_t& partitionIndex)
{
    using namespace bootdiskinfo;
    const std::uint8_t* information = context.bootDiskInformation;
    const std::uint64_t offset = zxp::loadLe64(information + kSystemPartitionOffset);
    const std::size_t count = context.diskCount.load();
    for (std::size_t i = 0; i < count && i < kMaxDisks; ++i) {
        ZxpFdeDisk* disk = context.disks[i].load();
        // Empty slots and disks on their way out are passed over, as are those whose sector size
        // is still zero, which would turn each partition offset into 0.
        if (disk == nullptr || disk->removing.load() || disk->sectorSize == 0)
            continue;
        GptLayout layout;
        // An unreadable partition table rules out this disk alone; the search goes on with the
        // next slot.
        if (!kernel::NT_SUCCESS(ReadGptLayout(*disk, layout)) ||
            std::memcmp(layout.diskId.data(), information + kSystemDeviceGuid, 16) != 0)
            continue;
        for (std::size_t p = 0; p < layout.partitions.size(); ++p) {
            const GptPartition& partition = layout.partitions[p];
            // With 4096-byte sectors, first sector 256 also gives 1048576 and matches. The outputs
            // are written on a match alone.
            if (partition.firstSector * disk->sectorSize == offset && partition.type == kGptEspType) {
                slot = static_cast<std::uint32_t>(i);
                partitionIndex = static_cast<std::uint32_t>(p);
                return true;
            }
        }
    }
    return false;
}

bool UpdateEfiStart(CZXPFDE_Driver& context)
{
    std::uint32_t slot = 0;
    std::uint32_t partition = 0;
    // Without valid information the search is skipped and the byte is cleared; the slot and
    // partition found are not kept.
    context.efiStart = context.bootDiskInformationValid && FindEfiSystemPartition(context, slot, partition);
    return context.efiStart;
}

} // namespace zxp::fde
