#pragma once
// CZTR_TrayIcon: the enterprise client's notification-area icon, over the suite's tray icon
// (ui/tray). The icon's mouse events reach the owner as message 0x0CCD (wParam the notification
// id, lParam the mouse message); an owner that answers non-zero has handled them, otherwise a
// right click opens menu 128 and a double click runs its default item, whose command goes to the
// owner's OnCommand. A host that is not there yet, or goes away, leaves the icon pending: it is
// added again once a host shows up (checked every second, and at once when a StatusNotifier
// watcher appears). The icon shows tips only, never balloons.
#include "ui/UiConstants.h"
#include "ui/tray/TrayIcon.h"

#include <QDBusConnection>
#include <QIcon>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

class QMenu;
class QWidget;

namespace zxp::ui {
class ControlHost;
}

namespace zxp::enterprise::dialogs {

// The message the owner receives for each mouse event on the icon.
inline constexpr std::uint32_t kTrayNotifyMessage = 0x0CCD;
// Mouse messages in the low 16 bits of its lParam.
inline constexpr ui::LPARAM kWmContextMenu = 0x7B;
inline constexpr ui::LPARAM kWmLButtonUp = 0x202;
inline constexpr ui::LPARAM kWmLButtonDblClk = 0x203;
inline constexpr ui::LPARAM kWmRButtonUp = 0x205;
inline constexpr ui::LPARAM kWmMButtonUp = 0x208;
inline constexpr ui::LPARAM kNinSelect = 0x400;
inline constexpr ui::LPARAM kNinKeySelect = 0x401;

inline constexpr int kCycleTimerId = 1001;
inline constexpr int kIconRetryMs = 1000;
// The tip's room: 64 units at creation, 128 after it (each less one for the terminator).
inline constexpr int kCreationTipRoom = 64;
inline constexpr int kTipRoom = 128;

// Menu 128 and its commands.
inline constexpr std::uint32_t kTrayMenuId = 128;
inline constexpr int kCmdEnterpriseSync = 32777;
inline constexpr int kCmdShowWindow = 32773;

class CZTR_TrayIcon
{
public:
    explicit CZTR_TrayIcon(QDBusConnection bus = QDBusConnection::sessionBus());
    virtual ~CZTR_TrayIcon();
    CZTR_TrayIcon(const CZTR_TrayIcon&) = delete;
    CZTR_TrayIcon& operator=(const CZTR_TrayIcon&) = delete;

    // Sets the icon up and adds it; true when a host shows it now. On false the icon is pending and
    // is added as soon as a host can show it.
    bool CreateNotifyIcon(const QString& tip, QWidget* owner, std::uint32_t iconId, std::uint32_t notificationId,
                          int defaultMenuItem);
    bool CreateNotifyIcon(const QString& tip, QWidget* owner, std::uint32_t iconId)
    {
        return CreateNotifyIcon(tip, owner, iconId, 0, 0);
    }
    bool InsertNotifyIcon();
    bool DeleteNotifyIcon();
    // Adds a pending icon again; nothing when none is pending.
    void ReinsertNotifyIcon();

    // The tip, cut to the room it has; the stored tip stays.
    void SetNotifyTip(const QString& text);
    // The client's icon with this id (low 16 bits); false when there is none.
    bool SetNotifyIconById(std::uint32_t id);

    // Icons to cycle through, each with its tip (none: the stored tip); false, with the entries
    // loaded so far kept, at the first id that has no icon.
    bool LoadCycleIcons(std::span<const std::uint32_t> ids, const QStringList* tips = nullptr);
    void ClearCycleIcons();
    void BeginIconCycle(int timerId, int milliseconds);
    void StartCycleTimer(int milliseconds);
    // Stops cycling and shows the stored tip and the default icon again.
    void EndIconCycle();
    void StopIconCycle() { EndIconCycle(); }

    // A mouse event of the icon: 1 when it was handled here or by the owner, else 0.
    ui::LRESULT HandleNotifyMessage(ui::WPARAM wParam, ui::LPARAM lParam);
    // The timer message: only the cycle timer counts.
    void OnTimer(int id);

    // Keeps a window off the task bar while it is hidden to the tray; false when that failed.
    bool ParentToHiddenWindow(QWidget* window);
    // Shows the window again, raised and active (the desktop draws its own animation).
    void RestoreWindowFromTray(QWidget* window);

    // Where the notification area is: the icon's own geometry when the host reports one, else a
    // 150 x 30 box at the bottom right of the screen's available area; false without a screen.
    static bool GetTaskbarNotifyAreaRect(QRect& out, const QRect& iconGeometry = {});
    QRect notifyAreaRect() const;

    // ---- state ----
    bool shown() const { return m_shown; }
    bool pendingShow() const { return m_pendingShow; }
    QString storedTip() const { return m_storedTip; }
    // The tip the icon shows (or will show once added).
    QString tip() const { return m_tray.toolTip(); }
    QIcon icon() const { return m_iconRecord; }
    std::uint32_t notificationId() const { return m_notificationId; }
    int cycleTimerId() const { return m_cycleTimerId; }
    bool cycling() const { return m_cycleTimer.isActive(); }
    int cycleIndex() const { return m_cycleIndex; }
    struct CycleEntry
    {
        QIcon icon;
        QString tip; // empty: the stored tip
    };
    const std::vector<CycleEntry>& cycleEntries() const { return m_cycle; }
    QMenu* menu() const { return m_menu.get(); }
    ui::tray::TrayIcon& trayIcon() { return m_tray; }

    // A tray host appeared (first, or after one went away): the owner's "TaskbarCreated".
    std::function<void()> onTaskbarCreated;

private:
    bool setIconHandle(const QIcon& icon);
    void setRecordTip(const QString& tip);
    void hostAppeared();
    void hostLost();
    void trayClicked(ui::tray::TrayIcon::Click click, int x, int y);
    void sendCommand(int command);
    ui::ControlHost* ownerHost() const;
    void bringOwnerForward();
    void armRetry();

    ui::tray::TrayIcon m_tray;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QWidget> m_hiddenParent;
    QPointer<QWidget> m_owner;
    QTimer m_retryTimer;
    QTimer m_cycleTimer;
    QObject m_context;
    QIcon m_iconRecord;
    QString m_storedTip;
    std::vector<CycleEntry> m_cycle;
    std::uint32_t m_defaultIconId = 0;
    std::uint32_t m_notificationId = 0;
    int m_defaultMenuItem = 0;
    bool m_defaultByPosition = true;
    int m_cycleTimerId = kCycleTimerId;
    int m_cycleIndex = 0;
    int m_maxTip = kCreationTipRoom;
    bool m_created = false;
    bool m_inserted = false; // the icon is meant to be in the notification area
    bool m_shown = false;
    bool m_pendingShow = false;
    QPoint m_clickPos{-1, -1};
};

} // namespace zxp::enterprise::dialogs
