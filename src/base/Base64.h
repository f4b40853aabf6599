#pragma once
// Base64 with the standard alphabet and "=" padding: the armoured message, key records, recovery
// data and large mail attachments are written with it, and mail attachments read. Header-only and freestanding like
// HexDigits.h, so any layer can compile it in.
#include <cstddef>
#include <cstdint>
#include <span>

namespace zxp {

inline constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 4 × ceil(n / 3).
constexpr std::size_t base64EncodedLength(std::size_t n) noexcept
{
    return (n + 2) / 3 * 4;
}

// Writes exactly base64EncodedLength(data.size()) characters as one unbroken run, no terminator.
inline void base64EncodeTo(std::span<const std::uint8_t> data, char* out) noexcept
{
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    for (; n >= 3; n -= 3, p += 3) {
        *out++ = kBase64Alphabet[p[0] >> 2];
        *out++ = kBase64Alphabet[((p[0] << 4) & 0x3F) | (p[1] >> 4)];
        *out++ = kBase64Alphabet[((p[1] << 2) & 0x3F) | (p[2] >> 6)];
        *out++ = kBase64Alphabet[p[2] & 0x3F];
    }
    if (n == 1) {
        *out++ = kBase64Alphabet[p[0] >> 2];
        *out++ = kBase64Alphabet[(p[0] << 4) & 0x3F];
        *out++ = '=';
        *out++ = '=';
    } else if (n == 2) {
        *out++ = kBase64Alphabet[p[0] >> 2];
        *out++ = kBase64Alphabet[((p[0] << 4) & 0x3F) | (p[1] >> 4)];
        *out++ = kBase64Alphabet[(p[1] << 2) & 0x3F];
        *out++ = '=';
    }
}

// Mail's line layout: 57 bytes (76 characters) to a line, every line ending in "\n", the last one
// too; nothing at all for no data.
inline constexpr std::size_t kBase64LineBytes = 57;

constexpr std::size_t base64LinesLength(std::size_t n) noexcept
{
    return n / kBase64LineBytes * (base64EncodedLength(kBase64LineBytes) + 1) +
           (n % kBase64LineBytes != 0 ? base64EncodedLength(n % kBase64LineBytes) + 1 : 0);
}

// Writes exactly base64LinesLength(data.size()) characters.
inline void base64LinesTo(std::span<const std::uint8_t> data, char* out) noexcept
{
    for (std::size_t at = 0; at < data.size(); at += kBase64LineBytes) {
        const auto line = data.subspan(at, data.size() - at < kBase64LineBytes ? data.size() - at : kBase64LineBytes);
        base64EncodeTo(line, out);
        out += base64EncodedLength(line.size());
        *out++ = '\n';
    }
}

namespace detail {
struct Base64Ranks
{
    std::uint8_t of[256];
};
constexpr Base64Ranks makeBase64Ranks() noexcept
{
    Base64Ranks r{};
    for (auto& v : r.of)
        v = 0x80;
    for (std::uint8_t i = 0; i < 64; ++i)
        r.of[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    return r;
}
inline constexpr Base64Ranks kBase64Ranks = makeBase64Ranks();
} // namespace detail

// Decodes base64 text already known to be well formed (symbols, blanks between them, padding only
// at its end) piece by piece: the symbols are decoded, anything else is passed over, and a group
// cut between pieces is carried to the next. Groups of four that stand together, as they do in
// mail's lines, are decoded whole.
class Base64Symbols
{
public:
    // Decodes `text`, writing at most text.size() / 4 * 3 + 3 bytes to out; how many it wrote.
    std::size_t decode(std::span<const std::uint8_t> text, std::uint8_t* out) noexcept
    {
        const std::uint8_t* p = text.data();
        const std::uint8_t* const end = p + text.size();
        std::uint8_t* const start = out;
        while (p < end) {
            if (m_held == 0) {
                for (; end - p >= 4; p += 4, out += 3) {
                    const std::uint32_t a = kRank[p[0]], b = kRank[p[1]], c = kRank[p[2]], d = kRank[p[3]];
                    if (((a | b | c | d) & kNotSymbol) != 0)
                        break;
                    const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
                    out[0] = static_cast<std::uint8_t>(v >> 16);
                    out[1] = static_cast<std::uint8_t>(v >> 8);
                    out[2] = static_cast<std::uint8_t>(v);
                }
                if (p == end)
                    break;
            }
            const std::uint8_t r = kRank[*p++];
            if ((r & kNotSymbol) != 0)
                continue;
            m_bits = m_bits << 6 | r;
            if (++m_held == 4) {
                *out++ = static_cast<std::uint8_t>(m_bits >> 16);
                *out++ = static_cast<std::uint8_t>(m_bits >> 8);
                *out++ = static_cast<std::uint8_t>(m_bits);
                m_held = 0;
                m_bits = 0;
            }
        }
        return static_cast<std::size_t>(out - start);
    }

    // The bytes of a last group the padding cut short (none, one or two); how many it wrote.
    std::size_t finish(std::uint8_t* out) noexcept
    {
        std::size_t n = 0;
        if (m_held == 2) {
            out[n++] = static_cast<std::uint8_t>(m_bits >> 4);
        } else if (m_held == 3) {
            out[n++] = static_cast<std::uint8_t>(m_bits >> 10);
            out[n++] = static_cast<std::uint8_t>(m_bits >> 2);
        }
        m_held = 0;
        m_bits = 0;
        return n;
    }

private:
    static constexpr std::uint8_t kNotSymbol = 0x80;
    static constexpr const std::uint8_t* kRank = detail::kBase64Ranks.of;

    std::uint32_t m_bits = 0;
    int m_held = 0;
};

} // namespace zxp
