/*
 * Works out the key-file's path anew on each call: the installed reader is asked first, and a
 * missing or empty answer falls back to the default under the user state place.
 */
#include "outside/zxpapi/TokenStore.h"

#include "platform/Environment.h"

#include <atomic>

namespace zxp::zxpapi {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> noSetting()
{
    return std::nullopt;
}

std::atomic<PathToTokenStoreReader> g_reader{noSetting};

} // namespace

void setPathToTokenStoreReader(PathToTokenStoreReader reader)
{
    // Null puts noSetting back, so keyFilePath can call the stored pointer without testing it.
    g_reader.store(reader != nullptr ? reader : noSetting);
}

fs::path defaultKeyFilePath()
{
    return platform::placePath(platform::Place::UserState) / "Zenkey" / "Zentrox+" / "tokenstore.dat";
}

fs::path keyFilePath()
{
    if (auto configured = g_reader.load()(); configured && !configured->empty())
        return *configured;
    return defaultKeyFilePath();
}

fs::path keyFileFolder()
{
    return keyFilePath().parent_path();
}

} // namespace zxp::zxpapi
