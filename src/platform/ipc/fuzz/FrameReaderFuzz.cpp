// Feeds a stream of bytes to the message bus's frame reader in pieces of the sizes the first byte
// picks, as a socket would hand them over. The reader must refuse or complete a frame without
// holding more than the frame's payload, and a frame it completes must encode back to the header
// it came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform/ipc/Wire.h"

using namespace zxp::platform::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t step = 1 + data[0] % 61;
    const auto* in = reinterpret_cast<const std::byte*>(data + 1);
    const std::size_t length = size - 1;

    if (length >= kReplySize)
        (void)decodeReply(std::span<const std::byte, kReplySize>(in, kReplySize));

    FrameReader reader;
    std::size_t at = 0;
    while (reader.state() == FrameReader::State::NeedMore && at < length) {
        const std::span<std::byte> room = reader.want();
        if (room.empty())
            std::abort(); // wants more, yet offers no room for it
        const std::size_t n = std::min({room.size(), step, length - at});
        std::memcpy(room.data(), in + at, n);
        at += n;
        reader.advance(n);
    }
    if (reader.state() != FrameReader::State::Complete)
        return 0;
    const Frame frame = reader.take();
    const auto header = encodeHeader(frame, static_cast<std::uint32_t>(frame.payload.size()));
    if (at != kHeaderSize + frame.payload.size() || std::memcmp(header.data(), in, kHeaderSize) != 0 ||
        (!frame.payload.empty() && std::memcmp(frame.payload.data(), in + kHeaderSize, frame.payload.size()) != 0))
        std::abort();
    return 0;
}
