/*
 * Decodes base32 text one group at a time. A table built at compile time turns a byte of text into
 * a 5-bit value or a negative mark; the inner loop packs up to eight values into one 64-bit word,
 * and the finished group is copied to the output. Groups follow until a padded group, an end mark
 * or an error returns.
 */
#include "enterprise/client/core/Base32.h"

#include <array>

namespace zxp::enterprise {

namespace {

constexpr int kSkip = -1;
constexpr int kPad = -2;
constexpr int kZero = -3;

constexpr std::array<int, 256> makeTable()
{
    std::array<int, 256> t{};
    for (int& v : t)
        v = kSkip;
    const char* alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    for (int i = 0; i < 32; ++i) {
        const auto c = static_cast<unsigned char>(alphabet[i]);
        t[c] = i;
        if (c >= 'A' && c <= 'Z')
            t[c - 'A' + 'a'] = i;
    }
    t['O'] = t['o'] = 0;
    t['I'] = t['i'] = t['L'] = t['l'] = 1;
    // Copies the entry of 'V' (27), so the alphabet loop must have run before this line.
    t['U'] = t['u'] = t['V'];
    t['='] = kPad;
    t[0] = kZero;
    return t;
}
constexpr std::array<int, 256> kTable = makeTable();

// Bytes a group gives when '=' stands at position 1..8 (0: not allowed there).
constexpr std::array<int, 9> kBytesAtPad{0, 0, 0, 1, 0, 2, 3, 0, 4};

} // namespace

int DecodeBase32(std::span<const char> text, std::span<std::uint8_t> out, bool& error, std::uint32_t& count)
{
    error = false;
    count = 0;
    std::size_t at = 0;
    auto next = [&]() -> int {
        while (at < text.size()) {
            const int v = kTable[static_cast<unsigned char>(text[at++])];
            if (v != kSkip)
                return v;
        }
        // Running out of text looks like a zero byte, so the group loop has one end to test.
        return kZero;
    };
    auto fail = [&](int marker) {
        error = true;
        return marker;
    };
    for (;;) {
        std::uint64_t bits = 0;
        int bytes = 5;
        for (int pos = 1; pos <= 8; ++pos) {
            const int v = next();
            if (v == kZero)
                return pos == 1 ? kBase32End : fail(kBase32End);
            if (v == kPad) {
                if (kBytesAtPad[pos] == 0)
                    return fail(kBase32BadPadding);
                bytes = kBytesAtPad[pos];
                // Moves the values to the top of the 40-bit group: with '=' at position 3, two
                // values hold 10 bits, the shift is 30 and one byte comes out.
                bits <<= 5 * (9 - pos);
                break;
            }
            bits = (bits << 5) | static_cast<std::uint64_t>(v);
        }
        // count never passes out.size(), so the subtraction cannot wrap.
        if (out.size() - count < static_cast<std::size_t>(bytes))
            return fail(kBase32BadPadding);
        for (int i = 0; i < bytes; ++i)
            out[count++] = static_cast<std::uint8_t>(bits >> (32 - 8 * i));
        if (bytes != 5)
            return bytes;
    }
}

} // namespace zxp::enterprise
