/*
 * Converts message bus frames to and from little-endian bytes at fixed offsets. A request is read
 * in pieces: the caller fills the span from want() and reports the count to advance(), which
 * gathers and checks the 48-byte header before it accepts payload. m_have counts within the part
 * under way and restarts at zero between the two. Once the state is Complete or Malformed it stays
 * so, and want() returns an empty span.
 */
#include "platform/ipc/Wire.h"

#include <algorithm>

#include "base/ByteOrder.h"

namespace zxp::platform::ipc {
namespace {

constexpr std::uint32_t kRequestMagic = 0x4D50585A; // "ZXPM"
constexpr std::uint32_t kReplyMagic = 0x5250585A;   // "ZXPR"
constexpr std::uint16_t kVersion = 1;
// Payload memory grows with the bytes that really arrive, never with what a header claims.
constexpr std::size_t kPayloadStep = 1u << 20;

} // namespace

std::array<std::byte, kHeaderSize> encodeHeader(const Frame& frame, std::uint32_t payloadLength)
{
    // Zero filling matters: the words at 12 and 44 are not stored below, and advance() refuses a
    // header where either is nonzero.
    std::array<std::byte, kHeaderSize> h{};
    storeLe32(&h[0], kRequestMagic);
    storeLe16(&h[4], kVersion);
    storeLe16(&h[6], static_cast<std::uint16_t>(frame.kind));
    storeLe32(&h[8], frame.message);
    storeLe64(&h[16], frame.wParam);
    storeLe64(&h[24], frame.lParam);
    storeLe64(&h[32], frame.dwData);
    storeLe32(&h[40], payloadLength);
    return h;
}

std::array<std::byte, kReplySize> encodeReply(std::uint64_t result)
{
    std::array<std::byte, kReplySize> r{};
    storeLe32(&r[0], kReplyMagic);
    storeLe64(&r[8], result);
    return r;
}

std::optional<std::uint64_t> decodeReply(std::span<const std::byte, kReplySize> reply)
{
    if (loadLe32(&reply[0]) != kReplyMagic || loadLe32(&reply[4]) != 0)
        return std::nullopt;
    return loadLe64(&reply[8]);
}

std::span<std::byte> FrameReader::want()
{
    if (m_state != State::NeedMore)
        return {};
    if (!m_inPayload)
        return std::span<std::byte>(m_header).subspan(m_have);
    auto& payload = m_frame.payload;
    // The buffer grows only once it is full. A 2.5 MiB payload gets room for 1, then 2, then 2.5
    // MiB.
    if (m_have == payload.size())
        payload.resize(std::min<std::size_t>(m_payloadLength, payload.size() + kPayloadStep));
    return std::span<std::byte>(payload).subspan(m_have);
}

FrameReader::State FrameReader::advance(std::size_t received)
{
    if (m_state != State::NeedMore)
        return m_state;
    m_have += received;
    if (!m_inPayload) {
        if (m_have < kHeaderSize)
            return m_state;
        const std::byte* h = m_header.data();
        auto kind = loadLe16(h + 6);
        m_frame.kind = static_cast<FrameKind>(kind);
        m_frame.message = loadLe32(h + 8);
        m_frame.wParam = loadLe64(h + 16);
        m_frame.lParam = loadLe64(h + 24);
        m_frame.dwData = loadLe64(h + 32);
        m_payloadLength = loadLe32(h + 40);
        bool copyData = kind == static_cast<std::uint16_t>(FrameKind::CopyData);
        // WM_COPYDATA and the copy data kind must come together, so a post of that message is
        // malformed.
        bool sound =
            loadLe32(h) == kRequestMagic && loadLe16(h + 4) == kVersion && kind >= 1 && kind <= 3 &&
            loadLe32(h + 12) == 0 && loadLe32(h + 44) == 0 && (m_frame.message == kCopyDataMessage) == copyData &&
            (copyData || (m_frame.dwData == 0 && m_payloadLength == 0)) && m_payloadLength <= kMaxCopyDataBytes;
        if (!sound)
            return m_state = State::Malformed;
        m_inPayload = true;
        m_have = 0;
    }
    // Outside the header branch so that an empty payload completes in the same call as its header.
    if (m_have == m_payloadLength) {
        m_frame.payload.resize(m_payloadLength);
        m_state = State::Complete;
    }
    return m_state;
}

} // namespace zxp::platform::ipc
