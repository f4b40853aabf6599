#pragma once
// Crockford base32 as the server writes recovery strings: groups of eight significant characters
// make five bytes, most significant bits first; '0'/'O'/'o', '1'/'I'/'i'/'L'/'l' and 'U'/'V' read
// alike, '=' pads the last group, a zero byte ends the text and every other byte is skipped.
#include <cstdint>
#include <span>

namespace zxp::enterprise {

inline constexpr int kBase32End = -3; // the text ended at a group boundary (no error), or a zero byte broke a group
inline constexpr int kBase32BadPadding = -2; // a '=' where a character must stand

// Decodes `text` (ended by a zero byte or by its span's end) into `out`. Returns the byte count of a
// final padded group (1 to 4), or one of the markers above; `error` tells an end from a failure and
// `count` holds every byte written. A group that would not fit in `out` is an error (-2) and is not
// written, as is the unfinished group of any other error.
int DecodeBase32(std::span<const char> text, std::span<std::uint8_t> out, bool& error, std::uint32_t& count);

} // namespace zxp::enterprise
