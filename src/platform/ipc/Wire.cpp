#include "platform/ipc/Wire.h"

#include <algorithm>

namespace zxp::platform::ipc {
namespace {

constexpr std::uint32_t kRequestMagic = 0x4D50585A; // "ZXPM"
constexpr std::uint32_t kReplyMagic = 0x5250585A;   // "ZXPR"
constexpr std::uint16_t kVersion = 1;
// Payload memory grows with the bytes that really arrive, never with what a header claims.
constexpr std::size_t kPayloadStep = 1u << 20;

template <class T> void put(std::byte* at, T value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i)
        at[i] = static_cast<std::byte>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
}

template <class T> T get(const std::byte* at)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    return static_cast<T>(v);
}

} // namespace

std::array<std::byte, kHeaderSize> encodeHeader(const Frame& frame, std::uint32_t payloadLength)
{
    std::array<std::byte, kHeaderSize> h{};
    put<std::uint32_t>(&h[0], kRequestMagic);
    put<std::uint16_t>(&h[4], kVersion);
    put<std::uint16_t>(&h[6], static_cast<std::uint16_t>(frame.kind));
    put<std::uint32_t>(&h[8], frame.message);
    put<std::uint64_t>(&h[16], frame.wParam);
    put<std::uint64_t>(&h[24], frame.lParam);
    put<std::uint64_t>(&h[32], frame.dwData);
    put<std::uint32_t>(&h[40], payloadLength);
    return h;
}

std::array<std::byte, kReplySize> encodeReply(std::uint64_t result)
{
    std::array<std::byte, kReplySize> r{};
    put<std::uint32_t>(&r[0], kReplyMagic);
    put<std::uint64_t>(&r[8], result);
    return r;
}

std::optional<std::uint64_t> decodeReply(std::span<const std::byte, kReplySize> reply)
{
    if (get<std::uint32_t>(&reply[0]) != kReplyMagic || get<std::uint32_t>(&reply[4]) != 0)
        return std::nullopt;
    return get<std::uint64_t>(&reply[8]);
}

std::span<std::byte> FrameReader::want()
{
    if (m_state != State::NeedMore)
        return {};
    if (!m_inPayload)
        return std::span<std::byte>(m_header).subspan(m_have);
    auto& payload = m_frame.payload;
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
        auto kind = get<std::uint16_t>(h + 6);
        m_frame.kind = static_cast<FrameKind>(kind);
        m_frame.message = get<std::uint32_t>(h + 8);
        m_frame.wParam = get<std::uint64_t>(h + 16);
        m_frame.lParam = get<std::uint64_t>(h + 24);
        m_frame.dwData = get<std::uint64_t>(h + 32);
        m_payloadLength = get<std::uint32_t>(h + 40);
        bool copyData = kind == static_cast<std::uint16_t>(FrameKind::CopyData);
        bool sound = get<std::uint32_t>(h) == kRequestMagic && get<std::uint16_t>(h + 4) == kVersion && kind >= 1 &&
                     kind <= 3 && get<std::uint32_t>(h + 12) == 0 && get<std::uint32_t>(h + 44) == 0 &&
                     (m_frame.message == kCopyDataMessage) == copyData &&
                     (copyData || (m_frame.dwData == 0 && m_payloadLength == 0)) &&
                     m_payloadLength <= kMaxCopyDataBytes;
        if (!sound)
            return m_state = State::Malformed;
        m_inPayload = true;
        m_have = 0;
    }
    if (m_have == m_payloadLength) {
        m_frame.payload.resize(m_payloadLength);
        m_state = State::Complete;
    }
    return m_state;
}

} // namespace zxp::platform::ipc
