#pragma once
// Export and import of the user's settings tree through a tokenstore.usr file.
#include <cstdint>
#include <filesystem>

namespace zxp::feapi {

// Writes HKCU Software\Zentrox\Client into the file (replacing it only when the whole file was
// written). 0, or the Windows error | 0x20000000.
std::uint32_t exportSettings(const std::filesystem::path& file);
// Replaces HKCU Software\Zentrox\Client with the file's values, only when the whole file is sound.
// 0, or the Windows error | 0x20000000 (ERROR_INVALID_DATA for a damaged file), the settings unchanged.
std::uint32_t importSettings(const std::filesystem::path& file);

} // namespace zxp::feapi
