// What re-initialisation does for the disks before anything reads their files: a protected disk on
// the fixed-sector layout moves into a loader file when the host has a loader volume and is left
// whole when it has none; a status block that only memory held is written again.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/driver/ConversionThreads.h"
#include "disk/driver/DiskFiles.h"
#include "disk/driver/Driver.h"
#include "disk/driver/LayoutMigration.h"
#include "disk/driver/LoaderMbr.h"
#include "disk/driver/Reinitialise.h"
#include "disk/driver/SystemData.h"
#include "disk/driver/VolumeTable.h"
#include "disk/driver/tests/DiskFixture.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Zxpfs.h"

namespace zxp::fde::test {
namespace {

using namespace kernel;

// 16384 sectors of 512 bytes make an 8 MiB disk. The loader run at 4096 lies well behind the fixed
// blocks at sectors 8 to 26, so the move cannot overlap what it copies from.
constexpr std::uint64_t kSectors = 16384;
constexpr std::uint64_t kLoaderRun = 4096;

// A volume that has one free run at kLoaderRun.
class OneRunPlacement final : public LoaderFilePlacement
{
public:
    NTSTATUS CreateContiguousFile(ZxpFdeDisk&, ZxpFdeVolume&, const char* name, std::uint32_t minSectors,
                                  std::uint64_t& firstSector, std::uint32_t& sectors) override
    {
        // The name is recorded before the outcome is decided, so `created` counts attempts,
        // refused ones included. A full volume is reported ahead of a name collision: with
        // canCreate false the answer is STATUS_INSUFFICIENT_RESOURCES whether or not the file
        // exists.
        created.emplace_back(name);
        if (!canCreate || exists)
            return canCreate ? STATUS_OBJECT_NAME_COLLISION : STATUS_INSUFFICIENT_RESOURCES;
        exists = true;
        firstSector = kLoaderRun;
        sectors = minSectors;
        createdSectors = minSectors;
        return STATUS_SUCCESS;
    }
    NTSTATUS DeleteVolumeFile(ZxpFdeDisk&, ZxpFdeVolume&, const char*) override
    {
        // Deleting clears `exists` but leaves `created` alone, so a test can tell a file that was
        // made and removed again from one that was never asked for.
        if (!exists)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        exists = false;
        return STATUS_SUCCESS;
    }
    NTSTATUS ProtectLoaderFile(ZxpFdeDisk&, ZxpFdeVolume&) override
    {
        ++held;
        return STATUS_SUCCESS;
    }
    NTSTATUS ReleaseLoaderFile(ZxpFdeDisk&, ZxpFdeVolume&) override { return STATUS_INVALID_HANDLE; }

    bool canCreate = true;
    bool exists = false;
    std::vector<std::string> created;
    std::uint32_t createdSectors = 0;
    int held = 0;
};

// The version is 1.5 because re-initialisation upgrades an older block and writes it back, which
// would break the byte-for-byte comparison after the move. The checksum is computed last, since a
// later change to the block would make it stale.
std::vector<std::uint8_t> systemDataBlock()
{
    std::vector<std::uint8_t> block(512, 0);
    zxp::storeLe32(block.data(), sdb::kMagic);
    block[sdb::kVersionMajor] = 1;
    block[sdb::kVersionMinor] = 5;
    for (std::size_t i = 0; i < 20; ++i)
        block[sdb::kMachineSecret + i] = static_cast<std::uint8_t>(0x3C + i);
    disk::ZxpBlockCrc32(block.data());
    return block;
}

// A classic MBR with a single partition entry at offset 446. Type 7 is at entry offset 4, the
// first sector at 8 and the length at 12. The partition starts at sector 64 and has 16384 - 64 =
// 16320 sectors, so it ends exactly at the end of the disk.
std::vector<std::uint8_t> originalMbr()
{
    std::vector<std::uint8_t> mbr(512, 0);
    mbr[0] = 0xFA;
    mbr[446 + 4] = 7;
    zxp::storeLe32(mbr.data() + 446 + 8, 64);
    zxp::storeLe32(mbr.data() + 446 + 12, kSectors - 64);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    return mbr;
}

DriverHost host()
{
    DriverHost h;
    h.powerSupplyRoot.clear();
    return h;
}

// A driver context whose only disk is a protected boot disk on the fixed-sector layout, as
// discovery leaves it: the original MBR in sector 0, the blocks at sectors 8 to 26.
class FixedBootDisk
{
public:
    FixedBootDisk() : context(host()), medium(kSectors)
    {
        EXPECT_EQ(InitDisk(disk, 0), STATUS_SUCCESS);
        disk.lowerDevice = &medium;
        disk.totalSectors = kSectors;
        disk.partitionNumber = 1;
        disk.fixedSectorLayout = 1;
        disk.isProtected = 1;
        put(0, originalMbr());
        put(8, systemDataBlock());
        std::vector<std::uint8_t> skip = skipChunkBlock(100, 64);
        disk::ZxpBlockCrc32(skip.data());
        put(9, skip);
        // The status block describes the same range as the partition, 64 to the end, with 3000 as
        // its progress value. It goes to sector 10 and into the disk's memory copy with the same
        // checksum, and `status` keeps a third copy that tests compare with after a move.
        status = mbrStatusBlock(kModeMbrWholeDisk, statblk::kFlagEncrypting, {{64, kSectors - 64, 3000, 0}});
        disk::ZxpBlockCrc32(status.data());
        put(10, status);
        std::memcpy(disk.statusBlock.data(), status.data(), 512);
        std::vector<std::uint8_t> security(512, 0);
        std::memcpy(security.data(), "ZXXB", 4);
        disk::ZxpBlockCrc32(security.data());
        put(11, security);
        auto volume = std::make_shared<ZxpFdeVolume>();
        volume->systemVolume = 1;
        EXPECT_EQ(RegisterVolume(disk, volume), STATUS_SUCCESS);
        // The context gets a bare pointer to a member of this object, so the destructor must take
        // it out again before the disk is torn down.
        context.disks[0] = &disk;
        context.diskCount = 1;
    }
    ~FixedBootDisk()
    {
        // The placement is a global pointer to an object local to the test. Clearing it in the
        // destructor covers tests that return early on a failed assertion as well, so the next
        // test does not inherit a dangling pointer.
        SetLoaderFilePlacement(nullptr);
        context.disks[0] = nullptr;
        context.diskCount = 0;
        DestroyDisk(disk);
    }

    void put(std::uint64_t sector, const std::vector<std::uint8_t>& data)
    {
        std::memcpy(medium.medium().data() + sector * 512, data.data(), 512);
    }
    std::vector<std::uint8_t> at(std::uint64_t sector)
    {
        const std::uint8_t* s = medium.medium().data() + sector * 512;
        return {s, s + 512};
    }

    CZXPFDE_Driver context;
    testing::MemoryDisk medium;
    ZxpFdeDisk disk;
    std::vector<std::uint8_t> status;
};

class ReinitStartup : public ::testing::Test
{
protected:
    // The random generator is part of the global driver state, so its key schedule is allocated
    // once for the suite and not per fixture.
    static void SetUpTestSuite() { ASSERT_TRUE(ZxpFdeState().random.allocateKeySchedule()); }
};

TEST_F(ReinitStartup, AProtectedFixedDiskMovesIntoALoaderFileWhenALoaderVolumeIsGiven)
{
    FixedBootDisk f;
    OneRunPlacement placement;
    SetLoaderFilePlacement(&placement);

    const ReinitOutcome outcome = ZXPFDE_DoReInitTask(f.context);

    ASSERT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.migration.migrated, 1u);
    // Both counts must be zero for the sum to be zero, so this one check rules out a failed move
    // and a skipped one.
    EXPECT_EQ(outcome.migration.failed + outcome.migration.kept, 0u);
    EXPECT_EQ(placement.created, std::vector<std::string>{kLoaderFileName});
    EXPECT_EQ(placement.createdSectors, kLoaderFileSectors);
    EXPECT_EQ(placement.held, 1);

    // The disk now lives in the new file system, and sector 0 leads there.
    EXPECT_EQ(f.disk.fixedSectorLayout, 0);
    EXPECT_EQ(f.disk.loaderPresent, 1);
    // The old status block must lose its leading letters, otherwise the abandoned fixed layout
    // could still be taken for a live one.
    EXPECT_EQ(std::memcmp(f.at(10).data(), "xxxx", 4), 0);
    const std::vector<std::uint8_t> mbr = f.at(0);
    EXPECT_TRUE(CarriesLoaderId(mbr.data()));
    // The reference in sector 0 is a four-byte tag followed by a 64-bit sector number, hence the +
    // 4. It has to name the run the placement handed out, 4096.
    EXPECT_EQ(zxp::loadLe64(mbr.data() + kLoaderRefTemplateOffset + 4), kLoaderRun);
    EXPECT_EQ(StatusLocation(f.disk), static_cast<std::int64_t>(LocateDiskFile(f.disk, "statblk", -1)));
    // The block found at its new place equals the fixture's copy byte for byte, so the move kept
    // the progress value and the checksum.
    EXPECT_EQ(f.at(static_cast<std::uint64_t>(StatusLocation(f.disk))), f.status);

    // The system data block was then loaded from the new file system.
    EXPECT_TRUE(f.context.loaderFsPresent);
    // The file system does not begin at the start of the loader file but kLoaderFsOffset sectors
    // into it.
    EXPECT_EQ(f.context.loaderFsStart, kLoaderRun + kLoaderFsOffset);
    EXPECT_EQ(outcome.systemData, STATUS_SUCCESS);
    ASSERT_TRUE(f.context.systemDataLoaded);
    EXPECT_EQ(std::memcmp(f.context.systemDataBlock.data(), systemDataBlock().data(), 512), 0);

    // Once is all.
    EXPECT_FALSE(ZXPFDE_DoReInitTask(f.context).ran);
    EXPECT_EQ(placement.created.size(), 1u);
}

TEST_F(ReinitStartup, AFixedDiskThatCannotOrNeedNotMoveIsLeftWhole)
{
    // The three counts keep apart a disk that was left where it is, one whose move was tried and
    // failed, and one that was no candidate. An unprotected disk appears in none of them, so its
    // row is all zeros.
    const struct
    {
        const char* what;
        bool placement;
        bool canCreate;
        bool isProtected;
        bool converting;
        FixedLayoutMigration expected;
    } cases[] = {
        {"no loader volume", false, true, true, false, {0, 0, 1}},
        {"no room for the loader file", true, false, true, false, {0, 1, 0}},
        {"a conversion runs", true, true, true, true, {0, 0, 1}},
        {"nothing protected", true, true, false, false, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixedBootDisk f;
        OneRunPlacement placement;
        placement.canCreate = c.canCreate;
        if (c.placement)
            SetLoaderFilePlacement(&placement);
        // The fixture builds a protected, idle disk, so the case's conditions are applied after
        // construction and before the snapshot below.
        f.disk.isProtected = c.isProtected ? 1 : 0;
        f.disk.conversionThreadRunning = c.converting ? 1 : 0;
        // A copy of the whole medium is compared afterwards, so a stray write in any sector fails
        // the case, not just one in the blocks that the move deals with.
        const std::vector<std::uint8_t> before = f.medium.medium();

        const ReinitOutcome outcome = ZXPFDE_DoReInitTask(f.context);

        EXPECT_EQ(outcome.migration.migrated, c.expected.migrated);
        EXPECT_EQ(outcome.migration.failed, c.expected.failed);
        EXPECT_EQ(outcome.migration.kept, c.expected.kept);
        EXPECT_TRUE(f.medium.medium() == before);
        EXPECT_EQ(f.disk.fixedSectorLayout, 1);
        EXPECT_FALSE(f.context.loaderFsPresent);
        // A refused or skipped move must not leave a loader file behind on the volume.
        EXPECT_FALSE(placement.exists);
        // No thread stands behind this flag, so it is cleared before the fixture's destructor
        // passes the disk to DestroyDisk.
        f.disk.conversionThreadRunning = 0;
    }
}

TEST_F(ReinitStartup, AStatusBlockOnlyMemoryHeldIsWrittenAgain)
{
    FixedBootDisk f;
    // A settled chunk moved the front in memory, but the write that should have recorded it failed.
    zxp::storeLe64(f.disk.statusBlock.data() + 16 + 16, 3256);
    // Changing the memory copy left its checksum stale. The checks below want a valid checksum on
    // disk and a memory copy identical to it, so the rewrite has to seal the block in memory
    // before writing it.
    f.disk.statusRewrite = 1;

    const ReinitOutcome outcome = ZXPFDE_DoReInitTask(f.context);

    EXPECT_EQ(outcome.statusBlocksRewritten, 1u);
    EXPECT_EQ(f.disk.statusRewrite.load(), 0);
    const std::vector<std::uint8_t> written = f.at(10);
    EXPECT_EQ(zxp::loadLe64(written.data() + 16 + 16), 3256u);
    EXPECT_TRUE(disk::ZxpBlockCrc32Valid(written.data()));
    EXPECT_EQ(std::memcmp(written.data(), f.disk.statusBlock.data(), 512), 0);
}

TEST_F(ReinitStartup, AMarkedBlockIsWrittenOnlyWhereItBelongsAndTheMarkStaysUntilItArrives)
{
    // Each row spoils one condition for the rewrite and leaves the others good. In all four the
    // mark must stay at 1, so that the newer contents in memory are not forgotten, and the medium
    // must stay as it was.
    const struct
    {
        const char* what;
        bool isProtected;
        bool fixedLayout;
        bool failWrites;
        bool ours;
    } cases[] = {
        {"not protected", false, true, false, true},
        {"no status location", true, false, false, true},
        {"the write fails", true, true, true, true},
        {"not a status block", true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixedBootDisk f;
        f.disk.isProtected = c.isProtected ? 1 : 0;
        // With the fixed layout switched off and no loader file system known, there is no place
        // where the block belongs.
        f.disk.fixedSectorLayout = c.fixedLayout ? 1 : 0;
        zxp::storeLe64(f.disk.statusBlock.data() + 16 + 16, 3256);
        if (!c.ours)
            std::memcpy(f.disk.statusBlock.data(), "ZXQQ", 4);
        f.disk.statusRewrite = 1;
        // Reads still succeed, so re-initialisation runs to its end and just the write back is
        // refused.
        if (c.failWrites)
            f.medium.failWhen([](const IoRequest& r) {
                return r.major == IrpMajor::Write ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
            });
        const std::vector<std::uint8_t> before = f.medium.medium();

        const ReinitOutcome outcome = ZXPFDE_DoReInitTask(f.context);

        f.medium.failWhen({});
        EXPECT_EQ(outcome.statusBlocksRewritten, 0u);
        EXPECT_EQ(f.disk.statusRewrite.load(), 1);
        EXPECT_TRUE(f.medium.medium() == before);
    }
}

TEST_F(ReinitStartup, AFailedStatusWriteMarksTheBlockAndTheNextGoodOneClearsIt)
{
    FixedBootDisk f;
    f.medium.failWhen(
        [](const IoRequest& r) { return r.major == IrpMajor::Write ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS; });
    // The mark that re-initialisation acts on is set by the failing write itself and cleared by
    // the next one that succeeds, so no caller has to keep track of it.
    EXPECT_FALSE(NT_SUCCESS(WriteStatusBlock(f.disk)));
    EXPECT_EQ(f.disk.statusRewrite.load(), 1);
    f.medium.failWhen({});
    EXPECT_EQ(WriteStatusBlock(f.disk), STATUS_SUCCESS);
    EXPECT_EQ(f.disk.statusRewrite.load(), 0);
}

} // namespace
} // namespace zxp::fde::test
