#pragma once
// Where the key-file lives: the user's `PathToTokenStore` setting (a full path, under HKCU
// Software\Zentrox\Client\Software) when it is present, else <user state>/Zenkey/Zentrox+/tokenstore.dat.
#include <filesystem>
#include <optional>

namespace zxp::zxpapi {

// Reads the `PathToTokenStore` setting; nullopt when it is absent or empty. The settings store
// installs its reader here; until it does, the default location is used.
using PathToTokenStoreReader = std::optional<std::filesystem::path> (*)();
void setPathToTokenStoreReader(PathToTokenStoreReader reader);

std::filesystem::path defaultKeyFilePath();
std::filesystem::path keyFilePath();
std::filesystem::path keyFileFolder();

} // namespace zxp::zxpapi
