#pragma once
// One entry of a disk's layout as the full-disk tools select it: its place, its type, and the one
// bit that names it in a conversion's partition mask. Shared by every program that lists disks.
#include <array>
#include <cstdint>

#include "clients/diskrecord/DiskDescription.h"

namespace zxp::diskmodel {

class CPhysicalDisk;
class CVolume;

inline constexpr std::size_t kLayoutEntrySize = 144;
inline constexpr std::uint32_t kStyleMbr = 0;
inline constexpr std::uint32_t kStyleGpt = 1;
inline constexpr std::uint32_t kStyleRaw = 2;

// A GUID from its four fields, stored as Windows stores it (the first three little-endian).
constexpr Guid makeGuid(std::uint32_t a, std::uint16_t b, std::uint16_t c, std::uint64_t d)
{
    Guid g{};
    for (int i = 0; i < 4; ++i)
        g[i] = static_cast<std::uint8_t>(a >> (8 * i));
    for (int i = 0; i < 2; ++i) {
        g[4 + i] = static_cast<std::uint8_t>(b >> (8 * i));
        g[6 + i] = static_cast<std::uint8_t>(c >> (8 * i));
    }
    for (int i = 0; i < 8; ++i)
        g[8 + i] = static_cast<std::uint8_t>(d >> (8 * (7 - i)));
    return g;
}

// Type GUIDs the model looks for.
extern const Guid kBasicDataType;
extern const Guid kEfiSystemType;
extern const Guid kLdmMetadataType;
extern const Guid kLdmDataType;

// The MBR types the full-disk tools know how to encrypt: the FAT and NTFS families.
bool IsKnownMbrType(std::uint32_t type);

class CPartition
{
public:
    CPartition(CPhysicalDisk& disk, const std::uint8_t* entry, std::uint32_t bit);
    virtual ~CPartition() = default;
    CPartition(const CPartition&) = delete;
    CPartition& operator=(const CPartition&) = delete;

    virtual bool IsKnownType() const = 0;
    virtual std::uint32_t GetHiddenSectors() const = 0;
    virtual bool IsEncryptable() const = 0;
    virtual void Initialise() = 0;

    std::uint32_t mbrType = 0;
    Guid typeGuid{};
    Guid idGuid{};
    std::uint32_t style = 0;
    std::int64_t startingOffset = 0;
    std::int64_t length = 0;
    bool inExtended = false;
    std::array<std::uint8_t, kLayoutEntrySize> entry{};
    std::uint32_t bit = 0;
    CVolume* volume = nullptr;
    CPhysicalDisk* disk = nullptr;
    bool encryptable = false;
};

class CPartition_GPT final : public CPartition
{
public:
    using CPartition::CPartition;
    bool IsKnownType() const override { return true; }
    std::uint32_t GetHiddenSectors() const override { return 0; }
    bool IsEncryptable() const override;
    void Initialise() override;
};

class CPartition_MBR final : public CPartition
{
public:
    using CPartition::CPartition;
    bool IsKnownType() const override;
    std::uint32_t GetHiddenSectors() const override;
    bool IsEncryptable() const override { return IsKnownType(); }
    void Initialise() override;
};

} // namespace zxp::diskmodel
