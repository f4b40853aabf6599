#pragma once
// Base64 with the standard alphabet and "=" padding, as one unbroken line: the armoured message
// carries its header and ciphertext in it.
#include "base/Base64.h"
#include "platform/SecureBuffer.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zxp::maf {

inline constexpr std::uint32_t kBase64Ok = 0;
inline constexpr std::uint32_t kBase64NoMemory = 1;
inline constexpr std::uint32_t kBase64Malformed = 2; // the text ends inside a group, or holds a foreign character

// One unbroken run: base64EncodedLength(data.size()) characters, no terminator.
using zxp::base64EncodedLength;
using zxp::base64EncodeTo;

// The text in a zero-filled buffer one byte longer than the text (a NUL terminates it); outLength
// is the text's length.
std::uint32_t Base64EncodeAlloc(std::span<const std::uint8_t> data, SecureBuffer& out, std::size_t& outLength);

// Decodes `text`. White space (space, tab, LF, VT, FF, CR) is skipped before the text and after
// every character. A group whose third character is "=" ends the text after one byte, one whose
// fourth is "=" after two; whatever follows is not read. Any character outside the alphabet, a
// padding "=" where none may stand, or a text that ends inside a group gives kBase64Malformed and
// no output. The buffer has room for 3/4 of the text plus one byte; outLength is what was produced.
std::uint32_t Base64DecodeAlloc(std::string_view text, SecureBuffer& out, std::size_t& outLength);

} // namespace zxp::maf
