#pragma once
// The server checks as the window sees them: the runner the window asks for checks, and what the
// checks show, carried to the window's thread and waited for there (the check thread never touches
// a widget). Dialogs are owned by no window, as the checks' dialogs stand on their own.
#include "enterprise/client/app/DeployDialog.h"
#include "enterprise/client/checks/ServerChecks.h"

#include <atomic>
#include <functional>

namespace zxp::enterprise::app {

class CheckWindow final : public CheckRunner, public CheckUi
{
public:
    CheckWindow(ClientState& app, CheckCalls calls);
    ~CheckWindow() override;

    // The window the checks report to; null once it is gone.
    void Attach(CDeployDlg* dialog);
    ServerChecks& Checks() { return m_checks; }

    // CheckRunner
    void HandleCheckTimeout(std::uint32_t flags) override;
    void StopAndJoin() override;
    void StartCheckCountdown() override { m_checks.StartCheckCountdown(); }
    void OnCountdownTick() override { m_checks.OnTimer(); }
    bool CanStopNow() override { return m_windowCalls.load() == 0; }
    // A new link asks this window for proxy credentials its proxy wants.
    void ServerLinkChanged(CZXPEnterpriseProxyManager* epm) override;
    // No check once the user chose to restart.
    void OnSessionChange() override
    {
        if (!m_checks.RestartChosen())
            m_checks.HandleCheckTimeout(kCheckFlagsSessionChange);
    }

    // CheckUi
    void AddLogItem(std::uint64_t itemId, std::uint32_t kind, const std::u16string& text, std::uint32_t value) override;
    void SetStatusText(std::uint32_t stringId) override;
    void EnableSync(bool enable) override;
    void SetProgressPos(int seconds) override;
    void StartCountdown(int periodSeconds) override;
    bool PopupHiddenBySetting() override;
    void ShowActivityPopup(std::uint32_t stringId) override;
    void SetPopupLine(std::uint32_t stringId) override;
    void FinishPopup(std::uint32_t colour, std::uint32_t stringId) override;
    void HidePopupNow() override;
    void MessageBox(const std::u16string& text) override;
    void ErrorBox(std::uint32_t stringId) override;
    int LogoffTaskDialog() override;
    int KeyFileUpdateTaskDialog() override;
    void CommsWarning(std::uint64_t deadline) override;
    void CommsDone() override;
    int KeyFilePasswordDialog(std::uint32_t serial, bool offerAutoLogin, const PasswordPolicy& policy,
                              SecureBuffer& digest) override;
    int PreBootPasswordDialog(const std::u16string& userName, const PasswordPolicy& policy,
                              SecureBuffer& password) override;

    // Runs `call` on the window's thread and waits for it; nothing runs once the window is gone.
    void onWindowThread(const std::function<void(CDeployDlg&)>& call);

    // The passphrase policy a password dialog meters against: the given words when their flags are
    // set, else the current key-file's own options, else the machine's; normalised in place. The
    // total the quality meter works towards (0: no policy).
    std::uint32_t DialogPolicy(std::uint32_t& flags, std::uint32_t& strength);

    // The proxy login dialog for a request the proxy refused: false when the user gave nothing
    // (Cancel, or no window to ask on).
    bool ProxyCredentials(std::u16string& user, SecureBuffer& password);

private:
    ClientState& m_app;
    std::atomic<CDeployDlg*> m_dialog{nullptr};
    std::atomic<int> m_windowCalls{0};
    ServerChecks m_checks;
};

} // namespace zxp::enterprise::app
