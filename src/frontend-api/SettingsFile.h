#pragma once
// tokenstore.usr: the user's settings tree as a flat list of values, kept beside the key-file when
// settings travel with it. Little-endian; texts are UTF-16 with their terminator and lengths in bytes.
//
//   u32 0                                        header
//   { u32 P, P bytes path,                        sub-key below Software\Zentrox\Client (P 0: the key itself)
//     u32 type (never 0), u32 N, N bytes name,    registry type number, value name
//     u32 D, D bytes data }*                      the value's data as stored
//   u32 0, u32 0                                  end
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zxp::feapi::settingsfile {

// Longest path or name in bytes, terminator included (259 characters).
inline constexpr std::uint32_t kMaxTextBytes = 520;
// Refused beyond this: a settings tree is a few kilobytes.
inline constexpr std::size_t kMaxFileBytes = 16u << 20;

struct Entry
{
    std::u16string path; // "" for the settings key itself, else sub-keys joined by backslashes
    std::uint32_t type = 0;
    std::u16string name;
    std::vector<std::uint8_t> data;
};

enum class ParseError
{
    None,
    BadHeader, // not 0, or shorter than four bytes
    Truncated, // the file ends inside an entry or before the end marker
    BadLength, // an odd text length, one over the limit, or a text without its terminator
    TooLarge,  // larger than kMaxFileBytes
};

struct ParseResult
{
    ParseError error = ParseError::None;
    std::vector<Entry> entries;
};

// Reads the whole file. Entries whose name or data length is 0 carry nothing and are left out.
ParseResult parse(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> serialize(const std::vector<Entry>& entries);

// Whether a stored path may become a key below the settings key: non-empty components of at most 255
// characters, no control characters or unpaired surrogates, and short enough to join.
bool isAcceptablePath(std::u16string_view path);

} // namespace zxp::feapi::settingsfile
