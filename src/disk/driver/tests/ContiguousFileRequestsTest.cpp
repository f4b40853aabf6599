// The contiguous file requests: only administrators, only plain names in the volume's root.
#include "disk/driver/ContiguousFileRequests.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "clients/fdecontrol/FdeProtocol.h"
#include "devices/kernel/testing/MemoryDisk.h"
#include "disk/driver/ContiguousFile.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/Driver.h"

namespace zxp::fde {
namespace {

using namespace kernel;

// Requests go straight to the handlers here, with no device in between. A test fills the shared
// record, passes it with the admin or stranger peer, then checks the result code and what is left
// in the temp folder. The handlers take no placement argument, so the constructor registers one
// globally, with the folder as its mount point.
class ContiguousFileRequests : public ::testing::Test
{
protected:
    ContiguousFileRequests() : context(host()), medium(1 << 16, 512)
    {
        EXPECT_EQ(InitDisk(disk, 0), STATUS_SUCCESS);
        disk.lowerDevice = &medium;
        disk.totalSectors = 1 << 16;
        disk.bootDisk = 1;
        folder = std::filesystem::path(::testing::TempDir()) /
                 ("contigreq-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
        auto volume = std::make_shared<ZxpFdeVolume>();
        volume->key = 1;
        // This is the volume number that publicRecord writes at offset 524. A request naming 3
        // finds no volume.
        volume->index = 2;
        disk.volumes.insert(volume);
        context.disks[0] = &disk;
        context.diskCount = 1;
        MountedVolumeConfig config;
        config.mountPoint = folder;
        // The folder is not on the memory disk: the device answers the created file's first sector
        // (the placement's own tests check where that sector lies), or fails.
        config.readSector = [this](ZxpFdeDisk&, std::uint64_t, std::uint8_t* out) {
            // The sector number is ignored: a read gives the first 512 bytes of zxpc.bin. It fails
            // while deviceWorks is false, and also when the file is missing or shorter than 512
            // bytes.
            std::ifstream file(folder / "zxpc.bin", std::ios::binary);
            if (!deviceWorks || !file.read(reinterpret_cast<char*>(out), 512))
                return STATUS_IO_DEVICE_ERROR;
            return STATUS_SUCCESS;
        };
        config.fileSystemMapsSectors = [](int) { return true; };
        placement = std::make_unique<MountedVolumePlacement>(config);
        // The global registration is a bare pointer to an object this fixture owns, so the
        // destructor clears it before the placement goes away.
        SetLoaderFilePlacement(placement.get());
        admin.privileged = true;
        stranger.uid = ::getuid() + 4242;
        stranger.gid = 4242;
        std::fill(bytes.begin(), bytes.end(), 0);
    }
    ~ContiguousFileRequests() override
    {
        SetLoaderFilePlacement(nullptr);
        std::filesystem::remove_all(folder);
        // Members are destroyed in reverse order, so context outlives disk. Clearing the slot and
        // the count keeps it from holding a pointer to a destroyed disk.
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
    // Writes one UTF-16 unit per two bytes and no terminator, so the bytes behind the path must
    // already be zero. Otherwise the name runs on into whatever an earlier request left there.
    void putPath(std::size_t offset, std::u16string_view path)
    {
        for (std::size_t i = 0; i < path.size(); ++i)
            record.setU16(offset + 2 * i, path[i]);
    }
    // In the public layout the operation is at 520, the volume at 524, the path at 528, the sector
    // count at 1048 and the answered sector at 1052. The private request has its path at 520,
    // count at 1040 and answer at 1044, each 8 bytes lower. Nothing is cleared first.
    RequestRecord publicRecord(std::uint32_t operation, std::u16string_view path)
    {
        record.setU16(8, 0xFFFF);
        record.setU32(10, 0xFFFFFFFF);
        record.setU32(520, operation);
        record.setU32(524, 2);
        putPath(528, path);
        record.setU32(1048, 64);
        return record;
    }

    CZXPFDE_Driver context;
    testing::MemoryDisk medium;
    ZxpFdeDisk disk;
    std::filesystem::path folder;
    std::unique_ptr<MountedVolumePlacement> placement;
    bool deviceWorks = false;
    ControlPeer admin;
    ControlPeer stranger;
    std::array<std::uint8_t, kRecordSize> bytes{};
    // Must stay declared after bytes, because it is built over that array. Zeroing bytes therefore
    // resets the record.
    RequestRecord record{bytes, false};
};

// One leading backslash is dropped. A second one, a drive letter, a separator further in, a
// leading slash or an empty rest gives no name.
TEST(ContiguousFileNames, RequestNamesBecomePlainRootNamesOrNothing)
{
    EXPECT_EQ(VolumeRootFileName(u"\\zxploadr.bin"), "zxploadr.bin");
    EXPECT_EQ(VolumeRootFileName(u"zxploadr.bin"), "zxploadr.bin");
    for (const std::u16string_view bad : {u"\\", u"\\\\x", u"C:\\x", u"..\\x", u"\\..", u"a\\b", u"/etc/passwd", u""})
        EXPECT_FALSE(VolumeRootFileName(bad).has_value());
}

TEST_F(ContiguousFileRequests, OnlyAdministratorsMayCreateOrDelete)
{
    std::ofstream(folder / "keep") << "keep";
    publicRecord(3, u"keep");
    EXPECT_EQ(HandlePublicContiguousFile(context, stranger, record), kResultRefused);
    record.setU32(520, 2);
    EXPECT_EQ(HandlePublicContiguousFile(context, stranger, record), kResultRefused);
    putPath(520, u"keep");
    record.setU32(1052, 0xFFFFFFFF);
    EXPECT_EQ(HandleCreateContiguousFile(context, stranger, record), kResultRefused);
    // Superseding would have made the file 64 * 512 bytes long, and file_size throws on a missing
    // file, so 4 rules out both a creation and a deletion.
    EXPECT_EQ(std::filesystem::file_size(folder / "keep"), 4u);

    // The devices route both codes to these handlers, behind the same peer rule.
    EXPECT_EQ(FindPrivateCode(IOCTL_ZXPFDE_CREATECONTIGUOUSFILE)->handler, &HandleCreateContiguousFile);
    EXPECT_EQ(FindPublicCode(IOCTL_ZXPFDE_PUB_CONTIGUOUSFILE)->handler, &HandlePublicContiguousFile);
    // The handlers refused the stranger above without any dispatch, so they check the peer
    // themselves as well as having this rule in the table.
    EXPECT_EQ(FindPublicCode(IOCTL_ZXPFDE_PUB_CONTIGUOUSFILE)->peers, CodePeers::Administrators);
}

TEST_F(ContiguousFileRequests, NamesOutsideTheRootAreRefusedBeforeTheVolumeIsTouched)
{
    std::filesystem::create_directories(folder / "sub");
    std::ofstream(folder / "sub" / "victim") << "keep";
    for (const std::u16string_view bad : {u"sub\\victim", u"..\\victim", u"Q:\\victim", u"sub/victim"}) {
        // Without this, the tail of a longer name would survive: "..\victim" written over
        // "sub\victim" would read as "..\victimm".
        std::fill(bytes.begin(), bytes.end(), 0);
        publicRecord(3, bad);
        EXPECT_EQ(HandlePublicContiguousFile(context, admin, record), kResultOutOfRange);
        // The private path starts at 520, where the public request keeps its operation and volume,
        // so the old fields must go before the layout changes.
        std::fill(bytes.begin(), bytes.end(), 0);
        putPath(520, bad);
        record.setU32(1040, 64);
        record.setU32(1052, 0xFFFFFFFF);
        EXPECT_EQ(HandleCreateContiguousFile(context, admin, record), kResultOutOfRange);
    }
    EXPECT_TRUE(std::filesystem::exists(folder / "sub" / "victim"));
}

TEST_F(ContiguousFileRequests, OperationsOfThePublicRequest)
{
    publicRecord(1, u"x");
    EXPECT_EQ(HandlePublicContiguousFile(context, admin, record), kResultSuccess);
    record.setU32(520, 4);
    EXPECT_EQ(HandlePublicContiguousFile(context, admin, record), kResultOutOfRange);
    // A valid operation is put back so that the next answer can only come from the unknown volume
    // 3.
    record.setU32(520, 1);
    record.setU32(524, 3);
    EXPECT_EQ(HandlePublicContiguousFile(context, admin, record), kResultVolumeNotFound);

    std::ofstream(folder / "old.bin") << "old";
    publicRecord(3, u"\\old.bin");
    EXPECT_EQ(HandlePublicContiguousFile(context, admin, record), kResultSuccess);
    EXPECT_FALSE(std::filesystem::exists(folder / "old.bin"));
    // The same record is sent again. The missing file is reported as the NTSTATUS itself, cast to
    // unsigned, and not as one of the kResult codes.
    EXPECT_EQ(HandlePublicContiguousFile(context, admin, record),
              static_cast<std::uint32_t>(STATUS_OBJECT_NAME_NOT_FOUND));
}

TEST_F(ContiguousFileRequests, ThePlacedLoaderFileIsLeftToTheLoaderRequests)
{
    // With this flag set, the loader's name is refused for deletion and creation alike, with or
    // without the leading backslash, even for an administrator.
    disk.loaderPresent = 1;
    std::ofstream(folder / kLoaderFileName) << "loader";
    publicRecord(3, u"zxploadr.bin");
    EXPECT_EQ(HandlePublicContiguousFile(context, admin, record), kResultLoaderPlaced);
    record.setU32(520, 2);
    EXPECT_EQ(HandlePublicContiguousFile(context, admin, record), kResultLoaderPlaced);
    std::fill(bytes.begin(), bytes.end(), 0);
    putPath(520, u"\\zxploadr.bin");
    record.setU32(1040, 64);
    record.setU32(1052, 0xFFFFFFFF);
    EXPECT_EQ(HandleCreateContiguousFile(context, admin, record), kResultLoaderPlaced);
    EXPECT_EQ(std::filesystem::file_size(folder / kLoaderFileName), 6u);
}

TEST_F(ContiguousFileRequests, AFailedCreationAnswersIoFailureWithSectorZeroAndLeavesNoFile)
{
    std::fill(bytes.begin(), bytes.end(), 0);
    putPath(520, u"\\zxpc.bin");
    record.setU32(1040, 64);
    record.setU32(1052, 0xFFFFFFFF);
    // Offset 1044 is where the first sector is answered. The 99 shows that a failure overwrites it
    // with 0 and does not leave the caller's value standing.
    record.setU64(1044, 99);
    EXPECT_EQ(HandleCreateContiguousFile(context, admin, record), kResultIoFailed);
    EXPECT_EQ(record.u64(1044), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder / "zxpc.bin"));
}

} // namespace
} // namespace zxp::fde

namespace zxp::fde {
namespace {

TEST_F(ContiguousFileRequests, ACreatedFileSupersedesTheOldOneAndAnswersItsFirstSector)
{
    {
        std::ofstream(folder / "probe") << std::string(8192, 'x');
    }
    const int probe = ::open((folder / "probe").c_str(), O_RDONLY);
    std::vector<FileExtent> extents;
    const NTSTATUS mapped = ReadFileExtents(probe, extents);
    ::close(probe);
    std::filesystem::remove(folder / "probe");
    if (!NT_SUCCESS(mapped))
        GTEST_SKIP() << "the temp folder's file system has no extent map";
    deviceWorks = true;
    // The placement's own CreateContiguousFile refuses an existing name, so replacing this 3-byte
    // file is the request handler's doing.
    std::ofstream(folder / "zxpc.bin") << "old";
    publicRecord(2, u"\\zxpc.bin");
    EXPECT_EQ(HandlePublicContiguousFile(context, admin, record), kResultSuccess);
    // Where the file lands depends on the temp folder's file system, so only a nonzero sector can
    // be expected here.
    EXPECT_NE(record.u64(1052), 0u);
    EXPECT_EQ(std::filesystem::file_size(folder / "zxpc.bin"), 64u * 512);
}

} // namespace
} // namespace zxp::fde
