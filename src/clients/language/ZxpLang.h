#pragma once
// zxplang64: the language data of the pre-boot environment. Kind 1 is the MBR loader's string
// table ("ZXSC", its size as a 16-bit value at byte 4, zero-ended texts from byte 8, at most 2048
// bytes); kind 2 is the UEFI pre-boot manager's language file (its 29 texts as UTF-16LE lines, CR LF
// after each, no byte-order mark). Language 0 is the suite's own user-interface language; a
// language without texts of its own gets English. The same kind and language give the same bytes
// on every machine.
#include <cstdint>

#if defined(ZXPLANG64_BUILDING)
#define ZXPLANG64_API extern "C" __attribute__((visibility("default")))
#else
#define ZXPLANG64_API extern "C"
#endif

inline constexpr std::uint32_t kZxpLangLoaderTable = 1;
inline constexpr std::uint32_t kZxpLangEfiLanguageFile = 2;

// 0 and a block the caller releases with ZXPLANG_FreeMemory; 0x80070057 for an unknown kind, a
// non-zero reserved argument or a null output, 0x8007000E when the block cannot be had.
ZXPLANG64_API std::uint32_t ZXPLANG_MakeLanguageData(std::uint32_t kind, std::uint32_t langId, std::uint32_t reserved,
                                                     void** data, std::uint32_t* size);
ZXPLANG64_API void ZXPLANG_FreeMemory(void* data);
