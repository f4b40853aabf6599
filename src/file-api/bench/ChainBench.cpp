// The body chain over one piece, both ways: it runs over every byte of every file.
#include "file-api/EncryptedFile.h"
#include "file-api/Scramble.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_BodyChainForward(benchmark::State& state)
{
    // Allocated and filled before the loop, so neither cost is timed. The same piece and chain
    // serve all iterations without a reset.
    std::vector<std::uint8_t> piece(zxp::maf::kBodyPieceSize, 0x5A);
    zxp::maf::BodyChain chain;
    for (auto _ : state) {
        chain.forward(piece);
        benchmark::DoNotOptimize(piece.data());
    }
    // Total bytes over all iterations, from which the library derives a throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece.size()));
}

void BM_BodyChainReverse(benchmark::State& state)
{
    std::vector<std::uint8_t> piece(zxp::maf::kBodyPieceSize, 0x5A);
    zxp::maf::BodyChain chain;
    for (auto _ : state) {
        // The input is the plain filler, not the output of a forward pass; this measures speed and
        // checks no result.
        chain.reverse(piece);
        benchmark::DoNotOptimize(piece.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece.size()));
}

} // namespace

BENCHMARK(BM_BodyChainForward);
BENCHMARK(BM_BodyChainReverse);
