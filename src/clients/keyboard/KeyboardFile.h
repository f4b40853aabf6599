#pragma once
// The keyboard file: the image of the pre-boot `keybd` file. Sector 0 holds "ZXKB", version 1,
// the number of maps, the selected map, and one 72-byte record per map from byte 7 (first sector,
// sector count, KLID, display name); each map follows in whole sectors.
#include "base/codes/KeyboardCodes.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "clients/keyboard/KeyboardMap.h"

namespace zxp::keyboard {

inline constexpr std::size_t kSectorSize = 512;
inline constexpr std::size_t kMapSectors = (kMapSize + kSectorSize - 1) / kSectorSize;
inline constexpr std::size_t kRecordOffset = 7;
inline constexpr std::size_t kRecordSize = 72;
inline constexpr std::size_t kMaxMaps = (kSectorSize - kRecordOffset) / kRecordSize;
inline constexpr std::uint8_t kFileVersion = 1;
static_assert(kMapSectors == 23);
static_assert(kMaxMaps == 7);

// Result codes of the library besides 0.
using namespace codes::keyboard;

struct FileMap
{
    std::uint32_t klid;
    KeyboardMap map;
};

std::vector<std::uint8_t> buildKeyboardFile(std::span<const FileMap> maps, std::uint8_t selected = 0);
// nullopt when the bytes are not a keyboard file of version 1 with whole maps.
std::optional<std::vector<FileMap>> parseKeyboardFile(std::span<const std::uint8_t> bytes);

// Writes the map of a layout into a new file (`startNew`) or adds it to an existing one.
std::uint32_t makeKeyboardFile(const std::filesystem::path& path, std::uint32_t klid, bool startNew);
// The file a loader upgrade installs: the layout's map, then US English; nothing to install when
// the layout is the loader's own default.
std::uint32_t makeUpgradeKeyboardFile(const std::filesystem::path& path, std::uint32_t klid);
// Checks the file and hands it to the pre-boot side.
std::uint32_t installKeyboardFile(const std::filesystem::path& path);

// Where a checked file goes: the full-disk service puts it into the pre-boot `keybd`. Tests
// replace it; nullptr returns to the service.
using KeyboardInstaller = std::function<std::uint32_t(std::span<const std::uint8_t>)>;
void setKeyboardInstallerForTesting(KeyboardInstaller installer);

} // namespace zxp::keyboard
