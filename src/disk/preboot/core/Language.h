#pragma once
// The numbered screen texts: a built-in English table, replaced whole by the language file
// \EFI\Zentrox\ZXBTMGRX.LNG when it is present.
#include <cstddef>
#include <cstdint>

#include "disk/preboot/core/Firmware.h"

namespace zxp::boot {

inline constexpr std::size_t kDefaultTextCount = 29;
inline constexpr std::size_t kLanguageLineLimit = 50;
inline constexpr std::size_t kMenuItemCount = 3;
inline constexpr std::size_t kMenuItemLimit = 29;
inline constexpr const char16_t* kLanguageFilePath = u"\\EFI\\Zentrox\\ZXBTMGRX.LNG";

class LanguageTexts
{
public:
    // Clears the table, then reads the file; a missing or unreadable file leaves the defaults.
    Status Load(Firmware& firmware);
    // Splits a file image: longer than 4 bytes it is UTF-16 little-endian from its first byte,
    // otherwise 8-bit; any run of CR and LF separates lines. Takes at most 50 lines.
    Status LoadFromBytes(Firmware& firmware, const std::uint8_t* data, std::size_t size);
    // Back to the defaults; the storage goes back to the firmware.
    void Free(Firmware& firmware);

    // The file's line when the file gave one for this number, else the default (an empty text
    // past the default table).
    const char16_t* Text(std::size_t number) const;
    // The three main-menu items: texts 4, 5 and 6 of the file, cut to 29 characters.
    const char16_t* MenuItem(std::size_t index) const;
    std::size_t LineCount() const { return m_lineCount; }

private:
    char16_t* m_storage = nullptr;
    const char16_t* m_lines[kLanguageLineLimit] = {};
    std::size_t m_lineCount = 0;
    char16_t m_menu[kMenuItemCount][kMenuItemLimit + 1] = {};
};

const char16_t* DefaultText(std::size_t number);

} // namespace zxp::boot
