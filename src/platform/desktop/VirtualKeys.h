#pragma once
// Key codes as the hot-key records store them (a virtual-key code and Alt/Ctrl/Shift/Windows bits)
// and the X11 keysyms and modifier masks they stand for. Punctuation keys are named as on the US
// layout; on another layout a grab follows the key that types that character.
#include <cstdint>

namespace zxp::platform::desktop {

// Modifier bits of a hot key's high byte.
inline constexpr std::uint32_t kModAlt = 0x1;
inline constexpr std::uint32_t kModControl = 0x2;
inline constexpr std::uint32_t kModShift = 0x4;
inline constexpr std::uint32_t kModWin = 0x8;

// The keysym of a virtual-key code; 0 for a code without one.
std::uint32_t keysymOfVirtualKey(std::uint32_t vk);
// The X11 modifier mask (Shift 1, Control 4, Mod1 8, Mod4 64) of the modifier bits; other bits are ignored.
std::uint16_t x11ModifierMask(std::uint32_t modifiers);

} // namespace zxp::platform::desktop
