/*
 * Runs the progress dialog on its own, without the tray window, over a fake host. open() creates
 * it and fires the first scan; after that, refreshes, button clicks and the suspend calls move it
 * on, while the tests change the fake's disks and read back rows, texts and counters. Each test
 * ends the dialog itself.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QTreeWidget>

#include "disk/progress/ui/ProgressDialog.h"
#include "disk/progress/ui/tests/FakeEpicHost.h"
#include "ui/DialogTesting.h"

namespace zxp::epic {
namespace {

using testing::FakeEpicHost;

void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

class Dialog : public ::testing::Test
{
protected:
    // These tests skip startProgressIndicator(), which otherwise sets this field to the start
    // time.
    Dialog() { power.lastPowerEvent = testing::kStart / kFileTimeSecond; }
    void open()
    {
        ASSERT_TRUE(dialog.Create());
        settle();
        // Fired by hand, so that no test has to wait for the timer's interval.
        ASSERT_TRUE(dialog.fireTimer(CCryptProgressDlg::kFirstScanTimer));
        settle();
    }
    QTreeWidget* list() { return qobject_cast<QTreeWidget*>(ui::findControl(&dialog, CCryptProgressDlg::kDiskList)); }
    QString text(int id) { return dialog.itemText(id); }

    FakeEpicHost host;
    PowerFields power;
    // Declared after the host and the power fields because it is constructed from them, and so it
    // is also destroyed first.
    CCryptProgressDlg dialog{host, power, false};
};

TEST_F(Dialog, EachRowShowsItsOwnDiskAndTheListKeepsOneSelected)
{
    host.order = {0, 2};
    host.disks[0] = {0, 0, StateEncrypted, 0};
    // 2048 units make one MB, so this is 30MB of 120MB, or 25%.
    host.disks[2] = {2048 * 30, 2048 * 120, StateEncrypting, 0};
    open();
    QTreeWidget* l = list();
    ASSERT_EQ(l->topLevelItemCount(), 2);
    EXPECT_EQ(l->topLevelItem(0)->text(0), "Disk 0");
    EXPECT_EQ(l->topLevelItem(0)->text(1), "Encrypted");
    EXPECT_EQ(l->topLevelItem(1)->text(0), "Disk 2");
    EXPECT_EQ(l->topLevelItem(1)->text(1), "Encrypted 30MB of 120MB. 25% complete.");
    // The selection starts on the disk that is converting, not on the first row, and the status
    // and the bar show that disk.
    EXPECT_TRUE(l->topLevelItem(1)->isSelected());
    EXPECT_EQ(text(CCryptProgressDlg::kStatus), "Encrypted 30MB of 120MB. 25% complete.");
    EXPECT_EQ(dialog.progressPos(CCryptProgressDlg::kProgress), 25);
    EXPECT_EQ(text(ui::IDOK), "Minimize");

    l->topLevelItem(1)->setSelected(false); // the user deselects the only selected row
    settle();
    EXPECT_TRUE(l->topLevelItem(1)->isSelected());
    l->setCurrentItem(l->topLevelItem(0));
    settle();
    dialog.refreshNow();
    EXPECT_EQ(text(CCryptProgressDlg::kDescription), "This disk is idle");
    dialog.end(ui::IDCANCEL);
}

TEST_F(Dialog, EscapeAndTheCloseBoxLeaveItOpenAndMinimiseWhileRunning)
{
    host.disks[0] = {1, 4, StateEncrypting, 0};
    open();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &escape);
    dialog.close();
    settle();
    EXPECT_TRUE(dialog.isVisible());
    bool minimised = false;
    dialog.onMinimised = [&] { minimised = true; };
    EXPECT_TRUE(ui::testing::clickControl(&dialog, ui::IDOK));
    EXPECT_TRUE(minimised);
    // -1 means that the dialog has not ended: OK only reported the minimising.
    EXPECT_EQ(dialog.endCode(), -1) << "a running conversion keeps the program";
    dialog.end(ui::IDCANCEL);
}

TEST_F(Dialog, PausedDiskIsResumedByTheButton)
{
    // The total is 0 here, so the status has to come from the pause and not from a percentage.
    host.disks[0] = {1, 0, StatePausedWithReason, 0};
    open();
    EXPECT_EQ(text(CCryptProgressDlg::kStatus), "Paused at the users request");
    EXPECT_TRUE(dialog.isItemEnabled(CCryptProgressDlg::kResume));
    EXPECT_TRUE(ui::testing::clickControl(&dialog, CCryptProgressDlg::kResume));
    EXPECT_EQ(host.resumes, 1);
    // The button goes off with the click itself, before a refresh has seen the disk running, so
    // the same pause is not resumed twice.
    EXPECT_FALSE(dialog.isItemEnabled(CCryptProgressDlg::kResume));
    // 5 and 10 units are both less than one MB and show as 0MB, while the percentage is taken from
    // the units themselves: 5 of 10 is 50%.
    host.disks[0] = {5, 10, StateEncrypting, 0};
    dialog.refreshNow();
    EXPECT_EQ(text(CCryptProgressDlg::kStatus), "Encrypted 0MB of 0MB. 50% complete.");
    EXPECT_FALSE(dialog.isItemEnabled(CCryptProgressDlg::kResume)) << "nothing to resume while converting";
    dialog.end(ui::IDCANCEL);
}

TEST_F(Dialog, SuspendStopsTheRefreshAndWakingStartsANewDelay)
{
    host.disks[0] = {1, 4, StateEncrypting, 0};
    open();
    EXPECT_TRUE(dialog.hasTimer(CCryptProgressDlg::kRefreshTimer));
    host.advance(50);
    dialog.suspend();
    EXPECT_FALSE(dialog.hasTimer(CCryptProgressDlg::kRefreshTimer));
    EXPECT_TRUE(power.suspending);
    host.advance(3600);
    dialog.resumeFromSuspend();
    EXPECT_TRUE(dialog.hasTimer(CCryptProgressDlg::kRefreshTimer));
    EXPECT_FALSE(power.suspending);
    EXPECT_TRUE(power.delayWindowActive);
    // The new delay counts from the waking, so the time includes the hour asleep and not just the
    // 50 seconds before the suspend.
    EXPECT_EQ(power.lastPowerEvent, host.now / kFileTimeSecond);
    dialog.end(ui::IDCANCEL);
}

} // namespace
} // namespace zxp::epic
