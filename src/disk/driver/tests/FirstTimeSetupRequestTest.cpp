// The first encryption set-up through its request on a boot disk in memory: keys, default user,
// loader and status block made, the conversion run and the plaintext read back through the filter;
// and every failure on the way leaves the disk booting from its original MBR.
#include "disk/driver/FirstTimeSetupRequest.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "disk/driver/ControlResults.h"
#include "disk/driver/ConversionRequests.h"
#include "disk/driver/ConversionThreads.h"
#include "disk/driver/FilterDevice.h"
#include "disk/driver/FirstTimeSetup.h"
#include "disk/driver/LoaderInstall.h"
#include "disk/driver/LoaderMbr.h"
#include "disk/driver/tests/DiskFixture.h"
#include "disk/driver/tests/UserStoreFixture.h"
#include "disk/kernel/Pool.h"
#include "disk/kernel/System.h"

namespace zxp::fde {
namespace {

using namespace kernel;
using test::Block;

constexpr std::uint64_t kDiskSectors = 32768;
constexpr std::uint64_t kPartitionStart = 2048;
constexpr std::uint64_t kLoaderRun = 4096; // inside the partition, as the volume would place it

class FakePlacement final : public LoaderFilePlacement
{
public:
    NTSTATUS CreateContiguousFile(ZxpFdeDisk& disk, ZxpFdeVolume&, const char*, std::uint32_t minSectors,
                                  std::uint64_t& firstSector, std::uint32_t& sectors) override
    {
        if (disk.bootDisk.load() == 0)
            return others.insert(&disk).second ? (firstSector = kLoaderRun, sectors = minSectors, STATUS_SUCCESS)
                                               : STATUS_OBJECT_NAME_COLLISION;
        if (exists || refuse)
            return STATUS_OBJECT_NAME_COLLISION;
        exists = true;
        firstSector = kLoaderRun;
        sectors = minSectors;
        return STATUS_SUCCESS;
    }
    NTSTATUS DeleteVolumeFile(ZxpFdeDisk& disk, ZxpFdeVolume&, const char*) override
    {
        if (disk.bootDisk.load() == 0)
            return others.erase(&disk) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
        if (!exists)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        exists = false;
        return STATUS_SUCCESS;
    }
    NTSTATUS ProtectLoaderFile(ZxpFdeDisk&, ZxpFdeVolume&) override { return STATUS_SUCCESS; }
    NTSTATUS ReleaseLoaderFile(ZxpFdeDisk&, ZxpFdeVolume&) override { return STATUS_INVALID_HANDLE; }

    bool exists = false; // on the boot disk
    bool refuse = false;
    std::set<ZxpFdeDisk*> others;
};

NTSTATUS readThrough(DeviceObject& device, std::uint64_t sector, std::vector<std::uint8_t>& data)
{
    Mdl mdl{data.data(), static_cast<std::uint32_t>(data.size())};
    IoRequest request;
    request.major = IrpMajor::Read;
    request.byteOffset = sector * 512;
    request.length = static_cast<std::uint32_t>(data.size());
    request.mdl = &mdl;
    std::promise<NTSTATUS> done;
    request.onComplete = [&done](IoRequest& r) { done.set_value(r.status); };
    std::future<NTSTATUS> result = done.get_future();
    device.dispatch(request);
    return result.get();
}

class FirstTimeSetupRequest : public ::testing::Test
{
public:
    static void SetUpTestSuite() { ASSERT_TRUE(ZxpFdeState().random.allocateKeySchedule()); }

    FirstTimeSetupRequest() : context(host()), medium(kDiskSectors, 512), original(test::pattern(kDiskSectors, 7))
    {
        std::uint8_t* mbr = original.data();
        std::memset(mbr + 440, 0, 72);
        mbr[446] = 0x80;
        mbr[446 + 4] = 0x07;
        disk::storeLe32(mbr + 446 + 8, kPartitionStart);
        disk::storeLe32(mbr + 446 + 12, kDiskSectors - kPartitionStart);
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        medium.medium() = original;

        EXPECT_EQ(InitDisk(disk, 0), STATUS_SUCCESS);
        disk.lowerDevice = &medium;
        disk.totalSectors = kDiskSectors;
        disk.firstUsableSector = 64;
        disk.bootDisk = 1;
        disk.isProtected = 0;
        disk.chunkMultiplier = 256;
        auto volume = std::make_shared<ZxpFdeVolume>();
        volume->key = 1;
        volume->systemVolume = 1;
        disk.volumes.insert(volume);
        context.disks[0] = &disk;
        context.diskCount = 1;

        folder = std::filesystem::path(::testing::TempDir()) /
                 ("setup-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
        setDosDeviceFolder(u'Q', folder);
        Block image(1000);
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<std::uint8_t>(i * 7 + 1);
        image[8] = 0;
        image[9] = 59;
        disk::storeLe32(image.data() + 10, 0);
        std::ofstream(folder / "image.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        SetLoaderFilePlacement(&placement);
        ZxpFdeState().keyMaterialValid = false;
        root.privileged = true;
    }
    ~FirstTimeSetupRequest() override
    {
        ReleaseConversionState(disk);
        ZxpFdeState().keyMaterialValid = false;
        SetLoaderFilePlacement(nullptr);
        setDosDeviceFolder(u'Q', {});
        std::filesystem::remove_all(folder);
        context.userList.ClearUserList();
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

    RequestRecord request(std::uint32_t layout, std::uint32_t mask, const char* name = "")
    {
        bytes.assign(4096, 0);
        disk::storeLe16(bytes.data() + 8, 0xFFFF);
        disk::storeLe32(bytes.data() + 10, 0xFFFFFFFFu); // the boot disk
        disk::storeLe32(bytes.data() + setuprecord::kLayout, layout);
        std::memcpy(bytes.data() + setuprecord::kUserName, name, std::strlen(name));
        std::memcpy(bytes.data() + setuprecord::kPasswordDigest, password.data(), password.size());
        bytes[setuprecord::kFailureLimit] = 5;
        disk::storeLe32(bytes.data() + setuprecord::kPartitionMask, mask);
        const std::u16string path = u"\\DosDevices\\Q:\\image.bin";
        for (std::size_t i = 0; i < path.size(); ++i)
            disk::storeLe16(bytes.data() + setuprecord::kLoaderPath + 2 * i, path[i]);
        return RequestRecord(bytes, true);
    }
    std::uint32_t setUp(RequestRecord record) { return HandleInitialiseFde(context, root, record); }

    // The disk boots as before the request: its original MBR, no loader file, no key, no users.
    void expectAsBefore(const char* what)
    {
        EXPECT_EQ(std::memcmp(medium.medium().data(), original.data(), 512), 0) << what;
        EXPECT_FALSE(placement.exists) << what;
        EXPECT_EQ(disk.loaderPresent, 0) << what;
        EXPECT_FALSE(ZxpFdeState().keyMaterialValid.load()) << what;
        EXPECT_EQ(context.userList.count(), 0u) << what;
        EXPECT_EQ(disk.encrypting.load(), 0) << what;
        // The loader file's run is free space of the volume again; everything else is as it was.
        const std::size_t runBegin = kLoaderRun * 512;
        const std::size_t runEnd = runBegin + kSafeStartMinimumSectors * 512;
        EXPECT_EQ(std::memcmp(medium.medium().data(), original.data(), runBegin), 0) << what;
        EXPECT_EQ(std::memcmp(medium.medium().data() + runEnd, original.data() + runEnd, original.size() - runEnd), 0)
            << what;
    }

    CZXPFDE_Driver context;
    testing::MemoryDisk medium;
    Block original;
    ZxpFdeDisk disk;
    FakePlacement placement;
    std::filesystem::path folder;
    ControlPeer root;
    Block bytes;
    test::Digest password = test::digestOf("first password");
};

TEST_F(FirstTimeSetupRequest, SetsUpTheBootDiskAndConvertsIt)
{
    ASSERT_EQ(setUp(request(kModeMbrPartitions, 0x1)), kResultSuccess);
    WaitForConversionThread(disk);
    EXPECT_EQ(disk.conversion->lastResult.load(), 0u);
    EXPECT_EQ(disk.loaderPresent, 1);
    ASSERT_TRUE(ZxpFdeState().keyMaterialValid.load());

    // Sector 0 leads to the loader and keeps the partition table; the replaced MBR is kept.
    EXPECT_TRUE(CarriesLoaderId(medium.medium().data()));
    EXPECT_EQ(std::memcmp(medium.medium().data() + 446, original.data() + 446, 66), 0);

    // The default user in slot 0 opens with the password and holds the key that opens the key block,
    // which holds the driver's disk key.
    const std::int64_t users = GetUsersFileStart(disk);
    ASSERT_GT(users, 0);
    const Block stored(medium.medium().data() + users * 512, medium.medium().data() + (users + 1) * 512);
    const Block plain = test::referenceOpen(stored, password.data());
    EXPECT_STREQ(reinterpret_cast<const char*>(plain.data() + userblock::kName), "admin");
    disk::ZxpfsVolume volume{};
    ASSERT_EQ(disk::ZxpfsMount(&volume, disk.fsHeader.data(), disk.fsStart, kZxpfsAreaSectors), disk::ZxpfsStatus::Ok);
    const std::uint64_t secblk = disk::ZxpfsFindFile(&volume, "secblk", -1, false, true).sector;
    ASSERT_GT(secblk, 0u);
    std::uint8_t diskKey[64];
    ASSERT_EQ(OpenKeyBlock(medium.medium().data() + secblk * 512, plain.data() + userblock::kDiskKey, diskKey),
              STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(diskKey, ZxpFdeState().keyMaterial.data(), 64), 0);

    // The partition is ciphertext on the medium (the loader file excepted) and plaintext through the filter.
    const std::uint64_t outside = kLoaderRun + kSafeStartMinimumSectors + 10;
    EXPECT_NE(std::memcmp(medium.medium().data() + outside * 512, original.data() + outside * 512, 512), 0);
    ZxpFdeFilterDevice filter(disk);
    std::vector<std::uint8_t> data((kDiskSectors - kPartitionStart) * 512);
    ASSERT_EQ(readThrough(filter, kPartitionStart, data), STATUS_SUCCESS);
    const std::size_t loaderBegin = (kLoaderRun - kPartitionStart) * 512;
    const std::size_t loaderEnd = loaderBegin + kSafeStartMinimumSectors * 512;
    EXPECT_EQ(std::memcmp(data.data(), original.data() + kPartitionStart * 512, loaderBegin), 0);
    EXPECT_EQ(std::memcmp(data.data() + loaderEnd, original.data() + kPartitionStart * 512 + loaderEnd,
                          data.size() - loaderEnd),
              0);
}

TEST_F(FirstTimeSetupRequest, RefusalsBeforeAnythingIsWritten)
{
    struct Case
    {
        const char* what;
        std::uint32_t layout;
        std::uint32_t flags;
        std::function<void(FirstTimeSetupRequest&)> arrange;
        std::uint32_t result;
    };
    const Case cases[] = {
        {"unknown layout", 4, 0, [](FirstTimeSetupRequest&) {}, 0xC0010014},
        {"no boot disk", kModeMbrPartitions, 0, [](FirstTimeSetupRequest& t) { t.disk.bootDisk = 0; }, 0xC0010006},
        {"removable target", kModeMbrPartitions, 0, [](FirstTimeSetupRequest& t) { t.disk.removableMediaDisk = 1; },
         0xC0010009},
        {"gpt flag bit 5", kModeGptPartitions, 0x20, [](FirstTimeSetupRequest&) {}, 0xC0010022},
        {"gpt whole disk layout", kModeGptWholeDisk, 0, [](FirstTimeSetupRequest&) {}, 0xC0010014},
        {"gpt not built", kModeGptPartitions, 0, [](FirstTimeSetupRequest&) {}, 0xC001000E},
        {"further users", kModeMbrPartitions, setuprecord::kFlagMoreUsers, [](FirstTimeSetupRequest&) {}, 0xC0010022},
        {"partition table unreadable", kModeMbrPartitions, 0,
         [](FirstTimeSetupRequest& t) {
             t.medium.failWhen([](const IoRequest& r) {
                 return r.major == IrpMajor::Read && r.byteOffset == 0 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
             });
         },
         conversion::kBuildFailed},
        {"no loader file", kModeMbrPartitions, 0, [](FirstTimeSetupRequest& t) { t.placement.refuse = true; },
         kResultContiguousFileFailed},
        {"already converting", kModeMbrPartitions, 0, [](FirstTimeSetupRequest& t) { t.disk.encrypting = 1; },
         conversion::kClaimed},
    };
    for (const Case& c : cases) {
        FirstTimeSetupRequest& t = *this;
        medium.medium() = original;
        medium.failWhen(nullptr);
        placement.refuse = false;
        disk.bootDisk = 1;
        disk.removableMediaDisk = 0;
        disk.encrypting = 0;
        c.arrange(t);
        RequestRecord record = request(c.layout, 0x1);
        record.setU32(setuprecord::kFlags, c.flags);
        EXPECT_EQ(setUp(record), c.result) << c.what;
        if (c.what == std::string("already converting"))
            disk.encrypting = 0;
        medium.failWhen(nullptr);
        expectAsBefore(c.what);
    }
}

TEST_F(FirstTimeSetupRequest, AFailedWriteAtAnyStepLeavesTheOriginalMbr)
{
    for (int failAt = 1;; ++failAt) {
        SCOPED_TRACE(failAt);
        ASSERT_LT(failAt, 200);
        medium.medium() = original;
        auto writes = std::make_shared<int>(0);
        medium.failWhen([writes, failAt](const IoRequest& r) {
            return r.major == IrpMajor::Write && ++*writes == failAt ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
        });
        const std::uint32_t result = setUp(request(kModeMbrPartitions, 0x1));
        if (result == kResultSuccess) {
            // Every write of the set-up was failed once: the conversion now runs.
            medium.failWhen(nullptr);
            WaitForConversionThread(disk);
            EXPECT_GT(failAt, 5);
            break;
        }
        medium.failWhen(nullptr);
        expectAsBefore("failed write");
        // A repeated request starts again from the beginning.
    }
}

TEST_F(FirstTimeSetupRequest, AllocationFailuresAreAnsweredAndUndone)
{
    for (int skip = 0; skip < 3; ++skip) {
        SCOPED_TRACE(skip);
        medium.medium() = original;
        {
            ScopedPoolFault fault(poolTag("XZFS"), skip, 1);
            EXPECT_EQ(setUp(request(kModeMbrPartitions, 0x1)), kResultNoMemory);
        }
        expectAsBefore("no memory");
    }
}

TEST_F(FirstTimeSetupRequest, ASecondDiskGetsTheSameKeyWrappedAnew)
{
    ASSERT_EQ(setUp(request(kModeMbrPartitions, 0x1)), kResultSuccess);
    WaitForConversionThread(disk);
    const Block firstKey(ZxpFdeState().keyMaterial.data(), ZxpFdeState().keyMaterial.data() + 64);

    testing::MemoryDisk secondMedium(kDiskSectors, 512);
    secondMedium.medium() = original;
    ZxpFdeDisk second;
    ASSERT_EQ(InitDisk(second, 0), STATUS_SUCCESS);
    second.diskNumber = 5;
    second.lowerDevice = &secondMedium;
    second.totalSectors = kDiskSectors;
    second.firstUsableSector = 64;
    second.isProtected = 0;
    second.chunkMultiplier = 256;
    auto volume = std::make_shared<ZxpFdeVolume>();
    volume->key = 2;
    second.volumes.insert(volume);
    context.disks[1] = &second;
    context.diskCount = 2;

    RequestRecord wrongPassword = request(kModeMbrPartitions, 0x1);
    disk::storeLe32(bytes.data() + 10, 5);
    bytes[setuprecord::kPasswordDigest] ^= 1;
    EXPECT_EQ(setUp(wrongPassword), kResultRefused);
    EXPECT_EQ(secondMedium.medium(), original);

    RequestRecord record = request(kModeMbrPartitions, 0x1);
    disk::storeLe32(bytes.data() + 10, 5);
    ASSERT_EQ(setUp(record), kResultSuccess);
    WaitForConversionThread(second);
    EXPECT_EQ(second.conversion->lastResult.load(), 0u);
    EXPECT_EQ(std::memcmp(ZxpFdeState().keyMaterial.data(), firstKey.data(), 64), 0);
    EXPECT_TRUE(CarriesLoaderId(secondMedium.medium().data()));

    // Its key block opens under the default user's key to the same disk key, and the user list came along.
    const std::int64_t users = GetUsersFileStart(second);
    ASSERT_GT(users, 0);
    const Block stored(secondMedium.medium().data() + users * 512, secondMedium.medium().data() + (users + 1) * 512);
    const Block plain = test::referenceOpen(stored, password.data());
    disk::ZxpfsVolume fs{};
    ASSERT_EQ(disk::ZxpfsMount(&fs, second.fsHeader.data(), second.fsStart, kZxpfsAreaSectors), disk::ZxpfsStatus::Ok);
    const std::uint64_t secblk = disk::ZxpfsFindFile(&fs, "secblk", -1, false, true).sector;
    std::uint8_t diskKey[64];
    ASSERT_EQ(OpenKeyBlock(secondMedium.medium().data() + secblk * 512, plain.data() + userblock::kDiskKey, diskKey),
              STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(diskKey, firstKey.data(), 64), 0);

    ReleaseConversionState(second);
    context.disks[1] = nullptr;
    context.diskCount = 1;
    DestroyDisk(second);
}

} // namespace
} // namespace zxp::fde
