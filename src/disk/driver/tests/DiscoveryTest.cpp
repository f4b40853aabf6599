/*
 * Builds small disk images in memory, runs DiscoverMetadata over them, and checks the layout, key,
 * regions and protection state it leaves in the disk object and the results. A test writes blocks
 * into an Image with put, then hands the image to discover with a Discovered and optional
 * hand-over inputs. Blocks of the fixed sector layout go straight to sectors 9 to 11. The loader
 * layout needs installLoader first, because file looks names up in the volume mounted there. One
 * test calls the search for a removable record directly, on a bare sector.
 */
#include <random>

#include "disk/driver/Discovery.h"
#include "disk/driver/Handover.h"
#include "disk/driver/tests/DiskFixture.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/PlaceholderKey.h"
#include "formats/disk/Zxpfs.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;

// An image leads from one place to the next: sector 0 stores kLoaderStart, and the loader's first
// sector stores kFsStart, which comes to 1128.
constexpr std::uint64_t kLoaderStart = 1000;
constexpr std::uint64_t kFsStart = kLoaderStart + 128;

// Works on its own copy, so the caller's block keeps its bytes. Seal last: a byte changed
// afterwards no longer agrees with the checksum, which the bad checksum test relies on.
std::vector<std::uint8_t> sealed(std::vector<std::uint8_t> block)
{
    disk::ZxpBlockCrc32(block.data());
    return block;
}

// The flags byte is the part the key choice tests vary; it is set before sealing so that the
// checksum covers it.
std::vector<std::uint8_t> securityBlock(std::uint8_t flags)
{
    std::vector<std::uint8_t> block(512, 0);
    std::memcpy(block.data(), "ZXXB", 4);
    zxp::storeLe16(block.data() + 4, 512);
    block[6] = 1;
    block[7] = 2;
    // Bytes 207 to 222 become 0xD0 to 0xDF, a rising pattern whose first byte a test looks for in
    // securityIdentity.
    for (int i = 0; i < 16; ++i)
        block[207 + i] = static_cast<std::uint8_t>(0xD0 + i);
    block[223] = flags;
    return sealed(block);
}

// A disk image as the tools lay it down, in a memory disk of 2048 sectors.
class Image
{
public:
    Image() : medium(2048) {}

    // Copies straight into the backing memory, past any failWhen rule. There is no bounds check:
    // the whole block, which may be longer than one sector, must end within the 2048 sectors.
    void put(std::uint64_t sector, const std::vector<std::uint8_t>& block)
    {
        std::memcpy(medium.medium().data() + sector * 512, block.data(), block.size());
    }
    // Sector 0 with the loader's identification and its reference, the loader's first sector and a
    // fresh pre-boot file system; answers the sector of each named file.
    void installLoader()
    {
        std::vector<std::uint8_t> mbr(512, 0);
        std::memcpy(mbr.data() + 2, "Zentrox+", 8);
        std::memcpy(mbr.data() + 100, "ZXBL", 4);
        zxp::storeLe64(mbr.data() + 104, kLoaderStart);
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        put(0, mbr);
        std::vector<std::uint8_t> loader(512, 0);
        // Bytes 8 and 9 are the version, high byte first: 3 and 7 are reported as 0x0307.
        loader[8] = 3;
        loader[9] = 7;
        loader[10] = 1;
        zxp::storeLe64(loader.data() + 14, kFsStart);
        put(kLoaderStart, loader);
        std::vector<std::uint8_t> header(disk::kZxpfsHeaderSize, 0);
        disk::InitZxpfsHeader(header.data());
        put(kFsStart, header);
        // Fills volume, which file depends on. A failed ASSERT leaves only this function, so the
        // test itself would carry on.
        ASSERT_EQ(disk::ZxpfsMount(&volume, header.data(), kFsStart, kZxpfsAreaSectors), disk::ZxpfsStatus::Ok);
    }
    // Call installLoader first. A name that is not found fails the test but still returns a
    // sector, so the caller goes on with it.
    std::uint64_t file(const char* name)
    {
        const disk::ZxpfsLocation at = disk::ZxpfsFindFile(&volume, name, -1, false, true);
        EXPECT_EQ(at.status, disk::ZxpfsStatus::Ok) << name;
        return at.sector;
    }

    kernel::testing::MemoryDisk medium;
    disk::ZxpfsVolume volume{};
};

// Only the magic and the flags are filled in; the rest stays zero. The always-set flag is added
// here, so callers pass just the flags their case is about.
std::array<std::uint8_t, handover::kBlockSize> handoverCopy(std::uint32_t flags)
{
    std::array<std::uint8_t, handover::kBlockSize> copy{};
    zxp::storeLe32(copy.data(), handover::kMagic);
    zxp::storeLe32(copy.data() + handover::kFlags, flags | handover::kFlagAlwaysSet);
    return copy;
}

// Ties InitDisk to DestroyDisk, so the disk object is released even when a failed ASSERT leaves
// the test early.
struct Discovered
{
    ZxpFdeDisk disk;
    DiscoveryResults results;
    Discovered() { InitDisk(disk, 0); }
    ~Discovered() { DestroyDisk(disk); }
    bool keyIs(const std::vector<std::uint8_t>& key) const
    {
        // Material without an active key does not count as a match. Exactly 32 bytes are compared,
        // so the key passed in must hold at least that many.
        return disk.keyObject->active != 0 && std::memcmp(disk.keyObject->keyMaterial, key.data(), 32) == 0;
    }
};

// A null copy stands for no hand-over block and a null key for none handed over. The disk keeps a
// pointer to the image's medium, so the image must exist for as long as requests are sent down.
void discover(Image& image, Discovered& d, const std::uint8_t* copy, const std::uint8_t* key)
{
    d.disk.lowerDevice = &image.medium;
    d.disk.totalSectors = 2048;
    // The tests' usual region, 1984 sectors from 64, ends exactly at the disk's end: 64 + 1984 =
    // 2048.
    d.disk.firstUsableSector = 64;
    DiscoveryInputs inputs;
    inputs.handoverCopy = copy;
    inputs.handedOverKey = key;
    ASSERT_EQ(DiscoverMetadata(d.disk, inputs, d.results), STATUS_SUCCESS);
}

TEST(Discovery, FixedSectorLayoutTakesTheHandedOverKeyAndTheRegions)
{
    Image image;
    image.put(9, sealed(skipChunkBlock(1800, 64)));
    // The region runs over [64, 2048) with its front at 1500, as an encryption stopped part way
    // leaves it; discovery reports it as encrypting and paused.
    image.put(10, sealed(mbrStatusBlock(kModeMbrWholeDisk, statblk::kFlagEncrypting, {{64, 1984, 1500, 0}})));
    image.put(11, securityBlock(0));
    const std::vector<std::uint8_t> key = diskKey();
    Discovered d;
    discover(image, d, nullptr, key.data());
    EXPECT_EQ(d.disk.fixedSectorLayout, 1);
    EXPECT_TRUE(d.keyIs(key));
    EXPECT_EQ(d.disk.encrypting.load(), 1);
    EXPECT_EQ(d.disk.isProtected.load(), 1);
    EXPECT_EQ(d.disk.conversionPaused.load(), 1);
    EXPECT_EQ(d.results.protectedDisks, 1u);
    EXPECT_EQ(d.disk.regions[0].lastWrittenSector.load(), 1500);
    EXPECT_EQ(zxp::loadLe64(d.disk.skipChunk.data() + 8), 1800u);
    EXPECT_EQ(d.disk.securityIdentity[0], 0xD0);
    // The front is exclusive: 1499 is the last encrypted sector and 1500 the first plain one.
    // Sector 1800 is above the front too, but the skip chunk starts there, so the answer is -1
    // instead of 0.
    EXPECT_EQ(IsSectorEncrypted(d.disk, 1499, -1), 1);
    EXPECT_EQ(IsSectorEncrypted(d.disk, 1500, -1), 0);
    EXPECT_EQ(IsSectorEncrypted(d.disk, 1800, -1), -1);
    EXPECT_EQ(d.results.checksumMismatches, 0u);
}

// Every case has a valid hand-over block and a fully encrypted region, so only the security flags,
// the hand-over flags and the presence of a key decide the outcome.
TEST(Discovery, GptKeyChoiceFollowsTheSecurityBlockAndTheHandOverFlags)
{
    const std::vector<std::uint8_t> key = diskKey();
    std::vector<std::uint8_t> placeholder(32, disk::kPlaceholderKeyByte);
    const struct
    {
        const char* name;
        std::uint8_t securityFlags;
        std::uint32_t handoverFlags;
        bool handedKey;
        int expect; // 0 no key, 1 the handed-over key, 2 the placeholder
    } cases[] = {
        {"handed-over key marked, key handed over", 1, 0, true, 1},
        {"handed-over key marked, but not to be loaded", 1, handover::kFlagKeepHandedKey, true, 0},
        {"handed-over key marked, none handed over", 1, 0, false, 0},
        {"own key, one handed over", 0, 0, true, 1},
        {"own key, none handed over", 0, 0, false, 2},
    };
    for (const auto& c : cases) {
        Image image;
        image.installLoader();
        image.put(image.file("statblk"),
                  sealed(gptStatusBlock(kModeGptWholeDisk, statblk::kFlagEncrypted, {{64, 1984, 2048, 1}})));
        image.put(image.file("secblk"), securityBlock(c.securityFlags));
        // A fill that differs from the zeros elsewhere, so that the comparison with
        // systemDataBlock shows this very block was taken.
        std::vector<std::uint8_t> sdat(512, 0x77);
        image.put(image.file("sdatblk"), sdat);
        const auto copy = handoverCopy(c.handoverFlags);
        Discovered d;
        d.disk.diskNumber = 0;
        discover(image, d, copy.data(), c.handedKey ? key.data() : nullptr);
        EXPECT_EQ(d.disk.loaderPresent, 1) << c.name;
        EXPECT_EQ(d.disk.bootDisk.load(), 1) << c.name;
        EXPECT_EQ(d.results.loaderVersion, 0x0307) << c.name;
        EXPECT_EQ(d.results.bootFsStart, kFsStart) << c.name;
        EXPECT_EQ(d.results.systemDataBlock, sdat) << c.name;
        EXPECT_EQ(d.disk.isProtected.load(), 1) << c.name;
        EXPECT_EQ(d.disk.fixedSectorLayout, 0) << c.name;
        switch (c.expect) {
        case 0:
            EXPECT_EQ(d.disk.keyObject->active, 0) << c.name;
            break;
        case 1:
            EXPECT_TRUE(d.keyIs(key)) << c.name;
            EXPECT_TRUE(ConversionKeyAcceptable(d.disk)) << c.name;
            break;
        // The placeholder is active like a real key, so keyIs alone cannot tell that it is unfit;
        // ConversionKeyAcceptable must refuse it, or a conversion could run under it.
        default:
            EXPECT_TRUE(d.keyIs(placeholder)) << c.name;
            EXPECT_EQ(d.disk.placeholderKey, 1) << c.name;
            EXPECT_FALSE(ConversionKeyAcceptable(d.disk)) << c.name;
            break;
        }
    }
}

// Without a believed loader nothing of it is taken (its file system, its system data, a key, not
// even the placeholder), but where its ciphertext lies is: a host without the key must not write
// plaintext among it.
TEST(Discovery, AnUnbelievedLoaderStillShowsWhereTheCiphertextLies)
{
    const struct
    {
        const char* name;
        bool copy;
        std::uint32_t flags;
        bool gpt;
        std::uint32_t statusFlags;
    } cases[] = {
        {"no hand-over block", false, 0, false, statblk::kFlagEncrypted},
        {"Safe Start ran", true, handover::kFlagSafeStart, false, statblk::kFlagEncrypted},
        {"no hand-over block, UEFI layout", false, 0, true, statblk::kFlagEncrypted},
        {"no hand-over block, UEFI layout half converted", false, 0, true, statblk::kFlagEncrypting},
        {"no hand-over block, nothing encrypted", false, 0, false, 0},
        {"Safe Start ran, nothing encrypted", true, handover::kFlagSafeStart, true, 0},
    };
    const std::vector<std::uint8_t> key = diskKey();
    for (const auto& c : cases) {
        Image image;
        image.installLoader();
        // Half converted, the region is encrypted over [64, 1500); otherwise the front is at the
        // region's end, 2048. With no status flags that front means nothing, and the disk must
        // come out unprotected.
        const std::uint64_t front = c.statusFlags == statblk::kFlagEncrypting ? 1500 : 2048;
        image.put(image.file("statblk"),
                  sealed(c.gpt ? gptStatusBlock(kModeGptWholeDisk, c.statusFlags, {{64, 1984, front, 1}})
                               : mbrStatusBlock(kModeMbrWholeDisk, c.statusFlags, {{64, 1984, front, 0}})));
        // The security block asks for no handed-over key: a believed loader would get the placeholder.
        image.put(image.file("secblk"), securityBlock(0));
        image.put(image.file("sdatblk"), std::vector<std::uint8_t>(512, 0x77));
        const auto copy = handoverCopy(c.flags);
        Discovered d;
        // The key is handed over in every case, so an inactive key object below shows that it was
        // refused, not that there was none.
        discover(image, d, c.copy ? copy.data() : nullptr, key.data());
        EXPECT_EQ(d.disk.loaderPresent, 0) << c.name;
        EXPECT_EQ(d.disk.metadataPresent.load(), 0) << c.name;
        EXPECT_TRUE(d.disk.fsHeader.empty()) << c.name;
        EXPECT_FALSE(d.results.bootFsFound) << c.name;
        EXPECT_FALSE(d.results.loaderStartFound) << c.name;
        EXPECT_TRUE(d.results.systemDataBlock.empty()) << c.name;
        EXPECT_EQ(d.disk.keyObject->active, 0) << c.name;
        EXPECT_EQ(d.disk.fixedSectorLayout, 0) << c.name;
        if (c.statusFlags == 0) {
            EXPECT_EQ(d.disk.isProtected.load(), 0) << c.name;
            EXPECT_EQ(zxp::loadLe32(d.disk.statusBlock.data()), 0u) << c.name << ": the status block is left alone";
            EXPECT_FALSE(EncryptedWithoutKey(d.disk)) << c.name;
            continue;
        }
        EXPECT_EQ(d.disk.isProtected.load(), 1) << c.name;
        EXPECT_TRUE(EncryptedWithoutKey(d.disk)) << c.name;
        EXPECT_EQ(IsSectorEncrypted(d.disk, 64, -1), 1) << c.name;
        EXPECT_EQ(IsSectorEncrypted(d.disk, static_cast<std::int64_t>(front) - 1, -1), 1) << c.name;
        // This takes a byte offset where IsSectorEncrypted takes a sector. With the front at 1500
        // the write starts at 1499 * 512 = 767488, in the last encrypted sector.
        EXPECT_TRUE(WriteNeedsMissingKey(d.disk, (front - 1) * 512, 1)) << c.name;
        EXPECT_FALSE(WriteNeedsMissingKey(d.disk, 0, 1)) << c.name << ": in front of the region";
        // With the front at 2048 the disk ends there, and no sector above it is left to try.
        if (front < 2048) {
            EXPECT_FALSE(WriteNeedsMissingKey(d.disk, front * 512, 8)) << c.name << ": above the front";
        }
    }
}

// If the buffer still held sector 0 when the read of sector 10 failed, its valid status block
// would pass for the one at sector 10 and switch on the fixed layout and protection.
TEST(Discovery, AFailedReadIsNeverTakenForThePreviousSector)
{
    Image image;
    // Sector 0 itself looks like a status block; sector 10 cannot be read.
    image.put(0, sealed(mbrStatusBlock(kModeMbrWholeDisk, statblk::kFlagEncrypted, {{64, 1984, 2048, 0}})));
    image.medium.failWhen(
        [](const IoRequest& r) { return r.byteOffset == 10 * 512 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS; });
    Discovered d;
    discover(image, d, nullptr, diskKey().data());
    EXPECT_EQ(d.disk.fixedSectorLayout, 0);
    EXPECT_EQ(d.disk.isProtected.load(), 0);
}

TEST(Discovery, BadChecksumsAreCountedButTheBlocksStillTaken)
{
    Image image;
    std::vector<std::uint8_t> status = sealed(mbrStatusBlock(kModeMbrWholeDisk, 0x4, {{64, 1984, 2048, 0}}));
    // Changed after sealing, so the stored checksum is wrong while the flags and the region stay
    // intact.
    status[508] ^= 0xFF;
    image.put(10, status);
    Discovered d;
    discover(image, d, nullptr, nullptr);
    EXPECT_EQ(d.disk.fixedSectorLayout, 1);
    EXPECT_EQ(d.disk.isProtected.load(), 1);
    EXPECT_GE(d.results.checksumMismatches, 1u);
}

// The signature counts only at multiples of four, hence -1 at offset 2. At 196 there are 316 bytes
// left and the record is accepted; at 200 there are 312 and it is refused, although the signature
// itself would fit.
TEST(Discovery, ARemovableRecordMustFitInItsSector)
{
    const struct
    {
        std::size_t at;
        int found;
    } cases[] = {{0, 0}, {4, 4}, {196, 196}, {198, -1}, {200, -1}, {504, -1}, {508, -1}, {2, -1}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> sector(512, 0);
        std::memcpy(sector.data() + c.at, "ZXRS", 4);
        EXPECT_EQ(FindRemovableRecordOffset(sector.data()), c.found) << c.at;
    }
}

TEST(Discovery, HostileImagesAreRefusedWithoutHarm)
{
    // The fixed seed gives the same damage on every run, so a failing round can be repeated.
    std::mt19937 random(12);
    const auto copy = handoverCopy(0);
    const std::vector<std::uint8_t> key = diskKey();
    Discovered d; // one disk object for every round: discovery must start over each time
    Image image;
    for (int round = 0; round < 100; ++round) {
        // Rewrites sector 0, the loader and the header and mounts the volume again, so file works
        // from an undamaged header. Sectors 9 and 11 are not rewritten, so their damage builds up
        // over the rounds.
        image.installLoader();
        // The second region's end overflows: 2^62 plus 2^64 - 1 wraps to 2^62 - 1, below its own
        // start. A bounds check that simply adds start and length would be misled.
        image.put(image.file("statblk"),
                  sealed(gptStatusBlock(kModeGptPartitions, 0x1, {{64, 100, 80, 1}, {1ull << 62, ~0ull, 5, 4}})));
        image.put(10, sealed(mbrStatusBlock(kModeMbrPartitions, 0x1, {{0, ~0ull, 0, 4}},
                                            {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF}})));
        // Scribble over the places discovery reads: sector 0, the loader, the header, the blocks.
        for (std::uint64_t sector :
             std::initializer_list<std::uint64_t>{0, kLoaderStart, kFsStart, kFsStart + 1, 9, 10, 11}) {
            // Eight bytes in each of seven sectors, at most 56 changed a round, which leaves much
            // of each structure believable enough to be parsed further.
            for (int n = 0; n < 8; ++n)
                image.medium.medium()[sector * 512 + random() % 512] = static_cast<std::uint8_t>(random());
        }
        // Damaged blocks must not make discovery fail: discover still asserts STATUS_SUCCESS in
        // each round.
        discover(image, d, copy.data(), key.data());
        // Whatever was believed, the map answers without reading outside its tables.
        for (std::int64_t s : std::initializer_list<std::int64_t>{0, 64, 100, 1500, 2047})
            (void)IsSectorEncrypted(d.disk, s, -1);
        // Encrypts in place over the last eight sectors, 2040 to 2047, right up to the disk's end.
        // The result is not compared, since what the damaged map says differs from round to round;
        // only staying within the buffer and the tables matters.
        std::vector<std::uint8_t> data(8 * 512);
        EncryptForWrite(d.disk, data.data(), data.data(), 8, 2040 * 512, false);
    }
}

} // namespace
} // namespace zxp::fde
