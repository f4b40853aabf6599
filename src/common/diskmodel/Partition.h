#pragma once
// One entry of a disk's layout as the full-disk tools select it: its place, its type, and the one
// bit that names it in a conversion's partition mask. Shared by every program that lists disks.
#include <array>
#include <cstdint>

#include "common/diskmodel/DiskDescription.h"

namespace zxp::diskmodel {

class CPhysicalDisk;
class CVolume;

inline constexpr std::size_t kLayoutEntrySize = 144;
inline constexpr std::uint32_t kStyleMbr = 0;
inline constexpr std::uint32_t kStyleGpt = 1;
inline constexpr std::uint32_t kStyleRaw = 2;

// Type GUIDs the model looks for.
extern const Guid kBasicDataType;
extern const Guid kEfiSystemType;
extern const Guid kLdmMetadataType;
extern const Guid kLdmDataType;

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
