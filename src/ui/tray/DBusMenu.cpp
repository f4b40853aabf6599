/*
 * Answers a tray host's calls about a menu from the live QMenu, keeping no copy of the tree. Calls
 * enter through handleMessage, which resolves ids to actions or submenus, builds the answer with
 * properties() and layout(), and sends the reply itself. The two id tables are shared by these
 * calls, and an id resolves once idOf has met its action. Changes travel the other way: an event
 * filter on the menus sets m_updatePending, and then either a zero timer or an about-to-show call
 * turns it into one step of m_revision.
 */
#include "ui/tray/DBusMenu.h"

#include <QAction>
#include <QBuffer>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QEvent>
#include <QMenu>
#include <QTimer>

#include <functional>

namespace zxp::ui::tray {
struct DBusMenuLayout
{
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayout> children;
};
struct DBusMenuProperties
{
    int id = 0;
    QVariantMap properties;
};
} // namespace zxp::ui::tray

// QVariant::fromValue and qDBusRegisterMetaType need these. The macro specializes a global
// template, so it stands outside the namespace, after the complete types and before their first
// use.
Q_DECLARE_METATYPE(zxp::ui::tray::DBusMenuLayout)
Q_DECLARE_METATYPE(zxp::ui::tray::DBusMenuProperties)

namespace zxp::ui::tray {

// (ia{sv}av): the children travel as variants, each holding the same structure again.
QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuLayout& item)
{
    arg.beginStructure();
    arg << item.id << item.properties;
    // The element type is named up front so that a leaf, whose array is empty, still goes out with
    // the signature av.
    arg.beginArray(QMetaType::fromType<QDBusVariant>());
    // Marshalling the variant comes back to this operator for the child, through the function
    // registerTypes() has registered; without that registration a nested node could not be
    // written.
    for (const DBusMenuLayout& child : item.children)
        arg << QDBusVariant(QVariant::fromValue(child));
    arg.endArray();
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuLayout& item)
{
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.beginArray();
    item.children.clear();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        // The variant holds the child as a still packed QDBusArgument; qdbus_cast unpacks it by
        // calling this operator again, until a node with an empty array ends the recursion.
        item.children.append(qdbus_cast<DBusMenuLayout>(child.variant()));
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuProperties& item)
{
    arg.beginStructure();
    arg << item.id << item.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuProperties& item)
{
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.endStructure();
    return arg;
}

namespace {

constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

void registerTypes()
{
    static const bool once = [] {
        qDBusRegisterMetaType<DBusMenuLayout>();
        qDBusRegisterMetaType<DBusMenuProperties>();
        // A list is a type of its own to QtDBus: registering the element does not cover a(ia{sv}).
        qDBusRegisterMetaType<QList<DBusMenuProperties>>();
        // Needed for the default of shortcut, an empty list that GetProperty has to send as aas.
        qDBusRegisterMetaType<QList<QStringList>>();
        return true;
    }();
    (void)once;
}

// The host's mnemonic mark is '_' where Qt's is '&'.
QString hostLabel(const QString& text)
{
    QString out;
    out.reserve(text.size());
    // Worked through: "Save && E&xit_now" becomes "Save & E_xit__now". The pair gives one plain
    // '&', the single mark before x turns into '_', and the literal underscore is doubled. A lone
    // '&' at the very end marks nothing and is dropped.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'&') {
            if (i + 1 < text.size() && text.at(i + 1) == u'&') {
                out += u'&';
                ++i;
            } else if (i + 1 < text.size()) {
                out += u'_';
            }
        } else if (c == u'_') {
            out += QStringLiteral("__");
        } else {
            out += c;
        }
    }
    return out;
}

// What an item's property is when the item leaves it out, as the menu interface defines it; invalid
// for a property the interface does not have.
QVariant defaultProperty(const QString& name)
{
    // The empty strings and lists are still valid QVariants with a type, which is what separates a
    // known property with nothing in it from an unknown name.
    static const QVariantMap defaults{
        {QStringLiteral("type"), QStringLiteral("standard")},
        {QStringLiteral("label"), QString()},
        {QStringLiteral("enabled"), true},
        {QStringLiteral("visible"), true},
        {QStringLiteral("icon-name"), QString()},
        {QStringLiteral("icon-data"), QByteArray()},
        {QStringLiteral("shortcut"), QVariant::fromValue(QList<QStringList>())},
        {QStringLiteral("toggle-type"), QString()},
        {QStringLiteral("toggle-state"), -1},
        {QStringLiteral("children-display"), QString()},
        {QStringLiteral("disposition"), QStringLiteral("normal")},
        {QStringLiteral("accessible-desc"), QString()},
    };
    return defaults.value(name);
}

QByteArray iconPng(const QIcon& icon)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    icon.pixmap(16, 16).save(&buffer, "PNG");
    return png;
}

} // namespace

// Types are registered first, since any later reply needs them. The root menu is watched from here
// on; a submenu is watched when properties() first describes it. A null menu leaves an empty root.
DBusMenu::DBusMenu(QDBusConnection bus, QMenu* menu) : m_bus(std::move(bus)), m_menu(menu)
{
    registerTypes();
    if (menu)
        watch(menu);
}

DBusMenu::~DBusMenu()
{
    unpublish();
}

bool DBusMenu::publish()
{
    if (m_published)
        return true;
    // SingleNode: calls to kMenuPath itself arrive here, not those to paths below it. On failure
    // m_published stays false and publish() may be tried again.
    if (!m_bus.isConnected() ||
        !m_bus.registerVirtualObject(QString::fromLatin1(kMenuPath), this, QDBusConnection::SingleNode))
        return false;
    m_published = true;
    return true;
}

void DBusMenu::unpublish()
{
    if (!m_published)
        return;
    m_bus.unregisterObject(QString::fromLatin1(kMenuPath));
    m_published = false;
}

int DBusMenu::idOf(QAction* action)
{
    if (action == nullptr)
        return 0;
    const auto it = m_ids.constFind(action);
    if (it != m_ids.constEnd())
        return it.value();
    // The counter only goes up from 1: 0 stays free for the root, and an old id a host still holds
    // fails instead of reaching a different action.
    const int id = m_nextId++;
    m_ids.insert(action, id);
    m_actions.insert(id, action);
    // A deleted action's address may come back for a new one: forget it at once.
    QObject::connect(action, &QObject::destroyed, this, [this, action, id] {
        m_ids.remove(action);
        m_actions.remove(id);
    });
    return id;
}

// Null for the root id 0 as well as for an unknown or deleted action, so callers test for 0 on
// their own.
QAction* DBusMenu::actionOf(int id) const
{
    const auto it = m_actions.constFind(id);
    return it == m_actions.constEnd() ? nullptr : it.value().data();
}

QMenu* DBusMenu::menuOf(int id) const
{
    if (id == 0)
        return m_menu.data();
    QAction* action = actionOf(id);
    return action ? action->menu() : nullptr;
}

void DBusMenu::watch(QMenu* menu)
{
    if (menu->property("zxpDBusMenuWatched").toBool())
        return;
    menu->setProperty("zxpDBusMenuWatched", true);
    menu->installEventFilter(this);
}

bool DBusMenu::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    // Qt sends these to the widget that holds the action, so a filter on a menu covers its own
    // items but not those of its submenus.
    case QEvent::ActionAdded:
    case QEvent::ActionChanged:
    case QEvent::ActionRemoved:
        scheduleLayoutUpdated();
        break;
    default:
        break;
    }
    return QDBusVirtualObject::eventFilter(watched, event);
}

void DBusMenu::scheduleLayoutUpdated()
{
    // A rebuild that removes 5 actions and adds 6 brings 11 events: the first finds false and
    // starts the timer, the other ten find true and return, so the revision rises by one.
    if (std::exchange(m_updatePending, true))
        return;
    // One signal for a whole rebuild, sent once it is complete.
    QTimer::singleShot(0, this, [this] {
        // Already counted when the host's own "about to show" caused the rebuild.
        if (!std::exchange(m_updatePending, false))
            return;
        ++m_revision;
        if (!m_published)
            return;
        QDBusMessage signal = QDBusMessage::createSignal(
            QString::fromLatin1(kMenuPath), QString::fromLatin1(kMenuInterface), QStringLiteral("LayoutUpdated"));
        signal << m_revision << 0;
        m_bus.send(signal);
    });
}

QVariantMap DBusMenu::properties(QAction* action, const QStringList& wanted)
{
    QVariantMap map;
    if (action == nullptr) {
        map.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    } else if (action->isSeparator()) {
        map.insert(QStringLiteral("type"), QStringLiteral("separator"));
        if (!action->isVisible())
            map.insert(QStringLiteral("visible"), false);
    } else {
        map.insert(QStringLiteral("label"), hostLabel(action->text()));
        if (!action->isEnabled())
            map.insert(QStringLiteral("enabled"), false);
        if (!action->isVisible())
            map.insert(QStringLiteral("visible"), false);
        if (!action->icon().isNull())
            map.insert(QStringLiteral("icon-data"), iconPng(action->icon()));
        if (action->menu() != nullptr) {
            map.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
            // A submenu first met here gets the filter too, so later changes inside it are
            // announced.
            watch(action->menu());
        }
        if (action->isCheckable()) {
            map.insert(QStringLiteral("toggle-type"), QStringLiteral("checkmark"));
            // Sent even when 0, because leaving it out would mean the default of -1.
            map.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
        }
    }
    // An empty list asks for everything. Filtering comes last, so a submenu is watched even when
    // the host did not ask for children-display.
    if (!wanted.isEmpty()) {
        for (auto it = map.begin(); it != map.end();)
            it = wanted.contains(it.key()) ? std::next(it) : map.erase(it);
    }
    return map;
}

// Depth counts levels below the item: 0 gives the item alone, 1 its direct children, and a
// negative value everything. With 2, the children are visited with left at 2, the grandchildren
// with 1, and the next level stops at 0.
QVariant DBusMenu::layout(int id, QMenu* menu, QAction* action, int depth, const QStringList& wanted)
{
    DBusMenuLayout item{id, properties(action, wanted), {}};
    std::function<void(DBusMenuLayout&, QMenu*, int)> children = [&](DBusMenuLayout& into, QMenu* from, int left) {
        if (from == nullptr || left == 0)
            return;
        for (QAction* child : from->actions()) {
            DBusMenuLayout sub{idOf(child), properties(child, wanted), {}};
            children(sub, child->menu(), left < 0 ? -1 : left - 1);
            into.children.append(std::move(sub));
        }
    };
    children(item, menu, depth);
    return QVariant::fromValue(item);
}

// True means a reply, if only an error, has been sent; false leaves the message to QtDBus.
bool DBusMenu::handleMessage(const QDBusMessage& message, const QDBusConnection& connection)
{
    const QString iface = message.interface();
    const QString member = message.member();
    const QList<QVariant> args = message.arguments();
    QDBusConnection bus = connection;
    const auto unknownId = [&] {
        bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                          QStringLiteral("No such menu item")));
        return true;
    };
    if (iface == QLatin1String(kPropertiesInterface)) {
        QVariantMap all;
        // Unsigned, because introspect() declares Version as u; a plain int would travel as i.
        all.insert(QStringLiteral("Version"), 3u);
        all.insert(QStringLiteral("TextDirection"), QStringLiteral("ltr"));
        all.insert(QStringLiteral("Status"), QStringLiteral("normal"));
        all.insert(QStringLiteral("IconThemePath"), QStringList());
        const bool ours = !args.isEmpty() && args.at(0).toString() == QLatin1String(kMenuInterface);
        if (member == QLatin1String("GetAll")) {
            bus.send(message.createReply(QVariant::fromValue(ours ? all : QVariantMap{})));
            return true;
        }
        if (member == QLatin1String("Get") && args.size() == 2 && ours && all.contains(args.at(1).toString())) {
            bus.send(message.createReply(QVariant::fromValue(QDBusVariant(all.value(args.at(1).toString())))));
            return true;
        }
        bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                                          QStringLiteral("No such property")));
        return true;
    }
    // D-Bus lets a caller leave the interface out; such a call is matched by its member name
    // alone.
    if (!iface.isEmpty() && iface != QLatin1String(kMenuInterface))
        return false;

    if (member == QLatin1String("GetLayout") && args.size() == 3) {
        const int parent = args.at(0).toInt();
        QMenu* menu = menuOf(parent);
        // menu may be null for a known item without a submenu, which is answered as a leaf, so the
        // action decides whether the id exists.
        if (parent != 0 && actionOf(parent) == nullptr)
            return unknownId();
        const QVariant tree = layout(parent, menu, actionOf(parent), args.at(1).toInt(), args.at(2).toStringList());
        bus.send(message.createReply({QVariant(m_revision), tree}));
        return true;
    }
    if (member == QLatin1String("GetGroupProperties") && args.size() == 2) {
        QList<int> ids = qdbus_cast<QList<int>>(args.at(0));
        const QStringList wanted = args.at(1).toStringList();
        // A host that names no item asks for all of them: the root and every item of every submenu.
        if (ids.isEmpty()) {
            ids.append(0);
            std::function<void(QMenu*)> collect = [&](QMenu* from) {
                if (from == nullptr)
                    return;
                for (QAction* child : from->actions()) {
                    ids.append(idOf(child));
                    collect(child->menu());
                }
            };
            collect(m_menu.data());
        }
        QList<DBusMenuProperties> out;
        for (int id : ids) {
            if (id == 0 || actionOf(id) != nullptr)
                out.append({id, properties(actionOf(id), wanted)});
        }
        bus.send(message.createReply(QVariant::fromValue(out)));
        return true;
    }
    if (member == QLatin1String("GetProperty") && args.size() == 2) {
        const int id = args.at(0).toInt();
        if (id != 0 && actionOf(id) == nullptr)
            return unknownId();
        // Items carry only what differs from the defaults; a property left out is answered with its
        // default, since an empty value cannot travel and the host would wait for its timeout.
        const QString name = args.at(1).toString();
        // For an enabled item, enabled is missing from the map and comes back as true; a name
        // outside both tables gives an invalid value and the error below.
        const QVariant value = properties(actionOf(id), {}).value(name, defaultProperty(name));
        if (!value.isValid()) {
            bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                              QStringLiteral("No such property")));
            return true;
        }
        bus.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
        return true;
    }
    const auto event = [this](int id, const QString& kind) {
        QPointer<QAction> action = actionOf(id);
        // Other event kinds, a disabled item, a submenu's own item and the root (null action) are
        // accepted without effect.
        if (kind != QLatin1String("clicked") || action.isNull() || !action->isEnabled() || action->menu() != nullptr)
            return;
        // After the reply: the command may open a modal window, and the host must not wait for it.
        QTimer::singleShot(0, this, [action] {
            if (!action.isNull())
                action->trigger();
        });
    };
    if (member == QLatin1String("Event") && args.size() == 4) {
        const int id = args.at(0).toInt();
        if (id != 0 && actionOf(id) == nullptr)
            return unknownId();
        bus.send(message.createReply());
        event(id, args.at(1).toString());
        return true;
    }
    if (member == QLatin1String("EventGroup") && args.size() == 1) {
        QList<int> errors;
        // const selects the reading overloads of beginArray() and beginStructure(); the non-const
        // ones write. The (isvu) entries have no registered type here, so they are unpacked by
        // hand.
        const QDBusArgument events = args.at(0).value<QDBusArgument>();
        std::vector<std::pair<int, QString>> wanted;
        events.beginArray();
        while (!events.atEnd()) {
            int id = 0;
            QString kind;
            QDBusVariant data;
            uint timestamp = 0;
            events.beginStructure();
            // data and timestamp are not used but have to be read to get past them in the stream.
            events >> id >> kind >> data >> timestamp;
            events.endStructure();
            if (id != 0 && actionOf(id) == nullptr)
                errors.append(id);
            else
                wanted.emplace_back(id, kind);
        }
        events.endArray();
        // With clicks for 4, 99 and 0, where 99 is unknown, the reply lists 99, item 4 is
        // triggered and 0 does nothing: one bad id does not stop the others.
        bus.send(message.createReply(QVariant::fromValue(errors)));
        for (const auto& [id, kind] : wanted)
            event(id, kind);
        return true;
    }
    if (member == QLatin1String("AboutToShow") && args.size() == 1) {
        const int id = args.at(0).toInt();
        QMenu* menu = menuOf(id);
        if (menu == nullptr)
            return unknownId();
        // Directly connected slots run inside the emit, so their rebuild is finished when the flag
        // is looked at. From revision 7, a changed menu gives 8 and true, an untouched one 7 and
        // false. The timer already queued then finds the flag cleared and sends no signal.
        const unsigned before = m_revision;
        emit menu->aboutToShow();
        // A rebuild inside aboutToShow is counted now, so the answer tells the host to read again.
        if (std::exchange(m_updatePending, false))
            ++m_revision;
        bus.send(message.createReply(QVariant(m_revision != before)));
        return true;
    }
    if (member == QLatin1String("AboutToShowGroup") && args.size() == 1) {
        QList<int> updates;
        QList<int> errors;
        for (int id : qdbus_cast<QList<int>>(args.at(0))) {
            QMenu* menu = menuOf(id);
            if (menu == nullptr) {
                errors.append(id);
                continue;
            }
            // Taken anew for each id, so an id is listed for changes counted during its own turn,
            // not for those of an earlier one.
            const unsigned before = m_revision;
            emit menu->aboutToShow();
            if (std::exchange(m_updatePending, false))
                ++m_revision;
            if (m_revision != before)
                updates.append(id);
        }
        bus.send(message.createReply({QVariant::fromValue(updates), QVariant::fromValue(errors)}));
        return true;
    }
    return false;
}

QString DBusMenu::introspect(const QString& path) const
{
    (void)path;
    // These signatures have to agree with the types handleMessage() sends and the stream operators
    // write; of the signals, LayoutUpdated is the one sent here.
    return QStringLiteral(R"xml(<interface name="com.canonical.dbusmenu">
<property name="Version" type="u" access="read"/>
<property name="TextDirection" type="s" access="read"/>
<property name="Status" type="s" access="read"/>
<property name="IconThemePath" type="as" access="read"/>
<method name="GetLayout"><arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/><arg type="as" name="propertyNames" direction="in"/><arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/></method>
<method name="GetGroupProperties"><arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/><arg type="a(ia{sv})" name="properties" direction="out"/></method>
<method name="GetProperty"><arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/><arg type="v" name="value" direction="out"/></method>
<method name="Event"><arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/><arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
<method name="EventGroup"><arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/></method>
<method name="AboutToShow"><arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/></method>
<method name="AboutToShowGroup"><arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/></method>
<signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/></signal>
<signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
<signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
</interface>
)xml");
}

} // namespace zxp::ui::tray
