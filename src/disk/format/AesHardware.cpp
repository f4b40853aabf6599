// AES-NI. The functions carry their own target attribute so that the rest of the library keeps the
// baseline instruction set and still runs on a processor without these instructions.
#include "disk/format/AesInternal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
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
    for (int i = 0; i <= 10; ++i)
        k[i] = load(roundKeys + 16 * (Decrypt ? 10 - i : i));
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

    loadKeys128<Decrypt>(dataKeys, k);
    constexpr std::size_t kWide = 8;
    for (; blocks >= kWide; blocks -= kWide, in += 16 * kWide, out += 16 * kWide) {
        __m128i tw[kWide], x[kWide];
        tw[0] = t;
        for (std::size_t j = 1; j < kWide; ++j)
            tw[j] = xtsDouble(tw[j - 1]);
        t = xtsDouble(tw[kWide - 1]);
        for (std::size_t j = 0; j < kWide; ++j)
            x[j] = _mm_xor_si128(_mm_xor_si128(load(in + 16 * j), tw[j]), k[0]);
        for (int r = 1; r < 10; ++r)
            for (std::size_t j = 0; j < kWide; ++j)
                x[j] = round<Decrypt>(x[j], k[r]);
        // The last round ends by adding its key, so the tweak can ride along with it.
        for (std::size_t j = 0; j < kWide; ++j)
            store(out + 16 * j, lastRound<Decrypt>(x[j], _mm_xor_si128(k[10], tw[j])));
    }
    for (; blocks != 0; --blocks, in += 16, out += 16) {
        __m128i x = _mm_xor_si128(_mm_xor_si128(load(in), t), k[0]);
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

#else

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
