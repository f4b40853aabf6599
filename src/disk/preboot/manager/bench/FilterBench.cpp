// The pre-boot filter's reads: a 64 MiB memory disk read back in 1 MiB requests, each decrypted by
// FilterAfterRead, against OpenSSL's aes-128-xts decrypting the same buffers in the same run. The
// AES path is the one the firmware build takes: AES-NI without the wide (VAES) forms, which OVMF
// leaves unusable. Reports ratio = OpenSSL time / filter time; the goal is at least 0.8.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "disk/preboot/core/BlockFilter.h"
#include "formats/disk/AesInternal.h"

namespace {

using namespace zxp;

constexpr std::size_t kDisk = 64u << 20;
constexpr std::size_t kRequest = 1u << 20;
constexpr std::uint64_t kPartitionFirst = 2048;

struct MemoryDisk
{
    MemoryDisk() : medium(kDisk), buffer(kRequest)
    {
        std::mt19937_64 rng(7);
        for (auto& b : key)
            b = static_cast<std::uint8_t>(rng());
        for (auto& b : medium)
            b = static_cast<std::uint8_t>(rng());
        disk::ZxpFdeKeyObjectSetKey(&keyObject, key);
        filter = boot::BlockFilter{.magic = boot::kBlockFilterMagic,
                                   .partitionFirst = kPartitionFirst,
                                   .ciphertextStart = kPartitionFirst,
                                   .ciphertextEnd = kPartitionFirst + kDisk / 512,
                                   .key = &keyObject};
        ctx = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex(ctx, EVP_aes_128_xts(), nullptr, key, nullptr, 0);
    }
    ~MemoryDisk()
    {
        EVP_CIPHER_CTX_free(ctx);
        disk::ZxpFdeKeyObjectWipe(&keyObject);
    }

    // One request as the firmware's block I/O answers it, then the filter.
    void filterRead(std::size_t at)
    {
        std::memcpy(buffer.data(), medium.data() + at, kRequest);
        boot::FilterAfterRead(filter, 512, at / 512, kRequest, buffer.data());
    }

    void openSslRead(std::size_t at)
    {
        std::memcpy(buffer.data(), medium.data() + at, kRequest);
        for (std::size_t unit = 0; unit < kRequest / 512; ++unit) {
            std::uint8_t iv[16] = {};
            const std::uint64_t number = kPartitionFirst + at / 512 + unit;
            for (int i = 0; i < 8; ++i)
                iv[i] = static_cast<std::uint8_t>(number >> (8 * i));
            int n = 0;
            EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
            EVP_CipherUpdate(ctx, buffer.data() + unit * 512, &n, buffer.data() + unit * 512, 512);
        }
    }

    std::uint8_t key[64];
    disk::ZxpFdeKeyObject keyObject{};
    boot::BlockFilter filter{};
    EVP_CIPHER_CTX* ctx = nullptr;
    std::vector<std::uint8_t> medium;
    std::vector<std::uint8_t> buffer;
};

void FilterVersusOpenSsl(benchmark::State& state)
{
    if (!disk::AesSelectImplementation(disk::AesImplementation::Hardware)) {
        state.SkipWithError("the processor has no AES instructions");
        return;
    }
    disk::aes::allowWideHardware(false);
    MemoryDisk d;
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, theirs{};
    for (auto _ : state) {
        for (std::size_t at = 0; at < kDisk; at += kRequest) {
            const auto t0 = Clock::now();
            d.filterRead(at);
            const auto t1 = Clock::now();
            d.openSslRead(at);
            const auto t2 = Clock::now();
            benchmark::DoNotOptimize(d.buffer.data());
            ours += t1 - t0;
            theirs += t2 - t1;
        }
    }
    state.counters["ratio"] =
        std::chrono::duration<double>(theirs).count() / std::chrono::duration<double>(ours).count();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDisk));
    disk::aes::allowWideHardware(true);
    disk::AesSelectImplementation(disk::AesImplementation::Automatic);
}
BENCHMARK(FilterVersusOpenSsl)->Unit(benchmark::kMillisecond);

} // namespace
