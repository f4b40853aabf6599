/*
 * Binds hot keys through the desktop portal over D-Bus. Registering and unregistering only change
 * m_keys and queue one bind for the next turn of the event loop, so a success code means the key
 * is in the table, not that the desktop granted it. bind starts a fresh session, response leads
 * from CreateSession to BindShortcuts, and the outcome is reported through onBound. After that,
 * activated turns the portal's signals into onHotKey calls. Without a running event loop none of
 * these later steps happen.
 */
#include "platform/desktop/PortalShortcuts.h"

#include "platform/desktop/VirtualKeys.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>

#include <xkbcommon/xkbcommon.h>

#include <array>

namespace zxp::platform::desktop {

namespace {

const QString kService = QString::fromLatin1(kPortalService);
const QString kPath = QString::fromLatin1(kPortalPath);
const QString kShortcuts = QString::fromLatin1(kGlobalShortcutsInterface);
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

// The call whose Response is awaited; kept in m_pendingStep so that response knows what comes
// next.
enum Step
{
    CreateSession = 1,
    BindShortcuts = 2,
};

// One shortcut of BindShortcuts: its id and its properties (description, preferred_trigger).
struct NewShortcut
{
    QString id;
    QVariantMap properties;
};

// The order of the fields is the wire format: a structure of a string and a property map, as
// BindShortcuts expects for each list element.
QDBusArgument& operator<<(QDBusArgument& arg, const NewShortcut& s)
{
    arg.beginStructure();
    arg << s.id << s.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, NewShortcut& s)
{
    arg.beginStructure();
    arg >> s.id >> s.properties;
    arg.endStructure();
    return arg;
}

// The last element of a request or session path: letters, digits and '_' only.
QString token(const char* what, int generation)
{
    // The generation keeps the paths of successive tables apart: token("create", 3) gives
    // "zxp_create_3".
    return QStringLiteral("zxp_%1_%2").arg(QLatin1String(what)).arg(generation);
}

// A string or an object path, as portals hand out handles in either form.
QString handleOf(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

} // namespace

} // namespace zxp::platform::desktop

// The macro specialises a Qt template, so it has to stand outside the program's namespaces, which
// is why they close and reopen around it.
Q_DECLARE_METATYPE(zxp::platform::desktop::NewShortcut)

namespace zxp::platform::desktop {

// Control and Shift with a key whose keysym name is "a" give "CTRL+SHIFT+a". The modifiers come in
// a fixed order, so equal combinations give equal strings, and registerNamedHotKey relies on that
// to find duplicates. Empty when the key has no keysym or the keysym has no name.
QString portalTrigger(std::uint32_t modifiers, std::uint32_t vk)
{
    const std::uint32_t keysym = keysymOfVirtualKey(vk);
    if (keysym == 0)
        return {};
    std::array<char, 64> name{};
    if (xkb_keysym_get_name(keysym, name.data(), name.size()) <= 0)
        return {};
    QString trigger;
    if (modifiers & kModControl)
        trigger += QStringLiteral("CTRL+");
    if (modifiers & kModAlt)
        trigger += QStringLiteral("ALT+");
    if (modifiers & kModShift)
        trigger += QStringLiteral("SHIFT+");
    if (modifiers & kModWin)
        trigger += QStringLiteral("LOGO+");
    return trigger + QString::fromLatin1(name.data());
}

// Null when there is no bus connection or the portal is neither running nor startable, so the
// caller must check.
std::unique_ptr<PortalShortcuts> PortalShortcuts::create(QDBusConnection bus)
{
    if (!bus.isConnected() || bus.interface() == nullptr)
        return nullptr;
    // The portal is usually started on demand: a name that can be activated counts.
    QDBusConnectionInterface* daemon = bus.interface();
    const bool running = daemon->isServiceRegistered(kService).value();
    if (!running && !daemon->activatableServiceNames().value().contains(kService))
        return nullptr;
    return std::unique_ptr<PortalShortcuts>(new PortalShortcuts(std::move(bus)));
}

PortalShortcuts::PortalShortcuts(QDBusConnection bus) : m_bus(std::move(bus))
{
    // Both types must be known to QtDBus before response sends the list of shortcuts.
    qDBusRegisterMetaType<NewShortcut>();
    qDBusRegisterMetaType<QList<NewShortcut>>();
    // Connected once for the life of the object, not for each session; activated sorts out signals
    // of other sessions.
    m_bus.connect(kService, kPath, kShortcuts, QStringLiteral("Activated"), this, SLOT(activated(QDBusMessage)));
}

PortalShortcuts::~PortalShortcuts()
{
    m_bus.disconnect(kService, kPath, kShortcuts, QStringLiteral("Activated"), this, SLOT(activated(QDBusMessage)));
    if (!m_pendingRequest.isEmpty())
        m_bus.disconnect(kService, m_pendingRequest, kRequest, QStringLiteral("Response"), this,
                         SLOT(response(QDBusMessage)));
    closeSession();
}

win::LSTATUS PortalShortcuts::registerHotKey(int id, std::uint32_t modifiers, std::uint32_t vk)
{
    // Names must differ between ids, because activated finds the key by its name: id 7 becomes
    // "hotkey-7".
    const std::u16string name = u"hotkey-" + QString::number(id).toStdU16String();
    return registerNamedHotKey(id, name, name, modifiers, vk);
}

win::LSTATUS PortalShortcuts::registerNamedHotKey(int id, const std::u16string& name, const std::u16string& description,
                                                  std::uint32_t modifiers, std::uint32_t vk)
{
    const QString trigger = portalTrigger(modifiers, vk);
    if (trigger.isEmpty())
        return win::ERROR_INVALID_PARAMETER;
    // Skipping the id itself lets a key be registered again with the same or another trigger,
    // replacing its entry. Only this table is searched, so a clash with another program does not
    // show here.
    for (const auto& [other, key] : m_keys) {
        if (other != id && key.trigger == trigger)
            return ERROR_HOTKEY_ALREADY_REGISTERED;
    }
    m_keys[id] = Key{QString::fromStdU16String(name), QString::fromStdU16String(description), trigger};
    scheduleBind();
    return win::ERROR_SUCCESS;
}

win::LSTATUS PortalShortcuts::unregisterHotKey(int id)
{
    if (m_keys.erase(id) == 0)
        return ERROR_HOTKEY_NOT_REGISTERED;
    // Needed for the last key too: bind then closes the session and opens no new one.
    scheduleBind();
    return win::ERROR_SUCCESS;
}

void PortalShortcuts::scheduleBind()
{
    // A whole table is registered key by key: it is bound once, when the loop runs again.
    if (std::exchange(m_bindQueued, true))
        return;
    QTimer::singleShot(0, this, [this] {
        // Cleared before bind runs, so a change made from within it queues another pass instead of
        // being lost.
        m_bindQueued = false;
        bind();
    });
}

void PortalShortcuts::closeSession()
{
    // An empty handle means no open session, so bind, failed and the destructor can call this in
    // any state.
    if (m_session.isEmpty())
        return;
    // Closing the session releases its shortcuts; nothing waits for the answer.
    (void)m_bus.call(QDBusMessage::createMethodCall(kService, m_session, kSession, QStringLiteral("Close")),
                     QDBus::NoBlock);
    m_session.clear();
}

void PortalShortcuts::bind()
{
    // A session binds its shortcuts once: a changed table gets a session of its own.
    closeSession();
    // A request for the previous table may still be unanswered; its Response must not be taken for
    // one of the new table.
    if (!m_pendingRequest.isEmpty()) {
        m_bus.disconnect(kService, m_pendingRequest, kRequest, QStringLiteral("Response"), this,
                         SLOT(response(QDBusMessage)));
        m_pendingRequest.clear();
    }
    if (m_keys.empty())
        return;
    // Gives the new session and its requests fresh tokens, and makes the watchers of earlier calls
    // ignore late errors.
    ++m_generation;
    QVariantMap options;
    options.insert(QStringLiteral("session_handle_token"), token("session", m_generation));
    request(QStringLiteral("CreateSession"), {}, options, CreateSession);
}

void PortalShortcuts::request(const QString& method, const QList<QVariant>& arguments, QVariantMap options, int step)
{
    // The answer comes as a Response signal on a request object whose path the caller can tell
    // beforehand: listening there before the call cannot miss it.
    QString sender = m_bus.baseService();
    // The portal builds the path from the caller's unique bus name: ":1.42" loses its colon and
    // becomes "1_42", so the path ends in "/request/1_42/zxp_create_3" for generation 3.
    sender.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString handleToken = token(step == CreateSession ? "create" : "bind", m_generation);
    m_pendingRequest = kPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + handleToken;
    m_pendingStep = step;
    m_bus.connect(kService, m_pendingRequest, kRequest, QStringLiteral("Response"), this, SLOT(response(QDBusMessage)));
    options.insert(QStringLiteral("handle_token"), handleToken);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kShortcuts, method);
    QList<QVariant> all = arguments;
    // BindShortcuts takes the parent window between the shortcuts and the options, while
    // CreateSession takes the options alone.
    if (step == BindShortcuts) {
        all.append(QString()); // no parent window to name
    }
    all.append(options);
    call.setArguments(all);
    // Sent without blocking. The watcher looks only for an error reply, since a successful result
    // arrives through the Response signal.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    const int generation = m_generation;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, generation, method] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        if (generation != m_generation || reply.type() != QDBusMessage::ErrorMessage)
            return;
        failed(method + QStringLiteral(": ") + reply.errorMessage());
    });
}

void PortalShortcuts::response(const QDBusMessage& message)
{
    // Drops a late answer to an earlier request, and a message too short to hold the code and the
    // results read below.
    if (message.path() != m_pendingRequest || message.arguments().size() < 2)
        return;
    m_bus.disconnect(kService, m_pendingRequest, kRequest, QStringLiteral("Response"), this,
                     SLOT(response(QDBusMessage)));
    // Cleared before the next step, because request stores the path of the bind request in the
    // same member.
    m_pendingRequest.clear();
    // 0 is success, 1 means the user cancelled, and other values mean that the request ended in
    // some other way.
    const uint code = message.arguments().at(0).toUInt();
    const QVariantMap results = qdbus_cast<QVariantMap>(message.arguments().at(1));
    if (code != 0) {
        failed(code == 1 ? QStringLiteral("the user declined the keys")
                         : QStringLiteral("the portal refused the keys"));
        return;
    }
    if (m_pendingStep == CreateSession) {
        // Stored before the bind request is sent, so that failed can close the session if that
        // step goes wrong.
        m_session = handleOf(results.value(QStringLiteral("session_handle")));
        if (m_session.isEmpty()) {
            failed(QStringLiteral("the portal named no session"));
            return;
        }
        QList<NewShortcut> shortcuts;
        for (const auto& [id, key] : m_keys) {
            (void)id;
            QVariantMap properties;
            properties.insert(QStringLiteral("description"), key.description);
            // Only a wish: the portal or the user may settle on another combination. The name
            // given as the shortcut's id is what comes back in Activated.
            properties.insert(QStringLiteral("preferred_trigger"), key.trigger);
            shortcuts.append(NewShortcut{key.name, properties});
        }
        request(QStringLiteral("BindShortcuts"),
                {QVariant::fromValue(QDBusObjectPath(m_session)), QVariant::fromValue(shortcuts)}, {}, BindShortcuts);
        return;
    }
    // Reached only after the BindShortcuts answer, when the keys are in force.
    if (onBound)
        onBound(true, QString());
}

// Ends the current attempt from either step. The keys stay in m_keys, so the next change to the
// table tries all of them again. The callback comes last, when the request and the session are
// already cleared.
void PortalShortcuts::failed(const QString& note)
{
    // Still set when the call itself returned an error; response has cleared it before it calls
    // here.
    if (!m_pendingRequest.isEmpty()) {
        m_bus.disconnect(kService, m_pendingRequest, kRequest, QStringLiteral("Response"), this,
                         SLOT(response(QDBusMessage)));
        m_pendingRequest.clear();
    }
    closeSession();
    if (onBound)
        onBound(false, note);
}

void PortalShortcuts::activated(const QDBusMessage& message)
{
    const QList<QVariant> args = message.arguments();
    // The first argument names the session; a signal for one already closed or replaced is
    // dropped, as its names may no longer match the table.
    if (args.size() < 2 || m_session.isEmpty() || handleOf(args.at(0)) != m_session)
        return;
    const QString name = args.at(1).toString();
    for (const auto& [id, key] : m_keys) {
        if (key.name == name) {
            if (onHotKey)
                onHotKey(id);
            // Leaves the loop right after the callback, which may itself register or remove keys
            // and so change the map being walked.
            return;
        }
    }
}

} // namespace zxp::platform::desktop
