#pragma once
// The extension's text and byte helpers: wrapping and cleaning the lines of an armoured block,
// quote prefixes, the text digest, HTML paragraphs, line ends, marker search and the small maps
// between algorithm ids. Every step is bounded by the length it is given: armoured text comes from
// mail, and a short or malformed block is simply no block.
#include "mail/exchange/core/ExchRecords.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zxp::exch {

using Digest = std::array<std::uint8_t, kHashSize>;

// WrappedLength: n plus a CR LF between every two pieces of w bytes (0 for an empty text).
std::size_t WrappedLength(std::size_t n, std::uint16_t w);
// WrapLines: the text in pieces of w bytes joined by CR LF, none after the last.
std::string WrapLines(std::string_view text, std::uint16_t w);

// StripWhitespace: keeps only the bytes above 32, in order.
void StripWhitespace(std::string& text);
// BlankOccurrences: every occurrence of pattern overwritten with NULs (toNul) or line feeds.
void BlankOccurrences(std::string& text, std::string_view pattern, bool toNul);
// BlankLeadLines: from p, the rest of that line and the whole line after it become line feeds;
// the index of that second line's line feed (or the text's end).
std::size_t BlankLeadLines(std::string& text, std::size_t p);
// QuotePrefixLines: the prefix, then each non-empty line of the text (lines end at LF) followed by
// LF and the prefix again. Nothing for an empty prefix or text.
std::optional<std::string> QuotePrefixLines(std::string_view prefix, std::string_view text);

// TextDigest: SHA-1 of the bytes less the last one; filtered, only bytes 0x20-0x7F, CR and LF are
// kept first (the digest the first message writers took over text). False when hashing fails.
bool TextDigest(std::span<const std::uint8_t> data, bool filter, std::span<std::uint8_t, kHashSize> out);

// RemoveByte: every byte equal to value dropped, in place; the new length.
std::size_t RemoveByte(std::string& text, char value);
bool IsAllSpaces(std::string_view text);
bool IsAllSpacesW(std::u16string_view text);

// PlainTextToHtmlParagraphs: each CR LF-separated line as "<DIV><SPAN>line</SPAN></DIV>" (an
// empty or all-space line as "<DIV><SPAN></SPAN>&nbsp;</DIV>"), each followed by CR LF. The lines
// are decrypted text from a sender: &, <, > and " are escaped so that nothing in them becomes
// markup in the stored message.
std::string PlainTextToHtmlParagraphs(std::string_view text);
// NormaliseLineEnds: a lone LF gets a CR before it, a lone CR an LF after it.
std::string NormaliseLineEnds(std::string_view text);

// WideToUtf8 / Utf8ToWide: 0, or the Windows error 1113 with bit 0x20000000 for text that does
// not convert.
std::uint32_t WideToUtf8(std::u16string_view text, std::string& out);
std::uint32_t Utf8ToWide(std::string_view text, std::u16string& out);

// FindBytes: the offset of the first occurrence; none for an empty data or pattern.
std::optional<std::size_t> FindBytes(std::string_view data, std::string_view pattern);
// FindMarkedRegion: the region from one byte after the begin marker up to the end marker after it.
bool FindMarkedRegion(std::string_view data, std::string_view begin, std::string_view end, std::size_t& offset,
                      std::size_t& length);

// Token algorithm ids 1, 2, 3 and the stored ones 3, 5, 9; -1 for anything else.
std::int32_t AlgorithmIdToInternal(std::int32_t apiId);
std::int32_t AlgorithmIdToExternal(std::int32_t storedId);

// HasExtension: the text after the last "." equals ext (with its dot), ASCII case ignored.
bool HasExtension(std::string_view name, std::string_view ext);
// StripExtension: the path cut at its last "." when ext matches, or always when ext is empty.
std::string StripExtension(std::string_view path, std::string_view ext);

} // namespace zxp::exch
