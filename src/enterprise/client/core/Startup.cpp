/*
 * Brings the client up in a fixed order and records in ClientState what was reached. RunStartup
 * takes its outside calls from StartupCalls, which SystemStartupCalls fills for the real system,
 * and returns at the first step that refuses. Later steps lean on earlier ones: the log needs the
 * instance lock, and the token list needs the token library. ShutDownClient reads the same state
 * to undo what was opened, so it suits a start that ended early as well.
 */
#include "enterprise/client/core/Startup.h"

#include "base/Version.h"
#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/zxpapi.h"
#include "common/servicecalls/ServiceWait.h"
#include "enterprise/client/helpers/CryptCoreSession.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/Environment.h"
#include "platform/named/NamedObjects.h"

namespace zxp::enterprise {

StartupCalls SystemStartupCalls()
{
    StartupCalls calls;
    calls.cryptCoreStartup = CryptCoreStartup;
    calls.cryptCoreShutdown = [] { CryptCoreShutdown(); };
    calls.takeInstance = [] {
        // Held until the process ends; a second client of the session sees it and leaves.
        static win::HANDLE instance = nullptr;
        // The error is read straight after the call because an existing mutex still yields a valid
        // handle; the handle alone cannot tell the first client from the second. A repeated call
        // in one process would find its own mutex and answer false.
        instance = win::CreateMutexW(nullptr, FALSE, kClientInstanceName);
        const win::DWORD error = win::GetLastError();
        return instance != nullptr && error != win::ERROR_ALREADY_EXISTS && error != win::ERROR_ACCESS_DENIED;
    };
    calls.serviceSession = [] { return common::StartServiceSession() != 0; };
    calls.tokenLibrary = Zxp_Initialise;
    calls.recoveryState = ZXPCOMM_FDE_GetRecoveryState;
    calls.isEfi = ZXPCOMM_FDE_IsEFI;
    calls.suiteVersion = [](std::uint32_t& version, std::uint32_t& bugFix, std::uint32_t& build) {
        return ZxpFEApi_GetVersion(&version, &bugFix, &build);
    };
    calls.identity = ServiceIdentityCalls();
    calls.tokens = LibraryTokenCalls();
    return calls;
}

namespace {

void say(const StartupCalls& calls, std::uint32_t stringId)
{
    // The message call is optional, so a start without message boxes still returns its result.
    if (calls.showMessage)
        calls.showMessage(stringId);
}

void logVersions(ClientState& state, const StartupCalls& calls)
{
    state.log.WriteSeparator();
    state.log.Printf(u"Initializing ZXPLoy2 - Version %d.%d.%d Build %d\n", kVersionMajor, kVersionMinor, kVersionPatch,
                     0);
    std::uint32_t version = 0, bugFix = 0, build = 0;
    // Without a version call a fixed error code takes the "Unknown" branch below.
    const std::uint32_t st = calls.suiteVersion ? calls.suiteVersion(version, bugFix, build) : 0xC0000225;
    // The first word holds two numbers: 0x00030002 is logged as 3.2, followed by bug-fix and
    // build.
    if (st == 0)
        state.log.Printf(u"Zentrox+ Client Version Info - %u.%u.%u.%u\n", version >> 16, version & 0xFFFF, bugFix,
                         build);
    else
        state.log.Printf(u"Zentrox+ Client Version Info - Unknown due to error %08X\n", st);
}

} // namespace

// The optional calls are tested before use; the others, such as takeInstance, logPath and isEfi,
// are invoked directly, and an empty std::function would throw there. On a machine that is not
// deployed, only the strings, the instance lock, the log and the suite version are used.
StartupResult RunStartup(ClientState& state, const StartupCalls& calls)
{
    if (calls.loadString) {
        if (std::u16string name = calls.loadString(1); !name.empty())
            state.productName = std::move(name);
        if (std::u16string title = calls.loadString(2); !title.empty())
            state.title = std::move(title);
    }

    // The autostart entry starts the client in every session of every machine: an unmanaged one
    // ends with its log lines only, never with a message about the crypto-core device.
    const bool deployed = ReadDeploymentActive();
    if (deployed) {
        if (const std::uint32_t st = calls.cryptCoreStartup(); st != 0) {
            if (calls.showErrorReport)
                calls.showErrorReport(kStartCryptCoreFailed, u"while starting the " + state.title);
            return StartupResult::CryptCoreFailed;
        }
        // Set at once, so that ShutDownClient closes the session even when a later step, such as
        // the instance lock, ends the start.
        state.cryptCoreOpen = true;
    }

    // The instance lock comes before the log: a second client leaves no trace at all, as the first
    // one holds the log.
    if (!calls.takeInstance())
        return StartupResult::SecondInstance;

    // A log that cannot be opened does not stop the start. Once set, the process log points into
    // `state`, which therefore has to stay in place until ShutDownClient.
    if (state.log.Open(calls.logPath())) {
        setProcessLog(&state.log);
        logVersions(state, calls);
    }

    if (!deployed) {
        LogPrintf(u"This machine is not configured for Enterprise Server deployment.\n");
        return StartupResult::NotDeployed;
    }

    state.serviceSession = calls.serviceSession();
    if (!state.serviceSession) {
        LogPrintf(u"Timed out waiting for the Zentrox+ Service to start.\n");
        say(calls, kStringServiceTimeout);
        return StartupResult::ServiceTimeout;
    }
    state.installDir = platform::executableDir();
    state.policy = ReadPolicyWords();

    SettingsSources sources;
    sources.loadString = calls.loadString;
    sources.remoteSession = calls.remoteSession;
    sources.profileType = calls.profileType;
    // Captures by reference are enough here: `sources` is a local that ends with this function,
    // before `state` and `calls` do.
    sources.establishIdentity = [&state, &calls](IdentityMode mode, std::uint32_t profile) {
        return EstablishIdentity(state.identity, mode, profile, calls.identity);
    };
    if (!ReadEnterpriseSettings(state.settings, sources)) {
        say(calls, kStringSettingsIncomplete);
        return StartupResult::SettingsIncomplete;
    }
    // Formatted only now because the id is filled in through the establishIdentity callback above.
    state.identity.idText = FormatWorkstationGuid(state.identity.id, false);
    calls.readProxy(state.proxy);

    if (const std::int32_t st = calls.tokenLibrary(); st != 0) {
        LogPrintf(u"Failed to initialize API : 0x%x", static_cast<std::uint32_t>(st));
        say(calls, kStringTokenLibrary);
        return StartupResult::TokenLibraryFailed;
    }
    state.tokens = std::make_unique<TokenList>(calls.tokens);
    // Both results are ignored on purpose of the flow: a machine with no token, or with none
    // marked current, still starts.
    state.tokens->Enumerate();
    state.tokens->SelectCurrent();

    state.recoveryState = calls.recoveryState() == 0;
    const std::uint32_t efi = calls.isEfi();
    // Three outcomes: 0 is UEFI, kEfiAnswerBios is not, and any other answer refuses the start,
    // leaving `uefi` unset by it.
    if (efi == 0) {
        state.uefi = true;
    } else if (efi == kEfiAnswerBios) {
        state.uefi = false;
    } else {
        LogPrintf(u"Failed to obtain EFI state (%08X)\n", efi);
        say(calls, kStringEfiUnknown);
        return StartupResult::EfiUnknown;
    }
    LogPrintf(u"Initialized ZXPloy2 Successfully\n");
    return StartupResult::Running;
}

void ShutDownClient(ClientState& state, const StartupCalls& calls)
{
    if (state.log.IsOpen()) {
        state.log.Printf(u"Exited ZXPLoy2\n");
        // Cleared only if it is still this state's log, so a log set by someone else since then
        // stays in use.
        if (processLog() == &state.log)
            setProcessLog(nullptr);
    }
    if (state.cryptCoreOpen && calls.cryptCoreShutdown)
        calls.cryptCoreShutdown();
    // Clearing the flag keeps a second call from shutting the session down twice.
    state.cryptCoreOpen = false;
}

} // namespace zxp::enterprise
