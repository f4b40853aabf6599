/*
 * Tests the encryption worker pool against a single-threaded reference. Helpers build a fixed key,
 * repeatable data and a sector-by-sector encryption; the tests compare the pool's output with that
 * and read its job and piece counters to see whether a run was split. Table-driven tests pin the
 * arithmetic for piece sizes, share counts and idle processors. Tests that expect a split set the
 * piece floor before they create the pool, because a measured floor depends on the machine.
 */
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "disk/driver/WorkerPool.h"

namespace zxp::fde {
namespace {

// Holds an expanded key for the length of a test and wipes it on destruction. The pool is handed
// its address, so each test declares it before the pool and it is destroyed after it.
struct KeyObject
{
    KeyObject()
    {
        std::uint8_t material[64];
        // The products run up to 63 * 7 + 1 = 442 and are cut to a byte, here 186. Because 7 is
        // odd no value repeats, so the two 32-byte halves differ as well.
        for (int i = 0; i < 64; ++i)
            material[i] = static_cast<std::uint8_t>(i * 7 + 1);
        disk::ZxpFdeKeyObjectSetKey(&object, material);
    }
    ~KeyObject() { disk::ZxpFdeKeyObjectWipe(&object); }
    disk::ZxpFdeKeyObject object{};
};

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on every run and a
// mismatch can be reproduced.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(rng());
    return v;
}

// The reference: every sector is transformed alone, numbered by its place on the disk. With a byte
// offset of 512 * 77 the first sector is unit 77 and the one at buffer position 1024 is unit 79.
// The input length must be a multiple of 512, or the last call would read past the vector.
std::vector<std::uint8_t> sectorBySector(const disk::ZxpFdeKeyObject& key, const std::vector<std::uint8_t>& in,
                                         std::uint64_t byteOffset)
{
    std::vector<std::uint8_t> out(in.size());
    for (std::size_t at = 0; at < in.size(); at += 512)
        disk::XtsAesSectorTransform(disk::kXtsEncrypt, byteOffset / 512 + at / 512, 512, in.data() + at,
                                    out.data() + at, &key);
    return out;
}

TEST(WorkerPool, PiecesAreOneShareOfTheRunRoundedUpTo2048Bytes)
{
    struct Case
    {
        std::uint32_t bytes;
        std::uint32_t processors;
        std::uint32_t piece;
    };
    // 6144 bytes on 2 processors are 3072 each, rounded up to 4096; 4608 on 3 are 1536 each,
    // rounded up to 2048. 65536 on 8 gives 8192, which is already a multiple.
    const Case cases[] = {
        {4096, 8, 2048}, {4096, 1, 4096}, {6144, 2, 4096}, {65536, 8, 8192}, {1u << 20, 64, 16384}, {4608, 3, 2048},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EncryptionWorkerPool::pieceSize(c.bytes, c.processors), c.piece) << c.bytes << "/" << c.processors;
}

TEST(WorkerPool, EncryptsLikeTheSectorCipherWhateverTheSplit)
{
    KeyObject key;
    for (std::uint32_t processors : {1u, 3u, 8u}) {
        EncryptionWorkerPool pool;
        pool.setMinPooledPiece(EncryptionWorkerPool::kMinPooledPiece); // split even on a fast machine
        ASSERT_EQ(pool.CreateWorkerPool(processors), 0);
        for (std::uint32_t bytes : {512u, 3584u, 4096u, 65536u + 512u, 131072u + 512u, 3 * 65536u + 2048u, 1u << 20}) {
            const auto plain = pattern(bytes, bytes);
            // A start sector far from zero exposes a piece that numbers its sectors from its own
            // start instead of from the disk offset.
            const std::uint64_t offset = 512ull * 1000003;
            std::vector<std::uint8_t> out(bytes);
            ASSERT_EQ(pool.ParallelEncrypt(&key.object, plain.data(), out.data(), bytes, offset),
                      kernel::STATUS_SUCCESS);
            EXPECT_EQ(out, sectorBySector(key.object, plain, offset)) << bytes << " on " << processors;
            // In place, as the write path uses it for its bounce buffer.
            std::vector<std::uint8_t> inPlace = plain;
            ASSERT_EQ(pool.ParallelEncrypt(&key.object, inPlace.data(), inPlace.data(), bytes, offset),
                      kernel::STATUS_SUCCESS);
            EXPECT_EQ(inPlace, out);
        }
    }
}

// Waking a thread costs about as much as encrypting 64 KiB: a run is shared only when every piece
// carries at least that much and a second thread is free to take one.
TEST(WorkerPool, RunsAreSharedOnlyWherePiecesPayForTheWakeUp)
{
    struct Case
    {
        std::uint32_t bytes;
        std::uint32_t free;
        std::uint32_t share;
    };
    // 131071 bytes hold just one full 64 KiB piece and stay whole, while 131072 hold two. 1 MiB
    // would fill sixteen, but 8 free processors limit it to 8. With none free the share is still
    // 1, the caller itself, and 64 MiB with 200 free ends at 64.
    const Case cases[] = {
        {4096, 8, 1},     {65536, 8, 1},    {131071, 8, 1},   {131072, 8, 2},       {1u << 20, 8, 8},
        {1u << 20, 1, 1}, {1u << 20, 0, 1}, {1u << 20, 3, 3}, {64u << 20, 200, 64},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EncryptionWorkerPool::shareCount(c.bytes, c.free), c.share) << c.bytes << "/" << c.free;
}

// A transform with AES instructions gets through more in one hand-over than a whole 1 MiB write
// needs: such runs stay in the caller. A slow transform keeps the 64 KiB floor.
TEST(WorkerPool, ThePieceFloorFollowsTheTransformSpeed)
{
    struct Case
    {
        std::uint64_t bytes;
        std::uint64_t nanoseconds;
        std::uint32_t floor;
    };
    // The floor is what the measured rate carries in 60 µs, rounded up to 2048 bytes and kept
    // within the two limits. 131072 bytes in 100,000 ns make about 78,643 in 60 µs, so 39 * 2048 =
    // 79,872. In 1,000,000 ns they make only about 7,864, which is raised to 65,536.
    const Case cases[] = {
        {128 * 1024, 10'000, 786'432},                          // 13 GB/s: 60 µs carry 768 KiB
        {128 * 1024, 1'000'000, 64 * 1024},                     // 131 MB/s: the floor
        {128 * 1024, 100'000, 79'872},                          // 1.3 GB/s: rounded up to the granule
        {128 * 1024, 0, EncryptionWorkerPool::kMaxPooledPiece}, // too fast to time
        {~0ull, 1, EncryptionWorkerPool::kMaxPooledPiece},      // no overflow
    };
    for (const Case& c : cases)
        EXPECT_EQ(EncryptionWorkerPool::minPieceForRate(c.bytes, c.nanoseconds), c.floor) << c.nanoseconds;
    // 1 MiB holds one whole piece of 786,432 bytes. 4 MiB holds 5.33, rounded down to 5 so that no
    // share falls below the floor.
    EXPECT_EQ(EncryptionWorkerPool::shareCount(1u << 20, 8, 786'432), 1u);
    EXPECT_EQ(EncryptionWorkerPool::shareCount(4u << 20, 8, 786'432), 5u);

    EncryptionWorkerPool pool;
    ASSERT_EQ(pool.CreateWorkerPool(2), 0);
    // The floor measured at creation varies with the processor, so only its limits can be checked.
    EXPECT_GE(pool.minPooledPiece(), EncryptionWorkerPool::kMinPooledPiece);
    EXPECT_LE(pool.minPooledPiece(), EncryptionWorkerPool::kMaxPooledPiece);
}

TEST(WorkerPool, SmallRunsStayInTheCallerAndLargeOnesAreSplit)
{
    KeyObject key;
    EncryptionWorkerPool pool;
    // A fixed idle count keeps the real load of the test machine out of the result.
    pool.setIdleProcessorSource([] { return 64u; });
    pool.setMinPooledPiece(EncryptionWorkerPool::kMinPooledPiece);
    ASSERT_EQ(pool.CreateWorkerPool(8), 0);
    std::vector<std::uint8_t> data(1u << 20);
    ASSERT_EQ(pool.ParallelEncrypt(&key.object, data.data(), data.data(), 65536, 0), kernel::STATUS_SUCCESS);
    EXPECT_EQ(pool.statistics().jobs, 0u);
    ASSERT_EQ(pool.ParallelEncrypt(&key.object, data.data(), data.data(), 1u << 20, 0), kernel::STATUS_SUCCESS);
    EXPECT_EQ(pool.statistics().jobs, 1u);
    // 1 MiB would fill sixteen pieces of 64 KiB and 64 processors are reported idle, so the limit
    // of 8 comes from the size the pool was created with.
    EXPECT_EQ(pool.statistics().pieces, 8u);
}

// On a machine whose processors are all busy, a woken thread would wait for one: the caller works alone.
TEST(WorkerPool, ABusyMachineKeepsRunsInTheCaller)
{
    KeyObject key;
    EncryptionWorkerPool pool;
    pool.setIdleProcessorSource([] { return 0u; });
    pool.setMinPooledPiece(EncryptionWorkerPool::kMinPooledPiece);
    ASSERT_EQ(pool.CreateWorkerPool(8), 0);
    const auto plain = pattern(1u << 20, 5);
    std::vector<std::uint8_t> out(plain.size());
    ASSERT_EQ(pool.ParallelEncrypt(&key.object, plain.data(), out.data(), 1u << 20, 512), kernel::STATUS_SUCCESS);
    EXPECT_EQ(out, sectorBySector(key.object, plain, 512));
    EXPECT_EQ(pool.statistics().jobs, 0u);
    pool.setIdleProcessorSource([] { return 1u; }); // one idle processor: the caller and one thread
    ASSERT_EQ(pool.ParallelEncrypt(&key.object, plain.data(), out.data(), 1u << 20, 512), kernel::STATUS_SUCCESS);
    // The first run queued no job, so this count belongs to the second run alone.
    EXPECT_EQ(pool.statistics().pieces, 2u);
}

TEST(WorkerPool, IdleProcessorsAreTheIdleShareOfTheTicksBetweenTwoSamples)
{
    struct Case
    {
        const char* before;
        const char* after;
        std::uint32_t processors;
        std::uint32_t idle;
    };
    // In the first row user and system grow by 100 each, idle by 500 and iowait by 100: 8 * 600 /
    // 800 = 6. In the second all 800 ticks are user time, hence 0. An unreadable sample or equal
    // samples count every processor as idle, so a lack of data does not stop runs from being
    // shared.
    const Case cases[] = {
        // user nice system idle iowait ...: 800 ticks pass, 600 of them idle or waiting on 8 processors
        {"cpu  100 0 100 1000 0 0 0 0 0 0\ncpu0 1", "cpu  200 0 200 1500 100 0 0 0 0 0\n", 8, 6},
        {"cpu  100 0 100 1000 0", "cpu  900 0 100 1000 0", 8, 0},
        {"cpu  100 0 100 1000 0", "cpu  100 0 100 1000 0", 8, 8}, // no time passed: nothing known
        {"garbage", "cpu  1 0 0 2 0", 4, 4},
        {"cpu  100 0 100 1000", "cpu  100 0 100 1400", 4, 4}, // an old kernel's four fields
    };
    for (const Case& c : cases)
        EXPECT_EQ(kernel::idleProcessorsBetween(c.before, c.after, c.processors), c.idle) << c.before;
}

// A run started inside an inline scope stays in its thread, with the same bytes.
TEST(WorkerPool, InlineScopesKeepRunsInTheCaller)
{
    KeyObject key;
    EncryptionWorkerPool pool;
    pool.setIdleProcessorSource([] { return 64u; });
    pool.setMinPooledPiece(EncryptionWorkerPool::kMinPooledPiece);
    ASSERT_EQ(pool.CreateWorkerPool(4), 0);
    // Long enough for four 64 KiB pieces, so it is the scope and not the length that keeps the
    // first run whole.
    const auto plain = pattern(4 * 65536 + 1024, 9);
    const std::uint64_t offset = 512ull * 77;
    std::vector<std::uint8_t> out(plain.size());
    {
        // The scope is not passed to the pool; its lifetime alone marks the run. The closing brace
        // must therefore come before the second call, which is expected to be shared.
        EncryptionWorkerPool::InlineScope inlineRuns;
        ASSERT_EQ(pool.ParallelEncrypt(&key.object, plain.data(), out.data(), static_cast<std::uint32_t>(plain.size()),
                                       offset),
                  kernel::STATUS_SUCCESS);
    }
    EXPECT_EQ(out, sectorBySector(key.object, plain, offset));
    EXPECT_EQ(pool.statistics().jobs, 0u);
    ASSERT_EQ(
        pool.ParallelEncrypt(&key.object, plain.data(), out.data(), static_cast<std::uint32_t>(plain.size()), offset),
        kernel::STATUS_SUCCESS);
    EXPECT_EQ(pool.statistics().jobs, 1u);
}

TEST(WorkerPool, APoolThatCouldNotStartEncryptsInTheCaller)
{
    KeyObject key;
    EncryptionWorkerPool pool;
    {
        // A skip of 2 lets two thread starts succeed and fails the third, so creation has to give
        // up with threads already running. The block ends the fault before the pool is used.
        kernel::ScopedThreadStartFault fault(2);
        EXPECT_EQ(pool.CreateWorkerPool(4), 1);
    }
    EXPECT_FALSE(pool.started());
    const auto plain = pattern(8192, 3);
    std::vector<std::uint8_t> out(plain.size());
    ASSERT_EQ(pool.ParallelEncrypt(&key.object, plain.data(), out.data(), 8192, 512), kernel::STATUS_SUCCESS);
    EXPECT_EQ(out, sectorBySector(key.object, plain, 512));
    EXPECT_EQ(pool.statistics().jobs, 0u);
}

TEST(WorkerPool, ABrokenKeyObjectIsReportedNotHidden)
{
    KeyObject key;
    // Index 176 lies just behind eleven round keys of 16 bytes, so the keys stay intact and only
    // the marker is broken.
    key.object.dataEncrypt.bytes[176] = 0; // the schedule's round marker
    EncryptionWorkerPool pool;
    ASSERT_EQ(pool.CreateWorkerPool(4), 0);
    std::vector<std::uint8_t> data(16384);
    EXPECT_EQ(pool.ParallelEncrypt(&key.object, data.data(), data.data(), 16384, 0), kernel::STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pool.ParallelEncrypt(&key.object, data.data(), data.data(), 1024, 0), kernel::STATUS_UNSUCCESSFUL);
}

TEST(WorkerPool, ConcurrentSubmittersEachGetTheirOwnRunBack)
{
    KeyObject key;
    EncryptionWorkerPool pool;
    ASSERT_EQ(pool.CreateWorkerPool(4), 0);
    std::vector<std::thread> submitters;
    std::atomic<int> mismatches{0};
    for (unsigned t = 0; t < 4; ++t) {
        // t is captured by value; by reference, a thread could read the loop counter after it has
        // moved on.
        submitters.emplace_back([&, t] {
            for (unsigned i = 0; i < 10; ++i) {
                // Starts at 128 KiB, the smallest length that holds two 64 KiB pieces, and adds up
                // to 16 sectors. For t = 3 and i = 9, 39 % 17 = 5 gives 133,632 bytes.
                const std::uint32_t bytes = 131072 + 512 * ((t * 10 + i) % 17);
                const auto plain = pattern(bytes, t * 100 + i);
                std::vector<std::uint8_t> out(bytes);
                pool.ParallelEncrypt(&key.object, plain.data(), out.data(), bytes, 512ull * i);
                if (out != sectorBySector(key.object, plain, 512ull * i))
                    ++mismatches;
            }
        });
    }
    for (auto& s : submitters)
        s.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Destroyed only after the joins, when no submitter can still be inside a run.
    pool.DestroyWorkerPool();
    EXPECT_FALSE(pool.started());
}

} // namespace
} // namespace zxp::fde
