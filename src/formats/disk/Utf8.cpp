/*
 * Turns UTF-8 bytes into 16-bit units in one forward pass, writing at most one unit per input byte
 * consumed.
 */
#include "formats/disk/Utf8.h"

namespace zxp::disk {

namespace {
bool isContinuation(std::uint8_t b)
{
    return (b & 0xC0) == 0x80;
}
} // namespace

std::size_t Utf8ToUtf16(const std::uint8_t* bytes, std::size_t length, char16_t* out)
{
    std::size_t written = 0;
    std::size_t i = 0;
    while (i < length) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out[written++] = lead;
            ++i;
        } else if ((lead & 0xE0) == 0xC0 && length - i >= 2) {
            // The mask removes the lead's marker bits: C3 A9 gives 0x0C0 | 0x29 = 0xE9.
            out[written++] = static_cast<char16_t>(((lead << 6) & 0x7FF) | (bytes[i + 1] & 0x3F));
            i += 2;
        } else if ((lead & 0xF0) == 0xE0 && length - i >= 3) {
            // The cast drops the lead's marker bits: E2 82 AC gives 0xE20AC, kept as 0x20AC.
            out[written++] =
                static_cast<char16_t>((lead << 12) | ((bytes[i + 1] << 6) & 0xFFF) | (bytes[i + 2] & 0x3F));
            i += 3;
        } else {
            out[written++] = u'?';
            ++i;
            while (i < length && isContinuation(bytes[i]))
                ++i;
        }
    }
    return written;
}

} // namespace zxp::disk
