#include "disk/driver/Discovery.h"

#include <algorithm>
#include <array>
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
    // Believing it lets the loader's key, its file system and its system data be taken; where the
    // ciphertext lies is read from its file system all the same, so that a host started without the
    // hand-over never writes plaintext among it.
    const bool loaderIdentified =
        std::memcmp(b + disk::loadermark::kIdOffset, disk::loadermark::kId, disk::loadermark::kIdSize) == 0;
    const bool haveCopy = inputs.handoverCopy != nullptr && zxp::loadLe32(inputs.handoverCopy) == handover::kMagic;
    const std::uint32_t handoverFlags = haveCopy ? zxp::loadLe32(inputs.handoverCopy + handover::kFlags) : 0;
    const bool safeStart = loaderIdentified && haveCopy && (handoverFlags & handover::kFlagSafeStart) != 0;
    if (loaderIdentified && haveCopy && !safeStart) {
        disk.loaderPresent = 1;
        disk.metadataPresent = 1;
    } else {
        disk.loaderPresent = 0;
    }
    const bool believed = disk.loaderPresent != 0;

    // 2. The loader reference and the pre-boot file system behind it. After a Safe Start the disk
    // keeps what the running system gave it.
    if (!safeStart)
        disk.fsHeader.clear();
    disk::ZxpfsVolume volume{};
    const std::uint8_t* marker = nullptr;
    for (std::size_t at = 0; at + 12 <= 512; ++at) {
        if (std::memcmp(b + at, "ZXBL", 4) == 0) {
            marker = b + at;
            break;
        }
    }
    bool mounted = false;
    bool located = false; // the file system was found behind a loader that is not believed
    if (loaderIdentified && marker != nullptr) {
        const std::uint64_t loaderStart = zxp::loadLe64(marker + 4);
        if (believed) {
            results.loaderStartFound = true;
            results.loaderStart = loaderStart;
        }
        if (loaderStart < disk.totalSectors && reader.read(static_cast<std::int64_t>(loaderStart))) {
            if (believed && disk.diskNumber == 0) {
                disk.loaderVersion = zxp::loadBe16(b + 8);
                results.loaderVersion = disk.loaderVersion;
            }
            const std::uint64_t fsStart = zxp::loadLe64(b + 14);
            if ((b[10] & 1) != 0 && fsStart < disk.totalSectors && reader.read(static_cast<std::int64_t>(fsStart), 2) &&
                disk::ZxpfsMount(&volume, b, fsStart, kZxpfsAreaSectors) == disk::ZxpfsStatus::Ok) {
                mounted = true;
                located = !believed;
                if (believed) {
                    disk.fsHeader.assign(b, b + disk::kZxpfsHeaderSize);
                    disk.fsStart = fsStart;
                }
                if (believed && disk.diskNumber == 0) {
                    disk.bootDisk = 1;
                    results.bootFsFound = true;
                    results.bootFsStart = fsStart;
                    results.bootFsHeader = disk.fsHeader;
                }
            }
        }
    }

    // 3. The fixed-sector layout: such a disk is read from its fixed sectors, wherever an unbelieved
    // loader points. After a Safe Start it is not taken for one, so nothing moves it into a loader
    // file.
    const bool fixed = reader.readBlock(kFixedStatus, "ZXSB");
    if (!safeStart)
        disk.fixedSectorLayout = fixed ? 1 : 0;
    if (fixed && located) {
        volume = disk::ZxpfsVolume{};
        located = false;
    }
    if (!mounted && !fixed)
        return STATUS_SUCCESS;
    // After a Safe Start, or behind a loader that is not believed, only a disk that holds ciphertext is
    // taken, and without any key: its encrypted region is known and kept from writes, nothing else of
    // the disk changes.
    const bool keyless = located || safeStart;
    const auto where = [&](const char* name, std::int64_t fixedSector) -> std::int64_t {
        const disk::ZxpfsLocation at = disk::ZxpfsFindFile(&volume, name, fixedSector, fixed, false);
        return at.status == disk::ZxpfsStatus::Ok ? static_cast<std::int64_t>(at.sector) : -1;
    };

    // 4. Status block, skip chunk and key.
    const std::int64_t statusSector = where("statblk", kFixedStatus);
    const bool gpt = reader.readBlock(statusSector, "ZXGS");
    const bool mbr = !gpt && hasMagic(b, "ZXSB");
    const std::uint32_t flags = gpt || mbr ? zxp::loadLe32(b + statblk::kFlags) : 0;
    if (keyless && (flags & (statblk::kFlagEncrypted | statblk::kFlagEncrypting | statblk::kFlagDecrypting)) == 0)
        return STATUS_SUCCESS;
    std::array<std::uint8_t, kMetadataBlockSize> status{};
    std::memcpy(status.data(), b, status.size());
    if (believed) {
        const std::int64_t systemData = where("sdatblk", kFixedSystemData);
        if (systemData >= 0 && reader.read(systemData))
            results.systemDataBlock.assign(b, b + 512);
    }
    disk.skipChunk.fill(0);
    if (reader.readBlock(where("skpchnk", kFixedSkipChunk), "ZXSK"))
        std::memcpy(disk.skipChunk.data(), b, 512);
    if (!gpt && !mbr)
        return STATUS_SUCCESS;
    disk.statusBlock = status;
    secureWipe(status.data(), status.size());
    const bool handedOver = inputs.handedOverKey != nullptr && !keyless;
    const std::int64_t securitySector = where("secblk", kFixedSecurity);
    if (gpt) {
        if (reader.readBlock(securitySector, "ZXXB")) {
            if (keyless) {
                // Not even the placeholder: the key it stands for was never handed over.
            } else if ((b[223] & kSecurityFlagHandedOverKey) != 0) {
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
