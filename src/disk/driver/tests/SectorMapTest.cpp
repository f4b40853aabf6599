/*
 * Checks which sectors of a disk are transformed on write and read, given its mode, regions, skip
 * chunk and key state. Most tests load a hand-built status block into a ProtectedDisk, then push
 * runs of 512-byte sectors through EncryptForWrite and DecryptAfterRead, comparing each stored
 * sector with an independent reference. The remaining tests query the lookups beneath that path:
 * the state of one sector, the state of a range, the region table filled from a status block, and
 * the conversion front. The status block has to be in place before a run or query, since it
 * supplies the regions that decide the outcome.
 */
#include <functional>

#include "disk/driver/tests/DiskFixture.h"

namespace zxp::fde {
namespace {

using namespace test;
using kernel::STATUS_SUCCESS;

// Encrypts the run through the map and checks every sector against the reference: ciphertext where
// `cipher` says so, the plaintext elsewhere; then the read transform brings the plaintext back.
void expectRun(ProtectedDisk& p, std::uint64_t first, std::uint32_t count, bool force,
               const std::function<bool(std::uint64_t)>& cipher, const char* name)
{
    const std::vector<std::uint8_t> plain = pattern(count, static_cast<std::uint8_t>(first));
    std::vector<std::uint8_t> stored(plain.size());
    // A failed ASSERT leaves only this helper, so a caller's loop still goes on to its next case;
    // `name` tells the failures apart.
    ASSERT_EQ(EncryptForWrite(p.disk, stored.data(), plain.data(), count, first * 512, force), STATUS_SUCCESS);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* in = plain.data() + i * 512;
        // The reference takes the absolute sector number, not the index within the run: the same
        // plaintext at another place on the disk is a different unit.
        const std::vector<std::uint8_t> expected =
            cipher(first + i) ? referenceUnit(in, first + i, true) : std::vector<std::uint8_t>(in, in + 512);
        ASSERT_EQ(std::memcmp(stored.data() + i * 512, expected.data(), 512), 0) << name << ": sector " << first + i;
    }
    // In place, as the read completion does it.
    ASSERT_EQ(DecryptAfterRead(p.disk, stored.data(), stored.data(), count, first * 512, force), STATUS_SUCCESS);
    // Comparing the whole run also proves that the read side skips exactly the sectors the write
    // side left plain; decrypting one of those would garble it.
    EXPECT_EQ(stored, plain) << name;
}

TEST(SectorMap, WholeDiskRunsAreCiphertextExactlyBelowTheFront)
{
    ProtectedDisk p;
    // Region 0 starts at 64, spans 4032 sectors (up to 4096) and has its front at 1000, the first
    // sector not yet encrypted.
    p.useStatusBlock(mbrStatusBlock(kModeMbrWholeDisk, statblk::kFlagEncrypting, {{64, 4032, 1000, 0}}));
    const auto below = [](std::uint64_t s) { return s >= 64 && s < 1000; };
    // Forcing lifts the front but not the exclusion of sectors 0 to 63. The forced run 0+80
    // therefore has 64 plain sectors followed by 16 encrypted ones.
    const auto notExcluded = [](std::uint64_t s) { return s >= 64; };
    struct Case
    {
        const char* name;
        std::uint64_t first;
        std::uint32_t count;
        bool force;
        std::function<bool(std::uint64_t)> cipher;
    };
    // The straddling run 990+20 must be split: 990 to 999 become ciphertext, 1000 to 1009 stay
    // plain. The run 60+8 is split the other way round at sector 64.
    const Case cases[] = {
        {"wholly below", 100, 64, false, below},
        {"straddles the front", 990, 20, false, below},
        {"starts at the front", 1000, 8, false, below},
        {"wholly above", 2000, 16, false, below},
        {"starts before the first usable sector", 60, 8, false, below},
        {"last sector", 4095, 1, false, below},
        {"forced above the front", 1990, 20, true, notExcluded},
        {"forced keeps the excluded sectors plain", 0, 80, true, notExcluded},
    };
    for (const Case& c : cases)
        expectRun(p, c.first, c.count, c.force, c.cipher, c.name);
}

TEST(SectorMap, PartitionModeFollowsEachRegionAndLeavesGapsAndContainersPlain)
{
    ProtectedDisk p;
    // Partition 1 fully encrypted, 2 converting up to 1500, 3 a container, gap 2048..2100 in no region.
    p.useStatusBlock(mbrStatusBlock(kModeMbrPartitions, statblk::kFlagEncrypting,
                                    {{0, 4096, 0, 0},
                                     {64, 936, 0, kRegionEncrypted},
                                     {1000, 1048, 1500, kRegionEncrypted | kRegionConverting},
                                     {2100, 1000, 3100, kRegionContainer},
                                     {3200, 800, 0, 0}}));
    // The container stays plain although its recorded front, 3100, is at its end, and so does the
    // last partition, which has no encrypted flag. The run 2040+16 is plain throughout: its first
    // 8 sectors lie in partition 2 but above that front of 1500, the other 8 in the gap.
    const auto cipher = [](std::uint64_t s) { return (s >= 64 && s < 1000) || (s >= 1000 && s < 1500); };
    const struct
    {
        const char* name;
        std::uint64_t first;
        std::uint32_t count;
    } cases[] = {
        {"inside the encrypted partition", 100, 32},
        {"across two partitions", 990, 20},
        {"across the front", 1490, 20},
        {"into the gap", 2040, 16},
        {"inside the container", 2200, 8},
        {"plain partition", 3300, 8},
    };
    for (const auto& c : cases)
        expectRun(p, c.first, c.count, false, cipher, c.name);
}

TEST(SectorMap, GptWholeDiskAndPartitionModes)
{
    {
        ProtectedDisk p;
        p.disk.gptDisk = 1;
        p.useStatusBlock(gptStatusBlock(kModeGptWholeDisk, statblk::kFlagEncrypting, {{64, 4000, 700, 0}}));
        expectRun(
            p, 690, 20, false, [](std::uint64_t s) { return s >= 64 && s < 700; }, "gpt whole disk");
    }
    {
        ProtectedDisk p;
        p.disk.gptDisk = 1;
        // The first entry has a front of 0 and is still encrypted in full; only the second is
        // limited by its front. The run 1050+200 gives 14 encrypted sectors from the first, 136
        // from the second (1064 to 1199), then 50 plain ones.
        p.useStatusBlock(gptStatusBlock(kModeGptPartitions, statblk::kFlagEncrypted,
                                        {{64, 1000, 0, 0x01}, {1064, 1000, 1200, 0x01 | 0x04}}));
        expectRun(
            p, 1050, 200, false, [](std::uint64_t s) { return s >= 64 && s < 1200; }, "gpt partitions");
    }
}

TEST(SectorMap, SkipChunkAndExtendedBootRecordsAreNeverTransformed)
{
    ProtectedDisk p;
    // An extended partition at 2000 with logical drives whose boot records sit at 2000 and 2500.
    p.useStatusBlock(mbrStatusBlock(kModeMbrWholeDisk, statblk::kFlagEncrypted,
                                    {{64, 4032, 4096, 0}, {}, {}, {2000, 2000, 0, kRegionContainer}},
                                    {{0, 400, 63, 1}, {500, 400, 63, 1}}));
    p.useSkipChunk(skipChunkBlock(300, 16));
    const auto cipher = [](std::uint64_t s) { return s >= 64 && !(s >= 300 && s < 316) && s != 2000 && s != 2500; };
    expectRun(p, 290, 40, false, cipher, "across the skip chunk");
    expectRun(p, 290, 40, true, cipher, "forced across the skip chunk");
    expectRun(p, 1990, 520, false, cipher, "across both boot records");
    // -1 means a sector is never transformed, unlike 0 for one that is merely above the front.
    // Both edges of the skip chunk are probed, 300 and 315, and their neighbours below must report
    // 1.
    for (std::int64_t s : {300, 315, 2000, 2500, 63})
        EXPECT_EQ(IsSectorEncrypted(p.disk, s, -1), -1) << s;
    for (std::int64_t s : {299, 316, 2001, 2499})
        EXPECT_EQ(IsSectorEncrypted(p.disk, s, -1), 1) << s;
}

TEST(SectorMap, NothingIsTransformedWithoutKeyConversionStateOrKnownMode)
{
    const struct
    {
        const char* name;
        std::function<void(ProtectedDisk&)> change;
    } cases[] = {
        {"unknown mode",
         [](ProtectedDisk& p) {
             p.useStatusBlock(mbrStatusBlock(2, statblk::kFlagEncrypted, {{64, 4032, 4096, 0}}));
         }},
        {"no conversion state", [](ProtectedDisk& p) { p.disk.isProtected = 0; }},
        {"key not active", [](ProtectedDisk& p) { p.disk.keyObject->active = 0; }},
        {"no status block", [](ProtectedDisk& p) { p.useStatusBlock(std::vector<std::uint8_t>(512, 0)); }},
    };
    for (const auto& c : cases) {
        ProtectedDisk p;
        // Each case starts from a disk on which sectors 100 to 107 would be encrypted, so the
        // single change alone accounts for the plain result. The calls must still succeed and copy
        // the data through, because the output buffer starts out zeroed.
        p.useStatusBlock(mbrStatusBlock(kModeMbrWholeDisk, statblk::kFlagEncrypted, {{64, 4032, 4096, 0}}));
        c.change(p);
        expectRun(
            p, 100, 8, false, [](std::uint64_t) { return false; }, c.name);
    }
}

TEST(SectorMap, RunPathAndPerSectorPathGiveTheSameBytes)
{
    ProtectedDisk p;
    p.useStatusBlock(mbrStatusBlock(
        kModeMbrPartitions, statblk::kFlagEncrypting,
        {{0, 4096, 0, 0}, {64, 2000, 1333, kRegionEncrypted | kRegionConverting}, {2064, 2032, 0, kRegionEncrypted}}));
    // The starts and counts put run ends on both sides of the front at 1333 and of the region
    // border at 2064. For example, 1330+7 has three encrypted sectors and four plain ones, while
    // 2000+200 starts plain and turns to ciphertext at 2064.
    for (std::uint64_t first : {64u, 1200u, 1330u, 1334u, 2000u, 2064u, 3000u}) {
        for (std::uint32_t count : {1u, 7u, 64u, 200u}) {
            if (first + count > 4096)
                continue;
            const std::vector<std::uint8_t> plain = pattern(count, 3);
            std::vector<std::uint8_t> run(plain.size());
            std::vector<std::uint8_t> perSector(plain.size());
            ASSERT_EQ(EncryptForWrite(p.disk, run.data(), plain.data(), count, first * 512, false), STATUS_SUCCESS);
            ASSERT_EQ(EncryptSectors(p.disk, perSector.data(), plain.data(), count, first * 512), STATUS_SUCCESS);
            EXPECT_EQ(run, perSector) << first << "+" << count;
        }
    }
}

TEST(SectorMap, RegionRangeStateIsHalfOpen)
{
    ProtectedDisk p;
    p.useStatusBlock(mbrStatusBlock(kModeMbrPartitions, statblk::kFlagEncrypting,
                                    {{0, 0, 0, 0}, {100, 100, 150, 0}, {200, 100, 0, 0}}));
    const struct
    {
        std::int64_t sector;
        std::int64_t count;
        // 2 means the range ends at or below the front, 1 that it starts no later than the front
        // but ends beyond it, 0 anything else, including sectors in no region. With the front at
        // 150, 140+10 ends exactly there and gives 2, while 140+11 gives 1.
        int state;
    } cases[] = {
        {100, 50, 2},
        {140, 10, 2},
        {140, 11, 1},
        {150, 10, 1},
        {151, 10, 0},
        // The first sector past a region belongs to the next one.
        {200, 1, 0},
        {199, 1, 0},
        {300, 1, 0},
        {10, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RegionRangeState(p.disk, c.sector, c.count), c.state) << c.sector << "+" << c.count;
}

TEST(SectorMap, StatusBlocksFillTheRegionTable)
{
    ProtectedDisk p;
    p.useStatusBlock(mbrStatusBlock(kModeMbrPartitions, 0, {{0, 4096, 0, 0}, {}, {2000, 2000, 0, kRegionContainer}},
                                    {{0, 400, 63, 0x01 | 0x04}, {}, {500, 300, 2, 0x08}}));
    EXPECT_EQ(p.disk.regionCount, 8u);
    // A logical drive's start is the extended start plus its relative offset plus its reserved
    // sectors: 2000 + 0 + 63 = 2063, and 2000 + 500 + 2 = 2502 for the third. The empty second
    // entry keeps its slot, so the third lands in slot 8 rather than 7.
    EXPECT_EQ(p.disk.regions[6].startSector, 2063);
    EXPECT_EQ(p.disk.regions[6].reservedSectors, 63);
    EXPECT_EQ(p.disk.regions[6].flags, kRegionEncrypted | kRegionBootable | kRegionLogical);
    EXPECT_EQ(p.disk.regions[7].totalSectors, 0);
    EXPECT_EQ(p.disk.regions[8].startSector, 2502);
    EXPECT_EQ(p.disk.regions[8].flags, kRegionOperation | kRegionLogical);

    // Loaded over the MBR layout on the same disk, so the table must take the new values in place
    // of the old ones.
    p.useStatusBlock(gptStatusBlock(kModeGptPartitions, 0, {{34, 100, 50, 0xFF}}));
    EXPECT_EQ(p.disk.regionCount, 11u);
    EXPECT_EQ(p.disk.regions[0].lastWrittenSector.load(), 50);
    EXPECT_EQ(p.disk.regions[0].flags,
              kRegionEncrypted | kRegionOperation | kRegionConverting | kRegionProblem | kRegionUnsupported | 0x0700);
}

TEST(SectorMap, ConversionFrontMovesInTheStatusBlockToo)
{
    ProtectedDisk p;
    p.useStatusBlock(mbrStatusBlock(kModeMbrWholeDisk, statblk::kFlagEncrypting, {{64, 4032, 100, 0}}));
    p.disk.SetRegionLastWritten(0, 2048, false);
    EXPECT_EQ(p.disk.regions[0].lastWrittenSector.load(), 2048);
    // The block holds region 0's front as a little-endian 64-bit value at byte 32. It must move
    // together with the table, or the two would disagree about which sectors are encrypted.
    EXPECT_EQ(zxp::loadLe64(p.disk.statusBlock.data() + 16 + 16), 2048u);
    EXPECT_EQ(IsSectorEncrypted(p.disk, 2047, -1), 1);
    EXPECT_EQ(IsSectorEncrypted(p.disk, 2048, -1), 0);
}

TEST(SectorMap, SetDiskKeyNeedsAKeyObject)
{
    // A plain ZxpFdeDisk without the fixture's setup has no key object, so the call must report
    // that instead of storing the key.
    ZxpFdeDisk bare;
    const std::vector<std::uint8_t> key = diskKey();
    EXPECT_EQ(SetDiskKey(bare, key.data()), kStatusNoKeyObject);
}

} // namespace
} // namespace zxp::fde
