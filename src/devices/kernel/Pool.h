#pragma once
// The host's stand-in for the kernel pools: every allocation is zeroed when handed out and wiped
// in full when freed, whatever it held, so that key material, user blocks and metadata sectors
// never outlive their buffers. Allocation can fail (as a pool can), and tests make it fail on
// purpose to reach the paths that handle it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace zxp::kernel {

// Four characters read as a little-endian word, as pool tags are shown.
constexpr std::uint32_t poolTag(const char (&text)[5])
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])) << 24);
}

enum class PoolType
{
    NonPaged,
    NonPagedNx,
};

// The pool type chosen at start-up for all non-paged allocations; only recorded here.
void setDefaultPoolType(PoolType type);
PoolType defaultPoolType();

// Zeroed memory aligned for any scalar, or null.
void* poolAllocate(std::size_t size, std::uint32_t tag);
// Wipes the whole block and releases it; null is ignored.
void poolFree(void* block) noexcept;
// The size that was asked for when the block was allocated.
std::size_t poolBlockSize(const void* block) noexcept;

// One owned pool block.
class PoolBuffer
{
public:
    PoolBuffer() = default;
    PoolBuffer(std::size_t size, std::uint32_t tag)
        : m_data(static_cast<std::uint8_t*>(poolAllocate(size, tag))), m_size(m_data != nullptr ? size : 0)
    {}
    ~PoolBuffer() { poolFree(m_data); }
    PoolBuffer(const PoolBuffer&) = delete;
    PoolBuffer& operator=(const PoolBuffer&) = delete;
    PoolBuffer(PoolBuffer&& o) noexcept : m_data(std::exchange(o.m_data, nullptr)), m_size(std::exchange(o.m_size, 0))
    {}
    PoolBuffer& operator=(PoolBuffer&& o) noexcept
    {
        if (this != &o) {
            poolFree(m_data);
            m_data = std::exchange(o.m_data, nullptr);
            m_size = std::exchange(o.m_size, 0);
        }
        return *this;
    }

    explicit operator bool() const { return m_data != nullptr; }
    std::uint8_t* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    void reset() { *this = PoolBuffer(); }

private:
    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
};

// A buffer for one piece of work at a time in this thread, such as the bounce of one write: blocks
// up to kKeptBytes stay with the thread between uses, so that a request on a hot path costs no
// allocation, no page faults and no release. Larger ones, and one asked for while the thread's is in
// use, are pool blocks of their own. Handed out zeroed and wiped when it goes, like a pool block;
// it fails as an allocation with its tag would.
class ScratchBuffer
{
public:
    static constexpr std::size_t kKeptBytes = std::size_t{1} << 20;

    ScratchBuffer(std::size_t size, std::uint32_t tag);
    ~ScratchBuffer();
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    explicit operator bool() const { return m_data != nullptr; }
    std::uint8_t* data() const { return m_data; }

private:
    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    bool m_kept = false;
};

// Fixed-size entries kept for reuse up to a depth; beyond it, freed entries go back to the pool.
// Entries come back zeroed whether they are new or reused.
class LookasideList
{
public:
    LookasideList(std::size_t entrySize, std::uint32_t tag, std::size_t depth = 256);
    ~LookasideList();
    LookasideList(const LookasideList&) = delete;
    LookasideList& operator=(const LookasideList&) = delete;

    void* allocate();
    void free(void* entry) noexcept;
    std::size_t entrySize() const { return m_entrySize; }

private:
    std::size_t m_entrySize;
    std::uint32_t m_tag;
    std::size_t m_depth;
    std::mutex m_lock;
    std::vector<void*> m_free;
};

// Makes allocations fail while it lives: those with `tag` (0: any tag), after `skip` allocations
// that match have succeeded, for `count` matching allocations (-1: all of them). One at a time.
class ScopedPoolFault
{
public:
    explicit ScopedPoolFault(std::uint32_t tag, int skip = 0, int count = -1);
    ~ScopedPoolFault();
    ScopedPoolFault(const ScopedPoolFault&) = delete;
    ScopedPoolFault& operator=(const ScopedPoolFault&) = delete;
    // Allocations that were refused so far.
    int failures() const;
};

} // namespace zxp::kernel
