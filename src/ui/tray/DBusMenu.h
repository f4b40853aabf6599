#pragma once
// A QMenu as a com.canonical.dbusmenu object, the menu a StatusNotifier host reads and draws
// itself: many hosts never ask the item for a context menu and show only what this object
// describes. The host's "about to show" runs the menu's own aboutToShow, so a menu that rebuilds
// itself there is fresh for the host too; clicks come back as the actions' triggers.
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QHash>
#include <QPointer>
#include <QString>

class QAction;
class QMenu;

namespace zxp::ui::tray {

inline constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
inline constexpr char kMenuPath[] = "/MenuBar";

class DBusMenu : public QDBusVirtualObject
{
public:
    DBusMenu(QDBusConnection bus, QMenu* menu);
    ~DBusMenu() override;

    // Puts the object on the connection at kMenuPath; false when the path is taken.
    bool publish();
    void unpublish();
    bool published() const { return m_published; }
    unsigned revision() const { return m_revision; }

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

    // The id the host knows an action by (0 is the menu itself); assigned on first sight.
    int idOf(QAction* action);
    QAction* actionOf(int id) const;

private:
    QVariantMap properties(QAction* action, const QStringList& wanted);
    QVariant layout(int id, QMenu* menu, QAction* action, int depth, const QStringList& wanted);
    QMenu* menuOf(int id) const;
    void watch(QMenu* menu);
    void scheduleLayoutUpdated();
    bool eventFilter(QObject* watched, QEvent* event) override;

    QDBusConnection m_bus;
    QPointer<QMenu> m_menu;
    QHash<QAction*, int> m_ids;
    QHash<int, QPointer<QAction>> m_actions;
    int m_nextId = 1;
    unsigned m_revision = 1;
    bool m_published = false;
    bool m_updatePending = false;
};

} // namespace zxp::ui::tray
