#pragma once
// The driver's own random numbers: an entropy pool fed from volatile system state, and a generator
// that hashes pool slices and encrypts the digests under a key taken from a second pool. No single
// random source of the system is trusted alone; the system's generators are only inputs.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "devices/kernel/Pool.h"

namespace zxp::fde {

class ZxpFdeEntropyPool
{
public:
    static constexpr std::size_t kMainPoolSize = 320;
    static constexpr std::size_t kKeyPoolSize = 32;
    static constexpr std::size_t kKeyScheduleSize = 384;
    static constexpr std::size_t kSampleSize = 192;
    // Output starts only after this many mixes.
    static constexpr std::uint64_t kMixesBeforeOutput = 256;
    // Pool tag of the hash objects, each made for one use.
    static constexpr std::uint32_t kHashObjectTag = kernel::poolTag("zxhs");

    struct Statistics
    {
        std::uint64_t mixes = 0;
        std::uint64_t outputBlocks = 0;
        std::uint64_t stirs = 0;
    };

    ZxpFdeEntropyPool() = default;
    ~ZxpFdeEntropyPool();
    ZxpFdeEntropyPool(const ZxpFdeEntropyPool&) = delete;
    ZxpFdeEntropyPool& operator=(const ZxpFdeEntropyPool&) = delete;

    // The key schedule buffer is taken at start-up; false when the pool has no memory for it.
    bool allocateKeySchedule();

    // Mixes a sample of volatile state and a snapshot of the system's counters. False when neither
    // could be mixed (no hash object).
    bool GatherEntropy();
    // False, with nothing mixed and the mix not counted, when no hash object can be made.
    bool MixIntoPool(const void* data, std::size_t length);
    bool StirPool();
    // Fills the buffer; false (the buffer then holds nothing usable) when the generator cannot work:
    // no key schedule buffer, or a hash object that could not be built.
    bool GenerateRandomBytes(void* buffer, std::size_t length);
    bool FillRandom(void* buffer, std::size_t length);

    Statistics statistics() const;
    // What the key schedule buffer holds between requests (all zero).
    std::span<const std::uint8_t> keyScheduleBuffer() const;

private:
    void addDigest(const std::uint8_t* digest);

    mutable std::mutex m_poolLock; // pool bytes, index and key pool
    std::uint8_t m_main[kMainPoolSize] = {};
    std::uint32_t m_index = 0;
    std::uint8_t m_key[kKeyPoolSize] = {};
    std::atomic<std::uint64_t> m_mixes{0};
    std::atomic<std::uint64_t> m_outputs{0};
    std::atomic<std::uint64_t> m_stirs{0};

    std::mutex m_generator; // one request at a time owns the key schedule and the output counter
    std::uint8_t* m_keySchedule = nullptr;
};

} // namespace zxp::fde
