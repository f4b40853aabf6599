#pragma once
// Streams a body through fixed pieces on more than one core: the calling thread fills pieces in
// order (read, unchain), and each stage sees every piece in order on a thread of its own (cipher,
// digests, chain, write). A stage takes a piece once the filler, or the stage it comes after, is
// done with it; stages after the same one run side by side. A piece is filled again only when
// every stage is done with it. A stage may change the piece only when no stage runs beside it.
//
// The first failure, from the filler or any stage, stops everything and is the result.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace zxp::maf {

struct PiecePipeline
{
    std::size_t pieceSize = 0;
    std::uint64_t total = 0; // bytes over all pieces
    // Fills `piece` with the bytes at `offset` (piece.size() of them); 0 or a code.
    std::function<std::uint32_t(std::span<std::uint8_t> piece, std::uint64_t offset)> fill;
    using Work = std::function<std::uint32_t(std::span<std::uint8_t> piece, std::uint64_t offset)>;
    struct Stage
    {
        Work work;
        int after = -1; // the earlier stage (by index) this one comes after; -1: the filler
    };
    std::vector<Stage> stages;

    // 0, the first failure, or NoMemory when the pieces or threads cannot be had.
    std::uint32_t run() const;
};

} // namespace zxp::maf
