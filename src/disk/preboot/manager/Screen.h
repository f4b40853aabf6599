#pragma once
// The manager's text screens on the firmware's 80x25 console: boxes, positioned text, message
// boxes, the line editor that reads names and passwords, and the main menu.
#include <cstddef>
#include <cstdint>

#include "disk/preboot/core/Firmware.h"
#include "disk/preboot/core/Language.h"

namespace zxp::boot {

struct KeyboardInput;

inline constexpr std::uint32_t kScreenColumns = 80;
inline constexpr std::uint32_t kScreenRows = 25;
inline constexpr std::uint8_t kAttrScreen = 0x7F;
inline constexpr std::uint8_t kAttrSelected = 0x0F;
inline constexpr std::uint8_t kAttrProduct = 0x7B;
inline constexpr std::uint8_t kAttrMessage = 0x74;
inline constexpr std::uint8_t kAttrStrong = 0x7A; // also the user's name on the new-password screen
inline constexpr std::uint8_t kAttrMedium = 0x7E;
inline constexpr std::uint8_t kAttrWeak = 0x7C;
inline constexpr char16_t kFieldOverflowMark = u'\u25C4';
inline constexpr std::size_t kFieldVisible = 39;

// Fills the rectangle with `fill` in the attribute; clipped to the screen.
void FillRect(Firmware& firmware, std::uint32_t column, std::uint32_t row, std::uint32_t width, std::uint32_t height,
              char16_t fill, std::uint8_t attribute);
// A frame of single (or double) lines, its inside filled with `fill`.
void DrawBox(Firmware& firmware, std::uint32_t column, std::uint32_t row, std::uint32_t width, std::uint32_t height,
             bool doubleLines, char16_t fill, std::uint8_t attribute);
void PrintAt(Firmware& firmware, std::uint32_t column, std::uint32_t row, std::uint8_t attribute, const char16_t* text);
void PrintAsciiAt(Firmware& firmware, std::uint32_t column, std::uint32_t row, std::uint8_t attribute,
                  const char* text);
// A double-line box in the message attribute on row 13, centred, text length + 8 wide; waits for a
// key, then blanks its area.
void MessageBox(Firmware& firmware, const char16_t* text);
struct MessageBoxLayout
{
    std::uint32_t column;
    std::uint32_t width;
    std::uint32_t textLength;
};
MessageBoxLayout MessageBoxPlacement(const char16_t* text);
// Drops the keys already waiting, waits for one key and drops it with the keys that came in with it.
void WaitForAnyKey(Firmware& firmware);

enum class EditResult
{
    Done,
    Aborted, // Esc, or Enter on an empty field
    NoInput, // the console will never give a key (the host's script ended)
};

// Edits a line at the given position: Enter or Tab finish, Backspace and cursor-left remove the
// last character, F5 shows a masked field in clear and back, Esc aborts. Keys that carry no
// character add nothing. At most the last 39 characters show, after U+25C4 when there are more.
// `text` gets `capacity` - 1 characters at most and a terminating zero; *length the count.
// With `keyboard`, keys come through the selected map and F2 switches maps. `afterKey`, when
// given, sees the text after every key (the strength gauge); the cursor is put back after it.
using EditKeyHook = void (*)(void* context, const char16_t* text, std::size_t length);
EditResult EditLine(Firmware& firmware, std::uint32_t column, std::uint32_t row, bool masked, char16_t* text,
                    std::size_t capacity, std::size_t* length, KeyboardInput* keyboard = nullptr,
                    EditKeyHook afterKey = nullptr, void* hookContext = nullptr);

} // namespace zxp::boot
