/*
 * Runs the queue that performs a disk's reads, writes and conversion chunks against a memory
 * medium, and checks order, data, failures and shutdown. A fake disk passes the queue's requests
 * on to the medium and notes each transform and each front it is told of, while callers and chunks
 * carry the status and the event that report completion. The tests freeze the worker by holding
 * the medium or pausing the queue, add items behind it, let it go and then compare the records.
 * The queue keeps pointers into these objects, so each must stay alive and in place until its item
 * has completed.
 */
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices/devicelink/testing/ServiceProcess.h"
#include "devices/kernel/testing/MemoryDisk.h"
#include "disk/driver/SyncQueue.h"

namespace zxp::fde {
namespace {

using namespace kernel;
using devicelink::testing::eventually;
using kernel::testing::MemoryDisk;

// Sector data on the medium is the caller's data XORed with a byte of its unit number: enough to
// tell ciphertext from plaintext and to undo it.
void transform(const std::uint8_t* in, std::uint8_t* out, std::uint32_t bytes, std::uint64_t byteOffset)
{
    // The XOR byte changes at each 512-byte boundary and undoes itself when applied twice. Sector
    // 3 uses 0xA5 ^ 3 = 0xA6, so 0x42 becomes 0xE4 and a second pass gives 0x42 again. Each byte
    // is read before it is written, so in and out may be the same buffer.
    for (std::uint32_t i = 0; i < bytes; ++i)
        out[i] = static_cast<std::uint8_t>(in[i] ^ (0xA5 ^ ((byteOffset + i) / 512)));
}

// A disk over a memory medium that records what the queue asked of it.
class FakeDisk final : public ZxpFdeSyncQueueDisk
{
public:
    explicit FakeDisk(std::uint64_t sectors) : medium(sectors) {}

    std::uint32_t bytesPerSector() const override { return 512; }
    bool removableMedia() const override { return false; }
    NTSTATUS ForwardAndWait(IoRequest& request) override { return IoCallDriverAndWait(medium, request); }
    NTSTATUS DecryptAfterRead(std::uint8_t* data, std::uint32_t bytes, std::uint64_t offset, bool force) override
    {
        note("decrypt", offset, force);
        transform(data, data, bytes, offset);
        return STATUS_SUCCESS;
    }
    // The result goes to a separate target and the source is left alone, which lets a test check
    // that a caller's buffer survives its own write.
    NTSTATUS EncryptForWrite(const std::uint8_t* source, std::uint8_t* target, std::uint32_t bytes,
                             std::uint64_t offset, bool force) override
    {
        note("encrypt", offset, force);
        transform(source, target, bytes, offset);
        return STATUS_SUCCESS;
    }
    NTSTATUS ReadSectors(std::uint64_t sector, std::uint32_t count, std::uint8_t* buffer, std::uint32_t) override
    {
        return sectors(IrpMajor::Read, sector, count, buffer);
    }
    NTSTATUS WriteSectors(std::uint64_t sector, std::uint32_t count, const std::uint8_t* buffer, std::uint32_t) override
    {
        // One request type serves both directions and its buffer pointer is not const, hence the
        // cast.
        return sectors(IrpMajor::Write, sector, count, const_cast<std::uint8_t*>(buffer));
    }
    void SetRegionCurrentSector(std::uint32_t region, std::uint64_t sector) override
    {
        std::lock_guard guard(lock);
        current.emplace_back(region, sector);
    }
    void SetRegionLastWritten(std::uint32_t region, std::uint64_t sector, bool) override
    {
        std::lock_guard guard(lock);
        // Fronts are kept in the order they are reported, so a test sees a missing, early or
        // repeated move and not just the final position.
        fronts.emplace_back(region, sector);
    }
    bool ConversionReadAhead() const override { return readAhead; }

    // Reads the queue made of the medium at this sector.
    std::size_t readsAt(std::uint64_t sector) const
    {
        std::size_t n = 0;
        // Only reads that begin exactly at this sector count; one that starts lower and runs
        // across it does not.
        for (const auto& s : medium.served())
            n += s.major == IrpMajor::Read && s.byteOffset == sector * 512 ? 1 : 0;
        return n;
    }

    std::vector<std::string> transforms()
    {
        // The copy is taken under the lock because the worker may still be adding notes.
        std::lock_guard guard(lock);
        return notes;
    }

    MemoryDisk medium;
    // Off unless a test turns it on before queuing, because an extra read after a forward chunk
    // would upset the tests that compare the exact list of requests served.
    bool readAhead = false;
    // Guards notes, current and fronts, which are filled from the queue's calls. The tests read
    // the last two directly, once the chunk has completed or the queue is gone.
    std::mutex lock;
    std::vector<std::string> notes;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> current;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> fronts;

private:
    void note(const char* what, std::uint64_t offset, bool force)
    {
        std::lock_guard guard(lock);
        // Gives the sector and marks a forced transform with "!", so a forced encryption at byte
        // 4096 reads "encrypt@8!".
        notes.push_back(std::string(what) + "@" + std::to_string(offset / 512) + (force ? "!" : ""));
    }
    NTSTATUS sectors(IrpMajor major, std::uint64_t sector, std::uint32_t count, std::uint8_t* buffer)
    {
        // Goes straight to the medium without a transform or a note, so data read or written this
        // way is exactly what the medium holds.
        IoRequest request;
        request.major = major;
        request.byteOffset = sector * 512;
        request.length = count * 512;
        request.userBuffer = buffer;
        return IoCallDriverAndWait(medium, request);
    }
};

// A caller's read or write as it reaches the queue, with its completion.
struct Caller
{
    // The request points into this object's data and its completion captures this, so a Caller
    // must not be moved or copied once built.
    Caller(IrpMajor major, std::uint64_t sector, std::uint32_t sectors, std::uint8_t fill = 0)
        : data(sectors * 512, fill)
    {
        request.major = major;
        request.byteOffset = sector * 512;
        request.length = sectors * 512;
        request.userBuffer = data.data();
        request.onComplete = [this](IoRequest& r) {
            // The status is stored before the event is set, so whoever wakes from the wait sees
            // the final value.
            status = r.status;
            done.set();
        };
    }
    // The limit turns a lost completion into a failed test instead of one that hangs.
    bool wait() { return done.waitFor(60000); }

    std::vector<std::uint8_t> data;
    IoRequest request;
    NTSTATUS status = STATUS_PENDING;
    // A notification event stays set after a wait, so it can be waited for and then still be
    // checked with isSet.
    KernelEvent done{EventType::Notification};
};

// The queue writes the status through a pointer and sets the event, so a chunk has to outlive its
// item, just as a Caller does.
struct Chunk
{
    bool wait() { return done.waitFor(60000); }
    KernelEvent done{EventType::Notification};
    NTSTATUS status = STATUS_PENDING;
};

std::unique_ptr<ZxpFdeSyncQueue> makeQueue()
{
    std::unique_ptr<ZxpFdeSyncQueue> queue;
    // The non-fatal check is needed because a fatal one can only be used in a function returning
    // void.
    EXPECT_EQ(ZxpFdeSyncQueue::CreateSyncQueue(queue), STATUS_SUCCESS);
    return queue;
}

TEST(SyncQueue, RequestsAndChunksArePerformedOneAtATimeInArrivalOrder)
{
    FakeDisk disk(64);
    auto queue = makeQueue();
    // Held before anything is queued, so the first read is certain to stop at the device.
    disk.medium.hold();
    Caller first(IrpMajor::Read, 1, 1);
    ASSERT_EQ(queue->QueueIoRequest(disk, first.request), STATUS_PENDING);
    EXPECT_TRUE(first.request.pending);
    // Makes sure the worker has taken the first read; otherwise the items below might be queued
    // before it had started.
    ASSERT_TRUE(disk.medium.waitUntilHeld(1));
    // Everything below arrives while the first read is still down at the device.
    Chunk chunk;
    // The numbers are first sector, sector count and region: sectors 8 to 11 of region 2.
    ASSERT_EQ(queue->QueueConversionItem(disk, syncItemType_Encrypt, chunk.done, 8, 4, 2, &chunk.status),
              STATUS_PENDING);
    Caller write(IrpMajor::Write, 20, 2, 0x11);
    ASSERT_EQ(queue->QueueIoRequest(disk, write.request), STATUS_PENDING);
    Caller last(IrpMajor::Read, 30, 1);
    ASSERT_EQ(queue->QueueIoRequest(disk, last.request), STATUS_PENDING);
    EXPECT_EQ(disk.medium.served().size(), 0u);
    disk.medium.release();
    ASSERT_TRUE(first.wait() && chunk.wait() && write.wait() && last.wait());

    std::vector<std::pair<IrpMajor, std::uint64_t>> order;
    for (const auto& s : disk.medium.served())
        order.emplace_back(s.major, s.byteOffset / 512);
    // Four items make five device requests, because a chunk reads its sectors and writes them back
    // before the next item gets its turn.
    const std::vector<std::pair<IrpMajor, std::uint64_t>> expected = {
        {IrpMajor::Read, 1}, {IrpMajor::Read, 8}, {IrpMajor::Write, 8}, {IrpMajor::Write, 20}, {IrpMajor::Read, 30}};
    EXPECT_EQ(order, expected);
    // Only the chunk is forced. A read is decrypted after the device has served it, a write
    // encrypted before it goes down.
    EXPECT_EQ(disk.transforms(), (std::vector<std::string>{"decrypt@1", "encrypt@8!", "encrypt@20", "decrypt@30"}));
    // An item is counted out just after its completion.
    EXPECT_TRUE(eventually([&] { return queue->outstanding() == 0; }));
}

TEST(SyncQueue, AWriteGoesDownEncryptedAndTheCallersDataStaysAsItWas)
{
    FakeDisk disk(16);
    auto queue = makeQueue();
    Caller write(IrpMajor::Write, 3, 2, 0x42);
    ASSERT_EQ(queue->QueueIoRequest(disk, write.request), STATUS_PENDING);
    ASSERT_TRUE(write.wait());
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    // Encrypting in place would show up here as changed bytes in the caller's buffer.
    EXPECT_EQ(write.data, std::vector<std::uint8_t>(1024, 0x42));
    std::vector<std::uint8_t> expected(1024);
    std::vector<std::uint8_t> plain(1024, 0x42);
    transform(plain.data(), expected.data(), 1024, 3 * 512);
    // Sectors 3 and 4 are bytes 1536 to 2559 of the medium. They are compared directly, since a
    // queue that transformed nothing would still pass the read back below.
    EXPECT_EQ(std::vector<std::uint8_t>(disk.medium.medium().begin() + 3 * 512, disk.medium.medium().begin() + 5 * 512),
              expected);

    Caller read(IrpMajor::Read, 3, 2);
    ASSERT_EQ(queue->QueueIoRequest(disk, read.request), STATUS_PENDING);
    ASSERT_TRUE(read.wait());
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.data, plain);
}

TEST(SyncQueue, FailuresBelowOrWithoutMemoryNeverHandOnWrongData)
{
    struct Case
    {
        const char* name;
        IrpMajor major;
        std::uint32_t poolFaultTag; // 0: none
        int mappingFaultSkip;       // -1: none
        bool lowerFails;
        NTSTATUS expected;
        std::size_t lowerRequests;
    };
    // A mapping skip of 0 fails the write's first mapping, before the device is asked. A skip of 1
    // lets one mapping succeed, so the read reaches the device once and fails afterwards.
    const Case cases[] = {
        {"write without bounce buffer", IrpMajor::Write, poolTag("zxpb"), -1, false, STATUS_INSUFFICIENT_RESOURCES, 0},
        {"write without its caller's data", IrpMajor::Write, 0, 0, false, STATUS_INSUFFICIENT_RESOURCES, 0},
        {"read failing below", IrpMajor::Read, 0, -1, true, STATUS_IO_DEVICE_ERROR, 1},
        {"read that cannot be mapped", IrpMajor::Read, 0, 1, false, STATUS_INSUFFICIENT_RESOURCES, 1},
    };
    for (const Case& c : cases) {
        FakeDisk disk(16);
        std::fill(disk.medium.medium().begin(), disk.medium.medium().end(), 0x77);
        if (c.lowerFails)
            disk.medium.failWhen([](const IoRequest&) { return STATUS_IO_DEVICE_ERROR; });
        auto queue = makeQueue();
        // Declared ahead of the caller whose request points to it, so it is destroyed later.
        Mdl mdl;
        Caller caller(c.major, 2, 1, 0x33);
        mdl.address = caller.data.data();
        mdl.length = 512;
        caller.request.mdl = &mdl;
        {
            // The faults must last until the caller has completed, because the worker allocates
            // and maps on its own thread after the queuing call has returned. Leaving the block
            // lifts them before the next case.
            std::unique_ptr<ScopedPoolFault> poolFault;
            std::unique_ptr<ScopedMappingFault> mappingFault;
            if (c.poolFaultTag != 0)
                poolFault = std::make_unique<ScopedPoolFault>(c.poolFaultTag);
            if (c.mappingFaultSkip >= 0)
                mappingFault = std::make_unique<ScopedMappingFault>(c.mappingFaultSkip);
            ASSERT_EQ(queue->QueueIoRequest(disk, caller.request), STATUS_PENDING) << c.name;
            ASSERT_TRUE(caller.wait()) << c.name;
        }
        EXPECT_EQ(caller.status, c.expected) << c.name;
        EXPECT_EQ(caller.request.information, 0u) << c.name;
        EXPECT_EQ(disk.medium.served().size(), c.lowerRequests) << c.name;
        // Even the read that reached the device must not be decrypted, as its data either never
        // arrived or could not be mapped.
        EXPECT_TRUE(disk.transforms().empty()) << c.name;
        // A failed write must leave the medium as it was, neither partly written nor holding plain
        // data.
        EXPECT_EQ(disk.medium.medium(), std::vector<std::uint8_t>(16 * 512, 0x77)) << c.name;
        // The caller must get its request back with its own mdl, whatever buffer was used on the
        // way down.
        EXPECT_EQ(caller.request.mdl, &mdl) << c.name;
    }
}

TEST(SyncQueue, ChunksMoveTheFrontOnlyAfterTheirWrite)
{
    struct Case
    {
        const char* name;
        ZxpFdeSyncItemType kind;
        // Flush can stand for "none" because a chunk only sends reads and writes.
        IrpMajor failing; // Flush: nothing fails
        std::uint32_t poolFaultTag;
        NTSTATUS expected;
        std::vector<std::pair<std::uint32_t, std::uint64_t>> fronts;
        bool written;
    };
    // The chunk covers sectors 10 to 13 of region 3. Encryption moves the front up to the end, 10
    // + 4 = 14, while decryption moves it down to the start, 10. A failed chunk reports no front
    // at all, since its sectors were not converted.
    const Case cases[] = {
        {"encrypt", syncItemType_Encrypt, IrpMajor::Flush, 0, STATUS_SUCCESS, {{3, 14}}, true},
        {"decrypt", syncItemType_Decrypt, IrpMajor::Flush, 0, STATUS_SUCCESS, {{3, 10}}, true},
        {"read fails", syncItemType_Encrypt, IrpMajor::Read, 0, STATUS_IO_DEVICE_ERROR, {}, false},
        {"write fails", syncItemType_Encrypt, IrpMajor::Write, 0, STATUS_IO_DEVICE_ERROR, {}, false},
        {"no chunk buffer",
         syncItemType_Decrypt,
         IrpMajor::Flush,
         poolTag("zxpe"),
         STATUS_INSUFFICIENT_RESOURCES,
         {},
         false},
    };
    for (const Case& c : cases) {
        FakeDisk disk(32);
        // A changing pattern, so that data landing at the wrong byte within a sector shows up in
        // the comparison.
        for (std::size_t i = 0; i < disk.medium.medium().size(); ++i)
            disk.medium.medium()[i] = static_cast<std::uint8_t>(i * 13);
        const std::vector<std::uint8_t> before = disk.medium.medium();
        if (c.failing != IrpMajor::Flush)
            disk.medium.failWhen([major = c.failing](const IoRequest& r) {
                return r.major == major ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
            });
        auto queue = makeQueue();
        Chunk chunk;
        {
            std::unique_ptr<ScopedPoolFault> poolFault;
            if (c.poolFaultTag != 0)
                poolFault = std::make_unique<ScopedPoolFault>(c.poolFaultTag);
            ASSERT_EQ(queue->QueueConversionItem(disk, c.kind, chunk.done, 10, 4, 3, &chunk.status), STATUS_PENDING);
            ASSERT_TRUE(chunk.wait()) << c.name;
        }
        EXPECT_EQ(chunk.status, c.expected) << c.name;
        EXPECT_EQ(disk.fronts, c.fronts) << c.name;
        const bool changed = disk.medium.medium() != before;
        EXPECT_EQ(changed, c.written) << c.name;
        if (c.written) {
            std::vector<std::uint8_t> expected(before.begin() + 10 * 512, before.begin() + 14 * 512);
            // One expectation fits both directions, because the fake's encryption and decryption
            // are the same XOR.
            transform(expected.data(), expected.data(), 4 * 512, 10 * 512);
            EXPECT_EQ(std::vector<std::uint8_t>(disk.medium.medium().begin() + 10 * 512,
                                                disk.medium.medium().begin() + 14 * 512),
                      expected)
                << c.name;
            // The current sector is the chunk's start in both directions, unlike the front, which
            // depends on the direction.
            EXPECT_EQ(disk.current, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{3, 10}})) << c.name;
        }
    }
}

// After a forward chunk the worker reads and encrypts the next one while it waits. The very next
// chunk item uses it; a write over those sectors that comes first, or the start of a new conversion
// thread (writes may have gone past the queue before it), makes the queue read them again, so no
// write is lost under stale data. A write elsewhere leaves what was read ahead in use.
TEST(SyncQueue, AChunkReadAheadIsUsedOnlyWhileNoWriteCameOverIt)
{
    struct Case
    {
        const char* name;
        std::uint64_t writtenSector; // 0: none
        bool newThread;
        std::size_t readsOfTheSecondChunk;
    };
    // The chunk read ahead covers sectors 12 to 15. A write to 13 falls inside and forces a second
    // read, one to 20 does not, and a new conversion thread forces it without any write.
    const Case cases[] = {
        {"write over the chunk read ahead", 13, false, 2},
        {"write elsewhere", 20, false, 1},
        {"a new conversion thread", 0, true, 2},
    };
    for (const Case& c : cases) {
        FakeDisk disk(32);
        disk.readAhead = true;
        for (std::size_t i = 0; i < disk.medium.medium().size(); ++i)
            disk.medium.medium()[i] = static_cast<std::uint8_t>(i * 7);
        const std::vector<std::uint8_t> before = disk.medium.medium();
        auto queue = makeQueue();
        Chunk first;
        ASSERT_EQ(queue->QueueConversionItem(disk, syncItemType_Encrypt, first.done, 8, 4, 1, &first.status),
                  STATUS_PENDING);
        ASSERT_TRUE(first.wait());
        ASSERT_EQ(first.status, STATUS_SUCCESS);
        // The read ahead must have taken place before the write is queued, or there would be
        // nothing stale to discard and the case would prove nothing.
        ASSERT_TRUE(eventually([&] { return disk.readsAt(12) == 1; })) << c.name;
        std::vector<std::uint8_t> expected = before;
        // Both chunks, sectors 8 to 15, end up transformed once; a write then adjusts its own
        // sector below.
        transform(before.data() + 8 * 512, expected.data() + 8 * 512, 8 * 512, 8 * 512);
        if (c.writtenSector != 0) {
            Caller write(IrpMajor::Write, c.writtenSector, 1, 0x3C);
            ASSERT_EQ(queue->QueueIoRequest(disk, write.request), STATUS_PENDING);
            ASSERT_TRUE(write.wait());
            // The written sector went out transformed; inside the chunk it is converted once more.
            std::vector<std::uint8_t> written(512, 0x3C);
            // For sector 13 the byte is 0xA5 ^ 13 = 0xA8: 0x3C goes out as 0x94, and the chunk
            // turns it back into 0x3C. A chunk written from the old read ahead would leave the
            // former contents there instead.
            transform(written.data(), expected.data() + c.writtenSector * 512, 512, c.writtenSector * 512);
            if (c.writtenSector >= 12 && c.writtenSector < 16)
                transform(expected.data() + c.writtenSector * 512, expected.data() + c.writtenSector * 512, 512,
                          c.writtenSector * 512);
        }
        if (c.newThread)
            queue->ForgetReadAhead();
        Chunk second;
        ASSERT_EQ(queue->QueueConversionItem(disk, syncItemType_Encrypt, second.done, 12, 4, 1, &second.status),
                  STATUS_PENDING);
        // The waiting thread takes part in the chunk's transform.
        queue->WaitForConversionItem(second.done);
        EXPECT_EQ(second.status, STATUS_SUCCESS) << c.name;
        // Ends the queue before the records are read, because the second chunk can start a read
        // ahead of its own.
        queue.reset();

        EXPECT_EQ(disk.readsAt(12), c.readsOfTheSecondChunk) << c.name;
        EXPECT_EQ(disk.medium.medium(), expected) << c.name;
        // Reading ahead reports no front; each move belongs to a chunk that was queued and
        // written.
        EXPECT_EQ(disk.fronts, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{1, 12}, {1, 16}})) << c.name;
    }
}

TEST(SyncQueue, DecryptionAndDisksThatDoNotAskAreNeverReadAhead)
{
    struct Case
    {
        const char* name;
        bool readAhead;
        ZxpFdeSyncItemType kind;
    };
    const Case cases[] = {{"encryption, not asked", false, syncItemType_Encrypt},
                          {"decryption", true, syncItemType_Decrypt}};
    for (const Case& c : cases) {
        FakeDisk disk(32);
        disk.readAhead = c.readAhead;
        auto queue = makeQueue();
        Chunk chunk;
        ASSERT_EQ(queue->QueueConversionItem(disk, c.kind, chunk.done, 8, 4, 1, &chunk.status), STATUS_PENDING);
        queue->WaitForConversionItem(chunk.done);
        EXPECT_EQ(chunk.status, STATUS_SUCCESS) << c.name;
        // An unwanted read ahead can't be waited for, so it is given some time to appear before
        // the requests are counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queue.reset();
        std::size_t reads = 0;
        for (const auto& s : disk.medium.served())
            reads += s.major == IrpMajor::Read ? 1 : 0;
        EXPECT_EQ(reads, 1u) << c.name;
    }
}

TEST(SyncQueue, APausedQueueHoldsItsItemsUntilResumed)
{
    FakeDisk disk(16);
    auto queue = makeQueue();
    queue->Pause();
    Caller read(IrpMajor::Read, 4, 1);
    ASSERT_EQ(queue->QueueIoRequest(disk, read.request), STATUS_PENDING);
    // A second item queued behind it shows the worker has had every chance to go ahead.
    Chunk marker;
    ASSERT_EQ(queue->QueueConversionItem(disk, syncItemType_Encrypt, marker.done, 0, 1, 0, &marker.status),
              STATUS_PENDING);
    EXPECT_FALSE(read.done.waitFor(50));
    EXPECT_TRUE(disk.medium.served().empty());
    // Items count from the moment they are accepted, even while the queue is paused.
    EXPECT_EQ(queue->outstanding(), 2u);
    queue->Resume();
    ASSERT_TRUE(read.wait() && marker.wait());
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    // One request for the read and two for the chunk, which reads and writes its sector.
    EXPECT_EQ(disk.medium.served().size(), 3u);
}

TEST(SyncQueue, DestroyingPerformsWhatWasQueuedAndRefusesNewItems)
{
    FakeDisk disk(16);
    auto queue = makeQueue();
    disk.medium.hold();
    queue->Pause();
    // Held by pointer so that a growing vector never moves a Caller whose address the queue
    // already has.
    std::vector<std::unique_ptr<Caller>> callers;
    for (std::uint64_t sector : {1, 2, 3}) {
        callers.push_back(std::make_unique<Caller>(IrpMajor::Read, sector, 1));
        ASSERT_EQ(queue->QueueIoRequest(disk, callers.back()->request), STATUS_PENDING);
    }
    ZxpFdeSyncQueue* raw = queue.get();
    // Runs on another thread because it can't return while the medium is held, and the refusals
    // below have to be tested during that time.
    auto destroyed = std::async(std::launch::async, [raw] { raw->DestroySyncQueue(); });
    // Queuing before the queue has begun to close would still be accepted, so the late items wait
    // for this.
    ASSERT_TRUE(eventually([raw] { return raw->closing(); }));
    Caller late(IrpMajor::Read, 9, 1);
    EXPECT_EQ(raw->QueueIoRequest(disk, late.request), STATUS_DEVICE_NOT_READY);
    // A refused request is not marked pending: no completion will follow and it stays with its
    // caller.
    EXPECT_FALSE(late.request.pending);
    Chunk lateChunk;
    EXPECT_EQ(raw->QueueConversionItem(disk, syncItemType_Decrypt, lateChunk.done, 0, 1, 0, &lateChunk.status),
              STATUS_DEVICE_NOT_READY);
    // The destroyer resumed the paused queue; the worker is now held by the device.
    ASSERT_TRUE(disk.medium.waitUntilHeld(1));
    disk.medium.release();
    destroyed.get();
    for (auto& caller : callers) {
        // Checked without waiting, since destruction may return only after the accepted items have
        // completed.
        ASSERT_TRUE(caller->done.isSet());
        EXPECT_EQ(caller->status, STATUS_SUCCESS);
    }
    EXPECT_EQ(disk.medium.served().size(), 3u);
}

TEST(SyncQueue, ItemsThatCannotBeHadAreRefusedWithoutBeingCounted)
{
    FakeDisk disk(16);
    auto queue = makeQueue();
    Caller read(IrpMajor::Read, 1, 1);
    Chunk chunk;
    {
        // Fails the allocation of the queue item itself, so the refusal comes back from the call
        // and not through a completion.
        ScopedPoolFault fault(poolTag("sdsa"));
        EXPECT_EQ(queue->QueueIoRequest(disk, read.request), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(queue->QueueConversionItem(disk, syncItemType_Encrypt, chunk.done, 0, 1, 0, &chunk.status),
                  STATUS_INSUFFICIENT_RESOURCES);
    }
    EXPECT_FALSE(read.request.pending);
    EXPECT_EQ(queue->outstanding(), 0u);
    // The same request can be queued again, so the refusal has left nothing behind in it.
    ASSERT_EQ(queue->QueueIoRequest(disk, read.request), STATUS_PENDING);
    ASSERT_TRUE(read.wait());
}

TEST(SyncQueue, DrainWaitsForEveryAcceptedItem)
{
    FakeDisk disk(16);
    auto queue = makeQueue();
    disk.medium.hold();
    Caller a(IrpMajor::Read, 1, 1), b(IrpMajor::Write, 2, 1, 5);
    ASSERT_EQ(queue->QueueIoRequest(disk, a.request), STATUS_PENDING);
    ASSERT_EQ(queue->QueueIoRequest(disk, b.request), STATUS_PENDING);
    ASSERT_TRUE(disk.medium.waitUntilHeld(1));
    // Drain blocks this thread, so the medium has to be released from another one.
    std::thread releaser([&] { disk.medium.release(); });
    queue->Drain();
    releaser.join();
    EXPECT_TRUE(a.done.isSet());
    EXPECT_TRUE(b.done.isSet());
    // Needs no polling here, as Drain itself waits for the count to reach zero.
    EXPECT_EQ(queue->outstanding(), 0u);
}

} // namespace
} // namespace zxp::fde
