/*
 * Runs a filler and its stages over a ring of four buffers, with piece i living in buffer i % 4.
 * The calling thread fills, and each stage has a thread that loops over the pieces in order. They
 * coordinate only through the counters in Shared, under one mutex and one condition variable,
 * while the actual work runs unlocked. A failure is recorded there and wakes everyone; run() joins
 * all threads before it returns.
 */
#include "file-api/PiecePipeline.h"

#include "file-api/Codes.h"
#include "platform/SecureBuffer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace zxp::maf {

namespace {

// Pieces in flight: one being filled, one for each step after it, one to spare for the slowest.
constexpr std::size_t kPieces = 4;

// Every field is read and written under the mutex while threads run. The counters only grow, and a
// counter's value is also the index of the next piece to take.
struct Shared
{
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t filled = 0;        // pieces handed to the stages
    std::vector<std::uint64_t> done; // pieces each stage finished
    std::uint32_t status = code::Ok; // the first failure
    bool noMore = false;             // the filler has stopped

    // Pieces that every stage has finished: done of {5, 3, 4} gives 3. The caller holds the mutex.
    std::uint64_t slowest() const { return done.empty() ? filled : *std::min_element(done.begin(), done.end()); }
    void fail(std::uint32_t s)
    {
        if (status == code::Ok)
            status = s;
    }
};

} // namespace

std::uint32_t PiecePipeline::run() const
{
    // Rounds up, so 10 bytes in pieces of 4 make 3 pieces, of 4, 4 and 2 bytes. A piece size of 0
    // counts as no pieces and avoids the division.
    const std::uint64_t count = pieceSize == 0 ? 0 : (total + pieceSize - 1) / pieceSize;
    const auto length = [&](std::uint64_t i) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, total - i * pieceSize));
    };
    if (count == 0)
        return code::Ok;

    // The first piece is the longest, so its length fits them all; a body shorter than one piece
    // gets a smaller buffer.
    const std::size_t bufferSize = length(0);
    // With no stage, or a single piece, nothing could run side by side: all of it on this thread.
    if (stages.empty() || count == 1) {
        SecureBuffer piece;
        try {
            piece = SecureBuffer(bufferSize);
        } catch (const std::bad_alloc&) {
            return code::NoMemory;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::span part(piece.data(), length(i));
            if (std::uint32_t s = fill(part, i * pieceSize); s != code::Ok)
                return s;
            // Index order is enough here, because a stage may only come after one with a lower
            // index.
            for (const auto& stage : stages)
                if (std::uint32_t s = stage.work(part, i * pieceSize); s != code::Ok)
                    return s;
        }
        return code::Ok;
    }

    std::vector<SecureBuffer> pieces;
    try {
        for (std::size_t i = 0; i < kPieces; ++i)
            pieces.emplace_back(bufferSize);
    } catch (const std::bad_alloc&) {
        return code::NoMemory;
    }
    Shared shared;
    shared.done.assign(stages.size(), 0);

    const auto stageLoop = [&](std::size_t s) {
        const int after = stages[s].after;
        // Pieces ready for this stage: filled, or done by the stage it comes after.
        const auto ready = [&] { return after < 0 ? shared.filled : shared.done[static_cast<std::size_t>(after)]; };
        // Nothing more will come: the filler stopped and the stage before, if any, caught up.
        const auto ended = [&] {
            return shared.noMore && (after < 0 || shared.done[static_cast<std::size_t>(after)] >= shared.filled);
        };
        for (;;) {
            std::uint64_t i = 0;
            {
                std::unique_lock lock(shared.mutex);
                shared.changed.wait(lock,
                                    [&] { return shared.status != code::Ok || shared.done[s] < ready() || ended(); });
                // Waking because the input ended does not mean this stage is through: with 7
                // pieces filled and 5 done it still takes the last two. It leaves only on a
                // failure or when nothing is ready.
                if (shared.status != code::Ok || shared.done[s] >= ready())
                    return;
                i = shared.done[s];
            }
            // Works without the lock so that others can run meanwhile. The buffer cannot be
            // refilled yet, since done[s] has not passed i.
            const std::uint32_t result =
                stages[s].work(std::span(pieces[i % kPieces].data(), length(i)), i * pieceSize);
            std::lock_guard lock(shared.mutex);
            if (result != code::Ok)
                shared.fail(result);
            else
                ++shared.done[s];
            // The filler and the stages wait on the same condition variable for different things,
            // so all are woken to check.
            shared.changed.notify_all();
            if (result != code::Ok)
                return;
        }
    };

    std::vector<std::thread> threads;
    try {
        for (std::size_t s = 0; s < stages.size(); ++s)
            threads.emplace_back(stageLoop, s);
    } catch (const std::system_error&) {
        {
            // Threads already started use this function's locals and must be stopped and joined
            // before it returns; destroying a joinable std::thread would end the process.
            std::lock_guard lock(shared.mutex);
            shared.fail(code::NoMemory);
            shared.changed.notify_all();
        }
        for (auto& t : threads)
            t.join();
        return code::NoMemory;
    }

    for (std::uint64_t i = 0; i < count; ++i) {
        {
            std::unique_lock lock(shared.mutex);
            // With 6 filled and the slowest stage at 2, the difference is 4 and the filler waits:
            // piece 6 belongs in buffer 2, which still holds piece 2.
            shared.changed.wait(
                lock, [&] { return shared.status != code::Ok || shared.filled - shared.slowest() < kPieces; });
            if (shared.status != code::Ok)
                break;
        }
        const std::uint32_t result = fill(std::span(pieces[i % kPieces].data(), length(i)), i * pieceSize);
        std::lock_guard lock(shared.mutex);
        if (result != code::Ok) {
            shared.fail(result);
            shared.changed.notify_all();
            break;
        }
        ++shared.filled;
        shared.changed.notify_all();
    }
    {
        std::lock_guard lock(shared.mutex);
        // Set on success and failure alike; without it, stages that have caught up would wait
        // forever and the joins below would hang.
        shared.noMore = true;
        shared.changed.notify_all();
    }
    for (auto& t : threads)
        t.join();
    // Read without the lock, as no other thread is left.
    return shared.status;
}

} // namespace zxp::maf
