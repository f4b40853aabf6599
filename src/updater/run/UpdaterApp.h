#pragma once
// The updater's run as one sequential state machine: gate, check, local package, offer, reconcile,
// download, install decision, relaunch with -install and the bookkeeping of the next check; and the
// install run, which hands the verified package to the service and waits (bounded) for its
// completion. Windows are reached through UpdaterUi; the platform through UpdaterEnvironment.
#include "updater/core/CommandLine.h"
#include "updater/core/Host.h"
#include "updater/core/Settings.h"
#include "updater/run/UpdaterUi.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace zxp::updater {

struct UpdaterEnvironment
{
    std::filesystem::path downloadPath; // <user state>/Zenkey/Zentrox+/UpdaterDownload.zup
    std::filesystem::path makerRoot;
    Postponement::Clock clock = SystemFileTime;
    std::function<bool()> terminalServices = [] { return false; };
    // Starts this program again with the arguments; true when it started.
    std::function<bool(const std::vector<std::string>& arguments)> relaunch;
    // Releases the single-instance mutex, so that the relaunched copy can take it.
    std::function<void()> releaseInstance;
    // Takes the single-instance mutex (install run): true when taken.
    std::function<bool()> takeInstance = [] { return true; };
    // Hands the package to the service: 0 when it started the installation.
    std::function<std::uint32_t(const std::filesystem::path&)> runPackage;
    // Closes the suite's other windows before an installation.
    std::function<void()> closeSuiteWindows = [] {};
    std::function<void()> reboot = [] {};
    std::function<void(std::chrono::milliseconds)> sleep;
    std::chrono::milliseconds pollInterval{250};
    std::chrono::minutes installLimit{60};
};

// The state of the last install run's completion key before the run (D: counts only a newer one).
struct CompletionMark
{
    bool present = false;
    std::uint64_t lastWrite = 0;
};
CompletionMark ReadCompletionMark();
// Whether the service has reported since the mark: Done (the key is newer), Failed (its outcome
// value is newer and not 0) or nothing yet (Installing).
UpdaterUi::InstallState PollInstallComplete(const CompletionMark& mark);

// What a check asked for by hand says when no update server is set (the policy's UpdaterURL).
std::string NoServerText();

class CUpdaterApp
{
public:
    CUpdaterApp(CUpdaterCmdLine commandLine, UpdaterUi& ui, UpdaterHost& host, UpdaterEnvironment environment);
    // The whole run; the return is what ended it, for tests and the log.
    enum class Exit
    {
        TerminalServices,
        NotEnabled,
        NoServer, // a check asked for by hand with no update server set
        Postponed,
        Finished,
        Relaunched,
        Installed,
        InstallFailed,
    };
    Exit Run();
    const UpdaterSettings& settings() const { return m_settings; }

private:
    Exit NormalRun();
    Exit InstallRun();
    int Validate(bool showMessages);

    CUpdaterCmdLine m_cmd;
    UpdaterUi& m_ui;
    UpdaterHost& m_host;
    UpdaterEnvironment m_env;
    UpdaterSettings m_settings;
    UpdaterVersion m_offered;
    UpdaterVersion m_downloaded;
    CheckResult m_check;
};

} // namespace zxp::updater
