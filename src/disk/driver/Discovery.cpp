#include "disk/driver/Discovery.h"

#include <algorithm>
#include <cstring>

#include "disk/driver/ChunkJournal.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/Handover.h"
#include "disk/driver/SectorMap.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/PlaceholderKey.h"
#include "formats/disk/PrebootFiles.h"
#include "formats/disk/Zxpfs.h"
#include "platform/SecureBuffer.h"

namespace zxp::fde {

using namespace kernel;

namespace {

constexpr std::int64_t kFixedOldMbr = 7;
constexpr std::int64_t kFixedSystemData = 8;
constexpr std::int64_t kFixedSkipChunk = 9;
constexpr std::int64_t kFixedStatus = 10;
constexpr std::int64_t kFixedSecurity = 11;

bool hasMagic(const std::uint8_t* block, const char* magic)
{
    return std::memcmp(block, magic, 4) == 0;
}

// One discovery's reads: the buffer is zeroed before every read, so a failed read can never be
// taken for the block the previous read found.
class Reader
{
public:
    Reader(ZxpFdeDisk& disk, DiscoveryResults& results) : m_disk(disk), m_results(results) {}

    bool read(std::int64_t sector, std::uint32_t count = 1)
    {
        std::memset(m_buffer.data(), 0, m_buffer.size());
        if (sector < 0 || count > 2)
            return false;
        return NT_SUCCESS(ReadSectors(m_disk, static_cast<std::uint64_t>(sector), count, m_buffer.data(), 0, 0));
    }
    // Reads a metadata block and tells whether it carries the magic; a checksum that does not match is
    // logged and counted, the block is still taken.
    bool readBlock(std::int64_t sector, const char* magic)
    {
        if (!read(sector) || !hasMagic(m_buffer.data(), magic))
            return false;
        if (!disk::ZxpBlockCrc32Valid(m_buffer.data())) {
            ++m_results.checksumMismatches;
            ZxpFdeLog("%.4s block at sector %lld has a bad checksum", magic, static_cast<long long>(sector));
        }
        return true;
    }
    std::uint8_t* data() { return m_buffer.data(); }
    ~Reader() { secureWipe(m_buffer.data(), m_buffer.size()); }

private:
    ZxpFdeDisk& m_disk;
    DiscoveryResults& m_results;
    std::vector<std::uint8_t> m_buffer = std::vector<std::uint8_t>(2 * 512); // discovery runs on 512-byte sectors only
};

void loadPlaceholderKey(ZxpFdeDisk& disk)
{
    std::uint8_t key[64] = {};
    std::memset(key, disk::kPlaceholderKeyByte, 32);
    SetDiskKey(disk, key);
    disk.placeholderKey = 1;
    ZxpFdeLog("Failed to find aes_enc_key_ptr using constant value!!!");
}

void loadHandedOverKey(ZxpFdeDisk& disk, const DiscoveryInputs& inputs)
{
    SetDiskKey(disk, inputs.handedOverKey);
    disk.placeholderKey = 0;
}

void takeConversionState(ZxpFdeDisk& disk, std::uint32_t flags, DiscoveryResults& results)
{
    const bool encrypting = (flags & statblk::kFlagEncrypting) != 0;
    const bool decrypting = (flags & statblk::kFlagDecrypting) != 0;
    if (encrypting || decrypting)
        disk.conversionPaused = 1;
    disk.encrypting = encrypting ? 1 : 0;
    disk.decrypting = decrypting ? 1 : 0;
    const bool isProtected = encrypting || decrypting || (flags & statblk::kFlagEncrypted) != 0;
    disk.isProtected = isProtected ? 1 : 0;
    if (isProtected)
        ++results.protectedDisks;
}

} // namespace

NTSTATUS DiscoverMetadata(ZxpFdeDisk& disk, const DiscoveryInputs& inputs, DiscoveryResults& results)
{
    // The blocks are 512 bytes at 512-byte sectors; other disks carry no metadata of ours.
    if (disk.sectorSize != 512)
        return STATUS_SUCCESS;
    Reader reader(disk, results);
    std::uint8_t* b = reader.data();
    if (!reader.read(0))
        return STATUS_SUCCESS;

    // 1. The loader in sector 0, believed only with a hand-over block from its pre-boot manager.
    const bool loaderIdentified =
        std::memcmp(b + disk::loadermark::kIdOffset, disk::loadermark::kId, disk::loadermark::kIdSize) == 0;
    const bool haveCopy = inputs.handoverCopy != nullptr && zxp::loadLe32(inputs.handoverCopy) == handover::kMagic;
    const std::uint32_t handoverFlags = haveCopy ? zxp::loadLe32(inputs.handoverCopy + handover::kFlags) : 0;
    if (loaderIdentified && haveCopy) {
        if ((handoverFlags & handover::kFlagSafeStart) != 0) {
            disk.loaderPresent = 0;
            return STATUS_SUCCESS;
        }
        disk.loaderPresent = 1;
        disk.metadataPresent = 1;
    } else {
        disk.loaderPresent = 0;
    }

    // 2. The loader reference and the pre-boot file system behind it.
    disk.fsHeader.clear();
    disk::ZxpfsVolume volume{};
    const std::uint8_t* marker = nullptr;
    for (std::size_t at = 0; at + 12 <= 512; ++at) {
        if (std::memcmp(b + at, "ZXBL", 4) == 0) {
            marker = b + at;
            break;
        }
    }
    if (disk.loaderPresent != 0 && marker != nullptr) {
        const std::uint64_t loaderStart = zxp::loadLe64(marker + 4);
        results.loaderStartFound = true;
        results.loaderStart = loaderStart;
        if (loaderStart < disk.totalSectors && reader.read(static_cast<std::int64_t>(loaderStart))) {
            if (disk.diskNumber == 0) {
                disk.loaderVersion = zxp::loadBe16(b + 8);
                results.loaderVersion = disk.loaderVersion;
            }
            const std::uint64_t fsStart = zxp::loadLe64(b + 14);
            if ((b[10] & 1) != 0 && fsStart < disk.totalSectors && reader.read(static_cast<std::int64_t>(fsStart), 2) &&
                disk::ZxpfsMount(&volume, b, fsStart, kZxpfsAreaSectors) == disk::ZxpfsStatus::Ok) {
                disk.fsHeader.assign(b, b + disk::kZxpfsHeaderSize);
                disk.fsStart = fsStart;
                if (disk.diskNumber == 0) {
                    disk.bootDisk = 1;
                    results.bootFsFound = true;
                    results.bootFsStart = fsStart;
                    results.bootFsHeader = disk.fsHeader;
                }
            }
        }
    }

    // 3. The fixed-sector layout.
    disk.fixedSectorLayout = reader.readBlock(kFixedStatus, "ZXSB") ? 1 : 0;
    const bool fixed = disk.fixedSectorLayout != 0;
    if (disk.fsHeader.empty() && !fixed)
        return STATUS_SUCCESS;
    const auto where = [&](const char* name, std::int64_t fixedSector) -> std::int64_t {
        const disk::ZxpfsLocation at = disk::ZxpfsFindFile(&volume, name, fixedSector, fixed, false);
        return at.status == disk::ZxpfsStatus::Ok ? static_cast<std::int64_t>(at.sector) : -1;
    };
    if (disk.loaderPresent != 0) {
        const std::int64_t systemData = where("sdatblk", kFixedSystemData);
        if (systemData >= 0 && reader.read(systemData))
            results.systemDataBlock.assign(b, b + 512);
    }

    // 4. Skip chunk, status block and key.
    disk.skipChunk.fill(0);
    if (reader.readBlock(where("skpchnk", kFixedSkipChunk), "ZXSK"))
        std::memcpy(disk.skipChunk.data(), b, 512);

    const std::int64_t statusSector = where("statblk", kFixedStatus);
    const bool gpt = reader.readBlock(statusSector, "ZXGS");
    const bool mbr = !gpt && hasMagic(b, "ZXSB");
    if (!gpt && !mbr)
        return STATUS_SUCCESS;
    std::memcpy(disk.statusBlock.data(), b, 512);
    const std::uint32_t flags = zxp::loadLe32(b + statblk::kFlags);
    const bool handedOver = inputs.handedOverKey != nullptr;
    const std::int64_t securitySector = where("secblk", kFixedSecurity);
    if (gpt) {
        if (reader.readBlock(securitySector, "ZXXB")) {
            if ((b[223] & kSecurityFlagHandedOverKey) != 0) {
                if (handedOver && (handoverFlags & handover::kFlagKeepHandedKey) == 0)
                    loadHandedOverKey(disk, inputs);
            } else if (handedOver && disk.removableMediaDisk == 0) {
                loadHandedOverKey(disk, inputs);
            } else {
                loadPlaceholderKey(disk);
            }
            std::memcpy(disk.securityIdentity.data(), b + 207, 16);
        }
    } else {
        if (handedOver && disk.removableMediaDisk == 0) {
            loadHandedOverKey(disk, inputs);
            if (statusSector == kFixedStatus)
                disk.fixedSectorLayout = 1;
        }
        if (reader.read(securitySector))
            std::memcpy(disk.securityIdentity.data(), b + 207, 16);
    }
    LoadStatusRegions(disk, disk.statusBlock.data());
    takeConversionState(disk, flags, results);
    // A conversion chunk interrupted while it was written is settled before anything reads the disk.
    if (ChunkInFlight(disk) && disk.placeholderKey == 0)
        RecoverInterruptedChunk(disk);
    return STATUS_SUCCESS;
}

NTSTATUS DiscoverMetadata(ZxpFdeDisk& disk)
{
    DiscoveryInputs inputs;
    DiscoveryResults results;
    CZXPFDE_Driver* context = ZxpFdeContext();
    ZxpFdeDriverState& state = ZxpFdeState();
    if (context != nullptr && zxp::loadLe32(context->handoverCopy) == handover::kMagic)
        inputs.handoverCopy = context->handoverCopy;
    if (state.keyMaterialValid.load() && state.keyMaterial)
        inputs.handedOverKey = state.keyMaterial.data();
    const NTSTATUS status = DiscoverMetadata(disk, inputs, results);
    if (context == nullptr)
        return status;
    if (results.loaderStartFound)
        context->loaderFsStart = results.loaderStart;
    if (results.bootFsFound) {
        context->loaderFsPresent = true;
        context->loaderFsStart = results.bootFsStart;
        if (context->loaderFsHeader && context->loaderFsHeader.size() >= results.bootFsHeader.size())
            std::memcpy(context->loaderFsHeader.data(), results.bootFsHeader.data(), results.bootFsHeader.size());
    }
    if (!results.systemDataBlock.empty() && context->systemDataBlock && context->systemDataBlock.size() >= 512) {
        std::memcpy(context->systemDataBlock.data(), results.systemDataBlock.data(), 512);
        context->systemDataLoaded = true;
    }
    context->encryptedPartitions += results.protectedDisks;
    return status;
}

bool ConversionKeyAcceptable(const ZxpFdeDisk& disk)
{
    if (disk.placeholderKey == 0 && disk.keyObject && disk.keyObject->active != 0)
        return true;
    ZxpFdeLog("*** Disk %u has no key but the public placeholder: no conversion may run under it ***",
              static_cast<unsigned>(disk.diskNumber));
    return false;
}

} // namespace zxp::fde
