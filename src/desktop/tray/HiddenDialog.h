#pragma once
// The tray program's main window, never shown: it holds who is logged in, the notification icon,
// the timers (icon retry, inactivity, screen saver, settings, password age) and the commands, and
// takes the token events and the messages other programs send it over the session's message bus.
#include "desktop/hotkeys/HotKeySettings.h"
#include "desktop/tray/TrayCalls.h"
#include "desktop/tray/TrayMenu.h"
#include "platform/ipc/MessageBus.h"
#include "platform/time/Time.h"
#include "ui/Dialog.h"
#include "ui/tray/TrayIcon.h"

#include <QDBusConnection>
#include <QIcon>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QMenu;
class QSocketNotifier;

namespace zxp::hotkeys {
class ClipboardHotKeys;
class HotKeyCalls;
} // namespace zxp::hotkeys
namespace zxp::platform::desktop {
class DesktopAutomation;
} // namespace zxp::platform::desktop

namespace zxp::tray {

class MountWatch;
class NoAreaNotice;
class VirtualDiskLibrary;
struct VirtualDiskEntry;

class SessionSignals;

// The driver host's Safe Start result (2 succeeded, 3 failed) is waiting to be seen.
bool readSafeStartResult();
// After a login: the disk encryption tool shows a Safe Start result to an administrator of an
// unmanaged workstation in a local session.
void safeStartFollowUp(TrayCalls& calls);

struct HiddenDialogOptions
{
    // Where the notification icon finds its host.
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Where logind says the machine shuts down.
    QDBusConnection systemBus = QDBusConnection::systemBus();
    // The logout PIN dialog; its end code (IDOK, IDCANCEL).
    std::function<int(QWidget* owner)> runPinDialog;
    std::function<platform::SystemClock::time_point()> now;
    // Ends the program's event loop.
    std::function<void()> quit;
    // Where the hot keys are grabbed and typed (null: the X11 desktop when the session has one).
    platform::desktop::DesktopAutomation* desktop = nullptr;
    // What the hot keys' actions call (null: the libraries).
    hotkeys::HotKeyCalls* hotKeyCalls = nullptr;
};

class HiddenDialog : public ui::Dialog
{
public:
    // Icon indexes of the state and animation set.
    static constexpr int kLoggedInIndex = 0;
    static constexpr int kLoggedOutIndex = 3;
    static constexpr int kFirstFrameIndex = 4;
    static constexpr int kFrameCount = 24;
    static constexpr int kFrameMs = 72;

    HiddenDialog(TrayCalls& calls, std::uint32_t serial, bool autoLoggedIn, HiddenDialogOptions options = {});
    ~HiddenDialog() override;

    // ---- state ----
    bool loggedIn() const { return m_loginState == 0; }
    std::uint32_t loginState() const { return m_loginState; }
    std::uint32_t serial() const { return m_serial; }
    bool autoLoggedIn() const { return m_autoLoggedIn; }
    bool busy() const { return m_busy; }
    int stateIndex() const { return m_stateIndex; }
    bool iconAdded() const { return m_iconAdded; }
    std::uint32_t passwordAgeLimit() const { return m_passwordAgeLimit; }
    bool sessionEndDone() const { return m_sessionEndDone; }
    // True once the session's end closed the token library (the program must not close it again).
    bool libraryClosed() const { return m_libraryClosed; }
    // The window other programs address; null before the window exists.
    win::HWND hwnd() const;
    ui::tray::TrayIcon& trayIcon() { return *m_icon; }
    WindowHandle handle() { return ui::toHandle(this); }

    // ---- the work of the window ----
    void RunStartupActions();
    void OnTokenEvent(std::uint32_t serial, std::uint32_t event);
    void RunLogin(std::uint32_t serial);
    bool ConfirmLogoutPin();
    void LogoutCommand();
    void LogoutToken();
    void ExitCommand();
    void LoginCommand();
    void ShutDownTray();
    // The session is about to end (the session manager's commit request).
    void QueryEndSession();
    // The session ends (`ending`) or its end was cancelled.
    void EndSession(bool ending);
    void UpdateDesktopShredderIcon();
    void ApplyInactivitySettings();
    void PollInactivity();
    void PollScreenSaver();
    bool IsPasswordChangeDue();
    void PasswordAgeFollowUp();
    // The screen saver started (the desktop said so).
    void OnScreenSaverStarting();

    // ---- the icon ----
    bool ShowTrayIcon(int index);
    void SetTrayIconState(int index);
    void ShowBalloon(std::uint32_t stringId);
    void OnTaskbarCreated();
    void StartBusyAnimation();
    void StopBusyAnimation();
    // The notice of a desktop without a notification area, while it is up; null otherwise.
    NoAreaNotice* noAreaNotice() const;
    QString currentTip() const { return m_icon->toolTip(); }
    int currentIconIndex() const { return m_shownIndex; }

    // ---- the menu and the clicks ----
    // What the menu is built from now; nullopt when the policy cannot be read (no menu then).
    std::optional<MenuInputs> menuInputs();
    // The menu as the desktop shows it, rebuilt each time it opens.
    QMenu* trayMenu() { return m_menu.get(); }
    void rebuildMenu();
    void ShowTrayMenu(const QPoint& at);
    void OnDoubleClickAction();
    void OnShowRunning();
    void onIconClicked(ui::tray::TrayIcon::Click click, int x, int y);

    // ---- the clipboard hot keys ----
    void LoadAndRegisterHotKeys();
    void ReloadHotKeys();
    void OnHotKey(int id);
    // Null where the session allows no global keys.
    hotkeys::ClipboardHotKeys* hotKeys() { return m_hotKeys.get(); }

    // ---- the virtual disks ----
    // Fills the inputs' container items; false when the library is absent or the enumeration failed.
    bool enumerateVirtualDisks(MenuInputs& in);
    void OnVirtualDiskCommand(int id);
    // The container manager refreshes its list (when it runs).
    void RefreshVdManager();

    // A mount point the tray has just mounted: opened once when it appears.
    void openWhenMounted(const std::string& mountPoint);
    void mountsChanged();

    // ---- dialog handlers ----
    bool OnInitDialog() override;
    void OnOK() override {}
    void OnCancel() override {}
    void OnClose() override {}
    void OnCommand(int id, ui::Notification code) override;
    ui::LRESULT OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
    void OnTimer(int id) override;
    void OnDestroy() override;
    void setVisible(bool visible) override;

private:
    void loadTrayIcons();
    void setTrayTip(int index);
    void showNoAreaNotice();
    void animationTick();
    void exportUserSettings();
    void settingsTimer();
    void busyCall(const std::function<void()>& call);
    void setUpHotKeys();
    void clipboardCommand(std::uint32_t status, const std::u16string& text);

    TrayCalls& m_calls;
    HiddenDialogOptions m_options;
    std::unique_ptr<ui::tray::TrayIcon> m_icon;
    platform::WindowEndpoint m_endpoint;
    QSocketNotifier* m_busNotifier = nullptr;
    std::unique_ptr<MountWatch> m_mounts;
    std::unique_ptr<SessionSignals> m_sessionSignals;
    std::set<std::string> m_justMounted;
    std::unique_ptr<VirtualDiskLibrary> m_vdLibrary;
    std::vector<VirtualDiskEntry> m_vdEntries;

    std::uint32_t m_loginState;
    std::uint32_t m_serial;
    bool m_autoLoggedIn;
    int m_tokenEventDepth = 0;

    // Icon and animation.
    std::array<QIcon, 28> m_trayIcons;
    std::array<QIcon, 28> m_menuIcons;
    std::unique_ptr<QMenu> m_menu;
    bool m_menuFresh = false;
    bool m_iconAdded = false;
    bool m_noHostLogged = false;
    std::unique_ptr<NoAreaNotice> m_noAreaNotice;
    bool m_noAreaNoticed = false;
    std::uint32_t m_pendingBalloon = 0;
    int m_stateIndex = kLoggedOutIndex;
    int m_shownIndex = -1;
    bool m_busy = true;
    QTimer m_animation;
    int m_frame = 0;

    // Inactivity, screen saver and password age.
    std::uint32_t m_passwordAgeLimit = 0;
    std::uint64_t m_passwordStamp = 0;
    bool m_loggedOutBySaver = false;
    bool m_detectionOn = true;
    bool m_saverMethod = false;
    int m_pollMs = 5000;
    std::uint32_t m_inactivityMs = 30 * 60000;
    bool m_showInactivityNotice = true;

    // Updater, hot keys, session end.
    std::int64_t m_updaterPostpone = 0;
    std::int64_t m_updaterPostponeMax = 0;
    bool m_textToolStarted = false;
    bool m_hotKeysDirty = false;
    hotkeys::HotKeySettings m_hotKeySettings;
    // The global-shortcuts portal where a Wayland session offers it; outlives the keys it binds.
    std::unique_ptr<platform::desktop::DesktopAutomation> m_portalDesktop;
    std::unique_ptr<hotkeys::ClipboardHotKeys> m_hotKeys;
    bool m_hotKeysUnavailableLogged = false;
    bool m_sessionEndDone = false;
    bool m_libraryClosed = false;
    bool m_shutDown = false;
    bool m_keyTransferLogged = false;
};

} // namespace zxp::tray
