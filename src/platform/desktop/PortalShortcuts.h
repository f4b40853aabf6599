#pragma once
// Global keys in a Wayland session, through the desktop's global-shortcuts portal
// (org.freedesktop.portal.GlobalShortcuts on the session bus). A compositor lets no program grab
// keys or type into another program's window, but a desktop that offers this portal binds named
// shortcuts for a program and tells it when one is pressed. Keys that only act on the clipboard
// can work that way; nothing can be typed and no window is known to be in front.
//
// Registering queues the key; the binding itself happens on the event loop (a new portal session
// with every key of the program, the earlier session closed), because the desktop may first ask
// the user. The triggers given are the preferred ones: the desktop or the user may choose others.
#include "platform/desktop/Desktop.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace zxp::platform::desktop {

inline constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
inline constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
inline constexpr char kGlobalShortcutsInterface[] = "org.freedesktop.portal.GlobalShortcuts";

// The trigger of a hot key as the shortcuts specification writes it ("CTRL+ALT+c"); empty for a
// key without a name.
QString portalTrigger(std::uint32_t modifiers, std::uint32_t vk);

class PortalShortcuts : public QObject, public DesktopAutomation
{
    Q_OBJECT
public:
    // Null when `bus` is not connected or nothing on it serves (or can be started as) the portal.
    static std::unique_ptr<PortalShortcuts> create(QDBusConnection bus);
    ~PortalShortcuts() override;

    win::LSTATUS registerHotKey(int id, std::uint32_t modifiers, std::uint32_t vk) override;
    win::LSTATUS registerNamedHotKey(int id, const std::u16string& name, const std::u16string& description,
                                     std::uint32_t modifiers, std::uint32_t vk) override;
    win::LSTATUS unregisterHotKey(int id) override;
    WindowId activeWindow() override { return 0; }
    bool activate(WindowId) override { return false; }
    bool sendCtrlKey(std::uint32_t) override { return false; }
    bool ownWindow(WindowId) override { return false; }
    std::uint64_t clipboardRequests() const override { return 0; }
    bool typesIntoWindows() const override { return false; }

    // The portal bound the keys (true) or refused, or could not be reached (false, with why).
    std::function<void(bool bound, const QString& note)> onBound;
    // The session handle of the keys bound now; empty before (tests).
    QString session() const { return m_session; }

private slots:
    void response(const QDBusMessage& message);
    void activated(const QDBusMessage& message);

private:
    explicit PortalShortcuts(QDBusConnection bus);
    struct Key
    {
        QString name;
        QString description;
        QString trigger;
    };
    void scheduleBind();
    void bind();
    void closeSession();
    // Calls a method of the portal that answers through a request object, and listens there.
    void request(const QString& method, const QList<QVariant>& arguments, QVariantMap options, int step);
    void failed(const QString& note);

    QDBusConnection m_bus;
    std::map<int, Key> m_keys;
    QString m_session;
    QString m_pendingRequest;
    int m_pendingStep = 0;
    int m_generation = 0;
    bool m_bindQueued = false;
};

} // namespace zxp::platform::desktop
