/*
 * Moves a disk in memory from fixed metadata sectors to a loader file with its own small file
 * system, and checks each sector involved. The fixture builds the old layout and supplies
 * callbacks that name the place of the loader file; it also mounts the default directory at that
 * place, so the tests can look up by name where a block must arrive. One test follows a whole
 * migration and then lets discovery read the result from the medium alone. The others make it fail
 * and check that the old layout is still in force. A migration needs a registered volume, so
 * addVolume comes first wherever it should get past that check.
 */
#include "disk/driver/LayoutMigration.h"
#include "disk/driver/Discovery.h"
#include "disk/driver/Handover.h"
#include "disk/driver/LoaderMbr.h"
#include "disk/driver/tests/DiskFixture.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Zxpfs.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;

// 8 MiB in sectors of 512 bytes. The loader file starts in the middle region at 4096, and its file
// system 128 sectors later at 4224, both far behind the fixed sectors 0 to 26.
constexpr std::uint64_t kSectors = 16384;
constexpr std::uint64_t kLoader = 4096;
constexpr std::uint64_t kFs = kLoader + kLoaderFsOffset;

// Works on its own copy and must be the last step in building a block, because any later change
// would make the checksum stale.
std::vector<std::uint8_t> sealed(std::vector<std::uint8_t> block)
{
    disk::ZxpBlockCrc32(block.data());
    return block;
}

// Bytes 437 to 445 hold the low byte of their own offset, 0xB5 to 0xBD, so a copy that is shifted
// or cut shows up in a comparison. The single partition entry starts at sector 64 and runs to the
// end of the disk.
std::vector<std::uint8_t> originalMbr()
{
    std::vector<std::uint8_t> mbr(512, 0);
    mbr[0] = 0x33; // boot code of some other loader
    for (int i = 437; i < 446; ++i)
        mbr[i] = static_cast<std::uint8_t>(i);
    mbr[446 + 4] = 7;
    zxp::storeLe32(mbr.data() + 446 + 8, 64);
    zxp::storeLe32(mbr.data() + 446 + 12, kSectors - 64);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    return mbr;
}

// The fixture's callbacks ignore the volume they are given, so it needs no content.
struct Volume : ZxpFdeVolume
{};

// A protected disk on the fixed-sector layout: the original MBR, the system data, skip chunk, status
// and security blocks and the users at their fixed sectors.
class FixedLayoutDisk : public ::testing::Test
{
protected:
    // With the loader in sector zero the original MBR lies in sector 7 and the loader points to
    // it; without it, the original is still in sector 0 and no saved copy is written.
    explicit FixedLayoutDisk(bool loaderInSectorZero = true) : medium(kSectors)
    {
        EXPECT_EQ(InitDisk(disk, 0), STATUS_SUCCESS);
        disk.lowerDevice = &medium;
        disk.totalSectors = kSectors;
        disk.partitionNumber = 1; // a volume's arrival needs no layout refresh here
        disk.fixedSectorLayout = 1;
        if (loaderInSectorZero) {
            put(7, originalMbr());
            std::vector<std::uint8_t> loader(LoaderBootSectorTemplate(), LoaderBootSectorTemplate() + 512);
            // 75 bytes from 437 on: the nine bytes before the table, the 64 of the partition table
            // and the two of the signature. Thus the loader sector describes the same partitions
            // as the original.
            std::memcpy(loader.data() + 437, originalMbr().data() + 437, 75);
            zxp::storeLe32(loader.data() + kSavedMbrPointerOffset, 7);
            put(0, loader);
        } else {
            put(0, originalMbr());
        }
        put(8, std::vector<std::uint8_t>(512, 0x77));
        put(9, sealed(skipChunkBlock(100, 64)));
        // The status says encryption is under way; the discovery at the end of the first test must
        // find the same state again.
        put(10, sealed(mbrStatusBlock(kModeMbrWholeDisk, statblk::kFlagEncrypting, {{64, kSectors - 64, 3000, 0}})));
        std::vector<std::uint8_t> security(512, 0);
        std::memcpy(security.data(), "ZXXB", 4);
        // A marker in a byte the migration has no reason to touch, to show that the rest of the
        // block survives.
        security[79] = 0xAB;
        put(11, sealed(security));
        // Fifteen sectors, each with its own fill from 0xCC to 0xDA, so that a missing or swapped
        // user sector is noticed.
        for (std::uint64_t s = 12; s < 27; ++s)
            put(s, std::vector<std::uint8_t>(512, static_cast<std::uint8_t>(0xC0 + s)));
        for (std::uint8_t i = 0; i < 16; ++i)
            bootIdentity[i] = static_cast<std::uint8_t>(0xE0 + i);

        // Records the size asked for and answers with a fixed place; tests replace this callback
        // to make the creation fail.
        services.createLoaderFile = [this](ZxpFdeVolume&, std::uint32_t sectors, std::uint64_t& first) {
            requestedSectors = sectors;
            first = kLoader;
            return STATUS_SUCCESS;
        };
        services.keepLoaderFileOpen = [this](ZxpFdeVolume&) {
            ++openedLoaderFiles;
            return STATUS_SUCCESS;
        };
        services.bootDiskIdentity = bootIdentity;
        std::vector<std::uint8_t> header(disk::kZxpfsHeaderSize);
        disk::InitZxpfsHeader(header.data());
        // Mounted from the default header with the place and size the migration is expected to
        // use. This writes nothing to the medium; it only lets file() compute the expected
        // sectors.
        EXPECT_EQ(disk::ZxpfsMount(&fs, header.data(), kFs, kLoaderFileSectors - kLoaderFsOffset),
                  disk::ZxpfsStatus::Ok);
    }
    ~FixedLayoutDisk() override { DestroyDisk(disk); }

    // Copies straight into the memory of the medium and so passes by the request path, including
    // any failure set with failWhen. The range is not checked: sector and data must lie inside the
    // disk.
    void put(std::uint64_t sector, const std::vector<std::uint8_t>& data)
    {
        std::memcpy(medium.medium().data() + sector * 512, data.data(), data.size());
    }
    // Answers a copy, so a block taken before the migration stays as it was for later comparison.
    std::vector<std::uint8_t> at(std::uint64_t sector, std::size_t count = 1)
    {
        const std::uint8_t* p = medium.medium().data() + sector * 512;
        return {p, p + count * 512};
    }
    std::uint64_t file(const char* name) { return disk::ZxpfsFindFile(&fs, name, -1, false, true).sector; }
    void addVolume() { ASSERT_EQ(RegisterVolume(disk, std::make_shared<Volume>()), STATUS_SUCCESS); }

    kernel::testing::MemoryDisk medium;
    ZxpFdeDisk disk;
    MigrationServices services;
    std::uint8_t bootIdentity[16];
    disk::ZxpfsVolume fs{};
    std::uint32_t requestedSectors = 0;
    int openedLoaderFiles = 0;
};

TEST_F(FixedLayoutDisk, MovesEveryBlockIntoTheNewFileSystemAndRetiresSectorTen)
{
    addVolume();
    // Taken beforehand, since the migration overwrites the tag of sector 10.
    const std::vector<std::uint8_t> status = at(10);
    const std::vector<std::uint8_t> users = at(12, 15);
    ASSERT_EQ(MigrateFixedLayout(disk, services), STATUS_SUCCESS);
    EXPECT_EQ(requestedSectors, kLoaderFileSectors);
    EXPECT_EQ(openedLoaderFiles, 1);

    // The loader file: placeholder first sector, the directory 128 sectors in.
    const std::vector<std::uint8_t> first = at(kLoader);
    EXPECT_EQ(std::memcmp(first.data() + 4, "DMYL", 4), 0);
    EXPECT_EQ(first[10] & 1, 1);
    EXPECT_EQ(zxp::loadLe64(first.data() + 14), kFs);
    EXPECT_EQ(zxp::loadLe32(first.data() + 22), 0x10000u);
    EXPECT_EQ(std::memcmp(at(kFs, 2).data(), fs.header, disk::kZxpfsHeaderSize), 0);

    // The skip chunk covers exactly the loader file.
    const std::vector<std::uint8_t> skip = at(file("skpchnk"));
    EXPECT_EQ(std::memcmp(skip.data(), "ZXSK", 4), 0);
    EXPECT_EQ(zxp::loadLe64(skip.data() + 8), kLoader);
    EXPECT_EQ(zxp::loadLe32(skip.data() + 16), kLoaderFileSectors);
    EXPECT_TRUE(disk::ZxpBlockCrc32Valid(skip.data()));
    // The disk object in memory must follow the medium, or the running driver would go on with the
    // old skip range.
    EXPECT_EQ(std::memcmp(disk.skipChunk.data(), skip.data(), 512), 0);

    // Copied byte for byte, checksum included.
    EXPECT_EQ(at(file("statblk")), status);
    EXPECT_EQ(at(file("sdatblk")), std::vector<std::uint8_t>(512, 0x77));
    EXPECT_EQ(at(file("users"), 15), users);
    const std::vector<std::uint8_t> security = at(file("secblk"));
    // This block is changed on the way: the boot disk's identity goes to bytes 207 to 222 and a
    // flag is added in byte 223. The valid checksum below shows that it was sealed again after
    // these changes.
    EXPECT_EQ(std::memcmp(security.data() + 207, bootIdentity, 16), 0);
    EXPECT_EQ(security[223] & kSecurityFlagHandedOverKey, kSecurityFlagHandedOverKey);
    EXPECT_EQ(security[79], 0xAB);
    EXPECT_TRUE(disk::ZxpBlockCrc32Valid(security.data()));
    // The original MBR is the one the loader had saved, not the loader itself.
    EXPECT_EQ(at(file("oldmbr")), originalMbr());

    // Sector 0 now leads to the new loader file; the table and saved pointer stay.
    const std::vector<std::uint8_t> mbr = at(0);
    EXPECT_TRUE(CarriesLoaderId(mbr.data()));
    EXPECT_EQ(zxp::loadLe64(mbr.data() + kLoaderRefTemplateOffset + 4), kLoader);
    EXPECT_EQ(zxp::loadLe16(mbr.data() + kLoaderRefTemplateOffset + 12), kMigratedLoaderValue);
    EXPECT_EQ(zxp::loadLe32(mbr.data() + kSavedMbrPointerOffset), 7u);
    EXPECT_EQ(std::memcmp(mbr.data() + 446, originalMbr().data() + 446, 64), 0);
    // Overwriting the tag takes the old status block out of use, so that the fixed layout is not
    // found a second time.
    EXPECT_EQ(std::memcmp(at(10).data(), "xxxx", 4), 0);
    EXPECT_EQ(disk.fsStart, kFs);

    // Discovery now finds the metadata through the loader and its file system.
    ZxpFdeDisk found;
    // A fresh disk object on the same medium: nothing the migration left in memory can help the
    // discovery.
    InitDisk(found, 1);
    found.lowerDevice = &medium;
    found.totalSectors = kSectors;
    std::uint8_t copy[handover::kBlockSize] = {};
    zxp::storeLe32(copy, handover::kMagic);
    zxp::storeLe32(copy + handover::kFlags, handover::kFlagAlwaysSet);
    const std::vector<std::uint8_t> key = diskKey();
    DiscoveryInputs inputs{copy, key.data()};
    DiscoveryResults results;
    ASSERT_EQ(DiscoverMetadata(found, inputs, results), STATUS_SUCCESS);
    EXPECT_EQ(found.fixedSectorLayout, 0);
    EXPECT_EQ(found.fsStart, kFs);
    EXPECT_EQ(std::memcmp(found.statusBlock.data(), status.data(), 512), 0);
    EXPECT_EQ(found.encrypting.load(), 1);
    EXPECT_EQ(zxp::loadLe64(found.skipChunk.data() + 8), kLoader);
    DestroyDisk(found);
}

TEST_F(FixedLayoutDisk, WithoutAVolumeOrALoaderFileNothingIsWritten)
{
    const std::vector<std::uint8_t> before = medium.medium();
    // Called before a volume is registered, so this refusal comes from the missing volume and not
    // from the callback.
    EXPECT_EQ(MigrateFixedLayout(disk, services), kStatusNoVolume);
    addVolume();
    services.createLoaderFile = [](ZxpFdeVolume&, std::uint32_t, std::uint64_t&) { return STATUS_UNSUCCESSFUL; };
    EXPECT_EQ(MigrateFixedLayout(disk, services), kStatusLoaderFileNotCreated);
    services.createLoaderFile = [](ZxpFdeVolume&, std::uint32_t, std::uint64_t& first) {
        // Only 100 sectors remain from here, fewer than the 128 before the file system alone. The
        // callback reports success, so the migration has to check the range itself; it answers the
        // same status as for a failed creation.
        first = kSectors - 100; // the file would run past the end of the disk
        return STATUS_SUCCESS;
    };
    EXPECT_EQ(MigrateFixedLayout(disk, services), kStatusLoaderFileNotCreated);
    // Compares the whole medium after all three refusals.
    EXPECT_EQ(medium.medium(), before);
}

TEST_F(FixedLayoutDisk, AnyFailedCopyKeepsTheFixedLayoutWhole)
{
    addVolume();
    // Each entry names one request to fail, by direction and sector. The read entry for the status
    // block shows that the copy is read back before the old one is given up.
    const struct
    {
        const char* name;
        IrpMajor major;
        std::uint64_t sector;
    } cases[] = {
        {"placeholder loader sector", IrpMajor::Write, kLoader},
        {"directory", IrpMajor::Write, kFs + 1},
        {"users", IrpMajor::Write, file("users")},
        {"skip chunk", IrpMajor::Write, file("skpchnk")},
        {"security block", IrpMajor::Write, file("secblk")},
        {"status block read back", IrpMajor::Read, file("statblk")},
        {"system data", IrpMajor::Write, file("sdatblk")},
        {"original MBR", IrpMajor::Write, file("oldmbr")},
        {"reading the fixed users", IrpMajor::Read, 20},
        {"the loader boot sector", IrpMajor::Write, 0},
        {"retiring sector 10", IrpMajor::Write, 10},
    };
    const std::vector<std::uint8_t> fixed = at(0, 27);
    for (const auto& c : cases) {
        // Restores the 27 fixed sectors only. The loader file's area and the disk object carry
        // over from case to case, so a failed run must also leave the object fit for another try.
        std::memcpy(medium.medium().data(), fixed.data(), fixed.size());
        const IrpMajor major = c.major;
        const std::uint64_t offset = c.sector * 512;
        medium.failWhen([major, offset](const IoRequest& r) {
            // Matches a request that covers the sector, not just one that starts there: a read of
            // the 15 user sectors from 12 spans bytes 6144 to 13823 and contains sector 20 at
            // 10240.
            return r.major == major && r.byteOffset <= offset && offset < r.byteOffset + r.length
                       ? STATUS_IO_DEVICE_ERROR
                       : STATUS_SUCCESS;
        });
        EXPECT_FALSE(NT_SUCCESS(MigrateFixedLayout(disk, services))) << c.name;
        // Sectors 0 and 10 decide which layout is in force, so both must hold their old content
        // after every failure, also when the failing write is to one of these two.
        EXPECT_EQ(std::memcmp(at(10).data(), "ZXSB", 4), 0) << c.name;
        EXPECT_EQ(at(0), std::vector<std::uint8_t>(fixed.begin(), fixed.begin() + 512)) << c.name;
        // The new skip chunk would put a 'Z' here; zero shows that it was not taken over in
        // memory.
        EXPECT_EQ(disk.skipChunk[0], 0) << c.name;
        medium.failWhen({});
    }
}

// A fixture class of its own, because TEST_F builds its fixture without arguments.
class PlainMbrFixedLayoutDisk : public FixedLayoutDisk
{
protected:
    PlainMbrFixedLayoutDisk() : FixedLayoutDisk(false) {}
};

TEST_F(PlainMbrFixedLayoutDisk, SectorZeroIsSavedAsTheOriginalBeforeTheLoaderReplacesIt)
{
    addVolume();
    // Blocks given here are written in place of those in the fixed user sectors. 700 bytes take
    // two sectors, and the remaining 324 bytes must be zero.
    services.userBlocks = std::vector<std::uint8_t>(700, 0x5C); // padded to whole sectors
    ASSERT_EQ(MigrateFixedLayout(disk, services), STATUS_SUCCESS);
    EXPECT_EQ(at(file("oldmbr")), originalMbr());
    std::vector<std::uint8_t> users(1024, 0);
    std::fill(users.begin(), users.begin() + 700, 0x5C);
    EXPECT_EQ(at(file("users"), 2), users);
    const std::vector<std::uint8_t> mbr = at(0);
    EXPECT_TRUE(CarriesLoaderId(mbr.data()));
    // 73 bytes from 437 end at 509, so this covers the bytes before the table and the table, but
    // not the signature.
    EXPECT_EQ(std::memcmp(mbr.data() + 437, originalMbr().data() + 437, 73), 0);
}

TEST_F(FixedLayoutDisk, ADirectoryThatDoesNotFitTheLoaderFileIsRefusedBeforeWriting)
{
    addVolume();
    std::vector<std::uint8_t> header(disk::kZxpfsHeaderSize);
    disk::InitZxpfsHeader(header.data());
    // Moves one entry of an otherwise default directory out of range; 60000 is behind the end of
    // the whole disk as well.
    disk::ZxpfsEntry entry = disk::ZxpfsReadEntry(header.data(), 3);
    entry.start = 60000; // far behind the loader file
    disk::ZxpfsWriteEntry(header.data(), 3, entry);
    services.directory = header;
    const std::vector<std::uint8_t> before = medium.medium();
    EXPECT_FALSE(NT_SUCCESS(MigrateFixedLayout(disk, services)));
    // The directory has to be checked before the first write, as even a placeholder sector in the
    // loader file would show here.
    EXPECT_EQ(medium.medium(), before);
}

} // namespace
} // namespace zxp::fde
