#pragma once
// The frames of the message bus. One connection carries one request; a sent request gets one reply.
//
// Request, little-endian, 48 bytes then the payload:
//   0 u32 magic "ZXPM"   4 u16 version (1)   6 u16 kind (1 post, 2 send, 3 copy data)
//   8 u32 message       12 u32 zero          16 u64 wParam   24 u64 lParam
//  32 u64 dwData (copy data only, else 0)    40 u32 payload length (copy data only)   44 u32 zero
// Reply, 16 bytes: 0 u32 magic "ZXPR"   4 u32 zero   8 u64 result.
//
// The reader takes nothing on trust: a frame whose header is unsound, whose payload would pass
// kMaxCopyDataBytes, or that is cut short is refused before its payload is held in memory.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zxp::platform::ipc {

// The largest WM_COPYDATA payload the bus carries (64 MiB); larger ones are refused by both ends.
inline constexpr std::uint32_t kMaxCopyDataBytes = 64u << 20;
inline constexpr std::size_t kHeaderSize = 48;
inline constexpr std::size_t kReplySize = 16;
inline constexpr std::uint32_t kCopyDataMessage = 0x004A; // WM_COPYDATA

enum class FrameKind : std::uint16_t
{
    Post = 1,
    Send = 2,
    CopyData = 3,
};

struct Frame
{
    FrameKind kind = FrameKind::Post;
    std::uint32_t message = 0;
    std::uint64_t wParam = 0;
    std::uint64_t lParam = 0;
    std::uint64_t dwData = 0;
    std::vector<std::byte> payload;
};

std::array<std::byte, kHeaderSize> encodeHeader(const Frame& frame, std::uint32_t payloadLength);
std::array<std::byte, kReplySize> encodeReply(std::uint64_t result);
std::optional<std::uint64_t> decodeReply(std::span<const std::byte, kReplySize> reply);

// Reads one request from a stream in pieces: read into want(), then report the count to advance().
class FrameReader
{
public:
    enum class State
    {
        NeedMore,
        Complete,
        Malformed,
    };

    std::span<std::byte> want();
    State advance(std::size_t received);
    State state() const { return m_state; }
    Frame take() { return std::move(m_frame); }

private:
    State m_state = State::NeedMore;
    std::array<std::byte, kHeaderSize> m_header{};
    std::size_t m_have = 0; // bytes of the header, then of the payload
    std::uint32_t m_payloadLength = 0;
    bool m_inPayload = false;
    Frame m_frame;
};

} // namespace zxp::platform::ipc
