// Retiring a disk's metadata after its last encrypted extent was decrypted: the status and key
// blocks go, the original MBR is back in sector 0 before the loader file is deleted, and nothing
// but the loader file is ever deleted, nor anything written where a file is missing.
#include <cstring>
#include <string>
#include <vector>

#include "disk/driver/ConversionThreads.h"
#include "disk/driver/LoaderInstall.h"
#include "disk/driver/LoaderMbr.h"
#include "disk/driver/PartitionTable.h"
#include "disk/driver/VolumeTable.h"
#include "disk/driver/tests/DiskFixture.h"
#include "disk/driver/tests/UserStoreFixture.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Zxpfs.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;

constexpr std::uint32_t kWhole = 0xFFFFFFFFu;
constexpr std::uint64_t kSectors = 4096;

// A volume's file side that only records: what was deleted, and what sector 0 held at that moment.
class RecordingPlacement final : public LoaderFilePlacement
{
public:
    explicit RecordingPlacement(testing::MemoryDisk& medium) : m_medium(medium) {}

    NTSTATUS CreateContiguousFile(ZxpFdeDisk&, ZxpFdeVolume&, const char*, std::uint32_t, std::uint64_t&,
                                  std::uint32_t&) override
    {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    NTSTATUS DeleteVolumeFile(ZxpFdeDisk&, ZxpFdeVolume&, const char* name) override
    {
        deleted.emplace_back(name);
        sector0AtDelete.assign(m_medium.medium().begin(), m_medium.medium().begin() + 512);
        if (!exists)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        exists = false;
        return STATUS_SUCCESS;
    }
    NTSTATUS ProtectLoaderFile(ZxpFdeDisk&, ZxpFdeVolume&) override { return STATUS_SUCCESS; }
    // Nothing held: the deletion follows at once, without the pause a held file needs.
    NTSTATUS ReleaseLoaderFile(ZxpFdeDisk&, ZxpFdeVolume&) override { return STATUS_INVALID_HANDLE; }
    bool ServesVolume(const ZxpFdeVolume&) const override { return serves; }

    bool exists = true;
    bool serves = true;
    std::vector<std::string> deleted;
    std::vector<std::uint8_t> sector0AtDelete;

private:
    testing::MemoryDisk& m_medium;
};

std::vector<std::uint8_t> originalMbr()
{
    std::vector<std::uint8_t> mbr(512, 0);
    for (int i = 0; i < 440; ++i)
        mbr[i] = static_cast<std::uint8_t>(0x21 + i);
    mbr[446 + 4] = 0xEE;
    zxp::storeLe32(mbr.data() + 446 + 8, 1);
    zxp::storeLe32(mbr.data() + 446 + 12, kSectors - 1);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    return mbr;
}

std::vector<std::uint8_t> loaderSector(std::uint32_t savedAt)
{
    std::vector<std::uint8_t> sector(LoaderBootSectorTemplate(), LoaderBootSectorTemplate() + 512);
    std::memcpy(sector.data() + 446, originalMbr().data() + 446, 64);
    zxp::storeLe32(sector.data() + kSavedMbrPointerOffset, savedAt);
    return sector;
}

// A disk that is not the boot disk, wholly encrypted on the fixed-sector layout, with the loader in
// sector 0 and its file on the disk's first volume.
class Retirement : public ::testing::Test
{
protected:
    Retirement() : p(kSectors), plain(pattern(kSectors, 9)), placement(p.medium)
    {
        p.disk.fixedSectorLayout = 1;
        p.disk.chunkMultiplier = 256;
        p.disk.partitionNumber = 1;
        p.disk.loaderPresent = 1;
        EXPECT_EQ(RegisterVolume(p.disk, std::make_shared<ZxpFdeVolume>()), STATUS_SUCCESS);
        EXPECT_EQ(p.disk.bootDisk.load(), 0);
        std::vector<std::uint8_t> stored = plain;
        for (std::uint64_t s = 64; s < kSectors; ++s)
            std::memcpy(stored.data() + s * 512, referenceUnit(plain.data() + s * 512, s, true).data(), 512);
        p.medium.medium() = stored;
        put(0, loaderSector(7));
        put(7, originalMbr());
        std::vector<std::uint8_t> security(512, 0x5C);
        std::memcpy(security.data(), "ZXXB", 4);
        disk::ZxpBlockCrc32(security.data());
        put(11, security);
        std::vector<std::uint8_t> status =
            gptStatusBlock(kModeGptWholeDisk, statblk::kFlagEncrypted, {{64, kSectors - 64, kSectors, 0x01}});
        disk::ZxpBlockCrc32(status.data());
        put(10, status);
        p.useStatusBlock(status);
        SetLoaderFilePlacement(&placement);
    }
    ~Retirement() override
    {
        SetLoaderFilePlacement(nullptr);
        ReleaseConversionState(p.disk);
    }

    void put(std::uint64_t sector, const std::vector<std::uint8_t>& data)
    {
        std::memcpy(p.medium.medium().data() + sector * 512, data.data(), 512);
    }
    std::vector<std::uint8_t> at(std::uint64_t sector)
    {
        const std::uint8_t* s = p.medium.medium().data() + sector * 512;
        return {s, s + 512};
    }
    void decryptAll()
    {
        ASSERT_EQ(StartConversionThread(p.disk, 1, kWhole, kModeGptWholeDisk, false, false, false), 0u);
        WaitForConversionThread(p.disk);
        ASSERT_EQ(p.disk.conversion->lastResult.load(), 0u);
        ASSERT_EQ(p.disk.isProtected.load(), 0);
        for (std::uint64_t s = 64; s < kSectors; s += 97)
            ASSERT_EQ(std::memcmp(p.medium.medium().data() + s * 512, plain.data() + s * 512, 512), 0) << s;
    }

    ProtectedDisk p;
    std::vector<std::uint8_t> plain;
    RecordingPlacement placement;
};

TEST_F(Retirement, TheOriginalMbrIsBackBeforeTheLoaderFileGoes)
{
    decryptAll();
    const std::vector<std::uint8_t> zero(512, 0);
    EXPECT_EQ(at(10), zero); // status block
    EXPECT_EQ(at(11), zero); // key block
    EXPECT_EQ(at(0), originalMbr());
    EXPECT_EQ(placement.deleted, std::vector<std::string>{kLoaderFileName});
    EXPECT_EQ(placement.sector0AtDelete, originalMbr());
    EXPECT_FALSE(placement.exists);
    EXPECT_EQ(p.disk.loaderPresent, 0);
}

TEST_F(Retirement, WhileSectorZeroMayStillLeadToTheLoaderItsFileStays)
{
    const struct
    {
        const char* what;
        std::vector<std::uint8_t> saved;
    } cases[] = {
        {"the saved sector is no boot record", std::vector<std::uint8_t>(512, 0)},
        {"the saved sector is a loader sector itself", loaderSector(7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(7, c.saved);
        EXPECT_EQ(RetireDiskLoader(p.disk), kStatusNoSavedMbr);
        EXPECT_EQ(at(0), loaderSector(7));
        EXPECT_TRUE(placement.deleted.empty());
        EXPECT_TRUE(placement.exists);
    }
    // The whole decryption ends the same way: data back, key gone, the loader and its file kept.
    decryptAll();
    EXPECT_EQ(at(11), std::vector<std::uint8_t>(512, 0));
    EXPECT_TRUE(CarriesLoaderId(at(0).data()));
    EXPECT_TRUE(placement.deleted.empty());
}

TEST_F(Retirement, SectorZeroWithoutTheLoaderIsLeftAsItIsAndTheFileStillGoes)
{
    std::vector<std::uint8_t> repartitioned = originalMbr();
    repartitioned[446 + 4] = 0x83;
    put(0, repartitioned);
    decryptAll();
    EXPECT_EQ(at(0), repartitioned);
    EXPECT_EQ(placement.deleted, std::vector<std::string>{kLoaderFileName});
}

TEST_F(Retirement, AVolumeThePlacementDoesNotServeLosesNothing)
{
    placement.serves = false;
    decryptAll();
    EXPECT_EQ(at(0), originalMbr());
    EXPECT_TRUE(placement.deleted.empty());
    EXPECT_TRUE(placement.exists);
}

// On a disk whose metadata lives in a pre-boot file system the saved MBR is its `oldmbr` file; a
// directory without one names no sector, least of all sector 0, and once the file is gone the
// disk forgets the directory that lived in it.
TEST(RetirementOnAFileSystem, AMissingOldMbrFileWritesNothingAndADeletedFileTakesItsDirectory)
{
    for (const bool withOldMbr : {true, false}) {
        SCOPED_TRACE(withOldMbr ? "oldmbr present" : "no oldmbr entry");
        PrebootDisk d(1, false);
        RecordingPlacement placement(d.medium);
        d.disk.partitionNumber = 1;
        ASSERT_EQ(RegisterVolume(d.disk, std::make_shared<ZxpFdeVolume>()), STATUS_SUCCESS);
        std::memcpy(d.sector(0), loaderSector(0).data(), 512);
        std::memcpy(d.sector(d.file("oldmbr")), originalMbr().data(), 512);
        if (!withOldMbr) {
            for (int slot = 1; slot < disk::kZxpfsSlots; ++slot) {
                if (disk::ZxpfsReadEntry(d.disk.fsHeader.data(), slot).nameKey == disk::ZxpfsPackName("oldmbr"))
                    disk::ZxpfsWriteEntry(d.disk.fsHeader.data(), slot, disk::ZxpfsEntry{});
            }
        }
        SetLoaderFilePlacement(&placement);
        const std::vector<std::uint8_t> before(d.medium.medium());
        const NTSTATUS status = RetireDiskLoader(d.disk);
        SetLoaderFilePlacement(nullptr);
        if (withOldMbr) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(std::memcmp(d.sector(0), originalMbr().data(), 512), 0);
            EXPECT_EQ(placement.sector0AtDelete, originalMbr());
            EXPECT_TRUE(d.disk.fsHeader.empty());
        } else {
            EXPECT_EQ(status, kStatusNoSavedMbr);
            EXPECT_EQ(d.medium.medium(), before);
            EXPECT_TRUE(placement.deleted.empty());
            EXPECT_FALSE(d.disk.fsHeader.empty());
        }
    }
}

} // namespace
} // namespace zxp::fde
