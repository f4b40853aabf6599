// The help-desk dialog (its text, caption and link rule) and the suspend-policy dialog (its
// periods, the relogin rule and what reaches the service).
#include "frontend-api/dialogs/TrayDialogs.h"

#include "frontend-api/dialogs/DialogExports.h"
#include "frontend-api/dialogs/ErrorReport.h"
#include "frontend-api/tests/FakeTokenCalls.h"

#include "frontend-api/tests/FeApiTestSupport.h"
#include "ui/DialogTesting.h"
#include <QApplication>

namespace zxp::feapi::testing {
namespace {

using namespace dialogs;
using namespace dialogs::TrayId;
using ui::IDCANCEL;
using ui::IDOK;
using ui::Notification;

class HelpDesk : public FeApiTest
{
protected:
    // Writes only the values a test passes. An empty title or url is skipped and not deleted, so a
    // value from an earlier call in the same test stays in the key.
    void configure(std::u16string_view text, std::u16string_view title, std::u16string_view url)
    {
        setText(HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"HelpDeskInfo", text);
        if (!title.empty())
            setText(HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"HelpDeskMenuText", title);
        if (!url.empty())
            setText(HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"HelpDeskURL", url);
    }
};

// With no help text configured, DoModal returns IDCANCEL without waiting for a user. The export
// turns that into 0, so a missing text is not an error to its caller.
TEST_F(HelpDesk, WithoutTextTheDialogEndsAtOnce)
{
    HelpDeskDialog dlg;
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(ZxpFEApi_ShowHelpDeskInfo(nullptr), 0u);
}

TEST_F(HelpDesk, TextAndCaption)
{
    // The registry text holds a backslash and a letter, not control characters. Backslash-n
    // becomes a line break and backslash-t a tab, while the doubled backslash before x comes
    // through as two backslashes.
    configure(u"Call us:\\nline 2\\tTabbed\\\\x", u"", u"");
    HelpDeskDialog dlg;
    ASSERT_TRUE(dlg.Create());
    EXPECT_EQ(dlg.windowTitle(), "Help Desk");
    EXPECT_EQ(dlg.itemText(HelpText), "Call us:\nline 2\tTabbed\\\\x");
    EXPECT_FALSE(dlg.isItemShown(HelpLink));

    configure(u"text", u"IT Support", u"");
    HelpDeskDialog titled;
    ASSERT_TRUE(titled.Create());
    EXPECT_EQ(titled.windowTitle(), "IT Support");
}

// The address is shown whatever its scheme, so the user can read it. Only http, https and mailto
// may be live, because opening anything else could start a local program or script from a registry
// value.
TEST_F(HelpDesk, OnlyWebAndMailAddressesBecomeLiveLinks)
{
    struct Case
    {
        std::u16string_view url;
        bool live;
    };
    const Case cases[] = {
        {u"https://help.example.com/desk", true},
        {u"http://help.example.com", true},
        {u"mailto:help@example.com", true},
        {u"file:///etc/passwd", false},
        {u"/usr/bin/xterm", false},
        {u"javascript:alert(1)", false},
        {u"custom-handler://run", false},
    };
    for (const Case& c : cases) {
        configure(u"text", u"", c.url);
        HelpDeskDialog dlg;
        QStringList opened;
        // Replaces the real opener, so the test counts requests and no browser or mail program
        // starts.
        dlg.openLink = [&](const QString& a) { opened << a; };
        ASSERT_TRUE(dlg.Create());
        EXPECT_TRUE(dlg.isItemShown(HelpLink));
        EXPECT_EQ(dlg.itemText(HelpLink), QString::fromStdU16String(std::u16string(c.url)));
        EXPECT_EQ(dlg.linkLive(), c.live) << dlg.itemText(HelpLink).toStdString();
        // Sends the click straight to the handler, bypassing the control. An address that is not
        // live must therefore be refused in OnCommand too, not just drawn as plain text.
        dlg.OnCommand(HelpLink, Notification::Clicked);
        EXPECT_EQ(opened.size(), c.live ? 1 : 0) << dlg.itemText(HelpLink).toStdString();
    }
}

TEST_F(HelpDesk, ASecondDialogIsRefusedWhileOneIsOpen)
{
    configure(u"text", u"", u"");
    std::uint32_t second = 0;
    // Registered before the outer call because that call blocks until its dialog closes. The
    // callback makes the second call while the first box is open, then cancels that box so the
    // outer call can return.
    ui::testing::whenModal([&](QWidget* box) {
        second = ZxpFEApi_ShowHelpDeskInfo(nullptr);
        ui::testing::clickControl(box, IDCANCEL);
    });
    EXPECT_EQ(ZxpFEApi_ShowHelpDeskInfo(nullptr), 0u);
    EXPECT_EQ(second, code::AlreadyOpen);
}

class SuspendPolicy : public FeApiTest
{
protected:
    void SetUp() override
    {
        // The base fixture is set up first, then a default token is added under serial 9, the
        // serial these tests open their dialogs with.
        FeApiTest::SetUp();
        tokens.tokens[9] = FakeToken{};
    }
    FakeToken& token() { return tokens.tokens[9]; }
};

TEST_F(SuspendPolicy, PeriodsFollowTheKeyFilePolicy)
{
    struct Case
    {
        std::uint32_t w2;
        std::uint32_t flagsStatus;
        std::vector<std::uint64_t> minutes;
        int selected;
        bool relogin;
    };
    // The low bits of w2 pick the list and bit 8 adds the relogin. So 4 | 8 = 12 offers 10, 30, 60
    // and 240 minutes and asks for a login. Values 0 and 6 match no list and leave it empty. The
    // second entry is preselected when there is one, otherwise the first.
    const Case cases[] = {
        {1, 0, {10}, 0, false},
        {2, 0, {10, 30}, 1, false},
        {4 | 8, 0, {10, 30, 60, 240}, 1, true},
        {5, 0, {10, 30, 60, 240, kUntilNextLogin}, 1, false},
        {0, 0, {}, ui::CB_ERR, false},
        {6, 0, {}, ui::CB_ERR, false},
        {5 | 8, 0xC0000001, {}, ui::CB_ERR, false}, // the policy cannot be read: nothing offered
    };
    for (const Case& c : cases) {
        token().w2 = c.w2;
        token().flagsStatus = c.flagsStatus;
        SuspendPolicyDialog dlg(9);
        ASSERT_TRUE(dlg.Create());
        std::vector<std::uint64_t> minutes;
        for (int i = 0; i < dlg.count(Periods); ++i)
            minutes.push_back(dlg.itemData(Periods, i));
        EXPECT_EQ(minutes, c.minutes) << c.w2;
        EXPECT_EQ(dlg.curSel(Periods), c.selected) << c.w2;
        // OK follows the list: with no period to choose there is nothing to confirm.
        EXPECT_EQ(dlg.isItemEnabled(IDOK), !c.minutes.empty()) << c.w2;
        EXPECT_EQ(dlg.reloginRequired(), c.relogin) << c.w2;
    }
    // The last case left flagsStatus failing, so it is reset before the entry texts are checked on
    // the full five-entry list.
    token().w2 = 5;
    token().flagsStatus = 0;
    SuspendPolicyDialog dlg(9);
    ASSERT_TRUE(dlg.Create());
    EXPECT_EQ(dlg.entryText(Periods, 4), "Next Login");
    EXPECT_EQ(dlg.entryText(Periods, 2), "1 hour");
}

TEST_F(SuspendPolicy, SuspendAsksTheServiceForTheChosenPeriod)
{
    token().w2 = 5;
    token().flagsStatus = 0;
    SuspendPolicyDialog dlg(9);
    ASSERT_TRUE(dlg.Create());
    // Index 4 is the fifth entry for w2 = 5, kUntilNextLogin.
    dlg.setCurSel(Periods, 4);
    ASSERT_TRUE(ui::testing::clickControl(&dlg, IDOK));
    EXPECT_EQ(dlg.endCode(), IDOK);
    ASSERT_EQ(service.suspendCalls.size(), 1u);
    // The service receives the token's context, 0x1000 + 9 = 0x1009 in the fake, and not the bare
    // serial.
    EXPECT_EQ(service.suspendCalls[0], (std::pair<std::uint64_t, std::uint32_t>{0x1000 + 9, kUntilNextLogin}));
}

TEST_F(SuspendPolicy, AnEmptyListSuspendsNothing)
{
    token().w2 = 0;
    SuspendPolicyDialog dlg(9);
    ASSERT_TRUE(dlg.Create());
    dlg.OnOK(); // even when reached without the disabled button
    EXPECT_TRUE(service.suspendCalls.empty());
    // The end code is still -1, so OnOK returned without closing the dialog.
    EXPECT_EQ(dlg.endCode(), -1);
}

// With bit 8 set, the suspend call depends on the login: result 0 lets it through, while a
// cancelled login or no login function stops it. The dialog ends with IDOK in each case, so the
// end code alone does not tell whether anything was suspended.
TEST_F(SuspendPolicy, ReloginDecidesWhetherToSuspend)
{
    token().w2 = 2 | 8;
    struct Case
    {
        bool haveLogin;
        std::uint32_t loginResult;
        std::size_t calls;
    };
    for (const Case& c : {Case{true, 0, 1}, Case{true, code::Cancelled, 0}, Case{false, 0, 0}}) {
        service.suspendCalls.clear();
        SuspendPolicyDialog dlg(9);
        // Clears the login the dialog starts with, otherwise the last case would open the real
        // login box and wait there.
        dlg.relogin = nullptr;
        if (c.haveLogin)
            dlg.relogin = [&](QWidget*) { return c.loginResult; };
        ASSERT_TRUE(dlg.Create());
        ASSERT_TRUE(ui::testing::clickControl(&dlg, IDOK));
        EXPECT_EQ(dlg.endCode(), IDOK);
        EXPECT_EQ(service.suspendCalls.size(), c.calls);
    }
}

// Without a test's login the library's login box asks: logging in there suspends, leaving it (or
// having no key-file to log in to) does not.
TEST_F(SuspendPolicy, ReloginGoesThroughTheLoginBox)
{
    struct Case
    {
        const char* label;
        bool keyFile;
        bool typePassword;
        std::size_t calls;
    };
    const Case cases[] = {
        {"no key-file", false, false, 0},
        {"login box cancelled", true, false, 0},
        {"logged in", true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        service.suspendCalls.clear();
        token().w2 = 2 | 8;
        SuspendPolicyDialog dlg(9);
        ASSERT_TRUE(dlg.Create());
        // The dialog is created while the key-file still exists, so it has already read its
        // periods and the relogin bit. The next round's token() puts the entry back.
        if (!c.keyFile)
            tokens.tokens.erase(9); // taken out before the user confirms
        if (c.keyFile) {
            // Must be registered before OK is clicked, because that click does not return until
            // the login box closes. Without a key-file no box is expected, so no callback is left
            // waiting.
            ui::testing::whenModal([&](QWidget* box) {
                auto* login = dynamic_cast<ui::Dialog*>(box);
                ASSERT_NE(login, nullptr);
                QApplication::processEvents(); // the box fills its list
                if (c.typePassword) {
                    login->setItemText(1047, QStringLiteral("secret"));
                    ui::testing::clickControl(login, IDOK);
                } else {
                    ui::testing::clickControl(login, IDCANCEL);
                }
            });
        }
        ASSERT_TRUE(ui::testing::clickControl(&dlg, IDOK));
        EXPECT_EQ(dlg.endCode(), IDOK);
        EXPECT_EQ(service.suspendCalls.size(), c.calls);
    }
}

TEST_F(SuspendPolicy, FailuresAreReported)
{
    token().w2 = 2;
    struct Case
    {
        std::uint32_t contextStatus, suspendStatus;
        bool reported;
    };
    // The status is judged by its sign as a 32-bit value: 1 passes, while 0xE0000426 has the top
    // bit set and is reported. A failure to get the context is reported as well, once, although
    // suspendStatus is 0 there.
    const Case cases[] = {
        {0, 0, false},
        {0, 1, false}, // a positive result is success
        {0, 0xE0000426, true},
        {0xC01C0002, 0, true},
    };
    for (const Case& c : cases) {
        token().contextStatus = c.contextStatus;
        service.suspendStatus = c.suspendStatus;
        // Created anew for each case and before the click, so the count covers this round's
        // reports.
        dialogs::ScriptedReports reports;
        SuspendPolicyDialog dlg(9);
        ASSERT_TRUE(dlg.Create());
        ASSERT_TRUE(ui::testing::clickControl(&dlg, IDOK));
        EXPECT_EQ(dlg.endCode(), IDOK);
        EXPECT_EQ(reports.shown().size(), c.reported ? 1u : 0u) << std::hex << c.contextStatus << c.suspendStatus;
    }
}

} // namespace
} // namespace zxp::feapi::testing
