#pragma once
// The program's icon in the desktop's notification area.
//
// Desktops show it either through a StatusNotifierWatcher on the session bus (KDE, GNOME with the
// AppIndicator extension, most others) or through an XEmbed tray. A tray program usually starts
// before the desktop's watcher, so the icon follows the watcher's name owner: whenever a watcher
// appears the icon registers with it, and only while none exists does it fall back to XEmbed.
// Every new host (a watcher that appears or restarts) is reported, so the owner can show its
// current icon and tip again, as it would after the task bar was re-created.
#include <QDBusConnection>
#include <QIcon>
#include <QRect>
#include <QString>

#include <functional>
#include <memory>

class QMenu;

namespace zxp::ui::tray {

class TrayIcon
{
public:
    enum class Backend
    {
        None,           // no host shows the icon
        StatusNotifier, // registered with the session's watcher
        XEmbed,         // Qt's system tray icon on an XEmbed tray
    };
    enum class Click
    {
        Activate,  // a left click (or the host's single activation)
        Secondary, // a middle click
        Context,   // the host asks for the menu
        Double,    // a double click (XEmbed hosts only)
    };

    // `id` names the item to the host; `title` is its readable name.
    TrayIcon(QString id, QString title, QDBusConnection bus = QDBusConnection::sessionBus());
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Asks a host to show the icon. True when one shows it now; a registration with a watcher
    // completes later, and onHostAppeared then reports it.
    bool show();
    void hide();
    bool isShown() const { return backend() != Backend::None; }
    Backend backend() const;

    void setIcon(const QIcon& icon);
    // Cut to the tip's room (kTipLimit, or what setToolTipLimit gave).
    void setToolTip(const QString& tip);
    QString toolTip() const { return m_tip; }
    // Programs whose tips are longer by contract (the enterprise client's 127 units) widen the room;
    // the tip already set is kept as it is.
    void setToolTipLimit(int units) { m_tipLimit = units; }
    int toolTipLimit() const { return m_tipLimit; }
    // Where the host draws the icon, in screen pixels; empty when it does not say (a
    // StatusNotifier host reports only the position of each click).
    QRect geometry() const;
    // The menu a right click opens (XEmbed); the StatusNotifier side reports Click::Context.
    void setContextMenu(QMenu* menu);
    // A desktop notification; title and text are cut to a balloon's room. `image` is drawn beside
    // the text (the XEmbed balloon shows the tray's own icon when it is null).
    void showMessage(const QString& title, const QString& text, int timeoutMs, const QIcon& image = QIcon());

    // The service name the item has on the bus (empty before it was published).
    QString serviceName() const;

    std::function<void(Click click, int x, int y)> onClicked;
    // The user clicked a notification this icon showed (the notification's default action).
    std::function<void()> onMessageClicked;
    // A host now shows the icon (first registration, a restarted watcher).
    std::function<void()> onHostAppeared;
    // The host that showed the icon went away (the watcher stopped or restarted); the icon
    // registers again by itself with the next one.
    std::function<void()> onHostLost;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
    QString m_tip;
    int m_tipLimit;
};

} // namespace zxp::ui::tray
