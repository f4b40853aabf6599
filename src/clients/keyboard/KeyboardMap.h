#pragma once
// The pre-boot keyboard map of one layout (11,380 bytes): for every PC set-1 scan code the
// character of the key in the states none, shift, control and alt (AltGr), and the dead-key
// compositions, so that a password typed before the system starts is the one typed after.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "clients/keyboard/KeyboardLayouts.h"

namespace zxp::keyboard {

inline constexpr std::size_t kMapSize = 11380;
using KeyboardMap = std::array<std::uint8_t, kMapSize>;
static_assert(sizeof(KeyboardMap) == 11380);

namespace mapoff {
inline constexpr std::size_t format = 0;
inline constexpr std::size_t klid = 1;
inline constexpr std::size_t displayName = 69;
inline constexpr std::size_t displayNameSize = 66;
inline constexpr std::size_t keys = 135;
inline constexpr std::size_t keyStride = 38;
inline constexpr std::size_t entrySize = 9;
inline constexpr std::size_t keyCount = 128;
inline constexpr std::size_t compositionCount = 4997;
inline constexpr std::size_t compositions = 4998;
inline constexpr std::size_t compositionSize = 12;
} // namespace mapoff
static_assert(mapoff::displayName + mapoff::displayNameSize == mapoff::keys);
// The last key's two reserved bytes are where the composition count and table begin.
static_assert(mapoff::keys + (mapoff::keyCount - 1) * mapoff::keyStride + 4 * mapoff::entrySize ==
              mapoff::compositionCount);
inline constexpr std::size_t kMaxCompositions = 255;
static_assert(mapoff::compositions + kMaxCompositions * mapoff::compositionSize <= kMapSize);

inline constexpr std::uint8_t kMapFormat = 3;

// Modifier states of the four entries of a key, and the flags of an entry.
inline constexpr std::uint8_t kStateNone = 0, kStateShift = 0x01, kStateControl = 0x02, kStateAlt = 0x04;
inline constexpr std::uint8_t kFlagDeadKey = 0x80;
inline constexpr std::uint8_t kClassUpper = 1, kClassLower = 2, kClassDigit = 3, kClassSymbol = 4;

// nullopt when the XKB data for the layout cannot be loaded.
std::optional<KeyboardMap> buildKeyboardMap(const LayoutInfo& layout);

} // namespace zxp::keyboard
