// The first encryption set-up through its request on a boot disk in memory, with an MBR and with a
// GUID partition table made by sgdisk: keys, default user, further users, loader and status block
// made, the conversion run and the plaintext read back through the filter; and every failure on the
// way leaves the disk booting from its original MBR.
#include "disk/driver/FirstTimeSetupRequest.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/HexDigits.h"
#include "clients/fdecontrol/FdeProtocol.h"
#include "devices/kernel/Pool.h"
#include "devices/kernel/System.h"
#include "disk/driver/ConversionRequests.h"
#include "disk/driver/ConversionThreads.h"
#include "disk/driver/Discovery.h"
#include "disk/driver/FilterDevice.h"
#include "disk/driver/FirstTimeSetup.h"
#include "disk/driver/Handover.h"
#include "disk/driver/LoaderInstall.h"
#include "disk/driver/LoaderMbr.h"
#include "disk/driver/PartitionTable.h"
#include "disk/driver/PrebootUsers.h"
#include "disk/driver/RegistryParameterStore.h"
#include "disk/driver/SystemData.h"
#include "disk/driver/tests/DiskFixture.h"
#include "disk/driver/tests/UserStoreFixture.h"
#include "testing/ReadRest.h"

namespace zxp::fde {
namespace {

using namespace kernel;
using test::Block;

// 32768 sectors are 16 MiB. The MBR layout's partition runs from 2048 to the end, 30720 sectors,
// so the loader run at 4096 begins 2048 sectors into it.
constexpr std::uint64_t kDiskSectors = 32768;
constexpr std::uint64_t kPartitionStart = 2048;
constexpr std::uint64_t kLoaderRun = 4096; // inside the partition, as the volume would place it

// Plays the volume that gives the loader file its space: it hands out the same run each time and
// writes nothing to the medium. The boot disk is tracked by exists and other disks by others, so a
// second disk's file does not disturb the check of the first. Creating the file twice without
// deleting it collides, so a set-up that failed to clean up would be noticed in the next round.
class FakePlacement final : public LoaderFilePlacement
{
public:
    NTSTATUS CreateContiguousFile(ZxpFdeDisk& disk, ZxpFdeVolume&, const char*, std::uint32_t minSectors,
                                  std::uint64_t& firstSector, std::uint32_t& sectors) override
    {
        // insert() reports whether the disk was new to the set. If it was, the comma expression
        // fills both outputs and yields success; if not, the outputs stay untouched and the caller
        // gets a collision.
        if (disk.bootDisk.load() == 0)
            return others.insert(&disk).second ? (firstSector = kLoaderRun, sectors = minSectors, STATUS_SUCCESS)
                                               : STATUS_OBJECT_NAME_COLLISION;
        // refuse lets a test fail this step with the same status that a file already in place
        // would give.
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
    // No handle is kept here, so a release is answered with an invalid handle each time.
    NTSTATUS ReleaseLoaderFile(ZxpFdeDisk&, ZxpFdeVolume&) override { return STATUS_INVALID_HANDLE; }

    bool exists = false; // on the boot disk
    bool refuse = false;
    std::set<ZxpFdeDisk*> others;
};

// Reads as many sectors as data has room for, so the caller sets its size first. The MDL, the
// request and the promise live on this stack frame, which is why the function may not return
// before the completion has delivered the status.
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

// A driver context with one unprotected boot disk over a medium in memory. request() fills bytes
// and returns a record over them, setUp() hands that record to the driver, and the expect
// functions then examine the medium, the user list and the driver's global state. The members are
// public because the case tables change them through a reference to the fixture, which a derived
// test class could not do with protected ones.
class FirstTimeSetupRequest : public ::testing::Test
{
public:
    // The entropy pool belongs to the process-wide state, so its key schedule is allocated once
    // for a suite and not in each test. Without one the pool gives no random bytes, and keys are
    // made from them.
    static void SetUpTestSuite() { ASSERT_TRUE(ZxpFdeState().random.allocateKeySchedule()); }

    FirstTimeSetupRequest() : context(host()), medium(kDiskSectors, 512), original(test::pattern(kDiskSectors, 7))
    {
        std::uint8_t* mbr = original.data();
        // Clears bytes 440 to 511: six bytes in front of the table, four entries of 16 bytes and
        // the two signature bytes, 72 together. The other three entries thus stay empty.
        std::memset(mbr + 440, 0, 72);
        mbr[446] = 0x80;
        mbr[446 + 4] = 0x07;
        zxp::storeLe32(mbr + 446 + 8, kPartitionStart);
        // The first entry is active and of type 0x07, with its start at offset 8 and its length at
        // offset 12: 32768 - 2048 = 30720 sectors.
        zxp::storeLe32(mbr + 446 + 12, kDiskSectors - kPartitionStart);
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
        // The set-up needs a volume to put the loader file on. The GPT refusal test takes it away
        // and gets 0xC001000A.
        auto volume = std::make_shared<ZxpFdeVolume>();
        volume->key = 1;
        volume->systemVolume = 1;
        disk.volumes.insert(volume);
        context.disks[0] = &disk;
        context.diskCount = 1;

        // The process id and the test's name make the folder unique, so tests that run side by
        // side do not overwrite each other's image. Drive Q leads to it, which lets the path in
        // request() find image.bin.
        folder = std::filesystem::path(::testing::TempDir()) /
                 ("setup-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
        setDosDeviceFolder(u'Q', folder);
        // 1000 bytes are more than one sector and less than two, so the image's last sector is
        // only partly filled.
        Block image(1000);
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<std::uint8_t>(i * 7 + 1);
        image[8] = 0;
        image[9] = 59;
        zxp::storeLe32(image.data() + 10, 0);
        std::ofstream(folder / "image.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        SetLoaderFilePlacement(&placement);
        // The key is process-wide. One left by an earlier test would make this disk look like a
        // further one, which takes over the key already there.
        ZxpFdeState().keyMaterialValid = false;
        root.privileged = true;
    }
    ~FirstTimeSetupRequest() override
    {
        // Conversion state goes first, while the disk and its medium still exist. The placement is
        // a member of this fixture, so the global pointer to it must be gone before the fixture
        // is.
        ReleaseConversionState(disk);
        ZxpFdeState().keyMaterialValid = false;
        SetLoaderFilePlacement(nullptr);
        setDosDeviceFolder(u'Q', {});
        std::filesystem::remove_all(folder);
        context.userList.ClearUserList();
        // context is declared before disk and therefore destroyed after it, so its plain pointer
        // to the disk has to be cleared here.
        context.disks[0] = nullptr;
        context.diskCount = 0;
        DestroyDisk(disk);
    }
    // Static because the constructor calls it to build context, the first member, when none of the
    // others exist yet.
    static DriverHost host()
    {
        DriverHost h;
        h.powerSupplyRoot.clear();
        return h;
    }

    // Starts bytes again from zeros and returns a record that reads from them, not from a copy.
    // Changes to bytes between request() and setUp() therefore reach the driver, and askForPair()
    // relies on it. A further call wipes such changes, so request() has to come first. With an
    // empty name the default user is called "admin".
    RequestRecord request(std::uint32_t layout, std::uint32_t mask, const char* name = "")
    {
        bytes.assign(4096, 0);
        zxp::storeLe16(bytes.data() + 8, 0xFFFF);
        // Tests that set up another disk overwrite this word with that disk's number, 5.
        zxp::storeLe32(bytes.data() + 10, 0xFFFFFFFFu); // the boot disk
        zxp::storeLe32(bytes.data() + setuprecord::kLayout, layout);
        std::memcpy(bytes.data() + setuprecord::kUserName, name, std::strlen(name));
        std::memcpy(bytes.data() + setuprecord::kPasswordDigest, password.data(), password.size());
        bytes[setuprecord::kFailureLimit] = 5;
        zxp::storeLe32(bytes.data() + setuprecord::kPartitionMask, mask);
        // The path is stored as UTF-16, two bytes for a character with the low one first. The
        // zeros from assign() end it.
        const std::u16string path = u"\\DosDevices\\Q:\\image.bin";
        for (std::size_t i = 0; i < path.size(); ++i)
            zxp::storeLe16(bytes.data() + setuprecord::kLoaderPath + 2 * i, path[i]);
        return RequestRecord(bytes, true);
    }
    std::uint32_t setUp(RequestRecord record) { return HandleInitialiseFde(context, root, record); }
    // Asks for a further user and its recovery companion in the request last made.
    void askForPair(const char* name)
    {
        namespace r = setuprecord;
        // The flag is added to those already set, so a test may choose other flags before asking
        // for the pair.
        zxp::storeLe32(bytes.data() + r::kFlags, zxp::loadLe32(bytes.data() + r::kFlags) | r::kFlagMoreUsers);
        std::memcpy(bytes.data() + r::kPairName, name, std::strlen(name));
        std::memcpy(bytes.data() + r::kPairDigest, pairPassword.data(), pairPassword.size());
        bytes[r::kPairUses] = 3;
        zxp::storeLe32(bytes.data() + r::kPairType, userblock::kTypeOrdinary);
        zxp::storeLe32(bytes.data() + r::kPairPolicy, 0x40);
        std::memcpy(bytes.data() + r::kPairCompanionDigest, companionPassword.data(), companionPassword.size());
        bytes[r::kPairFailureLimit] = 4;
        bytes[r::kPairCompanionFailureLimit] = 2;
        bytes[r::kPairCompanionUses] = 1;
        // The new-password rule: eight characters at least.
        zxp::storeLe32(bytes.data() + r::kPairOptionHigh, 8);
        zxp::storeLe32(bytes.data() + r::kPairOptionLow, 0x01);
    }
    // The user blocks in the boot disk's users file on the medium, by slot.
    std::map<int, Block> storedUsers()
    {
        std::map<int, Block> users;
        // A start that is not positive means there is no users file. The loop then does not run
        // and the map comes back empty. Otherwise ten slots are looked at, one sector each, and
        // free ones are simply missing from the map.
        const std::int64_t first = GetUsersFileStart(disk);
        for (int slot = 0; first > 0 && slot < 10; ++slot) {
            const std::uint8_t* at = medium.medium().data() + (first + slot) * 512;
            if (IsUserBlock(at))
                users[slot] = Block(at, at + 512);
        }
        return users;
    }
    // The further user and its companion open with their own passwords and carry the default user's key.
    void expectPairStored(const Block& keyBlockKey)
    {
        // Three blocks are expected: the default user in slot 0, the further user and its
        // companion. The user is looked up as "helpdesk", so a caller must have asked for the pair
        // under that name. keyBlockKey must hold at least 32 bytes.
        const std::map<int, Block> users = storedUsers();
        ASSERT_EQ(users.size(), 3u);
        int userSlot = -1;
        for (const auto& [slot, block] : users) {
            if (slot != 0 && std::memcmp(block.data() + userblock::kName, "helpdesk", 8) == 0)
                userSlot = slot;
        }
        ASSERT_GT(userSlot, 0);
        const Block user = test::referenceOpen(users.at(userSlot), pairPassword.data());
        // The word comes out right only if the password really opened the block, so it is checked
        // before the other decrypted fields are relied on.
        EXPECT_EQ(zxp::loadLe32(user.data() + userblock::kCheckValue), userblock::kCheckValueWord);
        EXPECT_EQ(std::memcmp(user.data() + userblock::kDiskKey, keyBlockKey.data(), 32), 0);
        EXPECT_EQ(user[userblock::kFailureLimit], 4);
        // The companion is found through the slot number inside the user's own decrypted block.
        // That slot must be in use and be neither the user's own nor the default user's.
        const int companionSlot = user[userblock::kCompanionSlot];
        ASSERT_TRUE(users.count(companionSlot) == 1 && companionSlot != userSlot && companionSlot != 0);
        const Block companion = test::referenceOpen(users.at(companionSlot), companionPassword.data());
        EXPECT_EQ(zxp::loadLe32(companion.data() + userblock::kType), userblock::kTypeCompanion);
        EXPECT_EQ(std::memcmp(companion.data() + userblock::kDiskKey, keyBlockKey.data(), 32), 0);
        // The rule stays readable in both blocks' clear option bytes, where the pre-boot recovery reads it.
        for (const Block* block : {&user, &companion}) {
            EXPECT_EQ((*block)[userblock::kOptionHigh], 8);
            EXPECT_EQ((*block)[userblock::kOptionLow], 0x01);
        }
        EXPECT_EQ(context.userList.count(), 3u);
    }

    // The disk boots as before the request: its original MBR, no loader file, no key, no users.
    void expectAsBefore(const char* what)
    {
        // Sector 0 is compared by itself although the larger comparison below covers it too, so a
        // damaged MBR is reported on its own.
        EXPECT_EQ(std::memcmp(medium.medium().data(), original.data(), 512), 0) << what;
        EXPECT_FALSE(placement.exists) << what;
        EXPECT_EQ(disk.loaderPresent, 0) << what;
        EXPECT_FALSE(ZxpFdeState().keyMaterialValid.load()) << what;
        EXPECT_EQ(context.userList.count(), 0u) << what;
        EXPECT_EQ(disk.encrypting.load(), 0) << what;
        // The loader file's run is free space of the volume again; everything else is as it was.
        const std::size_t runBegin = kLoaderRun * 512;
        // The run begins at byte 4096 * 512 = 2,097,152. A failed set-up may already have written
        // the loader there, so those sectors may differ, while the bytes before and after the run
        // must match the original exactly.
        const std::size_t runEnd = runBegin + kSafeStartMinimumSectors * 512;
        EXPECT_EQ(std::memcmp(medium.medium().data(), original.data(), runBegin), 0) << what;
        EXPECT_EQ(std::memcmp(medium.medium().data() + runEnd, original.data() + runEnd, original.size() - runEnd), 0)
            << what;
    }

    CZXPFDE_Driver context;
    kernel::testing::MemoryDisk medium;
    Block original;
    ZxpFdeDisk disk;
    FakePlacement placement;
    std::filesystem::path folder;
    ControlPeer root;
    Block bytes;
    test::Digest password = test::digestOf("first password");
    test::Digest pairPassword = test::digestOf("helpdesk password");
    test::Digest companionPassword = test::digestOf("recovery code");
};

TEST_F(FirstTimeSetupRequest, SetsUpTheBootDiskAndConvertsIt)
{
    ASSERT_EQ(setUp(request(kModeMbrPartitions, 0x1)), kResultSuccess);
    // setUp() answers while the conversion is still running in its own thread. Its result and the
    // sectors it changes may be looked at only after this wait.
    WaitForConversionThread(disk);
    EXPECT_EQ(disk.conversion->lastResult.load(), 0u);
    EXPECT_EQ(disk.loaderPresent, 1);
    ASSERT_TRUE(ZxpFdeState().keyMaterialValid.load());

    // Sector 0 leads to the loader and keeps the partition table; the replaced MBR is kept.
    EXPECT_TRUE(CarriesLoaderId(medium.medium().data()));
    // The 66 bytes from 446 are the four partition entries, 64 bytes, and the two signature bytes.
    EXPECT_EQ(std::memcmp(medium.medium().data() + 446, original.data() + 446, 66), 0);

    // The default user in slot 0 opens with the password and holds the key that opens the key block,
    // which holds the driver's disk key.
    const std::int64_t users = GetUsersFileStart(disk);
    ASSERT_GT(users, 0);
    const Block stored(medium.medium().data() + users * 512, medium.medium().data() + (users + 1) * 512);
    const Block plain = test::referenceOpen(stored, password.data());
    // request() was given no name, so this is the one the set-up chose itself.
    EXPECT_STREQ(reinterpret_cast<const char*>(plain.data() + userblock::kName), "admin");
    disk::ZxpfsVolume volume{};
    ASSERT_EQ(disk::ZxpfsMount(&volume, disk.fsHeader.data(), disk.fsStart, kZxpfsAreaSectors), disk::ZxpfsStatus::Ok);
    // The key block is found by name in the file system area, and a sector of 0 counts as not
    // found.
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
    // The whole partition is read in a single request: 30720 sectors, 15,728,640 bytes. It takes
    // in the loader file's run along with the converted sectors around it.
    std::vector<std::uint8_t> data((kDiskSectors - kPartitionStart) * 512);
    ASSERT_EQ(readThrough(filter, kPartitionStart, data), STATUS_SUCCESS);
    // These offsets count from the start of the partition, because data does: (4096 - 2048) * 512
    // = 1,048,576. The run itself is left out of the comparison, as the loader has replaced what
    // the original held there.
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
        {"gpt layout on an mbr disk", kModeGptPartitions, 0, [](FirstTimeSetupRequest&) {}, 0xC0010010},
        {"mbr layout on a gpt disk", kModeMbrPartitions, 0, [](FirstTimeSetupRequest& t) { t.disk.gptDisk = 1; },
         0xC001001F},
        {"further users while converting", kModeMbrPartitions, setuprecord::kFlagMoreUsers,
         [](FirstTimeSetupRequest& t) { t.disk.encrypting = 1; }, kResultConversionRunning},
        {"partition table unreadable", kModeMbrPartitions, 0,
         [](FirstTimeSetupRequest& t) {
             // Fails only reads that start at byte 0, which is where the partition table has to
             // come from.
             t.medium.failWhen([](const IoRequest& r) {
                 return r.major == IrpMajor::Read && r.byteOffset == 0 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
             });
         },
         kResultBuildFailed},
        {"no loader file", kModeMbrPartitions, 0, [](FirstTimeSetupRequest& t) { t.placement.refuse = true; },
         kResultContiguousFileFailed},
        {"already converting", kModeMbrPartitions, 0, [](FirstTimeSetupRequest& t) { t.disk.encrypting = 1; },
         kResultConversionRunning},
    };
    for (const Case& c : cases) {
        FirstTimeSetupRequest& t = *this;
        // The cases share one disk, so whatever an earlier arrange changed is put back before the
        // next one runs.
        medium.medium() = original;
        medium.failWhen(nullptr);
        placement.refuse = false;
        disk.bootDisk = 1;
        disk.removableMediaDisk = 0;
        disk.encrypting = 0;
        disk.gptDisk = 0;
        c.arrange(t);
        RequestRecord record = request(c.layout, 0x1);
        // The flags go in after request(), which clears the record. That is also why arrange has
        // already run by then and changes the disk, the medium or the placement, never the record.
        record.setU32(setuprecord::kFlags, c.flags);
        EXPECT_EQ(setUp(record), c.result) << c.what;
        // Two of the cases set encrypting themselves, and expectAsBefore() wants it to be 0.
        disk.encrypting = 0;
        medium.failWhen(nullptr);
        expectAsBefore(c.what);
    }
}

TEST_F(FirstTimeSetupRequest, AFailedWriteAtAnyStepLeavesTheOriginalMbr)
{
    // Round n fails the n-th write of the set-up. With eight writes, say, rounds 1 to 8 would fail
    // at a later step each time and round 9 would succeed, because its failing write is never
    // reached. The bound of 200 keeps the loop from running on for ever.
    for (int failAt = 1;; ++failAt) {
        SCOPED_TRACE(failAt);
        ASSERT_LT(failAt, 200);
        medium.medium() = original;
        // Shared, because the callback may be copied when it is stored, and the copies must count
        // the writes together.
        auto writes = std::make_shared<int>(0);
        medium.failWhen([writes, failAt](const IoRequest& r) {
            return r.major == IrpMajor::Write && ++*writes == failAt ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
        });
        const std::uint32_t result = setUp(request(kModeMbrPartitions, 0x1));
        if (result == kResultSuccess) {
            // Every write of the set-up was failed once: the conversion now runs.
            medium.failWhen(nullptr);
            WaitForConversionThread(disk);
            // A set-up that reported success in spite of a failed write would end the loop in that
            // very round, so success among the first five rounds is not accepted.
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
    // The fault lets skip allocations with this tag through and fails the next one, so the rounds
    // hit the first, the second and the third in turn.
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
    // A copy, since the second set-up works on the same global key and the comparison needs the
    // bytes as they were before it.
    const Block firstKey(ZxpFdeState().keyMaterial.data(), ZxpFdeState().keyMaterial.data() + 64);

    kernel::testing::MemoryDisk secondMedium(kDiskSectors, 512);
    secondMedium.medium() = original;
    ZxpFdeDisk second;
    ASSERT_EQ(InitDisk(second, 0), STATUS_SUCCESS);
    // The disk number differs from the disk's index 1 in the context, so the request has to be
    // matched by number. bootDisk is not set here, which makes FakePlacement keep this disk's
    // loader file in others.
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
    zxp::storeLe32(bytes.data() + 10, 5);
    // One flipped bit in the digest is enough for a wrong password. The driver already has a key
    // and a default user, so the password must match. The refusal has to come before any write,
    // hence the comparison of the whole medium with the loader's run included.
    bytes[setuprecord::kPasswordDigest] ^= 1;
    EXPECT_EQ(setUp(wrongPassword), kResultRefused);
    EXPECT_EQ(secondMedium.medium(), original);

    RequestRecord record = request(kModeMbrPartitions, 0x1);
    zxp::storeLe32(bytes.data() + 10, 5);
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

    // The fixture's destructor looks after the first disk only. second is local to this test, so
    // it is released and taken out of the context before it goes out of scope.
    ReleaseConversionState(second);
    context.disks[1] = nullptr;
    context.diskCount = 1;
    DestroyDisk(second);
}

TEST_F(FirstTimeSetupRequest, FurtherUsersJoinTheFirstSetUp)
{
    // The record has to be made first: request() zeroes bytes and would wipe out a pair that was
    // asked for earlier.
    RequestRecord record = request(kModeMbrPartitions, 0x1);
    askForPair("helpdesk");
    ASSERT_EQ(setUp(record), kResultSuccess);
    WaitForConversionThread(disk);
    const Block admin = test::referenceOpen(storedUsers().at(0), password.data());
    // The key field of the opened default user is handed over, 32 bytes, because the further user
    // and the companion must carry that same key.
    expectPairStored(Block(admin.data() + userblock::kDiskKey, admin.data() + userblock::kDiskKey + 32));
}

TEST_F(FirstTimeSetupRequest, AFurtherUserThatCannotBeAddedUndoesTheSetUp)
{
    RequestRecord record = request(kModeMbrPartitions, 0x1);
    askForPair("admin"); // the default user's name
    // The clash concerns only the pair, yet the whole set-up has to be taken back: no default
    // user, no key and no loader may remain.
    EXPECT_EQ(setUp(record), kResultUserNameInUse);
    expectAsBefore("name in use");
}

// ---- GUID partition tables ----

bool haveTool(const char* name)
{
    // Looks in these four folders and not in PATH. sgdisk() puts the two sbin folders in front of
    // PATH when it runs the tool, so a tool found there is also started.
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        if (std::filesystem::exists(std::string(dir) + name))
            return true;
    }
    return false;
}

// A GUID in text form as the table stores it: the first three groups little-endian.
std::array<std::uint8_t, 16> storedGuid(const std::string& text)
{
    // For example 11223344-5566-4788-99AA-BBCCDDEEFF00 is stored as 44 33 22 11, 66 55, 88 47 and
    // then 99 AA BB CC DD EE FF 00 in the order written.
    std::array<std::uint8_t, 16> stored{};
    EXPECT_TRUE(zxp::parseGuidText(text.data(), text.size(), stored.data())) << text;
    return stored;
}

const std::string kDiskGuid = "11223344-5566-4788-99AA-BBCCDDEEFF00";
const std::string kDataGuid = "A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF";
const std::string kLinuxGuid = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
constexpr std::uint64_t kDataStart = 2048;
constexpr std::uint64_t kDataSectors = 16384; // 8 MiB, the loader run inside
// 2048 + 16384 = 18432, directly behind the data partition. The sgdisk call leaves this start to
// the tool by giving 0. The 8192 sectors are the 4 MiB asked for there, and they end in front of
// sector 26624.
constexpr std::uint64_t kLinuxStart = kDataStart + kDataSectors;
constexpr std::uint64_t kLinuxSectors = 8192;

// The boot disk with a table that sgdisk wrote over the fixture's pattern: a basic data partition
// and a Linux one.
class GptSetupRequest : public FirstTimeSetupRequest
{
public:
    void SetUp() override
    {
        // Skipping returns from SetUp() and the test body is not run, but the base fixture's
        // constructor and destructor still do their work.
        if (!haveTool("sgdisk"))
            GTEST_SKIP() << "sgdisk is not installed (scripts/deps installs it)";
        // Starts an empty table with -o and sets the GUIDs explicitly, since random ones could not
        // be compared byte for byte. The result replaces the fixture's MBR disk in original, so
        // the later comparisons are made against the GPT disk.
        original = withTable("-o -U " + kDiskGuid + " -n 1:2048:+8M -t 1:0700 -u 1:" + kDataGuid +
                             " -n 2:0:+4M -t 2:8300 -u 2:" + kLinuxGuid);
        ASSERT_EQ(original.size(), kDiskSectors * 512);
        medium.medium() = original;
        disk.gptDisk = 1;
        // Sector 0, the table header in sector 1 and 32 sectors of entries come first, so 34 is
        // the first usable one.
        disk.firstUsableSector = 34;
    }
    // The fixture's pattern with the table the arguments make.
    Block withTable(const std::string& arguments)
    {
        const std::filesystem::path image = folder / "gpt.img";
        writeImage(image, test::pattern(kDiskSectors, 7));
        EXPECT_EQ(sgdisk(arguments + " '" + image.string() + "'"), 0);
        std::ifstream in(image, std::ios::binary);
        return zxp::testing::readRestAs<Block>(in);
    }
    static void writeImage(const std::filesystem::path& path, const Block& data)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    int sgdisk(const std::string& arguments)
    {
        // The line is run by the shell. The paths stand in single quotes, so the folder's name
        // must not contain one. The redirection comes after the arguments; if they contain a pipe,
        // it applies to the last command of that pipe.
        const std::string line =
            "PATH=/usr/sbin:/sbin:$PATH sgdisk " + arguments + " >>'" + (folder / "sgdisk.log").string() + "' 2>&1";
        return std::system(line.c_str());
    }
    // sgdisk finds nothing wrong with the table on the medium.
    bool tableSound()
    {
        const std::filesystem::path image = folder / "check.img";
        writeImage(image, medium.medium());
        // The exit status of a pipe is that of its last command, grep here. Zero therefore means
        // that the phrase was found, whatever status sgdisk itself ended with.
        return sgdisk("-v '" + image.string() + "' | grep -q 'No problems found'") == 0;
    }
    // The block the set-up should write for the table above, built field by field.
    static Block expectedBlock(std::uint32_t layout, std::uint8_t dataBits, std::uint8_t linuxBits)
    {
        Block block(512, 0);
        std::memcpy(block.data(), "ZXGS", 4);
        zxp::storeLe16(block.data() + 4, 512);
        block[6] = 1;
        const auto entry = [&](int i, const std::string& id, std::uint64_t start, std::uint64_t total,
                               std::uint8_t bits) {
            // Entries are 41 bytes long and start at byte 16. Eleven of them end at 16 + 41 * 11 =
            // 467, in front of the layout word at 471; a twelfth would run over it, and the
            // refusal test below has a table of twelve partitions turned down.
            std::uint8_t* e = block.data() + 16 + 41 * i;
            std::memcpy(e, storedGuid(id).data(), 16);
            zxp::storeLe64(e + 16, start);
            zxp::storeLe64(e + 24, total);
            // Bytes 32 to 39 of the entry, where the conversion's front stands, are left at zero
            // because nothing has been converted yet.
            e[40] = bits;
        };
        // A whole disk is a single entry under the disk's own GUID, from sector 34 with 32768 - 33
        // - 34 = 32701 sectors.
        if (layout == kModeGptWholeDisk) {
            // The usable area ends in front of the backup entries (32 sectors) and header.
            entry(0, kDiskGuid, 34, kDiskSectors - 33 - 34, 0x02);
        } else {
            entry(0, kDataGuid, kDataStart, kDataSectors, dataBits);
            entry(1, kLinuxGuid, kLinuxStart, kLinuxSectors, linuxBits);
        }
        zxp::storeLe32(block.data() + 471, layout);
        // The check value comes last, since it has to cover the finished fields.
        disk::ZxpBlockCrc32(block.data());
        return block;
    }
    // One 512-byte unit through OpenSSL's XTS under the driver's disk key.
    static Block opensslXts(const std::uint8_t* plain, std::uint64_t unit)
    {
        std::uint8_t iv[16] = {};
        // The unit number goes into the low eight bytes of the 16-byte tweak, low byte first, and
        // the upper eight stay zero.
        zxp::storeLe64(iv, unit);
        Block out(512);
        int n = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // AES-128 in XTS mode takes two 16-byte keys, so the first 32 bytes of the driver's key
        // material are used here.
        EVP_EncryptInit_ex(ctx, EVP_aes_128_xts(), nullptr, ZxpFdeState().keyMaterial.data(), iv);
        EVP_EncryptUpdate(ctx, out.data(), &n, plain, 512);
        EVP_CIPHER_CTX_free(ctx);
        return out;
    }
};

TEST_F(GptSetupRequest, TheStatusBlockIsBuiltFromTheTableByteForByte)
{
    GptLayout layout;
    ASSERT_EQ(ReadGptLayout(disk, layout), STATUS_SUCCESS);
    ASSERT_EQ(layout.partitions.size(), 2u);
    EXPECT_EQ(layout.diskId, storedGuid(kDiskGuid));
    struct Case
    {
        std::uint32_t layout;
        std::uint32_t mask;
        std::uint8_t dataBits;
        std::uint8_t linuxBits;
    };
    // Op 0x02 for a chosen basic data partition, Unsup 0x10 for a chosen one of any other type.
    for (const Case& c : {Case{kModeGptPartitions, 0x3, 0x02, 0x10}, Case{kModeGptPartitions, 0x1, 0x02, 0x00},
                          Case{kModeGptPartitions, 0x2, 0x00, 0x10}, Case{kModeGptWholeByPartitions, 0, 0x02, 0x10},
                          Case{kModeGptWholeDisk, 0xFFFFFFFF, 0, 0}}) {
        // The whole-by-partitions case passes a mask of 0 and still expects the bits of both
        // partitions, so that layout must not go by the mask.
        SCOPED_TRACE(::testing::Message() << c.layout << " " << c.mask);
        Block built(512);
        ASSERT_EQ(BuildGptStatusBlock(layout, c.layout, c.mask, nullptr, built.data()), STATUS_SUCCESS);
        EXPECT_EQ(built, expectedBlock(c.layout, c.dataBits, c.linuxBits));
    }
    Block built(512);
    EXPECT_EQ(BuildGptStatusBlock(layout, kModeMbrPartitions, 1, nullptr, built.data()), STATUS_INVALID_PARAMETER);

    // A table whose check values do not fit is not read at all.
    for (const std::uint64_t at : {std::uint64_t{1} * 512 + 60, std::uint64_t{2} * 512 + 40}) {
        // The first byte lies in the table header, inside the disk's GUID, and the second in the
        // first partition entry. Header and entries have separate check values, so each flip has
        // to be caught by a different one.
        medium.medium() = original;
        medium.medium()[at] ^= 0x01;
        EXPECT_EQ(ReadGptLayout(disk, layout), STATUS_UNSUCCESSFUL) << at;
        // layout still held the two partitions read at the start, so a failed read must empty it
        // and not leave the old list behind.
        EXPECT_TRUE(layout.partitions.empty());
    }
}

TEST_F(GptSetupRequest, SetsUpTheBootDiskAndConvertsItsDataPartition)
{
    // The mask chooses both partitions, but only the basic data one is converted; the Linux one is
    // merely marked in the status block.
    ASSERT_EQ(setUp(request(kModeGptPartitions, 0x3)), kResultSuccess);
    WaitForConversionThread(disk);
    EXPECT_EQ(disk.conversion->lastResult.load(), 0u);
    EXPECT_EQ(disk.loaderPresent, 1);
    ASSERT_TRUE(ZxpFdeState().keyMaterialValid.load());
    EXPECT_TRUE(CarriesLoaderId(medium.medium().data()));
    EXPECT_TRUE(tableSound());

    // The default user is of the GPT form, and OpenSSL alone gets from its password to the disk key.
    const Block admin = test::referenceOpen(storedUsers().at(0), password.data());
    EXPECT_EQ(admin[userblock::kVersionMinor], 1);
    disk::ZxpfsVolume volume{};
    ASSERT_EQ(disk::ZxpfsMount(&volume, disk.fsHeader.data(), disk.fsStart, kZxpfsAreaSectors), disk::ZxpfsStatus::Ok);
    const std::uint64_t secblk = disk::ZxpfsFindFile(&volume, "secblk", -1, false, true).sector;
    ASSERT_GT(secblk, 0u);
    const std::uint8_t* keyBlock = medium.medium().data() + secblk * 512;
    std::uint8_t unwrapped[128];
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The key block is opened without the driver's code. The 32-byte key comes from the default
    // user's block, the 16-byte start value from offset 47, and the 128 bytes of ciphertext begin
    // at offset 79.
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, admin.data() + userblock::kDiskKey, keyBlock + 47);
    EVP_DecryptUpdate(ctx, unwrapped, &n, keyBlock + 79, 128);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(std::memcmp(unwrapped, ZxpFdeState().keyMaterial.data(), 64), 0);
    // The check value belongs at offset 150 of the key block, which is 150 - 79 = 71 in the opened
    // part. It ends at 87, well inside the 128 bytes.
    EXPECT_EQ(std::memcmp(unwrapped + 150 - 79, keyblock::kCheckValue, 16), 0);

    // A fresh start finds the status block through sector 0 and takes the handed-over key.
    ReleaseConversionState(disk);
    // A disk object of its own, so that nothing known to the first one can help: it gets the
    // medium, its sizes and the handover block with the key.
    ZxpFdeDisk restarted;
    ASSERT_EQ(InitDisk(restarted, 0), STATUS_SUCCESS);
    restarted.lowerDevice = &medium;
    restarted.totalSectors = kDiskSectors;
    restarted.firstUsableSector = 34;
    restarted.gptDisk = 1;
    std::uint8_t handover[handover::kBlockSize] = {};
    zxp::storeLe32(handover, handover::kMagic);
    zxp::storeLe32(handover + handover::kFlags, handover::kFlagAlwaysSet);
    DiscoveryResults results;
    ASSERT_EQ(DiscoverMetadata(restarted, {handover, ZxpFdeState().keyMaterial.data()}, results), STATUS_SUCCESS);
    EXPECT_EQ(restarted.isProtected.load(), 1);
    EXPECT_EQ(restarted.encrypting.load(), 0);
    EXPECT_TRUE(IsGptStatusBlock(restarted));
    Block expected = expectedBlock(kModeGptPartitions, 0x01, 0x10); // converted, the Linux one left alone
    const Block found(restarted.statusBlock.begin(), restarted.statusBlock.end());
    EXPECT_EQ(zxp::loadLe32(found.data() + 8) & 0x5, 0x4u);                      // encrypted, no longer encrypting
    EXPECT_EQ(zxp::loadLe64(found.data() + 16 + 32), kDataStart + kDataSectors); // the front at the end
    // Only the GUID, the start and the length of the data entry are compared as a whole, since its
    // front has moved and is checked separately. The Linux entry in the next line must match over
    // its full 41 bytes, with its front still at zero.
    EXPECT_EQ(std::memcmp(found.data() + 16, expected.data() + 16, 32), 0);
    EXPECT_EQ(std::memcmp(found.data() + 16 + 41, expected.data() + 16 + 41, 41), 0);
    EXPECT_EQ(restarted.regions[0].startSector, static_cast<std::int64_t>(kDataStart));
    EXPECT_EQ(restarted.regions[0].totalSectors, static_cast<std::int64_t>(kDataSectors));
    EXPECT_EQ(std::memcmp(restarted.keyObject->keyMaterial, ZxpFdeState().keyMaterial.data(), 32), 0);

    // The data partition is OpenSSL's ciphertext on the medium (its loader run excepted), the Linux
    // partition and the tables are untouched, and the filter reads the original plaintext.
    for (const std::uint64_t sector :
         {kDataStart, kDataStart + 1, kLoaderRun + kSafeStartMinimumSectors + 3, kDataStart + kDataSectors - 1}) {
        // The unit number is the sector's position on the disk, not in the partition, so the first
        // sector is encrypted as unit 2048.
        EXPECT_EQ(Block(medium.medium().data() + sector * 512, medium.medium().data() + (sector + 1) * 512),
                  opensslXts(original.data() + sector * 512, sector))
            << sector;
    }
    const std::size_t linuxBegin = kLinuxStart * 512;
    EXPECT_EQ(std::memcmp(medium.medium().data() + linuxBegin, original.data() + linuxBegin, kLinuxSectors * 512), 0);
    // These are sectors 1 to 33, the header and the entries. Sector 0 is left out because it now
    // leads to the loader.
    EXPECT_EQ(std::memcmp(medium.medium().data() + 512, original.data() + 512, 33 * 512), 0);
    ZxpFdeFilterDevice filter(restarted);
    // One read covers both partitions, 24576 sectors, so the filter has to decrypt up to sector
    // 18431 and pass the rest through unchanged within the same request.
    std::vector<std::uint8_t> data((kDataSectors + kLinuxSectors) * 512);
    ASSERT_EQ(readThrough(filter, kDataStart, data), STATUS_SUCCESS);
    const std::size_t loaderBegin = (kLoaderRun - kDataStart) * 512;
    const std::size_t loaderEnd = loaderBegin + kSafeStartMinimumSectors * 512;
    EXPECT_EQ(std::memcmp(data.data(), original.data() + kDataStart * 512, loaderBegin), 0);
    EXPECT_EQ(
        std::memcmp(data.data() + loaderEnd, original.data() + kDataStart * 512 + loaderEnd, data.size() - loaderEnd),
        0);
    ReleaseConversionState(restarted);
    DestroyDisk(restarted);
}

TEST_F(GptSetupRequest, RefusalsBeforeAnythingIsWritten)
{
    struct Case
    {
        const char* what;
        std::uint32_t layout;
        std::function<void(GptSetupRequest&)> arrange;
        std::uint32_t result;
    };
    const Case cases[] = {
        {"whole disk layout", kModeGptWholeDisk, [](GptSetupRequest&) {}, 0xC0010014},
        {"flag bit 5", kModeGptPartitions,
         [](GptSetupRequest& t) { zxp::storeLe32(t.bytes.data() + setuprecord::kFlags, 0x20); }, 0xC0010022},
        {"no volume", kModeGptPartitions, [](GptSetupRequest& t) { ClearVolumes(t.disk); }, 0xC001000A},
        {"twelve partitions", kModeGptWholeByPartitions,
         [](GptSetupRequest& t) {
             // Twelve partitions of 512 KiB are more than the status block has room for. The new
             // table goes into original as well as onto the medium, because expectAsBefore()
             // compares the two.
             std::string arguments = "-o";
             for (int i = 1; i <= 12; ++i)
                 arguments += " -n " + std::to_string(i) + ":0:+512K -t " + std::to_string(i) + ":0700";
             t.medium.medium() = t.original = t.withTable(arguments);
         },
         0xC001002D},
        {"table check value wrong", kModeGptPartitions,
         [](GptSetupRequest& t) {
             // The flipped byte goes into original too, so that the damaged table counts as the
             // state to be kept.
             t.original[2 * 512 + 40] ^= 1;
             t.medium.medium() = t.original;
         },
         0xC0010010},
        {"further user named as the default user", kModeGptPartitions,
         [](GptSetupRequest& t) { t.askForPair("admin"); }, kResultUserNameInUse},
        {"further users while converting", kModeGptPartitions,
         [](GptSetupRequest& t) {
             t.askForPair("helpdesk");
             t.disk.encrypting = 1;
         },
         kResultConversionRunning},
    };
    // Some cases replace original, so the good table is kept here and both copies are restored
    // from it in each round.
    const Block table = original;
    for (const Case& c : cases) {
        GptSetupRequest& t = *this;
        medium.medium() = original = table;
        // Only the case that clears the volumes leaves the set empty, and the cases after it would
        // otherwise be refused for the lack of a volume.
        if (disk.volumes.size() == 0) {
            auto volume = std::make_shared<ZxpFdeVolume>();
            volume->key = 1;
            disk.volumes.insert(volume);
        }
        RequestRecord record = request(c.layout, 0x3);
        // Runs after request(), the other way round from the MBR test, because several of these
        // cases edit the record and request() would wipe their changes.
        c.arrange(t);
        EXPECT_EQ(setUp(record), c.result) << c.what;
        disk.encrypting = 0;
        expectAsBefore(c.what);
    }
}

TEST_F(GptSetupRequest, AFailedWriteAtAnyStepLeavesTheDiskAsItWas)
{
    // The first pass fails the writes of a plain set-up and the second those of a set-up with
    // further users, whose own writes have to be undone too.
    for (const bool pair : {false, true}) {
        for (int failAt = 1;; ++failAt) {
            SCOPED_TRACE(::testing::Message() << "pair " << pair << " write " << failAt);
            ASSERT_LT(failAt, 300);
            medium.medium() = original;
            auto writes = std::make_shared<int>(0);
            medium.failWhen([writes, failAt](const IoRequest& r) {
                return r.major == IrpMajor::Write && ++*writes == failAt ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
            });
            RequestRecord record = request(kModeGptPartitions, 0x3);
            if (pair)
                askForPair("helpdesk");
            const std::uint32_t result = setUp(record);
            if (result == kResultSuccess) {
                medium.failWhen(nullptr);
                WaitForConversionThread(disk);
                EXPECT_GT(failAt, 5);
                if (pair) {
                    const Block admin = test::referenceOpen(storedUsers().at(0), password.data());
                    expectPairStored(
                        Block(admin.data() + userblock::kDiskKey, admin.data() + userblock::kDiskKey + 32));
                }
                break;
            }
            medium.failWhen(nullptr);
            expectAsBefore("failed write"); // the tables included
        }
        // The next round starts from the disk as it was.
        ReleaseConversionState(disk);
        // The disk object still describes the finished first pass. Its status block and chunk map
        // are zeroed and the regions loaded again from the empty block, so the second pass meets
        // an unprotected disk.
        disk.statusBlock.fill(0);
        disk.skipChunk.fill(0);
        LoadStatusRegions(disk, disk.statusBlock.data());
        disk.isProtected = 0;
        disk.loaderPresent = 0;
        disk.fsHeader.clear();
        placement.exists = false;
        context.userList.ClearUserList();
        // A key still marked valid would be taken over as for a further disk, and the second pass
        // would no longer be a first set-up.
        ZxpFdeState().keyMaterialValid = false;
    }
}

TEST_F(GptSetupRequest, AllocationFailuresAreAnsweredAndUndone)
{
    for (int skip = 0; skip < 3; ++skip) {
        SCOPED_TRACE(skip);
        medium.medium() = original;
        {
            ScopedPoolFault fault(poolTag("XZFS"), skip, 1);
            EXPECT_EQ(setUp(request(kModeGptPartitions, 0x3)), kResultNoMemory);
        }
        expectAsBefore("no memory");
    }
}

TEST_F(GptSetupRequest, ALaterDiskWithFurtherUsersIsAllOrNothing)
{
    ASSERT_EQ(setUp(request(kModeGptPartitions, 0x1)), kResultSuccess);
    WaitForConversionThread(disk);
    const Block key(ZxpFdeState().keyMaterial.data(), ZxpFdeState().keyMaterial.data() + 64);
    const Block admin = test::referenceOpen(storedUsers().at(0), password.data());
    const Block keyBlockKey(admin.data() + userblock::kDiskKey, admin.data() + userblock::kDiskKey + 32);
    // Kept as the encrypted bytes on the medium, so the check below also notices a block that was
    // merely encrypted anew.
    const Block bootUser = storedUsers().at(0);

    kernel::testing::MemoryDisk secondMedium(kDiskSectors, 512);
    secondMedium.medium() = original;
    ZxpFdeDisk second;
    ASSERT_EQ(InitDisk(second, 0), STATUS_SUCCESS);
    second.diskNumber = 5;
    second.lowerDevice = &secondMedium;
    second.totalSectors = kDiskSectors;
    second.firstUsableSector = 34;
    second.gptDisk = 1;
    second.isProtected = 0;
    second.chunkMultiplier = 256;
    auto volume = std::make_shared<ZxpFdeVolume>();
    volume->key = 2;
    second.volumes.insert(volume);
    context.disks[1] = &second;
    context.diskCount = 2;
    // The order matters: request() clears the record, then the disk number and the pair are
    // written into it. The record is built afresh for each round.
    const auto secondRequest = [&] {
        RequestRecord record = request(kModeGptPartitions, 0x1);
        zxp::storeLe32(bytes.data() + 10, 5);
        askForPair("helpdesk");
        return record;
    };

    // Failing each write in turn: the second disk keeps its content and the store only its first user.
    for (int failAt = 1;; ++failAt) {
        SCOPED_TRACE(failAt);
        ASSERT_LT(failAt, 300);
        secondMedium.medium() = original;
        auto writes = std::make_shared<int>(0);
        secondMedium.failWhen([writes, failAt](const IoRequest& r) {
            return r.major == IrpMajor::Write && ++*writes == failAt ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
        });
        const std::uint32_t result = setUp(secondRequest());
        // Lifted right after the answer, because on success the conversion thread writes to this
        // same medium.
        secondMedium.failWhen(nullptr);
        if (result == kResultSuccess)
            break;
        const std::size_t runBegin = kLoaderRun * 512;
        const std::size_t runEnd = runBegin + kSafeStartMinimumSectors * 512;
        // expectAsBefore() looks at the first disk and wants no users and no key, so it does not
        // fit here. The same comparison around the loader's run is made for the second disk
        // instead.
        EXPECT_EQ(std::memcmp(secondMedium.medium().data(), original.data(), runBegin), 0);
        EXPECT_EQ(
            std::memcmp(secondMedium.medium().data() + runEnd, original.data() + runEnd, original.size() - runEnd), 0);
        EXPECT_EQ(second.loaderPresent, 0);
        // The new users go into the boot disk's store as well, so a failure on the second disk has
        // to take them out there too and leave slot 0 byte for byte as it was.
        const std::map<int, Block> users = storedUsers();
        EXPECT_EQ(users.size(), 1u);
        EXPECT_EQ(users.count(0) == 1 ? users.at(0) : Block{}, bootUser);
        EXPECT_EQ(context.userList.count(), 1u);
        EXPECT_EQ(std::memcmp(ZxpFdeState().keyMaterial.data(), key.data(), 64), 0);
    }
    WaitForConversionThread(second);
    EXPECT_EQ(second.conversion->lastResult.load(), 0u);
    EXPECT_TRUE(CarriesLoaderId(secondMedium.medium().data()));
    EXPECT_EQ(std::memcmp(ZxpFdeState().keyMaterial.data(), key.data(), 64), 0);
    expectPairStored(keyBlockKey);
    // The second disk holds the same users.
    const std::int64_t users = GetUsersFileStart(second);
    ASSERT_GT(users, 0);
    for (const auto& [slot, block] : storedUsers()) {
        // The comparison is made slot by slot on the encrypted bytes: the blocks are copied to the
        // second disk, not made again for it.
        const std::uint8_t* copy = secondMedium.medium().data() + (users + slot) * 512;
        EXPECT_EQ(Block(copy, copy + 512), block) << slot;
    }

    ReleaseConversionState(second);
    context.disks[1] = nullptr;
    context.diskCount = 1;
    DestroyDisk(second);
}

TEST_F(GptSetupRequest, FurtherUsersNeedThreeFreeSlots)
{
    ASSERT_EQ(setUp(request(kModeGptPartitions, 0x1)), kResultSuccess);
    WaitForConversionThread(disk);
    // Seven more users: of the ten slots a loader of this version reads, two stay free.
    const std::int64_t users = GetUsersFileStart(disk);
    ASSERT_GT(users, 0);
    const Block bootUser = storedUsers().at(0);
    // Copies of the default user's block count as users, so slots 0 to 7 are taken. Two of the ten
    // are left, one fewer than the request needs.
    for (int slot = 1; slot <= 7; ++slot)
        std::memcpy(medium.medium().data() + (users + slot) * 512, bootUser.data(), 512);
    // Taken after the slots were filled, to show that the refusal comes before anything is
    // written.
    const Block before = medium.medium();
    RequestRecord record = request(kModeGptPartitions, 0x1);
    askForPair("helpdesk");
    EXPECT_EQ(setUp(record), kResultNoUserSlot);
    EXPECT_EQ(medium.medium(), before);
}

TEST_F(GptSetupRequest, FurtherUsersOnADeployedMachineRecordItsCompany)
{
    // Builds a system data block by hand with the deployment flag set and marks it as loaded. The
    // check value is made after the fields, since it covers them.
    context.systemDataBlock = PoolBuffer(512, poolTag("TSDB"));
    ASSERT_TRUE(context.systemDataBlock);
    std::uint8_t* systemData = context.systemDataBlock.data();
    zxp::storeLe32(systemData, sdb::kMagic);
    systemData[sdb::kVersionMajor] = 1;
    systemData[sdb::kVersionMinor] = 5;
    zxp::storeLe32(systemData + sdb::kFlags, sdb::kFlagDeployment);
    disk::ZxpBlockCrc32(systemData);
    context.systemDataLoaded = true;
    // The registry value is UTF-16 text: a zero byte follows each of the ten characters and two
    // zeros end it, 22 bytes in all.
    std::vector<std::uint8_t> company;
    for (const char c : std::string("ACME-00042")) {
        company.push_back(static_cast<std::uint8_t>(c));
        company.push_back(0);
    }
    company.insert(company.end(), {0, 0});
    ASSERT_EQ(
        RegistryParameterStore(u"SOFTWARE\\Zentrox\\Client\\CentralCtrl").setValue(u"DeploymentCompanyUID", 1, company),
        STATUS_SUCCESS);

    RequestRecord record = request(kModeGptPartitions, 0x1);
    askForPair("helpdesk");
    ASSERT_EQ(setUp(record), kResultSuccess);
    WaitForConversionThread(disk);

    // The block on the boot disk names the company and says so.
    disk::ZxpfsVolume volume{};
    ASSERT_EQ(disk::ZxpfsMount(&volume, disk.fsHeader.data(), disk.fsStart, kZxpfsAreaSectors), disk::ZxpfsStatus::Ok);
    const std::uint64_t at = disk::ZxpfsFindFile(&volume, "sdatblk", -1, false, true).sector;
    ASSERT_GT(at, 0u);
    const std::uint8_t* stored = medium.medium().data() + at * 512;
    EXPECT_EQ(zxp::loadLe32(stored + sdb::kFlags) & sdb::kFlagDeploymentCompanyId, sdb::kFlagDeploymentCompanyId);
    // Eleven bytes are the ten characters and the zero behind them, so the block holds the name
    // with one byte for a character, unlike the registry value.
    EXPECT_EQ(std::memcmp(stored + sdb::kDeploymentCompanyId, "ACME-00042", 11), 0);
    context.systemDataLoaded = false;
}

} // namespace
} // namespace zxp::fde
