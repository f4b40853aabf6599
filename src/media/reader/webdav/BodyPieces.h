#pragma once
// A file's body read from the store, decrypted in file mode, and handed on piece by piece. A body of
// more than one piece is read and decrypted on a helper thread one piece ahead of the one being
// sent, so the cipher's time hides behind the socket's and a drained socket is refilled at once.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "formats/reader/StreamCipher.h"
#include "media/reader/store/FileSysAccessBase.h"

namespace zxp::roam {

// The store's handle, positioned at the body's offset in the file, and the cipher of a file-mode
// store's bodies (none for a container's, whose store decrypts).
struct BodySource
{
    FileSysAccessBase& store;
    StoreHandle file;
    AesCipher* cipher;
    std::uint64_t offset;
};

enum class BodyOutcome
{
    Sent,
    EndedEarly, // the file ended before the length asked for
    Failed,     // the cipher or the sink failed
};

struct BodyResult
{
    BodyOutcome outcome;
    std::uint64_t sent;
};

// Takes one piece of plaintext and the count of bytes sent before it; false stops the transfer.
using PieceSink = std::function<bool(const std::uint8_t* bytes, std::size_t count, std::uint64_t before)>;

// length bytes of the body in pieces of at most pieceSize, all on the calling thread.
BodyResult SendBodyInTurn(const BodySource& source, std::uint64_t length, std::size_t pieceSize, const PieceSink& sink);

// The same with the next piece read and decrypted on a helper thread while the sink takes one; in
// turn when no thread can be started. The sink is called on the calling thread.
BodyResult SendBodyAhead(const BodySource& source, std::uint64_t length, std::size_t pieceSize, const PieceSink& sink);

} // namespace zxp::roam
