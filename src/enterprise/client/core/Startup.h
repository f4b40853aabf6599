#pragma once
// The enterprise client's process-wide state and its start-up, from process start to the point
// where the main window takes over, and its shut-down. Every outside party (crypto-core device,
// instance lock, service, token library, message boxes) is a call the program fills in, so tests
// run the whole order with doubles.
#include "enterprise/client/core/ClientSettings.h"
#include "enterprise/client/core/Identity.h"
#include "enterprise/client/core/TokenList.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "enterprise/client/protocol/EsTransport.h"
#include "frontend-api/Launchers.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace zxp::enterprise {

inline constexpr std::uint32_t kStartCryptCoreFailed = 0xC00B002A;
inline constexpr std::uint32_t kEfiAnswerBios = 0xC00C0001;
// The client's mutex name, one per session.
inline constexpr char16_t kClientInstanceName[] = u"{6756BC15-E2E4-4339-9B36-5FEEDFBAA6A6}";

// The message boxes of a refused start: strings 3, 4, 5 and 52 of the client's table.
inline constexpr std::uint32_t kStringServiceTimeout = 3;
inline constexpr std::uint32_t kStringSettingsIncomplete = 4;
inline constexpr std::uint32_t kStringTokenLibrary = 5;
inline constexpr std::uint32_t kStringEfiUnknown = 52;

enum class StartupResult
{
    Running,
    NotDeployed,
    SecondInstance,
    CryptCoreFailed,
    ServiceTimeout,
    SettingsIncomplete,
    TokenLibraryFailed,
    EfiUnknown,
};

struct ClientState
{
    std::u16string productName = u"Zentrox+";
    std::u16string title = std::u16string(feapi::kEnterpriseClientTitle);
    std::filesystem::path installDir;
    CDeployLog log;
    bool cryptCoreOpen = false;
    bool serviceSession = false;
    bool recoveryState = false;
    bool uefi = false;
    PolicyWords policy;
    EnterpriseSettings settings;
    ClientProxySettings proxy;
    WorkstationIdentity identity;
    std::unique_ptr<TokenList> tokens;
};

struct StartupCalls
{
    std::function<std::uint32_t()> cryptCoreStartup;
    std::function<void()> cryptCoreShutdown;
    // True for the first client of the session; the lock lasts as long as the process.
    std::function<bool()> takeInstance;
    // The service running and its session opened within the wait.
    std::function<bool()> serviceSession;
    std::function<std::int32_t()> tokenLibrary;
    std::function<std::uint32_t()> recoveryState;
    std::function<std::uint32_t()> isEfi;
    // The installed suite's version: 0 with major << 16 | minor, bug-fix and build.
    std::function<std::uint32_t(std::uint32_t&, std::uint32_t&, std::uint32_t&)> suiteVersion;
    std::function<std::u16string(std::uint32_t)> loadString;
    std::function<void(std::uint32_t stringId)> showMessage;
    std::function<void(std::uint32_t status, const std::u16string& context)> showErrorReport;
    std::function<std::filesystem::path()> logPath = GetLogFilePath;
    std::function<void(ClientProxySettings&)> readProxy = LoadClientProxySettings;
    IdentityCalls identity;
    TokenCalls tokens;
    // Settings sources other than the identity and the string table (roaming, profile type).
    std::function<bool()> remoteSession = TokenLibraryRemoteSession;
    std::function<bool(std::uint32_t&)> profileType = GetProfileType;
};

// The calls of the real system (the program adds the message boxes and the string table).
StartupCalls SystemStartupCalls();

// Runs the start-up. Running means the main window may now be made; every other result has been
// logged and shown as the client shows it, and the caller ends after ShutDownClient.
StartupResult RunStartup(ClientState& state, const StartupCalls& calls);

// Logs the exit, closes the log and the crypto-core session.
void ShutDownClient(ClientState& state, const StartupCalls& calls);

} // namespace zxp::enterprise
