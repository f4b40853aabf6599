#include "disk/driver/RemovableRecord.h"
#include "disk/driver/DiskLayout.h"
#include "disk/driver/tests/DiskFixture.h"
#include "disk/format/Cipher.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;

std::vector<std::uint8_t> dataKey()
{
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(0xA0 + i);
    return key;
}

// A media record whose sector key is the fixture's disk key, wrapped under dataKey().
std::vector<std::uint8_t> mediaRecord(std::uint8_t mediumFlags, std::uint32_t conversion, std::uint64_t front)
{
    std::vector<std::uint8_t> record(mediarec::kSize, 0);
    std::memcpy(record.data(), "ZXRS", 4);
    record[mediarec::kMediumFlags] = mediumFlags;
    for (int i = 0; i < 16; ++i)
        record[mediarec::kKeyIv + i] = static_cast<std::uint8_t>(i * 3);
    std::vector<std::uint8_t> wrapped = diskKey();
    const std::vector<std::uint8_t> key = dataKey();
    disk::AesEncryptor aes(key.data(), 32);
    disk::CfbEncryptor cfb(&aes, record.data() + mediarec::kKeyIv);
    cfb.ProcessString(wrapped.data(), wrapped.size());
    std::memcpy(record.data() + mediarec::kWrappedKey, wrapped.data(), 64);
    disk::storeLe32(record.data() + mediarec::kConversionFlags, conversion);
    disk::storeLe64(record.data() + mediarec::kEndSector, 2048);
    disk::storeLe64(record.data() + mediarec::kFront, front);
    return record;
}

class RemovableMedium : public ::testing::Test
{
protected:
    RemovableMedium()
    {
        EXPECT_EQ(InitDisk(disk, 0), STATUS_SUCCESS);
        disk.lowerDevice = &medium;
        disk.totalSectors = 2048;
        disk.removableMediaDisk = 1;
    }
    ~RemovableMedium() override { DestroyDisk(disk); }
    std::uint8_t* sector(std::uint64_t s) { return medium.medium().data() + s * 512; }
    void partitionTable()
    {
        sector(0)[446 + 4] = 0x0C;
        disk::storeLe32(sector(0) + 446 + 8, 64);
        disk::storeLe32(sector(0) + 446 + 12, 1984);
        sector(0)[510] = 0x55;
        sector(0)[511] = 0xAA;
    }

    kernel::testing::MemoryDisk medium{2048};
    ZxpFdeDisk disk;
    RemovableKeyRequester requester = [](const std::uint8_t* record, SecureBuffer& key) {
        EXPECT_EQ(std::memcmp(record, "ZXRS", 4), 0);
        const std::vector<std::uint8_t> k = dataKey();
        std::memcpy(key.data(), k.data(), 32);
        return STATUS_SUCCESS;
    };
};

TEST_F(RemovableMedium, TheRecordIsFoundInSectorZeroOrInTheFirstPartitionAndOnlyWhereItFits)
{
    const struct
    {
        const char* name;
        bool table;
        std::uint64_t recordSector;
        std::size_t offset;
        bool found;
        std::uint8_t noTable;
    } cases[] = {
        {"bare medium, record in sector 0", false, 0, 100, true, 1},
        {"record in the first partition", true, 64, 0, true, 0},
        {"record at the last offset where it fits", true, 64, 196, true, 0},
        {"record that would run past the sector", true, 64, 200, false, 0},
        {"a magic at an odd offset", false, 0, 2, false, 0},
    };
    for (const auto& c : cases) {
        std::fill(medium.medium().begin(), medium.medium().end(), 0);
        if (c.table)
            partitionTable();
        std::memcpy(sector(c.recordSector) + c.offset, "ZXRS", 4);
        disk.noPartitionTable = 0;
        const std::uint8_t* record = LocateRemovableRecord(disk, true);
        EXPECT_EQ(record != nullptr, c.found) << c.name;
        if (record == nullptr)
            continue;
        EXPECT_EQ(disk.recordSector, c.recordSector) << c.name;
        EXPECT_EQ(disk.recordOffset, static_cast<std::int32_t>(c.offset)) << c.name;
        EXPECT_EQ(disk.noPartitionTable, c.noTable) << c.name;
        EXPECT_EQ(disk::loadLe64(record + mediarec::kFirstSector), c.recordSector + 1) << c.name;
        EXPECT_EQ(LocateRemovableRecord(disk, false), record) << c.name;
    }
}

TEST_F(RemovableMedium, AnNtfsBootSectorWithoutRecordIsABareVolume)
{
    std::memcpy(sector(0) + 3, "NTFS    ", 8);
    disk.recordSector = 9;
    EXPECT_EQ(LocateRemovableRecord(disk, true), nullptr);
    EXPECT_EQ(disk.recordSector, 0u);
    EXPECT_EQ(disk.noPartitionTable, 1);
    EXPECT_EQ(LoadRemovableRecord(disk, requester), STATUS_ACCESS_DENIED);
}

TEST_F(RemovableMedium, AnEncryptedMediumGivesItsStateAndItsUnwrappedKey)
{
    partitionTable();
    const std::vector<std::uint8_t> record = mediaRecord(1, statblk::kFlagEncrypting, 1000);
    std::memcpy(sector(64) + 8, record.data(), record.size());
    ASSERT_EQ(LoadRemovableRecord(disk, requester), STATUS_SUCCESS);
    EXPECT_EQ(disk.isProtected.load(), 1);
    EXPECT_EQ(disk.encrypting.load(), 1);
    EXPECT_EQ(disk.conversionPaused.load(), 1);
    EXPECT_EQ(disk.metadataPresent, 1);
    EXPECT_EQ(std::memcmp(disk.keyObject->keyMaterial, diskKey().data(), 32), 0);
    EXPECT_EQ(StatusMode(disk), kModeRemovableWhole);
    EXPECT_EQ(disk.regions[0].startSector, 65);
    EXPECT_EQ(disk.regions[0].lastWrittenSector.load(), 1000);
    EXPECT_EQ(IsSectorEncrypted(disk, 500, -1), 1);
    EXPECT_EQ(IsSectorEncrypted(disk, 1500, -1), 0);
    EXPECT_EQ(IsSectorEncrypted(disk, 64, -1), -1);

    // Writing the record sector without the record drops everything taken from it.
    std::vector<std::uint8_t> other(512, 0x11);
    ASSERT_EQ(WriteSectors(disk, 64, 1, other.data(), 0), STATUS_SUCCESS);
    EXPECT_EQ(disk.isProtected.load(), 0);
    EXPECT_EQ(disk.keyObject->active, 0);
    EXPECT_EQ(LocateRemovableRecord(disk, false), nullptr);
    EXPECT_EQ(disk.metadataPresent, 0);
}

TEST_F(RemovableMedium, APlainMediumNeedsNoKeyAndAFailedKeyRequestSwitchesTheKeyOff)
{
    std::memcpy(sector(0), mediaRecord(0, 0, 0).data(), mediarec::kSize);
    int asked = 0;
    const RemovableKeyRequester counting = [&](const std::uint8_t*, SecureBuffer&) {
        ++asked;
        return STATUS_ACCESS_DENIED;
    };
    EXPECT_EQ(LoadRemovableRecord(disk, counting), STATUS_SUCCESS);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(disk.metadataPresent, 1);
    EXPECT_EQ(disk.isProtected.load(), 0);

    std::memcpy(sector(0), mediaRecord(1, 0, 0).data(), mediarec::kSize);
    SetDiskKey(disk, diskKey().data());
    EXPECT_EQ(LoadRemovableRecord(disk, counting), STATUS_ACCESS_DENIED);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(disk.keyObject->active, 0);
    // No requester at all: the key cannot be had either.
    EXPECT_EQ(LoadRemovableRecord(disk), STATUS_NOT_SUPPORTED);
}

TEST_F(RemovableMedium, AnAbsentMediumIsMeasuredAgainWhenAskedFor)
{
    disk.totalSectors = 0;
    std::memcpy(sector(0), mediaRecord(0, 0, 0).data(), mediarec::kSize);
    EXPECT_FALSE(CheckDiskSize(disk));
    EXPECT_EQ(disk.totalSectors, 2048u);
    EXPECT_EQ(disk.metadataPresent, 1);
    EXPECT_TRUE(CheckDiskSize(disk));
}

TEST_F(RemovableMedium, ABareEncryptedMediumHidesItsBootSectorOnDiskAndShowsItThroughTheDriver)
{
    std::vector<std::uint8_t> record = mediaRecord(1, statblk::kFlagEncrypted, 2048);
    record[4] = 0x02; // above 256: no partition table, the record sector is the volume's boot sector
    record[5] = 0x01;
    std::memcpy(record.data() + 244, "NTFS    ", 8);
    std::vector<std::uint8_t> boot(512, 0x3C);
    const std::uint8_t jump[] = {0xEB, 0x58, 0x90};
    std::memcpy(boot.data(), jump, 3);
    std::memcpy(boot.data() + 3, "NTFS    ", 8);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    std::memcpy(boot.data() + 96, record.data(), record.size());
    std::memcpy(sector(0), boot.data(), 512);
    ASSERT_EQ(LoadRemovableRecord(disk, requester), STATUS_SUCCESS);
    EXPECT_EQ(disk.recordSector, 0u);
    EXPECT_EQ(disk.noPartitionTable, 1);

    // Written: the boot sector loses its marks, never the record; the next sector is ciphertext.
    std::vector<std::uint8_t> plain = pattern(2, 0x61);
    std::memcpy(plain.data(), boot.data(), 512);
    std::vector<std::uint8_t> stored(1024);
    ASSERT_EQ(EncryptForWrite(disk, stored.data(), plain.data(), 2, 0, false), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<std::uint8_t>(stored.begin(), stored.begin() + 11), std::vector<std::uint8_t>(11, 0));
    EXPECT_EQ(stored[510], 0);
    EXPECT_EQ(stored[511], 0);
    EXPECT_EQ(std::memcmp(stored.data() + 96, record.data(), record.size()), 0);
    EXPECT_EQ(std::memcmp(stored.data() + 11, boot.data() + 11, 85), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(stored.begin() + 512, stored.end()),
              referenceUnit(plain.data() + 512, 1, true));

    // Read back through the driver the medium shows its boot sector whole.
    std::vector<std::uint8_t> shown(1024);
    ASSERT_EQ(DecryptAfterRead(disk, shown.data(), stored.data(), 2, 0, false), STATUS_SUCCESS);
    EXPECT_EQ(shown, plain);
}

} // namespace
} // namespace zxp::fde
