/*
 * Hands out zeroed blocks that carry their size in a header just before the address the caller
 * gets, which lets poolFree wipe the whole block without being told its length. ScratchBuffer and
 * LookasideList save trips to the allocator by keeping blocks, one per thread and up to a set
 * depth per list. Deliberate failures are set up by ScopedPoolFault in one shared state, which
 * poolAllocate consults, as does ScratchBuffer when it reuses its block.
 */
#include "devices/kernel/Pool.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/SecureBuffer.h"

namespace zxp::kernel {
namespace {

// The header keeps the block's size for the wipe; its size keeps the block aligned like malloc's.
struct alignas(std::max_align_t) BlockHeader
{
    std::size_t size;
    std::uint32_t tag;
};

std::atomic<PoolType> g_poolType{PoolType::NonPaged};

struct FaultState
{
    std::mutex lock;
    bool armed = false;
    std::uint32_t tag = 0;
    int skip = 0;
    int count = -1;
    int failures = 0;
};

FaultState& faults()
{
    static FaultState state;
    return state;
}

// Lets allocations skip the lock while no fault is set; armed is checked again under the lock, as
// the fault may have ended in between.
std::atomic<bool> g_faultArmed{false};

// The block a thread keeps for its ScratchBuffers, and whether one of them holds it now.
struct ThreadScratch
{
    std::uint8_t* block = nullptr;
    std::size_t size = 0;
    bool busy = false;
    ~ThreadScratch() { poolFree(block); }
};
thread_local ThreadScratch t_scratch;

// Only allocations with a matching tag use up the counters, skip before count. With skip 1 and
// count 2 the first match succeeds, the next two fail and later ones succeed; a count of -1 is
// never used up.
bool injectedFailure(std::uint32_t tag)
{
    if (!g_faultArmed.load(std::memory_order_acquire))
        return false;
    FaultState& f = faults();
    std::lock_guard guard(f.lock);
    if (!f.armed || (f.tag != 0 && f.tag != tag))
        return false;
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    if (f.count == 0)
        return false;
    if (f.count > 0)
        --f.count;
    ++f.failures;
    return true;
}

// Valid only for an address that poolAllocate returned.
BlockHeader* headerOf(const void* block)
{
    return reinterpret_cast<BlockHeader*>(const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(block)) -
                                          sizeof(BlockHeader));
}

} // namespace

void setDefaultPoolType(PoolType type)
{
    g_poolType = type;
}

PoolType defaultPoolType()
{
    return g_poolType;
}

void* poolAllocate(std::size_t size, std::uint32_t tag)
{
    // The size cap also keeps the sum with the header size from wrapping around.
    if (injectedFailure(tag) || size > (std::size_t{1} << 40))
        return nullptr;
    void* raw = std::calloc(1, sizeof(BlockHeader) + size);
    if (raw == nullptr)
        return nullptr;
    auto* header = new (raw) BlockHeader{size, tag};
    return reinterpret_cast<std::uint8_t*>(header) + sizeof(BlockHeader);
}

void poolFree(void* block) noexcept
{
    if (block == nullptr)
        return;
    BlockHeader* header = headerOf(block);
    secureWipe(block, header->size);
    std::free(header);
}

std::size_t poolBlockSize(const void* block) noexcept
{
    return block != nullptr ? headerOf(block)->size : 0;
}

ScratchBuffer::ScratchBuffer(std::size_t size, std::uint32_t tag) : m_size(size)
{
    ThreadScratch& kept = t_scratch;
    if (size > kKeptBytes || kept.busy) {
        m_data = static_cast<std::uint8_t*>(poolAllocate(size, tag));
        return;
    }
    if (kept.block != nullptr && kept.size >= size) {
        // Reuse calls no allocator, so the fault check is made here to let tests fail this path as
        // well.
        if (injectedFailure(tag))
            return;
    } else {
        // Grown to the largest size asked for, so that a thread's requests settle on one block.
        auto* grown = static_cast<std::uint8_t*>(poolAllocate(size, tag));
        if (grown == nullptr)
            return;
        // The old block goes only once the larger one exists, so a failed growth leaves the
        // thread's block usable.
        poolFree(kept.block);
        kept.block = grown;
        kept.size = size;
    }
    kept.busy = true;
    m_kept = true;
    m_data = kept.block;
}

ScratchBuffer::~ScratchBuffer()
{
    if (!m_kept) {
        poolFree(m_data);
        return;
    }
    // Wiping the bytes this user asked for is enough to keep the whole block zeroed for the next
    // one, as the rest was not handed out. The buffer must end on the thread that made it, because
    // busy is cleared in the current thread's record.
    secureWipe(m_data, m_size);
    t_scratch.busy = false;
}

LookasideList::LookasideList(std::size_t entrySize, std::uint32_t tag, std::size_t depth)
    : m_entrySize(entrySize), m_tag(tag), m_depth(depth)
{}

LookasideList::~LookasideList()
{
    for (void* entry : m_free)
        poolFree(entry);
}

void* LookasideList::allocate()
{
    {
        std::lock_guard guard(m_lock);
        if (!m_free.empty()) {
            void* entry = m_free.back();
            m_free.pop_back();
            // A reused entry still holds its last user's bytes, unlike a fresh pool block.
            std::memset(entry, 0, m_entrySize);
            return entry;
        }
    }
    return poolAllocate(m_entrySize, m_tag);
}

void LookasideList::free(void* entry) noexcept
{
    if (entry == nullptr)
        return;
    {
        std::lock_guard guard(m_lock);
        if (m_free.size() < m_depth) {
            try {
                m_free.push_back(entry);
                return;
            } catch (...) {
                // no room to keep it: give it back below
            }
        }
    }
    // Reached when the list is full or could not grow, with the lock already released.
    poolFree(entry);
}

ScopedPoolFault::ScopedPoolFault(std::uint32_t tag, int skip, int count)
{
    FaultState& f = faults();
    std::lock_guard guard(f.lock);
    f.armed = true;
    f.tag = tag;
    f.skip = skip;
    f.count = count;
    f.failures = 0;
    g_faultArmed = true;
}

ScopedPoolFault::~ScopedPoolFault()
{
    FaultState& f = faults();
    std::lock_guard guard(f.lock);
    f.armed = false;
    g_faultArmed = false;
}

int ScopedPoolFault::failures() const
{
    FaultState& f = faults();
    std::lock_guard guard(f.lock);
    return f.failures;
}

} // namespace zxp::kernel
