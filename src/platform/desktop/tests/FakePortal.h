/*
 * Keeps the state of a pretend portal in public fields that a test sets and reads. After start(),
 * calls arrive in handleMessage, which replies with a request path and then sends the outcome as a
 * Response signal on that path. `answer` is read while a call is handled, so a test sets it
 * beforehand. A closed session stays in `sessions` and is merely listed in `closed`; bound() puts
 * the two together. activate() works in the other direction and sends a signal without checking
 * that the shortcut was bound.
 */
#pragma once
// A small global-shortcuts portal for tests, on a connection of the test's own to a private session
// bus: it answers CreateSession and BindShortcuts through request objects as the desktop's portal
// does, records what was bound and which sessions were closed, and presses a bound shortcut on
// request (the Activated signal).
#include "testing/PublishedInterfaces.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>

#include <map>
#include <string>
#include <vector>

namespace zxp::platform::desktop::testing {

// A virtual object receives the calls for a whole tree of paths, so session objects need no
// registration of their own.
class FakePortal : public QDBusVirtualObject
{
public:
    struct Bound
    {
        QString id;
        QString description;
        QString trigger;
    };

    explicit FakePortal(QDBusConnection bus) : m_bus(std::move(bus)) {}
    ~FakePortal() override
    {
        m_bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        m_bus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"), QDBusConnection::UnregisterTree);
    }

    // The object is registered before the name, so a client that sees the service appear can
    // already reach it. SubPath brings in calls to paths below the portal's, such as Close on a
    // session.
    bool start()
    {
        return m_bus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), this,
                                           QDBusConnection::SubPath) &&
               m_bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }

    // The answer the next requests give: 0 granted, 1 declined by the user, 2 otherwise ended.
    uint answer = 0;
    // Sessions by handle, each with what it bound; in creation order.
    std::vector<std::pair<QString, std::vector<Bound>>> sessions;
    // Handles in the order their Close calls came in.
    std::vector<QString> closed;

    // The shortcuts of the newest session that is still open.
    std::vector<Bound> bound() const
    {
        // Searches from the newest backwards: with sessions A and B and only B closed, the result
        // is what A bound. With none open it is empty.
        for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
            if (std::find(closed.begin(), closed.end(), it->first) == closed.end())
                return it->second;
        }
        return {};
    }

    // Presses a shortcut of a session, as the desktop does when its trigger is typed.
    void activate(const QString& session, const QString& id)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.GlobalShortcuts"),
                                                         QStringLiteral("Activated"));
        // The arguments follow the signal's signature: the session as an object path, the
        // shortcut's id, a 64-bit timestamp and an options map. The timestamp is a fixed dummy.
        signal.setArguments(
            {QVariant::fromValue(QDBusObjectPath(session)), id, QVariant::fromValue(qulonglong(1)), QVariantMap()});
        m_bus.send(signal);
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (zxp::testing::refuseUnpublishedCall(message, connection))
            return true;
        const QList<QVariant> args = message.arguments();
        if (message.interface() == QLatin1String("org.freedesktop.portal.Session") &&
            message.member() == QLatin1String("Close")) {
            // Close carries no arguments; the path it was called on is the session handle.
            closed.push_back(message.path());
            m_bus.send(message.createReply());
            return true;
        }
        if (message.interface() != QLatin1String("org.freedesktop.portal.GlobalShortcuts"))
            return false;
        // Makes the caller's unique bus name fit for an object path: ":1.42" loses its colon and
        // becomes "1_42".
        QString sender = message.service();
        sender.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
        if (message.member() == QLatin1String("CreateSession") && args.size() == 1) {
            const QVariantMap options = qdbus_cast<QVariantMap>(args.at(0));
            const QString request = requestPath(sender, options);
            // The client chooses the last part of the handle: sender 1_42 with token t1 gives a
            // path ending in session/1_42/t1.
            const QString session = QStringLiteral("/org/freedesktop/portal/desktop/session/") + sender +
                                    QLatin1Char('/') + options.value(QStringLiteral("session_handle_token")).toString();
            // A declined request leaves no session behind, yet the call is still answered and the
            // refusal travels in the Response signal.
            if (answer == 0)
                sessions.emplace_back(session, std::vector<Bound>{});
            m_bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            // The handle goes out as a string in the results, whereas the request path in the
            // reply is an object path.
            respond(request, answer == 0 ? QVariantMap{{QStringLiteral("session_handle"), session}} : QVariantMap{});
            return true;
        }
        if (message.member() == QLatin1String("BindShortcuts") && args.size() == 4) {
            const QString session = args.at(0).value<QDBusObjectPath>().path();
            const QString request = requestPath(sender, qdbus_cast<QVariantMap>(args.at(3)));
            std::vector<Bound> shortcuts;
            // Qt hands over an array of structures undecoded, so it is walked by hand; each entry
            // is an id followed by a map of properties.
            const QDBusArgument list = args.at(1).value<QDBusArgument>();
            list.beginArray();
            while (!list.atEnd()) {
                QString id;
                QVariantMap properties;
                list.beginStructure();
                list >> id >> properties;
                list.endStructure();
                shortcuts.push_back({id, properties.value(QStringLiteral("description")).toString(),
                                     properties.value(QStringLiteral("preferred_trigger")).toString()});
            }
            list.endArray();
            // Replaces the session's whole list rather than adding to it. When the answer is not
            // 0, the earlier list stays.
            for (auto& [handle, keys] : sessions) {
                if (handle == session && answer == 0)
                    keys = shortcuts;
            }
            m_bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            respond(request, {});
            return true;
        }
        return false;
    }
    QString introspect(const QString&) const override { return {}; }

private:
    // Builds the path from the caller's name and its handle_token, so a client can work it out in
    // advance and listen before the signal is sent.
    static QString requestPath(const QString& sender, const QVariantMap& options)
    {
        return QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + QLatin1Char('/') +
               options.value(QStringLiteral("handle_token")).toString();
    }
    // Ends a request with the response code and the results; the code is the value `answer` has at
    // this moment.
    void respond(const QString& request, const QVariantMap& results)
    {
        QDBusMessage signal = QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"),
                                                         QStringLiteral("Response"));
        signal.setArguments({QVariant::fromValue(answer), results});
        m_bus.send(signal);
    }

    QDBusConnection m_bus;
};

} // namespace zxp::platform::desktop::testing
