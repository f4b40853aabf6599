// Background conversion on memory disks: the chunk grid, the stop and resume paths, the MBR walk
// over primary partitions and logical drives, failing chunks, closed queues, failed thread starts,
// and requests through the filter while the front moves.
#include <atomic>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "devices/kernel/Pool.h"
#include "devices/kernel/Sync.h"
#include "disk/driver/ConversionThreads.h"
#include "disk/driver/DiskRequests.h"
#include "disk/driver/Driver.h"
#include "disk/driver/FilterDevice.h"
#include "disk/driver/SystemData.h"
#include "disk/driver/tests/DiskFixture.h"
#include "formats/disk/BlockCrc.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;
using kernel::testing::MemoryDisk;
using kernel::testing::ServedRequest;

// Passed as the mask of the whole-disk runs here. The partition runs pass entry bits such as 1 or
// 3 instead, or 0 where the block's own flags choose.
constexpr std::uint32_t kWhole = 0xFFFFFFFFu;
constexpr std::uint64_t kSectors = 8192;

// `plain` must be an image starting at sector 0, because the sector number both locates the 512
// bytes and goes into the cipher.
std::vector<std::uint8_t> cipherOf(const std::vector<std::uint8_t>& plain, std::uint64_t sector)
{
    return referenceUnit(plain.data() + sector * 512, sector, true);
}

// Turns the callback interface into a blocking call: the completion routine hands the status to a
// promise and the caller waits on its future. The wait matters because the request, the MDL and
// the promise live on this stack frame. The length comes from the buffer, so a read needs its
// buffer sized beforehand.
NTSTATUS transfer(DeviceObject& device, IrpMajor major, std::uint64_t sector, std::vector<std::uint8_t>& data)
{
    Mdl mdl{data.data(), static_cast<std::uint32_t>(data.size())};
    IoRequest request;
    request.major = major;
    request.byteOffset = sector * 512;
    request.length = static_cast<std::uint32_t>(data.size());
    request.mdl = &mdl;
    std::promise<NTSTATUS> done;
    request.onComplete = [&done](IoRequest& r) { done.set_value(r.status); };
    std::future<NTSTATUS> result = done.get_future();
    device.dispatch(request);
    return result.get();
}

class Conversion : public ::testing::Test
{
protected:
    Conversion() : p(kSectors), original(pattern(kSectors, 3))
    {
        // Gives the status block a place on the medium. With 0 here a start is refused with
        // kResultNoStatusBlock, as a later test shows.
        p.disk.fixedSectorLayout = 1;
        p.disk.isProtected = 0;
        // The chunk size in sectors: an extent at 64 gets its chunk boundaries at 320, 576, 832
        // and so on. Tests that need another grid overwrite it before starting a run.
        p.disk.chunkMultiplier = 256;
        p.medium.medium() = original;
    }
    // Runs while p is still alive, since the members are destroyed after this body.
    ~Conversion() override { ReleaseConversionState(p.disk); }

    // Puts the block in three places: the fixture's disk, sector 10 of the medium and sector 10 of
    // the expected image. Sector 10 lies below 64, the lowest sector the extents and the range
    // checks use, so progress updates never disturb a data comparison.
    void useBlock(const std::vector<std::uint8_t>& block)
    {
        p.useStatusBlock(block);
        std::memcpy(p.medium.medium().data() + 10 * 512, block.data(), 512);
        std::memcpy(original.data() + 10 * 512, block.data(), 512);
    }

    // Returns the result of the start, not of the conversion. A refused start has no thread to
    // wait for; after an accepted one the outcome is in lastResult().
    std::uint32_t run(std::uint32_t direction, std::uint32_t mask, std::uint32_t layout, bool resume)
    {
        const std::uint32_t result = StartConversionThread(p.disk, direction, mask, layout, resume, false, false);
        if (result == 0)
            WaitForConversionThread(p.disk);
        return result;
    }

    // Dereferences the conversion state without a null check, so call it only after a start has
    // set that state up.
    std::uint32_t lastResult() { return p.disk.conversion->lastResult.load(); }

    // Sectors [first, end) hold the ciphertext of the original, or the original itself.
    void expectCipher(std::uint64_t first, std::uint64_t end, bool cipher)
    {
        // The range is half open, so neighbouring calls can share a bound. A mismatch ends this
        // helper at the first bad sector, but the calling test carries on.
        for (std::uint64_t s = first; s < end; ++s) {
            const std::uint8_t* at = p.medium.medium().data() + s * 512;
            const std::vector<std::uint8_t> want =
                cipher ? cipherOf(original, s)
                       : std::vector<std::uint8_t>(original.begin() + s * 512, original.begin() + (s + 1) * 512);
            ASSERT_EQ(std::memcmp(at, want.data(), 512), 0)
                << "sector " << s << (cipher ? " not ciphertext" : " not plain");
        }
    }

    // Reads the block back from the medium rather than from p.disk.statusBlock, so the tests check
    // the progress that was really written out.
    std::vector<std::uint8_t> diskBlock() const
    {
        const auto& m = const_cast<ProtectedDisk&>(p).medium.medium();
        return {m.begin() + 10 * 512, m.begin() + 11 * 512};
    }

    ProtectedDisk p;
    // The plaintext that the medium is measured against. It must follow any change of the expected
    // content, which is why useBlock patches it and the filter test replaces it.
    std::vector<std::uint8_t> original;
};

// Lists the chunk writes as first sector and sector count, in the order served. The size test
// drops one-sector writes such as the status block. The log spans the life of the medium, so a
// test with two runs must skip the entries of the first.
std::vector<std::pair<std::uint64_t, std::uint32_t>> bigWrites(const MemoryDisk& medium)
{
    std::vector<std::pair<std::uint64_t, std::uint32_t>> runs;
    for (const ServedRequest& r : medium.served())
        if (r.major == IrpMajor::Write && r.length > 512)
            runs.emplace_back(r.byteOffset / 512, r.length / 512);
    return runs;
}

TEST_F(Conversion, ChunksFollowOneGridUpwardsAndDownwards)
{
    // Splits the extent from 100 to 2600 into 1024 + 1024 + 452 sectors, so the last piece is a
    // short one.
    p.disk.chunkMultiplier = 1024;
    useBlock(gptStatusBlock(kModeGptPartitions, 0, {{100, 2500, 0, 0x02}}));
    // The counter is shared by the whole process and other tests may have raised it, so only the
    // difference is compared.
    const std::uint32_t started = ConversionThreadStartCount().load();
    ASSERT_EQ(run(0, 1, kModeGptPartitions, false), 0u);
    EXPECT_EQ(ConversionThreadStartCount().load(), started + 1); // what the system query reports
    EXPECT_EQ(lastResult(), 0u);
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> up{{100, 1024}, {1124, 1024}, {2148, 452}};
    EXPECT_EQ(bigWrites(p.medium), up);
    expectCipher(64, 100, false);
    expectCipher(100, 2600, true);
    expectCipher(2600, kSectors, false);
    const std::vector<std::uint8_t> block = diskBlock();
    // A finished run has bit 0 clear and bit 2 set. The stopped run in the next test still has bit
    // 0 set.
    EXPECT_EQ(zxp::loadLe32(block.data() + 8) & 0x5u, 0x4u);
    // GPT entries start at offset 16 and are 41 bytes long, with the flags in byte 40.
    EXPECT_EQ(block[16 + 40] & 0x07, 0x01); // encrypted, no longer requested or current
    EXPECT_TRUE(disk::ZxpBlockCrc32Valid(block.data()));

    // The other way: the short piece at the top first, whole chunks downwards on the same grid.
    std::uint8_t* entry = p.disk.statusBlock.data() + 16;
    // The first run cleared the request bit, so it has to be set again in the memory copy before
    // the entry can be decrypted.
    entry[40] |= 0x02;
    const std::size_t before = bigWrites(p.medium).size();
    ASSERT_EQ(run(1, 1, kModeGptPartitions, false), 0u);
    EXPECT_EQ(lastResult(), 0u);
    const auto writes = bigWrites(p.medium);
    // The boundaries stay at 100, 1124 and 2148. Counting whole chunks down from the top would
    // give 2600 - 1024 = 1576 instead, and a run would then not meet the boundaries of the
    // opposite direction.
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> down{{2148, 452}, {1124, 1024}, {100, 1024}};
    EXPECT_EQ(std::vector(writes.begin() + static_cast<std::ptrdiff_t>(before), writes.end()), down);
    expectCipher(64, kSectors, false);
}

TEST_F(Conversion, AStopEndsOnAChunkBoundaryAndAResumeFinishesFromThere)
{
    useBlock(mbrStatusBlock(kModeMbrWholeDisk, 0, {{64, kSectors, 0, 0x08}}));
    // The stop arrives while the second chunk's data is being written.
    std::promise<void> reached;
    std::atomic<int> dataWrites{0};
    // The fault hook serves as a brake here: it always reports success, but holds the second data
    // write until the stop code is set. That makes the stop land in the middle of a chunk on every
    // run of the test, whatever the timing. The counter passes 2 just once, so the promise is set
    // once.
    p.medium.failWhen([&](const IoRequest& r) {
        if (r.major == IrpMajor::Write && r.length > 512 && ++dataWrites == 2) {
            reached.set_value();
            while (p.disk.stopCode.load() != 2)
                std::this_thread::yield();
        }
        return STATUS_SUCCESS;
    });
    // Started directly because run() would wait for the end, which the hook prevents until
    // StopConversion is called below.
    ASSERT_EQ(StartConversionThread(p.disk, 0, kWhole, kModeMbrWholeDisk, false, true, true), 0u);
    reached.get_future().wait();
    StopConversion(p.disk, 2);
    // The hook refers to locals of this test, so it is taken out once the thread has ended and
    // before the resume.
    p.medium.failWhen({});
    EXPECT_EQ(lastResult(), 2u);
    EXPECT_EQ(p.disk.conversionPaused.load(), 1);
    EXPECT_EQ(p.disk.conversionThreadRunning.load(), 0);
    const std::vector<std::uint8_t> block = diskBlock();
    const std::uint64_t front = zxp::loadLe64(block.data() + 16 + 16);
    // The held chunk still completes and counts: 64 + 2 * 256 = 576. The stop takes effect between
    // chunks, not inside one.
    EXPECT_EQ(front, 64u + 2 * 256);
    // The MBR layout keeps the stop code at offset 238, the GPT layout at 467.
    EXPECT_EQ(zxp::loadLe32(block.data() + 238), 2u);
    EXPECT_EQ(zxp::loadLe32(block.data() + 8) & 0x601u, 0x601u);
    expectCipher(64, front, true);
    expectCipher(front, kSectors, false);

    ASSERT_EQ(run(0, kWhole, kModeMbrWholeDisk, true), 0u);
    EXPECT_EQ(lastResult(), 0u);
    expectCipher(64, kSectors, true);
    EXPECT_EQ(zxp::loadLe32(diskBlock().data() + 8) & 0x5u, 0x4u);
    EXPECT_EQ(p.disk.encrypting.load(), 0);
    // The constructor set this to 0, so the completed run is what raised it.
    EXPECT_EQ(p.disk.isProtected.load(), 1);
}

TEST_F(Conversion, AFailedChunkWriteLeavesTheFrontAndPausesWithCodeFive)
{
    useBlock(gptStatusBlock(kModeGptWholeDisk, 0, {{64, kSectors - 64, 0, 0x02}}));
    std::atomic<int> bigWritesSeen{0};
    // Fails exactly the third data write. Later writes succeed, which lets the driver settle the
    // failed chunk before it pauses.
    p.medium.failWhen([&](const IoRequest& r) {
        if (r.major == IrpMajor::Write && r.length > 512 && ++bigWritesSeen == 3)
            return STATUS_IO_DEVICE_ERROR;
        return STATUS_SUCCESS;
    });
    ASSERT_EQ(run(0, kWhole, kModeGptWholeDisk, false), 0u);
    EXPECT_EQ(lastResult(), kInterruptChunkFailed);
    EXPECT_EQ(p.disk.conversionPaused.load(), 1);
    const std::vector<std::uint8_t> block = diskBlock();
    // The third chunk would have covered 576 to 832. Its write failed, so the front stays at 576
    // and the sectors from there on must still be plain. In a GPT entry the front is at offset 32.
    EXPECT_EQ(zxp::loadLe64(block.data() + 16 + 32), 64u + 2 * 256);
    EXPECT_EQ(zxp::loadLe32(block.data() + 467), kInterruptChunkFailed);
    EXPECT_FALSE(ChunkInFlight(p.disk)); // the failed chunk was settled while its data was at hand
    expectCipher(64, 64 + 2 * 256, true);
    expectCipher(64 + 2 * 256, kSectors, false);

    p.medium.failWhen({});
    // Resuming has to redo the failed chunk from the stored front; skipping it would leave 256
    // plain sectors that the last check would find.
    ASSERT_EQ(run(0, kWhole, kModeGptWholeDisk, true), 0u);
    EXPECT_EQ(lastResult(), 0u);
    expectCipher(64, kSectors, true);
}

TEST_F(Conversion, NoChunkBufferStopsThePassWithoutMovingTheFront)
{
    useBlock(gptStatusBlock(kModeGptWholeDisk, 0, {{64, kSectors - 64, 0, 0x02}}));
    {
        // The first chunk's buffer: the chunks after it are read ahead into that same buffer.
        ScopedPoolFault noChunks(poolTag("zxpe"));
        // The start itself succeeds, as the buffer is needed only on the conversion thread. run()
        // waits inside this scope, so the fault covers the whole pass.
        ASSERT_EQ(run(0, kWhole, kModeGptWholeDisk, false), 0u);
    }
    EXPECT_EQ(lastResult(), kInterruptChunkFailed);
    // The front already holds the start of the extent although no chunk was converted.
    EXPECT_EQ(zxp::loadLe64(diskBlock().data() + 16 + 32), 64u);
    expectCipher(64, kSectors, false);
}

// Entry 0 is finished, with its front at 100 + 1000 = 1100. Entry 1 must begin at its own start,
// 2000; taking its front of 0 literally would convert from sector 0 over foreign data.
TEST_F(Conversion, AResumeFromAFrontOfZeroStartsAtTheExtent)
{
    // Entry 1 was requested but the stopped run never converted a chunk of it: its front is 0.
    useBlock(
        gptStatusBlock(kModeGptPartitions, statblk::kFlagEncrypting, {{100, 1000, 1100, 0x01}, {2000, 3000, 0, 0x06}}));
    // Sets up by hand the state a paused run leaves behind, as no earlier run has happened in this
    // test.
    p.disk.encrypting = 1;
    p.disk.conversionPaused = 1;
    ASSERT_EQ(run(0, 0, kModeGptPartitions, true), 0u);
    EXPECT_EQ(lastResult(), 0u);
    for (const auto& [first, count] : bigWrites(p.medium))
        EXPECT_GE(first, 2000u);
    // Entry 0 is marked encrypted, but this medium holds plaintext there. Finding it still plain
    // proves that the resume left the finished entry alone.
    expectCipher(64, 2000, false);
    expectCipher(2000, 5000, true);
    expectCipher(5000, kSectors, false);
}

TEST_F(Conversion, AClosedQueueEndsTheRunWithTheRemovalCode)
{
    useBlock(gptStatusBlock(kModeGptWholeDisk, 0, {{64, kSectors - 64, 0, 0x02}}));
    // Closed before the start, which is still accepted; the thread then meets the closed queue and
    // ends with the removal code before any data changes.
    p.disk.syncQueue->DestroySyncQueue();
    ASSERT_EQ(run(0, kWhole, kModeGptWholeDisk, false), 0u);
    EXPECT_EQ(lastResult(), kStopCodeRemoval);
    EXPECT_EQ(p.disk.conversionPaused.load(), 1);
    expectCipher(64, kSectors, false);
}

TEST_F(Conversion, AFailedThreadStartGivesTheDiskBack)
{
    useBlock(gptStatusBlock(kModeGptWholeDisk, 0, {{64, kSectors - 64, 0, 0x02}}));
    {
        ScopedThreadStartFault noThreads;
        EXPECT_EQ(StartConversionThread(p.disk, 0, kWhole, kModeGptWholeDisk, false, false, false),
                  static_cast<std::uint32_t>(STATUS_INSUFFICIENT_RESOURCES));
    }
    // The claim taken by the failed start must be given back, otherwise the second start below
    // would be refused as already running.
    EXPECT_EQ(p.disk.encrypting.load(), 0);
    EXPECT_EQ(p.disk.conversionThreadRunning.load(), 0);
    ASSERT_EQ(run(0, kWhole, kModeGptWholeDisk, false), 0u);
    EXPECT_EQ(lastResult(), 0u);
    expectCipher(64, kSectors, true);
}

TEST_F(Conversion, StartsAreRefusedWithoutAPlaceForProgressOrWhileClaimed)
{
    useBlock(gptStatusBlock(kModeGptWholeDisk, 0, {{64, kSectors - 64, 0, 0x02}}));
    // No status file: nothing may be written, least of all over sector 0.
    p.disk.fixedSectorLayout = 0;
    EXPECT_EQ(StartConversionThread(p.disk, 0, kWhole, kModeGptWholeDisk, false, false, false), kResultNoStatusBlock);
    EXPECT_TRUE(bigWrites(p.medium).empty());
    EXPECT_EQ(std::memcmp(p.medium.medium().data(), original.data(), 512), 0);
    p.disk.fixedSectorLayout = 1;

    // Direction 1 decrypts, but this entry is requested without being marked encrypted. The next
    // call uses a direction that is neither 0 nor 1 and gets the same result.
    EXPECT_EQ(StartConversionThread(p.disk, 1, kWhole, kModeGptWholeDisk, false, false, false),
              kResultOutOfRange); // nothing to decrypt
    EXPECT_EQ(StartConversionThread(p.disk, 2, kWhole, kModeGptWholeDisk, false, false, false), kResultOutOfRange);
    // The claim flag alone is enough for a refusal; no thread has to be running.
    p.disk.encrypting = 1;
    EXPECT_EQ(StartConversionThread(p.disk, 0, kWhole, kModeGptWholeDisk, false, false, false),
              kResultConversionRunning);
}

TEST_F(Conversion, MbrPartitionsAndLogicalDrivesConvertAndComeBack)
{
    // Primary 1 at 100 (400 sectors), the extended partition at 1000, logical drives at
    // 1000 + 10 + 63 (500 sectors) and 1000 + 700 + 63 (300 sectors); primary 3 is not selected.
    useBlock(mbrStatusBlock(kModeMbrPartitions, 0,
                            {{64, kSectors, 0, 0}, {100, 400, 0, 0x08}, {1000, 2000, 0, 0x04}, {3000, 500, 0, 0}},
                            {{10, 500, 63, 0x08}, {700, 300, 63, 0x08}}));
    // Mask 0 leaves the choice to the 0x08 flags in the block, for primaries and logical drives
    // alike.
    ASSERT_EQ(run(0, 0, kModeMbrPartitions, false), 0u);
    EXPECT_EQ(lastResult(), 0u);
    expectCipher(64, 100, false);
    expectCipher(100, 500, true);
    // Logical drives are placed relative to the extended partition: 1000 + 10 + 63 = 1073 up to
    // 1573, and 1000 + 700 + 63 = 1763 up to 2063. The gaps between them belong to no drive and
    // must stay plain.
    expectCipher(500, 1073, false);
    expectCipher(1073, 1573, true);
    expectCipher(1573, 1763, false);
    expectCipher(1763, 2063, true);
    expectCipher(2063, kSectors, false);
    std::vector<std::uint8_t> block = diskBlock();
    const std::vector<std::uint8_t> zeroTemp(37, 0);
    // The sixth 37-byte slot, at offset 16 + 5 * 37 = 201, must be empty again on the medium after
    // the run.
    EXPECT_EQ(std::memcmp(block.data() + 16 + 5 * 37, zeroTemp.data(), 37), 0);
    // The logical drive entries start at offset 252, 16 bytes each, with the flags in byte 10. Of
    // the masked bits just the encrypted one may remain.
    EXPECT_EQ(block[252 + 10] & 0x0B, 0x01);
    EXPECT_EQ(block[252 + 16 + 10] & 0x0B, 0x01);

    // Reads through the filter see the plaintext everywhere.
    ZxpFdeFilterDevice filter(p.disk);
    std::vector<std::uint8_t> all((kSectors - 64) * 512);
    // One request across plain and encrypted stretches, so the filter has to split it at each
    // border and decrypt only the right parts.
    ASSERT_EQ(transfer(filter, IrpMajor::Read, 64, all), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(all.data(), original.data() + 64 * 512, all.size()), 0);

    // Back: the container was never marked encrypted, and its logical drives are decrypted all the same.
    std::uint8_t* b = p.disk.statusBlock.data();
    // Requests the primary and both logical drives again, in the memory copy. MBR entries are 37
    // bytes long with the flags in byte 34, so this is entry 1.
    b[16 + 37 + 34] |= 0x08;
    b[252 + 10] |= 0x08;
    b[252 + 16 + 10] |= 0x08;
    ASSERT_EQ(run(1, 0, kModeMbrPartitions, false), 0u);
    EXPECT_EQ(lastResult(), 0u);
    expectCipher(64, kSectors, false);
}

// What the progress query answers while a run converts, sampled as each chunk is written: the state
// and the share that the progress indicator shows (done of total encrypting, what is no longer to
// decrypt decrypting).
struct ProgressSample
{
    std::uint32_t state = 0;
    // Grows in both directions, so one monotonic check serves encryption and decryption.
    std::uint64_t converted = 0;
    std::uint64_t total = 0;
};

// Puts the fixture's disk into a driver context of its own and sends it the same progress request
// a client would. The disk is borrowed: the destructor empties the table before the context goes
// away.
class ProgressQuery
{
public:
    explicit ProgressQuery(ZxpFdeDisk& disk) : m_context(host())
    {
        m_context.disks[0] = &disk;
        m_context.diskCount = 1;
    }
    ~ProgressQuery()
    {
        m_context.disks[0] = nullptr;
        m_context.diskCount = 0;
    }
    ProgressSample ask()
    {
        // The request record is 1237 bytes: its size at offset 0 and the disk number at 10. The
        // answer comes back in the same record, with the state at 520, the done count at 524 and
        // the total at 532.
        std::vector<std::uint8_t> bytes(1237, 0);
        zxp::storeLe32(bytes.data(), 1237);
        zxp::storeLe16(bytes.data() + 8, 0xFFFF);
        zxp::storeLe32(bytes.data() + 10, m_context.disks[0].load()->diskNumber);
        RequestRecord record(bytes);
        EXPECT_EQ(HandleQueryProgress(m_context, ControlPeer{}, record), 0u);
        ProgressSample sample;
        sample.state = record.u32(520);
        const std::uint64_t done = record.u64(524);
        sample.total = record.u64(532);
        // While decrypting, the count is what remains, so it is turned round: 900 left of 1200
        // gives 300. The minimum keeps the unsigned subtraction from wrapping.
        sample.converted = sample.state == 2 ? sample.total - std::min(done, sample.total) : done;
        return sample;
    }

private:
    static DriverHost host()
    {
        DriverHost h;
        h.powerSupplyRoot.clear();
        return h;
    }
    CZXPFDE_Driver m_context;
};

TEST_F(Conversion, TheQueriedProgressMovesOneWayOverTheWholeRun)
{
    ProgressQuery query(p.disk);
    std::vector<ProgressSample> samples;
    // Samples are taken when a chunk write arrives, before the front includes that chunk, so the
    // first sample shows the starting point. The vector needs no lock because the test reads it
    // only after run() has waited for the thread.
    p.medium.failWhen([&](const IoRequest& r) {
        if (r.major == IrpMajor::Write && r.length > 512)
            samples.push_back(query.ask());
        return STATUS_SUCCESS;
    });
    // Each run: its samples keep one total, never go back, start below one chunk past the extent's
    // start and reach the total once the last chunk is in.
    const auto expectOneWay = [&](const char* what, std::uint32_t state, std::uint64_t total, std::uint64_t head) {
        SCOPED_TRACE(what);
        ASSERT_GE(samples.size(), 3u);
        std::uint64_t last = 0;
        for (const ProgressSample& s : samples) {
            EXPECT_EQ(s.state, state);
            EXPECT_EQ(s.total, total);
            EXPECT_GE(s.converted, last) << "the indicator went back";
            last = s.converted;
        }
        EXPECT_LE(samples.front().converted, head);
        EXPECT_GT(samples.back().converted, samples.front().converted);
        const ProgressSample after = query.ask();
        EXPECT_NE(after.state, state) << "the run is over";
        samples.clear();
    };
    p.disk.chunkMultiplier = 128;

    // Primaries and logical drives: one total over the whole run, each drive counted once.
    useBlock(mbrStatusBlock(kModeMbrPartitions, 0,
                            {{64, kSectors, 0, 0}, {100, 400, 0, 0x08}, {1000, 2000, 0, 0x04}, {3000, 500, 0, 0}},
                            {{10, 500, 63, 0x08}, {700, 300, 63, 0x08}}));
    ASSERT_EQ(run(0, 0, kModeMbrPartitions, false), 0u);
    // 400 + 500 + 300 = 1200. The extended partition's 2000 sectors are not added, as they would
    // count its drives twice.
    expectOneWay("MBR partitions, encrypting", 1, 1200, 0);
    std::uint8_t* b = p.disk.statusBlock.data();
    b[16 + 37 + 34] |= 0x08;
    b[252 + 10] |= 0x08;
    b[252 + 16 + 10] |= 0x08;
    ASSERT_EQ(run(1, 0, kModeMbrPartitions, false), 0u);
    expectOneWay("MBR partitions, decrypting", 2, 1200, 0);
    expectCipher(64, kSectors, false);

    // GPT partitions.
    useBlock(gptStatusBlock(kModeGptPartitions, 0, {{100, 700, 0, 0x02}, {1000, 900, 0, 0x02}}));
    ASSERT_EQ(run(0, 3, kModeGptPartitions, false), 0u);
    expectOneWay("GPT partitions, encrypting", 1, 1600, 0);
    p.disk.statusBlock[16 + 40] |= 0x02;
    p.disk.statusBlock[16 + 41 + 40] |= 0x02;
    ASSERT_EQ(run(1, 3, kModeGptPartitions, false), 0u);
    expectOneWay("GPT partitions, decrypting", 2, 1600, 0);
    expectCipher(64, kSectors, false);

    // The whole disk: the front counts from the disk's start, decryption from the ciphertext's top.
    useBlock(mbrStatusBlock(kModeMbrWholeDisk, 0, {{64, kSectors, 0, 0x08}}));
    ASSERT_EQ(run(0, kWhole, kModeMbrWholeDisk, false), 0u);
    // Here the count begins at sector 0 while the data begins at 64, so the first sample may
    // already be 64. Decryption below runs over 8192 - 64 = 8128 sectors and starts at 0.
    expectOneWay("MBR whole disk, encrypting", 1, kSectors, 64);
    ASSERT_EQ(run(1, kWhole, kModeMbrWholeDisk, false), 0u);
    expectOneWay("MBR whole disk, decrypting", 2, kSectors - 64, 0);
    expectCipher(64, kSectors, false);
    // The hook captures locals of this test, while the medium outlives them in the fixture.
    p.medium.failWhen({});
}

TEST_F(Conversion, RequestsThroughTheFilterStraddleTheMovingFront)
{
    // Small chunks make the front move 8128 / 64 = 127 times, and a request of up to 200 sectors
    // can then reach across several chunks.
    p.disk.chunkMultiplier = 64;
    useBlock(gptStatusBlock(kModeGptWholeDisk, 0, {{64, kSectors - 64, 0, 0x02}}));
    ZxpFdeFilterDevice filter(p.disk);
    // The plaintext a reader should see at any moment. It is updated after a write has completed,
    // and requests go out one at a time, so it is never ahead of the disk.
    std::vector<std::uint8_t> shadow = original;
    ASSERT_EQ(StartConversionThread(p.disk, 0, kWhole, kModeGptWholeDisk, false, false, false), 0u);
    std::mt19937 rng(7);
    int requests = 0;
    // Keeps going until the thread has ended, and for at least 50 requests in case the conversion
    // finishes early.
    while (p.disk.conversionThreadRunning.load() != 0 || requests < 50) {
        // The highest start is 7991 and the longest request 200 sectors, so the last sector
        // touched is 8190, inside the disk.
        const std::uint64_t first = 64 + rng() % (kSectors - 64 - 200);
        const std::uint32_t count = 1 + rng() % 200;
        if (rng() % 2 == 0) {
            std::vector<std::uint8_t> data(count * 512);
            for (auto& byte : data)
                byte = static_cast<std::uint8_t>(rng());
            ASSERT_EQ(transfer(filter, IrpMajor::Write, first, data), STATUS_SUCCESS);
            std::memcpy(shadow.data() + first * 512, data.data(), data.size());
        } else {
            std::vector<std::uint8_t> data(count * 512);
            ASSERT_EQ(transfer(filter, IrpMajor::Read, first, data), STATUS_SUCCESS);
            ASSERT_EQ(std::memcmp(data.data(), shadow.data() + first * 512, data.size()), 0) << "read at " << first;
        }
        ++requests;
    }
    WaitForConversionThread(p.disk);
    EXPECT_EQ(lastResult(), 0u);
    // The medium must now hold the ciphertext of the latest writes, not of the initial pattern.
    original = shadow;
    expectCipher(64, kSectors, true);
}

} // namespace
} // namespace zxp::fde
