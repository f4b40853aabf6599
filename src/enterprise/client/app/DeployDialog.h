#pragma once
// CDeployDlg, dialog 102: the enterprise client's only window. It starts hidden with its icon in
// the notification area, keeps the activity list every part of the client writes to, goes back to
// the tray instead of closing or minimising, starts server checks from its button, the tray menu
// and a double-click, and releases the server link when the session ends. The session's other
// programs find it on the message bus by its title and ask it for a check
// ("ZXP_MSG_Deploy_CheckES", the flags in wParam).
#include "enterprise/client/core/HelperOps.h"
#include "enterprise/client/core/Startup.h"
#include "enterprise/client/protocol/ProxyManager.h"
#include "enterprise/dialogs/AlertPopup.h"
#include "enterprise/dialogs/TrayIconWindow.h"
#include "platform/ipc/MessageBus.h"
#include "ui/DetailsExpander.h"
#include "ui/Dialog.h"

#include <QDBusConnection>
#include <QFont>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QSocketNotifier;

namespace zxp::enterprise::app {

namespace DeployId {
inline constexpr int List = 1000;
inline constexpr int Progress = 1001;
inline constexpr int Hide = 1002;
inline constexpr int More = 1003;
inline constexpr int Sync = 1006;
inline constexpr int Clear = 1007;
inline constexpr int Version = 1009;
inline constexpr int Banner = 1013;
inline constexpr int Button4 = 1014;
inline constexpr int Status = 1018;
inline constexpr int Marker = 1019;
inline constexpr int WorkstationId = 1022;
inline constexpr int IdLabel = 1023;
inline constexpr int ServerLabel = 1024;
inline constexpr int Server = 1025;
inline constexpr int NameLabel = 1026;
inline constexpr int WorkstationName = 1027;
inline constexpr int HidePopup = 1030;
inline constexpr int Settings = 1032;
inline constexpr int ShowLog = 1052;
inline constexpr int Json = 1057;
} // namespace DeployId

// The check flags the window's commands start a check with.
inline constexpr std::uint32_t kCheckFlagsUser = 0x07;
inline constexpr std::uint32_t kCheckFlagsLogin = 0x0F;
inline constexpr std::uint32_t kCheckFlagsRefreshFde = 0x21;
inline constexpr std::uint32_t kCheckFlagsScheduled = 0x47;
inline constexpr std::uint32_t kCheckFlagsSessionChange = 0x01;
inline constexpr int kCountdownTimerId = 1;
inline constexpr std::uint32_t kIdleMessage = 0x0464;

// The server checks: started by the window, stopped and joined before the server link goes.
class CheckRunner
{
public:
    virtual ~CheckRunner() = default;
    virtual void HandleCheckTimeout(std::uint32_t flags) = 0;
    // Waits for a running check to end (it is asked to stop first).
    virtual void StopAndJoin() = 0;
    // The schedule: started with the window (and again after a registration); the count-down's
    // tick every two seconds decides whether a check is due.
    virtual void StartCheckCountdown() {}
    virtual void OnCountdownTick() {}
    // False while the window's thread is inside one of the check's own dialogs (a nested event
    // loop): the running check waits for that dialog, so it cannot be joined from there.
    virtual bool CanStopNow() { return true; }
    // The proxy manager checks go through; null once the server link is released.
    virtual void ServerLinkChanged(CZXPEnterpriseProxyManager* epm) { (void)epm; }
    // The session became active or inactive, or was locked or unlocked.
    virtual void OnSessionChange() { HandleCheckTimeout(kCheckFlagsSessionChange); }
};

class SessionWatch;

struct DeployDialogCalls
{
    std::function<std::unique_ptr<CZXPEnterpriseProxyManager>()> makeProxyManager;
    // The service's sealing of enrolment replies, used while the service keeps the workstation key.
    CZXPEnterpriseProxyManager::EnrolmentSealer sealEnrolment;
    std::function<std::uint32_t(FdeUserListBuffer&)> userList;
    // Hands the log to the desktop's document opener.
    std::function<bool(const std::filesystem::path&)> openDocument;
    std::function<void(const ClientProxySettings&, QWidget*)> showSettings;
    std::function<void(std::uint32_t serial, std::uint32_t event)> registerTokenEvents;
    std::function<void()> unregisterTokenEvents;
    // The process's own user name and whether it is an administrator, for the log's summary.
    std::function<std::u16string()> userName;
    std::function<bool()> isAdministrator;
    // The bus the notification area is reached on; none: the session's.
    std::optional<QDBusConnection> trayBus;
};
DeployDialogCalls SystemDeployDialogCalls();
// The box a proxy manager made without the process's log shows (the client's log file could not
// be opened): the client goes on without logging.
void ShowMissingLogNotice();

class CDeployDlg : public ui::Dialog
{
public:
    CDeployDlg(ClientState& app, CheckRunner& checks, DeployDialogCalls calls);
    ~CDeployDlg() override;

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    ui::LRESULT OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
    void OnTimer(int id) override;
    void OnOK() override;
    void OnCancel() override {}
    void OnClose() override { ToggleWindowToTray(); }
    void OnDestroy() override;

    // Adds a line to the activity list: at once on the window's thread, queued from any other.
    void AddLogItem(std::uint64_t itemId, std::uint32_t kind, const std::u16string& text, std::uint32_t value,
                    bool post);
    void ShowActivityPopup();
    void ToggleWindowToTray();
    void OnTaskbarCreated();
    // "ZXP_MSG_Deploy_CheckES" from another program: a check with the posted flags.
    ui::LRESULT ProcessUserMessage_Sync(ui::WPARAM wParam, ui::LPARAM lParam);
    // Stops and joins a running check, then lets the proxy manager and the user list go.
    void ReleaseServerLink();
    void RefreshInfoFields();
    void StartCheckCountdown();
    // The count-down's progress range and its timer (first tick after 100 ms, then every 2 s).
    void StartCountdownTimer(int periodSeconds);
    // The token library's events, on its thread: the list changes there, a login starts a check here.
    void OnTokenEvent(std::uint32_t serial, std::uint32_t event);
    // Takes logind's word on this session: its end releases the server link, each change of its
    // state asks for a check.
    void WatchSession(SessionWatch& watch);

    // ---- state ----
    bool inTray() const { return m_inTray; }
    bool showActivityPopup() const { return m_showActivityPopup; }
    CZXPEnterpriseProxyManager* proxyManager() const { return m_epm.get(); }
    dialogs::CZTR_TrayIcon& trayIcon() { return m_trayIcon; }
    dialogs::CZXPAlert* activityPopup() const { return m_popup.get(); }
    const FdeUserListBuffer& userList() const { return m_userList; }
    int activityCount() const;
    QString activityText(int row, int column) const;
    bool expanded() const { return m_expander.expanded(); }

protected:
    void changeEvent(QEvent* event) override;

private:
    // The window as the session's other programs address it: its title on the message bus.
    void OpenBusWindow();
    void CloseBusWindow();
    void OnHideActivityPopup();
    void OnShowLog();
    void logSummary();

    ClientState& m_app;
    CheckRunner& m_checks;
    DeployDialogCalls m_calls;
    dialogs::CZTR_TrayIcon m_trayIcon;
    std::unique_ptr<dialogs::CAlertStyleWinamp> m_popupStyle;
    std::unique_ptr<dialogs::CZXPAlert> m_popup;
    ui::DetailsExpander m_expander{DeployId::More, DeployId::Marker};
    std::unique_ptr<CZXPEnterpriseProxyManager> m_epm;
    FdeUserListBuffer m_userList;
    platform::WindowEndpoint m_busWindow;
    QSocketNotifier* m_busNotifier = nullptr;
    QFont m_boldFont;
    bool m_showActivityPopup = true;
    bool m_inTray = true;
    bool m_startInTray = true;
};

} // namespace zxp::enterprise::app
