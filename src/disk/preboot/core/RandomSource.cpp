/*
 * Fills a buffer from the best source that answers and tells the caller which one it was.
 * GatherRandom tries the firmware, then RDRAND if the options allow it, then hashes clocks and
 * counters; a later source starts again at the first byte, so a partial fill by a failed one is
 * overwritten. The last step has no failure path, so the buffer is filled on return.
 */
#include "disk/preboot/core/RandomSource.h"

#include <cstdint>

#include "formats/disk/Bytes.h"
#include "formats/disk/Hash.h"

namespace zxp::boot {

namespace {

bool cpuidHasRdrand()
{
#if defined(__x86_64__)
    // Leaf 1 with ECX cleared; bit 30 of the returned ECX reports RDRAND.
    std::uint32_t a = 1, b, c = 0, d;
    __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
    return (c & (1u << 30)) != 0;
#else
    return false;
#endif
}

bool rdrand64(std::uint64_t* value)
{
#if defined(__x86_64__)
    // RDRAND may have no value ready for a moment. It then clears the carry flag, which setc
    // copies into ok, and the loop tries again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        unsigned char ok;
        std::uint64_t v;
        __asm__ volatile("rdrand %0; setc %1" : "=r"(v), "=qm"(ok));
        if (ok != 0) {
            *value = v;
            return true;
        }
    }
#else
    (void)value;
#endif
    return false;
}

std::uint64_t timeStampCounter()
{
#if defined(__x86_64__)
    std::uint32_t lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return static_cast<std::uint64_t>(hi) << 32 | lo;
#else
    return 0;
#endif
}

} // namespace

bool ProcessorRandom(void* out, std::size_t length)
{
    if (!cpuidHasRdrand())
        return false;
    auto* bytes = static_cast<std::uint8_t*>(out);
    for (std::size_t done = 0; done < length;) {
        std::uint64_t v;
        if (!rdrand64(&v))
            return false;
        // The last piece may be short: 20 bytes are taken as 8, 8 and 4.
        const std::size_t n = length - done < 8 ? length - done : 8;
        disk::copyBytes(bytes + done, &v, n);
        done += n;
        disk::wipeBytes(&v, sizeof v);
    }
    return true;
}

RandomOrigin GatherRandom(Firmware& firmware, void* out, std::size_t length, RandomOptions options)
{
    if (!IsError(firmware.RandomBytes(out, length)))
        return RandomOrigin::Firmware;
    if (options.useProcessor && ProcessorRandom(out, length))
        return RandomOrigin::Processor;

    // Each block of output is the digest of a counter, both tick counters and the whole time,
    // nanoseconds included; two calls differ because the counters move between them.
    auto* bytes = static_cast<std::uint8_t*>(out);
    std::uint8_t digest[disk::Sha256Hash::kDigestSize];
    for (std::uint32_t block = 0, done = 0; done < length; ++block) {
        Time time{};
        (void)firmware.GetTime(&time);
        // The block number keeps the blocks of one call different even when neither counter moves
        // between them.
        std::uint64_t words[3] = {timeStampCounter(), firmware.Ticks(), block};
        disk::Sha256Hash hash;
        hash.Update(words, sizeof words);
        hash.Update(&time, sizeof time);
        hash.Final(digest);
        const std::size_t n = length - done < sizeof digest ? length - done : sizeof digest;
        disk::copyBytes(bytes + done, digest, n);
        done += static_cast<std::uint32_t>(n);
    }
    disk::wipeBytes(digest, sizeof digest);
    return RandomOrigin::ClockDigest;
}

} // namespace zxp::boot
