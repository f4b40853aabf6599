#pragma once
// logind as single sign-on asks it, on a private bus that the process then takes for its system bus:
// the sessions ListSessions lists (a(susso)) and each session's Class and Display through the
// properties interface. Calls that are not as logind publishes them are refused. A test adds a
// session with addSession, which announces it with SessionNew as logind does.
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <mutex>
#include <vector>

#include "ui/session/tests/FakeLogind.h"

struct ListedLoginSession
{
    QString id;
    uint uid = 0;
    QString user;
    QString seat;
    QDBusObjectPath path;
};
Q_DECLARE_METATYPE(ListedLoginSession)

inline QDBusArgument& operator<<(QDBusArgument& argument, const ListedLoginSession& s)
{
    argument.beginStructure();
    argument << s.id << s.uid << s.user << s.seat << s.path;
    argument.endStructure();
    return argument;
}

inline const QDBusArgument& operator>>(const QDBusArgument& argument, ListedLoginSession& s)
{
    argument.beginStructure();
    argument >> s.id >> s.uid >> s.user >> s.seat >> s.path;
    argument.endStructure();
    return argument;
}

namespace zxp::sso::testing {

struct FakeSession
{
    const char* id;
    const char* kind; // logind's class
    const char* seat;
    const char* display;
    uint uid = 1000;
};

class SessionsLogind
{
public:
    bool start()
    {
        qDBusRegisterMetaType<ListedLoginSession>();
        qDBusRegisterMetaType<QList<ListedLoginSession>>();
        return m_service.start(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                               "DBUS_SYSTEM_BUS_ADDRESS",
                               [this](const QDBusMessage& m, const QDBusConnection& c) { return handle(m, c); });
    }
    void setSessions(std::vector<FakeSession> sessions)
    {
        std::lock_guard guard(m_lock);
        m_sessions = std::move(sessions);
    }
    // Adds the session and announces it.
    bool addSession(const FakeSession& session)
    {
        {
            std::lock_guard guard(m_lock);
            m_sessions.push_back(session);
        }
        QDBusMessage signal =
            QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("SessionNew"));
        signal << QString::fromLatin1(session.id) << QVariant::fromValue(pathOf(session.id));
        return m_service.send(signal);
    }
    int lists()
    {
        std::lock_guard guard(m_lock);
        return m_lists;
    }

private:
    static QDBusObjectPath pathOf(const char* id)
    {
        return QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/session/") + QString::fromLatin1(id));
    }

    bool handle(const QDBusMessage& message, const QDBusConnection& connection)
    {
        std::lock_guard guard(m_lock);
        if (message.interface() == QLatin1String("org.freedesktop.login1.Manager") &&
            message.member() == QLatin1String("ListSessions")) {
            ++m_lists;
            QList<ListedLoginSession> listed;
            for (const FakeSession& s : m_sessions)
                listed.push_back({QString::fromLatin1(s.id), s.uid, QStringLiteral("user%1").arg(s.uid),
                                  QString::fromLatin1(s.seat), pathOf(s.id)});
            connection.send(message.createReply(QVariant::fromValue(listed)));
            return true;
        }
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
            message.member() == QLatin1String("Get")) {
            const QString interface = message.arguments().at(0).toString();
            const QString property = message.arguments().at(1).toString();
            for (const FakeSession& s : m_sessions) {
                if (message.path() != pathOf(s.id).path() ||
                    interface != QLatin1String("org.freedesktop.login1.Session"))
                    continue;
                const char* value = property == QLatin1String("Class")     ? s.kind
                                    : property == QLatin1String("Display") ? s.display
                                                                           : nullptr;
                if (value == nullptr)
                    break;
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QString::fromLatin1(value)))));
                return true;
            }
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                                                     QStringLiteral("no such session or property")));
            return true;
        }
        return false;
    }

    ui::testing::FakeBusService m_service;
    std::mutex m_lock;
    std::vector<FakeSession> m_sessions;
    int m_lists = 0;
};

} // namespace zxp::sso::testing
