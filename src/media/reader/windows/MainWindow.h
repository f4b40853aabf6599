#pragma once
// The reader's presence while the drive is served: a window that is never shown, its tray icon and
// menu (About, Show Encrypted Drive, the log switch, Exit && Secure Drive), the notification popup
// every part of the program reports through, and the end of the run: Exit && Secure Drive, or the
// drive going away. Where the desktop has no tray the window shows itself, small, with the same
// entries, so Exit stays within reach. A second start reaches it through its message-bus endpoint
// titled "Zentrox+ Roam" with command 32773.
#include <QDBusConnection>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/ipc/MessageBus.h"

class QEventLoop;
class QMenu;
class QPoint;
class QSocketNotifier;

namespace zxp::ui::tray {
class TrayIcon;
}

namespace zxp::roam {

class NotificationPopup;

inline constexpr std::uint32_t kCommandAbout = 32772;
inline constexpr std::uint32_t kCommandShowDrive = 32773;
inline constexpr std::uint32_t kCommandSizeWarning = 32774;
inline constexpr std::uint32_t kCommandLogging = 32775;
inline constexpr std::uint32_t kCommandExit = 1;
inline constexpr char16_t kMainWindowTitle[] = u"Zentrox+ Roam";

struct MainWindowCalls
{
    // The share's size and free space; false when the store cannot tell.
    std::function<bool(std::uint64_t& total, std::uint64_t& free)> space;
    // Where the share is mounted, as the user reaches it.
    std::function<QString()> location;
    // Opens the file manager on the share (runs off the GUI thread).
    std::function<void()> openDriveWindow;
    std::function<void(QWidget* owner)> about;
    std::function<void(QWidget* owner)> sizeWarning;
    // The log: on = file logging on; switching asks for a file when it turns on.
    std::function<bool()> logOn;
    std::function<void(QWidget* owner)> switchLog;
    // The warning sound when About or the size warning is asked for while one of them is open
    // (that one is raised instead; the size warning asked for again is raised without it); the
    // system's beep when unset.
    std::function<void()> beep;
    // The bus the tray icon registers on; the session bus when unset.
    std::function<QDBusConnection()> trayBus;
};

// The tooltip and the "Show Encrypted Drive" text: the sizes when known, else the short forms.
QString DriveSummary(bool known, std::uint64_t total, std::uint64_t free);

class MainWindow : public QWidget
{
public:
    explicit MainWindow(MainWindowCalls calls);
    ~MainWindow() override;

    // Runs until the user secures the drive (kMainWindowSecured) or it goes (kMainWindowRemoved).
    int Run(bool useTray = true);
    // From any thread: a notice in the popup; command 0 or 1 only hides it when clicked.
    void PostNotification(const QString& text, std::uint32_t command);
    // The commands of the menu, the popup and a second start.
    void OnCommand(std::uint32_t command);
    void End(int result);

    bool TrayShown() const;
    NotificationPopup* Popup() const { return m_popup.get(); }
    // The menu as it is built for a click (Ctrl held shows the log switch).
    QMenu* BuildMenu(bool controlHeld);
    // A left or right click on the tray icon: the open About box or size warning comes forward;
    // without one the menu opens at `at`.
    void TrayMenuClick(const QPoint& at);
    void SetSwitchLog(std::function<void(QWidget* owner)> switchLog) { m_calls.switchLog = std::move(switchLog); }
    QString ToolTip() const;
    bool ChildOpen() const { return m_childCommand != 0; }

private:
    void showNotification(const QString& text, std::uint32_t command);
    void openDriveWindow();
    void openBusEndpoint();
    void runChild(std::uint32_t command, const std::function<void(QWidget*)>& child);
    void raiseChild();

    MainWindowCalls m_calls;
    std::unique_ptr<ui::tray::TrayIcon> m_tray;
    std::unique_ptr<NotificationPopup> m_popup;
    std::unique_ptr<QMenu> m_menu;
    platform::WindowEndpoint m_endpoint;
    std::unique_ptr<QSocketNotifier> m_endpointNotifier;
    QEventLoop* m_loop = nullptr;
    QPointer<QWidget> m_child;
    std::uint32_t m_childCommand = 0; // the command whose window is open, 0 when none
    int m_result = 0;
    bool m_fallbackShown = false;
};

} // namespace zxp::roam
