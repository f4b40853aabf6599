#pragma once
// The lenient UTF-8 decoder that the driver uses on names and texts from disk and registry.
#include <cstddef>
#include <cstdint>

namespace zxp::disk {

// Decodes length bytes into out, which holds at least length units; returns the units written.
// One- to three-byte forms give one unit each (continuation bits are not checked, three-byte values
// are kept to 16 bits). A four-byte lead, a stray continuation byte, or a lead byte whose sequence is
// cut off by the end of the input gives one "?" and skips the continuation bytes that follow it.
std::size_t Utf8ToUtf16(const std::uint8_t* bytes, std::size_t length, char16_t* out);

} // namespace zxp::disk
