#pragma once
// Character tables of FAT names: code page 437 (short names) and Unicode upper case (long-name
// comparison). Generated into FatTables.cpp by make_tables.py.
#include <cstddef>
#include <cstdint>

namespace zxp::fat {

struct CasePair
{
    char16_t lower;
    char16_t upper;
};

extern const char16_t kCp437ToUnicode[128]; // bytes 0x80-0xFF
extern const std::uint8_t kCp437Upper[128]; // bytes 0x80-0xFF upper-cased within the code page
extern const CasePair kUnicodeUpper[];      // sorted by lower
extern const std::size_t kUnicodeUpperCount;

char16_t UnicodeUpper(char16_t c);
// 0 when c has no code page 437 byte.
std::uint8_t UnicodeToCp437(char16_t c);
char16_t Cp437ToUnicode(std::uint8_t b);

} // namespace zxp::fat
