#include "services/folderfilter/MediumRecord.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/ByteOrder.h"
#include "clients/fdecontrol/FdeControlClient.h"
#include "formats/disk/Cipher.h"
#include "formats/disk/MediaRecord.h"
#include "formats/disk/StatusBlock.h"
#include "platform/SecureBuffer.h"
#include "platform/sys/Random.h"
#include "services/folderfilter/FilterSeams.h"

namespace zxp::folderfilter {
namespace {

namespace mediarec = disk::mediarec;

// Past every boot sector's parameter block (FAT32's ends at 90, exFAT's boot code starts at 120)
// and with the whole record clear of the 0x55AA signature.
constexpr std::size_t kRecordOffset = 120;
static_assert(kRecordOffset % 4 == 0 && kRecordOffset + mediarec::kSize <= 510);
// Both bytes set and above 256: the medium has no partition table, so the host gives the volume's
// boot sector its name back on reads.
constexpr std::uint16_t kNoTableHint = 0x0201;
constexpr std::uint32_t kConverted =
    disk::statblk::kFlagEncrypting | disk::statblk::kFlagDecrypting | disk::statblk::kFlagEncrypted;
// What the host's reads give the record sector of an encrypted medium back (it clears them on disk).
constexpr std::uint8_t kBootJump[3] = {0xEB, 0x58, 0x90};

bool isVolumeBootRecord(const std::uint8_t* s)
{
    return std::memcmp(s + 3, "NTFS    ", 8) == 0 || std::memcmp(s + 54, "FAT12   ", 8) == 0 ||
           std::memcmp(s + 54, "FAT16   ", 8) == 0 || std::memcmp(s + 82, "FAT32   ", 8) == 0 ||
           std::memcmp(s + 3, "EXFAT   ", 8) == 0;
}

// The first primary partition that holds a volume, or 0.
std::uint64_t firstPartitionStart(const std::uint8_t* s)
{
    if (s[510] != 0x55 || s[511] != 0xAA)
        return 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* e = s + 446 + 16 * i;
        const std::uint8_t type = e[4];
        if (type == 0 || type == 0x05 || type == 0x0F || type == 0x85 || type == 0xEE)
            continue;
        if (const std::uint32_t start = loadLe32(e + 8); start != 0)
            return start;
    }
    return 0;
}

struct RecordSector
{
    std::array<std::uint8_t, 512> bytes{};
    std::uint64_t number = 0;
    bool noTable = true;
    int recordAt = -1; // where a record lies in it now

    ~RecordSector() { secureWipe(bytes.data(), bytes.size()); }
};

// Where the medium's record is or goes, as the host looks for it: sector 0 when it holds one or is
// a volume's boot sector (or the medium shows no partition), else its first partition's first sector.
std::uint32_t readRecordSector(fde::client::FdeControlClient& host, std::uint32_t disk, RecordSector& out)
{
    if (host.readSectors(disk, 0, 1, out.bytes) != 0)
        return FILTER_ERROR_NO_MEDIA_IN_DRIVE;
    out.recordAt = disk::FindRemovableRecordOffset(out.bytes.data());
    if (out.recordAt >= 0 || isVolumeBootRecord(out.bytes.data()))
        return 0;
    const std::uint64_t start = firstPartitionStart(out.bytes.data());
    if (start == 0)
        return 0;
    out.number = start;
    out.noTable = false;
    if (host.readSectors(disk, start, 1, out.bytes) != 0)
        return FILTER_ERROR_NO_MEDIA_IN_DRIVE;
    out.recordAt = disk::FindRemovableRecordOffset(out.bytes.data());
    return 0;
}

bool openHost(fde::client::FdeControlClient& host)
{
    host.setTimeout(10000);
    return host.open(fde::client::Device::Private);
}

} // namespace

bool mediumDataKey(uid_t user, std::uint32_t keyId, std::uint16_t subId, std::span<const std::uint8_t, 20> iv,
                   std::span<const std::uint8_t, 8> storedCheck, SecureBuffer& key)
{
    // The token must prove the key before anything is derived from it.
    std::array<std::uint8_t, 8> check;
    std::copy(storedCheck.begin(), storedCheck.end(), check.begin());
    if (transformWithUserKey(user, keyId, subId, iv, 0, check) != 0 || check != kKeyCheckConstant)
        return false;
    SecureBuffer derived(32);
    if (transformWithUserKey(user, keyId, subId, iv, 64, derived.span()) != 0)
        return false;
    key = std::move(derived);
    return true;
}

std::uint32_t writeMediumRecord(std::uint32_t disk, const DriveBlock& block, uid_t owner)
{
    const std::uint32_t keyId = loadLe32(block.data() + blockoff::keyId);
    const std::uint16_t subId = loadLe16(block.data() + blockoff::subId);
    const std::span<const std::uint8_t, 20> iv(block.data() + blockoff::checkIv, 20);
    // The data key is what the host's key request gets back for this record.
    SecureBuffer dataKey;
    if (!mediumDataKey(owner, keyId, subId, iv, std::span<const std::uint8_t, 8>(block.data() + blockoff::keyCheck, 8),
                       dataKey))
        return FILTER_ERROR_ACCESS_DENIED;

    fde::client::FdeControlClient host;
    if (!openHost(host))
        return FILTER_ERROR_NOT_SUPPORTED;
    RecordSector sector;
    if (const std::uint32_t r = readRecordSector(host, disk, sector); r != 0)
        return r;
    std::size_t at = kRecordOffset;
    if (sector.recordAt >= 0) {
        // An earlier set-up's record that never got further is written over in its place; one that
        // shows encrypted data is the only way to that data and stays.
        at = static_cast<std::size_t>(sector.recordAt);
        if ((loadLe32(sector.bytes.data() + at + mediarec::kConversionFlags) & kConverted) != 0)
            return FILTER_ERROR_ALREADY_EXISTS;
    }

    std::uint8_t* record = sector.bytes.data() + at;
    std::memset(record, 0, mediarec::kSize);
    std::memcpy(record, "ZXRS", 4);
    if (sector.noTable) {
        storeBe16(record + mediarec::kTableHint, kNoTableHint);
        std::memcpy(record + mediarec::kFileSystemName, sector.bytes.data() + 3, 8);
    }
    record[mediarec::kMediumFlags] = 1;
    std::copy(iv.begin(), iv.end(), record + mediarec::kCheckIv);
    record[mediarec::kKeySlot] = block[blockoff::keySlot];
    storeLe32(record + mediarec::kKeyId, keyId);
    storeLe16(record + mediarec::kSubId, subId);
    std::copy_n(block.begin() + blockoff::keyCheck, 8, record + mediarec::kKeyCheck);
    // The sector key, new for this medium, wrapped under the data key.
    if (!platform::fillRandom({record + mediarec::kWrappedKey, mediarec::kWrappedKeySize}) ||
        !platform::fillRandom({record + mediarec::kKeyIv, 16}))
        return 31; // ERROR_GEN_FAILURE
    {
        disk::AesEncryptor aes(dataKey.data(), 32);
        disk::CfbEncryptor cfb(&aes, record + mediarec::kKeyIv);
        cfb.ProcessString(record + mediarec::kWrappedKey, mediarec::kWrappedKeySize);
    }
    return host.writeSectors(disk, sector.number, 1, sector.bytes) == 0 ? 0 : FILTER_ERROR_NO_MEDIA_IN_DRIVE;
}

std::uint32_t removeMediumRecord(std::uint32_t disk)
{
    fde::client::FdeControlClient host;
    if (!openHost(host))
        return FILTER_ERROR_NOT_SUPPORTED;
    RecordSector sector;
    if (const std::uint32_t r = readRecordSector(host, disk, sector); r != 0)
        return r;
    if (sector.recordAt < 0)
        return 0;
    std::uint8_t* b = sector.bytes.data();
    std::uint8_t* record = b + sector.recordAt;
    if ((loadLe32(record + mediarec::kConversionFlags) & kConverted) != 0)
        return FILTER_ERROR_ALREADY_EXISTS;
    // The boot sector as the host showed it while the record was loaded.
    if (b[0] == 0 && b[1] == 0 && b[2] == 0)
        std::memcpy(b, kBootJump, 3);
    if (record[mediarec::kTableHint] != 0 && record[mediarec::kTableHint + 1] != 0 &&
        std::all_of(b + 3, b + 11, [](std::uint8_t c) { return c == 0; }))
        std::memcpy(b + 3, record + mediarec::kFileSystemName, 8);
    b[510] = 0x55;
    b[511] = 0xAA;
    std::memset(record, 0, mediarec::kSize);
    return host.writeSectors(disk, sector.number, 1, sector.bytes) == 0 ? 0 : FILTER_ERROR_NO_MEDIA_IN_DRIVE;
}

} // namespace zxp::folderfilter
