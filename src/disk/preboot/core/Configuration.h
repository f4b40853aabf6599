#pragma once
// The optional INI-style file zxbtmgrx.conf beside the pre-boot manager's own image. An
// administrator may place it by hand; nothing in the suite writes it.
#include <cstddef>
#include <cstdint>

#include "disk/preboot/core/Firmware.h"

namespace zxp::boot {

inline constexpr std::size_t kIniNameLimit = 49;
inline constexpr std::size_t kIniLineLimit = 254;

// Answers non-zero when the line was accepted.
using IniHandler = int (*)(void* context, const char* section, const char* name, const char* value);

// Reads `data` as lines (UTF-16 little-endian after an FF FE mark, else 8-bit; every character
// narrowed to its low byte, a line cut to 254 characters) and hands every setting to the handler.
// Answers the number (from 1) of the first line in error, 0 when none; parsing goes on after an
// error.
int ParseIni(const std::uint8_t* data, std::size_t size, IniHandler handler, void* context);

// Leading blanks, an optional sign, then decimal digits up to the first other character; no digits
// give 0. Wraps modulo 2^32 rather than overflowing.
std::int32_t ParseIniInteger(const char* text);

struct ConfigurationSettings
{
    std::int32_t debugFlags = 0;
    std::uint32_t specialFlags = 0;
};

inline constexpr std::int32_t kDebugFlagTraceFile = 0x1;
inline constexpr std::uint32_t kSpecialFlagDaisyFileOnEsp = 0x1;

// The manager's handler: section and key names compare exactly; every line is accepted.
int ConfigurationHandler(void* settings, const char* section, const char* name, const char* value);

// The configuration path beside the running image: "\EFI\x\y.efi" gives "\EFI\x\zxbtmgrx.conf".
// False when it does not fit.
bool ConfigurationPath(const char16_t* imagePath, char16_t* out, std::size_t capacity);

// Reads and parses the file; a missing or unreadable file leaves the defaults.
void ReadConfiguration(Firmware& firmware, ConfigurationSettings* settings);

} // namespace zxp::boot
