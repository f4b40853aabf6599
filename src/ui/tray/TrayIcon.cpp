/*
 * Keeps one icon on the desktop in two ways: as a StatusNotifierItem registered with the session's
 * watcher, or as a QSystemTrayIcon when no watcher is there. show() picks the way, and a change of
 * the watcher's owner picks again while the icon is wanted. Registration is asynchronous, so a
 * running event loop must deliver its answer before the icon counts as registered. Icon, tip and
 * menu are stored as well as passed on, because the XEmbed icon may be made long after they were
 * set. Clicks from either side end in the same owner callbacks, and notifications go to the XEmbed
 * balloon or to the notification service.
 */
#include "ui/tray/TrayIcon.h"

#include "ui/tray/DBusMenu.h"
#include "ui/tray/StatusNotifierItem.h"
#include "ui/tray/TrayText.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QImage>
#include <QSet>
#include <QSystemTrayIcon>

namespace zxp::ui::tray {

namespace {
// When this runs out the call finishes as an error, which clears m_pending and lets a later show()
// register again.
constexpr int kRegisterTimeoutMs = 5000;
constexpr char kNotifyService[] = "org.freedesktop.Notifications";
constexpr char kNotifyPath[] = "/org/freedesktop/Notifications";
// Sent as the action key in showMessage() and compared in actionInvoked(); the two must stay equal
// or clicks on notifications are lost.
constexpr char kDefaultAction[] = "default";
// Only a requested size: QIcon may return a smaller pixmap, so imageHint() sends the image's real
// width and height.
constexpr int kNotifyImageSize = 48;

// The notification's "image-data" hint: (width, height, rowstride, has alpha, bits per sample,
// channels, RGBA bytes).
// Hands the notification service's signals (delivered only to slots) to the icon.
class NotifySignals : public QObject
{
    Q_OBJECT
public:
    // The slots call both functions without testing them, and an empty std::function throws, so
    // Impl sets them before it connects the signals.
    std::function<void(const QDBusMessage&)> onActionInvoked;
    std::function<void(const QDBusMessage&)> onClosed;

public slots:
    void actionInvoked(const QDBusMessage& signal) { onActionInvoked(signal); }
    void closed(const QDBusMessage& signal) { onClosed(signal); }
};

// Converting to RGBA8888 is what makes the fixed values true, 8, 4 (alpha, bits, channels)
// correct. A 48 by 48 image gives a row stride of 192 and 9216 bytes. QByteArray copies the
// pixels, so the argument does not depend on the local image.
QVariant imageHint(const QIcon& icon)
{
    const QImage image =
        icon.pixmap(kNotifyImageSize, kNotifyImageSize).toImage().convertToFormat(QImage::Format_RGBA8888);
    QDBusArgument arg;
    arg.beginStructure();
    arg << image.width() << image.height() << int(image.bytesPerLine()) << true << 8 << 4
        << QByteArray(reinterpret_cast<const char*>(image.constBits()), int(image.sizeInBytes()));
    arg.endStructure();
    return QVariant::fromValue(arg);
}
} // namespace

// Without a bus connection m_item stays null and only the XEmbed way is left; that is why the
// methods test m_item and m_xembed before using them.
class TrayIcon::Impl
{
public:
    // m_title takes a copy of the title, because the body moves the parameter into the item
    // afterwards.
    Impl(TrayIcon& owner, QString id, QString title, QDBusConnection bus)
        : m_owner(owner), m_bus(std::move(bus)), m_title(title)
    {
        if (!m_bus.isConnected())
            return;
        m_item = std::make_unique<StatusNotifierItem>(m_bus, std::move(id), std::move(title));
        m_item->onActivate = [this](int x, int y) { click(Click::Activate, x, y); };
        m_item->onSecondaryActivate = [this](int x, int y) { click(Click::Secondary, x, y); };
        m_item->onContextMenu = [this](int x, int y) { click(Click::Context, x, y); };
        // Owner changes cover a watcher that starts, one that stops, and a name that passes
        // straight from one process to another.
        m_watcher = std::make_unique<QDBusServiceWatcher>(QString::fromLatin1(kWatcherService), m_bus,
                                                          QDBusServiceWatcher::WatchForOwnerChange);
        QObject::connect(m_watcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, &m_context,
                         [this](const QString&, const QString&, const QString& newOwner) { watcherChanged(newOwner); });
        m_notifySignals.onActionInvoked = [this](const QDBusMessage& signal) { actionInvoked(signal); };
        m_notifySignals.onClosed = [this](const QDBusMessage& signal) {
            if (!signal.arguments().isEmpty())
                m_shownIds.remove(signal.arguments().at(0).toUInt());
        };
        // A slot taking the whole QDBusMessage gets the signal whatever its arguments are, so the
        // handlers check the arguments themselves.
        m_bus.connect(QString::fromLatin1(kNotifyService), QString::fromLatin1(kNotifyPath),
                      QString::fromLatin1(kNotifyService), QStringLiteral("ActionInvoked"), &m_notifySignals,
                      SLOT(actionInvoked(QDBusMessage)));
        m_bus.connect(QString::fromLatin1(kNotifyService), QString::fromLatin1(kNotifyPath),
                      QString::fromLatin1(kNotifyService), QStringLiteral("NotificationClosed"), &m_notifySignals,
                      SLOT(closed(QDBusMessage)));
    }

    // With a watcher present this only starts the registration, so the answer is false unless an
    // XEmbed icon is still visible. m_wanted stays set even when no host is found, which lets
    // watcherChanged() register the icon later.
    bool show()
    {
        m_wanted = true;
        if (m_registered)
            return true;
        if (watcherPresent()) {
            registerItem();
            return xembedVisible();
        }
        return startXEmbed();
    }

    void hide()
    {
        m_wanted = false;
        // Makes a registration reply still on its way stale. Otherwise hide() followed quickly by
        // show() could take the answer to the earlier call for the new one.
        ++m_generation;
        m_registered = false;
        m_pending = false;
        if (m_item)
            m_item->unpublish();
        if (m_xembed)
            m_xembed->hide();
    }

    // A registration still waiting for its answer does not count: the result is then XEmbed if
    // that icon is visible, else None.
    Backend backend() const
    {
        if (m_registered)
            return Backend::StatusNotifier;
        if (xembedVisible())
            return Backend::XEmbed;
        return Backend::None;
    }

    void setIcon(const QIcon& icon)
    {
        m_icon = icon;
        if (m_item)
            m_item->setIcon(icon);
        if (m_xembed)
            m_xembed->setIcon(icon);
    }

    void setToolTip(const QString& tip)
    {
        m_tip = tip;
        if (m_item)
            m_item->setToolTip(tip);
        if (m_xembed)
            m_xembed->setToolTip(tip);
    }

    // The menu is not owned and must outlive its use here, since startXEmbed() reads m_menu again
    // later. The old DBusMenu is dropped before a new one is made, as both are reached under the
    // same kMenuPath. Null removes the menu from both sides.
    void setContextMenu(QMenu* menu)
    {
        m_menu = menu;
        // StatusNotifier hosts read the menu over the bus and draw it themselves.
        m_dbusMenu.reset();
        if (m_item) {
            // Cleared first, so a publish() that fails leaves the item without a menu instead of
            // with the old path.
            m_item->setMenuPath(QString());
            if (menu != nullptr) {
                m_dbusMenu = std::make_unique<DBusMenu>(m_bus, menu);
                if (m_dbusMenu->publish())
                    m_item->setMenuPath(QString::fromLatin1(kMenuPath));
            }
        }
        if (m_xembed)
            m_xembed->setContextMenu(menu);
    }

    // Both ways show the same cut texts: a body of 300 units, for example, keeps at most 254. The
    // bus is tried even when no host shows the icon, because notifications do not need one.
    void showMessage(const QString& title, const QString& text, int timeoutMs, const QIcon& image)
    {
        const QString summary = cutText(title, kBalloonTitleLimit);
        const QString body = cutText(text, kBalloonTextLimit);
        if (backend() == Backend::XEmbed) {
            m_xembed->showMessage(summary, body, image.isNull() ? m_icon : image, timeoutMs);
            return;
        }
        if (!m_bus.isConnected())
            return;
        QDBusMessage notify =
            QDBusMessage::createMethodCall(QString::fromLatin1(kNotifyService), QString::fromLatin1(kNotifyPath),
                                           QString::fromLatin1(kNotifyService), QStringLiteral("Notify"));
        QVariantMap hints;
        if (!image.isNull())
            hints.insert(QStringLiteral("image-data"), imageHint(image));
        // The default action is the click on the notification itself; servers draw no button for it.
        const QStringList actions{QString::fromLatin1(kDefaultAction), QString()};
        // The order and types are those of the service's Notify method. The 0 asks for a new
        // notification rather than replacing one, and it must be unsigned because D-Bus matches
        // argument types exactly.
        notify << m_title << 0u << QString() << summary << body << actions << hints << timeoutMs;
        // The answer only names the notification, for its click: the GUI thread does not wait for it,
        // and a desktop without a notification service just shows nothing.
        auto* pending = new QDBusPendingCallWatcher(m_bus.asyncCall(notify), &m_context);
        QObject::connect(pending, &QDBusPendingCallWatcher::finished, &m_context,
                         [this](QDBusPendingCallWatcher* done) {
                             done->deleteLater();
                             const QDBusMessage reply = done->reply();
                             // The id is remembered here, and actionInvoked() accepts only ids it
                             // finds in m_shownIds. An error reply adds nothing.
                             if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                                 m_shownIds.insert(reply.arguments().at(0).toUInt());
                         });
    }

    QString serviceName() const { return m_item && m_item->published() ? m_item->serviceName() : QString(); }

    QRect geometry() const { return xembedVisible() ? m_xembed->geometry() : QRect(); }

private:
    // Asks the bus daemon and waits for its answer; a failed query yields false, as if there were
    // no watcher.
    bool watcherPresent() const
    {
        if (!m_bus.isConnected() || m_bus.interface() == nullptr)
            return false;
        return m_bus.interface()->isServiceRegistered(QString::fromLatin1(kWatcherService)).value();
    }

    bool xembedVisible() const { return m_xembed && m_xembed->isVisible(); }

    // A restart without a gap arrives as one call with a new owner: the old host is reported lost,
    // then the item registers again. An empty owner means the watcher is gone, and XEmbed is
    // tried.
    void watcherChanged(const QString& newOwner)
    {
        ++m_generation;
        const bool lost = m_registered;
        // Cleared before the callback, so that backend() asked from onHostLost no longer answers
        // StatusNotifier.
        m_registered = false;
        if (lost && m_owner.onHostLost)
            m_owner.onHostLost();
        // A reply to the old watcher returns at the generation test without clearing this flag, so
        // it is cleared here; otherwise registerItem() would return at once.
        m_pending = false;
        if (!m_wanted)
            return;
        if (!newOwner.isEmpty())
            registerItem();
        else
            startXEmbed();
    }

    // m_pending keeps a second show() from sending a second call while the first is unanswered.
    // The item has to be published first, because its service name is the argument the watcher
    // gets.
    void registerItem()
    {
        if (m_pending || !m_item || !m_item->publish())
            return;
        m_pending = true;
        // Captured by value for the reply. If the call goes out at generation 0 and the watcher
        // then restarts, m_generation is 1, and the late reply compares 0 with 1 and does nothing.
        const unsigned generation = m_generation;
        QDBusMessage call = QDBusMessage::createMethodCall(
            QString::fromLatin1(kWatcherService), QString::fromLatin1(kWatcherPath),
            QString::fromLatin1(kWatcherService), QStringLiteral("RegisterStatusNotifierItem"));
        call << m_item->serviceName();
        // Asynchronous: the watcher may live in this very process (or be slow), and the GUI thread
        // must keep running while it answers.
        auto* pending = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kRegisterTimeoutMs), &m_context);
        QObject::connect(pending, &QDBusPendingCallWatcher::finished, &m_context,
                         [this, generation](QDBusPendingCallWatcher* done) {
                             done->deleteLater();
                             if (generation != m_generation)
                                 return;
                             m_pending = false;
                             if (done->isError() || !m_wanted)
                                 return;
                             m_registered = true;
                             // The XEmbed icon is hidden only after the watcher has accepted the
                             // item, so it stays in view during the registration and two icons do
                             // not remain afterwards.
                             if (m_xembed)
                                 m_xembed->hide();
                             if (m_owner.onHostAppeared)
                                 m_owner.onHostAppeared();
                         });
    }

    // The QSystemTrayIcon is made on first need and then kept, so its signals are connected just
    // once. False means there is no system tray, or the icon did not become visible.
    bool startXEmbed()
    {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            return false;
        if (!m_xembed) {
            m_xembed = std::make_unique<QSystemTrayIcon>();
            QObject::connect(m_xembed.get(), &QSystemTrayIcon::activated, &m_context,
                             [this](QSystemTrayIcon::ActivationReason reason) {
                                 switch (reason) {
                                 case QSystemTrayIcon::Trigger:
                                     // The activated signal carries no position, so XEmbed clicks
                                     // report -1, -1.
                                     click(Click::Activate, -1, -1);
                                     break;
                                 case QSystemTrayIcon::DoubleClick:
                                     click(Click::Double, -1, -1);
                                     break;
                                 case QSystemTrayIcon::MiddleClick:
                                     click(Click::Secondary, -1, -1);
                                     break;
                                 case QSystemTrayIcon::Context:
                                     click(Click::Context, -1, -1);
                                     break;
                                 default:
                                     break;
                                 }
                             });
            QObject::connect(m_xembed.get(), &QSystemTrayIcon::messageClicked, &m_context,
                             [this] { messageClicked(); });
        }
        // Applied on each start, not just at creation, and before show(), so the icon appears with
        // its current picture, tip and menu.
        m_xembed->setIcon(m_icon);
        m_xembed->setToolTip(m_tip);
        m_xembed->setContextMenu(m_menu);
        m_xembed->show();
        return m_xembed->isVisible();
    }

    // Every program's notifications share one service; only a click on one of ours counts.
    void actionInvoked(const QDBusMessage& signal)
    {
        const QList<QVariant> args = signal.arguments();
        if (args.size() != 2 || args.at(1).toString() != QLatin1String(kDefaultAction))
            return;
        // If ours are 4 and 5, a signal for 9 stops here although its key is the default one.
        if (!m_shownIds.contains(args.at(0).toUInt()))
            return;
        messageClicked();
    }

    void messageClicked()
    {
        if (m_owner.onMessageClicked)
            m_owner.onMessageClicked();
    }

    void click(Click kind, int x, int y)
    {
        if (m_owner.onClicked)
            m_owner.onClicked(kind, x, y);
    }

    TrayIcon& m_owner;
    QDBusConnection m_bus;
    QString m_title;
    // Receiver of the lambda connections and parent of the pending call watchers: when it is
    // destroyed, no late reply can reach a lambda that holds a dead this.
    QObject m_context;
    NotifySignals m_notifySignals;
    std::unique_ptr<StatusNotifierItem> m_item;
    std::unique_ptr<QDBusServiceWatcher> m_watcher;
    std::unique_ptr<QSystemTrayIcon> m_xembed;
    std::unique_ptr<DBusMenu> m_dbusMenu;
    QIcon m_icon;
    QString m_tip;
    QMenu* m_menu = nullptr;
    QSet<uint> m_shownIds; // notifications of ours the server still shows
    // What the caller last asked for; it survives the loss of a host, unlike m_registered, which
    // says what a watcher has accepted.
    bool m_wanted = false;
    bool m_registered = false;
    bool m_pending = false;
    // Raised by hide() and by each owner change; a reply counts only if the number is still the
    // one its call started with.
    unsigned m_generation = 0;
};

// Impl only stores the reference to this object here. It reads the callbacks when an event comes,
// so they may be set after construction.
TrayIcon::TrayIcon(QString id, QString title, QDBusConnection bus)
    : m_impl(std::make_unique<Impl>(*this, std::move(id), std::move(title), std::move(bus))), m_tipLimit(kTipLimit)
{}

// Defined here because unique_ptr needs the complete Impl to delete it.
TrayIcon::~TrayIcon() = default;

bool TrayIcon::show()
{
    return m_impl->show();
}

void TrayIcon::hide()
{
    m_impl->hide();
}

TrayIcon::Backend TrayIcon::backend() const
{
    return m_impl->backend();
}

void TrayIcon::setIcon(const QIcon& icon)
{
    m_impl->setIcon(icon);
}

// The cut text is what is stored, so toolTip() returns what was handed to the host. With the
// default limit of 52, a tip of 60 units keeps at most 52.
void TrayIcon::setToolTip(const QString& tip)
{
    m_tip = cutText(tip, m_tipLimit);
    m_impl->setToolTip(m_tip);
}

void TrayIcon::setContextMenu(QMenu* menu)
{
    m_impl->setContextMenu(menu);
}

void TrayIcon::showMessage(const QString& title, const QString& text, int timeoutMs, const QIcon& image)
{
    m_impl->showMessage(title, text, timeoutMs, image);
}

QString TrayIcon::serviceName() const
{
    return m_impl->serviceName();
}

QRect TrayIcon::geometry() const
{
    return m_impl->geometry();
}

} // namespace zxp::ui::tray

#include "TrayIcon.moc"
