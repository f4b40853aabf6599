#pragma once
// The services the suite's windows hold the end of the session with, as far as they use them, each
// on a private bus of the test's own that the process then takes for that bus.
//
// FakeLogind is logind's manager on the system bus. Each inhibitor handed out is the write end of a
// pipe whose read end the fake keeps, so a test sees when the holder lets go (end-of-file). It also
// answers whether the machine may restart and restarts it (refusing a non-interactive Reboot where
// polkit would have to ask), and finds sessions by id and as "auto", never by process.
// FakeInhibitPortal is the desktop portal's Inhibit on the session bus, with the requests it
// handed out and whether each was closed. Both refuse a call that is not as the service publishes it.
//
//     FakeLogind logind;
//     ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
//     ASSERT_TRUE(logind.start());
#include "testing/PublishedInterfaces.h"
#include "ui/tray/tests/FakeTrayHost.h"

#include <poll.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QThread>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

namespace zxp::ui::testing {

// One service on a bus of its own: the object answers on a thread of its own, since the code under
// test calls it synchronously from the test's thread.
class FakeBusService
{
public:
    using Handler = std::function<bool(const QDBusMessage&, const QDBusConnection&)>;
    FakeBusService() = default;
    ~FakeBusService()
    {
        if (m_service.isConnected())
            m_service.unregisterObject(m_path);
        m_thread.quit();
        m_thread.wait();
        delete m_object;
    }
    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    // Starts the bus with `handler` answering for `name` at `path` and below it, and names the bus in
    // `variable`; false when no bus daemon could be started.
    bool start(const QString& name, const QString& path, const char* variable, Handler handler)
    {
        if (!m_bus.start())
            return false;
        m_service = m_bus.connect(name);
        if (!m_service.isConnected())
            return false;
        m_path = path;
        // Registered while it is still on this thread (the connection hangs helpers of its own on
        // it), then moved with them to the thread that answers.
        m_object = new Object(std::move(handler));
        if (!m_service.registerService(name) ||
            !m_service.registerVirtualObject(path, m_object, QDBusConnection::SubPath))
            return false;
        m_thread.start();
        m_object->moveToThread(&m_thread);
        ::setenv(variable, m_bus.address().toUtf8().constData(), 1);
        return true;
    }
    QString address() const { return m_bus.address(); }
    // Sends a signal as the service.
    bool send(const QDBusMessage& signal) { return m_service.send(signal); }

private:
    class Object : public QDBusVirtualObject
    {
    public:
        explicit Object(Handler handler) : m_handler(std::move(handler)) {}
        bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
        {
            return zxp::testing::refuseUnpublishedCall(message, connection) || m_handler(message, connection);
        }
        QString introspect(const QString&) const override { return {}; }

    private:
        Handler m_handler;
    };

    tray::testing::PrivateBus m_bus;
    QDBusConnection m_service{QString()};
    QString m_path;
    QThread m_thread;
    Object* m_object = nullptr;
};

class FakeLogind
{
public:
    struct Inhibitor
    {
        QString what, who, why, mode;
        int readEnd = -1;
    };
    // How the manager answers; set before the code under test asks.
    struct Answers
    {
        QString canReboot = QStringLiteral("yes");
        // Error name Reboot answers with even when allowed (polkit's "no"); empty: it restarts.
        QString rebootError;
        // The object "auto" stands for (the caller's session, or its user's graphical one), and
        // the sessions GetSession knows by id. GetSessionByPID finds none, as for a process
        // started outside any session.
        QString autoSession;
        std::vector<std::pair<QString, QString>> sessions;
    };

    FakeLogind() = default;
    ~FakeLogind()
    {
        for (const Inhibitor& i : m_inhibitors)
            ::close(i.readEnd);
    }
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    // Starts the bus and logind on it and makes it the process's system bus; false when no bus
    // daemon could be started.
    bool start()
    {
        return m_service.start(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                               "DBUS_SYSTEM_BUS_ADDRESS",
                               [this](const QDBusMessage& m, const QDBusConnection& c) { return handle(m, c); });
    }

    void setAnswers(Answers answers)
    {
        std::lock_guard guard(m_lock);
        m_answers = std::move(answers);
    }
    // The interactive flag of each Reboot call, in order.
    std::vector<bool> reboots()
    {
        std::lock_guard guard(m_lock);
        return m_reboots;
    }
    QString address() const { return m_service.address(); }
    // Emits a signal as logind (a session's change, a session removed).
    bool send(const QDBusMessage& signal) { return m_service.send(signal); }

    // Every inhibitor handed out so far, in order.
    std::vector<Inhibitor> inhibitors()
    {
        std::lock_guard guard(m_lock);
        return m_inhibitors;
    }
    // Whether inhibitor `index` is still held by someone now.
    bool held(std::size_t index) { return !released(index, 0); }
    // Whether inhibitor `index` was let go of within `milliseconds` (the bus's own copy of a
    // descriptor it carried goes a moment after the holder's).
    bool released(std::size_t index, int milliseconds = 5000)
    {
        int fd = -1;
        {
            std::lock_guard guard(m_lock);
            if (index >= m_inhibitors.size())
                return true;
            fd = m_inhibitors[index].readEnd;
        }
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, milliseconds) > 0;
    }
    // Whether any inhibitor handed out is still held now.
    bool anyHeld()
    {
        const std::size_t count = inhibitors().size();
        for (std::size_t i = 0; i < count; ++i)
            if (held(i))
                return true;
        return false;
    }
    // Whether every inhibitor handed out was let go of within `milliseconds`.
    bool allReleased(int milliseconds = 5000)
    {
        const std::size_t count = inhibitors().size();
        for (std::size_t i = 0; i < count; ++i)
            if (!released(i, milliseconds))
                return false;
        return true;
    }

private:
    bool handle(const QDBusMessage& message, const QDBusConnection& connection)
    {
        if (message.interface() != QLatin1String("org.freedesktop.login1.Manager"))
            return false;
        if (message.member() != QLatin1String("Inhibit"))
            return answer(message, connection);
        int ends[2];
        if (::pipe(ends) != 0)
            return false;
        {
            std::lock_guard guard(m_lock);
            const QVariantList a = message.arguments();
            m_inhibitors.push_back(
                {a.at(0).toString(), a.at(1).toString(), a.at(2).toString(), a.at(3).toString(), ends[0]});
        }
        connection.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(ends[1]))));
        ::close(ends[1]);
        return true;
    }

    // The manager's other methods, as logind answers them.
    bool answer(const QDBusMessage& message, const QDBusConnection& connection)
    {
        std::lock_guard guard(m_lock);
        const QString member = message.member();
        const QVariantList a = message.arguments();
        const auto error = [&](const char* name, const QString& text) {
            return connection.send(message.createErrorReply(QString::fromLatin1(name), text));
        };
        if (member == QLatin1String("CanReboot"))
            return connection.send(message.createReply(m_answers.canReboot));
        if (member == QLatin1String("Reboot")) {
            const bool interactive = a.at(0).toBool();
            m_reboots.push_back(interactive);
            // Where polkit would have to ask, logind refuses a call that does not let it.
            if (m_answers.canReboot == QLatin1String("challenge") && !interactive)
                return error("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
                             QStringLiteral("Interactive authentication required."));
            if (m_answers.canReboot != QLatin1String("yes") && m_answers.canReboot != QLatin1String("challenge"))
                return error("org.freedesktop.DBus.Error.AccessDenied", QStringLiteral("Access denied"));
            if (!m_answers.rebootError.isEmpty())
                return connection.send(message.createErrorReply(m_answers.rebootError, QStringLiteral("Refused")));
            return connection.send(message.createReply());
        }
        if (member == QLatin1String("GetSessionByPID"))
            return error("org.freedesktop.login1.NoSessionForPID",
                         QStringLiteral("PID %1 does not belong to any known session").arg(a.at(0).toUInt()));
        if (member == QLatin1String("GetSession")) {
            const QString id = a.at(0).toString();
            QString path = id == QLatin1String("auto") ? m_answers.autoSession : QString();
            for (const auto& [known, object] : m_answers.sessions)
                if (known == id)
                    path = object;
            if (path.isEmpty())
                return error("org.freedesktop.login1.NoSuchSession", QStringLiteral("No session '%1' known").arg(id));
            return connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
        }
        return false;
    }

    std::mutex m_lock;
    std::vector<Inhibitor> m_inhibitors;
    Answers m_answers;
    std::vector<bool> m_reboots;
    FakeBusService m_service; // last: it stops answering before the records go
};

class FakeInhibitPortal
{
public:
    struct Request
    {
        std::uint32_t flags = 0;
        QString reason;
        QString handle;
        bool closed = false;
    };

    // Starts the bus and the portal on it and makes it the process's session bus; false when no bus
    // daemon could be started.
    bool start()
    {
        return m_service.start(QStringLiteral("org.freedesktop.portal.Desktop"),
                               QStringLiteral("/org/freedesktop/portal/desktop"), "DBUS_SESSION_BUS_ADDRESS",
                               [this](const QDBusMessage& m, const QDBusConnection& c) { return handle(m, c); });
    }
    std::vector<Request> requests()
    {
        std::lock_guard guard(m_lock);
        return m_requests;
    }

private:
    bool handle(const QDBusMessage& message, const QDBusConnection& connection)
    {
        std::lock_guard guard(m_lock);
        if (message.interface() == QLatin1String("org.freedesktop.portal.Inhibit") &&
            message.member() == QLatin1String("Inhibit") && message.arguments().size() == 3) {
            // Inhibit(s window, u flags, a{sv} options)
            const QVariantList a = message.arguments();
            const QVariantMap options = qdbus_cast<QVariantMap>(a.at(2));
            Request r{a.at(1).toUInt(), options.value(QStringLiteral("reason")).toString(),
                      QStringLiteral("/org/freedesktop/portal/desktop/request/test/r%1").arg(m_requests.size())};
            m_requests.push_back(r);
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(r.handle))));
            return true;
        }
        if (message.interface() == QLatin1String("org.freedesktop.portal.Request") &&
            message.member() == QLatin1String("Close")) {
            for (Request& r : m_requests)
                if (r.handle == message.path())
                    r.closed = true;
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

    std::mutex m_lock;
    std::vector<Request> m_requests;
    FakeBusService m_service; // last: it stops answering before the records go
};

} // namespace zxp::ui::testing
