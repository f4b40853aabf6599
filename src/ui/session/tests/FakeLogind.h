#pragma once
// logind's manager as far as the suite's windows use it, on a private bus of the test's own that
// the process takes for its system bus. Each inhibitor handed out is the write end of a pipe whose
// read end the fake keeps, so a test sees when the holder lets go (the read end reads end-of-file).
//
//     FakeLogind logind;
//     ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
//     ASSERT_TRUE(logind.start()); // before the process first reaches its system bus
#include "ui/tray/tests/FakeTrayHost.h"

#include <poll.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QThread>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace zxp::ui::testing {

class FakeLogind
{
public:
    struct Inhibitor
    {
        QString what, who, why, mode;
        int readEnd = -1;
    };

    FakeLogind() = default;
    ~FakeLogind()
    {
        if (m_service.isConnected())
            m_service.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
        m_thread.quit();
        m_thread.wait();
        delete m_object;
        for (const Inhibitor& i : m_inhibitors)
            ::close(i.readEnd);
    }
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    // Starts the bus and logind on it and makes it the process's system bus; false when no bus
    // daemon could be started.
    bool start()
    {
        if (!m_bus.start())
            return false;
        m_service = m_bus.connect(QStringLiteral("logind"));
        if (!m_service.isConnected())
            return false;
        m_thread.start();
        m_object = new Object(*this);
        m_object->moveToThread(&m_thread);
        if (!m_service.registerService(QStringLiteral("org.freedesktop.login1")) ||
            !m_service.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), m_object))
            return false;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus.address().toUtf8().constData(), 1);
        return true;
    }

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
    class Object : public QDBusVirtualObject
    {
    public:
        explicit Object(FakeLogind& owner) : m_owner(owner) {}
        bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
        {
            if (message.interface() != QLatin1String("org.freedesktop.login1.Manager") ||
                message.member() != QLatin1String("Inhibit") || message.arguments().size() != 4)
                return false;
            int ends[2];
            if (::pipe(ends) != 0)
                return false;
            {
                std::lock_guard guard(m_owner.m_lock);
                const QVariantList a = message.arguments();
                m_owner.m_inhibitors.push_back(
                    {a.at(0).toString(), a.at(1).toString(), a.at(2).toString(), a.at(3).toString(), ends[0]});
            }
            connection.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(ends[1]))));
            ::close(ends[1]);
            return true;
        }
        QString introspect(const QString&) const override { return {}; }

    private:
        FakeLogind& m_owner;
    };

    tray::testing::PrivateBus m_bus;
    QDBusConnection m_service{QString()};
    QThread m_thread;
    Object* m_object = nullptr;
    std::mutex m_lock;
    std::vector<Inhibitor> m_inhibitors;
};

} // namespace zxp::ui::testing
