// The conversion starts on request: encryption of an MBR disk under the machine's key block,
// decryption, resume, and the refusals that must leave the disk untouched.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "disk/driver/ConversionBlock.h"
#include "disk/driver/ConversionStart.h"
#include "disk/driver/ConversionThreads.h"
#include "disk/driver/DiskFiles.h"
#include "disk/driver/Driver.h"
#include "disk/driver/FilterControl.h"
#include "disk/driver/FirstTimeSetup.h"
#include "disk/driver/tests/DiskFixture.h"
#include "disk/driver/tests/DriverLogCapture.h"
#include "disk/driver/tests/UserStoreFixture.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Zxpfs.h"
#include "platform/Environment.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;

constexpr std::uint64_t kSectors = 4096;

// An MBR disk with two FAT partitions, an empty status sector and the machine's key block.
struct StartBench
{
    // Partition entries are 16 bytes from offset 446, with the type at +4, the first sector at +8
    // and the count at +12. The first partition covers sectors 64 to 1063 and the second 2000 to
    // 2999, which leaves plain gaps to check between and after them.
    StartBench() : p(kSectors), original(pattern(kSectors, 5))
    {
        std::uint8_t* mbr = original.data();
        std::memset(mbr, 0, 512);
        mbr[446 + 4] = 0x07;
        zxp::storeLe32(mbr + 446 + 8, 64);
        zxp::storeLe32(mbr + 446 + 12, 1000);
        mbr[446 + 16 + 4] = 0x0C;
        zxp::storeLe32(mbr + 446 + 16 + 8, 2000);
        zxp::storeLe32(mbr + 446 + 16 + 12, 1000);
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        // A zeroed sector 10 means that no status block exists yet, so a start has to create one.
        std::memset(original.data() + 10 * 512, 0, 512);
        std::uint8_t* keyBlock = original.data() + 11 * 512;
        std::memset(keyBlock, 0, 512);
        std::memcpy(keyBlock, "ZXXB", 4);
        // The medium is copied only after the reference is complete. From then on original stays
        // the plaintext against which the tests judge each sector.
        p.medium.medium() = original;
        p.disk.fixedSectorLayout = 1;
        p.disk.isProtected = 0;
        p.disk.chunkMultiplier = 128;
        p.disk.keyObject->active = 0;
        key = diskKey();
        // The context points into this bench's own key vector, so that vector must not be resized
        // or replaced while the context is in use.
        context.driverKey = key.data();
    }
    // Runs before the members are destroyed, so the conversion state is gone before the disk and
    // the medium it works on.
    ~StartBench() { ReleaseConversionState(p.disk); }

    // Bit n of the mask selects partition entry n: 0x2 takes the partition at sector 2000. The
    // password digest keeps its default unless a test fills it in.
    ConversionStartRequest request(std::uint32_t layout, std::uint32_t mask = 0, std::uint32_t flags = 0)
    {
        ConversionStartRequest r;
        r.layoutType = layout;
        r.partitionMask = mask;
        r.startFlags = flags;
        return r;
    }

    // Enciphers the original sector under the reference key and its own sector number, then
    // compares. False therefore means "not the expected ciphertext": it does not prove that the
    // sector is plain, and it says nothing about a disk encrypted under another key.
    bool sectorIsCipher(std::uint64_t s)
    {
        return std::memcmp(p.medium.medium().data() + s * 512, referenceUnit(original.data() + s * 512, s, true).data(),
                           512) == 0;
    }
    bool untouched() { return p.medium.medium() == original; }
    // Reads the flags from sector 10 of the medium rather than from the disk object, so it shows
    // what a restarted driver would find.
    std::uint32_t diskFlags() { return zxp::loadLe32(p.medium.medium().data() + 10 * 512 + 8); }

    ProtectedDisk p;
    std::vector<std::uint8_t> original;
    std::vector<std::uint8_t> key;
    ConversionStartContext context;
};

// Every test starts from a fresh bench. Tests that loop over cases build a separate StartBench per
// case, since a start leaves flags, keys and written sectors behind.
class ConversionStart : public ::testing::Test, public StartBench
{
protected:
    // The first key block's keys come from the driver's random generator.
    static void SetUpTestSuite() { ASSERT_TRUE(ZxpFdeState().random.allocateKeySchedule()); }
};

// The region table the start reloads from the status block it wrote goes to the driver's log, so
// that the disk's state can be read back from it.
TEST_F(ConversionStart, TheReloadedRegionTableIsLogged)
{
    // The capture must be in place before the start, because the table is logged while the start
    // runs.
    test::DriverLogCapture log;
    ASSERT_EQ(StartDiskEncryption(p.disk, request(kModeMbrPartitions, 0x2, 0x18), context), 0u);
    WaitForConversionThread(p.disk);
    const std::string text = log.text();
    // Only the second partition was selected, so it becomes entry 0 of the region table although
    // it is entry 1 of the partition table. The search for its start sector begins at that
    // heading, so an earlier mention of 2000 cannot satisfy it.
    const std::size_t entry = text.find("  Entry: 0\r\n");
    ASSERT_NE(entry, std::string::npos) << text;
    EXPECT_NE(text.find("StartSector: 2000\r\n", entry), std::string::npos) << text;
}

TEST_F(ConversionStart, EncryptingSelectedPartitionsAndDecryptingThemAgain)
{
    ASSERT_EQ(StartDiskEncryption(p.disk, request(kModeMbrPartitions, 0x2, 0x18), context), 0u);
    WaitForConversionThread(p.disk);
    EXPECT_EQ(p.disk.conversion->lastResult.load(), 0u);
    // The sectors checked are the edges of both partitions: 64 + 1000 - 1 = 1063 stays plain, 2000
    // and 2999 are cipher, and 3000 lies just past the end.
    EXPECT_FALSE(sectorIsCipher(64));
    EXPECT_FALSE(sectorIsCipher(1063));
    EXPECT_TRUE(sectorIsCipher(2000));
    EXPECT_TRUE(sectorIsCipher(2999));
    EXPECT_FALSE(sectorIsCipher(3000));
    // Start flags 0x18 show up as 0x600 in the flags word; the low bits read 4 when encryption is
    // complete. The block is rewritten during the conversion, so its checksum is verified
    // afterwards as well.
    EXPECT_EQ(diskFlags() & 0x607u, 0x604u);
    EXPECT_TRUE(disk::ZxpBlockCrc32Valid(p.medium.medium().data() + 10 * 512));

    // A decryption whose layout is not the block's changes nothing.
    const std::vector<std::uint8_t> before = p.medium.medium();
    EXPECT_EQ(StartDiskDecryption(p.disk, request(kModeMbrWholeDisk, 0xFFFFFFFF), context), kResultLayoutMismatch);
    EXPECT_EQ(p.medium.medium(), before);

    ASSERT_EQ(StartDiskDecryption(p.disk, request(kModeMbrPartitions, 0x2), context), 0u);
    WaitForConversionThread(p.disk);
    EXPECT_EQ(p.disk.conversion->lastResult.load(), 0u);
    // The comparison starts at sector 64 because the status block in sector 10 has been written
    // and no longer matches the original.
    EXPECT_EQ(std::memcmp(p.medium.medium().data() + 64 * 512, original.data() + 64 * 512, (kSectors - 64) * 512), 0);
}

TEST_F(ConversionStart, RefusalsWriteNothing)
{
    struct Case
    {
        const char* what;
        // Breaks one precondition on a fresh bench, before the snapshot is taken and the start is
        // called.
        std::function<void(StartBench&)> arrange;
        ConversionStartRequest request;
        std::uint32_t result;
    };
    const Case cases[] = {
        {"gpt disk", [](StartBench& t) { t.p.disk.gptDisk = 1; }, request(kModeMbrWholeDisk, 0xFFFFFFFF),
         kResultGptDisk},
        {"no key block and nowhere for a default user", [](StartBench& t) { t.p.medium.medium()[11 * 512] = 0; },
         request(kModeMbrWholeDisk, 0xFFFFFFFF), kResultNotSupported},
        {"unhandled type", [](StartBench& t) { t.p.medium.medium()[446 + 16 + 4] = 0x83; },
         request(kModeMbrWholeDisk, 0xFFFFFFFF), kResultPartitionTypeUnhandled},
        {"no status location", [](StartBench& t) { t.p.disk.fixedSectorLayout = 0; },
         request(kModeMbrWholeDisk, 0xFFFFFFFF), kResultNoStatusBlock},
        {"no driver key", [](StartBench& t) { t.context.driverKey = nullptr; }, request(kModeMbrWholeDisk, 0xFFFFFFFF),
         kResultNoStatusBlock},
        {"slot 0 refuses", [](StartBench& t) { t.context.slotZeroAccepts = [](const std::uint8_t*) { return false; }; },
         request(kModeMbrWholeDisk, 0xFFFFFFFF), kResultRefused},
        {"already converting", [](StartBench& t) { t.p.disk.encrypting = 1; }, request(kModeMbrWholeDisk, 0xFFFFFFFF),
         kResultConversionRunning},
        {"unknown layout", [](StartBench&) {}, request(4), kResultLayoutMismatch},
        {"partition table unreadable",
         [](StartBench& t) {
             // Only the read at byte offset 0, the partition table, fails; other requests go
             // through. The test looks at the medium's contents directly, so this hook does not
             // disturb the comparison.
             t.p.medium.failWhen([](const IoRequest& r) {
                 return r.major == IrpMajor::Read && r.byteOffset == 0 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
             });
         },
         request(kModeMbrPartitions, 0x1), kResultBuildFailed},
    };
    for (const Case& c : cases) {
        StartBench t;
        c.arrange(t);
        // The snapshot follows arrange because some cases alter the medium themselves, such as the
        // one that changes a partition type.
        const std::vector<std::uint8_t> before = t.p.medium.medium();
        EXPECT_EQ(StartDiskEncryption(t.p.disk, c.request, t.context), c.result) << c.what;
        EXPECT_EQ(t.p.medium.medium(), before) << c.what;
        // The "already converting" case raised the flag itself and must find it still set. After
        // the other refusals it has to be 0, or the disk would look busy to the next start.
        EXPECT_EQ(t.p.disk.encrypting.load(), c.result == kResultConversionRunning ? 1 : 0) << c.what;
    }
}

// A machine with neither users nor a key block: the first encryption makes the default user from the
// request (no administrator to ask yet), a key block that only that user's block opens, and
// encrypts under the key inside it; a new key when the driver holds none becomes the driver's.
TEST_F(ConversionStart, WithoutAKeyBlockTheFirstEncryptionMakesTheDefaultUserAndTheKeyBlock)
{
    for (const bool driverHasKey : {true, false}) {
        SCOPED_TRACE(driverHasKey ? "the driver's key" : "a new key");
        StartBench t;
        std::memset(t.p.medium.medium().data() + 11 * 512, 0, 512);
        // The reference is taken again after the key block is erased, so it matches the medium
        // from which this start begins.
        t.original = t.p.medium.medium();
        if (!driverHasKey)
            t.context.driverKey = nullptr;
        t.context.userStore = false;
        // Slot 0 would turn the password down, so a successful start shows that this check is not
        // applied when there are neither users nor a key block.
        t.context.slotZeroAccepts = [](const std::uint8_t*) { return false; };
        // Stands in for the user store by writing the block to sector 12, right after the key
        // block. The result follows the start's own convention: 0 for success, otherwise a result
        // code that ends the start.
        t.context.writeDefaultUser = [&t](ZxpFdeDisk& metadata, const std::uint8_t* block) {
            EXPECT_EQ(&metadata, &t.p.disk);
            return NT_SUCCESS(WriteSectors(metadata, 12, 1, block, 0)) ? 0u : kResultIoFailed;
        };
        bool reloaded = false;
        t.context.reloadUsers = [&reloaded] { reloaded = true; };
        ConversionStartRequest r = t.request(kModeMbrPartitions, 0x2);
        const Digest password = digestOf("first");
        std::copy(password.begin(), password.end(), r.passwordDigest.begin());
        ASSERT_EQ(StartDiskEncryption(t.p.disk, r, t.context), 0u);
        WaitForConversionThread(t.p.disk);
        EXPECT_EQ(t.p.disk.conversion->lastResult.load(), 0u);
        EXPECT_TRUE(reloaded);

        const std::uint8_t* stored = t.p.medium.medium().data() + 12 * 512;
        EXPECT_TRUE(disk::ZxpBlockCrc32Valid(stored));
        // The keys form a chain, followed here link by link: the password digest opens the user
        // block, the disk key inside it opens the key block in sector 11, and that yields the 64
        // bytes the disk is encrypted with.
        const Block user = referenceOpen(Block(stored, stored + 512), password.data());
        ASSERT_EQ(zxp::loadLe32(user.data() + userblock::kCheckValue), userblock::kCheckValueWord)
            << "the request's password opens the default user";
        // Six bytes are compared so that the terminating zero after "admin" is included and a
        // longer name would not pass.
        EXPECT_EQ(std::memcmp(user.data() + userblock::kName, "admin", 6), 0);
        std::array<std::uint8_t, 64> wrapped{};
        ASSERT_EQ(
            OpenKeyBlock(t.p.medium.medium().data() + 11 * 512, user.data() + userblock::kDiskKey, wrapped.data()),
            STATUS_SUCCESS)
            << "the user's block opens the key block";
        if (driverHasKey) {
            EXPECT_TRUE(std::equal(wrapped.begin(), wrapped.end(), t.key.begin()));
            EXPECT_TRUE(t.sectorIsCipher(2000));
            EXPECT_TRUE(t.sectorIsCipher(2999));
        } else {
            ZxpFdeDriverState& state = ZxpFdeState();
            ASSERT_TRUE(state.keyMaterialValid.load());
            EXPECT_EQ(std::memcmp(state.keyMaterial.data(), wrapped.data(), 64), 0) << "the new key is the driver's";
            EXPECT_FALSE(std::equal(wrapped.begin(), wrapped.end(), t.key.begin()));
            // The reference cipher uses the bench's key, not the newly made one, so the test can
            // only check that the sector changed.
            EXPECT_NE(std::memcmp(t.p.medium.medium().data() + 2000 * 512, t.original.data() + 2000 * 512, 512), 0);
            // The driver state is shared by the whole test process. Without this reset the new key
            // would still count as valid in later tests.
            state.keyMaterialValid = false;
        }
        EXPECT_EQ(std::memcmp(t.p.medium.medium().data() + 64 * 512, t.original.data() + 64 * 512, 512), 0);
    }

    // With users on the machine, the slot-0 check stands even without a key block.
    StartBench t;
    std::memset(t.p.medium.medium().data() + 11 * 512, 0, 512);
    // userStore keeps its default on this bench, and that alone makes the refusal count. A
    // default-user writer is supplied so that the start cannot fail for lack of one instead.
    t.context.slotZeroAccepts = [](const std::uint8_t*) { return false; };
    t.context.writeDefaultUser = [](ZxpFdeDisk&, const std::uint8_t*) { return 0u; };
    const std::vector<std::uint8_t> before = t.p.medium.medium();
    EXPECT_EQ(StartDiskEncryption(t.p.disk, t.request(kModeMbrPartitions, 0x2), t.context), kResultRefused);
    EXPECT_EQ(t.p.medium.medium(), before);
}

TEST_F(ConversionStart, TheTypeCheckCanBeSkippedAndTheWholeDiskIsEncrypted)
{
    p.medium.medium()[446 + 16 + 4] = 0x83;
    original[446 + 16 + 4] = 0x83;
    // Flag 0x1 skips the partition type check; without it the same type 0x83 ends in
    // kResultPartitionTypeUnhandled, as in the refusal table.
    ASSERT_EQ(StartDiskEncryption(p.disk, request(kModeMbrWholeDisk, 0xFFFFFFFF, 0x1), context), 0u);
    WaitForConversionThread(p.disk);
    // Whole-disk encryption begins at sector 64 and runs to the last sector, past the end of both
    // partitions. Sectors below 64 hold the partition table, the status block and the key block
    // and must stay readable.
    EXPECT_FALSE(sectorIsCipher(63));
    EXPECT_TRUE(sectorIsCipher(64));
    EXPECT_TRUE(sectorIsCipher(kSectors - 1));
    EXPECT_EQ(StartDiskEncryption(p.disk, request(kModeMbrWholeDisk, 0xFFFFFFFF, 0x1), context),
              kResultAlreadyEncrypted);
}

TEST_F(ConversionStart, ResumeChecksAndFlagRequests)
{
    EXPECT_EQ(ResumeConversion(p.disk, 0), kResultDiskNotFound); // not paused
    // The stop arrives while the third chunk is written.
    std::atomic<int> writes{0};
    // Only writes longer than one sector are counted, which leaves out the single-sector status
    // block writes. The third chunk is held inside its write until the stop code appears, so the
    // conversion cannot finish before it is stopped.
    p.medium.failWhen([&](const IoRequest& r) {
        if (r.major == IrpMajor::Write && r.length > 512 && ++writes == 3)
            while (p.disk.stopCode.load() != 0x77)
                std::this_thread::yield();
        return STATUS_SUCCESS;
    });
    ASSERT_EQ(StartDiskEncryption(p.disk, request(kModeMbrWholeDisk, 0xFFFFFFFF), context), 0u);
    while (writes.load() < 3)
        std::this_thread::yield();
    // The paused flag is checked straight after this call, so StopConversion must not return
    // before the thread has reached its pause. The hook is then removed, as it refers to the local
    // counter and would otherwise affect the resume.
    StopConversion(p.disk, 0x77);
    p.medium.failWhen({});
    ASSERT_EQ(p.disk.conversionPaused.load(), 1);
    // The encryption was started with flags 0, so the 0x600 bits are clear. The resume passes 3
    // and the finished block must carry them, which shows that a resume can change the flags.
    EXPECT_EQ(diskFlags() & 0x600u, 0u);
    ASSERT_EQ(ResumeConversion(p.disk, 3), 0u);
    WaitForConversionThread(p.disk);
    EXPECT_EQ(p.disk.conversion->lastResult.load(), 0u);
    EXPECT_EQ(diskFlags() & 0x607u, 0x604u);
    EXPECT_TRUE(sectorIsCipher(kSectors - 1));
    EXPECT_EQ(ResumeConversion(p.disk, 0), kResultDiskNotFound);
}

// After a restart the host resumes by itself, with nobody logged on, what the machine's going down or a
// sleep interrupted, and leaves what its owner, a failure or battery power stopped.
TEST_F(ConversionStart, OnlyAConversionTheMachineInterruptedIsResumedWithoutAskingAnyone)
{
    // A stopWord of 0 stands for a status block with no recorded stop. The last column says
    // whether ResumeInterruptedConversion should take the disk up again.
    const struct
    {
        const char* what;
        std::uint32_t stopWord;
        bool resumed;
    } cases[] = {
        {"cut by the machine going down (no stop recorded)", 0, true},
        {"stopped for a restart", kStopCodeShutdown, true},
        {"stopped for a sleep", kStopCodeSleep, true},
        {"stopped for a hibernation", kStopCodeHibernate, true},
        {"stopped by its owner", 1, false},
        {"a chunk failed", kInterruptChunkFailed, false},
        {"battery power stopped it", kStopCodePower, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartBench bench;
        std::atomic<int> writes{0};
        // Holds the second chunk until a stop code other than 0 is set, so that every case is
        // interrupted at the same point with most of the disk still plain.
        bench.p.medium.failWhen([&](const IoRequest& r) {
            if (r.major == IrpMajor::Write && r.length > 512 && ++writes == 2)
                while (bench.p.disk.stopCode.load() == 0)
                    std::this_thread::yield();
            return STATUS_SUCCESS;
        });
        ASSERT_EQ(StartDiskEncryption(bench.p.disk, bench.request(kModeMbrWholeDisk, 0xFFFFFFFF), bench.context), 0u);
        while (writes.load() < 2)
            std::this_thread::yield();
        // The held write waits for a nonzero stop code, so a stop with 0 would leave it spinning
        // for good. That case is stopped as a shutdown, and the recorded word is cleared
        // afterwards.
        StopConversion(bench.p.disk, c.stopWord == 0 ? kStopCodeShutdown : c.stopWord);
        WaitForConversionThread(bench.p.disk);
        // The hook refers to the loop's local counter, which is destroyed before the bench, so it
        // must be removed before the iteration ends.
        bench.p.medium.failWhen({});
        ASSERT_EQ(bench.p.disk.conversionPaused.load(), 1);
        if (c.stopWord == 0)
            conversion::setStopWord(bench.p.disk, 0);
        EXPECT_EQ(ResumeInterruptedConversion(bench.p.disk), c.resumed ? kResultSuccess : kResultDiskNotFound);
        WaitForConversionThread(bench.p.disk);
        // The last sector is converted last, so it is cipher exactly when the resume was taken and
        // ran to the end.
        EXPECT_EQ(bench.sectorIsCipher(kSectors - 1), c.resumed);
    }
}

// A fixed disk is not converted on battery: a new encryption starts and is stopped at once with the
// power stop code, a resume is refused before anything is written, and on mains the resume is taken.
TEST_F(ConversionStart, OnBatteryAFixedDiskIsStoppedAndNotResumed)
{
    const std::filesystem::path supplies = platform::placePath(platform::Place::MachineState) / "supplies";
    std::filesystem::create_directories(supplies / "AC");
    std::filesystem::create_directories(supplies / "BAT0");
    std::ofstream(supplies / "AC" / "type") << "Mains\n";
    std::ofstream(supplies / "AC" / "online") << "0\n";
    std::ofstream(supplies / "BAT0" / "type") << "Battery\n";
    ZxpFdeState().powerSupplyRoot = supplies;
    // Confirms that the driver reads the made-up supply tree as battery power; otherwise the
    // checks below would prove nothing.
    ASSERT_TRUE(IsOnBatteryPower());

    // The first chunk waits for the stop, so the thread cannot finish before it is stopped (and a
    // stop that never comes ends the wait, not the test run).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    p.medium.failWhen([&](const IoRequest& r) {
        if (r.major == IrpMajor::Write && r.length > 512)
            while (p.disk.stopCode.load() == 0 && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return STATUS_SUCCESS;
    });
    // The start itself reports success on battery. The stop arrives afterwards as kStopCodePower
    // and leaves the disk paused, with its progress kept for a later resume.
    ASSERT_EQ(StartDiskEncryption(p.disk, request(kModeMbrWholeDisk, 0xFFFFFFFF), context), 0u);
    WaitForConversionThread(p.disk);
    p.medium.failWhen({});
    EXPECT_EQ(p.disk.stopCode.load(), kStopCodePower);
    EXPECT_EQ(p.disk.conversionPaused.load(), 1);
    EXPECT_EQ(p.disk.conversionThreadRunning.load(), 0);
    EXPECT_FALSE(sectorIsCipher(kSectors - 1));

    // Taken after the thread has ended, so any difference after the refused resume could only come
    // from that resume.
    const std::vector<std::uint8_t> stopped = p.medium.medium();
    EXPECT_EQ(ResumeConversion(p.disk, 0), kResultOnBattery);
    EXPECT_EQ(p.disk.conversionThreadRunning.load(), 0);
    EXPECT_EQ(p.disk.conversionPaused.load(), 1);
    EXPECT_TRUE(p.medium.medium() == stopped) << "a refused resume wrote to the disk";

    // Only the mains file changes and the battery stays listed. The power state must be read from
    // the files again, not remembered from the refusal.
    std::ofstream(supplies / "AC" / "online") << "1\n";
    ASSERT_FALSE(IsOnBatteryPower());
    ASSERT_EQ(ResumeConversion(p.disk, 0), 0u);
    WaitForConversionThread(p.disk);
    // The root belongs to the shared driver state and is cleared once the thread is done, so later
    // tests do not depend on this tree.
    ZxpFdeState().powerSupplyRoot.clear();
    EXPECT_EQ(p.disk.conversion->lastResult.load(), 0u);
    EXPECT_TRUE(sectorIsCipher(kSectors - 1));
    EXPECT_EQ(diskFlags() & 0x7u, 0x4u);
}

// The key block is looked up in one place for the conversion starts and the first-time set-up, and
// a directory read from the disk that places it on sector 0 (where the loader lives) is refused.
TEST(KeyBlockLocation, ComesFromTheDirectoryOrTheFixedLayoutAndNeverSectorZero)
{
    // With neither a file system header nor the fixed layout there is nowhere to look, which is
    // reported as -1.
    ZxpFdeDisk noFs;
    EXPECT_EQ(KeyBlockLocation(noFs), -1);

    ZxpFdeDisk fixed;
    fixed.fixedSectorLayout = 1;
    EXPECT_EQ(KeyBlockLocation(fixed), kFixedSectorSecurity);

    std::vector<std::uint8_t> header(disk::kZxpfsHeaderSize);
    disk::InitZxpfsHeader(header.data());
    disk::ZxpfsVolume volume{};
    // Mounted at start 0, so the sector found for the file is its offset within the file system.
    // The expected positions below are built from that offset.
    ASSERT_EQ(disk::ZxpfsMount(&volume, header.data(), 0, kZxpfsAreaSectors), disk::ZxpfsStatus::Ok);
    const std::uint64_t relative = disk::ZxpfsFindFile(&volume, "secblk", -1, false, true).sector;
    // A file at offset 0 would make the wrapping start below equal to 0, and no wrap would be
    // tested.
    ASSERT_GT(relative, 0u);

    ZxpFdeDisk listed;
    listed.fsHeader = header;
    listed.fsStart = 2000;
    // The position on the disk is the file system's start plus the file's offset in it: with an
    // offset of 5 the result would be 2005.
    EXPECT_EQ(KeyBlockLocation(listed), static_cast<std::int64_t>(2000 + relative));

    // A file system start from the disk that wraps the file round to sector 0.
    ZxpFdeDisk wrapped;
    wrapped.fsHeader = header;
    // Unsigned arithmetic wraps: with an offset of 5 the start is 2^64 - 5, and adding 5 gives 0
    // again. LocateMetadataFile passes that 0 on, and it is KeyBlockLocation that turns it into
    // -1, so callers must take the key block's position from the latter.
    wrapped.fsStart = 0 - relative;
    EXPECT_EQ(LocateMetadataFile(wrapped, "secblk", kFixedSectorSecurity), 0);
    EXPECT_EQ(KeyBlockLocation(wrapped), -1);
}

} // namespace
} // namespace zxp::fde
