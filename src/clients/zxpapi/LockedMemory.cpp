/*
 * Maps private pages for secrets and wraps them in a move-only buffer. Allocating and freeing
 * round the size by the same rule, so a caller must give back the size it asked for. The buffer
 * keeps its allocated size apart from the size in use, because shrink lowers only the latter.
 */
#include "clients/zxpapi/LockedMemory.h"

#include "platform/SecureBuffer.h"

#include <cstring>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace zxp::zxpapi {

namespace {

std::size_t pageRounded(std::size_t size)
{
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // mmap refuses a length of zero, so an empty request takes one page. With 4096-byte pages, 1
    // becomes 4096 and 4097 becomes 8192.
    if (size == 0)
        size = 1;
    return (size + page - 1) / page * page;
}

} // namespace

void* lockedAllocate(std::size_t size)
{
    const std::size_t len = pageRounded(size);
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    (void)::madvise(p, len, MADV_DONTDUMP);
    (void)::madvise(p, len, MADV_WIPEONFORK);
    (void)::mlock(p, len);
    return p;
}

void lockedFree(void* p, std::size_t size) noexcept
{
    if (p == nullptr)
        return;
    const std::size_t len = pageRounded(size);
    secureWipe(p, len);
    (void)::munlock(p, len);
    (void)::munmap(p, len);
}

LockedBuffer::LockedBuffer(std::size_t size)
{
    if (size != 0) {
        m_data = static_cast<std::uint8_t*>(lockedAllocate(size));
        m_size = m_capacity = size;
    }
}

LockedBuffer::LockedBuffer(const void* data, std::size_t size) : LockedBuffer(size)
{
    if (size != 0)
        std::memcpy(m_data, data, size);
}

LockedBuffer& LockedBuffer::operator=(LockedBuffer&& o) noexcept
{
    if (this != &o) {
        release();
        m_data = o.m_data;
        m_size = o.m_size;
        m_capacity = o.m_capacity;
        o.m_data = nullptr;
        o.m_size = o.m_capacity = 0;
    }
    return *this;
}

void LockedBuffer::shrink(std::size_t size) noexcept
{
    if (size < m_size) {
        secureWipe(m_data + size, m_size - size);
        m_size = size;
    }
}

void LockedBuffer::release() noexcept
{
    // Frees by capacity: a 5000-byte buffer shrunk to 100 would otherwise give back only one of
    // its two 4096-byte pages.
    lockedFree(m_data, m_capacity);
    m_data = nullptr;
    m_size = m_capacity = 0;
}

} // namespace zxp::zxpapi
