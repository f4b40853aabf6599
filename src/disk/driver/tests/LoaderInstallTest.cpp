// The loader file on a boot disk in memory: placement, release and Safe Start with sector 0 written
// last and restored first, the string table and the keyboard map, and who may ask for each.
#include "disk/driver/LoaderInstall.h"
#include "disk/driver/Reinitialise.h"
#include "disk/driver/placeholder/PlaceholderLoader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "devices/kernel/System.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/DriverParameters.h"
#include "disk/driver/LoaderMbr.h"
#include "disk/driver/SystemData.h"
#include "disk/driver/tests/UserStoreFixture.h"
#include "formats/disk/BlockCrc.h"

namespace zxp::fde {
namespace {

using namespace kernel;
using test::Block;

// Windows system time: 100 ns units since 1601.
std::uint64_t windowsTimeNow()
{
    // Dividing nanoseconds by 100 gives 100 ns ticks since 1970, and the constant adds the ticks
    // between 1601 and 1970. One second after the Unix epoch therefore becomes 116444736000000000
    // + 10000000.
    const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100) +
           116444736000000000ull;
}

// 16384 sectors of 512 bytes make an 8 MiB disk. The partition in originalMbr starts at sector
// 8192 with 8192 sectors, so it ends exactly at this limit.
constexpr std::uint64_t kDiskSectors = 16384;
constexpr std::uint64_t kFirstRun = 2048;

// A volume that hands out runs of the disk from a fixed point on, one after another.
class FakePlacement final : public LoaderFilePlacement
{
public:
    // Counts each attempt, refused ones too, so creates == 0 in a test proves that the code under
    // test did not even ask for a file.
    NTSTATUS CreateContiguousFile(ZxpFdeDisk&, ZxpFdeVolume&, const char* name, std::uint32_t minSectors,
                                  std::uint64_t& firstSector, std::uint32_t& sectors) override
    {
        ++creates;
        // One loader file can exist at a time. Code that wants a second placement has to go
        // through DeleteVolumeFile first, otherwise it gets the collision.
        if (exists || std::strcmp(name, kLoaderFileName) != 0)
            return STATUS_OBJECT_NAME_COLLISION;
        exists = true;
        firstSector = next;
        sectors = minSectors;
        // The start moves on for good and a delete does not move it back, so a second placement
        // gets a new run. Tests use this to tell a fresh loader from the earlier one by its
        // sector.
        next += minSectors;
        return STATUS_SUCCESS;
    }
    NTSTATUS DeleteVolumeFile(ZxpFdeDisk&, ZxpFdeVolume&, const char*) override
    {
        ++deletes;
        if (!exists)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        // Clears the flag alone; the sectors on the medium keep their content, as a deleted file's
        // would.
        exists = false;
        return STATUS_SUCCESS;
    }
    NTSTATUS ProtectLoaderFile(ZxpFdeDisk&, ZxpFdeVolume&) override { return STATUS_SUCCESS; }
    NTSTATUS ReleaseLoaderFile(ZxpFdeDisk&, ZxpFdeVolume&) override { return STATUS_INVALID_HANDLE; }

    std::uint64_t next = kFirstRun;
    bool exists = false;
    int creates = 0;
    int deletes = 0;
};

// Builds a sector 0 whose bytes are easy to recognise: 440 code bytes that count up from 0x33, one
// active partition of type 0x07, and the 55 AA signature. The cast wraps the count, so byte 205 is
// 0 (51 + 205 = 256).
Block originalMbr()
{
    Block mbr(512, 0);
    for (int i = 0; i < 440; ++i)
        mbr[i] = static_cast<std::uint8_t>(0x33 + i);
    mbr[446] = 0x80;
    mbr[446 + 4] = 0x07;
    zxp::storeLe32(mbr.data() + 446 + 8, 8192);
    zxp::storeLe32(mbr.data() + 446 + 12, 8192);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    return mbr;
}

// Makes an image with a repeating byte pattern and then writes the header fields over it: version
// at 8 and 9, a zeroed dword at 10, the first options at 26 and the second at 30. Byte 512, the
// start of the second sector, is 1 because 512 * 7 + 1 = 3585 wraps to 1.
Block loaderImage(std::size_t size, std::uint8_t major, std::uint8_t minor, std::uint32_t options1)
{
    Block image(size, 0);
    for (std::size_t i = 0; i < size; ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // The last header field ends at 30 + 4 = 34, so a shorter image is grown for the stores and
    // cut back afterwards. With size 20 the buffer is 34 bytes long while the fields are written.
    image.resize(std::max<std::size_t>(size, 34));
    image[8] = major;
    image[9] = minor;
    zxp::storeLe32(image.data() + 10, 0);
    zxp::storeLe32(image.data() + 26, options1);
    zxp::storeLe32(image.data() + 30, 0x12345678);
    image.resize(size); // a too short image keeps only what fits
    return image;
}

// Sets up one boot disk in memory with a system volume, the placement fake and a parameter store.
// The last two are registered in state outside the fixture as pointers to its members, so the
// destructor has to withdraw them before the members die.
class LoaderInstall : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ZxpFdeState().random.allocateKeySchedule()); }

    LoaderInstall() : context(host()), medium(kDiskSectors, 512)
    {
        EXPECT_EQ(InitDisk(disk, 0), STATUS_SUCCESS);
        disk.lowerDevice = &medium;
        disk.totalSectors = kDiskSectors;
        disk.bootDisk = 1;
        auto volume = std::make_shared<ZxpFdeVolume>();
        volume->key = 1;
        volume->systemVolume = 1;
        disk.volumes.insert(volume);
        context.disks[0] = &disk;
        context.diskCount = 1;
        put(0, originalMbr());
        // Each of sectors 1 to 62 is filled with its own number, so a saved copy shows which
        // sector it came from.
        for (std::uint64_t s = 1; s < 63; ++s)
            std::memset(sector(s), static_cast<int>(s), 512);

        // The process id and the test name keep test processes that run at the same time out of
        // each other's folder.
        folder = std::filesystem::path(::testing::TempDir()) /
                 ("loader-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
        setDosDeviceFolder(u'Q', folder);
        SetLoaderFilePlacement(&placement);
        ZxpFdeState().parameters = &parameters;
        root.privileged = true;
        // The uid differs from that of the process that creates the test files, so a file with
        // mode 0600 is closed to this peer.
        stranger.uid = ::getuid() + 4242;
        stranger.gid = 4242;
    }
    ~LoaderInstall() override
    {
        // The shared pointers go first, then the disk is taken out of the context, and DestroyDisk
        // runs last, while the medium it refers to still exists.
        ZxpFdeState().parameters = nullptr;
        SetLoaderFilePlacement(nullptr);
        setDosDeviceFolder(u'Q', {});
        std::filesystem::remove_all(folder);
        context.disks[0] = nullptr;
        context.diskCount = 0;
        DestroyDisk(disk);
    }
    static DriverHost host()
    {
        DriverHost h;
        h.powerSupplyRoot.clear();
        return h;
    }

    // Points straight into the medium's memory. Reads and writes through it are no disk requests,
    // so they neither meet a failWhen rule nor appear in served().
    std::uint8_t* sector(std::uint64_t n) { return medium.medium().data() + n * 512; }
    Block read(std::uint64_t n, std::size_t sectors = 1) { return Block(sector(n), sector(n) + sectors * 512); }
    void put(std::uint64_t n, const Block& data) { std::memcpy(sector(n), data.data(), data.size()); }
    // Writes a file into the test folder and returns its kernel path. Each char is widened on its
    // own, so names must be ASCII.
    std::u16string file(const std::string& name, const Block& content, mode_t mode = 0644)
    {
        const auto path = folder / name;
        // The stream is a temporary that closes at the end of this statement, so the content is
        // complete before the mode changes.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        // Sets the mode explicitly, so the umask of the test run does not decide who may read the
        // file.
        std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
        std::u16string kernelPath = u"\\DosDevices\\Q:\\";
        for (char c : name)
            kernelPath.push_back(static_cast<char16_t>(c));
        return kernelPath;
    }
    // Looks the name up in the directory the driver holds in memory and returns a sector counted
    // from the start of the disk, ready for read(). It follows the current loader: after a Safe
    // Start it finds the new file system, and after a release there is no directory left to mount.
    std::uint64_t fileSector(const char* name)
    {
        disk::ZxpfsVolume volume{};
        EXPECT_EQ(disk::ZxpfsMount(&volume, disk.fsHeader.data(), disk.fsStart, kZxpfsAreaSectors),
                  disk::ZxpfsStatus::Ok);
        return disk::ZxpfsFindFile(&volume, name, -1, false, true).sector;
    }
    // Installs as root from image.bin, which each call overwrites. The 0x10 in extraFlags shows up
    // in the loader header at offset 10, where the tests expect 0x11.
    std::uint32_t install(const Block& image, std::uint32_t options = 0, LoaderInstallResult* out = nullptr)
    {
        LoaderInstallRequest request;
        const std::u16string path = file("image.bin", image);
        request.imagePath = path;
        request.options = options;
        request.extraFlags = 0x10;
        LoaderInstallResult result;
        const std::uint32_t code = InstallLoader(context, root, request, result);
        if (out != nullptr)
            *out = result;
        return code;
    }
    // Searches sector 0 byte by byte for the ZXBL mark and returns the 64-bit sector number stored
    // right behind it, or 0 when there is no mark. The bound makes 496 the last start tried, so
    // mark and number stay within the first 508 bytes.
    std::uint64_t loaderReference()
    {
        for (std::size_t at = 0; at + 12 <= 508; ++at)
            if (std::memcmp(sector(0) + at, "ZXBL", 4) == 0)
                return zxp::loadLe64(sector(0) + at + 4);
        return 0;
    }

    CZXPFDE_Driver context;
    // Declared before the disk, which keeps a pointer to it, so the medium is destroyed after the
    // disk.
    testing::MemoryDisk medium;
    ZxpFdeDisk disk;
    FakePlacement placement;
    MemoryParameterStore parameters;
    std::filesystem::path folder;
    ControlPeer root;
    ControlPeer stranger;
};

// Follows one installation across the disk: the loader header, the file system 128 sectors further
// on, the files in it, and at last sector 0.
TEST_F(LoaderInstall, PlacesTheImageAndTheFileSystemThenTheBootSector)
{
    LoaderInstallResult result;
    ASSERT_EQ(install(loaderImage(1000, 0, 59, 0x10), 0x08 | 0x01, &result), kResultSuccess);
    const std::uint64_t l = result.loaderStart;
    EXPECT_EQ(l, kFirstRun);
    // 1000 bytes are rounded up to two whole sectors.
    EXPECT_EQ(result.imageBytes, 1024u);
    EXPECT_EQ(disk.loaderPresent, 1);
    EXPECT_EQ(disk.loaderVersion, 59);

    const Block header = read(l);
    EXPECT_EQ(zxp::loadLe32(header.data() + 10), 0x11u);
    // The header gives the file system's place twice: here as a disk sector, and at offset 22 as
    // the byte distance from the loader's start, 128 * 512 = 0x10000.
    EXPECT_EQ(zxp::loadLe64(header.data() + 14), l + 128);
    EXPECT_EQ(zxp::loadLe32(header.data() + 22), 0x10000u);
    // The request's option bits are translated, not copied: 0x08 | 0x01 becomes 0xA8 here, and the
    // image's own 0x10 is replaced.
    EXPECT_EQ(zxp::loadLe32(header.data() + 26), 0x20u | 0x80u | 0x08u);
    EXPECT_EQ(zxp::loadLe32(header.data() + 30), 0x12345678u);
    // The second sector must be the image's bytes from 512 on, since the header fields lie in the
    // first sector.
    EXPECT_EQ(read(l + 1)[0], loaderImage(1000, 0, 59, 0)[512]);

    disk::ZxpfsVolume fs{};
    // Mounts from the medium and not from disk.fsHeader, which proves that the directory reached
    // the disk. fileSector() below relies on the copy in memory.
    ASSERT_EQ(disk::ZxpfsMount(&fs, sector(l + 128), l + 128, kZxpfsAreaSectors), disk::ZxpfsStatus::Ok);
    const Block skip = read(fileSector("skpchnk"));
    EXPECT_EQ(std::memcmp(skip.data(), "ZXSK", 4), 0);
    EXPECT_TRUE(disk::ZxpBlockCrc32Valid(skip.data()));
    // The block records which sectors the loader file takes up: its first sector at offset 8 and
    // its length at offset 16.
    EXPECT_EQ(zxp::loadLe64(skip.data() + 8), l);
    EXPECT_EQ(zxp::loadLe32(skip.data() + 16), kLoaderMinimumSectors);
    EXPECT_EQ(std::memcmp(read(fileSector("cfgstrs")).data(), "ZXSC", 4), 0);
    EXPECT_EQ(read(fileSector("oldmbr")), originalMbr());
    // oldt0 is a copy of the disk's start, so its sector at index 5 holds the filler of disk
    // sector 5.
    EXPECT_EQ(read(fileSector("oldt0") + 5), Block(512, 5));

    // Sector 0 leads to the loader and keeps the partition table; it was the last sector written.
    EXPECT_TRUE(CarriesLoaderId(sector(0)));
    EXPECT_EQ(loaderReference(), l);
    // 66 bytes from 446 on cover the 64-byte partition table and the two signature bytes.
    EXPECT_EQ(std::memcmp(sector(0) + 446, originalMbr().data() + 446, 66), 0);
    const auto served = medium.served();
    std::size_t lastWrite = 0;
    // Keeps the index of the latest write in the request log. That write has to be the one at byte
    // offset 0, because a boot sector written earlier could point at a loader that is not complete
    // yet.
    for (std::size_t i = 0; i < served.size(); ++i)
        if (served[i].major == IrpMajor::Write)
            lastWrite = i;
    EXPECT_EQ(served[lastWrite].byteOffset, 0u);

    // With a loader in place a second plain installation is refused. Replacing one takes a release
    // or a Safe Start.
    EXPECT_EQ(install(loaderImage(1000, 0, 59, 0)), kResultLoaderPlaced);
}

TEST_F(LoaderInstall, TheSystemDataBlockMovesIntoItsFileAndLearnsTheInstallationTime)
{
    std::uint8_t* block = context.systemDataBlock.data();
    zxp::storeLe32(block, sdb::kMagic);
    block[sdb::kVersionMajor] = 1;
    block[sdb::kVersionMinor] = 5;
    // The checksum is computed after the fields are set, since it covers them.
    disk::ZxpBlockCrc32(block);
    context.systemDataLoaded = true;
    const Block before(block, block + 512);
    // The two clock readings bracket the installation, so the stored time can be checked without
    // knowing it exactly.
    const std::uint64_t earliest = windowsTimeNow();
    ASSERT_EQ(install(loaderImage(1000, 0, 59, 0)), kResultSuccess);
    const std::uint64_t latest = windowsTimeNow();

    EXPECT_EQ(read(fileSector("sdatblk")), before) << "the file takes the block as it stood";
    const std::uint64_t installed = zxp::loadLe64(block + sdb::kLoaderInstallTime);
    EXPECT_GE(installed, earliest);
    EXPECT_LE(installed, latest);
    // The installation time was first recorded in memory alone; this write brings it into the
    // file.
    ASSERT_EQ(WriteSystemDataBlock(context, false), STATUS_SUCCESS);
    EXPECT_EQ(zxp::loadLe64(read(fileSector("sdatblk")).data() + sdb::kLoaderInstallTime), installed);
}

// The stand-in image first set-ups place (the suite has no BIOS loader): the host takes it, fills in
// its header, and what follows the header stays text, not code.
TEST_F(LoaderInstall, TakesThePlaceholderImageAndFillsInItsHeader)
{
    const Block image = PlaceholderLoaderImage();
    LoaderInstallResult result;
    ASSERT_EQ(install(image, 0x08, &result), kResultSuccess);
    EXPECT_EQ(disk.loaderVersion, loaderimage::kOptionsFromVersion);
    // The size comes back unrounded, so the placeholder already fills whole sectors.
    EXPECT_EQ(result.imageBytes, image.size());
    const Block header = read(result.loaderStart);
    EXPECT_EQ(zxp::loadLe32(header.data() + loaderimage::kFsOffset), 0x10000u);
    EXPECT_NE(zxp::loadLe32(header.data() + loaderimage::kOptions1) & 0x08u, 0u) << "the set-up's options";
    EXPECT_EQ(zxp::loadLe16(header.data()), 0u) << "no code at the entry";
    EXPECT_EQ(std::memcmp(header.data() + 64, "Zentrox+ placeholder loader", 27), 0);
}

TEST_F(LoaderInstall, APeersPathIsOpenedWithThePeersOwnRights)
{
    // Changing to another account's rights needs a privileged process, so without root the test is
    // skipped, not failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "taking another account's file-system rights needs root";
    // A readable file inside a folder the peer may not search, reached directly or through a link
    // to that folder; and one in a folder it may search.
    namespace fs = std::filesystem;
    fs::create_directories(folder / "private");
    fs::create_directories(folder / "open");
    // Both files have mode 0644, so the folders alone decide: private is 0700, while open is 0711
    // and lets others pass through without listing it.
    fs::permissions(folder / "private", fs::perms::owner_all);
    fs::permissions(folder / "open", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const Block content(700, 0x42);
    file("private/inside.bin", content);
    file("open/shared.bin", content);
    // Reaches private by another name. The stranger must be refused here too, while root may pass,
    // because the link is a folder on the way and not the file itself.
    fs::create_directory_symlink(folder / "private", folder / "hop");
    struct Case
    {
        const char16_t* path;
        bool strangerReads;
    };
    const Case cases[] = {
        {u"\\DosDevices\\Q:\\private\\inside.bin", false},
        {u"\\DosDevices\\Q:\\hop\\inside.bin", false},
        {u"\\DosDevices\\Q:\\open\\shared.bin", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        // Starts empty for each case, so the comparison after a refusal also shows that no bytes
        // were handed out.
        std::vector<std::uint8_t> got;
        EXPECT_EQ(ReadPeerFile(stranger, c.path, 4096, got), c.strangerReads ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
        EXPECT_EQ(got, c.strangerReads ? content : Block{});
        EXPECT_EQ(ReadPeerFile(root, c.path, 4096, got), STATUS_SUCCESS);
        EXPECT_EQ(got, content);
    }
}

// For version 0.58 the image's options stay at 0x10 although the request sets seven bits. From
// 0.59 on, as the first test shows, the request's options are filled in.
TEST_F(LoaderInstall, OldLoadersKeepTheirOptions)
{
    ASSERT_EQ(install(loaderImage(600, 0, 58, 0x10), 0x7F), kResultSuccess);
    EXPECT_EQ(zxp::loadLe32(sector(kFirstRun) + 26), 0x10u);
}

// Covers an image one byte too large, one too short for its header, a file the caller may not
// read, and a link as the last part of the path. The link is refused even for root, who could read
// its target.
TEST_F(LoaderInstall, RefusesImagesItCannotHoldOrTheCallerCannotRead)
{
    const Block before = read(0, 63);
    EXPECT_EQ(install(loaderImage(kLoaderImageLimit + 1, 0, 59, 0)), kResultOutOfRange);
    EXPECT_EQ(install(loaderImage(20, 0, 59, 0)), kResultOutOfRange);

    LoaderInstallRequest request;
    const std::u16string secret = file("secret.bin", loaderImage(1000, 0, 59, 0), 0600);
    request.imagePath = secret;
    LoaderInstallResult result;
    EXPECT_EQ(InstallLoader(context, stranger, request, result), kResultRefused);

    std::filesystem::create_symlink(folder / "secret.bin", folder / "link.bin");
    request.imagePath = u"\\DosDevices\\Q:\\link.bin";
    EXPECT_EQ(InstallLoader(context, root, request, result), kResultRefused);

    // The refusals come before the placement is asked for, so nothing has to be undone and the
    // first 63 sectors stay as they were.
    EXPECT_EQ(placement.creates, 0);
    EXPECT_EQ(read(0, 63), before);
}

// Whichever write fails, sector 0 is either the original MBR or leads to a complete loader.
TEST_F(LoaderInstall, AFailedWriteNeverLeavesABootSectorWithoutItsLoader)
{
    // Round n lets the nth write fail, and the loop ends with the first round that installs
    // without reaching its failing write. This covers each write of the installation without the
    // test knowing how many there are.
    for (int failAt = 1;; ++failAt) {
        SCOPED_TRACE(failAt);
        // Puts back what the previous round may have left behind, so each round starts as a first
        // installation on the same run of sectors.
        put(0, originalMbr());
        disk.loaderPresent = 0;
        disk.fsHeader.clear();
        placement.exists = false;
        placement.next = kFirstRun;
        int writes = 0;
        medium.failWhen([&](const IoRequest& r) {
            // The counter goes up for writes alone, because the && skips it for other requests.
            return r.major == IrpMajor::Write && ++writes == failAt ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
        });
        const std::uint32_t code = install(loaderImage(3000, 0, 59, 0));
        // The rule refers to this round's counter, so it is removed before that variable goes out
        // of scope.
        medium.failWhen({});
        if (code == kResultSuccess) {
            // Success in round 6 or later means at least five different writes were seen to fail;
            // an earlier success would make the test prove too little.
            EXPECT_GT(failAt, 5);
            break;
        }
        // Holds for a failure of the sector 0 write as well, since that comes last and leaves the
        // old content in place.
        EXPECT_EQ(read(0), originalMbr());
        EXPECT_EQ(disk.loaderPresent, 0);
    }
}

TEST_F(LoaderInstall, ReleaseRestoresTheMbrBeforeTheFileGoes)
{
    ASSERT_EQ(install(loaderImage(1000, 0, 59, 0)), kResultSuccess);
    disk.regionCount = 1;
    // An encrypted region needs the loader at boot, so the release is refused and sector 0 keeps
    // leading to it.
    disk.regions[0].flags = kRegionEncrypted;
    EXPECT_EQ(ReleaseLoader(context), kResultPartitionsConverted);
    EXPECT_TRUE(CarriesLoaderId(sector(0)));
    disk.regions[0].flags = 0;

    // Fails the write to sector 0 and no other. As the boot sector then still refers to the
    // loader, its file has to stay and the disk still counts as having one.
    medium.failWhen([](const IoRequest& r) {
        return r.major == IrpMajor::Write && r.byteOffset == 0 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
    });
    EXPECT_EQ(ReleaseLoader(context), kResultIoFailed);
    EXPECT_TRUE(placement.exists);
    EXPECT_EQ(disk.loaderPresent, 1);
    medium.failWhen({});

    // The same call succeeds once the write goes through, so a failed release can be repeated.
    EXPECT_EQ(ReleaseLoader(context), kResultSuccess);
    EXPECT_EQ(read(0), originalMbr());
    EXPECT_FALSE(placement.exists);
    EXPECT_EQ(disk.loaderPresent, 0);
    EXPECT_EQ(disk.loaderVersion, 0);
}

// The file system lived in the deleted file: its sectors are the volume's again, so the system data
// block no longer goes there.
TEST_F(LoaderInstall, AReleasedLoaderTakesItsFileSystemWithIt)
{
    ASSERT_EQ(install(loaderImage(1000, 0, 59, 0)), kResultSuccess);
    // Has to be looked up before the release, which empties the directory that fileSector() reads.
    const std::uint64_t systemData = fileSector("sdatblk");
    ASSERT_GT(systemData, 0u);
    ASSERT_EQ(ReleaseLoader(context), kResultSuccess);
    EXPECT_FALSE(placement.exists);
    EXPECT_TRUE(disk.fsHeader.empty());
    EXPECT_FALSE(context.loaderFsPresent);
    // Marks the former system data sector as if the volume had reused it; a write to the old place
    // would destroy the marker.
    put(systemData, Block(512, 0xEE));
    WriteSystemDataBlock(context, false);
    EXPECT_EQ(read(systemData), Block(512, 0xEE));
}

TEST_F(LoaderInstall, ReleaseNeverWritesASavedSectorThatIsNoBootRecord)
{
    ASSERT_EQ(install(loaderImage(1000, 0, 59, 0)), kResultSuccess);
    // A zeroed copy has no 55 AA signature. Writing it to sector 0 would lose the partition table,
    // so the release stops and leaves loader and file as they are.
    put(fileSector("oldmbr"), Block(512, 0));
    EXPECT_EQ(ReleaseLoader(context), kResultIoFailed);
    EXPECT_TRUE(CarriesLoaderId(sector(0)));
    EXPECT_TRUE(placement.exists);
}

TEST_F(LoaderInstall, SafeStartPlacesAFreshLoaderAndWaitsForTheTrialBoot)
{
    ASSERT_EQ(install(loaderImage(1000, 0, 59, 0)), kResultSuccess);
    // A loader is already placed, and the fake refuses a second file, so this succeeds only if the
    // old file is deleted before the new one is created.
    ASSERT_EQ(PrepareSafeStart(context, root, file("trial.bin", loaderImage(2000, 0, 60, 0))), kResultSuccess);
    const std::uint64_t l = kFirstRun + kLoaderMinimumSectors;
    EXPECT_EQ(loaderReference(), l);
    // 0x15 is the usual 0x11 with 0x04 added for the Safe Start.
    EXPECT_EQ(zxp::loadLe32(sector(l) + 10), 0x15u);
    EXPECT_EQ(zxp::loadLe32(sector(l) + 26) & 0x02u, 0x02u);
    // Sector 0 held the loader's boot sector when Safe Start began, yet the new oldmbr has the
    // original MBR. Without that a later release would restore a boot sector for a loader that is
    // gone.
    EXPECT_EQ(read(fileSector("oldmbr")), originalMbr());
    EXPECT_TRUE(context.passiveMode.load());
    EXPECT_EQ(parameters.dword(u"SafeStart"), 1u);
    std::uint64_t daisy = 0;
    EXPECT_EQ(ReadDaisyFile(parameters, daisy), STATUS_SUCCESS);
    // The parameter store remembers where the trial loader starts.
    EXPECT_EQ(daisy, l);
    // The devices serve before the re-initialisation: when it runs only now, the Safe Start just
    // prepared is no failed trial boot, and the loader's boot sector stays.
    EXPECT_EQ(EvaluateSafeStart(context), 1u);
    EXPECT_EQ(parameters.dword(u"SafeStart"), 1u);
    EXPECT_TRUE(CarriesLoaderId(sector(0)));
}

TEST_F(LoaderInstall, SafeStartThatCannotWriteTheBootSectorLeavesPassiveModeAgain)
{
    const std::u16string image = file("trial.bin", loaderImage(2000, 0, 60, 0));
    disk.regionCount = 1;
    // A region with an operation under way blocks the Safe Start, and this is found before the
    // SafeStart parameter is written.
    disk.regions[0].flags = kRegionOperation;
    EXPECT_EQ(PrepareSafeStart(context, root, image), kResultPartitionsConverted);
    EXPECT_FALSE(parameters.contains(u"SafeStart"));
    disk.regions[0].flags = 0;

    medium.failWhen([](const IoRequest& r) {
        return r.major == IrpMajor::Write && r.byteOffset == 0 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
    });
    // Passive mode and the parameter must be taken back when sector 0 cannot be written; otherwise
    // the driver would wait for a trial boot that cannot come.
    EXPECT_EQ(PrepareSafeStart(context, root, image), kResultIoFailed);
    medium.failWhen({});
    EXPECT_FALSE(context.passiveMode.load());
    EXPECT_EQ(parameters.dword(u"SafeStart"), 0u);
    EXPECT_EQ(read(0), originalMbr());
}

// Builds a map with the layout count at byte 5, the default index at byte 6 and six 72-byte
// records from byte 11 on. Six records are written whatever the count says, so an index past the
// count meets real data and must still be refused. The size must be at least 11 + 72 * 5 + 4 =
// 375.
Block keyboardMap(std::uint8_t layouts, std::uint8_t defaultIndex, std::size_t size = 1500)
{
    Block map(size, 0xEE);
    std::memcpy(map.data(), "ZXKB", 4);
    map[4] = 1;
    map[5] = layouts;
    map[6] = defaultIndex;
    for (std::uint32_t i = 0; i < 6; ++i)
        zxp::storeLe32(map.data() + 11 + 72 * i, 0x0400 + i);
    return map;
}

// Refills the caller's buffer with zeros and puts the record size in the first dword, so no field
// of an earlier request survives into the next one.
RequestRecord largeRecord(Block& bytes)
{
    bytes.assign(kLargeRecordSize, 0);
    zxp::storeLe32(bytes.data(), kLargeRecordSize);
    return RequestRecord({bytes.data(), bytes.size()}, false);
}

// Stores one UTF-16 unit every two bytes and writes no terminator; the zeros of a fresh record end
// the path.
void putPath(RequestRecord& record, std::size_t offset, const std::u16string& path)
{
    for (std::size_t i = 0; i < path.size(); ++i)
        record.setU16(offset + 2 * i, path[i]);
}

TEST_F(LoaderInstall, KeyboardMapRoundTrip)
{
    ASSERT_EQ(install(loaderImage(1000, 0, 59, 0)), kResultSuccess);
    Block bytes;
    RequestRecord get = largeRecord(bytes);
    EXPECT_EQ(HandleGetKeyboard(context, stranger, get), kResultIoFailed); // no map yet

    Block setBytes;
    RequestRecord set = largeRecord(setBytes);
    putPath(set, 520, u"\\Q:\\k.b");
    // Q: is mapped but k.b does not exist, and the answer is out of range, not a failed read.
    EXPECT_EQ(HandleSetKeyboard(context, root, set), kResultOutOfRange);
    set = largeRecord(setBytes);
    putPath(set, 520, file("layouts.kbd", keyboardMap(3, 1)));
    ASSERT_EQ(HandleSetKeyboard(context, root, set), kResultSuccess);
    // 1500 bytes take three sectors. The entry is checked in memory and then on the medium,
    // because both copies of the directory have to agree.
    EXPECT_EQ(disk::ZxpfsReadEntry(disk.fsHeader.data(), 27).sectorsUsed, 3);
    EXPECT_EQ(disk::ZxpfsReadEntry(sector(disk.fsStart), 27).sectorsUsed, 3);

    struct Case
    {
        std::uint32_t index;
        std::uint32_t result;
        std::uint32_t at524;
        std::uint32_t at528;
    };
    // Index 0xFFFFFFFF asks for the totals: three layouts, default 1. Another index returns that
    // layout's id and whether it is the default, so 1 gives 0x401 and 1, and 2 gives 0x402 and 0.
    // Index 3 is one past the end and leaves both fields zero.
    for (const Case& c :
         {Case{0xFFFFFFFF, 0, 3, 1}, Case{1, 0, 0x401, 1}, Case{2, 0, 0x402, 0}, Case{3, kResultOutOfRange, 0, 0}}) {
        get = largeRecord(bytes);
        get.setU32(520, c.index);
        EXPECT_EQ(HandleGetKeyboard(context, stranger, get), c.result) << c.index;
        EXPECT_EQ(get.u32(524), c.at524) << c.index;
        EXPECT_EQ(get.u32(528), c.at528) << c.index;
    }
}

TEST_F(LoaderInstall, AFailedKeyboardCopyLeavesTheEntryAlone)
{
    ASSERT_EQ(install(loaderImage(1000, 0, 59, 0)), kResultSuccess);
    const Block directory = read(disk.fsStart, 2);
    Block bytes;
    RequestRecord set = largeRecord(bytes);
    putPath(set, 520, file("layouts.kbd", keyboardMap(2, 0)));
    // Entry starts count from the file system's start, so fsStart is added to get the disk sector
    // whose write is to fail.
    const std::uint64_t first = disk.fsStart + disk::ZxpfsReadEntry(disk.fsHeader.data(), 27).start;
    medium.failWhen([&](const IoRequest& r) {
        return r.major == IrpMajor::Write && r.byteOffset == first * 512 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
    });
    EXPECT_EQ(HandleSetKeyboard(context, root, set), kResultIoFailed);
    medium.failWhen({});
    // The directory must not announce a map whose data did not arrive, neither on the disk nor in
    // memory.
    EXPECT_EQ(read(disk.fsStart, 2), directory);
    EXPECT_EQ(disk::ZxpfsReadEntry(disk.fsHeader.data(), 27).sectorsUsed, 0);

    set = largeRecord(bytes);
    // 64 sectors are more than the entry has room for.
    putPath(set, 520, file("huge.kbd", keyboardMap(2, 0, 64 * 512)));
    EXPECT_EQ(HandleSetKeyboard(context, root, set), kResultNoMemory);
}

TEST_F(LoaderInstall, StringTableFromABlockOrAFileThatFits)
{
    ASSERT_EQ(install(loaderImage(1000, 0, 59, 0)), kResultSuccess);
    const std::uint64_t strings = fileSector("cfgstrs");
    Block bytes;
    RequestRecord modify = largeRecord(bytes);
    // The dword at 520 selects the operation, and 1 is the one the other requests here use. The
    // dword at 524 then selects the source: 2 for a table inside the record, with its length at
    // 528 and its bytes from 530, or 1 for a file path at 530.
    modify.setU32(520, 2);
    EXPECT_EQ(HandleModifyLoader(context, root, modify), kResultNotSupported);

    Block table(700, 0x61);
    std::memcpy(table.data(), "ZXSC", 4);
    modify = largeRecord(bytes);
    modify.setU32(520, 1);
    modify.setU32(524, 2);
    modify.setU16(528, static_cast<std::uint16_t>(table.size()));
    modify.put(530, table.data(), table.size());
    ASSERT_EQ(HandleModifyLoader(context, root, modify), kResultSuccess);
    Block expected = table;
    // 700 bytes take two sectors, and the rest up to 1024 must be zeros, not remains of the
    // previous table.
    expected.resize(1024, 0);
    EXPECT_EQ(read(strings, 2), expected);

    // An inline table too large for cfgstrs is refused and leaves the table in place rather than
    // putting the default there.
    for (const std::size_t claimed :
         {kLoaderStringsLimit + 1, std::size_t{3000}, std::size_t{kLargeRecordSize - 530}}) {
        SCOPED_TRACE(claimed);
        Block inline_(claimed, 0x64);
        std::memcpy(inline_.data(), "ZXSC", 4);
        modify = largeRecord(bytes);
        modify.setU32(520, 1);
        modify.setU32(524, 2);
        modify.setU16(528, static_cast<std::uint16_t>(claimed));
        modify.put(530, inline_.data(), inline_.size());
        EXPECT_EQ(HandleModifyLoader(context, root, modify), kResultOutOfRange);
        EXPECT_EQ(read(strings, 2), expected);
    }

    // A file beyond the four sectors of cfgstrs would run into the next file: refused, unchanged.
    const Block next = read(strings + 4);
    modify = largeRecord(bytes);
    modify.setU32(520, 1);
    modify.setU32(524, 1);
    putPath(modify, 530, file("big.str", Block(kLoaderStringsLimit + 1, 0x62)));
    EXPECT_EQ(HandleModifyLoader(context, root, modify), kResultOutOfRange);
    EXPECT_EQ(read(strings, 2), expected);
    EXPECT_EQ(read(strings + 4), next);

    modify = largeRecord(bytes);
    modify.setU32(520, 1);
    modify.setU32(524, 1);
    // Exactly the limit, 4 * 512 = 2048 bytes, fills cfgstrs without padding, and the sector
    // behind it must stay unchanged.
    putPath(modify, 530, file("fits.str", Block(kLoaderStringsLimit, 0x63)));
    ASSERT_EQ(HandleModifyLoader(context, root, modify), kResultSuccess);
    EXPECT_EQ(read(strings, 4), Block(kLoaderStringsLimit, 0x63));
    EXPECT_EQ(read(strings + 4), next);
}

TEST_F(LoaderInstall, TheInstallRequestCarriesPathAndOptionsAndAnswersTheLoaderStart)
{
    std::vector<std::uint8_t> bytes(kRecordSize, 0);
    zxp::storeLe32(bytes.data(), kRecordSize);
    RequestRecord record({bytes.data(), bytes.size()}, true);
    putPath(record, 520, file("request.bin", loaderImage(900, 0, 60, 0)));
    // The options lie at the odd offset 1053, behind the 64-bit answer at 1044, so the record is
    // packed. Option 0x04 turns into 0x01 in the loader header, and 0x08 is set besides.
    record.setU32(1053, 0x04);
    ASSERT_EQ(HandleInstallLoader(context, root, record), kResultSuccess);
    EXPECT_EQ(record.u64(1044), kFirstRun);
    EXPECT_EQ(zxp::loadLe32(sector(kFirstRun) + 10), 0x11u);
    EXPECT_EQ(zxp::loadLe32(sector(kFirstRun) + 26), 0x01u | 0x08u);
    EXPECT_EQ(loaderReference(), kFirstRun);

    Block releaseBytes;
    RequestRecord release = largeRecord(releaseBytes);
    EXPECT_EQ(HandleReleaseLoader(context, root, release), kResultSuccess);
    EXPECT_EQ(read(0), originalMbr());
}

TEST_F(LoaderInstall, OnlyAdministratorsChangeTheLoaderThroughThePublicDevice)
{
    // Without an administrator group the stranger cannot gain the right through membership.
    SetAdministratorGroup(std::nullopt);
    for (std::uint32_t code :
         {IOCTL_ZXPFDE_PUB_PREPARESAFESTART, IOCTL_ZXPFDE_PUB_MODIFYLOADER, IOCTL_ZXPFDE_PUB_SETKEYBOARD}) {
        std::vector<std::uint8_t> buffer(kLargeRecordSize, 0);
        zxp::storeLe32(buffer.data(), kLargeRecordSize);
        ControlRequest request{code, buffer, kLargeRecordSize, kLargeRecordSize, 0};
        // The dispatch itself succeeds; the refusal is in the result field at offset 4 of the
        // record.
        ASSERT_EQ(DispatchPublicRequest(context, stranger, request), STATUS_SUCCESS);
        EXPECT_EQ(zxp::loadLe32(buffer.data() + 4), kResultRefused) << std::hex << code;
    }
    for (std::uint32_t code : {IOCTL_ZXPFDE_PUB_PREPARESAFESTART, IOCTL_ZXPFDE_PUB_MODIFYLOADER,
                               IOCTL_ZXPFDE_PUB_SETKEYBOARD, IOCTL_ZXPFDE_PUB_GETKEYBOARD}) {
        EXPECT_NE(FindPublicCode(code)->handler, nullptr);
    }
    // Reading the keyboard map is open to everyone, which is why KeyboardMapRoundTrip can ask as
    // the stranger.
    EXPECT_EQ(FindPublicCode(IOCTL_ZXPFDE_PUB_GETKEYBOARD)->peers, CodePeers::Anyone);
    // The group setting is not part of the fixture, so it is reset for the tests that follow.
    SetAdministratorGroup(std::nullopt);
}

} // namespace
} // namespace zxp::fde
