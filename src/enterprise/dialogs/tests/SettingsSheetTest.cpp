/*
 * Checks the settings sheet and its network page: how a proxy record appears in the controls,
 * which controls the check boxes enable, and what OK does. The sheet is modeless here, so each
 * test creates it, clicks and reads it directly, and destroys it again or lets it go out of scope.
 * The first two tests build the record in memory. The last one writes registry keys, loads the
 * record from them, and loads it again afterwards to show that OK changed nothing there.
 */
#include "enterprise/dialogs/SettingsSheet.h"
#include "platform/registry/RegistryKey.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>

#include <gtest/gtest.h>

namespace zxp::enterprise::dialogs {
namespace {

using Page = CZXPLoySettings_Network_Page;

// The same path is used under both the machine's and the user's root key.
constexpr std::u16string_view kProxyKey = u"SOFTWARE\\Zentrox\\Client\\ProxySettings";

// With user and password left out, the record describes a proxy without credentials.
ClientProxySettings record(std::uint32_t flags, std::u16string address, std::uint32_t port, std::u16string user = {},
                           std::string password = {})
{
    ClientProxySettings p;
    p.flags = flags;
    p.address = std::move(address);
    p.port = port;
    p.user = std::move(user);
    p.password = SecureBuffer(password.data(), password.size());
    return p;
}

// The enabling rule has two levels. The address part is on when the proxy box is ticked and the
// system box is not; the credentials need the authentication box as well. That box starts ticked
// when the record has a user or a password, so the row with only a password has it ticked too.
TEST(SettingsSheetTest, ThePageShowsTheProxyRecordWithItsEnablingRule)
{
    constexpr std::uint32_t InUse = ClientProxySettings::kProxyInUse;
    constexpr std::uint32_t System = ClientProxySettings::kUseSystem;
    struct Case
    {
        const char* what;
        // The flags decide the first two boxes. In the second row an address is present without
        // the in-use flag, and the proxy box stays clear.
        std::uint32_t flags;
        std::u16string address;
        std::uint32_t port;
        std::u16string user;
        std::string password;
        // expected
        bool system, proxy, auth;
        // Expected even where the control is disabled: the "system settings" row still shows
        // "proxy", "8080" and "me". A port of 0 shows as "0", not as an empty box.
        QString addressText, portText, userText;
        // Kept apart from the ticks above, because a ticked box can itself be disabled: in the
        // first row all three are ticked and both parts are off.
        bool proxyPartOn, credentialsOn;
    } cases[] = {
        {"system settings", System | InUse, u"proxy", 8080, u"me", "pw", true, true, true, "proxy", "8080", "me", false,
         false},
        {"address without a port", 0, u"proxy", 0, {}, {}, false, false, false, "proxy", "0", "", false, false},
        {"proxy without credentials",
         InUse,
         u"proxy.lan",
         3128,
         {},
         {},
         false,
         true,
         false,
         "proxy.lan",
         "3128",
         "",
         true,
         false},
        {"proxy with a password only",
         InUse,
         u"proxy.lan",
         3128,
         {},
         "pw",
         false,
         true,
         true,
         "proxy.lan",
         "3128",
         "",
         true,
         true},
        {"nothing configured", 0, {}, 0, {}, {}, false, false, false, "", "0", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ClientProxySettings proxy = record(c.flags, c.address, c.port, c.user, c.password);
        CZXPLoySettingsSheet sheet(proxy);
        // The controls are read only once Create has succeeded, so a failure ends the test here.
        ASSERT_TRUE(sheet.Create());
        Page& page = sheet.networkPage();
        EXPECT_EQ(page.isChecked(Page::UseSystemDefault), c.system);
        EXPECT_EQ(page.isChecked(Page::UseProxy), c.proxy);
        EXPECT_EQ(page.isChecked(Page::RequiresAuthentication), c.auth);
        EXPECT_EQ(page.itemText(Page::Address), c.addressText);
        EXPECT_EQ(page.itemText(Page::Port), c.portText);
        EXPECT_EQ(page.itemText(Page::User), c.userText);
        // The proxy box depends on the system box alone, whatever its own tick.
        EXPECT_EQ(page.isItemEnabled(Page::UseProxy), !c.system);
        // The labels must follow their fields, so both are in the list.
        for (int id : {Page::Address, Page::AddressLabel, Page::Port, Page::PortLabel, Page::RequiresAuthentication})
            EXPECT_EQ(page.isItemEnabled(id), c.proxyPartOn) << id;
        for (int id : {Page::User, Page::UserLabel, Page::Password, Page::PasswordLabel})
            EXPECT_EQ(page.isItemEnabled(id), c.credentialsOn) << id;
        // A viewer: no Apply button.
        EXPECT_FALSE(sheet.isItemShown(ui::ID_APPLY_NOW));
        sheet.DestroyWindow();
    }
}

TEST(SettingsSheetTest, TickingTheBoxesEnablesTheirParts)
{
    // No flags and no credentials, so all three boxes start clear and each click below is the
    // first change to its box.
    const ClientProxySettings proxy = record(0, u"proxy", 0);
    CZXPLoySettingsSheet sheet(proxy);
    ASSERT_TRUE(sheet.Create());
    Page& page = sheet.networkPage();
    EXPECT_EQ(sheet.windowTitle(), QStringLiteral("Zentrox+ Enterprise Deployment Client - Settings"));
    EXPECT_EQ(page.title(), QStringLiteral("Zentrox+ Enterprise Deployment Client - Password"));
    auto* tabs = sheet.findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->tabText(tabs->indexOf(&page)), page.title()) << "the tab shows the title with its value";

    // The click is addressed to the sheet, yet it reaches a control on the page inside it.
    ASSERT_TRUE(ui::testing::clickControl(&sheet, Page::UseProxy));
    EXPECT_TRUE(page.isItemEnabled(Page::Address));
    EXPECT_TRUE(page.isItemEnabled(Page::Port));
    EXPECT_TRUE(page.isItemEnabled(Page::RequiresAuthentication));
    // The first box opens only the first level; the user name waits for the authentication box.
    EXPECT_FALSE(page.isItemEnabled(Page::User));
    ASSERT_TRUE(ui::testing::clickControl(&sheet, Page::RequiresAuthentication));
    EXPECT_TRUE(page.isItemEnabled(Page::User));
    EXPECT_TRUE(page.isItemEnabled(Page::Password));
    ASSERT_TRUE(ui::testing::clickControl(&sheet, Page::RequiresAuthentication));
    EXPECT_FALSE(page.isItemEnabled(Page::Password));
    // The system's settings switch the whole proxy part off, and back.
    ASSERT_TRUE(ui::testing::clickControl(&sheet, Page::RequiresAuthentication));
    // Both inner boxes are ticked at this point, so what gets disabled here is due to the system
    // box alone.
    ASSERT_TRUE(ui::testing::clickControl(&sheet, Page::UseSystemDefault));
    for (int id : {Page::UseProxy, Page::Address, Page::Port, Page::User, Page::Password})
        EXPECT_FALSE(page.isItemEnabled(id)) << id;
    ASSERT_TRUE(ui::testing::clickControl(&sheet, Page::UseSystemDefault));
    // The password field comes back without another click on the inner boxes, so their ticks
    // survived being disabled.
    EXPECT_TRUE(page.isItemEnabled(Page::Password));
    sheet.DestroyWindow();
}

TEST(SettingsSheetTest, OkChecksThePortAndStoresNothing)
{
    // The machine key supplies address, port, user, password and the permission for users to
    // choose; the user key below overrides only address and port. The loaded record should
    // therefore mix both: user.proxy and 8080 with the machine's "deploy" and password.
    platform::RegistryKey machine;
    ASSERT_EQ(machine.create(win::HKEY_LOCAL_MACHINE, kProxyKey), win::ERROR_SUCCESS);
    ASSERT_EQ(machine.writeString(u"HTTPSProxyAddress", u"machine.proxy"), win::ERROR_SUCCESS);
    ASSERT_EQ(machine.writeDword(u"HTTPSProxyPort", 3128), win::ERROR_SUCCESS);
    ASSERT_EQ(machine.writeString(u"ProxyUsername", u"deploy"), win::ERROR_SUCCESS);
    ASSERT_EQ(machine.writeString(u"ProxyPassword", u"s3cr3t-pass"), win::ERROR_SUCCESS);
    ASSERT_EQ(machine.writeDword(u"UserCanChangeSettings", 1), win::ERROR_SUCCESS);
    platform::RegistryKey user;
    ASSERT_EQ(user.create(win::HKEY_CURRENT_USER, kProxyKey), win::ERROR_SUCCESS);
    ASSERT_EQ(user.writeString(u"HTTPSProxyAddress", u"user.proxy"), win::ERROR_SUCCESS);
    ASSERT_EQ(user.writeDword(u"HTTPSProxyPort", 8080), win::ERROR_SUCCESS);

    ClientProxySettings proxy;
    LoadClientProxySettings(proxy);
    // Must exist before the first refused OK, whose message box would otherwise wait for someone
    // to answer it.
    ui::ScriptedPrompts prompts;
    {
        // The inner scope destroys the sheet before the registry is read again, so writes made
        // during its destruction would be noticed too.
        CZXPLoySettingsSheet sheet(proxy);
        ASSERT_TRUE(sheet.Create());
        Page& page = sheet.networkPage();
        // The user's own address wins where the machine lets users choose.
        EXPECT_EQ(page.itemText(Page::Address), QStringLiteral("user.proxy"));
        EXPECT_EQ(page.itemText(Page::Port), QStringLiteral("8080"));
        EXPECT_EQ(page.itemText(Page::User), QStringLiteral("deploy"));

        // The stored password is marked, never shown or copied into any control.
        auto* password = qobject_cast<QLineEdit*>(page.item(Page::Password));
        ASSERT_NE(password, nullptr);
        EXPECT_TRUE(password->text().isEmpty());
        EXPECT_EQ(password->placeholderText(), Page::kStoredPasswordMark);
        // Looks through the whole sheet, not just the password box. Widgets of other kinds leave
        // `text` empty and pass.
        for (QWidget* w : sheet.findChildren<QWidget*>()) {
            QString text;
            if (auto* e = qobject_cast<QLineEdit*>(w))
                text = e->text() + e->placeholderText() + e->displayText();
            else if (auto* l = qobject_cast<QLabel*>(w))
                text = l->text();
            else if (auto* b = qobject_cast<QAbstractButton*>(w))
                text = b->text();
            // Searching for the first part of "s3cr3t-pass" also catches a shortened copy.
            EXPECT_FALSE(text.contains(QStringLiteral("s3cr3t"))) << text.toStdString();
        }

        // 65536 is the first number above the port range, 65535 the last inside it, which is
        // accepted further down. The empty text must be refused as well, not read as 0.
        for (const char* bad : {"70000", "", "65536"}) {
            page.setItemText(Page::Port, QString::fromLatin1(bad));
            // The answer is queued before the click, because the message box appears while the
            // click is being handled.
            prompts.answer(ui::IDOK);
            ASSERT_TRUE(ui::testing::clickControl(&sheet, ui::IDOK));
            // -1 means that the sheet has not ended: a refused OK leaves it open for another try.
            EXPECT_EQ(sheet.endCode(), -1) << bad;
            ASSERT_EQ(prompts.shown().size(), 1u);
            EXPECT_TRUE(prompts.shown()[0].text.startsWith(QStringLiteral("Enter an integer"))) << bad;
            // Without this the next round would count two messages.
            prompts.clear();
        }

        // Anything changed and OK: the registry is as it was.
        page.setItemText(Page::Port, QStringLiteral("65535"));
        page.setItemText(Page::Address, QStringLiteral("other.proxy"));
        password->setText(QStringLiteral("typed"));
        // Ticking this box switches the address part off, yet the port is still taken over into
        // page.port by the OK below.
        ASSERT_TRUE(ui::testing::clickControl(&sheet, Page::UseSystemDefault));
        ASSERT_TRUE(ui::testing::clickControl(&sheet, ui::IDOK));
        EXPECT_EQ(sheet.endCode(), ui::IDOK);
        EXPECT_EQ(page.port, 65535);
        // What was typed into the password box goes with the page.
        EXPECT_TRUE(password->text().isEmpty());
    }
    ClientProxySettings after;
    LoadClientProxySettings(after);
    EXPECT_EQ(after.address, u"user.proxy");
    EXPECT_EQ(after.port, 8080u);
    // The system box was ticked when OK was pressed, so unchanged flags show that this tick was
    // not stored either.
    EXPECT_EQ(after.flags, proxy.flags);
    EXPECT_EQ(after.user, u"deploy");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.password.data()), after.password.size()), "s3cr3t-pass");
    // Not merely unchanged but absent: the test never wrote this value, and OK must not have
    // created it.
    EXPECT_EQ(user.readDword(u"UseSystemSettings"), std::nullopt);
}

} // namespace
} // namespace zxp::enterprise::dialogs
