#include "clients/zxpapi/TokenStore.h"

#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <atomic>

namespace zxp::zxpapi {
namespace fs = std::filesystem;

namespace {

// The key-file location the user set (restored and moved key-files record it). Only an absolute
// path counts: the agent and every program must find the same file wherever they were started.
std::optional<fs::path> registrySetting()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Software") != win::ERROR_SUCCESS)
        return std::nullopt;
    const auto text = key.readString(u"PathToTokenStore");
    if (!text || text->empty())
        return std::nullopt;
    const auto narrow = platform::toUtf8(*text);
    if (!narrow || narrow->front() != '/')
        return std::nullopt;
    return fs::path(*narrow);
}

std::atomic<PathToTokenStoreReader> g_reader{registrySetting};

} // namespace

void setPathToTokenStoreReader(PathToTokenStoreReader reader)
{
    g_reader.store(reader != nullptr ? reader : registrySetting);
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
