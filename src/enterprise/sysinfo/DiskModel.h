#pragma once
// The report's picture of the machine's disks: every disk the driver host numbers, as the service
// describes it, with its layout turned into partitions with their selection bits, the drive letters
// on them and a checksum of each layout that the server's full-disk commands compare.
#include "clients/diskrecord/DiskDescription.h"
#include "common/diskmodel/Partition.h"
#include "enterprise/sysinfo/SystemSources.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace zxp::sysinfo {

inline constexpr std::uint32_t kNotNamed = 0xFFFFFFFF;

struct DiskVolume
{
    char letter = 0; // 'C' …
    std::string label;
    std::string fileSystem;
    std::string uuid;
};

struct DiskPartition
{
    std::uint32_t style = 0;
    std::int64_t start = 0;
    std::int64_t length = 0;
    std::uint32_t number = 0;
    std::uint8_t mbrType = 0;
    std::uint32_t hiddenSectors = 0;
    diskmodel::Guid typeGuid{};
    diskmodel::Guid idGuid{};
    std::uint64_t attributes = 0;
    bool inExtended = false;
    bool recognized = false;
    bool encryptable = false;
    std::uint32_t bit = 0; // 0: past the 32 bits a selection can name
    int volume = -1;       // index into the disk's volumes
};

struct DiskLayout
{
    std::uint32_t style = diskmodel::kStyleRaw;
    std::uint32_t checksum = 0;
    bool hasExtended = false;
    std::int64_t extendedStart = 0;
    std::int64_t extendedEnd = 0;
    std::vector<DiskPartition> partitions;
};

struct ModelDisk
{
    std::uint32_t number = 0;
    std::string pdo;
    std::string friendlyName;
    std::uint32_t busType = 0;
    bool removable = false;
    std::uint32_t bytesPerSector = 0;
    std::uint64_t lengthBytes = 0;
    std::uint64_t sectorCount = 0;
    bool encryptableHint = true;
    bool dynamic = false;
    // Why the service could not read the disk (an errno); 0 when it could.
    std::uint32_t readError = 0;
    DiskLayout layout;
    std::vector<DiskVolume> volumes;
};

struct DiskModel
{
    bool populated = false;
    std::uint32_t fullDiskInfoHash = 0xFFFFFFFF;
    std::map<std::uint32_t, ModelDisk> disks;
    std::uint32_t bootDisk = kNotNamed, bootPartition = kNotNamed;
    std::uint32_t systemDisk = kNotNamed, systemPartition = kNotNamed;
};

// The layout after the service's first 512 bytes (style, count, 40-byte header, 144-byte entries).
// Only entries the bytes hold are read. False when the bytes hold no layout head.
bool readLayoutRecord(std::span<const std::uint8_t> layout, DiskLayout& out);
// The register folded over the four bytes of `value`, least significant first.
std::uint32_t foldWord(std::uint32_t crc, std::uint32_t value);
// Asks the service for every disk the host numbers, and the host for the boot and system disks.
void populateDiskModel(const SystemSources& src, DiskModel& model);

} // namespace zxp::sysinfo
