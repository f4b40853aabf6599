/*
 * Moves a file's body from the store to a sink in pieces, decrypting in place where the source has
 * a cipher. One path does all of it on the calling thread; the other lets a helper thread fill two
 * buffers alternately while the caller sends them in the same order. Both read forward from the
 * handle's position and report how many bytes the sink accepted.
 */
#include "media/reader/webdav/BodyPieces.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/SecureBuffer.h"

namespace zxp::roam {

namespace {

struct Filled
{
    std::size_t count = 0; // 0 when the piece could not be filled; the outcome says why
    BodyOutcome outcome = BodyOutcome::Sent;
};

// Up to want bytes of the body from byte done on, decrypted; the handle is positioned there.
Filled fill(const BodySource& source, std::uint8_t* buffer, std::size_t want, std::uint64_t done)
{
    // A short read is fine: the callers advance by the count returned and ask again for the rest.
    const std::size_t got = source.store.ReadFileData(source.file, buffer, want);
    if (got == 0)
        return {0, BodyOutcome::EndedEarly};
    // The key stream depends on the position in the file, not in the body, hence offset + done.
    if (source.cipher != nullptr &&
        !CtrTransformWithCipher(source.cipher, source.store.GetDataIV(), source.offset + done, buffer, got))
        return {0, BodyOutcome::Failed};
    return {got, BodyOutcome::Sent};
}

std::size_t pieceOf(std::uint64_t length, std::size_t pieceSize)
{
    // At least 1, so that an empty body still gets a buffer; a body of 10 bytes gets one of 10
    // even when pieceSize is larger.
    return static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, std::max<std::uint64_t>(length, 1)));
}

} // namespace

BodyResult SendBodyInTurn(const BodySource& source, std::uint64_t length, std::size_t pieceSize, const PieceSink& sink)
{
    SecureBuffer buffer(pieceOf(length, pieceSize));
    std::uint64_t done = 0;
    while (done < length) {
        const Filled piece =
            fill(source, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done)),
                 done);
        if (piece.count == 0)
            return {piece.outcome, done};
        // A piece the sink refused is not counted in done.
        if (!sink(buffer.data(), piece.count, done))
            return {BodyOutcome::Failed, done};
        done += piece.count;
    }
    return {BodyOutcome::Sent, done};
}

BodyResult SendBodyAhead(const BodySource& source, std::uint64_t length, std::size_t pieceSize, const PieceSink& sink)
{
    // Two slots taken in turn: the helper fills one while the sink takes the other. A slot belongs to
    // the helper while it is not ready and to the sink while it is.
    struct Slot
    {
        SecureBuffer bytes;
        Filled filled;
        bool ready = false;
    };
    const std::size_t size = pieceOf(length, pieceSize);
    std::array<Slot, 2> slots{Slot{SecureBuffer(size), {}, false}, Slot{SecureBuffer(size), {}, false}};
    std::mutex lock;
    std::condition_variable changed;
    bool stop = false;

    // Only this thread touches the store handle once it runs. With a size of 64 and a length of
    // 150 it fills slot 0 with 64 bytes, slot 1 with 64, then slot 0 again with 22.
    const auto readAhead = [&] {
        std::uint64_t done = 0;
        for (std::size_t index = 0; done < length; ++index) {
            Slot& slot = slots[index % 2];
            {
                std::unique_lock held(lock);
                changed.wait(held, [&] { return !slot.ready || stop; });
                if (stop)
                    return;
            }
            // Filled without the lock, since the slot is the helper's until ready is set; holding
            // it would make the sender wait for the read.
            const Filled filled = fill(source, slot.bytes.data(),
                                       static_cast<std::size_t>(std::min<std::uint64_t>(size, length - done)), done);
            {
                const std::lock_guard held(lock);
                slot.filled = filled;
                slot.ready = true;
            }
            changed.notify_all();
            if (filled.count == 0)
                return;
            done += filled.count;
        }
    };
    std::thread helper;
    try {
        helper = std::thread(readAhead);
    } catch (const std::system_error&) {
        // Nothing has been read yet, so the handle is still at the start of the body.
        return SendBodyInTurn(source, length, pieceSize, sink);
    }

    BodyResult result{BodyOutcome::Sent, 0};
    for (std::size_t index = 0; result.sent < length; ++index) {
        Slot& slot = slots[index % 2];
        {
            std::unique_lock held(lock);
            changed.wait(held, [&] { return slot.ready; });
        }
        // A failed fill arrives in its turn, after the pieces read before it have been sent.
        if (slot.filled.count == 0) {
            result.outcome = slot.filled.outcome;
            break;
        }
        if (!sink(slot.bytes.data(), slot.filled.count, result.sent)) {
            result.outcome = BodyOutcome::Failed;
            break;
        }
        result.sent += slot.filled.count;
        {
            const std::lock_guard held(lock);
            slot.ready = false;
        }
        changed.notify_all();
    }
    {
        // Set under the lock so that the helper cannot miss it between testing its condition and
        // going to sleep. After an early break it may be waiting for a slot that will not be
        // freed.
        const std::lock_guard held(lock);
        stop = true;
    }
    changed.notify_all();
    // The helper uses this function's locals by reference, so it must end before they do.
    helper.join();
    return result;
}

} // namespace zxp::roam
