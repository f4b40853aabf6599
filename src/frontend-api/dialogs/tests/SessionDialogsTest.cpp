// The inactivity notice, the exit count-down, the password prompt and the idle tests.
#include "frontend-api/dialogs/SessionDialogs.h"
#include "frontend-api/dialogs/SessionIdle.h"

#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/dialogs/DialogExports.h"
#include "frontend-api/tests/FeApiTestSupport.h"
#include "ui/DialogTesting.h"

#include <QLineEdit>
#include <QTest>

namespace zxp::feapi::testing {
namespace {

using namespace dialogs;
using namespace dialogs::SessionId;
using ui::IDCANCEL;
using ui::IDOK;
using ui::testing::clickControl;
using ui::testing::whenModal;

using SessionDialogs = FeApiTest;

// Runs the session dialogs in two ways: created modelessly, to read controls and fire timers by
// hand, and through the exports, where a whenModal callback plays the user. Settings written
// beforehand decide texts and whether a dialog appears, and the exports' results are checked
// against the button pressed. The idle tests need no dialog: a fake source takes the place of the
// system's, and the login manager's arithmetic is checked as a plain function.
TEST_F(SessionDialogs, InactivityTextFollowsTheSetting)
{
    struct Case
    {
        // Without a value the setting is not written at all, which is not the same as 0: a missing
        // one gives 30 minutes, a stored 0 gives "0 minute".
        std::optional<std::uint32_t> user, machine;
        bool managedClient;
        const char* text;
    };
    // Only numbers above 1 take the plural. The last row shows that a managed client without a
    // machine setting falls back to 30 and does not take the user's 5.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, "after 30 minutes of"},
        {1, std::nullopt, false, "after 1 minute of"},
        {0, std::nullopt, false, "after 0 minute of"},
        {5, std::nullopt, false, "after 5 minutes of"},
        {5, 12, true, "after 12 minutes of"}, // a managed client reads the machine's setting
        {5, std::nullopt, true, "after 30 minutes of"},
    };
    for (const Case& c : cases) {
        clearSettings();
        if (c.user)
            setDword(HKEY_CURRENT_USER, reg::kSettings, u"InactivityTime", *c.user);
        if (c.machine)
            setDword(HKEY_LOCAL_MACHINE, reg::kSettings, u"InactivityTime", *c.machine);
        if (c.managedClient)
            managed();
        InactivityDialog dlg;
        ASSERT_TRUE(dlg.Create());
        EXPECT_TRUE(dlg.itemText(InactivityText).contains(c.text)) << dlg.itemText(InactivityText).toStdString();
        EXPECT_FALSE(dlg.isChecked(DontShowAgain));
        EXPECT_FALSE(dlg.isItemShown(ui::IDHELP));
    }
}

TEST_F(SessionDialogs, InactivityOkStoresTheCheckBox)
{
    for (bool dontShow : {true, false}) {
        whenModal([&](QWidget* box) {
            // The box starts unticked, so a single click ticks it.
            if (dontShow)
                clickControl(box, DontShowAgain);
            clickControl(box, IDOK);
        });
        EXPECT_EQ(ZxpFEApi_ShowInactivityWarning(nullptr), 0u);
        // The stored value is the opposite of the tick: 0 for "don't show again", 1 otherwise. The
        // second round expects 1 after the first stored 0, so the export shows the notice whatever
        // is stored.
        EXPECT_EQ(reg::readDword(HKEY_CURRENT_USER, reg::kSettings, u"InactivityWarning"), dontShow ? 0u : 1u);
    }
}

TEST_F(SessionDialogs, ExitCountdownCountsTenSecondsThenEndsWithOk)
{
    ExitCountdownDialog dlg;
    ASSERT_TRUE(dlg.Create());
    EXPECT_TRUE(dlg.itemText(Countdown).isEmpty());
    EXPECT_EQ(dlg.timerInterval(ExitCountdownDialog::kTimer), 1000);
    // Enter presses the default button, so a stray key press stops the exit rather than confirming
    // it.
    EXPECT_EQ(dlg.defaultId(), IDCANCEL);
    // The timer is fired by hand, so no real seconds pass. Tick 1 leaves 9 seconds and tick 9
    // leaves 1, the only one without the plural "s".
    for (int tick = 1; tick <= 9; ++tick) {
        ASSERT_TRUE(dlg.fireTimer(ExitCountdownDialog::kTimer));
        const int left = 10 - tick;
        EXPECT_EQ(dlg.itemText(Countdown),
                  QStringLiteral("Zentrox+ will exit in %1 second%2.").arg(left).arg(left == 1 ? "" : "s"));
    }
    // -1 means the dialog has not been ended yet; the tenth tick ends it and stops the timer.
    EXPECT_EQ(dlg.endCode(), -1);
    ASSERT_TRUE(dlg.fireTimer(ExitCountdownDialog::kTimer));
    EXPECT_EQ(dlg.endCode(), IDOK);
    EXPECT_FALSE(dlg.hasTimer(ExitCountdownDialog::kTimer));
}

TEST_F(SessionDialogs, ExitWarningResult)
{
    struct Case
    {
        BOOL enable;
        std::uint32_t quickExit;
        int click; // 0: no dialog expected
        std::uint32_t result;
    };
    // With the warning disabled or QuickExit set, the export returns 0 without asking, the same
    // result as OK.
    const Case cases[] = {
        {TRUE, 0, IDOK, 0},
        {TRUE, 0, IDCANCEL, code::Cancelled},
        {TRUE, 1, 0, 0},
        {FALSE, 0, 0, 0},
    };
    for (const Case& c : cases) {
        setDword(HKEY_CURRENT_USER, reg::kSettings, u"QuickExit", c.quickExit);
        bool shown = false;
        // Set up only where a dialog is due, as the callback's click is what lets the blocking
        // call return.
        if (c.click != 0)
            whenModal([&](QWidget* box) {
                shown = true;
                clickControl(box, c.click);
            });
        EXPECT_EQ(ZxpFEApi_ShowExitTimedWarning(nullptr, c.enable), c.result) << c.enable << c.quickExit;
        EXPECT_EQ(shown, c.click != 0);
    }
}

TEST_F(SessionDialogs, PasswordPromptNeedsTextAndWipesIt)
{
    EnterPasswordDialog dlg(nullptr, QStringLiteral("Enter the password"));
    ASSERT_TRUE(dlg.Create());
    EXPECT_EQ(dlg.itemText(Prompt), "Enter the password");
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Zentrox+")) << "named by the product, not by the program";
    // A titled dialog with a frame, not a frameless pop-up.
    EXPECT_FALSE(dlg.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(dlg.windowFlags().testFlag(Qt::WindowTitleHint));
    // OK follows the edit's content in both directions: off while it is empty, on once text is
    // typed, off again when it is cleared.
    EXPECT_FALSE(dlg.isItemEnabled(IDOK));
    QTest::keyClicks(dlg.item(Password), "s3cret");
    EXPECT_TRUE(dlg.isItemEnabled(IDOK));
    dlg.setItemText(Password, QString());
    EXPECT_FALSE(dlg.isItemEnabled(IDOK));
    QTest::keyClicks(dlg.item(Password), "s3cret");
    ASSERT_TRUE(clickControl(&dlg, IDOK));
    EXPECT_EQ(dlg.endCode(), IDOK);
    // The edit is emptied when OK is pressed, and the password is then to be had only from
    // takePassword().
    EXPECT_TRUE(dlg.itemText(Password).isEmpty());
    const SecureBuffer password = dlg.takePassword();
    // Built from the buffer's start and size, so no terminating zero is relied on.
    EXPECT_EQ(std::string(password.data(), password.data() + password.size()), "s3cret");
}

TEST_F(SessionDialogs, EnterPasswordReturnsTheDigestOfWhatWasTyped)
{
    std::uint8_t expected[20] = {};
    // The digest covers UTF-8 bytes: nine characters but ten bytes, as the umlaut takes two. The
    // escape ends at "r", which is no hex digit.
    ASSERT_EQ(Zxp_HashBuffer(expected, "pa55 w\xC3\xB6rd", 10), 0u);
    struct Case
    {
        int button;
        bool withDigest;
        std::uint32_t result;
    };
    for (const Case& c : {Case{IDOK, true, 0}, Case{IDOK, false, 0}, Case{IDCANCEL, true, code::Cancelled}}) {
        whenModal([&](QWidget* box) {
            // keyClicks knows ASCII only; insert() is what typing the rest does to the edit.
            qobject_cast<QLineEdit*>(ui::findControl(box, Password))->insert(QString::fromUtf8("pa55 w\xC3\xB6rd"));
            clickControl(box, c.button);
        });
        std::uint8_t digest[20];
        // A known filling shows whether the export wrote to the buffer. It must be intact after
        // Cancel, and also when no digest was asked for, where OK still returns 0.
        std::fill(std::begin(digest), std::end(digest), 0xEE);
        EXPECT_EQ(ZxpFEApi_EnterPassword(nullptr, u"Password:", c.withDigest ? digest : nullptr), c.result);
        if (c.button == IDOK && c.withDigest)
            EXPECT_TRUE(std::equal(std::begin(digest), std::end(digest), expected));
        else
            EXPECT_TRUE(std::all_of(std::begin(digest), std::end(digest), [](auto b) { return b == 0xEE; }));
    }
}

// Answers with whatever the test has put in its fields; an empty idle stands for a time that
// cannot be read.
class FakeIdle : public SessionIdleSource
{
public:
    std::optional<std::uint32_t> idle;
    bool saver = false;
    std::optional<std::uint32_t> idleMilliseconds() override { return idle; }
    bool screenSaverRunning() override { return saver; }
};

TEST_F(SessionDialogs, IdleTests)
{
    FakeIdle fake;
    // The former source is kept and put back at the end, because the fake lives on this test's
    // stack.
    SessionIdleSource* old = setSessionIdleSource(&fake);
    struct Case
    {
        std::optional<std::uint32_t> idle;
        std::uint32_t limit, result;
    };
    // The time must exceed the limit: 60000 against 60000 is not idle, 60001 is.
    const Case cases[] = {
        {0, 0, 0},
        {1, 0, code::Idle},
        {60000, 60000, 0},
        {60001, 60000, code::Idle},
        {std::nullopt, 0, 0}, // unreadable: never idle
    };
    for (const Case& c : cases) {
        fake.idle = c.idle;
        EXPECT_EQ(ZxpFEApi_IsSessionInactive(c.limit), c.result) << c.limit;
    }
    EXPECT_EQ(ZxpFEApi_IsScreenSaverActive(), FALSE);
    fake.saver = true;
    EXPECT_EQ(ZxpFEApi_IsScreenSaverActive(), TRUE);
    setSessionIdleSource(old);
}

TEST(SessionIdle, LoginManagerIdleTime)
{
    struct Case
    {
        const char* label;
        bool hint;
        std::uint64_t sinceUs, nowUs;
        std::uint32_t ms;
    };
    // Microseconds in, milliseconds out: (9000000 - 1000) / 1000 = 8999. A clock behind the hint
    // gives 0 instead of wrapping round, and 2^48 microseconds, about 281 thousand million
    // milliseconds, is held at the 32-bit maximum.
    const Case cases[] = {
        {"not idle", false, 1000, 9000000, 0},
        {"idle for 8.999 s", true, 1000, 9000000, 8999},
        {"clock reading before the hint", true, 9000000, 1000, 0},
        {"longer than 32 bits of milliseconds", true, 0, 0x1000000000000ull, 0xFFFFFFFFu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(logindIdleMilliseconds(c.hint, c.sinceUs, c.nowUs), c.ms) << c.label;
}

} // namespace
} // namespace zxp::feapi::testing
