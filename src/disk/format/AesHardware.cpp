// AES-NI. The functions carry their own target attribute so that the rest of the library keeps the
// baseline instruction set and still runs on a processor without these instructions.
#include "disk/format/AesInternal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
// GCC 12's AVX-512 headers build "undefined" vectors from themselves, which its own flow analysis
// then reports; the values are never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
#define ZXP_AESNI 1
#endif

namespace zxp::disk::aes {

#ifdef ZXP_AESNI

#define ZXP_TARGET_AESNI __attribute__((target("aes,sse2")))

bool cpuHasAesNi()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0)
        return false;
    return (c & bit_AES) != 0 && (d & bit_SSE2) != 0;
}

namespace {

#define ZXP_TARGET_VAES512 __attribute__((target("aes,sse2,avx512f,vaes")))

// VAES on 512-bit registers runs four blocks per instruction; it needs the instructions and an
// operating system that saves the full vector state.
bool detectWide()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0 || (c & bit_AES) == 0)
        return false;
    unsigned xcr0Low = 0, xcr0High = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    // SSE, AVX, opmask, upper halves of zmm0-15, zmm16-31.
    if ((xcr0Low & 0xE6) != 0xE6)
        return false;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0)
        return false;
    return (b & bit_AVX512F) != 0 && (c & bit_VAES) != 0;
}

// -1 unknown, 0 no, 1 yes; the answer is the same on every thread.
int g_wide = -1;
bool g_wideAllowed = true;

bool useWide()
{
    int w = __atomic_load_n(&g_wide, __ATOMIC_RELAXED);
    if (w < 0) {
        w = detectWide() ? 1 : 0;
        __atomic_store_n(&g_wide, w, __ATOMIC_RELAXED);
    }
    return w == 1 && __atomic_load_n(&g_wideAllowed, __ATOMIC_RELAXED);
}

ZXP_TARGET_AESNI inline __m128i load(const std::uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

ZXP_TARGET_AESNI inline void store(std::uint8_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Multiplication by the primitive element of GF(2^128) in XTS order: a 128-bit little-endian shift by
// one with 0x87 folded back into byte 0. Each 32-bit lane shifts on its own; the bit that leaves a
// lane is carried into the next, and the one leaving the top comes back as 0x87.
ZXP_TARGET_AESNI inline __m128i xtsDouble(__m128i t)
{
    const __m128i carryMask = _mm_set_epi32(1, 1, 1, 0x87);
    const __m128i carries = _mm_and_si128(_mm_shuffle_epi32(_mm_srai_epi32(t, 31), 0x93), carryMask);
    return _mm_xor_si128(_mm_slli_epi32(t, 1), carries);
}

template <bool Decrypt> ZXP_TARGET_AESNI inline __m128i round(__m128i x, __m128i k)
{
    return Decrypt ? _mm_aesdec_si128(x, k) : _mm_aesenc_si128(x, k);
}

template <bool Decrypt> ZXP_TARGET_AESNI inline __m128i lastRound(__m128i x, __m128i k)
{
    return Decrypt ? _mm_aesdeclast_si128(x, k) : _mm_aesenclast_si128(x, k);
}

// Round keys in the order they are applied: decryption walks the equivalent inverse keys backwards.
template <bool Decrypt> ZXP_TARGET_AESNI inline void loadKeys128(const std::uint8_t* roundKeys, __m128i k[11])
{
#pragma GCC unroll 16
    for (int i = 0; i <= 10; ++i)
        k[i] = load(roundKeys + 16 * (Decrypt ? 10 - i : i));
}

template <bool Decrypt> ZXP_TARGET_VAES512 inline __m512i round512(__m512i x, __m512i k)
{
    return Decrypt ? _mm512_aesdec_epi128(x, k) : _mm512_aesenc_epi128(x, k);
}

template <bool Decrypt> ZXP_TARGET_VAES512 inline __m512i lastRound512(__m512i x, __m512i k)
{
    return Decrypt ? _mm512_aesdeclast_epi128(x, k) : _mm512_aesenclast_epi128(x, k);
}

// Each 128-bit lane times x^4: shift the lane left by four bits, carrying the top nibble of its low
// half into its high half and folding the nibble that leaves the top back in as nibble x 0x87
// (carry-less: n ^ n<<1 ^ n<<2 ^ n<<7).
ZXP_TARGET_VAES512 inline __m512i xtsTimesX4(__m512i t)
{
    const __m512i zero = _mm512_setzero_si512();
    const __m512i nibbles = _mm512_srli_epi64(t, 60);
    const __m512i intoHigh = _mm512_unpacklo_epi64(zero, nibbles);
    const __m512i out = _mm512_unpackhi_epi64(nibbles, zero);
    const __m512i fold = _mm512_xor_si512(_mm512_xor_si512(out, _mm512_slli_epi64(out, 1)),
                                          _mm512_xor_si512(_mm512_slli_epi64(out, 2), _mm512_slli_epi64(out, 7)));
    return _mm512_xor_si512(_mm512_xor_si512(_mm512_slli_epi64(t, 4), intoHigh), fold);
}

template <bool Decrypt>
ZXP_TARGET_VAES512 void xtsUnitWide(const std::uint8_t* dataKeys, __m128i firstTweak, const std::uint8_t* in,
                                    std::uint8_t* out, std::size_t blocks)
{
    __m512i k[11];
#pragma GCC unroll 16
    for (int i = 0; i <= 10; ++i)
        k[i] = _mm512_broadcast_i32x4(load(dataKeys + 16 * (Decrypt ? 10 - i : i)));
    const __m128i t1 = xtsDouble(firstTweak), t2 = xtsDouble(t1), t3 = xtsDouble(t2);
    __m512i t = _mm512_inserti32x4(_mm512_castsi128_si512(firstTweak), t1, 1);
    t = _mm512_inserti32x4(_mm512_inserti32x4(t, t2, 2), t3, 3);

    constexpr std::size_t kWide = 8; // registers of four blocks: a whole 512-byte unit per pass
    for (; blocks >= 4 * kWide; blocks -= 4 * kWide, in += 64 * kWide, out += 64 * kWide) {
        __m512i tw[kWide], x[kWide];
        tw[0] = t;
#pragma GCC unroll 16
        for (std::size_t j = 1; j < kWide; ++j)
            tw[j] = xtsTimesX4(tw[j - 1]);
        t = xtsTimesX4(tw[kWide - 1]);
#pragma GCC unroll 16
        for (std::size_t j = 0; j < kWide; ++j)
            x[j] = _mm512_xor_si512(_mm512_xor_si512(_mm512_loadu_si512(in + 64 * j), tw[j]), k[0]);
#pragma GCC unroll 16
        for (int r = 1; r < 10; ++r)
#pragma GCC unroll 16
            for (std::size_t j = 0; j < kWide; ++j)
                x[j] = round512<Decrypt>(x[j], k[r]);
#pragma GCC unroll 16
        for (std::size_t j = 0; j < kWide; ++j)
            _mm512_storeu_si512(out + 64 * j, lastRound512<Decrypt>(x[j], _mm512_xor_si512(k[10], tw[j])));
    }
    // Units of other lengths: four blocks at a time, the last one to three under a mask.
    for (; blocks != 0; in += 64, out += 64) {
        const std::size_t n = blocks < 4 ? blocks : 4;
        const __mmask8 mask = static_cast<__mmask8>((1u << (2 * n)) - 1);
        __m512i x = _mm512_xor_si512(_mm512_xor_si512(_mm512_maskz_loadu_epi64(mask, in), t), k[0]);
#pragma GCC unroll 16
        for (int r = 1; r < 10; ++r)
            x = round512<Decrypt>(x, k[r]);
        _mm512_mask_storeu_epi64(out, mask, lastRound512<Decrypt>(x, _mm512_xor_si512(k[10], t)));
        t = xtsTimesX4(t);
        blocks -= n;
    }
}

template <bool Decrypt>
ZXP_TARGET_AESNI void xtsUnit(const std::uint8_t* dataKeys, const std::uint8_t* tweakKeys, std::uint64_t unit,
                              const std::uint8_t* in, std::uint8_t* out, std::size_t blocks)
{
    __m128i k[11];
    loadKeys128<false>(tweakKeys, k);
    __m128i t = _mm_xor_si128(_mm_set_epi64x(0, static_cast<long long>(unit)), k[0]);
    for (int i = 1; i < 10; ++i)
        t = _mm_aesenc_si128(t, k[i]);
    t = _mm_aesenclast_si128(t, k[10]);
    if (useWide()) {
        xtsUnitWide<Decrypt>(dataKeys, t, in, out, blocks);
        return;
    }

    loadKeys128<Decrypt>(dataKeys, k);
    // Sixteen registers hold eight blocks in flight but not their tweaks as well, so the tweaks of a
    // pass are made first and read back from the stack.
    constexpr std::size_t kWide = 8;
    for (; blocks >= kWide; blocks -= kWide, in += 16 * kWide, out += 16 * kWide) {
        alignas(16) __m128i tw[kWide];
        tw[0] = t;
#pragma GCC unroll 16
        for (std::size_t j = 1; j < kWide; ++j)
            tw[j] = xtsDouble(tw[j - 1]);
        t = xtsDouble(tw[kWide - 1]);
        __m128i x[kWide];
#pragma GCC unroll 16
        for (std::size_t j = 0; j < kWide; ++j)
            x[j] = _mm_xor_si128(_mm_xor_si128(load(in + 16 * j), tw[j]), k[0]);
#pragma GCC unroll 16
        for (int r = 1; r < 10; ++r) {
            const __m128i key = k[r];
#pragma GCC unroll 16
            for (std::size_t j = 0; j < kWide; ++j)
                x[j] = round<Decrypt>(x[j], key);
        }
#pragma GCC unroll 16
        for (std::size_t j = 0; j < kWide; ++j)
            store(out + 16 * j, lastRound<Decrypt>(x[j], _mm_xor_si128(k[10], tw[j])));
    }
    for (; blocks != 0; --blocks, in += 16, out += 16) {
        __m128i x = _mm_xor_si128(_mm_xor_si128(load(in), t), k[0]);
#pragma GCC unroll 16
        for (int r = 1; r < 10; ++r)
            x = round<Decrypt>(x, k[r]);
        store(out, lastRound<Decrypt>(x, _mm_xor_si128(k[10], t)));
        t = xtsDouble(t);
    }
}

template <bool Decrypt>
ZXP_TARGET_AESNI void oneBlock(const std::uint8_t* roundKeys, int rounds, const std::uint8_t* in, std::uint8_t* out)
{
    const int step = Decrypt ? -16 : 16;
    const std::uint8_t* k = roundKeys + (Decrypt ? 16 * rounds : 0);
    __m128i x = _mm_xor_si128(load(in), load(k));
    for (int r = 1; r < rounds; ++r)
        x = round<Decrypt>(x, load(k += step));
    store(out, lastRound<Decrypt>(x, load(k + step)));
}

} // namespace

void niEncrypt(const std::uint8_t* roundKeys, int rounds, const std::uint8_t* in, std::uint8_t* out)
{
    oneBlock<false>(roundKeys, rounds, in, out);
}

void niDecrypt(const std::uint8_t* roundKeys, int rounds, const std::uint8_t* in, std::uint8_t* out)
{
    oneBlock<true>(roundKeys, rounds, in, out);
}

void niXts(const std::uint8_t* dataKeys, const std::uint8_t* tweakKeys, bool decrypt, std::uint64_t unit,
           const std::uint8_t* in, std::uint8_t* out, std::size_t blocks)
{
    if (decrypt)
        xtsUnit<true>(dataKeys, tweakKeys, unit, in, out, blocks);
    else
        xtsUnit<false>(dataKeys, tweakKeys, unit, in, out, blocks);
}

void allowWideHardware(bool allowed)
{
    __atomic_store_n(&g_wideAllowed, allowed, __ATOMIC_RELAXED);
}

bool wideHardwareAvailable()
{
    return cpuHasAesNi() && detectWide();
}

#else

void allowWideHardware(bool) {}
bool wideHardwareAvailable()
{
    return false;
}

bool cpuHasAesNi()
{
    return false;
}
// Never selected without the instructions; kept so that the library links everywhere.
void niEncrypt(const std::uint8_t*, int, const std::uint8_t*, std::uint8_t*) {}
void niDecrypt(const std::uint8_t*, int, const std::uint8_t*, std::uint8_t*) {}
void niXts(const std::uint8_t*, const std::uint8_t*, bool, std::uint64_t, const std::uint8_t*, std::uint8_t*,
           std::size_t)
{}

#endif

} // namespace zxp::disk::aes
