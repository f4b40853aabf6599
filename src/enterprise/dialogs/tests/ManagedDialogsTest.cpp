/*
 * Covers the managed-client dialogs: the password prompt after a settings change, the restart
 * warning with its countdown, and the notices about a communication deadline. The password prompt
 * runs modally, while the others are only created and then driven by firing timers and clicking,
 * so no test waits for real time. Clock, deadline and service call are replaced by functions in
 * the deadline tests, and the texts at the end are read from the registry.
 */
#include "enterprise/dialogs/ManagedDialogs.h"
#include "common/Sha1.h"
#include "enterprise/dialogs/EsResources.h"
#include "platform/registry/RegistryKey.h"
#include "ui/DialogTesting.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace zxp::enterprise::dialogs {
namespace {

TEST(FdeSettingsUpdateTest, OkWaitsForAPasswordAndGivesOnlyItsUtf8Digest)
{
    CFDESettingsUpdate dlg;
    dlg.userName = QStringLiteral("jdoe");
    ui::testing::whenModal([&](QWidget*) {
        EXPECT_EQ(dlg.itemText(CFDESettingsUpdate::UserName), QStringLiteral("jdoe"));
        EXPECT_FALSE(dlg.isItemEnabled(ui::IDOK));
        // A click on the disabled button reports false and leaves the dialog open.
        EXPECT_FALSE(ui::testing::clickControl(&dlg, ui::IDOK));
        auto* edit = dlg.control<QLineEdit>(CFDESettingsUpdate::Password);
        EXPECT_EQ(edit->placeholderText(), esString(57));
        edit->setText(QString::fromUtf8("p\xC3\xA4sswb\xC3\xB6rd"));
        EXPECT_TRUE(dlg.isItemEnabled(ui::IDOK));
        ui::testing::clickControl(&dlg, ui::IDOK);
    });
    ASSERT_EQ(dlg.DoModal(), ui::IDOK);
    std::uint8_t expected[20];
    const char utf8[] = "p\xC3\xA4sswb\xC3\xB6rd";
    // sizeof counts the closing zero of the literal, so one is taken off: nine characters give
    // eleven bytes to hash.
    CSHA1::Digest(utf8, sizeof utf8 - 1, expected);
    // Has to stop the test on a wrong size, because the next check reads 20 bytes through the raw
    // pointer.
    ASSERT_EQ(dlg.passwordDigest.size(), 20u);
    EXPECT_EQ(std::vector<std::uint8_t>(dlg.passwordDigest.data(), dlg.passwordDigest.data() + 20),
              std::vector<std::uint8_t>(expected, expected + 20));
    EXPECT_TRUE(dlg.control<QLineEdit>(CFDESettingsUpdate::Password)->text().isEmpty());
}

TEST(SafeStartWarningTest, TheButtonsComeOnlyAfterTheCountdown)
{
    for (bool possible : {true, false}) {
        SCOPED_TRACE(possible);
        CSafeStartWarning dlg;
        dlg.restartPossible = possible;
        ASSERT_TRUE(dlg.Create());
        EXPECT_EQ(dlg.timerInterval(CSafeStartWarning::kCountdownTimer), 1000);
        EXPECT_EQ(dlg.isItemShown(CSafeStartWarning::RestartYourself), !possible);
        EXPECT_EQ(dlg.isItemShown(CSafeStartWarning::Advice), possible);
        EXPECT_EQ(dlg.itemText(CSafeStartWarning::Postpone), possible ? QStringLiteral("Postpone") : esString(56));
        std::vector<QString> shown;
        // The number shown is 6 minus the tick: the first tick shows 5 s and the fifth 1 s, with
        // both buttons still locked.
        for (int tick = 1; tick <= 5; ++tick) {
            ASSERT_TRUE(dlg.fireTimer(CSafeStartWarning::kCountdownTimer));
            shown.push_back(dlg.itemText(CSafeStartWarning::Wait));
            EXPECT_FALSE(dlg.isItemEnabled(CSafeStartWarning::Restart));
            EXPECT_FALSE(dlg.isItemEnabled(CSafeStartWarning::Postpone));
        }
        EXPECT_EQ(shown, (std::vector<QString>{"Please wait 5 s...", "Please wait 4 s...", "Please wait 3 s...",
                                               "Please wait 2 s...", "Please wait 1 s..."}));
        // The sixth tick ends the wait: it stops the timer, hides the text and unlocks the
        // buttons. At one second a tick, that is about six seconds in real use.
        ASSERT_TRUE(dlg.fireTimer(CSafeStartWarning::kCountdownTimer));
        EXPECT_FALSE(dlg.hasTimer(CSafeStartWarning::kCountdownTimer));
        EXPECT_FALSE(dlg.isItemShown(CSafeStartWarning::Wait));
        // Restart stays locked if no restart is possible; Postpone is then the button left to
        // leave with.
        EXPECT_EQ(dlg.isItemEnabled(CSafeStartWarning::Restart), possible);
        EXPECT_TRUE(dlg.isItemEnabled(CSafeStartWarning::Postpone));
        ASSERT_TRUE(
            ui::testing::clickControl(&dlg, possible ? CSafeStartWarning::Restart : CSafeStartWarning::Postpone));
        EXPECT_EQ(dlg.endCode(), possible ? CSafeStartWarning::kRestartResult : CSafeStartWarning::kPostponeResult);
    }
    // Escape works at once.
    CSafeStartWarning dlg;
    // No tick has been fired, so Escape has to work while both buttons are still locked.
    ASSERT_TRUE(dlg.Create());
    QTest::keyClick(&dlg, Qt::Key_Escape);
    EXPECT_EQ(dlg.endCode(), ui::IDCANCEL);
}

// Gives the deadline tests a fixed clock and collects the calls to the service, so the times
// passed on can be compared to the exact value.
class MdkWarnTest : public ::testing::Test
{
protected:
    static constexpr std::uint64_t kNow = 133'000'000'000'000'000ull;
    static constexpr std::uint64_t kMinute = CMDKWarnDlg::kFileTimePerMinute;

    void setUp(CMDKWarnDlg& dlg, std::uint64_t deadline)
    {
        dlg.now = [] { return kNow; };
        // The deadline is captured by value, as the dialog calls this after setUp has returned.
        dlg.readDeadline = [deadline] { return deadline; };
        // Records the deadline and the time of the next warning, in that order, and answers with
        // 0.
        dlg.setTimeStamp = [this](std::uint64_t d, std::uint64_t n) {
            calls.emplace_back(d, n);
            return 0u;
        };
        // The third field is the weekday and the fourth the day, so this reads as 09:05 on 15
        // December 2026.
        dlg.expiry = win::SYSTEMTIME{2026, 12, 1, 15, 9, 5, 0, 0};
        dlg.warningText = QStringLiteral("Reach the server soon.");
    }

    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
};

TEST_F(MdkWarnTest, FiveHoursAheadOffersOneAndFourHours)
{
    CMDKWarnDlg dlg;
    // 300 minutes leave room for warnings after 60 and 240 minutes, hence two offers after the
    // "Choose" entry, which by itself keeps OK disabled.
    const std::uint64_t deadline = kNow + 300 * kMinute;
    setUp(dlg, deadline);
    ASSERT_TRUE(dlg.Create());
    EXPECT_EQ(dlg.windowTitle(), esString(kAppTitle));
    EXPECT_EQ(dlg.itemText(CMDKWarnDlg::Expiry), QStringLiteral("09:05 on 15/12/2026"));
    ASSERT_EQ(dlg.count(CMDKWarnDlg::Choice), 3);
    EXPECT_EQ(dlg.entryText(CMDKWarnDlg::Choice, 0), QStringLiteral("Choose"));
    EXPECT_EQ(dlg.entryText(CMDKWarnDlg::Choice, 1), QStringLiteral("1 hour"));
    EXPECT_EQ(dlg.entryText(CMDKWarnDlg::Choice, 2), QStringLiteral("4 hours"));
    EXPECT_FALSE(dlg.isItemEnabled(ui::IDOK));
    auto* combo = dlg.control<QComboBox>(CMDKWarnDlg::Choice);
    combo->setCurrentIndex(2);
    // Qt emits activated only for a choice made by the user, not for setCurrentIndex, so the test
    // has to emit it for the dialog to notice.
    combo->activated(2);
    ASSERT_TRUE(dlg.isItemEnabled(ui::IDOK));
    ASSERT_TRUE(ui::testing::clickControl(&dlg, ui::IDOK));
    EXPECT_EQ(dlg.endCode(), ui::IDOK);
    ASSERT_EQ(calls.size(), 1u);
    // Four hours are 240 minutes, which puts the next warning 60 minutes before the deadline.
    EXPECT_EQ(calls[0], std::make_pair(deadline, kNow + 240 * kMinute));
}

TEST_F(MdkWarnTest, UnderAnHourLeftTheNextWarningIsTheDeadline)
{
    CMDKWarnDlg dlg;
    // With 30 minutes left even the one-hour offer would fall after the deadline. The list is
    // hidden, OK works at once, and the deadline itself is sent as the time of the next warning.
    const std::uint64_t deadline = kNow + 30 * kMinute;
    setUp(dlg, deadline);
    ASSERT_TRUE(dlg.Create());
    EXPECT_FALSE(dlg.isItemShown(CMDKWarnDlg::Choice));
    EXPECT_FALSE(dlg.isItemShown(CMDKWarnDlg::WarnLabel));
    EXPECT_TRUE(dlg.isItemEnabled(ui::IDOK));
    ASSERT_TRUE(ui::testing::clickControl(&dlg, ui::IDOK));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(deadline, deadline));

    // Escape leaves without a word to the service.
    CMDKWarnDlg other;
    setUp(other, deadline);
    ASSERT_TRUE(other.Create());
    QTest::keyClick(&other, Qt::Key_Escape);
    EXPECT_EQ(other.endCode(), ui::IDCANCEL);
    // Both dialogs record into the same list, so it still holds just the call of the first one.
    EXPECT_EQ(calls.size(), 1u);
}

TEST(MdkTextsTest, TheServersTextsKeepTheirEscapesAsCharacters)
{
    // The built-in texts have to be checked before the registry value is written, as that value
    // takes their place.
    EXPECT_EQ(CommsTimeoutText(), esString(8));
    EXPECT_EQ(CommsTimeoutWarningText(), esString(7));
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
    // The stored text holds real backslashes: \n, \" and \t are turned into a line break, a quote
    // and a tab on reading, while the unknown \x stays as it is.
    ASSERT_EQ(key.writeString(u"DeploymentCustomCommsTimeoutMsg", u"Locked.\\nCall \\\"IT\\\"\\tnow \\x"),
              win::ERROR_SUCCESS);
    EXPECT_EQ(CommsTimeoutText(), QStringLiteral("Locked.\nCall \"IT\"\tnow \\x"));
    CMDKDoneDlg done;
    // The dialog has to show the same converted text that the function returns.
    ASSERT_TRUE(done.Create());
    EXPECT_EQ(done.itemText(CMDKDoneDlg::Text), QStringLiteral("Locked.\nCall \"IT\"\tnow \\x"));
    EXPECT_EQ(done.windowTitle(), esString(kAppTitle));
}

} // namespace
} // namespace zxp::enterprise::dialogs
