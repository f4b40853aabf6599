#pragma once
// Key material lives in pages that are locked in RAM, left out of core dumps, not inherited by a
// forked child, and wiped before they are given back, so that neither swap, a crash dump nor a
// child process carries a key.
#include <cstddef>
#include <cstdint>
#include <span>

namespace zxp::zxpapi {

// Throws std::bad_alloc when no pages can be mapped. Locking is best effort: a process over its
// RLIMIT_MEMLOCK still gets the (wiped, non-dumpable) pages.
void* lockedAllocate(std::size_t size);
void lockedFree(void* p, std::size_t size) noexcept;

// Objects that hold key material (cipher key schedules, the opened key-file body) derive from this,
// so that `new` puts them into locked pages. A polymorphic derived class needs a virtual destructor
// for the sized delete to see the whole object.
struct LockedAllocation
{
    static void* operator new(std::size_t size) { return lockedAllocate(size); }
    static void operator delete(void* p, std::size_t size) noexcept { lockedFree(p, size); }
};

// A fixed-size byte buffer in locked pages, zero-filled at birth and wiped at release.
class LockedBuffer
{
public:
    LockedBuffer() = default;
    explicit LockedBuffer(std::size_t size);
    LockedBuffer(const void* data, std::size_t size);
    ~LockedBuffer() { release(); }

    LockedBuffer(const LockedBuffer&) = delete;
    LockedBuffer& operator=(const LockedBuffer&) = delete;
    LockedBuffer(LockedBuffer&& o) noexcept : m_data(o.m_data), m_size(o.m_size), m_capacity(o.m_capacity)
    {
        o.m_data = nullptr;
        o.m_size = o.m_capacity = 0;
    }
    LockedBuffer& operator=(LockedBuffer&& o) noexcept;

    std::uint8_t* data() noexcept { return m_data; }
    const std::uint8_t* data() const noexcept { return m_data; }
    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    std::span<std::uint8_t> span() noexcept { return {m_data, m_size}; }
    std::span<const std::uint8_t> span() const noexcept { return {m_data, m_size}; }

    // Keeps the first `size` bytes and wipes the rest; never grows.
    void shrink(std::size_t size) noexcept;

private:
    void release() noexcept;

    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

} // namespace zxp::zxpapi
