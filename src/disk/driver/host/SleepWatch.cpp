#include "disk/driver/host/SleepWatch.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QEventLoop>
#include <QObject>

#include <cstdlib>
#include <filesystem>
#include <new>

#include "disk/driver/FilterControl.h"

namespace zxp::fde {

namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kConnectionName = QStringLiteral("zxpfde-sleep");
constexpr char kSystemBusSocket[] = "/run/dbus/system_bus_socket";

} // namespace

// Lives on the watch's thread: takes and drops the inhibitor and answers logind's signal.
class SleepReceiver : public QObject
{
    Q_OBJECT
public:
    SleepReceiver(SleepWatch& watch, QDBusConnection bus) : m_watch(watch), m_bus(std::move(bus)) {}

    void takeInhibitor()
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kLogind, kLogindPath, kManager, QStringLiteral("Inhibit"));
        call << QStringLiteral("sleep") << QStringLiteral("Zentrox+")
             << QStringLiteral("Disk conversions stop before the machine sleeps") << QStringLiteral("delay");
        const QDBusReply<QDBusUnixFileDescriptor> reply = m_bus.call(call, QDBus::Block, 5000);
        m_inhibitor = reply.isValid() ? reply.value() : QDBusUnixFileDescriptor();
        setInhibiting(m_inhibitor.isValid());
    }

public slots:
    void prepareForSleep(bool start)
    {
        if (!start) {
            takeInhibitor();
            return;
        }
        const std::uint32_t code = hibernationOnly() ? kStopCodeHibernate : kStopCodeSleep;
        if (m_watch.m_stop)
            m_watch.m_stop(code);
        // Every conversion is stopped on a chunk boundary: the machine may go down now.
        m_inhibitor = QDBusUnixFileDescriptor();
        setInhibiting(false);
    }

private:
    // logind's answer to "can the machine suspend / hibernate".
    QString can(const char* what)
    {
        const QDBusReply<QString> reply =
            m_bus.call(QDBusMessage::createMethodCall(kLogind, kLogindPath, kManager, QString::fromLatin1(what)),
                       QDBus::Block, 2000);
        return reply.isValid() ? reply.value() : QString();
    }
    bool hibernationOnly()
    {
        return can("CanSuspend") != QLatin1String("yes") && can("CanHibernate") == QLatin1String("yes");
    }
    void setInhibiting(bool on)
    {
        std::lock_guard guard(m_watch.m_lock);
        m_watch.m_inhibiting = on;
        m_watch.m_changed.notify_all();
    }

    SleepWatch& m_watch;
    QDBusConnection m_bus;
    QDBusUnixFileDescriptor m_inhibitor;
};

SleepWatch::SleepWatch(Stop stop) : m_stop(std::move(stop)) {}

std::unique_ptr<SleepWatch> SleepWatch::start(Stop stop)
{
    std::unique_ptr<SleepWatch> watch(new (std::nothrow) SleepWatch(std::move(stop)));
    if (!watch)
        return nullptr;
    // No system bus on this machine (an initramfs, a container): nothing to watch, no thread.
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::error_code ec;
    if ((address == nullptr || *address == '\0') && !std::filesystem::exists(kSystemBusSocket, ec)) {
        watch->m_ready = true;
        return watch;
    }
    try {
        watch->m_thread = std::thread([w = watch.get()] { w->run(); });
    } catch (...) {
        return nullptr;
    }
    std::unique_lock lock(watch->m_lock);
    watch->m_changed.wait(lock, [&] { return watch->m_ready; });
    return watch;
}

SleepWatch::~SleepWatch()
{
    {
        std::lock_guard guard(m_lock);
        m_ending = true;
        if (m_loop != nullptr)
            QMetaObject::invokeMethod(m_loop, "quit", Qt::QueuedConnection);
    }
    if (m_thread.joinable())
        m_thread.join();
}

bool SleepWatch::connected() const
{
    std::lock_guard guard(m_lock);
    return m_connected;
}

bool SleepWatch::inhibiting() const
{
    std::lock_guard guard(m_lock);
    return m_inhibiting;
}

void SleepWatch::run()
{
    // The bus needs an application object; a host has none of its own, a test may.
    std::unique_ptr<QCoreApplication> application;
    static int argc = 1;
    static char name[] = "zxpfde";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr)
        application = std::make_unique<QCoreApplication>(argc, argv);
    {
        QEventLoop loop;
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, kConnectionName);
        SleepReceiver receiver(*this, bus);
        const bool watching =
            bus.isConnected() && bus.connect(kLogind, kLogindPath, kManager, QStringLiteral("PrepareForSleep"),
                                             &receiver, SLOT(prepareForSleep(bool)));
        {
            std::lock_guard guard(m_lock);
            m_connected = watching;
            m_loop = &loop;
            m_ready = true;
            m_changed.notify_all();
        }
        // The host goes on starting meanwhile: a bus that has to start logind first answers late.
        if (watching)
            receiver.takeInhibitor();
        bool ending = false;
        {
            std::lock_guard guard(m_lock);
            ending = m_ending;
        }
        if (watching && !ending)
            loop.exec();
        {
            std::lock_guard guard(m_lock);
            m_loop = nullptr;
        }
    }
    QDBusConnection::disconnectFromBus(kConnectionName);
}

} // namespace zxp::fde

#include "SleepWatch.moc"
