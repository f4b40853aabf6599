/*
 * Holds D-Bus method calls to the input signatures their interfaces publish, so that a fake
 * service can refuse what the published interface does not offer. refuseUnpublishedCall() asks
 * publishedSignature(), which reads portal interfaces from installed XML files and finds the
 * others in a table written here. What the XML gave is kept in a map shared between threads under
 * a lock. Throughout, a null string means that there is no such method, while an empty but
 * non-null one means a method without arguments.
 */
#include "testing/PublishedInterfaces.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QFile>
#include <QHash>
#include <QXmlStreamReader>

#include <mutex>

namespace zxp::testing {

namespace {

// One method and its input signature, the D-Bus type codes of its arguments joined without
// separators; "" stands for no arguments.
struct Published
{
    const char* interface;
    const char* member;
    const char* in;
};

// Interfaces whose XML no Debian package ships, copied from their documents.
constexpr Published kWritten[] = {
    // org.freedesktop.login1(5), logind's manager as systemd documents it.
    {"org.freedesktop.login1.Manager", "Inhibit", "ssss"},
    {"org.freedesktop.login1.Manager", "CanReboot", ""},
    {"org.freedesktop.login1.Manager", "CanSuspend", ""},
    {"org.freedesktop.login1.Manager", "CanHibernate", ""},
    {"org.freedesktop.login1.Manager", "Reboot", "b"},
    {"org.freedesktop.login1.Manager", "GetSession", "s"},
    {"org.freedesktop.login1.Manager", "GetSessionByPID", "u"},
    {"org.freedesktop.login1.Manager", "ListSessions", ""},
    // The Desktop Notifications Specification, version 1.2.
    {"org.freedesktop.Notifications", "Notify", "susssasa{sv}i"},
    {"org.freedesktop.Notifications", "GetCapabilities", ""},
    {"org.freedesktop.Notifications", "CloseNotification", "u"},
    {"org.freedesktop.Notifications", "GetServerInformation", ""},
    // The StatusNotifierItem specification's watcher.
    {"org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", "s"},
    {"org.kde.StatusNotifierWatcher", "RegisterStatusNotifierHost", "s"},
    // com.canonical.dbusmenu, as libdbusmenu's dbus-menu.xml describes it.
    {"com.canonical.dbusmenu", "GetLayout", "iias"},
    {"com.canonical.dbusmenu", "GetGroupProperties", "aias"},
    {"com.canonical.dbusmenu", "GetProperty", "is"},
    {"com.canonical.dbusmenu", "Event", "isvu"},
    {"com.canonical.dbusmenu", "EventGroup", "a(isvu)"},
    {"com.canonical.dbusmenu", "AboutToShow", "i"},
    {"com.canonical.dbusmenu", "AboutToShowGroup", "ai"},
    // The D-Bus specification's standard interfaces, which every object answers.
    {"org.freedesktop.DBus.Properties", "Get", "ss"},
    {"org.freedesktop.DBus.Properties", "GetAll", "s"},
    {"org.freedesktop.DBus.Properties", "Set", "ssv"},
    {"org.freedesktop.DBus.Introspectable", "Introspect", ""},
    {"org.freedesktop.DBus.Peer", "Ping", ""},
};

// Ends in a slash because the interface name and ".xml" are appended directly.
const QString kShippedFolder = QStringLiteral("/usr/share/dbus-1/interfaces/");

// The in-signature of each method of the interface described in `file`; empty when the file is
// missing or describes no such interface.
QHash<QString, QString> readShipped(const QString& file, const QString& interface)
{
    QHash<QString, QString> methods;
    QFile xml(file);
    if (!xml.open(QIODevice::ReadOnly))
        return methods;
    QXmlStreamReader reader(&xml);
    bool inInterface = false;
    // Set only between the start and the end of a method element. Signals in the same interface
    // have arg elements too, and the cleared name keeps those from being added to a method.
    QString method;
    while (!reader.atEnd()) {
        reader.readNext();
        const auto name = reader.name();
        if (reader.isStartElement()) {
            const QXmlStreamAttributes a = reader.attributes();
            if (name == QLatin1String("interface")) {
                // A file may describe several interfaces, so methods outside the wanted one are
                // passed over.
                inInterface = a.value(QLatin1String("name")) == interface;
            } else if (inInterface && name == QLatin1String("method")) {
                method = a.value(QLatin1String("name")).toString();
                // Entered before its arguments are seen, so a method without inputs is still found
                // later, with a null string as its value. Inputs "s" and "a{sv}" with an output
                // "o" would build up "sa{sv}".
                methods.insert(method, QString());
            } else if (inInterface && !method.isEmpty() && name == QLatin1String("arg")) {
                // A method's argument without a direction is an input.
                if (a.value(QLatin1String("direction")) != QLatin1String("out"))
                    methods[method] += a.value(QLatin1String("type")).toString();
            }
        } else if (reader.isEndElement()) {
            if (name == QLatin1String("method"))
                method.clear();
            else if (name == QLatin1String("interface"))
                inInterface = false;
        }
    }
    // A parse error also ends the loop, and the methods gathered up to that point are returned.
    return methods;
}

// Shipped interfaces read so far, by name; fakes answer on threads of their own.
std::mutex g_lock;
// An empty inner map is kept as well, so a missing file is looked for once and not at each call.
QHash<QString, QHash<QString, QString>> g_shipped;

} // namespace

QString publishedSignature(const QString& interface, const QString& member, QString* why)
{
    if (interface.startsWith(QLatin1String("org.freedesktop.portal."))) {
        const QString file = kShippedFolder + interface + QStringLiteral(".xml");
        std::lock_guard guard(g_lock);
        // The lock is held until the return value has been made, since the iterator points into
        // the shared map.
        auto it = g_shipped.find(interface);
        if (it == g_shipped.end())
            it = g_shipped.insert(interface, readShipped(file, interface));
        if (it->isEmpty()) {
            if (why != nullptr)
                *why = file + QStringLiteral(" is missing or does not describe ") + interface +
                       QStringLiteral(" (xdg-desktop-portal-dev ships it)");
            return {};
        }
        // Turns the null value of a method without inputs into an empty, non-null string;
        // otherwise the caller would take it for an unknown method.
        if (const auto m = it->constFind(member); m != it->constEnd())
            return m->isNull() ? QStringLiteral("") : *m;
    } else {
        for (const Published& p : kWritten)
            if (interface == QLatin1String(p.interface) && member == QLatin1String(p.member))
                return QString::fromLatin1(p.in);
    }
    // Both branches arrive here when the interface or the member has no match.
    if (why != nullptr)
        *why = interface + QStringLiteral(" has no method ") + member;
    return {};
}

// Returns true when it has already sent an error reply, so the caller must not answer again. False
// means that the call matches, or that the message is no method call.
bool refuseUnpublishedCall(const QDBusMessage& message, const QDBusConnection& connection)
{
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    QString why;
    const QString wanted = publishedSignature(message.interface(), message.member(), &why);
    QDBusConnection bus = connection;
    if (wanted.isNull()) {
        bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), why));
        return true;
    }
    // The signatures must agree exactly. Calling GetSession with a "u" gives
    // "org.freedesktop.login1.Manager.GetSession takes (s), not (u)". For a method without
    // arguments, a null and an empty signature compare equal.
    if (message.signature() != wanted) {
        bus.send(
            message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                     QStringLiteral("%1.%2 takes (%3), not (%4)")
                                         .arg(message.interface(), message.member(), wanted, message.signature())));
        return true;
    }
    return false;
}

// Builds the signature a list of arguments would have in a message: a QString followed by a uint
// gives "su".
QString signatureOf(const QVariantList& arguments)
{
    QString signature;
    for (const QVariant& argument : arguments) {
        // A QDBusArgument wraps data that is already marshalled, so its C++ type says nothing
        // about the content and the object itself has to be asked.
        if (argument.metaType() == QMetaType::fromType<QDBusArgument>())
            signature += argument.value<QDBusArgument>().currentSignature();
        else
            signature += QString::fromLatin1(QDBusMetaType::typeToSignature(argument.metaType()));
    }
    return signature;
}

} // namespace zxp::testing
