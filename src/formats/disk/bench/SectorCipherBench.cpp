// Sector transform throughput on one core: 1 MiB buffers cut into 512-byte units, each unit with its
// own unit number, against OpenSSL's aes-128-xts over the same buffer with the unit number as its
// tweak. XtsVersusOpenSsl times both in the same run and reports ratio = ours / OpenSSL; the goal is
// at least 0.9 on a processor with AES-NI.
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "formats/disk/AesInternal.h"
#include "formats/disk/SectorCipher.h"

namespace {

using namespace zxp::disk;

// One pass covers 2048 units of 512 bytes. The buffer is a whole number of units, so the loops
// below never meet a short last one.
constexpr std::size_t kBuffer = 1 << 20;
constexpr std::uint64_t kFirstUnit = 0x12345678;

// Holds the same key and buffer for both ciphers. The generator has a fixed seed, so each run
// starts from the same bytes. Every pass encrypts in place, so the next pass takes the previous
// ciphertext as its input; nothing here checks the output.
struct Fixture
{
    Fixture() : data(kBuffer)
    {
        std::mt19937_64 rng(1);
        for (auto& b : key)
            b = static_cast<std::uint8_t>(rng());
        for (auto& b : data)
            b = static_cast<std::uint8_t>(rng());
        ZxpFdeKeyObjectSetKey(&keyObject, key);
        ctx = EVP_CIPHER_CTX_new();
        // Cipher, key and direction are set once here, which keeps OpenSSL's key expansion out of
        // the timed loops. aes-128-xts takes 32 key bytes, the first half of the array.
        EVP_CipherInit_ex(ctx, EVP_aes_128_xts(), nullptr, key, nullptr, 1);
    }
    ~Fixture()
    {
        EVP_CIPHER_CTX_free(ctx);
        ZxpFdeKeyObjectWipe(&keyObject);
    }

    void ours()
    {
        for (std::size_t at = 0; at < kBuffer; at += kXtsDataUnit)
            XtsAesSectorTransform(kXtsEncrypt, kFirstUnit + at / kXtsDataUnit, kXtsDataUnit, data.data() + at,
                                  data.data() + at, &keyObject);
    }

    // The same buffer as one run of units.
    void oursRun()
    {
        // Covers the same unit numbers as ours(), but passes the first number and a count of 2048,
        // so the difference between the two is the cost of the separate calls.
        XtsAesSectorTransformUnits(kXtsEncrypt, kFirstUnit, kBuffer / kXtsDataUnit, data.data(), data.data(),
                                   &keyObject);
    }

    void openSsl()
    {
        for (std::size_t at = 0; at < kBuffer; at += kXtsDataUnit) {
            std::uint8_t iv[16] = {};
            const std::uint64_t unit = kFirstUnit + at / kXtsDataUnit;
            // The tweak is the unit number in little-endian order with the upper eight bytes zero:
            // unit 0x12345678 gives 78 56 34 12 and then twelve zero bytes.
            for (int i = 0; i < 8; ++i)
                iv[i] = static_cast<std::uint8_t>(unit >> (8 * i));
            int n = 0;
            // Null cipher and key keep what the constructor set and -1 keeps the direction, so
            // only the tweak changes. XTS needs this restart for every unit.
            EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
            EVP_CipherUpdate(ctx, data.data() + at, &n, data.data() + at, static_cast<int>(kXtsDataUnit));
        }
    }

    std::uint8_t key[64];
    ZxpFdeKeyObject keyObject{};
    EVP_CIPHER_CTX* ctx = nullptr;
    std::vector<std::uint8_t> data;
};

bool select(benchmark::State& state, AesImplementation which)
{
    if (AesSelectImplementation(which))
        return true;
    // SkipWithError only marks the run as failed, so the caller must return before it enters its
    // timing loop.
    state.SkipWithError("the processor has no AES instructions");
    return false;
}

void SectorTransform(benchmark::State& state, AesImplementation which, bool wide)
{
    if (!select(state, which))
        return;
    // Both this switch and the chosen implementation outlive the function, hence the two resets
    // after the loop. The early return above comes before the switch is touched.
    aes::allowWideHardware(wide);
    Fixture f;
    for (auto _ : state) {
        f.ours();
        // Without these two calls the compiler could treat the encrypted bytes as unread and drop
        // work that is meant to be timed.
        benchmark::DoNotOptimize(f.data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBuffer));
    aes::allowWideHardware(true);
    AesSelectImplementation(AesImplementation::Automatic);
}

// The buffer as one run of units instead of one call per unit.
void SectorRun(benchmark::State& state, bool wide)
{
    if (!select(state, AesImplementation::Hardware))
        return;
    aes::allowWideHardware(wide);
    Fixture f;
    for (auto _ : state) {
        f.oursRun();
        benchmark::DoNotOptimize(f.data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBuffer));
    aes::allowWideHardware(true);
    AesSelectImplementation(AesImplementation::Automatic);
}

void OpenSslXts(benchmark::State& state)
{
    Fixture f;
    for (auto _ : state) {
        f.openSsl();
        benchmark::DoNotOptimize(f.data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBuffer));
}

void XtsVersusOpenSsl(benchmark::State& state)
{
    AesSelectImplementation(AesImplementation::Automatic);
    Fixture f;
    using Clock = std::chrono::steady_clock;
    // The library's own timer spans both ciphers, so each is summed separately. Alternating them
    // within an iteration lets clock speed changes and other load fall on both about equally.
    Clock::duration oursTime{}, theirsTime{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        f.ours();
        auto t1 = Clock::now();
        f.openSsl();
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(f.data.data());
        oursTime += t1 - t0;
        theirsTime += t2 - t1;
    }
    const double bytes = static_cast<double>(state.iterations()) * kBuffer;
    // Megabytes are 10^6 bytes: 1000 iterations in 0.5 s give 1048576000 / 0.5 / 1e6, about 2097
    // MB/s.
    const double ours = bytes / std::chrono::duration<double>(oursTime).count() / 1e6;
    const double theirs = bytes / std::chrono::duration<double>(theirsTime).count() / 1e6;
    state.counters["ours_MBps"] = ours;
    state.counters["openssl_MBps"] = theirs;
    state.counters["ratio"] = ours / theirs;
    state.SetLabel(AesHardwareAvailable() ? "AES-NI" : "no AES-NI: constant-time path");
}

// Hardware uses 512-bit VAES where present; Hardware128 keeps to the 128-bit AES-NI code.
BENCHMARK_CAPTURE(SectorTransform, Hardware, AesImplementation::Hardware, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SectorTransform, Hardware128, AesImplementation::Hardware, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SectorTransform, ConstantTime, AesImplementation::ConstantTime, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SectorTransform, Table, AesImplementation::Table, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SectorRun, Hardware, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SectorRun, Hardware128, false)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSslXts)->Unit(benchmark::kMicrosecond);
BENCHMARK(XtsVersusOpenSsl)->Unit(benchmark::kMicrosecond);

} // namespace
