#pragma once
// Where the key-file lives: the user's `PathToTokenStore` setting (a full path, under HKCU
// Software\Zentrox\Client\Software) when it is present, else <user state>/Zenkey/Zentrox+/tokenstore.dat.
#include <filesystem>
#include <optional>

namespace zxp::zxpapi {

// Reads the `PathToTokenStore` setting; nullopt when it is absent or empty. The default reader reads
// the user's registry hive, in the agent and in every program alike; tests may install their own.
using PathToTokenStoreReader = std::optional<std::filesystem::path> (*)();
void setPathToTokenStoreReader(PathToTokenStoreReader reader);

std::filesystem::path defaultKeyFilePath();
std::filesystem::path keyFilePath();
std::filesystem::path keyFileFolder();

} // namespace zxp::zxpapi
