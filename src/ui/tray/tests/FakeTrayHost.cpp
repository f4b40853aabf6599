/*
 * Gives tests a desktop of their own: a private D-Bus daemon, a fake tray watcher and a fake
 * notification service that record what they are sent, and helpers that read an item's menu and
 * tip as a host would. PrivateBus::start() must succeed before connect(), whose connections then
 * carry the fakes and the code under test. Both sides may live in one process, so the helpers send
 * asynchronously and spin the event loop in waitFor() until the answer is there.
 */
#include "ui/tray/tests/FakeTrayHost.h"

#include "testing/PublishedInterfaces.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QThread>

namespace zxp::ui::tray::testing {

PrivateBus::PrivateBus() = default;

// Connections are closed before the daemon stops, so none is left open on a dead bus. The daemon
// gets three seconds to end by itself, then it is killed and waited for.
PrivateBus::~PrivateBus()
{
    for (const QString& name : m_names)
        QDBusConnection::disconnectFromBus(name);
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(3000)) {
            m_daemon.kill();
            m_daemon.waitForFinished(3000);
        }
    }
}

// Returns false when dbus-daemon is not installed, does not start or prints no address. With
// --nofork the daemon stays the direct child of m_daemon, so the destructor can stop it;
// --print-address=1 writes the address to standard output, where it is read below.
bool PrivateBus::start()
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty())
        return false;
    m_daemon.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                            QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted(5000))
        return false;
    QElapsedTimer clock;
    clock.start();
    // Waits in steps of 200 ms, for about five seconds in all. If no line came, the address is
    // empty and start() fails.
    while (!m_daemon.canReadLine() && clock.elapsed() < 5000)
        m_daemon.waitForReadyRead(200);
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    return !m_address.isEmpty();
}

// Qt keeps connections by name within the process, so each side of a test needs a name of its own;
// a repeated name gives back the existing connection. The names are kept for the destructor to
// close.
QDBusConnection PrivateBus::connect(const QString& name)
{
    m_names.append(name);
    return QDBusConnection::connectToBus(m_address, name);
}

// Plays the watcher's object: it stores the service name each item sends and does not check that
// the name exists on the bus.
class FakeTrayHost::Watcher : public QDBusVirtualObject
{
public:
    explicit Watcher(FakeTrayHost& host) : m_host(host) {}

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (zxp::testing::refuseUnpublishedCall(message, connection))
            return true;
        QDBusConnection bus = connection;
        if (message.member() == QLatin1String("RegisterStatusNotifierItem") && message.arguments().size() == 1) {
            // Stored before the reply goes out, so a test that sees the item registered also finds
            // its entry here.
            m_host.m_registered.append(message.arguments().at(0).toString());
            bus.send(message.createReply());
            return true;
        }
        if (message.member() == QLatin1String("RegisterStatusNotifierHost")) {
            bus.send(message.createReply());
            return true;
        }
        // False leaves the message unhandled, and QtDBus answers the caller with an error.
        return false;
    }
    QString introspect(const QString&) const override { return {}; }

private:
    FakeTrayHost& m_host;
};

namespace {
// The "image-data" hint as the server draws it; null when it is absent or malformed.
QImage imageOf(const QVariantMap& hints)
{
    const QVariant hint = hints.value(QStringLiteral("image-data"));
    // A missing hint is an invalid QVariant, which cannot convert, so it ends here too.
    if (!hint.canConvert<QDBusArgument>())
        return {};
    const QDBusArgument arg = hint.value<QDBusArgument>();
    int width = 0, height = 0, stride = 0, bits = 0, channels = 0;
    bool alpha = false;
    QByteArray bytes;
    arg.beginStructure();
    arg >> width >> height >> stride >> alpha >> bits >> channels >> bytes;
    arg.endStructure();
    // QImage reads the buffer by these numbers, so they are checked first. For 48 by 48 with
    // alpha, the channels must be 4, the stride at least 192 and the data at least 9216 bytes. The
    // cast keeps the product from overflowing int.
    if (width <= 0 || height <= 0 || bits != 8 || channels != (alpha ? 4 : 3) || stride < width * channels ||
        bytes.size() < qsizetype(stride) * height)
        return {};
    // The QImage only borrows the memory of bytes, which ends with this function; copy() gives the
    // result pixels of its own.
    return QImage(reinterpret_cast<const uchar*>(bytes.constData()), width, height, stride,
                  alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888)
        .copy();
}
} // namespace

// Plays the notification service: each Notify becomes an entry in m_notifications, with the image
// already decoded for the test to compare.
class FakeTrayHost::Notifier : public QDBusVirtualObject
{
public:
    explicit Notifier(FakeTrayHost& host) : m_host(host) {}

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (zxp::testing::refuseUnpublishedCall(message, connection))
            return true;
        QDBusConnection bus = connection;
        const QList<QVariant> args = message.arguments();
        if (message.member() == QLatin1String("Notify") && args.size() == 8) {
            // Ids count from 1: the first entry gets 1, the second 2. Zero is avoided because
            // Notify uses it to mean no notification.
            const uint id = uint(m_host.m_notifications.size()) + 1;
            // Arguments 1 and 2, the id to replace and the icon name, are not recorded.
            m_host.m_notifications.push_back({args.at(0).toString(), args.at(3).toString(), args.at(4).toString(),
                                              args.at(7).toInt(), args.at(5).toStringList(),
                                              imageOf(qdbus_cast<QVariantMap>(args.at(6))), id});
            // Wrapping the uint keeps the reply's type unsigned, as callers of Notify expect.
            bus.send(message.createReply(QVariant::fromValue(id)));
            return true;
        }
        if (message.member() == QLatin1String("GetCapabilities")) {
            bus.send(message.createReply(QVariant::fromValue(QStringList{QStringLiteral("body")})));
            return true;
        }
        return false;
    }
    QString introspect(const QString&) const override { return {}; }

private:
    FakeTrayHost& m_host;
};

FakeTrayHost::FakeTrayHost(QDBusConnection bus) : m_bus(std::move(bus)) {}

// The connection can outlive this object, so names and paths are given back for another fake to
// take.
FakeTrayHost::~FakeTrayHost()
{
    stopWatcher();
    if (m_notifier) {
        m_bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        m_bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    }
}

// The object is registered before the name. A tray icon calls the watcher as soon as the name
// appears, and the path must answer by then. If the object cannot be registered, the name is not
// requested.
bool FakeTrayHost::startWatcher()
{
    m_watcher = std::make_unique<Watcher>(*this);
    return m_bus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), m_watcher.get()) &&
           m_bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
}

// Does nothing when no watcher runs, so the destructor can call it in any case. Losing the name is
// what tells tray icons that their host is gone; the registrations recorded so far are kept.
void FakeTrayHost::stopWatcher()
{
    if (!m_watcher)
        return;
    m_bus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    m_bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    m_watcher.reset();
}

bool FakeTrayHost::startNotifications()
{
    m_notifier = std::make_unique<Notifier>(*this);
    return m_bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), m_notifier.get()) &&
           m_bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

// The id is not checked, so a test can also send a click on a notification that belongs to someone
// else. The tray icon listens to the service by name, so this connection must own that name, which
// startNotifications() takes care of.
void FakeTrayHost::invokeAction(uint id, const QString& key)
{
    QDBusMessage signal =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                   QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    signal << id << key;
    m_bus.send(signal);
}

// The condition is tested before the clock, so one that already holds succeeds even with a timeout
// of 0. Events are processed in the calling thread, and the short sleep keeps the loop from using
// a whole core.
bool FakeTrayHost::waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Searches depth first, each node before its children, so the first match in menu order wins. The
// pointer leads into this tree and is valid only as long as the tree is unchanged.
const MenuNode* MenuNode::find(const QString& wanted) const
{
    if (label() == wanted)
        return this;
    for (const MenuNode& child : children) {
        if (const MenuNode* hit = child.find(wanted))
            return hit;
    }
    return nullptr;
}

namespace {

// Reads one node: id, properties, then an array of children. The reads move arg forward, so their
// order must follow the wire layout. A node without children has an empty array, which ends the
// recursion.
MenuNode readNode(const QDBusArgument& arg)
{
    MenuNode node;
    arg.beginStructure();
    arg >> node.id >> node.properties;
    arg.beginArray();
    while (!arg.atEnd()) {
        // Each child comes wrapped in a variant, because a D-Bus signature cannot contain itself.
        QDBusVariant child;
        arg >> child;
        node.children.push_back(readNode(child.variant().value<QDBusArgument>()));
    }
    arg.endArray();
    arg.endStructure();
    return node;
}

} // namespace

// A call whose argument types differ from the published ones is not sent; the caller gets an
// InvalidArgs error that names both signatures. A null signature means none was found for the
// member, and why then holds the reason.
QDBusMessage callMenu(QDBusConnection& bus, const QString& service, const QString& path, const QString& member,
                      const QVariantList& args)
{
    const QString iface = QStringLiteral("com.canonical.dbusmenu");
    // A host sends only what the menu interface publishes; a test's call in another form would try
    // the menu with something no host sends.
    QString why;
    const QString published = zxp::testing::publishedSignature(iface, member, &why);
    if (published.isNull() || zxp::testing::signatureOf(args) != published)
        return QDBusMessage::createError(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                         published.isNull()
                                             ? why
                                             : QStringLiteral("a host sends %1(%2), not (%3)")
                                                   .arg(member, published, zxp::testing::signatureOf(args)));
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, iface, member);
    call.setArguments(args);
    // A blocking call would stop the event loop that a menu in this process needs to answer. The
    // call's own limit of 10 s is below the 15 s wait, so a silent peer ends as an error reply
    // before the wait gives up.
    QDBusPendingCall pending = bus.asyncCall(call, 10000);
    FakeTrayHost::waitFor([&] { return pending.isFinished(); }, 15000);
    return pending.reply();
}

// Asks for everything below the root: parent 0, depth -1 for no limit, and an empty list for all
// properties. A failed call gives revision 0 and an empty node.
std::pair<unsigned, MenuNode> menuLayout(QDBusConnection& bus, const QString& service, const QString& path)
{
    const QDBusMessage reply = callMenu(bus, service, path, QStringLiteral("GetLayout"), {0, -1, QStringList()});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return {0u, MenuNode{}};
    return {reply.arguments().at(0).toUInt(), readNode(reply.arguments().at(1).value<QDBusArgument>())};
}

// Reads the tip the way a host does, through the Properties interface, and returns the title field
// of the ToolTip structure. An empty result can mean an empty tip or a failed call.
QString itemToolTip(QDBusConnection& bus, const QString& service)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"),
                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("ToolTip");
    QDBusPendingCall pending = bus.asyncCall(call, 10000);
    FakeTrayHost::waitFor([&] { return pending.isFinished(); }, 15000);
    const QDBusMessage reply = pending.reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    const QDBusArgument arg = qvariant_cast<QDBusVariant>(reply.arguments().at(0)).variant().value<QDBusArgument>();
    QString iconName, title, text;
    arg.beginStructure();
    arg >> iconName;
    arg.beginArray();
    // The pixmaps are read only to get past them: a QDBusArgument is read in order, and the title
    // comes after this array.
    while (!arg.atEnd()) {
        int w = 0, h = 0;
        QByteArray bytes;
        arg.beginStructure();
        arg >> w >> h >> bytes;
        arg.endStructure();
    }
    arg.endArray();
    arg >> title >> text;
    arg.endStructure();
    return title;
}

} // namespace zxp::ui::tray::testing
