/*
 * Places removable media records straight into the sectors of an in-memory disk, then has the
 * driver find, load and use them and compares the disk object's state with what was placed. The
 * bytes have to be on the medium before the driver is called, because the driver state under test
 * is derived from them. Locating a record sets its sector, offset and partition table state;
 * loading also takes over the conversion state and, for an encrypted medium, a key unwrapped
 * through a requester. The last test reloads the record while other threads read and write through
 * the filter.
 */
#include "disk/driver/RemovableRecord.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "disk/driver/DiskLayout.h"
#include "disk/driver/FilterDevice.h"
#include "disk/driver/tests/DiskFixture.h"
#include "formats/disk/Cipher.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;

// Gives the 32 bytes 0xA0 to 0xBF. mediaRecord() wraps the disk key with them and the fixture's
// requester hands out the same ones; if the two differed, the unwrapped key would no longer equal
// diskKey().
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
    // Bytes not set below stay zero, including bytes 4 and 5, which tests of a medium without a
    // partition table fill in themselves.
    std::vector<std::uint8_t> record(mediarec::kSize, 0);
    std::memcpy(record.data(), "ZXRS", 4);
    record[mediarec::kMediumFlags] = mediumFlags;
    for (int i = 0; i < 16; ++i)
        record[mediarec::kKeyIv + i] = static_cast<std::uint8_t>(i * 3);
    // A copy, because the encryption below overwrites its input in place.
    std::vector<std::uint8_t> wrapped = diskKey();
    const std::vector<std::uint8_t> key = dataKey();
    disk::AesEncryptor aes(key.data(), 32);
    // The IV is read out of the record, so it must be filled in before this point. CFB output is
    // as long as its input, so the wrapped key needs no padding.
    disk::CfbEncryptor cfb(&aes, record.data() + mediarec::kKeyIv);
    cfb.ProcessString(wrapped.data(), wrapped.size());
    std::memcpy(record.data() + mediarec::kWrappedKey, wrapped.data(), 64);
    zxp::storeLe32(record.data() + mediarec::kConversionFlags, conversion);
    // The end is the whole 2048 sector disk of the fixture, whatever front the caller chooses.
    zxp::storeLe64(record.data() + mediarec::kEndSector, 2048);
    zxp::storeLe64(record.data() + mediarec::kFront, front);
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
    // The destructor body runs before the members are destroyed, so the disk is torn down while
    // the medium it points to still exists.
    ~RemovableMedium() override { DestroyDisk(disk); }
    std::uint8_t* sector(std::uint64_t s) { return medium.medium().data() + s * 512; }
    void partitionTable()
    {
        // Fills the first entry of the MBR table at byte 446: the type at +4, the start sector at
        // +8 and the sector count at +12. Sectors 64 to 2047 belong to the partition, since 64 +
        // 1984 = 2048.
        sector(0)[446 + 4] = 0x0C;
        zxp::storeLe32(sector(0) + 446 + 8, 64);
        zxp::storeLe32(sector(0) + 446 + 12, 1984);
        sector(0)[510] = 0x55;
        sector(0)[511] = 0xAA;
    }

    kernel::testing::MemoryDisk medium{2048};
    ZxpFdeDisk disk;
    // Copies into a buffer the caller has already sized, which must hold at least 32 bytes. The
    // check of the magic shows that the pointer passed in is the start of the record, not of its
    // sector.
    RemovableKeyRequester requester = [](const std::uint8_t* record, SecureBuffer& key) {
        EXPECT_EQ(std::memcmp(record, "ZXRS", 4), 0);
        const std::vector<std::uint8_t> k = dataKey();
        std::memcpy(key.data(), k.data(), 32);
        return STATUS_SUCCESS;
    };
};

TEST_F(RemovableMedium, TheRecordIsFoundInSectorZeroOrInTheFirstPartitionAndOnlyWhereItFits)
{
    // At offset 196 there are 512 - 196 = 316 bytes left in the sector and the record fits; at 200
    // there are 312 and it does not. The offsets that are found, 0, 100 and 196, are multiples of
    // four, while 2 is not.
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
        // Without this the magic of an earlier case would still be on the medium and could be
        // found in place of the one under test.
        std::fill(medium.medium().begin(), medium.medium().end(), 0);
        if (c.table)
            partitionTable();
        std::memcpy(sector(c.recordSector) + c.offset, "ZXRS", 4);
        // The first case leaves this at 1 and the next expects 0, so it is reset to show that the
        // lookup sets it.
        disk.noPartitionTable = 0;
        const std::uint8_t* record = LocateRemovableRecord(disk, true);
        EXPECT_EQ(record != nullptr, c.found) << c.name;
        if (record == nullptr)
            continue;
        EXPECT_EQ(disk.recordSector, c.recordSector) << c.name;
        EXPECT_EQ(disk.recordOffset, static_cast<std::int32_t>(c.offset)) << c.name;
        EXPECT_EQ(disk.noPartitionTable, c.noTable) << c.name;
        // Only the magic was placed and the rest of the sector is zero, so this value comes from
        // the lookup: 65 for a record in sector 64.
        EXPECT_EQ(zxp::loadLe64(record + mediarec::kFirstSector), c.recordSector + 1) << c.name;
        EXPECT_EQ(LocateRemovableRecord(disk, false), record) << c.name;
    }
}

TEST_F(RemovableMedium, AnNtfsBootSectorWithoutRecordIsABareVolume)
{
    std::memcpy(sector(0) + 3, "NTFS    ", 8);
    // A stale value, so that the 0 expected below proves that a lookup without a result resets it.
    disk.recordSector = 9;
    EXPECT_EQ(LocateRemovableRecord(disk, true), nullptr);
    EXPECT_EQ(disk.recordSector, 0u);
    EXPECT_EQ(disk.noPartitionTable, 1);
    // The requester would have granted the key, so the refusal comes from the missing record.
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
    // The record says an encryption is under way but no thread is running it, so the conversion is
    // loaded as paused.
    EXPECT_EQ(disk.conversionPaused.load(), 1);
    EXPECT_EQ(disk.metadataPresent, 1);
    EXPECT_EQ(std::memcmp(disk.keyObject->keyMaterial, diskKey().data(), 32), 0);
    EXPECT_EQ(StatusMode(disk), kModeRemovableWhole);
    EXPECT_EQ(disk.regions[0].startSector, 65);
    EXPECT_EQ(disk.regions[0].lastWrittenSector.load(), 1000);
    // With the front at 1000, sector 500 lies below it and is ciphertext, and 1500 lies above it
    // and is still plain. The record sector 64 is neither, which is answered with -1.
    EXPECT_EQ(IsSectorEncrypted(disk, 500, -1), 1);
    EXPECT_EQ(IsSectorEncrypted(disk, 1500, -1), 0);
    EXPECT_EQ(IsSectorEncrypted(disk, 64, -1), -1);

    // Writing the record sector without the record drops everything taken from it.
    std::vector<std::uint8_t> other(512, 0x11);
    // This goes through the driver and not through sector(), since the driver has to notice that
    // the record is overwritten.
    ASSERT_EQ(WriteSectors(disk, 64, 1, other.data(), 0), STATUS_SUCCESS);
    EXPECT_EQ(disk.isProtected.load(), 0);
    EXPECT_EQ(disk.keyObject->active, 0);
    EXPECT_EQ(LocateRemovableRecord(disk, false), nullptr);
    EXPECT_EQ(disk.metadataPresent, 0);
}

TEST_F(RemovableMedium, APlainMediumNeedsNoKeyAndAFailedKeyRequestSwitchesTheKeyOff)
{
    // The temporary vector lives until the end of this statement, so its bytes are still there
    // while they are copied.
    std::memcpy(sector(0), mediaRecord(0, 0, 0).data(), mediarec::kSize);
    int asked = 0;
    // Refuses each request and counts it, so a load that succeeds with this requester cannot have
    // got a key from it.
    const RemovableKeyRequester counting = [&](const std::uint8_t*, SecureBuffer&) {
        ++asked;
        return STATUS_ACCESS_DENIED;
    };
    EXPECT_EQ(LoadRemovableRecord(disk, counting), STATUS_SUCCESS);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(disk.metadataPresent, 1);
    EXPECT_EQ(disk.isProtected.load(), 0);

    std::memcpy(sector(0), mediaRecord(1, 0, 0).data(), mediarec::kSize);
    // The key is set first, so that finding it inactive afterwards shows that the failed request
    // switched it off.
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
    // The first check answers false even though it restores the size and loads the record; the
    // second, with the size known, answers true. The record is a plain one, so no requester is
    // needed.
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
    // The record carries its own copy of the eight name bytes that stand at offset 3 of the boot
    // sector. It has to match the name in boot, or the sector read back at the end would differ.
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
    // The 85 bytes between the marks, which end at 11, and the record at 96 are stored as they
    // were.
    EXPECT_EQ(std::memcmp(stored.data() + 11, boot.data() + 11, 85), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(stored.begin() + 512, stored.end()),
              referenceUnit(plain.data() + 512, 1, true));

    // Read back through the driver the medium shows its boot sector whole.
    std::vector<std::uint8_t> shown(1024);
    ASSERT_EQ(DecryptAfterRead(disk, shown.data(), stored.data(), 2, 0, false), STATUS_SUCCESS);
    EXPECT_EQ(shown, plain);
}

// A filter request the lower memory disk serves at once: its answer is the request's status.
NTSTATUS throughFilter(DeviceObject& filter, IrpMajor major, std::uint64_t sector, std::vector<std::uint8_t>& data,
                       std::uint64_t* information = nullptr)
{
    Mdl mdl{data.data(), static_cast<std::uint32_t>(data.size())};
    IoRequest request;
    request.major = major;
    request.byteOffset = sector * 512;
    request.length = static_cast<std::uint32_t>(data.size());
    request.mdl = &mdl;
    // The request and its Mdl live in this stack frame, so the lower device must be finished with
    // them when dispatch returns. A device that completes later would need a wait here.
    const NTSTATUS status = filter.dispatch(request);
    if (information != nullptr)
        *information = request.information;
    return status;
}

TEST_F(RemovableMedium, ReloadingTheRecordWhileRequestsRunShowsThemOneWholeRecordAtATime)
{
    // An encrypted medium with a partition table, its record in the first sector of the partition,
    // in two versions that differ only in the boot sector name that reads put back.
    partitionTable();
    constexpr std::uint64_t kRecordSector = 64;
    constexpr std::size_t kAt = 64;
    std::array<std::vector<std::uint8_t>, 2> stored;
    const char* names[2] = {"MSDOS5.0", "MKFS.FAT"};
    for (int v = 0; v < 2; ++v) {
        std::vector<std::uint8_t> record = mediaRecord(1, statblk::kFlagEncrypted, 2048);
        record[4] = 0x02;
        record[5] = 0x01;
        std::memcpy(record.data() + 244, names[v], 8);
        stored[v].assign(512, 0x3C);
        // Because the marks are zero on the medium, a reader that sees them can only have got them
        // from the driver.
        std::fill_n(stored[v].begin(), 11, 0); // the marks as the medium keeps them: hidden
        stored[v][510] = 0;
        stored[v][511] = 0;
        std::memcpy(stored[v].data() + kAt, record.data(), record.size());
    }
    const std::vector<std::uint8_t> gap = pattern(1, 0x21);
    const std::vector<std::uint8_t> behind = pattern(2, 0x42);
    std::memcpy(sector(kRecordSector - 1), gap.data(), 512);
    for (std::uint64_t i = 0; i < 2; ++i) {
        // Encrypted by the reference and not by the driver, under the sectors' own numbers 65 and
        // 66, so the reads check the driver against an independent result.
        const std::vector<std::uint8_t> c = referenceUnit(behind.data() + i * 512, kRecordSector + 1 + i, true);
        std::memcpy(sector(kRecordSector + 1 + i), c.data(), 512);
    }
    std::memcpy(sector(kRecordSector), stored[0].data(), 512);
    ASSERT_EQ(LoadRemovableRecord(disk, requester), STATUS_SUCCESS);
    ASSERT_EQ(disk.recordSector, kRecordSector);
    ZxpFdeFilterDevice filter{disk};

    // The medium's record sector changes only while no request reads it (a gate keeps readers from
    // starving the flip); the reload of the record runs alongside the requests.
    std::mutex gate;
    std::shared_mutex mediumLock;
    int version = 0;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    auto fail = [&](const char* what, int reader) {
        // fetch_add returns the count before the addition, so the first five failures are reported
        // and later ones are only counted.
        if (failures.fetch_add(1) < 5)
            ADD_FAILURE() << "reader " << reader << ": " << what;
    };

    // What a read of the record sector may give: the sector as the medium holds it, with the marks
    // of one whole record put back.
    auto checkRecordSector = [&](const std::uint8_t* got, int onMedium, int reader) {
        const std::uint8_t jump[] = {0xEB, 0x58, 0x90};
        if (std::memcmp(got, jump, 3) != 0 || got[510] != 0x55 || got[511] != 0xAA)
            return fail("boot marks missing", reader);
        // Either name is accepted, because after a flip the medium already holds the new version
        // while the driver may still use the old record until the next reload. A mixture of the
        // two is not accepted.
        if (std::memcmp(got + 3, names[0], 8) != 0 && std::memcmp(got + 3, names[1], 8) != 0)
            return fail("boot sector name torn", reader);
        // The body must match the version on the medium exactly. The range takes in the record's
        // own name at 64 + 244 = 308, where the two versions differ.
        if (std::memcmp(got + 11, stored[onMedium].data() + 11, 510 - 11) != 0)
            return fail("record sector body differs from the medium", reader);
    };

    auto reader = [&](int id) {
        std::vector<std::uint8_t> run(4 * 512), one(512), two(2 * 512), write(512, 0xE5);
        // At least 20 rounds run even if the reloads finish first. A reader that returns early has
        // counted a failure, which also ends the reload loop.
        for (int reads = 0; reads < 20 || !done.load(); ++reads) {
            {
                // The gate is passed and released before the shared lock is taken. While a flip
                // holds it, new rounds wait here and the readers already inside drain, so the
                // exclusive lock is obtained.
                std::lock_guard wait(gate);
            }
            std::shared_lock hold(mediumLock);
            const int onMedium = version;
            // One request over sectors 63 to 66 covers a plain sector, the record sector and two
            // encrypted ones, which each need different treatment.
            if (throughFilter(filter, IrpMajor::Read, kRecordSector - 1, run) != STATUS_SUCCESS)
                return fail("read of the record sector and its neighbours failed", id);
            if (std::memcmp(run.data(), gap.data(), 512) != 0)
                fail("the sector in front of the record changed", id);
            checkRecordSector(run.data() + 512, onMedium, id);
            if (std::memcmp(run.data() + 1024, behind.data(), 1024) != 0)
                fail("the sectors behind the record were not decrypted", id);
            if (throughFilter(filter, IrpMajor::Read, kRecordSector, one) != STATUS_SUCCESS)
                return fail("read of the record sector failed", id);
            checkRecordSector(one.data(), onMedium, id);
            if (throughFilter(filter, IrpMajor::Read, kRecordSector + 1, two) != STATUS_SUCCESS || two != behind)
                fail("the sectors behind the record read wrong", id);
            // The file system's own writes of the record sector are taken and dropped.
            std::uint64_t written = 1;
            // written starts at 1, so a 0 shows that the request reported no bytes. Had the 0xE5
            // bytes reached the medium, later comparisons of the record sector would fail.
            if (throughFilter(filter, IrpMajor::Write, kRecordSector, write, &written) != STATUS_SUCCESS ||
                written != 0)
                fail("a write of the record sector was not dropped", id);
        }
    };

    std::vector<std::thread> readers;
    for (int id = 0; id < 3; ++id)
        readers.emplace_back(reader, id);
    for (int i = 0; i < 150 && failures.load() == 0; ++i) {
        // Flips at i = 4, 9 and so on up to 149, which makes 30 in 150 rounds. The reload after
        // each flip brings the driver back in step with the medium.
        if (i % 5 == 4) {
            std::lock_guard wait(gate);
            std::unique_lock change(mediumLock);
            version ^= 1;
            std::memcpy(sector(kRecordSector), stored[version].data(), 512);
        }
        // Runs with both locks released, so that it overlaps with the readers' requests; under the
        // exclusive lock nothing would run alongside it.
        EXPECT_EQ(LoadRemovableRecord(disk, requester), STATUS_SUCCESS);
    }
    // Must come before the joins, since the readers loop until it is set.
    done = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(std::memcmp(sector(kRecordSector), stored[version].data(), 512), 0);
    // The shared pointer keeps this view alive while it is examined. The last flip was followed by
    // a reload, so its name must be that of the version now on the medium.
    const std::shared_ptr<const ZxpFdeRecordView> view = CurrentRecordView(disk);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::memcmp(view->record() + 244, names[version], 8), 0);
}

} // namespace
} // namespace zxp::fde
