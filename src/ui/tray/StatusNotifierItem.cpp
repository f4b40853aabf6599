/*
 * Puts a tray icon on the given bus: its properties are built afresh from the stored icon, title,
 * tip and menu path whenever a host reads them, and a setter that announces a change sends a bare
 * signal, after which the host reads again. publish() claims the service name and then the object
 * path; before that, setters just store. A click arrives in handleMessage, which replies first and
 * then lets later() run the matching callback from the event loop.
 */
#include "ui/tray/StatusNotifierItem.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <QtEndian>

#include <atomic>
#include <unistd.h>

namespace zxp::ui::tray {
// One size of an icon, (iiay) on the bus: argb holds width * height * 4 bytes, row after row
// without padding.
struct SniImage
{
    int width = 0;
    int height = 0;
    QByteArray argb; // ARGB32, each pixel in network byte order
};
using SniImageList = QList<SniImage>;
// (sa(iiay)ss) on the bus; the stream operators have to keep this field order.
struct SniToolTip
{
    QString iconName;
    SniImageList images;
    QString title;
    QString text;
};
} // namespace zxp::ui::tray

Q_DECLARE_METATYPE(zxp::ui::tray::SniImage)
Q_DECLARE_METATYPE(zxp::ui::tray::SniToolTip)

namespace zxp::ui::tray {

QDBusArgument& operator<<(QDBusArgument& arg, const SniImage& image)
{
    arg.beginStructure();
    arg << image.width << image.height << image.argb;
    arg.endStructure();
    return arg;
}

// qDBusRegisterMetaType() asks for both directions, although images are just sent here.
const QDBusArgument& operator>>(const QDBusArgument& arg, SniImage& image)
{
    arg.beginStructure();
    arg >> image.width >> image.height >> image.argb;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const SniToolTip& tip)
{
    arg.beginStructure();
    arg << tip.iconName << tip.images << tip.title << tip.text;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, SniToolTip& tip)
{
    arg.beginStructure();
    arg >> tip.iconName >> tip.images >> tip.title >> tip.text;
    arg.endStructure();
    return arg;
}

namespace {

constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

void registerTypes()
{
    // Runs a single time however many items are made. The list needs its own registration besides
    // SniImage, since IconPixmap carries it directly in a variant.
    static const bool once = [] {
        qDBusRegisterMetaType<SniImage>();
        qDBusRegisterMetaType<SniImageList>();
        qDBusRegisterMetaType<SniToolTip>();
        return true;
    }();
    (void)once;
}

SniImageList toImages(const QIcon& icon)
{
    SniImageList out;
    if (icon.isNull())
        return out;
    QList<QSize> sizes = icon.availableSizes();
    // An icon engine that draws at any size may list none, so three sizes are asked for instead.
    if (sizes.isEmpty())
        sizes = {QSize(16, 16), QSize(22, 22), QSize(32, 32)};
    for (const QSize& size : sizes) {
        const QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull())
            continue;
        // Width and height come from the image, not from size: QIcon may return a smaller pixmap
        // than asked for.
        SniImage entry{image.width(), image.height(), {}};
        // The cast makes the product qsizetype from the start instead of int. A 22 by 22 image
        // takes 1936 bytes.
        entry.argb.resize(qsizetype(image.width()) * image.height() * 4);
        auto* out32 = reinterpret_cast<uchar*>(entry.argb.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
            // A pixel 0x80FF0000, half transparent red, is written as the bytes 80 FF 00 00
            // whatever the byte order of the machine; a plain memory copy would reverse them on a
            // little-endian one.
            for (int x = 0; x < image.width(); ++x, out32 += 4)
                qToBigEndian<quint32>(line[x], out32);
        }
        out.append(std::move(entry));
    }
    return out;
}

QString nextServiceName()
{
    // The process id keeps processes apart and the counter the items within one: process 4211 gets
    // names ending in -4211-1, then -4211-2.
    static std::atomic<int> counter{0};
    return QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(++counter);
}

} // namespace

// The name is chosen here and claimed in publish(), so an item that is unpublished and published
// again keeps it.
StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, QString id, QString title)
    : m_bus(std::move(bus)), m_id(std::move(id)), m_title(std::move(title)), m_service(nextServiceName())
{
    registerTypes();
}

StatusNotifierItem::~StatusNotifierItem()
{
    unpublish();
}

void StatusNotifierItem::unpublish()
{
    if (!m_published)
        return;
    m_bus.unregisterObject(QString::fromLatin1(kItemPath));
    m_bus.unregisterService(m_service);
    m_published = false;
}

bool StatusNotifierItem::publish()
{
    if (m_published)
        return true;
    if (!m_bus.isConnected())
        return false;
    if (!m_bus.registerService(m_service))
        return false;
    // The name is handed back when the path cannot be had, so a failed publish() leaves nothing
    // claimed and can be tried again.
    if (!m_bus.registerVirtualObject(QString::fromLatin1(kItemPath), this, QDBusConnection::SingleNode)) {
        m_bus.unregisterService(m_service);
        return false;
    }
    m_published = true;
    return true;
}

void StatusNotifierItem::setIcon(const QIcon& icon)
{
    // QIcon has no comparison, so unlike the text setters each call signals. The value is stored
    // first because the host reads it back after the signal.
    m_icon = icon;
    emitSignal("NewIcon");
}

void StatusNotifierItem::setToolTip(const QString& tip)
{
    if (tip == m_tip)
        return;
    m_tip = tip;
    emitSignal("NewToolTip");
}

void StatusNotifierItem::setTitle(const QString& title)
{
    if (title == m_title)
        return;
    m_title = title;
    emitSignal("NewTitle");
}

void StatusNotifierItem::setMenuPath(const QString& path)
{
    // No signal goes out for this one, so the path belongs in place before a host reads Menu.
    m_menuPath = path;
}

void StatusNotifierItem::emitSignal(const char* name, const QVariantList& arguments)
{
    // Nothing is lost by staying silent: a host that comes later reads the current values.
    if (!m_published)
        return;
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kItemPath),
                                                     QString::fromLatin1(kItemInterface), QString::fromLatin1(name));
    signal.setArguments(arguments);
    m_bus.send(signal);
}

QVariant StatusNotifierItem::property(const QString& name) const
{
    // Get goes through the same map as GetAll, so the two agree; an unknown name gives an invalid
    // QVariant.
    const QVariantMap all = allProperties();
    const auto it = all.find(name);
    return it == all.end() ? QVariant() : it.value();
}

QVariantMap StatusNotifierItem::allProperties() const
{
    const SniImageList images = toImages(m_icon);
    QVariantMap map;
    map.insert(QStringLiteral("Category"), QStringLiteral("ApplicationStatus"));
    map.insert(QStringLiteral("Id"), m_id);
    map.insert(QStringLiteral("Title"), m_title);
    map.insert(QStringLiteral("Status"), QStringLiteral("Active"));
    map.insert(QStringLiteral("WindowId"), 0);
    map.insert(QStringLiteral("IconThemePath"), QString());
    map.insert(QStringLiteral("IconName"), QString());
    map.insert(QStringLiteral("IconPixmap"), QVariant::fromValue(images));
    map.insert(QStringLiteral("OverlayIconName"), QString());
    // Present though empty, so that a Get for it is answered with an empty list and not with an
    // error.
    map.insert(QStringLiteral("OverlayIconPixmap"), QVariant::fromValue(SniImageList{}));
    map.insert(QStringLiteral("AttentionIconName"), QString());
    map.insert(QStringLiteral("AttentionIconPixmap"), QVariant::fromValue(SniImageList{}));
    map.insert(QStringLiteral("AttentionMovieName"), QString());
    // The tip text goes into the title field; the body stays empty.
    map.insert(QStringLiteral("ToolTip"), QVariant::fromValue(SniToolTip{QString(), images, m_tip, QString()}));
    map.insert(QStringLiteral("ItemIsMenu"), false);
    // An object path cannot be empty in D-Bus, so an unset menu is given as a fixed path instead.
    map.insert(QStringLiteral("Menu"), QVariant::fromValue(QDBusObjectPath(
                                           m_menuPath.isEmpty() ? QStringLiteral("/NO_DBUSMENU") : m_menuPath)));
    return map;
}

void StatusNotifierItem::later(const std::function<void(int, int)>& call, const QDBusMessage& message)
{
    if (!call)
        return;
    // x and y default to 0 when the host leaves them out. The timer keeps copies of the callback
    // and both numbers, as message is gone by then; it is dropped if the item is destroyed first.
    const QList<QVariant> args = message.arguments();
    const int x = args.size() > 0 ? args.at(0).toInt() : 0;
    const int y = args.size() > 1 ? args.at(1).toInt() : 0;
    // After the reply: the action may open a modal window, and the host must not wait for it.
    QTimer::singleShot(0, this, [call, x, y] { call(x, y); });
}

bool StatusNotifierItem::handleMessage(const QDBusMessage& message, const QDBusConnection& connection)
{
    const QString iface = message.interface();
    const QString member = message.member();
    const QList<QVariant> args = message.arguments();
    QDBusConnection bus = connection;
    if (iface == QLatin1String(kPropertiesInterface)) {
        if (member == QLatin1String("GetAll")) {
            const bool ours = args.size() == 1 && args.at(0).toString() == QLatin1String(kItemInterface);
            bus.send(message.createReply(QVariant::fromValue(ours ? allProperties() : QVariantMap{})));
            return true;
        }
        if (member == QLatin1String("Get") && args.size() == 2) {
            const QVariant value =
                args.at(0).toString() == QLatin1String(kItemInterface) ? property(args.at(1).toString()) : QVariant();
            if (!value.isValid()) {
                bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                                                  QStringLiteral("No such property")));
                return true;
            }
            bus.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
            return true;
        }
        if (member == QLatin1String("Set")) {
            bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.PropertyReadOnly"),
                                              QStringLiteral("The item's properties are read-only")));
            return true;
        }
        return false;
    }
    if (!iface.isEmpty() && iface != QLatin1String(kItemInterface))
        return false;
    if (member == QLatin1String("Activate")) {
        bus.send(message.createReply());
        later(onActivate, message);
        return true;
    }
    if (member == QLatin1String("SecondaryActivate")) {
        bus.send(message.createReply());
        later(onSecondaryActivate, message);
        return true;
    }
    if (member == QLatin1String("ContextMenu")) {
        bus.send(message.createReply());
        later(onContextMenu, message);
        return true;
    }
    if (member == QLatin1String("Scroll")) {
        // Acknowledged without effect, so the host gets a reply and not an unknown-method error.
        bus.send(message.createReply());
        return true;
    }
    return false;
}

QString StatusNotifierItem::introspect(const QString& path) const
{
    (void)path;
    // The types listed have to match those allProperties() puts in the map: WindowId, for one, is
    // declared i and inserted as an int. The signals sent here are NewTitle, NewIcon and
    // NewToolTip.
    return QStringLiteral(R"xml(<interface name="org.kde.StatusNotifierItem">
<property name="Category" type="s" access="read"/>
<property name="Id" type="s" access="read"/>
<property name="Title" type="s" access="read"/>
<property name="Status" type="s" access="read"/>
<property name="WindowId" type="i" access="read"/>
<property name="IconThemePath" type="s" access="read"/>
<property name="IconName" type="s" access="read"/>
<property name="IconPixmap" type="a(iiay)" access="read"/>
<property name="OverlayIconName" type="s" access="read"/>
<property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionIconName" type="s" access="read"/>
<property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionMovieName" type="s" access="read"/>
<property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
<property name="ItemIsMenu" type="b" access="read"/>
<property name="Menu" type="o" access="read"/>
<method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
<signal name="NewTitle"/>
<signal name="NewIcon"/>
<signal name="NewAttentionIcon"/>
<signal name="NewOverlayIcon"/>
<signal name="NewToolTip"/>
<signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface>
)xml");
}

} // namespace zxp::ui::tray
