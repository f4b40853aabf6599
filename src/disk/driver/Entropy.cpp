/*
 * Volatile system state is hashed into a main pool and a smaller key pool, and random bytes are
 * produced from both. GatherEntropy feeds MixIntoPool, whose digests addDigest adds to the two
 * pools; GenerateRandomBytes hashes slices of the main pool with a counter and encrypts the
 * digests under a key copied from the key pool. The key schedule buffer must be allocated first,
 * or a request for output fails. One lock guards the pools and is held briefly, while a second
 * covers a whole request from key expansion to wiping; the second is taken first.
 */
#include "disk/driver/Entropy.h"

#include <cstring>
#include <ctime>
#include <new>

#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <x86intrin.h>

#include "devices/kernel/Pool.h"
#include "devices/kernel/Sync.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Cipher.h"
#include "formats/disk/Hash.h"
#include "platform/SecureBuffer.h"

namespace zxp::fde {
namespace {

constexpr std::uint32_t kHashTag = ZxpFdeEntropyPool::kHashObjectTag;
constexpr std::uint32_t kScheduleTag = kernel::poolTag("zxks");

// A SHA-256 object in pool memory for one use, as the driver makes them: it may not be had.
class PoolSha256
{
public:
    // A failed allocation leaves the pointer null, so callers must test the object before they use
    // `->`.
    PoolSha256()
    {
        void* memory = kernel::poolAllocate(sizeof(disk::Sha256Hash), kHashTag);
        if (memory != nullptr)
            m_hash = new (memory) disk::Sha256Hash();
    }
    ~PoolSha256()
    {
        // Placement new needs the destructor called by hand before the memory goes back to the
        // pool.
        if (m_hash != nullptr) {
            m_hash->~Sha256Hash();
            kernel::poolFree(m_hash);
        }
    }
    PoolSha256(const PoolSha256&) = delete;
    PoolSha256& operator=(const PoolSha256&) = delete;

    explicit operator bool() const { return m_hash != nullptr; }
    disk::Sha256Hash* operator->() const { return m_hash; }

private:
    disk::Sha256Hash* m_hash = nullptr;
};

// Appends fields to a fixed sample; what does not fit is dropped.
class Sample
{
public:
    explicit Sample(std::uint8_t* bytes, std::size_t size) : m_bytes(bytes), m_size(size) {}
    template <typename T> void add(const T& value)
    {
        // Compares with the space left, so a full sample copies zero bytes and `m_used` never
        // passes `m_size`.
        const std::size_t n = sizeof(T) <= m_size - m_used ? sizeof(T) : m_size - m_used;
        std::memcpy(m_bytes + m_used, &value, n);
        m_used += n;
    }
    std::size_t used() const { return m_used; }

private:
    std::uint8_t* m_bytes;
    std::size_t m_size;
    std::size_t m_used = 0;
};

timespec clockNow(clockid_t clock)
{
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return ts;
}

// The counters and times the system keeps moving, in place of the kernel's shared data page.
struct SystemSnapshot
{
    timespec clocks[6];
    rusage self;
    rusage thread;
    long uptime;
    unsigned long loads[3];
    unsigned long freeRam;
    unsigned long bufferRam;
    unsigned long freeSwap;
    unsigned short procs;
};

} // namespace

ZxpFdeEntropyPool::~ZxpFdeEntropyPool()
{
    kernel::poolFree(m_keySchedule);
    secureWipe(m_main, sizeof(m_main));
    secureWipe(m_key, sizeof(m_key));
}

bool ZxpFdeEntropyPool::allocateKeySchedule()
{
    // A repeated call keeps the buffer it already has and succeeds.
    if (m_keySchedule == nullptr)
        m_keySchedule = static_cast<std::uint8_t*>(kernel::poolAllocate(kKeyScheduleSize, kScheduleTag));
    return m_keySchedule != nullptr;
}

void ZxpFdeEntropyPool::addDigest(const std::uint8_t* digest)
{
    std::lock_guard guard(m_poolLock);
    for (std::size_t i = 0; i < disk::Sha256Hash::kDigestSize; ++i) {
        // Bytes are added modulo 256 rather than stored, so earlier input still counts. The index
        // carries over between calls: with 32-byte digests and 320 pool bytes, ten mixes go round
        // the pool once.
        m_main[m_index] = static_cast<std::uint8_t>(m_main[m_index] + digest[i]);
        if (++m_index == kMainPoolSize)
            m_index = 0;
        // The key pool is as long as a digest, so each mix changes it from its first byte to its
        // last.
        m_key[i] = static_cast<std::uint8_t>(m_key[i] + digest[i]);
    }
}

bool ZxpFdeEntropyPool::MixIntoPool(const void* data, std::size_t length)
{
    PoolSha256 hash;
    // Tested before the counter moves, so a mix that could not be made does not bring the output
    // threshold nearer.
    if (!hash)
        return false;
    const std::uint64_t counter = m_mixes.fetch_add(1);
    std::uint8_t block[16];
    zxp::storeLe64(block, counter);
    // The second half only has to differ between mixes of the same data.
    zxp::storeLe64(block + 8, kernel::queryPerformanceCounter());
    std::uint8_t digest[disk::Sha256Hash::kDigestSize];
    hash->Update(data, length);
    hash->Update(block, sizeof(block));
    hash->Final(digest);
    // The hashing is done without the pool lock; only the addition takes it.
    addDigest(digest);
    secureWipe(digest, sizeof(digest));
    secureWipe(block, sizeof(block));
    return true;
}

bool ZxpFdeEntropyPool::StirPool()
{
    PoolSha256 hash;
    if (!hash)
        return false;
    std::uint8_t digest[disk::Sha256Hash::kDigestSize];
    {
        // Ten rounds under one lock. Each hashes the whole pool, including slices that earlier
        // rounds have changed, and adds the digest to the next slice, so no mix can slip in
        // halfway.
        std::lock_guard guard(m_poolLock);
        for (std::size_t slice = 0; slice < kMainPoolSize; slice += sizeof(digest)) {
            hash->CalculateDigest(digest, m_main, kMainPoolSize);
            for (std::size_t i = 0; i < sizeof(digest); ++i)
                m_main[slice + i] = static_cast<std::uint8_t>(m_main[slice + i] + digest[i]);
        }
    }
    m_stirs.fetch_add(1);
    secureWipe(digest, sizeof(digest));
    return true;
}

bool ZxpFdeEntropyPool::GatherEntropy()
{
    std::uint8_t bytes[kSampleSize];
    Sample sample(bytes, sizeof(bytes));
    sample.add(clockNow(CLOCK_REALTIME));
    sample.add(clockNow(CLOCK_MONOTONIC));
    sample.add(clockNow(CLOCK_BOOTTIME));
    sample.add(::getpid());
    sample.add(kernel::currentThreadId());
    sample.add(kernel::currentProcessorNumber());
    sample.add(kernel::queryPerformanceCounter());
    sample.add(__rdtsc());
    // The address is mixed, not the contents; it varies where the system randomises the layout.
    sample.add(&sample); // where this stack lies
    sample.add(clockNow(CLOCK_THREAD_CPUTIME_ID));
    sample.add(clockNow(CLOCK_PROCESS_CPUTIME_ID));
    // GRND_NONBLOCK keeps this from waiting for the system's generator. On failure zeros go in,
    // and the sample rests on its other fields.
    std::uint8_t systemRandom[32] = {};
    if (::getrandom(systemRandom, sizeof(systemRandom), GRND_NONBLOCK) < 0)
        std::memset(systemRandom, 0, sizeof(systemRandom));
    sample.add(systemRandom);
    sample.add(__rdtsc());
    // Only the bytes written are hashed; the rest of the array is uninitialised.
    const bool sampleMixed = MixIntoPool(bytes, sample.used());
    secureWipe(bytes, sizeof(bytes));
    secureWipe(systemRandom, sizeof(systemRandom));

    SystemSnapshot snapshot{};
    const clockid_t clocks[6] = {CLOCK_REALTIME, CLOCK_MONOTONIC,          CLOCK_MONOTONIC_RAW,
                                 CLOCK_BOOTTIME, CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID};
    for (int i = 0; i < 6; ++i)
        snapshot.clocks[i] = clockNow(clocks[i]);
    ::getrusage(RUSAGE_SELF, &snapshot.self);
    ::getrusage(RUSAGE_THREAD, &snapshot.thread);
    struct sysinfo info
    {};
    // On failure these fields stay zero from the initialisation, and the clocks and usage figures
    // are still mixed.
    if (::sysinfo(&info) == 0) {
        snapshot.uptime = info.uptime;
        std::memcpy(snapshot.loads, info.loads, sizeof(snapshot.loads));
        snapshot.freeRam = info.freeram;
        snapshot.bufferRam = info.bufferram;
        snapshot.freeSwap = info.freeswap;
        snapshot.procs = info.procs;
    }
    const bool snapshotMixed = MixIntoPool(&snapshot, sizeof(snapshot));
    secureWipe(&snapshot, sizeof(snapshot));
    // One successful mix is enough, which lets the wait in GenerateRandomBytes go on.
    return sampleMixed || snapshotMixed;
}

bool ZxpFdeEntropyPool::GenerateRandomBytes(void* buffer, std::size_t length)
{
    // Tested before the pointer, so a null buffer with length zero succeeds.
    if (length == 0)
        return true;
    if (buffer == nullptr)
        return false;
    // No output before the pool has seen enough mixes; a pool that cannot mix never gets there.
    while (m_mixes.load() < kMixesBeforeOutput) {
        // A turn adds up to two mixes, so an empty pool needs at least 128 turns of a millisecond
        // or more. The generator lock is not yet held, so several waiting callers fill the pool
        // together.
        kernel::sleepMilliseconds(1);
        if (!GatherEntropy())
            return false;
    }

    // Held to the end, because the key schedule buffer is shared. The pool lock is taken inside
    // it, never the other way round.
    std::lock_guard generator(m_generator);
    if (m_keySchedule == nullptr)
        return false;
    auto* encrypt = reinterpret_cast<disk::AesKeySchedule*>(m_keySchedule);
    // The buffer holds two schedules of 192 bytes, the encryption one first.
    auto* decrypt = reinterpret_cast<disk::AesKeySchedule*>(m_keySchedule + sizeof(disk::AesKeySchedule));
    static_assert(2 * sizeof(disk::AesKeySchedule) == kKeyScheduleSize);
    std::uint8_t key[16];
    {
        // The first 16 of the 32 key pool bytes become the key. The lock must be released before
        // StirPool, which takes the same non-recursive mutex.
        std::lock_guard guard(m_poolLock);
        std::memcpy(key, m_key, sizeof(key));
    }
    disk::AesExpandEncryptKey(key, encrypt);
    disk::AesExpandDecryptKey(key, decrypt);
    secureWipe(key, sizeof(key));

    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint8_t digest[disk::Sha256Hash::kDigestSize] = {};
    std::uint8_t block[16] = {};
    std::uint8_t slice[32];
    bool ok = StirPool();
    std::size_t produced = 0;
    if (ok) {
        PoolSha256 hash;
        ok = static_cast<bool>(hash);
        std::size_t position = 0;
        while (ok && produced < length) {
            const std::size_t remaining = length - produced;
            // A request for 50 bytes takes 32 and then 18; the unused end of the last digest is
            // wiped, not kept.
            const std::size_t chunk = remaining < sizeof(digest) ? remaining : sizeof(digest);
            const std::uint64_t counter = m_outputs.fetch_add(1);
            // Runs before the pool lock is taken, since mixing takes it too.
            GatherEntropy();
            {
                std::lock_guard guard(m_poolLock);
                std::memcpy(slice, m_main + position, sizeof(slice));
            }
            // The counter runs on across requests, so two blocks differ in their hash input even
            // if their slices are equal.
            zxp::storeLe64(block, counter);
            zxp::storeLe64(block + 8, remaining);
            hash->Update(slice, sizeof(slice));
            hash->Update(block, sizeof(block));
            hash->Final(digest);
            // The digest's two 16-byte halves are encrypted in place, each as a separate block.
            disk::AesEncryptBlock(digest, digest, encrypt);
            disk::AesEncryptBlock(digest + 16, digest + 16, encrypt);
            std::memcpy(out + produced, digest, chunk);
            produced += chunk;
            position += sizeof(slice);
            // After ten slices, 320 bytes of output, the pool is stirred before its first slice is
            // used again. A 1000-byte request takes 32 blocks and stirs here after blocks 10, 20
            // and 30.
            if (position == kMainPoolSize) {
                ok = StirPool();
                position = 0;
            }
            GatherEntropy();
        }
    }
    // The closing stir changes the pool the output came from; its result does not affect the
    // answer.
    if (ok)
        StirPool();
    else
        secureWipe(out, produced); // a cut-off request must not look like random output
    secureWipe(digest, sizeof(digest));
    secureWipe(block, sizeof(block));
    secureWipe(slice, sizeof(slice));
    // Leaves the buffer zero between requests, as keyScheduleBuffer shows.
    secureWipe(m_keySchedule, kKeyScheduleSize);
    return ok;
}

bool ZxpFdeEntropyPool::FillRandom(void* buffer, std::size_t length)
{
    // The result can be ignored: GenerateRandomBytes gathers again and decides for itself whether
    // it can work.
    GatherEntropy();
    return GenerateRandomBytes(buffer, length);
}

ZxpFdeEntropyPool::Statistics ZxpFdeEntropyPool::statistics() const
{
    // Three separate loads, so the figures may come from slightly different moments.
    return Statistics{m_mixes.load(), m_outputs.load(), m_stirs.load()};
}

std::span<const std::uint8_t> ZxpFdeEntropyPool::keyScheduleBuffer() const
{
    if (m_keySchedule == nullptr)
        return {};
    return {m_keySchedule, kKeyScheduleSize};
}

} // namespace zxp::fde
