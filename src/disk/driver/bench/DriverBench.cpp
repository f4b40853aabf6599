// Throughput of the write encryption through the worker pool against the same work in the caller,
// and the cost of one request through a disk's synchronisation queue.
#include <vector>

#include <benchmark/benchmark.h>

#include "devices/kernel/testing/MemoryDisk.h"
#include "disk/driver/Entropy.h"
#include "disk/driver/SyncQueue.h"
#include "disk/driver/WorkerPool.h"

namespace {

using namespace zxp;

struct Key
{
    // Fills bytes 3 to 66, so the key is the same on every run and no two of its bytes are equal.
    // The member initializer of object has already zeroed it when this body sets the key.
    Key()
    {
        std::uint8_t material[64];
        for (int i = 0; i < 64; ++i)
            material[i] = static_cast<std::uint8_t>(i + 3);
        disk::ZxpFdeKeyObjectSetKey(&object, material);
    }
    disk::ZxpFdeKeyObject object{};
};

// Both variants make the same call. Without CreateWorkerPool the pool stays unstarted and encrypts
// in this thread, which gives the baseline. The key is declared before the pool so that it
// outlives it.
void ParallelEncrypt(benchmark::State& state)
{
    Key key;
    fde::EncryptionWorkerPool pool;
    const bool threads = state.range(1) != 0;
    if (threads)
        pool.CreateWorkerPool(kernel::activeProcessorCount());
    const auto bytes = static_cast<std::uint32_t>(state.range(0));
    std::vector<std::uint8_t> data(bytes, 0x5A);
    // Source and destination are the same buffer, so each pass encrypts the previous pass's
    // output, always as sectors from 0 on.
    for (auto _ : state)
        benchmark::DoNotOptimize(pool.ParallelEncrypt(&key.object, data.data(), data.data(), bytes, 0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
    state.SetLabel(threads ? "pool" : "caller");
}
// Wall-clock time is needed here: the CPU time of this thread would leave out what the pool's
// threads do and flatter the pool.
BENCHMARK(ParallelEncrypt)->ArgsProduct({{4096, 65536, 1 << 20}, {0, 1}})->UseRealTime();

// A disk whose transforms cost at most a copy, so that the figure shows the queue and not the
// cipher.
class PlainDisk final : public fde::ZxpFdeSyncQueueDisk
{
public:
    // 2048 sectors of 512 bytes make 1 MiB, well above the largest request below, 65536 bytes or
    // 128 sectors.
    PlainDisk() : medium(2048) {}
    std::uint32_t bytesPerSector() const override { return 512; }
    bool removableMedia() const override { return false; }
    kernel::NTSTATUS ForwardAndWait(kernel::IoRequest& request) override
    {
        return kernel::IoCallDriverAndWait(medium, request);
    }
    kernel::NTSTATUS DecryptAfterRead(std::uint8_t*, std::uint32_t, std::uint64_t, bool) override { return 0; }
    kernel::NTSTATUS EncryptForWrite(const std::uint8_t* s, std::uint8_t* t, std::uint32_t n, std::uint64_t,
                                     bool) override
    {
        std::copy(s, s + n, t);
        return 0;
    }
    kernel::NTSTATUS ReadSectors(std::uint64_t, std::uint32_t, std::uint8_t*, std::uint32_t) override { return 0; }
    kernel::NTSTATUS WriteSectors(std::uint64_t, std::uint32_t, const std::uint8_t*, std::uint32_t) override
    {
        return 0;
    }
    void SetRegionCurrentSector(std::uint32_t, std::uint64_t) override {}
    void SetRegionLastWritten(std::uint32_t, std::uint64_t, bool) override {}
    kernel::testing::MemoryDisk medium;
};

void SyncQueueRoundTrip(benchmark::State& state)
{
    PlainDisk disk;
    std::unique_ptr<fde::ZxpFdeSyncQueue> queue;
    fde::ZxpFdeSyncQueue::CreateSyncQueue(queue);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
    // A synchronization event resets itself when a wait succeeds, so each iteration waits for its
    // own completion.
    kernel::KernelEvent done(kernel::EventType::Synchronization);
    for (auto _ : state) {
        kernel::IoRequest request;
        request.major = kernel::IrpMajor::Write;
        request.length = static_cast<std::uint32_t>(data.size());
        request.userBuffer = data.data();
        request.onComplete = [&done](kernel::IoRequest&) { done.set(); };
        queue->QueueIoRequest(disk, request);
        // The request is a local of this iteration and must outlive its processing, hence the
        // wait. It also keeps one request in flight at a time.
        done.wait();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(SyncQueueRoundTrip)->Arg(4096)->Arg(65536)->UseRealTime();

void RandomBytes(benchmark::State& state)
{
    fde::ZxpFdeEntropyPool pool;
    pool.allocateKeySchedule();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(state.range(0)));
    pool.GenerateRandomBytes(out.data(), out.size()); // past the start-up gate
    for (auto _ : state)
        benchmark::DoNotOptimize(pool.GenerateRandomBytes(out.data(), out.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// The second size is 16 times the first, which separates the fixed cost of a call from the cost
// per byte.
BENCHMARK(RandomBytes)->Arg(32)->Arg(512);

} // namespace
