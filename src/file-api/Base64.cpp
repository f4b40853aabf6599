/*
 * Turns bytes into one line of Base64 and back, handing over the result in a SecureBuffer with its
 * length apart. Both functions work in a local buffer and move it to out as a last step, so a
 * failure leaves out as it was and outLength at 0. Decoding takes groups of four characters
 * through a table built at compile time.
 */
#include "file-api/Base64.h"

#include <array>
#include <new>

namespace zxp::maf {

namespace {

constexpr std::uint8_t kNotInAlphabet = 0xFF;

// "=" keeps kNotInAlphabet too, so padding in the first two places of a group fails the same test
// as a foreign character.
constexpr std::array<std::uint8_t, 256> makeDecodeTable()
{
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t)
        v = kNotInAlphabet;
    for (std::uint8_t i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    return t;
}
constexpr auto kDecode = makeDecodeTable();

constexpr bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::uint32_t Base64EncodeAlloc(std::span<const std::uint8_t> data, SecureBuffer& out, std::size_t& outLength)
{
    outLength = 0;
    try {
        const std::size_t length = base64EncodedLength(data.size());
        SecureBuffer text(length + 1);
        base64EncodeTo(data, reinterpret_cast<char*>(text.data()));
        out = std::move(text);
        outLength = length;
        return kBase64Ok;
    } catch (const std::bad_alloc&) {
        return kBase64NoMemory;
    }
}

std::uint32_t Base64DecodeAlloc(std::string_view text, SecureBuffer& out, std::size_t& outLength)
{
    outLength = 0;
    SecureBuffer bytes;
    try {
        // A group writes only after four characters were read, so the output cannot outgrow this:
        // 9 characters give room for 7 bytes, and their two full groups fill at most 6.
        bytes = SecureBuffer(text.size() / 4 * 3 + 1);
    } catch (const std::bad_alloc&) {
        return kBase64NoMemory;
    }
    std::size_t at = 0;
    const auto skipSpace = [&] {
        while (at < text.size() && isSpace(text[at]))
            ++at;
    };
    // The next character of a group, or -1 when the text ended.
    const auto take = [&]() -> int {
        if (at >= text.size())
            return -1;
        const auto c = static_cast<unsigned char>(text[at++]);
        // Skipping after the character lets the loop see the end when a line break follows the
        // last group.
        skipSpace();
        return c;
    };

    std::size_t produced = 0;
    skipSpace();
    while (at < text.size()) {
        const int c0 = take();
        const int c1 = take();
        const int c2 = take();
        const int c3 = take();
        if (c1 < 0 || c2 < 0 || c3 < 0)
            return kBase64Malformed;
        const std::uint8_t v0 = kDecode[static_cast<std::size_t>(c0)];
        const std::uint8_t v1 = kDecode[static_cast<std::size_t>(c1)];
        if (v0 == kNotInAlphabet || v1 == kNotInAlphabet)
            return kBase64Malformed;
        // "TWFu" has the values 19, 22, 5 and 46 and gives the bytes 77, 97 and 110; the casts
        // drop the bits above eight.
        bytes[produced++] = static_cast<std::uint8_t>((v0 << 2) | (v1 >> 4));
        if (c2 == '=') {
            if (c3 != '=')
                return kBase64Malformed;
            break;
        }
        const std::uint8_t v2 = kDecode[static_cast<std::size_t>(c2)];
        if (v2 == kNotInAlphabet)
            return kBase64Malformed;
        bytes[produced++] = static_cast<std::uint8_t>((v1 << 4) | (v2 >> 2));
        if (c3 == '=')
            break;
        const std::uint8_t v3 = kDecode[static_cast<std::size_t>(c3)];
        if (v3 == kNotInAlphabet)
            return kBase64Malformed;
        bytes[produced++] = static_cast<std::uint8_t>((v2 << 6) | v3);
    }
    out = std::move(bytes);
    outLength = produced;
    return kBase64Ok;
}

} // namespace zxp::maf
