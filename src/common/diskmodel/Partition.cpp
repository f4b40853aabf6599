/*
 * Decodes one 144-byte layout entry into a partition object. The constructor reads the fields both
 * styles share and keeps a copy of the raw entry. Initialise then takes the type, the GUIDs and
 * the encryptable flag from that copy, so they hold only defaults until it has run.
 */
#include "common/diskmodel/Partition.h"

#include <algorithm>

#include "base/ByteOrder.h"

namespace zxp::diskmodel {
namespace {

// Fields of a 144-byte layout entry.
constexpr std::size_t kStyleAt = 0;
constexpr std::size_t kStartAt = 8;
constexpr std::size_t kLengthAt = 16;
constexpr std::size_t kMbrTypeAt = 32;
constexpr std::size_t kHiddenAt = 36;
// Same offset as kMbrTypeAt: the entry's style decides how these bytes are read.
constexpr std::size_t kGptTypeAt = 32;
constexpr std::size_t kGptIdAt = 48;

} // namespace

// The first field is stored low byte first (A2 A0 D0 EB), the last high byte first (87 C0 ...), so
// a plain array comparison matches the entry's bytes.
const Guid kBasicDataType = makeGuid(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87C068B6B72699C7);
const Guid kEfiSystemType = makeGuid(0xC12A7328, 0xF81F, 0x11D2, 0xBA4B00A0C93EC93B);
const Guid kLdmMetadataType = makeGuid(0x5808C8AA, 0x7E8F, 0x42E0, 0x85D2E1E90434CFB3);
const Guid kLdmDataType = makeGuid(0xAF9B60A0, 0x1431, 0x4F62, 0xBC683311714A69AD);

CPartition::CPartition(CPhysicalDisk& owner, const std::uint8_t* layoutEntry, std::uint32_t partitionBit)
    : style(loadLe32(layoutEntry + kStyleAt)),
      startingOffset(static_cast<std::int64_t>(loadLe64(layoutEntry + kStartAt))),
      length(static_cast<std::int64_t>(loadLe64(layoutEntry + kLengthAt))), bit(partitionBit), disk(&owner)
{
    std::copy_n(layoutEntry, kLayoutEntrySize, entry.begin());
}

bool CPartition_GPT::IsEncryptable() const
{
    return typeGuid == kBasicDataType;
}

void CPartition_GPT::Initialise()
{
    std::copy_n(entry.begin() + kGptTypeAt, typeGuid.size(), typeGuid.begin());
    std::copy_n(entry.begin() + kGptIdAt, idGuid.size(), idGuid.begin());
    encryptable = IsEncryptable();
}

bool CPartition_MBR::IsKnownType() const
{
    return IsKnownMbrType(mbrType);
}

bool IsKnownMbrType(std::uint32_t type)
{
    switch (type) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x0E:
        return true;
    // Other types, such as 0x05 or 0x83, are unknown and therefore not encryptable.
    default:
        return false;
    }
}

std::uint32_t CPartition_MBR::GetHiddenSectors() const
{
    return loadLe32(entry.data() + kHiddenAt);
}

void CPartition_MBR::Initialise()
{
    mbrType = entry[kMbrTypeAt];
    typeGuid = {};
    idGuid = {};
    encryptable = IsEncryptable();
}

} // namespace zxp::diskmodel
