/*
 * Checks the text cutting, the tray icon, its exported menu and its notifications from the
 * outside, as a desktop would see them. Apart from the first test, each gets a session bus of its
 * own with two connections: the icon or menu lives on one, the fake desktop and the test's calls
 * use the other. Both sides run on one thread, so calls are sent asynchronously and waitFor()
 * turns the event loop until the answer or a state change arrives. The tests that read menu items
 * send AboutToShow before they read the layout, because RebuildingMenu is empty until it is
 * opened, and they take item ids from that layout because a rebuild makes them invalid.
 */
#include "ui/tray/TrayIcon.h"
#include "testing/Capabilities.h"
#include "ui/tray/DBusMenu.h"
#include "ui/tray/StatusNotifierItem.h"
#include "ui/tray/TrayText.h"
#include "ui/tray/tests/FakeTrayHost.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QImage>
#include <QMenu>
#include <QPixmap>

#include <gtest/gtest.h>

namespace zxp::ui::tray {
namespace {

using testing::callMenu;
using testing::FakeTrayHost;
using testing::menuLayout;
using testing::MenuNode;
using testing::PrivateBus;

// Limits count UTF-16 units, but a cut may not split what the reader sees as one character, so a
// result can be shorter than its limit.
TEST(TrayTextTest, CutsAtCharacterBoundaries)
{
    const QString pair = QString::fromUtf8("\xF0\x9F\x94\x92"); // one character, two UTF-16 units
    const QString accented = QStringLiteral("e\u0301");         // e + combining acute
    // The expected values put kTipLimit at 52 units. With 51 x's the two-unit pair would end at
    // 53, so it is dropped whole and 51 remain; with 50 x's it ends at exactly 52 and stays. The
    // accented case would fit its "e" as unit 52 but lose the accent, so both go. A limit of 0 and
    // a null string both give an empty result.
    struct Case
    {
        QString text;
        int limit;
        QString expected;
    } cases[] = {
        {QStringLiteral("Zentrox+ is logged out"), kTipLimit, QStringLiteral("Zentrox+ is logged out")},
        {QString(60, u'x'), kTipLimit, QString(52, u'x')},
        {QString(51, u'x') + pair, kTipLimit, QString(51, u'x')},
        {QString(50, u'x') + pair, kTipLimit, QString(50, u'x') + pair},
        {QString(51, u'x') + accented, kTipLimit, QString(51, u'x')},
        {QStringLiteral("abc"), 0, QString()},
        {QString(), kTipLimit, QString()},
    };
    for (const Case& c : cases) {
        const QString cut = cutText(c.text, c.limit);
        EXPECT_EQ(cut, c.expected) << c.text.toStdString();
        // The bound is checked apart from the expected text, and std::max keeps it meaningful
        // should a case with a negative limit be added.
        EXPECT_LE(cut.size(), std::max(c.limit, 0));
    }
}

// One solid colour at full opacity, as qRgb() sets alpha to 0xFF, so a test can compare any pixel
// that arrives with the colour it passed in. QPixmap needs a running QGuiApplication.
QIcon squareIcon(QRgb colour)
{
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(colour);
    return QIcon(QPixmap::fromImage(image));
}

// A call from the test's connection to the item, which answers on this same thread: asynchronous.
QDBusMessage callItem(QDBusConnection& bus, const QString& service, const QString& interface, const QString& member,
                      const QVariantList& args)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, QString::fromLatin1(kItemPath), interface, member);
    call.setArguments(args);
    // A blocking call would stop the event loop that has to deliver the request to the item, and
    // would end in a timeout instead of an answer.
    QDBusPendingCall pending = bus.asyncCall(call, 5000);
    FakeTrayHost::waitFor([&] { return pending.isFinished(); });
    return pending.reply();
}

// Shared setup for the bus tests: a daemon of its own, one connection for the tray side, one for
// the desktop side, and a fake host on which neither the watcher nor the notification service is
// started yet. Each test starts what it needs, which lets one of them show the icon before a
// watcher exists.
class TrayIconTest : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on both
    // connections being open and on m_host being set.
    void SetUp() override
    {
        ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
        ASSERT_TRUE(m_bus.start());
        // Separate connections give the two sides different unique names on the bus, so the host's
        // calls address the tray as they would another program.
        m_trayBus = m_bus.connect(QStringLiteral("tray"));
        m_hostBus = m_bus.connect(QStringLiteral("host"));
        ASSERT_TRUE(m_trayBus.isConnected());
        ASSERT_TRUE(m_hostBus.isConnected());
        m_host = std::make_unique<FakeTrayHost>(m_hostBus);
    }

    // The answer to Get is a variant inside the reply, so callers unwrap a QDBusVariant first and
    // then the property's own type.
    QDBusMessage getProperty(const QString& service, const QString& name)
    {
        return callItem(m_hostBus, service, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                        {QStringLiteral("org.kde.StatusNotifierItem"), name});
    }

    // Members are destroyed in reverse order, so the host and the connection handles go before the
    // object that owns the daemon. Keep this one first.
    PrivateBus m_bus;
    // QDBusConnection has no default constructor, so both members start on a null name and are not
    // connected until SetUp() assigns the real ones.
    QDBusConnection m_trayBus{QString()};
    QDBusConnection m_hostBus{QString()};
    std::unique_ptr<FakeTrayHost> m_host;
};

// Follows one icon through three states: no watcher, a watcher that appears, and a watcher that
// goes away and returns. The host callback must run once for each appearance, so appeared goes 0,
// 1, 2 in step with the registrations.
TEST_F(TrayIconTest, RegistersWithAWatcherThatAppearsLaterAndAgainAfterItRestarts)
{
    TrayIcon icon(QStringLiteral("zentrox"), QStringLiteral("Zentrox+"), m_trayBus);
    int appeared = 0;
    icon.onHostAppeared = [&] { ++appeared; };
    // Icon and tip are set before any host exists, so the property reads further down also show
    // that they are kept until one asks.
    icon.setIcon(squareIcon(qRgb(0x12, 0x34, 0x56)));
    icon.setToolTip(QStringLiteral("Zentrox+ is logged out"));

    // The usual autostart race: the tray is up before the desktop's watcher.
    EXPECT_FALSE(icon.show());
    EXPECT_EQ(icon.backend(), TrayIcon::Backend::None);

    ASSERT_TRUE(m_host->startWatcher());
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return icon.isShown(); }));
    EXPECT_EQ(icon.backend(), TrayIcon::Backend::StatusNotifier);
    EXPECT_EQ(appeared, 1);
    ASSERT_EQ(m_host->registered().size(), 1);
    const QString service = m_host->registered().at(0);
    EXPECT_EQ(service, icon.serviceName());

    // What the host reads: the tip and the icon's pixels in network byte order.
    const QDBusMessage tip = getProperty(service, QStringLiteral("ToolTip"));
    // Stops here on an error reply, whose arguments would not hold the variant that is unwrapped
    // next.
    ASSERT_EQ(tip.type(), QDBusMessage::ReplyMessage) << tip.errorMessage().toStdString();
    {
        // The tip is a structure, which Qt leaves as a QDBusArgument to be read by hand: icon
        // name, array of pixmaps, title, text. The fields can only be read in that order.
        const QDBusArgument arg = qvariant_cast<QDBusVariant>(tip.arguments().at(0)).variant().value<QDBusArgument>();
        QString iconName, title, text;
        arg.beginStructure();
        arg >> iconName;
        arg.beginArray();
        // The pixmaps are read and dropped, since the reader has to get past the whole array
        // before it can reach the title.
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
        // The tip is expected in the title field; the text field is read only to complete the
        // structure.
        EXPECT_EQ(title, QStringLiteral("Zentrox+ is logged out"));
    }
    const QDBusMessage pixmaps = getProperty(service, QStringLiteral("IconPixmap"));
    ASSERT_EQ(pixmaps.type(), QDBusMessage::ReplyMessage);
    {
        const QDBusArgument arg =
            qvariant_cast<QDBusVariant>(pixmaps.arguments().at(0)).variant().value<QDBusArgument>();
        std::vector<std::tuple<int, int, QByteArray>> images;
        arg.beginArray();
        while (!arg.atEnd()) {
            int w = 0, h = 0;
            QByteArray bytes;
            arg.beginStructure();
            arg >> w >> h >> bytes;
            arg.endStructure();
            images.emplace_back(w, h, bytes);
        }
        arg.endArray();
        // front() on an empty vector is undefined, so an icon without pixmaps has to end the test
        // here.
        ASSERT_FALSE(images.empty());
        const auto& [w, h, bytes] = images.front();
        // Four bytes per pixel with no padding between rows: a 16 by 16 image must be 1024 bytes.
        ASSERT_EQ(bytes.size(), w * h * 4);
        ASSERT_GE(bytes.size(), 4);
        // Network order puts alpha first, so the opaque colour 12 34 56 must arrive as FF 12 34
        // 56. A plain copy of an ARGB32 image from a little-endian machine would start 56 34 12 FF
        // and fail. The explicit length makes the comparison cover exactly one pixel.
        EXPECT_EQ(QByteArray::fromRawData(bytes.constData(), 4), QByteArray("\xFF\x12\x34\x56", 4));
    }

    // A restarted desktop: the icon registers again and its owner hears of the new host.
    m_host->stopWatcher();
    // The loss has to be noticed before the watcher returns; otherwise isShown() could still be
    // true from the first registration.
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return !icon.isShown(); }));
    ASSERT_TRUE(m_host->startWatcher());
    // The host's list keeps the first registration, so the second one makes it two entries.
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return icon.isShown() && m_host->registered().size() == 2; }));
    EXPECT_EQ(appeared, 2);
}

// The host gets its reply to each call and the owner hears of the click through onClicked, with
// the kind of click and the coordinates unchanged.
TEST_F(TrayIconTest, ClicksComeBackAfterTheReply)
{
    ASSERT_TRUE(m_host->startWatcher());
    TrayIcon icon(QStringLiteral("zentrox"), QStringLiteral("Zentrox+"), m_trayBus);
    std::vector<std::tuple<TrayIcon::Click, int, int>> clicks;
    icon.onClicked = [&](TrayIcon::Click c, int x, int y) { clicks.emplace_back(c, x, y); };
    icon.show();
    // Waits for the registration itself, whatever show() returned, because the calls below need
    // the item to be reachable under its service name.
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return icon.isShown(); }));

    const QString iface = QStringLiteral("org.kde.StatusNotifierItem");
    EXPECT_EQ(callItem(m_hostBus, icon.serviceName(), iface, QStringLiteral("Activate"), {5, 6}).type(),
              QDBusMessage::ReplyMessage);
    EXPECT_EQ(callItem(m_hostBus, icon.serviceName(), iface, QStringLiteral("ContextMenu"), {7, 8}).type(),
              QDBusMessage::ReplyMessage);
    // The replies alone do not prove that the callback has run, so the event loop runs on until
    // both clicks are recorded.
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return clicks.size() == 2; }));
    EXPECT_EQ(clicks[0], std::make_tuple(TrayIcon::Click::Activate, 5, 6));
    EXPECT_EQ(clicks[1], std::make_tuple(TrayIcon::Click::Context, 7, 8));
    // Nothing else is writable or callable.
    EXPECT_EQ(callItem(m_hostBus, icon.serviceName(), QStringLiteral("org.freedesktop.DBus.Properties"),
                       QStringLiteral("Set"), {iface, QStringLiteral("Title"), QVariant::fromValue(QDBusVariant(1))})
                  .type(),
              QDBusMessage::ErrorMessage);
}

// A menu that rebuilds itself whenever it opens, as the tray's does.
struct RebuildingMenu
{
    QMenu menu;
    int builds = 0;
    std::vector<QString> clicked;

    RebuildingMenu()
    {
        QObject::connect(&menu, &QMenu::aboutToShow, &menu, [this] { build(); });
    }
    void build()
    {
        ++builds;
        // Every build replaces the QAction objects although the texts stay the same. That lets the
        // menu test tell an id of an old item from that of a new item with the same label.
        menu.clear();
        // The text is captured by value because the handler runs long after build() has returned.
        // The disabled item is connected as well, so a click that got through to it would show in
        // clicked.
        const auto add = [this](QMenu& into, const QString& text, bool enabled) {
            QAction* action = into.addAction(text);
            action->setEnabled(enabled);
            QObject::connect(action, &QAction::triggered, &menu, [this, text] { clicked.push_back(text); });
        };
        add(menu, QStringLiteral("&Log_out"), true);
        menu.addSeparator();
        add(menu, QStringLiteral("Gone"), false);
        // In Qt's menu texts a doubled ampersand stands for a literal one, while the single one in
        // "&Log_out" marks the mnemonic. The two labels exercise both conversions.
        QMenu* sub = menu.addMenu(QStringLiteral("Virtual && Disks"));
        add(*sub, QStringLiteral("Mount"), true);
    }
};

// Plays a host's whole dealing with a menu: open it, read the layout, click items by id, open it
// again. There is no TrayIcon here; DBusMenu is published directly, so calls go to the
// connection's unique name.
TEST_F(TrayIconTest, TheMenuIsReadAndClickedOverTheBus)
{
    RebuildingMenu source;
    DBusMenu exported(m_trayBus, &source.menu);
    ASSERT_TRUE(exported.publish());
    const QString tray = m_trayBus.baseService();
    const QString path = QString::fromLatin1(kMenuPath);

    // The host's "about to show" rebuilds the menu and says the layout changed.
    QDBusMessage shown = callMenu(m_hostBus, tray, path, QStringLiteral("AboutToShow"), {0});
    ASSERT_EQ(shown.type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(shown.arguments().value(0).toBool());
    // Exactly one build: publishing alone did not open the menu, and AboutToShow opened it once.
    EXPECT_EQ(source.builds, 1);

    auto [revision, root] = menuLayout(m_hostBus, tray, path);
    ASSERT_NE(revision, 0u);
    // A failed assertion ends the test before the indexing below, which relies on four top-level
    // entries: item, separator, disabled item, submenu.
    ASSERT_EQ(root.children.size(), 4u);
    // Mnemonics become the host's marks and a literal underscore is doubled.
    EXPECT_EQ(root.children[0].label(), QStringLiteral("_Log__out"));
    EXPECT_TRUE(root.children[1].separator());
    EXPECT_FALSE(root.children[2].enabled());
    const MenuNode& popup = root.children[3];
    EXPECT_EQ(popup.label(), QStringLiteral("Virtual & Disks"));
    EXPECT_EQ(popup.properties.value(QStringLiteral("children-display")).toString(), QStringLiteral("submenu"));
    ASSERT_EQ(popup.children.size(), 1u);
    EXPECT_EQ(popup.children[0].label(), QStringLiteral("Mount"));

    // The arguments must carry the D-Bus types of Event: an int32 id, a string, a variant and a
    // uint32 timestamp. This is why the data is wrapped in a QDBusVariant and the last zero is
    // unsigned.
    const auto click = [&](int id) {
        return callMenu(m_hostBus, tray, path, QStringLiteral("Event"),
                        {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
    };
    // A disabled item and a popup do nothing; enabled items run after the reply.
    EXPECT_EQ(click(root.children[2].id).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(click(popup.id).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(click(popup.children[0].id).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(click(root.children[0].id).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return source.clicked.size() == 2; }));
    // The order is that of the clicks sent, and the recorded texts are Qt's own, not the converted
    // labels. Had the disabled item run, "Gone" would stand first.
    EXPECT_EQ(source.clicked, (std::vector<QString>{QStringLiteral("Mount"), QStringLiteral("&Log_out")}));

    // After a rebuild an id of the old menu reaches nothing, however the new items are numbered.
    const int stale = root.children[0].id;
    ASSERT_TRUE(callMenu(m_hostBus, tray, path, QStringLiteral("AboutToShow"), {0}).arguments().value(0).toBool());
    // The rebuilt menu again has a "Log_out" item, so an error here shows that the old id was not
    // passed on to any new item.
    EXPECT_EQ(click(stale).type(), QDBusMessage::ErrorMessage);
    auto [newer, rebuilt] = menuLayout(m_hostBus, tray, path);
    EXPECT_GT(newer, revision);
    // find() gives null when no label matches, so this guards the dereference in the next step.
    ASSERT_NE(rebuilt.find(QStringLiteral("_Log__out")), nullptr);
    EXPECT_EQ(click(rebuilt.find(QStringLiteral("_Log__out"))->id).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return source.clicked.size() == 3; }));
    // The condition never holds, so this runs the event loop for the full 100 ms and gives a late
    // extra click the time to show itself before the final count.
    FakeTrayHost::waitFor([] { return false; }, 100);
    EXPECT_EQ(source.clicked.size(), 3u);
}

// Items carry only what differs from the defaults; a host that asks for one property gets the
// item's own value or the default, and an error (never a wait) for what the menu does not have.
TEST_F(TrayIconTest, EachPropertyAskedForAloneIsAnsweredWithItsValueOrItsDefault)
{
    RebuildingMenu source;
    DBusMenu exported(m_trayBus, &source.menu);
    ASSERT_TRUE(exported.publish());
    const QString tray = m_trayBus.baseService();
    const QString path = QString::fromLatin1(kMenuPath);
    // The source menu is empty until this call makes it build its items.
    ASSERT_EQ(callMenu(m_hostBus, tray, path, QStringLiteral("AboutToShow"), {0}).type(), QDBusMessage::ReplyMessage);
    const auto [revision, root] = menuLayout(m_hostBus, tray, path);
    ASSERT_EQ(root.children.size(), 4u);
    const int item = root.children[0].id, separator = root.children[1].id, disabled = root.children[2].id,
              popup = root.children[3].id;
    const struct
    {
        int id;
        const char* property;
        // A QVariant that holds an empty string or byte array is still valid, so those rows expect
        // a normal reply with an empty value. Only the rows written as {} expect the error: one
        // for a property name the menu does not have, one for an id it does not have.
        QVariant expected; // invalid: a D-Bus error
    } cases[] = {
        {item, "enabled", true},
        {disabled, "enabled", false},
        {item, "visible", true},
        {item, "type", QStringLiteral("standard")},
        {separator, "type", QStringLiteral("separator")},
        {item, "label", QStringLiteral("_Log__out")},
        {separator, "label", QString()},
        {item, "toggle-state", -1},
        {item, "toggle-type", QString()},
        {popup, "children-display", QStringLiteral("submenu")},
        {item, "children-display", QString()},
        {item, "icon-name", QString()},
        {item, "icon-data", QByteArray()},
        {item, "disposition", QStringLiteral("normal")},
        {item, "colour", {}},
        {9999, "enabled", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.property) + " of " + std::to_string(c.id));
        const QDBusMessage reply =
            callMenu(m_hostBus, tray, path, QStringLiteral("GetProperty"), {c.id, QString::fromLatin1(c.property)});
        if (!c.expected.isValid()) {
            EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
            EXPECT_EQ(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
            // An error reply carries no property value, so the unwrapping below must not be
            // reached.
            continue;
        }
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        EXPECT_EQ(qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant(), c.expected);
    }
    // The shortcut's default is an empty list of key lists, which travels as one.
    const QDBusMessage shortcut =
        callMenu(m_hostBus, tray, path, QStringLiteral("GetProperty"), {item, QStringLiteral("shortcut")});
    // Only the kind of reply is checked: a list of string lists arrives as an undecoded
    // QDBusArgument, which could not be compared with a plain value as in the table.
    ASSERT_EQ(shortcut.type(), QDBusMessage::ReplyMessage) << shortcut.errorMessage().toStdString();
}

// A host reads several items' properties in one call; one that names no item gets them all, the
// root's and every submenu's items included, and an id the menu does not have is left out.
TEST_F(TrayIconTest, GroupPropertiesAnswerTheItemsAskedForOrEveryItem)
{
    RebuildingMenu source;
    DBusMenu exported(m_trayBus, &source.menu);
    ASSERT_TRUE(exported.publish());
    const QString tray = m_trayBus.baseService();
    const QString path = QString::fromLatin1(kMenuPath);
    ASSERT_EQ(callMenu(m_hostBus, tray, path, QStringLiteral("AboutToShow"), {0}).type(), QDBusMessage::ReplyMessage);
    const auto [revision, root] = menuLayout(m_hostBus, tray, path);
    ASSERT_EQ(root.children.size(), 4u);
    ASSERT_EQ(root.children[3].children.size(), 1u);
    const int item = root.children[0].id, disabled = root.children[2].id, popup = root.children[3].id,
              mount = root.children[3].children[0].id;

    // Each answered item: its id and its label ("" without one).
    const auto group = [&](const QList<int>& ids, const QStringList& wanted) {
        std::vector<std::pair<int, QString>> items;
        const QDBusMessage reply =
            callMenu(m_hostBus, tray, path, QStringLiteral("GetGroupProperties"), {QVariant::fromValue(ids), wanted});
        // ASSERT macros need a function that returns void, so a failure is recorded here and the
        // lambda then returns an empty list by hand, which also fails the caller's comparison.
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        if (reply.type() != QDBusMessage::ReplyMessage)
            return items;
        const QDBusArgument arg = reply.arguments().value(0).value<QDBusArgument>();
        arg.beginArray();
        // Each element is a structure of an id and a map from property name to value; the
        // separator and the root have no label in theirs, and the lookup then gives an empty
        // string.
        while (!arg.atEnd()) {
            int id = 0;
            QVariantMap properties;
            arg.beginStructure();
            arg >> id >> properties;
            arg.endStructure();
            items.emplace_back(id, properties.value(QStringLiteral("label")).toString());
        }
        arg.endArray();
        return items;
    };
    using Items = std::vector<std::pair<int, QString>>;
    // Whole vectors are compared, so the order counts too. Asking for mount and then item must
    // answer in that order although the menu lists them the other way round, and the full listing
    // starts at root 0 and names the submenu before its own item.
    const struct
    {
        const char* what;
        QList<int> ids;
        Items expected;
    } cases[] = {
        {"named items, in the order asked",
         {mount, item},
         {{mount, QStringLiteral("Mount")}, {item, QStringLiteral("_Log__out")}}},
        {"an unknown id is left out", {9999, disabled}, {{disabled, QStringLiteral("Gone")}}},
        {"no id: every item",
         {},
         {{0, QString()},
          {item, QStringLiteral("_Log__out")},
          {root.children[1].id, QString()},
          {disabled, QStringLiteral("Gone")},
          {popup, QStringLiteral("Virtual & Disks")},
          {mount, QStringLiteral("Mount")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(group(c.ids, {QStringLiteral("label")}), c.expected);
    }
}

// The menu is set while the icon is already registered, so the property has to change on a live
// item. A host that reads it before then gets a fixed path that stands for no menu.
TEST_F(TrayIconTest, TheItemNamesItsMenuObject)
{
    ASSERT_TRUE(m_host->startWatcher());
    TrayIcon icon(QStringLiteral("zentrox"), QStringLiteral("Zentrox+"), m_trayBus);
    // Asks over the bus each time, so the two checks see the value before and after the menu is
    // set. An error reply would yield an empty path, which matches neither expectation.
    const auto menuPath = [&] {
        const QDBusMessage reply = getProperty(icon.serviceName(), QStringLiteral("Menu"));
        return qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().value<QDBusObjectPath>().path();
    };
    icon.show();
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return icon.isShown(); }));
    EXPECT_EQ(menuPath(), QStringLiteral("/NO_DBUSMENU"));
    RebuildingMenu source;
    icon.setContextMenu(&source.menu);
    EXPECT_EQ(menuPath(), QString::fromLatin1(kMenuPath));
    // A path alone proves little; a revision other than 0 shows that a menu object really answers
    // there, under the icon's own service name.
    EXPECT_NE(menuLayout(m_hostBus, icon.serviceName(), QString::fromLatin1(kMenuPath)).first, 0u);
}

// One message has a body that is too long, the other a title that is too long, so each limit is
// tested on its own. The short title must arrive unchanged.
TEST_F(TrayIconTest, MessagesBecomeNotificationsCutToTheirRoom)
{
    ASSERT_TRUE(m_host->startWatcher());
    ASSERT_TRUE(m_host->startNotifications());
    TrayIcon icon(QStringLiteral("zentrox"), QStringLiteral("Zentrox+"), m_trayBus);
    icon.show();
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return icon.isShown(); }));
    icon.showMessage(QStringLiteral("Zentrox+"), QString(300, u'y'), 10000);
    icon.showMessage(QString(70, u't'), QStringLiteral("short"), 10000);
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return m_host->notifications().size() == 2; }));
    EXPECT_EQ(m_host->notifications()[0].summary, QStringLiteral("Zentrox+"));
    EXPECT_EQ(m_host->notifications()[0].body, QString(kBalloonTextLimit, u'y'));
    EXPECT_EQ(m_host->notifications()[0].timeoutMs, 10000);
    EXPECT_EQ(m_host->notifications()[1].summary, QString(kBalloonTitleLimit, u't'));
}

// The click on a notification is its "default" action; the service signals every program's
// clicks to everyone, so only ours (by the id the service answered) may reach the owner.
TEST_F(TrayIconTest, NotificationsCarryTheirImageAndReportOnlyTheirOwnClick)
{
    ASSERT_TRUE(m_host->startWatcher());
    ASSERT_TRUE(m_host->startNotifications());
    TrayIcon icon(QStringLiteral("zentrox"), QStringLiteral("Zentrox+"), m_trayBus);
    int clicked = 0;
    icon.onMessageClicked = [&] { ++clicked; };
    icon.show();
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return icon.isShown(); }));

    icon.showMessage(QStringLiteral("Zentrox+"), QStringLiteral("with a picture"), 10000,
                     squareIcon(qRgb(0x12, 0x34, 0x56)));
    icon.showMessage(QStringLiteral("Zentrox+"), QStringLiteral("as before"), 10000);
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return m_host->notifications().size() == 2; }));
    const auto& withImage = m_host->notifications()[0];
    ASSERT_FALSE(withImage.image.isNull());
    // The middle is worked out from the size that arrived, so the check does not depend on the
    // size sent. pixel() includes alpha, so the image must also have stayed opaque.
    EXPECT_EQ(withImage.image.pixel(withImage.image.width() / 2, withImage.image.height() / 2), qRgb(0x12, 0x34, 0x56));
    EXPECT_TRUE(m_host->notifications()[1].image.isNull());
    for (const auto& n : m_host->notifications())
        EXPECT_TRUE(n.actions.contains(QStringLiteral("default")));

    // Someone else's notification, another action of ours, then ours twice: two clicks.
    m_host->invokeAction(withImage.id + 100, QStringLiteral("default"));
    m_host->invokeAction(withImage.id, QStringLiteral("other"));
    m_host->invokeAction(withImage.id, QStringLiteral("default"));
    m_host->invokeAction(m_host->notifications()[1].id, QStringLiteral("default"));
    // A round trip to the service after its signals: its answer comes behind all of them.
    QDBusMessage ping = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities"));
    QDBusPendingCall pending = m_trayBus.asyncCall(ping, 5000);
    // The test is for at least two, not exactly two: a click too many then ends the wait at once,
    // and the count below reports it instead of a timeout.
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return pending.isFinished() && clicked >= 2; }));
    EXPECT_EQ(clicked, 2);
}

} // namespace
} // namespace zxp::ui::tray
