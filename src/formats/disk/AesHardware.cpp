// AES-NI. The functions carry their own target attribute so that the rest of the library keeps the
// baseline instruction set and still runs on a processor without these instructions.
#include "formats/disk/AesInternal.h"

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

template <bool Decrypt> ZXP_TARGET_VAES512 inline void broadcastKeys(const std::uint8_t* roundKeys, __m512i k[11])
{
#pragma GCC unroll 16
    for (int i = 0; i <= 10; ++i)
        k[i] = _mm512_broadcast_i32x4(load(roundKeys + 16 * (Decrypt ? 10 - i : i)));
}

// The four tweaks T, T·x, T·x², T·x³ of a unit's first four blocks, one per lane.
ZXP_TARGET_VAES512 inline __m512i firstFourTweaks(__m128i firstTweak)
{
    const __m128i t1 = xtsDouble(firstTweak), t2 = xtsDouble(t1), t3 = xtsDouble(t2);
    const __m512i t = _mm512_inserti32x4(_mm512_castsi128_si512(firstTweak), t1, 1);
    return _mm512_inserti32x4(_mm512_inserti32x4(t, t2, 2), t3, 3);
}

constexpr std::size_t kWidePass = 8; // registers of four blocks: a whole 512-byte unit per pass

// 32 blocks from the tweaks in t; answers the tweaks of the 32 blocks that would follow.
template <bool Decrypt>
ZXP_TARGET_VAES512 inline __attribute__((always_inline)) __m512i widePass(const __m512i k[11], __m512i t,
                                                                          const std::uint8_t* in, std::uint8_t* out)
{
    __m512i tw[kWidePass], x[kWidePass];
    tw[0] = t;
#pragma GCC unroll 16
    for (std::size_t j = 1; j < kWidePass; ++j)
        tw[j] = xtsTimesX4(tw[j - 1]);
    t = xtsTimesX4(tw[kWidePass - 1]);
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kWidePass; ++j)
        x[j] = _mm512_xor_si512(_mm512_xor_si512(_mm512_loadu_si512(in + 64 * j), tw[j]), k[0]);
#pragma GCC unroll 16
    for (int r = 1; r < 10; ++r)
#pragma GCC unroll 16
        for (std::size_t j = 0; j < kWidePass; ++j)
            x[j] = round512<Decrypt>(x[j], k[r]);
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kWidePass; ++j)
        _mm512_storeu_si512(out + 64 * j, lastRound512<Decrypt>(x[j], _mm512_xor_si512(k[10], tw[j])));
    return t;
}

template <bool Decrypt>
ZXP_TARGET_VAES512 void xtsUnitWide(const std::uint8_t* dataKeys, __m128i firstTweak, const std::uint8_t* in,
                                    std::uint8_t* out, std::size_t blocks)
{
    __m512i k[11];
    broadcastKeys<Decrypt>(dataKeys, k);
    __m512i t = firstFourTweaks(firstTweak);
    for (; blocks >= 4 * kWidePass; blocks -= 4 * kWidePass, in += 64 * kWidePass, out += 64 * kWidePass)
        t = widePass<Decrypt>(k, t, in, out);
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

// Whole 512-byte units in a row. The data keys stay in registers, and the first tweaks of four units
// are encrypted together, one unit per lane, instead of one dependent chain of rounds per unit.
template <bool Decrypt>
ZXP_TARGET_VAES512 void xtsUnitsWide(const std::uint8_t* dataKeys, const std::uint8_t* tweakKeys, std::uint64_t unit,
                                     const std::uint8_t* in, std::uint8_t* out, std::size_t units)
{
    constexpr std::size_t kUnitBytes = 64 * kWidePass;
    __m512i k[11];
    broadcastKeys<Decrypt>(dataKeys, k);
    while (units != 0) {
        const std::size_t n = units < 4 ? units : 4;
        const auto u = static_cast<long long>(unit);
        __m512i tweaks = _mm512_set_epi64(0, u + 3, 0, u + 2, 0, u + 1, 0, u);
        tweaks = _mm512_xor_si512(tweaks, _mm512_broadcast_i32x4(load(tweakKeys)));
#pragma GCC unroll 16
        for (int r = 1; r < 10; ++r)
            tweaks = _mm512_aesenc_epi128(tweaks, _mm512_broadcast_i32x4(load(tweakKeys + 16 * r)));
        tweaks = _mm512_aesenclast_epi128(tweaks, _mm512_broadcast_i32x4(load(tweakKeys + 160)));
        widePass<Decrypt>(k, firstFourTweaks(_mm512_castsi512_si128(tweaks)), in, out);
        if (n > 1)
            widePass<Decrypt>(k, firstFourTweaks(_mm512_extracti32x4_epi32(tweaks, 1)), in + kUnitBytes,
                              out + kUnitBytes);
        if (n > 2)
            widePass<Decrypt>(k, firstFourTweaks(_mm512_extracti32x4_epi32(tweaks, 2)), in + 2 * kUnitBytes,
                              out + 2 * kUnitBytes);
        if (n > 3)
            widePass<Decrypt>(k, firstFourTweaks(_mm512_extracti32x4_epi32(tweaks, 3)), in + 3 * kUnitBytes,
                              out + 3 * kUnitBytes);
        unit += n;
        units -= n;
        in += n * kUnitBytes;
        out += n * kUnitBytes;
    }
}

// Eight blocks from the tweak t; answers the tweak of the block that would follow. Sixteen registers
// hold eight blocks in flight but not their tweaks as well, so the tweaks of a pass are made first and
// read back from the stack.
constexpr std::size_t kNarrowPass = 8;

template <bool Decrypt>
ZXP_TARGET_AESNI inline __attribute__((always_inline)) __m128i narrowPass(const __m128i k[11], __m128i t,
                                                                          const std::uint8_t* in, std::uint8_t* out)
{
    alignas(16) __m128i tw[kNarrowPass];
    tw[0] = t;
#pragma GCC unroll 16
    for (std::size_t j = 1; j < kNarrowPass; ++j)
        tw[j] = xtsDouble(tw[j - 1]);
    t = xtsDouble(tw[kNarrowPass - 1]);
    __m128i x[kNarrowPass];
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kNarrowPass; ++j)
        x[j] = _mm_xor_si128(_mm_xor_si128(load(in + 16 * j), tw[j]), k[0]);
#pragma GCC unroll 16
    for (int r = 1; r < 10; ++r) {
        const __m128i key = k[r];
#pragma GCC unroll 16
        for (std::size_t j = 0; j < kNarrowPass; ++j)
            x[j] = round<Decrypt>(x[j], key);
    }
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kNarrowPass; ++j)
        store(out + 16 * j, lastRound<Decrypt>(x[j], _mm_xor_si128(k[10], tw[j])));
    return t;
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
    for (; blocks >= kNarrowPass; blocks -= kNarrowPass, in += 16 * kNarrowPass, out += 16 * kNarrowPass)
        t = narrowPass<Decrypt>(k, t, in, out);
    for (; blocks != 0; --blocks, in += 16, out += 16) {
        __m128i x = _mm_xor_si128(_mm_xor_si128(load(in), t), k[0]);
#pragma GCC unroll 16
        for (int r = 1; r < 10; ++r)
            x = round<Decrypt>(x, k[r]);
        store(out, lastRound<Decrypt>(x, _mm_xor_si128(k[10], t)));
        t = xtsDouble(t);
    }
}

// Whole 512-byte units in a row on 128-bit registers: the data keys are loaded once, and the first
// tweaks of four units are encrypted side by side.
template <bool Decrypt>
ZXP_TARGET_AESNI void xtsUnitsNarrow(const std::uint8_t* dataKeys, const std::uint8_t* tweakKeys, std::uint64_t unit,
                                     const std::uint8_t* in, std::uint8_t* out, std::size_t units)
{
    constexpr std::size_t kUnitBytes = 512;
    __m128i k[11];
    loadKeys128<Decrypt>(dataKeys, k);
    while (units != 0) {
        const std::size_t n = units < 4 ? units : 4;
        alignas(16) __m128i tweaks[4];
        {
            __m128i t[4];
            const __m128i first = load(tweakKeys);
#pragma GCC unroll 4
            for (std::size_t j = 0; j < 4; ++j)
                t[j] = _mm_xor_si128(_mm_set_epi64x(0, static_cast<long long>(unit + j)), first);
#pragma GCC unroll 16
            for (int r = 1; r < 10; ++r) {
                const __m128i key = load(tweakKeys + 16 * r);
#pragma GCC unroll 4
                for (std::size_t j = 0; j < 4; ++j)
                    t[j] = _mm_aesenc_si128(t[j], key);
            }
            const __m128i last = load(tweakKeys + 160);
#pragma GCC unroll 4
            for (std::size_t j = 0; j < 4; ++j)
                tweaks[j] = _mm_aesenclast_si128(t[j], last);
        }
        for (std::size_t j = 0; j < n; ++j) {
            __m128i t = tweaks[j];
            const std::uint8_t* src = in + j * kUnitBytes;
            std::uint8_t* dst = out + j * kUnitBytes;
#pragma GCC unroll 1
            for (std::size_t b = 0; b < kUnitBytes / 16; b += kNarrowPass)
                t = narrowPass<Decrypt>(k, t, src + 16 * b, dst + 16 * b);
        }
        unit += n;
        units -= n;
        in += n * kUnitBytes;
        out += n * kUnitBytes;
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

// One block waits on each round's result; eight independent ones keep the unit busy.
ZXP_TARGET_AESNI void niEncryptBlocks(const std::uint8_t* roundKeys, int rounds, const std::uint8_t* in,
                                      std::uint8_t* out, std::size_t blocks)
{
    constexpr std::size_t kLanes = 8;
    __m128i k[kMaxRounds + 1];
    for (int r = 0; r <= rounds; ++r)
        k[r] = load(roundKeys + 16 * r);
    for (; blocks >= kLanes; blocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
        __m128i x[kLanes];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < kLanes; ++j)
            x[j] = _mm_xor_si128(load(in + 16 * j), k[0]);
        for (int r = 1; r < rounds; ++r) {
            const __m128i key = k[r];
#pragma GCC unroll 8
            for (std::size_t j = 0; j < kLanes; ++j)
                x[j] = _mm_aesenc_si128(x[j], key);
        }
#pragma GCC unroll 8
        for (std::size_t j = 0; j < kLanes; ++j)
            store(out + 16 * j, _mm_aesenclast_si128(x[j], k[rounds]));
    }
    for (; blocks != 0; --blocks, in += 16, out += 16)
        oneBlock<false>(roundKeys, rounds, in, out);
    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r <= rounds; ++r)
        k[r] = zero;
    __asm__ volatile("" : : "m"(k) : "memory"); // the key copy is gone before the frame is reused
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

void niXtsUnits(const std::uint8_t* dataKeys, const std::uint8_t* tweakKeys, bool decrypt, std::uint64_t firstUnit,
                const std::uint8_t* in, std::uint8_t* out, std::size_t units)
{
    if (useWide()) {
        if (decrypt)
            xtsUnitsWide<true>(dataKeys, tweakKeys, firstUnit, in, out, units);
        else
            xtsUnitsWide<false>(dataKeys, tweakKeys, firstUnit, in, out, units);
    } else if (decrypt) {
        xtsUnitsNarrow<true>(dataKeys, tweakKeys, firstUnit, in, out, units);
    } else {
        xtsUnitsNarrow<false>(dataKeys, tweakKeys, firstUnit, in, out, units);
    }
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
void niEncryptBlocks(const std::uint8_t*, int, const std::uint8_t*, std::uint8_t*, std::size_t) {}
void niXts(const std::uint8_t*, const std::uint8_t*, bool, std::uint64_t, const std::uint8_t*, std::uint8_t*,
           std::size_t)
{}
void niXtsUnits(const std::uint8_t*, const std::uint8_t*, bool, std::uint64_t, const std::uint8_t*, std::uint8_t*,
                std::size_t)
{}

#endif

} // namespace zxp::disk::aes
