/*
 * Checks how a loader's boot sector gets into sector 0 and how the original comes back. Each test
 * puts an MBR straight into the medium's memory, calls InstallLoaderMbr, and compares sector 0 and
 * the saved copy byte by byte. The copy goes to the sector named in the last argument or, on a
 * disk with a pre-boot file system, to its oldmbr file. Saving has to come before sector 0 is
 * overwritten, and a reinstallation must not save the loader over the original.
 */
#include "disk/driver/LoaderMbr.h"
#include "disk/driver/PartitionTable.h"
#include "disk/driver/tests/DiskFixture.h"
#include "formats/disk/Zxpfs.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;

// One sector of seeded pattern with a valid signature. The partition table is pattern too, which
// is enough for comparing bytes; different seeds give the tests different originals.
std::vector<std::uint8_t> plainMbr(std::uint8_t seed)
{
    std::vector<std::uint8_t> mbr = pattern(1, seed);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    return mbr;
}

class LoaderMbr : public ::testing::Test
{
protected:
    std::uint8_t* sector(std::uint64_t s) { return p.medium.medium().data() + s * 512; }
    std::vector<std::uint8_t> copyOf(std::uint64_t s) { return {sector(s), sector(s) + 512}; }
    ProtectedDisk p{4096};
};

TEST_F(LoaderMbr, TheFirstInstallationSavesTheMbrAndKeepsTableAndSignature)
{
    const std::vector<std::uint8_t> original = plainMbr(3);
    std::memcpy(sector(0), original.data(), 512);
    // The loader starts at sector 1234, 0x0A0B is stored as a 16-bit value right behind that
    // number, and sector 40 receives the saved MBR.
    ASSERT_EQ(InstallLoaderMbr(p.disk, 1234, 0x0A0B, 40), STATUS_SUCCESS);
    const std::vector<std::uint8_t> now = copyOf(0);
    EXPECT_TRUE(CarriesLoaderId(now.data()));
    EXPECT_EQ(copyOf(40), original);
    EXPECT_EQ(zxp::loadLe32(now.data() + kSavedMbrPointerOffset), 40u);
    EXPECT_EQ(std::memcmp(now.data() + kSignatureAreaOffset, original.data() + kSignatureAreaOffset, 9), 0);
    EXPECT_EQ(std::memcmp(now.data() + kPartitionTableOffset, original.data() + kPartitionTableOffset, 64), 0);
    EXPECT_EQ(std::memcmp(now.data() + kLoaderRefTemplateOffset, "ZXBL", 4), 0);
    EXPECT_EQ(zxp::loadLe64(now.data() + kLoaderRefTemplateOffset + 4), 1234u);
    EXPECT_EQ(zxp::loadLe16(now.data() + kLoaderRefTemplateOffset + 12), 0x0A0B);
    EXPECT_EQ(now[510], 0x55);
    EXPECT_EQ(now[511], 0xAA);

    // Restoring brings the original back.
    p.disk.fixedSectorLayout = 0;
    EXPECT_EQ(RestoreOriginalMbr(p.disk), kStatusNoSavedMbr);
    p.disk.fixedSectorLayout = 1;
    // With fixedSectorLayout set the original is taken from sector 7, so the test puts it there
    // first.
    std::memcpy(sector(7), original.data(), 512);
    EXPECT_EQ(RestoreOriginalMbr(p.disk), STATUS_SUCCESS);
    EXPECT_EQ(copyOf(0), original);
}

TEST_F(LoaderMbr, AReinstallationKeepsTheSavedPointerAndTheSavedOriginal)
{
    // A disk with a pre-boot file system whose oldmbr holds the original.
    std::vector<std::uint8_t> header(disk::kZxpfsHeaderSize);
    disk::InitZxpfsHeader(header.data());
    p.disk.fsHeader = header;
    p.disk.fsStart = 2000;
    disk::ZxpfsVolume volume{};
    ASSERT_EQ(disk::ZxpfsMount(&volume, header.data(), 2000, 8064), disk::ZxpfsStatus::Ok);
    const std::uint64_t oldmbr = disk::ZxpfsFindFile(&volume, "oldmbr", -1, false, true).sector;

    const std::vector<std::uint8_t> original = plainMbr(9);
    std::memcpy(sector(0), original.data(), 512);
    // With -1 no plain sector is offered, so oldmbr takes the copy and the pointer in sector 0
    // stays 0.
    ASSERT_EQ(InstallLoaderMbr(p.disk, 1900, 10, -1), STATUS_SUCCESS);
    EXPECT_EQ(copyOf(oldmbr), original);
    EXPECT_EQ(zxp::loadLe32(sector(0) + kSavedMbrPointerOffset), 0u);

    // 77 is a marker: the second installation has to carry it over unchanged, even though it is
    // offered sector 40.
    zxp::storeLe32(sector(0) + kSavedMbrPointerOffset, 77);
    sector(0)[kPartitionTableOffset + 4] = 0x0C; // the table changed meanwhile
    const std::vector<std::uint8_t> installed = copyOf(0);
    ASSERT_EQ(InstallLoaderMbr(p.disk, 1950, 11, 40), STATUS_SUCCESS);
    EXPECT_EQ(copyOf(oldmbr), original);
    EXPECT_EQ(copyOf(40), std::vector<std::uint8_t>(512, 0)); // nothing saved over the loader
    EXPECT_EQ(zxp::loadLe32(sector(0) + kSavedMbrPointerOffset), 77u);
    EXPECT_EQ(sector(0)[kPartitionTableOffset + 4], 0x0C);
    // The reference to the loader is what a reinstallation renews, here from sector 1900 to 1950.
    EXPECT_EQ(zxp::loadLe64(sector(0) + kLoaderRefTemplateOffset + 4), 1950u);
    EXPECT_EQ(std::memcmp(sector(0) + kSignatureAreaOffset, installed.data() + kSignatureAreaOffset, 9), 0);
}

TEST_F(LoaderMbr, SectorZeroIsWrittenOnlyFromDataThatWasRead)
{
    const std::vector<std::uint8_t> original = plainMbr(5);
    std::memcpy(sector(0), original.data(), 512);
    const struct
    {
        const char* name;
        IrpMajor major;
        std::uint64_t sector;
    } cases[] = {
        {"sector 0 unreadable", IrpMajor::Read, 0},
        {"the saved copy cannot be written", IrpMajor::Write, 40},
    };
    // Both failures come before the write to sector 0. If it cannot be read there is no partition
    // table to carry over, and if the copy cannot be saved the original would be lost, so the
    // error is returned and sector 0 stays.
    for (const auto& c : cases) {
        const IrpMajor major = c.major;
        const std::uint64_t offset = c.sector * 512;
        p.medium.failWhen([major, offset](const IoRequest& r) {
            return r.major == major && r.byteOffset == offset ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
        });
        EXPECT_EQ(InstallLoaderMbr(p.disk, 100, 1, 40), STATUS_IO_DEVICE_ERROR) << c.name;
        EXPECT_EQ(copyOf(0), original) << c.name;
    }
}

} // namespace
} // namespace zxp::fde
