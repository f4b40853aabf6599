#pragma once
// The error-text library: the text of a result code and the name of the facility that raised it.
// Both calls fill caller buffers of UTF-16 characters whose capacity (terminator included) comes
// in through the length pointer; on success the pointer receives the characters written, without
// the terminator. Any non-zero result means "no text": the buffers then hold an empty string.
#include <cstdint>

#if defined(ZXPERR64_BUILD)
#define ZXPERR64_API extern "C" __attribute__((visibility("default")))
#else
#define ZXPERR64_API extern "C"
#endif

// Results besides 0.
inline constexpr std::uint32_t ZXPERR_INVALID_PARAMETER = 87;    // a null pointer, or a first argument other than 1
inline constexpr std::uint32_t ZXPERR_INSUFFICIENT_BUFFER = 122; // *length receives the capacity needed
inline constexpr std::uint32_t ZXPERR_MESSAGE_NOT_FOUND = 317;   // no text for this code or facility

// (1, code, language (0 = default), text buffer, in: capacity / out: characters written, 0).
// Texts may hold two-character backslash-n pairs where a line break belongs. A code with bit 29
// set carries a Windows error in its low 16 bits and gets that error's text.
ZXPERR64_API std::uint32_t ZXP_FormatMessage(std::uint32_t kind, std::uint32_t code, std::uint32_t languageId,
                                             char16_t* text, std::uint32_t* length, std::uint32_t reserved);

// The short name and the description of the facility in bits 16-27 of the code.
ZXPERR64_API std::uint32_t ZXP_GetFacilityNameAndDesc(std::uint32_t code, char16_t* name, std::uint32_t* nameLength,
                                                      char16_t* description, std::uint32_t* descriptionLength);
