/*
 * Checks that a pipeline cuts a run of bytes into pieces, fills each one and takes it through the
 * stages in offset order. A test sets the piece size, the total and the filler, then adds stages,
 * each a callback with the index of the stage it follows, or -1 for straight after the filler.
 * Callbacks answer 0 to go on; another value stops the run and comes back from run(). Results
 * gather in locals captured by reference and are looked at once run() has returned.
 */
#include "file-api/PiecePipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

using namespace zxp::maf;

namespace {

struct Seen
{
    std::vector<std::uint64_t> offsets;
    std::uint64_t bytes = 0;
    std::uint32_t sum = 0;
};

TEST(PiecePipeline, EveryStageSeesEveryPieceInOrder)
{
    struct Case
    {
        std::uint64_t total;
        std::size_t pieceSize;
        std::size_t stages;
    };
    // {95, 10, 3} makes nine full pieces and one of 5 bytes; {1000, 7, 0} makes 142 full pieces
    // and one of 6, with the filler alone.
    const Case cases[] = {{0, 10, 1}, {1, 10, 1}, {10, 10, 2}, {11, 10, 2}, {95, 10, 3}, {1000, 7, 0}, {64, 64, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.total << " in " << c.pieceSize << " by " << c.stages);
        PiecePipeline p;
        p.pieceSize = c.pieceSize;
        p.total = c.total;
        std::uint64_t filled = 0;
        p.fill = [&](std::span<std::uint8_t> piece, std::uint64_t offset) {
            EXPECT_EQ(offset, filled);
            // Each byte follows from its offset modulo 256, so a stage can check a piece on its
            // own: offset 300 holds 44.
            for (std::size_t i = 0; i < piece.size(); ++i)
                piece[i] = static_cast<std::uint8_t>(offset + i);
            filled += piece.size();
            return 0u;
        };
        // Sized before the callbacks refer to it; each stage writes only its own element, so no
        // lock is needed.
        std::vector<Seen> seen(c.stages);
        for (std::size_t s = 0; s < c.stages; ++s) {
            // s is captured by value because the loop variable is gone when run() calls the stage.
            p.stages.push_back({[&seen, s](std::span<std::uint8_t> piece, std::uint64_t offset) {
                                    seen[s].offsets.push_back(offset);
                                    seen[s].bytes += piece.size();
                                    // A wrong byte turns into a nonzero result of run(), which the
                                    // ASSERT below catches.
                                    for (std::size_t i = 0; i < piece.size(); ++i)
                                        if (piece[i] != static_cast<std::uint8_t>(offset + i))
                                            return 1u;
                                    return 0u;
                                },
                                -1});
        }
        ASSERT_EQ(p.run(), 0u);
        EXPECT_EQ(filled, c.total);
        for (const Seen& s : seen) {
            EXPECT_EQ(s.bytes, c.total);
            for (std::size_t i = 0; i < s.offsets.size(); ++i)
                EXPECT_EQ(s.offsets[i], i * c.pieceSize);
        }
    }
}

TEST(PiecePipeline, FirstFailureStopsEverything)
{
    for (int failIn : {0, 1, 2}) { // the filler, the first stage, the second stage
        PiecePipeline p;
        p.pieceSize = 4;
        p.total = 400;
        std::uint64_t filled = 0;
        p.fill = [&](std::span<std::uint8_t> piece, std::uint64_t offset) {
            // Counted before the answer, so the failing piece is included: a stop right at offset
            // 40 leaves 44 of the 400 bytes.
            filled += piece.size();
            return failIn == 0 && offset == 40 ? 0xC01E001Au : 0u;
        };
        std::mutex m;
        std::uint64_t latest[2] = {0, 0};
        for (int s = 1; s <= 2; ++s) {
            p.stages.push_back({[&, s](std::span<std::uint8_t>, std::uint64_t offset) {
                                    std::lock_guard lock(m);
                                    latest[s - 1] = offset;
                                    return failIn == s && offset == 40 ? 0xC01E001Bu : 0u;
                                },
                                s == 2 ? 0 : -1});
        }
        // The filler and the stages fail with different codes, so the result also tells whose
        // failure came through.
        EXPECT_EQ(p.run(), failIn == 0 ? 0xC01E001Au : 0xC01E001Bu) << failIn;
        EXPECT_LT(filled, 400u) << "nothing is read long after the failure";
        // At most the three pieces in flight pass the failure.
        EXPECT_LE(std::max(latest[0], latest[1]), 40u + 4u * 3) << failIn;
    }
}

TEST(PiecePipeline, LaterStagesSeeWhatTheEarlierOneMade)
{
    // filler → add one → (double | record), as the cipher comes before digest and chain.
    PiecePipeline p;
    p.pieceSize = 16;
    // 62 pieces of 16 bytes and a last one of 8.
    p.total = 1000;
    p.fill = [](std::span<std::uint8_t> piece, std::uint64_t offset) {
        for (std::size_t i = 0; i < piece.size(); ++i)
            piece[i] = static_cast<std::uint8_t>(offset + i);
        return 0u;
    };
    std::vector<std::uint8_t> doubled;
    std::vector<std::uint8_t> recorded;
    p.stages.push_back({[](std::span<std::uint8_t> piece, std::uint64_t) {
                            for (auto& b : piece)
                                b = static_cast<std::uint8_t>(b + 1);
                            return 0u;
                        },
                        -1});
    // This stage and the next both follow stage 0 and get the bytes it changed in place, so they
    // must only read the piece. Appending keeps the byte order only as long as pieces arrive by
    // rising offset.
    p.stages.push_back({[&](std::span<std::uint8_t> piece, std::uint64_t) {
                            for (auto b : piece)
                                doubled.push_back(static_cast<std::uint8_t>(b * 2));
                            return 0u;
                        },
                        0});
    p.stages.push_back({[&](std::span<std::uint8_t> piece, std::uint64_t) {
                            recorded.insert(recorded.end(), piece.begin(), piece.end());
                            return 0u;
                        },
                        0});
    ASSERT_EQ(p.run(), 0u);
    ASSERT_EQ(recorded.size(), 1000u);
    ASSERT_EQ(doubled.size(), 1000u);
    for (std::size_t i = 0; i < 1000; ++i) {
        // Both sides wrap at 256: recorded[255] is 0 and doubled[200] is 402 - 256 = 146.
        EXPECT_EQ(recorded[i], static_cast<std::uint8_t>(i + 1)) << i;
        EXPECT_EQ(doubled[i], static_cast<std::uint8_t>((i + 1) * 2)) << i;
    }
}

} // namespace
