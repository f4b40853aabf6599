// Requests that the filter sends straight down while a conversion starts or moves over their
// sectors: they land before a chunk reads those sectors, and the map they were transformed by stays
// true for them. Each scenario also runs with the gate bypassed, to show the loss it prevents.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "devices/kernel/Sync.h"
#include "disk/driver/ConversionThreads.h"
#include "disk/driver/DirectIoGate.h"
#include "disk/driver/FilterDevice.h"
#include "disk/driver/tests/DiskFixture.h"
#include "formats/disk/ChunkInFlight.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;
using kernel::testing::MemoryDisk;
using kernel::testing::ServedRequest;

constexpr std::uint32_t kWhole = 0xFFFFFFFFu;

// Polls a condition that another thread makes true; generous, so a loaded machine only makes it slower.
bool eventually(const std::function<bool()>& condition)
{
    for (int i = 0; i < 120000; ++i) {
        if (condition())
            return true;
        sleepMilliseconds(1);
    }
    return condition();
}

// A lower device in front of a memory disk that holds one picked request at a gate: the request has
// been sent down and is on its way, but has not reached the medium until the test opens the gate.
class GatedDisk final : public DeviceObject
{
public:
    explicit GatedDisk(MemoryDisk& below) : m_below(below) {}
    ~GatedDisk() override { open(); }

    void holdNext(std::function<bool(const IoRequest&)> rule)
    {
        std::lock_guard guard(m_lock);
        m_rule = std::move(rule);
    }
    bool holding() const
    {
        std::lock_guard guard(m_lock);
        return m_held != nullptr;
    }
    void open()
    {
        IoRequest* held = nullptr;
        {
            std::lock_guard guard(m_lock);
            held = m_held;
            m_held = nullptr;
        }
        if (held != nullptr)
            IoCallDriver(m_below, *held);
    }

    // Every request lets other threads run before it reaches the medium, so that requests and chunks
    // interleave more finely than a memory disk would let them.
    void yieldBeforeEachRequest(int times) { m_yields = times; }

    NTSTATUS dispatch(IoRequest& request) override
    {
        for (int i = m_yields.load(); i > 0; --i)
            std::this_thread::yield();
        {
            std::lock_guard guard(m_lock);
            if (m_rule && m_rule(request)) {
                m_rule = nullptr;
                m_held = &request;
                IoMarkIrpPending(request);
                return STATUS_PENDING;
            }
        }
        return IoCallDriver(m_below, request);
    }

private:
    MemoryDisk& m_below;
    mutable std::mutex m_lock;
    std::function<bool(const IoRequest&)> m_rule;
    IoRequest* m_held = nullptr;
    std::atomic<int> m_yields{0};
};

// Lets the held request go on when a failed check leaves the scope early, so that nothing waits for it.
struct OpenAtExit
{
    GatedDisk& gated;
    ~OpenAtExit() { gated.open(); }
};

struct Transfer
{
    std::vector<std::uint8_t> data;
    Mdl mdl{};
    IoRequest request;
    std::promise<NTSTATUS> done;
    std::future<NTSTATUS> result = done.get_future();

    Transfer(IrpMajor major, std::uint64_t sector, std::vector<std::uint8_t> bytes) : data(std::move(bytes))
    {
        mdl = {data.data(), static_cast<std::uint32_t>(data.size())};
        request.major = major;
        request.byteOffset = sector * 512;
        request.length = static_cast<std::uint32_t>(data.size());
        request.mdl = &mdl;
        request.onComplete = [this](IoRequest& r) { done.set_value(r.status); };
    }
};

NTSTATUS transfer(DeviceObject& device, IrpMajor major, std::uint64_t sector, std::vector<std::uint8_t>& data)
{
    Transfer t(major, sector, std::move(data));
    device.dispatch(t.request);
    const NTSTATUS status = t.result.get();
    data = std::move(t.data);
    return status;
}

bool isRequest(const IoRequest& r, IrpMajor major, std::uint64_t sector, std::uint32_t sectors)
{
    return r.major == major && r.byteOffset == sector * 512 && r.length == sectors * 512;
}

// Index in the medium's log of the first request served at that place, or -1.
std::ptrdiff_t servedAt(const MemoryDisk& medium, IrpMajor major, std::uint64_t sector, std::uint32_t sectors)
{
    const std::vector<ServedRequest> log = medium.served();
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].major == major && log[i].byteOffset == sector * 512 && log[i].length == sectors * 512)
            return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

std::vector<std::uint8_t> randomSectors(std::mt19937& rng, std::size_t sectors)
{
    std::vector<std::uint8_t> data(sectors * 512);
    for (auto& byte : data)
        byte = static_cast<std::uint8_t>(rng());
    return data;
}

// A disk whose whole extent [64, sectors) converts in chunks, with its status block at sector 10, a
// filter over it and the gated device below it.
struct Rig
{
    explicit Rig(std::uint64_t sectors, std::uint32_t chunk) : p(sectors), gated(p.medium), model(pattern(sectors, 5))
    {
        p.disk.lowerDevice = &gated;
        p.disk.fixedSectorLayout = 1;
        p.disk.isProtected = 0;
        p.disk.chunkMultiplier = chunk;
        p.medium.medium() = model;
        const std::vector<std::uint8_t> block = gptStatusBlock(kModeGptWholeDisk, 0, {{64, sectors - 64, 0, 0x02}});
        p.useStatusBlock(block);
        std::memcpy(p.medium.medium().data() + 10 * 512, block.data(), 512);
        std::memcpy(model.data() + 10 * 512, block.data(), 512);
    }
    ~Rig()
    {
        gated.open();
        ReleaseConversionState(p.disk);
        p.disk.lowerDevice = &p.medium;
    }

    std::uint32_t start(std::uint32_t direction)
    {
        return StartConversionThread(p.disk, direction, kWhole, kModeGptWholeDisk, false, false, false);
    }
    std::uint32_t finish()
    {
        WaitForConversionThread(p.disk);
        return p.disk.conversion->lastResult.load();
    }
    // The filter's view of [first, first + count) is the model's, and the medium holds the model's
    // ciphertext there (or the model itself).
    void expectSectors(std::uint64_t first, std::uint64_t count, bool cipher)
    {
        std::vector<std::uint8_t> seen(count * 512);
        ASSERT_EQ(transfer(filter, IrpMajor::Read, first, seen), STATUS_SUCCESS);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t s = first + i;
            const std::uint8_t* want = model.data() + s * 512;
            ASSERT_EQ(std::memcmp(seen.data() + i * 512, want, 512), 0) << "sector " << s << " read back wrong";
            const std::vector<std::uint8_t> stored =
                cipher ? referenceUnit(want, s, true) : std::vector<std::uint8_t>(want, want + 512);
            ASSERT_EQ(std::memcmp(p.medium.medium().data() + s * 512, stored.data(), 512), 0)
                << "sector " << s << (cipher ? " not stored as ciphertext" : " not stored in the clear");
        }
    }

    ProtectedDisk p;
    GatedDisk gated;
    ZxpFdeFilterDevice filter{p.disk};
    std::vector<std::uint8_t> model;
};

TEST(DirectIoGate, ADrainWaitsOnlyForTicketsGivenBeforeItAndWindowsTurnOverlappingRequestsAway)
{
    ZxpFdeDirectIoGate gate;
    ZxpFdeDirectTicket early;
    ASSERT_TRUE(gate.enter(early, 100, 8));
    std::future<void> drained = std::async(std::launch::async, [&] { gate.drain(); });
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    ZxpFdeDirectTicket late;
    ASSERT_TRUE(gate.enter(late, 100, 8)) << "a drain does not close the direct path";
    early.leave();
    EXPECT_EQ(drained.wait_for(std::chrono::seconds(120)), std::future_status::ready)
        << "a ticket given after the drain began held it up";
    EXPECT_EQ(gate.ticketsOut(), 1u);

    // A window waits for the ticket over its sectors and turns new ones over them away meanwhile.
    std::promise<void> opened;
    std::promise<void> closeIt;
    std::future<void> windowDone = std::async(std::launch::async, [&] {
        const ZxpFdeConversionWindow window(&gate, 104, 16);
        opened.set_value();
        closeIt.get_future().wait();
    });
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    const struct
    {
        std::uint64_t first, count;
        bool admitted;
    } cases[] = {{96, 8, true}, {96, 9, false}, {119, 1, false}, {120, 4, true}, {0, 1000, false}};
    for (const auto& c : cases) {
        ZxpFdeDirectTicket t;
        EXPECT_EQ(gate.enter(t, c.first, c.count), c.admitted) << c.first << "+" << c.count;
    }
    std::future<void> isOpen = opened.get_future();
    EXPECT_EQ(isOpen.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    late.leave();
    isOpen.wait();
    closeIt.set_value();
    windowDone.wait();
    ZxpFdeDirectTicket after;
    EXPECT_TRUE(gate.enter(after, 104, 16)) << "a closed window leaves the direct path open";
}

// A write sent straight down before the thread started is still on its way when the thread begins.
TEST(DirectIoGate, AWriteOnItsWayWhenAThreadStartsLandsBeforeTheFirstChunkReadsIt)
{
    for (const bool bypass : {true, false}) {
        SCOPED_TRACE(bypass ? "gate bypassed" : "gate in place");
        Rig rig(1024, 64);
        std::mt19937 rng(11);
        std::vector<std::uint8_t> written = randomSectors(rng, 4);
        std::memcpy(rig.model.data() + 100 * 512, written.data(), written.size());
        std::optional<ScopedDirectIoGateBypass> off;
        if (bypass)
            off.emplace();

        rig.gated.holdNext([](const IoRequest& r) { return isRequest(r, IrpMajor::Write, 100, 4); });
        Transfer write(IrpMajor::Write, 100, written);
        std::future<NTSTATUS> sent = std::async(std::launch::async, [&] { return rig.filter.dispatch(write.request); });
        const OpenAtExit letGo{rig.gated};
        ASSERT_TRUE(eventually([&] { return rig.gated.holding(); }));
        ASSERT_EQ(rig.start(0), 0u);
        if (bypass) {
            // Nothing holds the thread: its first chunk is read, converted and written back first.
            ASSERT_TRUE(eventually([&] { return servedAt(rig.p.medium, IrpMajor::Write, 64, 64) >= 0; }));
        } else {
            ASSERT_TRUE(eventually([&] { return rig.p.disk.directIo.waiting() == 1; }));
            EXPECT_EQ(rig.p.disk.syncQueue->outstanding(), 0u) << "the thread queued a chunk before the write landed";
            EXPECT_EQ(servedAt(rig.p.medium, IrpMajor::Read, 64, 64), -1) << "the first chunk was read too early";
        }
        rig.gated.open();
        ASSERT_EQ(sent.get(), STATUS_SUCCESS);
        ASSERT_EQ(write.result.get(), STATUS_SUCCESS);
        ASSERT_EQ(rig.finish(), 0u);
        off.reset();

        std::vector<std::uint8_t> seen(written.size());
        ASSERT_EQ(transfer(rig.filter, IrpMajor::Read, 100, seen), STATUS_SUCCESS);
        if (bypass) {
            EXPECT_NE(seen, written) << "the write was expected to be lost or mis-transformed without the gate";
            EXPECT_EQ(std::memcmp(rig.p.medium.medium().data() + 100 * 512, written.data(), written.size()), 0)
                << "the write landed in the clear over converted sectors";
            continue;
        }
        EXPECT_EQ(seen, written);
        EXPECT_LT(servedAt(rig.p.medium, IrpMajor::Write, 100, 4), servedAt(rig.p.medium, IrpMajor::Read, 64, 64));
        rig.expectSectors(64, 1024 - 64, true);
    }
}

// During a decryption the sectors below the front are still ciphertext and go straight down; the
// front then moves down over them.
TEST(DirectIoGate, AWriteBelowAFallingFrontLandsBeforeTheChunkOverItIsRead)
{
    for (const bool bypass : {true, false}) {
        SCOPED_TRACE(bypass ? "gate bypassed" : "gate in place");
        Rig rig(1024, 64);
        ASSERT_EQ(rig.start(0), 0u);
        ASSERT_EQ(rig.finish(), 0u);
        rig.expectSectors(64, 1024 - 64, true);

        std::mt19937 rng(12);
        std::vector<std::uint8_t> written = randomSectors(rng, 4);
        std::memcpy(rig.model.data() + 1000 * 512, written.data(), written.size());
        std::optional<ScopedDirectIoGateBypass> off;
        if (bypass)
            off.emplace();

        // The first chunk, [960, 1024), waits in the paused queue while the write is sent.
        rig.p.disk.syncQueue->Pause();
        ASSERT_EQ(rig.start(1), 0u);
        ASSERT_TRUE(eventually([&] { return rig.p.disk.syncQueue->outstanding() == 1; }));
        rig.gated.holdNext([](const IoRequest& r) { return isRequest(r, IrpMajor::Write, 1000, 4); });
        Transfer write(IrpMajor::Write, 1000, written);
        std::future<NTSTATUS> sent = std::async(std::launch::async, [&] { return rig.filter.dispatch(write.request); });
        const OpenAtExit letGo{rig.gated};
        ASSERT_TRUE(eventually([&] { return rig.gated.holding(); })) << "the write below the front was queued";
        rig.p.disk.syncQueue->Resume();
        if (bypass) {
            ASSERT_TRUE(eventually([&] {
                const std::vector<ServedRequest> log = rig.p.medium.served();
                return std::count_if(log.begin(), log.end(), [](const ServedRequest& r) {
                           return r.major == IrpMajor::Write && r.byteOffset == 960 * 512 && r.length == 64 * 512;
                       }) == 2; // once encrypted, once decrypted
            }));
        } else {
            ASSERT_TRUE(eventually([&] { return rig.p.disk.directIo.waiting() == 1; }));
        }
        rig.gated.open();
        ASSERT_EQ(sent.get(), STATUS_SUCCESS);
        ASSERT_EQ(write.result.get(), STATUS_SUCCESS);
        ASSERT_EQ(rig.finish(), 0u);
        off.reset();

        std::vector<std::uint8_t> seen(written.size());
        ASSERT_EQ(transfer(rig.filter, IrpMajor::Read, 1000, seen), STATUS_SUCCESS);
        if (bypass) {
            EXPECT_NE(seen, written) << "the write was expected to be lost or mis-transformed without the gate";
            continue;
        }
        EXPECT_EQ(seen, written);
        rig.expectSectors(64, 1024 - 64, false);
    }
}

// An encryption was interrupted while its chunk [64, 128) was written: the first half reached the
// disk, and the status block still names the chunk in flight. The thread that starts next puts that
// half back while a request over it is sent: the request waits in the queue behind the settle, so a
// write lands and stays, never overwritten by the sectors put back, and a read sees them settled.
TEST(DirectIoGate, AQueuedRequestOverTheChunkLeftInFlightIsPerformedAfterItIsSettled)
{
    for (const IrpMajor major : {IrpMajor::Write, IrpMajor::Read}) {
        SCOPED_TRACE(major == IrpMajor::Write ? "write" : "read");
        Rig rig(1024, 64);
        std::vector<std::uint8_t> cipher(64 * 512);
        for (std::uint64_t i = 0; i < 64; ++i) {
            const std::vector<std::uint8_t> unit = referenceUnit(rig.model.data() + (64 + i) * 512, 64 + i, true);
            std::memcpy(cipher.data() + i * 512, unit.data(), 512);
        }
        std::memcpy(rig.p.medium.medium().data() + 64 * 512, cipher.data(), 32 * 512);
        std::uint8_t* b = rig.p.disk.statusBlock.data();
        b[inflight::kKind] = 1;
        b[inflight::kRegion] = 0;
        zxp::storeLe16(b + inflight::kMarker, inflight::kMarkerValue);
        zxp::storeLe64(b + inflight::kFirst, 64);
        zxp::storeLe32(b + inflight::kCount, 64);
        zxp::storeLe64(b + inflight::kCheck, disk::ChunkCheck(cipher.data(), cipher.size()));
        ASSERT_TRUE(ChunkInFlight(rig.p.disk));

        // The settle's write of the half it puts back is held on its way down.
        rig.gated.holdNext([](const IoRequest& r) { return isRequest(r, IrpMajor::Write, 64, 32); });
        const OpenAtExit letGo{rig.gated};
        ASSERT_EQ(rig.start(0), 0u);
        ASSERT_TRUE(eventually([&] { return rig.gated.holding(); }));

        std::mt19937 rng(13);
        std::vector<std::uint8_t> written = randomSectors(rng, 2);
        if (major == IrpMajor::Write)
            std::memcpy(rig.model.data() + 70 * 512, written.data(), written.size());
        Transfer request(major, 70, major == IrpMajor::Write ? written : std::vector<std::uint8_t>(2 * 512));
        std::future<NTSTATUS> sent =
            std::async(std::launch::async, [&] { return rig.filter.dispatch(request.request); });
        // Either the request was performed past the settle, or it waits behind the settle in the queue.
        ASSERT_TRUE(eventually([&] {
            return request.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
                   rig.p.disk.syncQueue->outstanding() == 2;
        }));
        rig.gated.open();
        ASSERT_EQ(sent.get(), STATUS_PENDING);
        ASSERT_EQ(request.result.get(), STATUS_SUCCESS);
        ASSERT_EQ(rig.finish(), 0u);
        EXPECT_FALSE(ChunkInFlight(rig.p.disk));

        EXPECT_LT(servedAt(rig.p.medium, IrpMajor::Write, 64, 32), servedAt(rig.p.medium, major, 70, 2))
            << "the request reached the disk before the settle put the half back";
        if (major == IrpMajor::Read) {
            EXPECT_EQ(std::memcmp(request.data.data(), rig.model.data() + 70 * 512, request.data.size()), 0)
                << "the queued read saw the half-settled chunk";
        } else {
            std::vector<std::uint8_t> seen(written.size());
            ASSERT_EQ(transfer(rig.filter, IrpMajor::Read, 70, seen), STATUS_SUCCESS);
            EXPECT_EQ(seen, written) << "the queued write was overwritten by the settle";
        }
        rig.expectSectors(64, 1024 - 64, true);
    }
}

// Writers and readers through the filter at random places while the disk is encrypted and then
// decrypted under them. Each thread owns every third 8-sector block, so the model of each sector is
// exact whatever the interleaving; the threads keep going while a conversion runs, with a bound.
TEST(DirectIoGate, ConcurrentRequestsDuringConversionsMatchTheModel)
{
    constexpr std::uint64_t kSectors = 2048;
    constexpr int kThreads = 3;
    constexpr int kMinimum = 40;
    constexpr int kMaximum = 4000;
    Rig rig(kSectors, 16);
    rig.gated.yieldBeforeEachRequest(20);
    constexpr std::uint64_t kBlocks = (kSectors - 64) / 8;

    for (const std::uint32_t direction : {0u, 1u}) {
        SCOPED_TRACE(direction == 0 ? "encrypting" : "decrypting");
        std::atomic<bool> converted{false};
        std::atomic<bool> failed{false};
        std::latch warm(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 rng(100 + t + 10 * direction);
                bool counted = false;
                for (int ops = 0; ops < kMaximum && !failed.load(); ++ops) {
                    if (ops == kMinimum / 2 && !counted) {
                        warm.count_down();
                        counted = true;
                    }
                    if (ops >= kMinimum && converted.load())
                        break;
                    const std::uint64_t block = (rng() % (kBlocks / kThreads)) * kThreads + t;
                    const std::uint64_t offset = rng() % 8;
                    const std::uint64_t count = 1 + rng() % (8 - offset);
                    const std::uint64_t first = 64 + block * 8 + offset;
                    std::uint8_t* modelAt = rig.model.data() + first * 512;
                    if (rng() % 3 != 0) {
                        std::vector<std::uint8_t> data = randomSectors(rng, count);
                        const std::vector<std::uint8_t> copy = data;
                        if (transfer(rig.filter, IrpMajor::Write, first, data) != STATUS_SUCCESS) {
                            failed = true;
                            ADD_FAILURE() << "write at " << first << " failed";
                        }
                        std::memcpy(modelAt, copy.data(), copy.size());
                    } else {
                        std::vector<std::uint8_t> data(count * 512);
                        if (transfer(rig.filter, IrpMajor::Read, first, data) != STATUS_SUCCESS ||
                            std::memcmp(data.data(), modelAt, data.size()) != 0) {
                            failed = true;
                            ADD_FAILURE() << "read at " << first << " (" << count << " sectors) differs";
                        }
                    }
                }
                if (!counted)
                    warm.count_down();
            });
        }
        warm.wait();
        const std::uint32_t started = rig.start(direction);
        EXPECT_EQ(started, 0u);
        if (started == 0) {
            EXPECT_EQ(rig.finish(), 0u);
        }
        converted = true;
        for (std::thread& thread : threads)
            thread.join();
        ASSERT_FALSE(failed.load());
        rig.expectSectors(64, kSectors - 64, direction == 0);
    }
}

} // namespace
} // namespace zxp::fde
