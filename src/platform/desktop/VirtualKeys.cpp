#include "platform/desktop/VirtualKeys.h"

#include <array>
#include <utility>

namespace zxp::platform::desktop {

namespace {

// Keys outside the letter, digit and function-key runs.
constexpr std::array<std::pair<std::uint8_t, std::uint32_t>, 46> kSingles{{
    {0x08, 0xff08}, // Back
    {0x09, 0xff09}, // Tab
    {0x0D, 0xff0d}, // Return
    {0x13, 0xff13}, // Pause
    {0x1B, 0xff1b}, // Escape
    {0x20, 0x0020}, // space
    {0x21, 0xff55}, // Prior
    {0x22, 0xff56}, // Next
    {0x23, 0xff57}, // End
    {0x24, 0xff50}, // Home
    {0x25, 0xff51}, // Left
    {0x26, 0xff52}, // Up
    {0x27, 0xff53}, // Right
    {0x28, 0xff54}, // Down
    {0x2C, 0xff61}, // Print
    {0x2D, 0xff63}, // Insert
    {0x2E, 0xffff}, // Delete
    {0x2F, 0xff6a}, // Help
    {0x60, 0xffb0}, // KP_0 ... KP_9
    {0x61, 0xffb1}, {0x62, 0xffb2}, {0x63, 0xffb3}, {0x64, 0xffb4}, {0x65, 0xffb5},
    {0x66, 0xffb6}, {0x67, 0xffb7}, {0x68, 0xffb8}, {0x69, 0xffb9}, {0x6A, 0xffaa}, // KP_Multiply
    {0x6B, 0xffab},                                                                 // KP_Add
    {0x6C, 0xffac},                                                                 // KP_Separator
    {0x6D, 0xffad},                                                                 // KP_Subtract
    {0x6E, 0xffae},                                                                 // KP_Decimal
    {0x6F, 0xffaf},                                                                 // KP_Divide
    {0xBA, 0x003b},                                                                 // semicolon
    {0xBB, 0x003d},                                                                 // equal
    {0xBC, 0x002c},                                                                 // comma
    {0xBD, 0x002d},                                                                 // minus
    {0xBE, 0x002e},                                                                 // period
    {0xBF, 0x002f},                                                                 // slash
    {0xC0, 0x0060},                                                                 // grave
    {0xDB, 0x005b},                                                                 // bracketleft
    {0xDC, 0x005c},                                                                 // backslash
    {0xDD, 0x005d},                                                                 // bracketright
    {0xDE, 0x0027},                                                                 // apostrophe
    {0x11, 0xffe3},                                                                 // Control_L, for injected Ctrl
}};

} // namespace

std::uint32_t keysymOfVirtualKey(std::uint32_t vk)
{
    if (vk >= '0' && vk <= '9')
        return vk;
    // Letters grab and type as the unshifted key.
    if (vk >= 'A' && vk <= 'Z')
        return vk - 'A' + 'a';
    if (vk >= 0x70 && vk <= 0x87)
        return 0xffbe + (vk - 0x70); // F1 ... F24
    for (const auto& [code, keysym] : kSingles) {
        if (code == vk)
            return keysym;
    }
    return 0;
}

std::uint16_t x11ModifierMask(std::uint32_t modifiers)
{
    std::uint16_t mask = 0;
    if ((modifiers & kModShift) != 0)
        mask |= 0x1;
    if ((modifiers & kModControl) != 0)
        mask |= 0x4;
    if ((modifiers & kModAlt) != 0)
        mask |= 0x8;
    if ((modifiers & kModWin) != 0)
        mask |= 0x40;
    return mask;
}

} // namespace zxp::platform::desktop
