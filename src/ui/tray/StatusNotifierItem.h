#pragma once
// The icon as a StatusNotifierItem object on a D-Bus connection: the properties a tray host reads
// (icon pixmaps, tip, title, status) and the clicks it sends back. Qt's own item is chosen once per
// process and never follows a watcher that appears later, so the tray exports its own.
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QIcon>
#include <QString>

#include <functional>

namespace zxp::ui::tray {

inline constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
inline constexpr char kItemPath[] = "/StatusNotifierItem";
inline constexpr char kWatcherService[] = "org.kde.StatusNotifierWatcher";
inline constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

class StatusNotifierItem : public QDBusVirtualObject
{
public:
    StatusNotifierItem(QDBusConnection bus, QString id, QString title);
    ~StatusNotifierItem() override;

    // Takes a service name of its own and puts the object on the bus; false when the bus refuses.
    bool publish();
    // Leaves the bus; the watcher drops an item whose name went away.
    void unpublish();
    bool published() const { return m_published; }
    QString serviceName() const { return m_service; }

    void setIcon(const QIcon& icon);
    void setToolTip(const QString& tip);
    void setTitle(const QString& title);
    // A path of a com.canonical.dbusmenu object on the same connection, or empty for none.
    void setMenuPath(const QString& path);
    QString toolTip() const { return m_tip; }

    // Clicks as the host reports them, with the screen position it gives; run after the reply.
    std::function<void(int x, int y)> onActivate;
    std::function<void(int x, int y)> onSecondaryActivate;
    std::function<void(int x, int y)> onContextMenu;

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    QVariant property(const QString& name) const;
    QVariantMap allProperties() const;
    void emitSignal(const char* name, const QVariantList& arguments = {});
    void later(const std::function<void(int, int)>& call, const QDBusMessage& message);

    QDBusConnection m_bus;
    QString m_id;
    QString m_title;
    QString m_tip;
    QString m_menuPath;
    QIcon m_icon;
    QString m_service;
    bool m_published = false;
};

} // namespace zxp::ui::tray
