// Discovery and the partition-table walks over images that the system's own partitioning tools
// made (sfdisk, sgdisk), and the NBD export read back by nbdcopy. The tools come from
// scripts/deps.d/disk.txt; a machine without them skips these tests.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "devices/kernel/ImageDevice.h"
#include "disk/driver/Discovery.h"
#include "disk/driver/DiskLayout.h"
#include "disk/driver/FilterDevice.h"
#include "disk/driver/Handover.h"
#include "disk/driver/LayoutMigration.h"
#include "disk/driver/LoaderMbr.h"
#include "disk/driver/NbdExport.h"
#include "disk/driver/PartitionTable.h"
#include "disk/driver/tests/DiskFixture.h"
#include "disk/driver/tests/NbdTestClient.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Zxpfs.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;

constexpr std::uint64_t kImageSectors = 32768; // 16 MiB

// Only these four directories are searched, not the caller's PATH, so a tool installed anywhere
// else counts as missing and its tests are skipped.
bool haveTool(const char* name)
{
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        if (std::filesystem::exists(std::string(dir) + name))
            return true;
    }
    return false;
}

// Runs a shell command with the system directories on the path; its output goes to `output`, or
// with its errors to `log`.
int run(const std::string& command, const std::filesystem::path& log, const std::filesystem::path& output = {})
{
    // Without an output file both streams are appended to the log. With one, standard output
    // replaces that file and only the errors reach the log, so a dump can be parsed without
    // messages mixed into it.
    const std::string out =
        output.empty() ? ">>'" + log.string() + "' 2>&1" : ">'" + output.string() + "' 2>>'" + log.string() + "'";
    const std::string line = "PATH=/usr/sbin:/sbin:$PATH " + command + " " + out;
    // The value is what std::system returns, not a plain exit code, so callers compare it with 0
    // and nothing else.
    return std::system(line.c_str());
}

// Start and size are counted in 512-byte sectors. The type stays the text sfdisk prints, such as
// "7" or "83" on a DOS label and a GUID on a GPT.
struct Partition
{
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::string type;
};

// The partitions as sfdisk itself reads them back, by number.
std::map<int, Partition> sfdiskPartitions(const std::filesystem::path& image, const std::filesystem::path& log)
{
    const std::filesystem::path dump = image.string() + ".dump";
    std::map<int, Partition> parts;
    // A failed dump gives an empty map, which the callers' size checks or their lookups with at()
    // turn into a test failure.
    if (run("sfdisk -d '" + image.string() + "'", log, dump) != 0)
        return parts;
    std::ifstream in(dump);
    std::string line;
    const std::string prefix = image.string();
    while (std::getline(in, line)) {
        // Partition lines begin with the image path followed directly by the number, while header
        // lines such as "label: dos" do not and are passed over. The image name must not end in a
        // digit, because sfdisk would then put a "p" before the number and the scan below would
        // not match.
        if (line.rfind(prefix, 0) != 0)
            continue;
        int number = 0;
        unsigned long long start = 0;
        unsigned long long size = 0;
        char type[64] = {};
        // A blank in the format matches any run of blanks, including none, and the type stops at a
        // comma. "1 : start= 2048, size= 2048, type=7, bootable" therefore gives 1, 2048, 2048 and
        // "7". A line is kept only when all four values convert.
        if (std::sscanf(line.c_str() + prefix.size(), "%d : start= %llu, size= %llu, type=%63[^,\n]", &number, &start,
                        &size, type) == 4)
            parts[number] = {start, size, type};
    }
    return parts;
}

// The block is taken by value, so the caller's copy keeps its old checksum. The checksum call gets
// just a pointer, so the vector must hold a whole block, and any later edit needs sealing again.
std::vector<std::uint8_t> sealed(std::vector<std::uint8_t> block)
{
    disk::ZxpBlockCrc32(block.data());
    return block;
}

// Builds a sealed security block whose 16 identity bytes at 207 to 222 count up from 0x40, so a
// test can recognise them after discovery. The flags at 223 are stored before sealing because the
// checksum has to match them.
std::vector<std::uint8_t> securityBlock(std::uint8_t flags)
{
    std::vector<std::uint8_t> block(512, 0);
    std::memcpy(block.data(), "ZXXB", 4);
    zxp::storeLe16(block.data() + 4, 512);
    block[6] = 1;
    block[7] = 2;
    for (int i = 0; i < 16; ++i)
        block[207 + i] = static_cast<std::uint8_t>(0x40 + i);
    block[223] = flags;
    return sealed(block);
}

// A test makes an image with one of the tools, opens it as the lower device of `disk`, writes
// driver blocks with put() and runs discover(). One disk object is reused, so opening another
// image first closes the current one.
class ToolImages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping here keeps the test body from running, but TearDown still runs. It then finds
        // no open disk and perhaps no log, which is why both are tested there.
        if (!haveTool("sfdisk") || !haveTool("sgdisk"))
            GTEST_SKIP() << "sfdisk and sgdisk are not installed (scripts/deps installs them)";
        std::filesystem::create_directories(places.runtimeDir());
        log = places.runtimeDir() / "tools.log";
    }
    void TearDown() override
    {
        closeImage();
        // The tools' messages go to the log and not to the console, so a failed test prints them
        // here.
        if (HasFailure() && std::filesystem::exists(log)) {
            std::ifstream in(log);
            std::cerr << in.rdbuf();
        }
    }

    std::filesystem::path blankImage(const char* name)
    {
        const std::filesystem::path path = places.runtimeDir() / name;
        {
            // The stream is closed by the end of this scope before the file is resized. Opening it
            // empties an existing file, so the enlarged image reads as zeros throughout.
            std::ofstream create(path, std::ios::binary);
        }
        std::filesystem::resize_file(path, kImageSectors * 512);
        return path;
    }
    std::filesystem::path sfdiskImage(const char* name, const std::string& script)
    {
        const std::filesystem::path path = blankImage(name);
        const std::filesystem::path input = path.string() + ".script";
        // The temporary stream is destroyed at the end of this statement, which flushes the script
        // before sfdisk reads it.
        std::ofstream(input) << script;
        // The image is a regular file, so sfdisk is told neither to check whether a device is in
        // use nor to inform the kernel. The helper returns a value, so it can use EXPECT but not
        // ASSERT; a failed tool run is recorded and the path is still returned.
        EXPECT_EQ(run("sfdisk --no-reread --no-tell-kernel '" + path.string() + "' <'" + input.string() + "'", log), 0);
        return path;
    }
    std::filesystem::path sgdiskImage(const char* name, const std::string& arguments)
    {
        const std::filesystem::path path = blankImage(name);
        EXPECT_EQ(run("sgdisk " + arguments + " '" + path.string() + "'", log), 0);
        return path;
    }
    // Opens the image as the disk's lower device and asks it what the attach asks.
    void openImage(const std::filesystem::path& path)
    {
        closeImage();
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        device = ImageDevice::open({path}, status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_EQ(InitDisk(disk, 0), STATUS_SUCCESS);
        // Set as soon as InitDisk has succeeded, so that closeImage destroys the disk even when
        // one of the later checks here fails, and never destroys one that was not initialised.
        diskReady = true;
        disk.lowerDevice = device.get();
        ASSERT_EQ(QueryDiskDevice(disk), STATUS_SUCCESS);
        ASSERT_EQ(disk.totalSectors, kImageSectors);
    }
    void closeImage()
    {
        // The disk holds a plain pointer to the device, so it is destroyed first and the device is
        // released last.
        if (diskReady)
            DestroyDisk(disk);
        diskReady = false;
        disk.lowerDevice = nullptr;
        device.reset();
    }
    // The sector count is the size divided by 512, so the data must be whole sectors. A file
    // system header is written with one call in the same way as a single block.
    void put(std::uint64_t sector, const std::vector<std::uint8_t>& data)
    {
        ASSERT_EQ(WriteSectors(disk, sector, static_cast<std::uint32_t>(data.size() / 512), data.data(), 0),
                  STATUS_SUCCESS);
    }
    std::vector<std::uint8_t> get(std::uint64_t sector)
    {
        std::vector<std::uint8_t> data(512);
        EXPECT_EQ(ReadSectors(disk, sector, 1, data.data(), 0, 0), STATUS_SUCCESS);
        return data;
    }
    // The hand-over copy carries only its magic and the flag that is always set. It lives on this
    // stack frame, which is enough because the inputs are used only during the call. Without a
    // hand-over a null pointer is passed, while the disk key is supplied either way.
    DiscoveryResults discover(bool withHandover)
    {
        std::uint8_t copy[handover::kBlockSize] = {};
        zxp::storeLe32(copy, handover::kMagic);
        zxp::storeLe32(copy + handover::kFlags, handover::kFlagAlwaysSet);
        DiscoveryInputs inputs{withHandover ? copy : nullptr, key.data()};
        DiscoveryResults results;
        EXPECT_EQ(DiscoverMetadata(disk, inputs, results), STATUS_SUCCESS);
        return results;
    }

    // Declared first and so destroyed last, after the device that has an image in the runtime
    // directory open.
    zxp::testing::ScopedTestEnvironment places;
    std::filesystem::path log;
    std::unique_ptr<ImageDevice> device;
    ZxpFdeDisk disk;
    bool diskReady = false;
    const std::vector<std::uint8_t> key = diskKey();
};

// Four primaries (one of a type the driver does not handle, one extended) and four logical drives.
const char kExtendedScript[] = "label: dos\n"
                               "start=2048, size=2048, type=7, bootable\n"
                               "start=4096, size=2048, type=c\n"
                               "start=6144, size=2048, type=83\n"
                               "start=8192, size=24576, type=5\n"
                               "size=2048, type=7\n"
                               "size=4096, type=c\n"
                               "size=2048, type=83\n"
                               "size=2048, type=7\n";

// Compares the driver's reading of an extended chain with that of sfdisk. The expected positions
// come from the dump, because the script leaves the starts of the logical drives to the tool.
TEST_F(ToolImages, TheExtendedChainOfAnSfdiskImageGivesMaskStatusBlockAndRegions)
{
    const std::filesystem::path image = sfdiskImage("ext.img", kExtendedScript);
    const std::map<int, Partition> parts = sfdiskPartitions(image, log);
    ASSERT_EQ(parts.size(), 8u);
    openImage(image);
    EXPECT_EQ(disk.gptDisk, 0);
    EXPECT_EQ(disk.firstUsableSector, 2048u);
    // Partition n has bit n - 1. 0xF7 is 1111 0111, so only bit 3, the extended partition 4, is
    // clear. The mask counts partitions 3 and 7 although their type 0x83 is not handled.
    EXPECT_EQ(GetPartitionMask(disk), 0xF7u); // primaries 1-3, all four logical drives
    EXPECT_EQ(CheckPartitionTypes(disk), kStatusUnsupportedPartition);

    std::vector<std::uint8_t> block(512);
    ASSERT_EQ(BuildMbrStatusBlock(disk, block.data()), STATUS_SUCCESS);
    EXPECT_TRUE(disk::ZxpBlockCrc32Valid(block.data()));
    // Entries are indexed by partition number, so entry(1) is partition 1. Within an entry the
    // start is at 0, the size at 8 and the region flags at 34.
    const auto entry = [&](int i) { return block.data() + statblk::kMbrEntries + i * statblk::kMbrEntrySize; };
    EXPECT_EQ(zxp::loadLe64(entry(1)), parts.at(1).start);
    EXPECT_EQ(zxp::loadLe64(entry(1) + 8), parts.at(1).size);
    EXPECT_EQ(entry(1)[34], kRegionBootable);
    EXPECT_EQ(zxp::loadLe64(entry(2)), parts.at(2).start);
    EXPECT_EQ(entry(3)[34], kRegionUnsupported); // type 0x83
    // Only the flag records that partition 3 exists; its real start of 6144 is not put into the
    // entry.
    EXPECT_EQ(zxp::loadLe64(entry(3)), 0u);
    EXPECT_EQ(entry(4)[34], kRegionContainer);
    EXPECT_EQ(zxp::loadLe64(entry(4)), parts.at(4).start);

    // The logical drives of handled types, placed where sfdisk says they are.
    ASSERT_EQ(zxp::loadLe16(block.data() + statblk::kMbrLogicalCount), 3);
    block[statblk::kMbrMode] = kModeMbrPartitions;
    disk::ZxpBlockCrc32(block.data());
    LoadStatusRegions(disk, block.data());
    // Number 7 has type 0x83 and gets no region, so the other three close up: 5, 6 and 8 land in
    // regions 6, 7 and 8.
    const int logical[] = {5, 6, 8};
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(disk.regions[6 + n].startSector, static_cast<std::int64_t>(parts.at(logical[n]).start)) << n;
        EXPECT_EQ(disk.regions[6 + n].totalSectors, static_cast<std::int64_t>(parts.at(logical[n]).size)) << n;
        EXPECT_EQ(disk.regions[6 + n].flags & kRegionLogical, kRegionLogical);
    }
}

// Puts the driver's blocks at fixed sectors 8 to 11 and expects discovery to find them without a
// hand-over or a loader.
TEST_F(ToolImages, AFixedLayoutOnAnSfdiskImageIsDiscoveredAndLeavesTheTableIntact)
{
    const std::filesystem::path image = sfdiskImage("mbr.img", kExtendedScript);
    const std::map<int, Partition> before = sfdiskPartitions(image, log);
    openImage(image);
    std::vector<std::uint8_t> block(512);
    ASSERT_EQ(BuildMbrStatusBlock(disk, block.data()), STATUS_SUCCESS);
    zxp::storeLe32(block.data() + statblk::kFlags, statblk::kFlagEncrypted);
    zxp::storeLe32(block.data() + statblk::kMbrMode, kModeMbrPartitions);
    std::uint8_t* first = block.data() + statblk::kMbrEntries + statblk::kMbrEntrySize;
    first[34] |= 0x01;
    zxp::storeLe64(first + 16, zxp::loadLe64(first) + zxp::loadLe64(first + 8)); // converted to its end
    // The skip chunk covers sectors 30000 to 30063, inside the extended partition.
    put(9, sealed(skipChunkBlock(30000, 64)));
    put(10, sealed(block));
    put(11, securityBlock(0));
    put(8, std::vector<std::uint8_t>(512, 0x66));

    const DiscoveryResults results = discover(false);
    EXPECT_EQ(disk.fixedSectorLayout, 1);
    EXPECT_EQ(disk.isProtected.load(), 1);
    EXPECT_EQ(results.protectedDisks, 1u);
    EXPECT_EQ(results.checksumMismatches, 0u);
    EXPECT_EQ(disk.keyObject->active, 1);
    EXPECT_EQ(disk.securityIdentity[0], 0x40);
    EXPECT_EQ(zxp::loadLe64(disk.skipChunk.data() + 8), 30000u);
    // Sector 2053 lies below the front of partition 1, which is 2048 + 2048 = 4096, so it counts
    // as encrypted. Sector 4101 is in partition 2, where nothing was converted. Sector 30010 is in
    // the skip chunk and gives -1, a third answer distinct from both.
    EXPECT_EQ(IsSectorEncrypted(disk, before.at(1).start + 5, -1), 1);
    EXPECT_EQ(IsSectorEncrypted(disk, before.at(2).start + 5, -1), 0);
    EXPECT_EQ(IsSectorEncrypted(disk, 30010, -1), -1);
    closeImage();
    // The blocks live in the gap before the first partition: the tool still reads the same table.
    const std::map<int, Partition> after = sfdiskPartitions(image, log);
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [n, part] : before)
        EXPECT_EQ(after.at(n).start, part.start) << n;
}

// Builds by hand what discovery has to follow on a GPT disk: sector 0 names the loader, the loader
// names its file system, and the file system names the blocks.
TEST_F(ToolImages, AGptImageWithTheLoaderAndItsFileSystemIsDiscovered)
{
    // Each 4 MiB partition has 8192 sectors. A start of 0 lets sgdisk choose the next free aligned
    // sector for the second one.
    const std::filesystem::path image = sgdiskImage("gpt.img", "-o -n 1:2048:+4M -t 1:0700 -n 2:0:+4M -t 2:8300");
    const std::map<int, Partition> parts = sfdiskPartitions(image, log);
    ASSERT_EQ(parts.size(), 2u);
    openImage(image);
    EXPECT_EQ(disk.gptDisk, 1);
    EXPECT_EQ(disk.firstUsableSector, 34u);
    // The Linux type 8300 is accepted here, whereas type 0x83 in the extended test makes the same
    // check report an unsupported partition.
    EXPECT_EQ(CheckPartitionTypes(disk), STATUS_SUCCESS);

    // The loader file inside the first partition, its file system 128 sectors in.
    const std::uint64_t loader = parts.at(1).start + 1024;
    // With partition 1 at 2048 the loader is at 3072 and the file system at 3200.
    const std::uint64_t fsStart = loader + kLoaderFsOffset;
    ASSERT_EQ(InstallLoaderMbr(disk, loader, 10, -1), STATUS_SUCCESS);
    put(loader, PlaceholderLoaderSector(fsStart));
    std::vector<std::uint8_t> header(disk::kZxpfsHeaderSize);
    disk::InitZxpfsHeader(header.data());
    put(fsStart, header);
    disk::ZxpfsVolume fs{};
    // Mounting the header just written lets the test ask for the sector of each file, so the
    // blocks below go where discovery will look them up.
    ASSERT_EQ(disk::ZxpfsMount(&fs, header.data(), fsStart, kZxpfsAreaSectors), disk::ZxpfsStatus::Ok);
    const auto file = [&](const char* name) { return disk::ZxpfsFindFile(&fs, name, -1, false, true).sector; };
    const std::uint64_t front = parts.at(1).start + 3000;
    put(file("statblk"), sealed(gptStatusBlock(kModeGptPartitions, statblk::kFlagEncrypting,
                                               {{parts.at(1).start, parts.at(1).size, front, 0x05},
                                                {parts.at(2).start, parts.at(2).size, 0, 0}})));
    put(file("secblk"), securityBlock(kSecurityFlagHandedOverKey));
    // The chunk starts at the loader and spans the 128 sectors before the file system plus its
    // default area, so both are exempt although they lie inside an encrypting partition.
    put(file("skpchnk"), SkipChunkBlock(loader, 128 + disk::kZxpfsDefaultAreaSectors));
    put(file("sdatblk"), std::vector<std::uint8_t>(512, 0x5D));

    disk.diskNumber = 0;
    const DiscoveryResults results = discover(true);
    EXPECT_EQ(disk.loaderPresent, 1);
    EXPECT_TRUE(results.bootFsFound);
    EXPECT_EQ(results.bootFsStart, fsStart);
    EXPECT_EQ(results.systemDataBlock, std::vector<std::uint8_t>(512, 0x5D));
    EXPECT_EQ(disk.fixedSectorLayout, 0);
    EXPECT_EQ(disk.encrypting.load(), 1);
    EXPECT_EQ(disk.regions[0].startSector, static_cast<std::int64_t>(parts.at(1).start));
    EXPECT_EQ(disk.regions[1].totalSectors, static_cast<std::int64_t>(parts.at(2).size));
    EXPECT_EQ(std::memcmp(disk.keyObject->keyMaterial, key.data(), 32), 0);
    // The front is 2048 + 3000 = 5048, so 5047 is encrypted and 5048 is not. Sector 3077 is below
    // the front too, but the skip chunk takes precedence and gives -1.
    EXPECT_EQ(IsSectorEncrypted(disk, front - 1, -1), 1);
    EXPECT_EQ(IsSectorEncrypted(disk, front, -1), 0);
    EXPECT_EQ(IsSectorEncrypted(disk, loader + 5, -1), -1);
    closeImage();
    // The loader boot sector kept the protective table: the tool finds nothing wrong.
    EXPECT_EQ(run("sgdisk -v '" + image.string() + "' | grep -q 'No problems found'", log), 0);
}

// Feeds the chain walk loops and links past the end, then feeds discovery references that cannot
// be followed. Each call has to return, and no boot file system may be reported for the bad
// references.
TEST_F(ToolImages, HostileChainsAndReferencesOnToolImagesEndWithoutHarm)
{
    const std::filesystem::path image = sfdiskImage("hostile.img", kExtendedScript);
    const std::map<int, Partition> parts = sfdiskPartitions(image, log);
    ASSERT_EQ(parts.size(), 8u);
    const std::uint64_t extended = parts.at(4).start;
    // The extended boot records of the four logical drives, as offsets from the extended start.
    std::vector<std::uint64_t> ebrs;
    openImage(image);
    // Links count from the start of the extended partition, not from the record that holds them.
    // The first record is at offset 0, so a returned 0 can serve as the end of the chain.
    for (std::uint64_t offset = 0;;) {
        ebrs.push_back(extended + offset);
        offset = NextEbrOffset(get(extended + offset).data());
        if (offset == 0)
            break;
    }
    ASSERT_EQ(ebrs.size(), 4u);
    const std::vector<std::uint8_t> original = get(ebrs.back());
    const std::vector<std::uint8_t> sector0 = get(0);

    const struct
    {
        const char* name;
        std::uint64_t ebr;
        std::uint32_t next;
        std::uint8_t type;
    } cases[] = {
        {"the last record leads back to the second", ebrs.back(), static_cast<std::uint32_t>(ebrs[1] - extended), 5},
        {"the last record leads to itself", ebrs.back(), static_cast<std::uint32_t>(ebrs.back() - extended), 0x0F},
        {"the chain runs off the disk", ebrs.back(), 0xFFFFFF00u, 5},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> ebr = original;
        // The partition table starts at byte 446 with 16 bytes an entry, so the link is the second
        // entry: its type is at 466, its start at 470 and its size at 474. For the run-off case
        // 8192 + 0xFFFFFF00 does not fit in 32 bits and would wrap to sector 7936, which is on the
        // disk.
        ebr[446 + 16 + 4] = c.type;
        zxp::storeLe32(ebr.data() + 446 + 16 + 8, c.next);
        zxp::storeLe32(ebr.data() + 446 + 16 + 12, 2048);
        put(c.ebr, ebr);
        // Cleared so that a nonzero mask must come from this walk and not from the previous case.
        disk.partitionMask = 0;
        EXPECT_NE(GetPartitionMask(disk), 0u) << c.name;
        std::vector<std::uint8_t> block(512);
        EXPECT_EQ(BuildMbrStatusBlock(disk, block.data()), STATUS_SUCCESS) << c.name;
        EXPECT_LE(zxp::loadLe16(block.data() + statblk::kMbrLogicalCount), 10) << c.name;
        (void)CheckPartitionTypes(disk);
        discover(true);
    }

    // A loader reference and a file system start far past the end of the disk.
    std::vector<std::uint8_t> loaderMbr = sector0;
    std::memcpy(loaderMbr.data() + 2, "Zentrox+", 8);
    std::memcpy(loaderMbr.data() + 200, "ZXBL", 4);
    // The value is 2^64 - 4, so adding even a small offset wraps: 128 sectors further on would be
    // sector 124.
    zxp::storeLe64(loaderMbr.data() + 204, ~0ull - 3);
    put(0, loaderMbr);
    EXPECT_FALSE(discover(true).bootFsFound);
    zxp::storeLe64(loaderMbr.data() + 204, 100);
    put(0, loaderMbr);
    std::vector<std::uint8_t> loader =
        PlaceholderLoaderSector(kImageSectors - 1); // the header's second sector is missing
    put(100, loader);
    EXPECT_FALSE(discover(true).bootFsFound);
    // Byte 14 of the loader sector holds the file system start. It now points to a readable
    // header, so the refusal has to come from the entry damaged below.
    zxp::storeLe64(loader.data() + 14, 200);
    put(100, loader);
    std::vector<std::uint8_t> header(disk::kZxpfsHeaderSize);
    disk::InitZxpfsHeader(header.data());
    disk::ZxpfsEntry entry = disk::ZxpfsReadEntry(header.data(), 3);
    // 0xFFF0 is 65520, about twice the 32768 sectors of the image.
    entry.start = 0xFFF0;
    disk::ZxpfsWriteEntry(header.data(), 3, entry);
    put(200, header);
    EXPECT_FALSE(discover(true).bootFsFound);
    // The rejected header must not stay behind in the disk state either.
    EXPECT_TRUE(disk.fsHeader.empty());
}

TEST_F(ToolImages, NbdcopyReadsThePlaintextOfTheExport)
{
    if (!haveTool("nbdcopy"))
        GTEST_SKIP() << "nbdcopy is not installed (scripts/deps installs it)";
    const std::filesystem::path image = sgdiskImage("export.img", "-o -n 1:2048:+8M -t 1:0700");
    openImage(image);
    // Discovery is not run here; the first usable sector, protection state, key, status block and
    // regions are set by hand instead.
    disk.firstUsableSector = 34;
    disk.isProtected = 1;
    ASSERT_EQ(SetDiskKey(disk, key.data()), STATUS_SUCCESS);
    // The whole disk is being encrypted; the front stands in the middle of the first partition.
    const std::vector<std::uint8_t> status =
        gptStatusBlock(kModeGptWholeDisk, statblk::kFlagEncrypting, {{0, kImageSectors, 6000, 0x01}});
    std::memcpy(disk.statusBlock.data(), status.data(), 512);
    LoadStatusRegions(disk, status.data());

    ZxpFdeFilterDevice filter(disk);
    const std::filesystem::path socket = places.runtimeDir() / "export.nbd";
    NTSTATUS started = STATUS_UNSUCCESSFUL;
    std::unique_ptr<NbdExport> server =
        NbdExport::start(filter, {socket, "disk0", kImageSectors * 512, false}, started);
    ASSERT_EQ(started, STATUS_SUCCESS);

    // A run across the front written through the export.
    const std::vector<std::uint8_t> plain = pattern(256, 0x2B);
    {
        // The client is confined to this scope, so its connection is closed before nbdcopy opens
        // its own.
        NbdClient client(socket);
        ASSERT_TRUE(client.connected());
        client.go("disk0");
        std::vector<std::uint8_t> data = plain;
        // The offset is in bytes. The 256 sectors cover 5900 to 6155, so with the front at 6000
        // the first 100 must be enciphered and the other 156 stored as they are.
        ASSERT_EQ(client.command(nbd::kCmdWrite, 5900 * 512, static_cast<std::uint32_t>(data.size()), data), 0u);
    }
    for (std::uint64_t s = 5900; s < 6156; ++s) {
        const std::uint8_t* in = plain.data() + (s - 5900) * 512;
        const std::vector<std::uint8_t> expected =
            s < 6000 ? referenceUnit(in, s, true) : std::vector<std::uint8_t>(in, in + 512);
        // get() reads through the disk and not through the filter, so it sees the stored bytes and
        // not the plaintext.
        ASSERT_EQ(get(s), expected) << s;
    }

    const std::filesystem::path out = places.runtimeDir() / "export.raw";
    const std::string uri = "nbd+unix:///disk0?socket=" + socket.string();
    ASSERT_EQ(run("nbdcopy '" + uri + "' '" + out.string() + "'", log), 0);
    std::ifstream in(out, std::ios::binary);
    std::vector<std::uint8_t> exported = zxp::testing::readRestAs(in);
    ASSERT_EQ(exported.size(), kImageSectors * 512);
    // This range again crosses the front, so it matches only if the export deciphers below 6000
    // and leaves the sectors above untouched.
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), exported.begin() + 5900 * 512));
    // Above the front the export is the image as it stands; sector 0 below it is never transformed.
    std::vector<std::uint8_t> raw(100 * 512);
    ASSERT_EQ(ReadSectors(disk, 7000, 100, raw.data(), 0, 0), STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), exported.begin() + 7000 * 512));
    EXPECT_EQ(std::vector<std::uint8_t>(exported.begin(), exported.begin() + 512), get(0));
    // Stops the export while the filter and disk it serves still exist.
    server.reset();
}

} // namespace
} // namespace zxp::fde
