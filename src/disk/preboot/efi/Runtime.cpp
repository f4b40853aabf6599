// What the compiler's output expects from a C and C++ runtime that the firmware build does not
// have: the four memory routines it emits for copies and clears, and the entries that virtual
// destructors and pure virtual functions reference. Nothing in the pre-boot code deletes through a
// base pointer or calls a pure function, so those halt rather than return into undefined state.
#include <cstddef>

extern "C" {

void* memcpy(void* dst, const void* src, std::size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    while (n-- != 0)
        *d++ = *s++;
    return dst;
}

void* memmove(void* dst, const void* src, std::size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    if (d < s) {
        while (n-- != 0)
            *d++ = *s++;
    } else {
        while (n-- != 0)
            d[n] = s[n];
    }
    return dst;
}

void* memset(void* dst, int value, std::size_t n)
{
    auto* d = static_cast<volatile unsigned char*>(dst);
    while (n-- != 0)
        *d++ = static_cast<unsigned char>(value);
    return dst;
}

int memcmp(const void* a, const void* b, std::size_t n)
{
    auto* x = static_cast<const unsigned char*>(a);
    auto* y = static_cast<const unsigned char*>(b);
    for (; n != 0; --n, ++x, ++y)
        if (*x != *y)
            return *x < *y ? -1 : 1;
    return 0;
}

[[noreturn]] static void halt()
{
    for (;;)
        __asm__ volatile("cli; hlt");
}

void __cxa_pure_virtual()
{
    halt();
}

} // extern "C"

void operator delete(void*) noexcept
{
    halt();
}

void operator delete(void*, std::size_t) noexcept
{
    halt();
}
