#pragma once
// The machine's disks as the full-disk driver host serves them, one model per process: for each
// disk its description, its layout turned into partitions with their selection bits, and the drive
// letters that live on it. Disk numbers are the host's; the service answers every question.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clients/diskrecord/DiskDescription.h"
#include "common/diskmodel/DiskService.h"
#include "common/diskmodel/Partition.h"
#include "common/diskmodel/Volume.h"
#include "platform/SecureBuffer.h"

namespace zxp::diskmodel {

class CDiskModel;

inline constexpr std::uint32_t kMaxDisks = 32;
inline constexpr std::uint32_t kUnknownDisk = 255;

class CPhysicalDisk
{
public:
    // Queries the disk at once; a disk whose number stays kUnknownDisk could not be read.
    CPhysicalDisk(CDiskModel& model, std::string path, const DiskDescription& description);
    CPhysicalDisk(const CPhysicalDisk&) = delete;
    CPhysicalDisk& operator=(const CPhysicalDisk&) = delete;

    std::uint32_t Query(const DiskDescription& description);

    bool queried = false;
    std::string path; // the lower device, which names the disk across refreshes
    std::string displayName;
    std::string vendorId;
    std::string productId;
    std::map<std::int64_t, std::unique_ptr<CVolume>> volumes;
    std::vector<std::unique_ptr<CPartition>> partitions;
    bool supported = false;
    std::uint32_t diskNumber = kUnknownDisk;
    std::uint32_t mediaType = 0;
    std::uint32_t busType = 0;
    std::uint32_t partitionStyle = kStyleRaw;
    std::uint64_t geometrySectorCount = 0;
    std::uint64_t sectorCount = 0;
    std::uint64_t diskLength = 0;
    std::uint32_t bytesPerSector = 0;
    // Why the service could not read the disk (an errno); 0 when it could. Such a disk shows its
    // size and bus, and no layout.
    std::uint32_t readError = 0;
    bool hasExtended = false;
    std::int64_t extendedFirst = 0;
    std::int64_t extendedLast = 0;
    bool geometryRead = false;
    bool removable = false;
    bool writable = false;
    SecureBuffer firstSector; // the block before the layout; empty when not kept
    bool dynamic = false;
    CDiskModel* model = nullptr;

private:
    std::uint32_t readLayout();
    void walkPartitions();
};

class CDiskModel
{
public:
    explicit CDiskModel(DiskService& service);
    ~CDiskModel();
    CDiskModel(const CDiskModel&) = delete;
    CDiskModel& operator=(const CDiskModel&) = delete;

    std::uint32_t OpenControlDevice();
    // Rebuilds the model; 0, or the reason it kept what it had.
    std::uint32_t Refresh();
    CPhysicalDisk* FindDiskByNumber(std::uint32_t number) const;
    std::uint32_t FindBootDisk(std::uint32_t& number) const;
    std::uint32_t FindDiskOfDriveLetter(char16_t letter, CPhysicalDisk*& disk) const;

    const std::map<std::uint32_t, std::unique_ptr<CPhysicalDisk>>& disks() const { return m_disks; }
    bool built() const { return m_built; }
    std::uint32_t logicalDriveMask() const { return m_driveMask; }
    DiskService& service() { return m_service; }

private:
    DiskService& m_service;
    std::map<std::uint32_t, std::unique_ptr<CPhysicalDisk>> m_disks;
    std::uint32_t m_driveMask = 0;
    bool m_built = false;
    bool m_controlOpened = false;
};

// The process's model, over the service client library.
CDiskModel& TheDiskModel();

} // namespace zxp::diskmodel
