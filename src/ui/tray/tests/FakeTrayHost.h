#pragma once
// Test doubles of the desktop side of the notification area, on a D-Bus connection of the test's
// own: a StatusNotifierWatcher that records the items registering with it and a notification
// service that records the notifications it gets. PrivateBus starts a session bus daemon for one
// test, so no test depends on (or disturbs) the bus of the session it runs in.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QImage>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zxp::ui::tray::testing {

class PrivateBus
{
public:
    PrivateBus();
    ~PrivateBus();
    // False when no dbus-daemon could be started (the test then skips and names it).
    bool start();
    QString address() const { return m_address; }
    // A new connection of its own on this bus.
    QDBusConnection connect(const QString& name);

private:
    QProcess m_daemon;
    QString m_address;
    QStringList m_names;
};

struct Notification
{
    QString appName;
    QString summary;
    QString body;
    int timeoutMs = 0;
    QStringList actions; // key, label, key, label ...
    QImage image;        // from the "image-data" hint; null without one
    uint id = 0;         // what the service answered
};

class FakeTrayHost
{
public:
    explicit FakeTrayHost(QDBusConnection bus);
    ~FakeTrayHost();

    bool startWatcher();
    void stopWatcher();
    bool startNotifications();
    // The user clicks an action (`key`, "default" for the notification itself) of notification `id`.
    void invokeAction(uint id, const QString& key);

    // Service names of the items that registered, in order (repeats included).
    const QStringList& registered() const { return m_registered; }
    const std::vector<Notification>& notifications() const { return m_notifications; }

    // Runs the event loop until `done` holds or `timeoutMs` passed; the result of `done`.
    static bool waitFor(const std::function<bool()>& done, int timeoutMs = 5000);

private:
    class Watcher;
    class Notifier;
    QDBusConnection m_bus;
    std::unique_ptr<Watcher> m_watcher;
    std::unique_ptr<Notifier> m_notifier;
    QStringList m_registered;
    std::vector<Notification> m_notifications;
};

// A com.canonical.dbusmenu layout as a host reads it.
struct MenuNode
{
    int id = 0;
    QVariantMap properties;
    std::vector<MenuNode> children;

    QString label() const { return properties.value(QStringLiteral("label")).toString(); }
    bool enabled() const { return properties.value(QStringLiteral("enabled"), true).toBool(); }
    bool separator() const { return properties.value(QStringLiteral("type")).toString() == QLatin1String("separator"); }
    // The first item with this label, searched depth first; null when none.
    const MenuNode* find(const QString& wanted) const;
};

// Calls `member` on the menu object of `service` and runs the event loop until it answers.
QDBusMessage callMenu(QDBusConnection& bus, const QString& service, const QString& path, const QString& member,
                      const QVariantList& args);
// GetLayout of the whole menu: its revision and tree; the revision is 0 when the call failed.
std::pair<unsigned, MenuNode> menuLayout(QDBusConnection& bus, const QString& service, const QString& path);

// The tip's text as a host reads it from the item's ToolTip property; empty when the call failed.
QString itemToolTip(QDBusConnection& bus, const QString& service);

} // namespace zxp::ui::tray::testing
