// The updater's windows offscreen: the download's texts, the postponement choices and the offer's
// notes as plain text.
#include "platform/sys/Worker.h"
#include "testing/Capabilities.h"
#include "ui/DialogTesting.h"
#include "ui/session/tests/FakeLogind.h"
#include "updater/dialogs/QtUpdaterUi.h"
#include "updater/dialogs/UpdaterDialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace zxp::updater {
namespace {

TEST(UpdaterDialogsTest, DownloadTexts)
{
    struct Case
    {
        DownloadProgress p;
        const char* percent;
        const char* status;
    };
    // With no total known, the percent text is empty and the status gives the bare byte count, so
    // 500 received bytes read as 500 and are not scaled to a unit.
    DownloadProgress noLength;
    noLength.received = 500;
    // 3 * 1024 * 1024 bytes come out as "3.00 MB", so a megabyte here is 1024 * 1024 bytes. Until
    // estimateReady is set, neither a rate nor a remaining time is shown.
    DownloadProgress early;
    early.received = 3 * 1024 * 1024;
    early.total = 10 * 1024 * 1024;
    early.percent = 30;
    // The rate arrives in KB and is divided by 1024 for display: 2048 gives 2.00. Seconds are the
    // rest beside the minutes, not the whole time: 1 and 30 stand for 90 seconds.
    DownloadProgress estimated = early;
    estimated.estimateReady = true;
    estimated.rateKBps = 2048;
    estimated.seconds = 30;
    estimated.minutes = 1;
    // Once received equals total both texts are empty, although this record still carries percent
    // = 30 from the copy. The finished state wins over the stored percentage.
    DownloadProgress done = early;
    done.received = done.total;
    const Case cases[] = {
        {noLength, "", "(\n500 bytes of ?]"},
        {early, "30%", "\n(Downloaded 3.00 MB)"},
        {estimated, "30%", "1 minute and 30 seconds remaining.\n(Downloaded 3.00 MB at 2.00 Mb/Sec)"},
        {done, "", ""},
    };
    for (const Case& c : cases) {
        std::string percent, status;
        DownloadProgressTexts(c.p, percent, status);
        EXPECT_EQ(percent, c.percent);
        EXPECT_EQ(status, c.status);
    }
}

TEST(UpdaterDialogsTest, InstallNowOffersWhatTheMaximumAllows)
{
    // The first number packs two parts, 4 in its high half and 2 in its low half. With 0 and 17
    // behind it the headline reads v4.2.0.17.
    const UpdaterVersion v{0x00040002, 0, 17};
    {
        InstallNowDialog d(v, {10}, true);
        ASSERT_TRUE(d.Create(false));
        EXPECT_EQ(d.count(InstallNowDialog::Minutes), 1);
        EXPECT_EQ(d.curSel(InstallNowDialog::Minutes), 0);
        EXPECT_EQ(d.itemText(InstallNowDialog::Headline), "Zentrox+ v4.2.0.17 Update is ready for installation.");
        int kind = 0;
        std::uint32_t minutes = 0;
        // The callback keeps what the dialog passes on, so the checks below cover both the kind of
        // answer and the minutes taken from the selected entry.
        d.choice = [&](int k, std::uint32_t m) {
            kind = k;
            minutes = m;
        };
        d.OnCommand(InstallNowDialog::Postpone, ui::Notification::Clicked);
        EXPECT_EQ(kind, 1);
        EXPECT_EQ(minutes, 10u);
    }
    {
        // Minutes turn into whole hours in the list: 60 becomes "1 hour" and 240 becomes "4
        // hours". The entries keep the order of the vector, so index 2 is the last and longest.
        InstallNowDialog d(v, {10, 60, 240}, true);
        ASSERT_TRUE(d.Create(false));
        EXPECT_EQ(d.count(InstallNowDialog::Minutes), 3);
        EXPECT_EQ(d.curSel(InstallNowDialog::Minutes), 2); // the longest allowed
        EXPECT_EQ(d.entryText(InstallNowDialog::Minutes, 1), "1 hour");
        EXPECT_EQ(d.entryText(InstallNowDialog::Minutes, 2), "4 hours");
    }
    {
        // Reached: Install Now is the only way out.
        InstallNowDialog d(v, {}, false);
        ASSERT_TRUE(d.Create(true));
        EXPECT_FALSE(d.isItemShown(InstallNowDialog::Postpone));
        EXPECT_FALSE(d.isItemShown(InstallNowDialog::Minutes));
        EXPECT_FALSE(d.isItemShown(InstallNowDialog::Skip));
        EXPECT_TRUE(d.isItemShown(ui::IDOK));
        d.DestroyWindow();
    }
}

TEST(UpdaterDialogsTest, OfferShowsNotesAsPlainText)
{
    // The notes hold a tag and an ampersand on purpose: read as rich text they would lose the
    // tags, and as a label the ampersand. They must come back character for character.
    OfferDialog d({0x00040002, 0, 17}, {0x00040001, 3, 0}, "<b>bold</b> & more");
    ASSERT_TRUE(d.Create(false));
    EXPECT_EQ(d.itemText(OfferDialog::Notes), "<b>bold</b> & more");
    // A trailing zero part is dropped while an inner one stays: the installed {4.1, 3, 0} reads
    // v4.1.3, and the offered {4.2, 0, 17} reads v4.2.0.17.
    EXPECT_EQ(d.itemText(OfferDialog::OfferText),
              "Zentrox+ v4.2.0.17 is now available - you have v4.1.3. \n\nWould you like to download it now?");
    int kind = 0;
    d.choice = [&](int k) { kind = k; };
    d.OnCommand(OfferDialog::SkipVersion, ui::Notification::Clicked);
    EXPECT_EQ(kind, 1);
}

// What the user does to the windows, and what reaches the program from outside, is noted in the
// updater's log: hiding the checking or download window, cancelling a download (not a cancel the
// user takes back), a second copy's show request and the end of the session.
TEST(UpdaterDialogsTest, TheUsersHideAndCancelAndTheSessionsRequestsAreLogged)
{
    // Declared before the log, so that it is destroyed after it: the writer below holds a
    // reference to this vector.
    std::vector<std::string> lines;
    UpdaterLog log;
    log.setWriter([&lines](const std::string& line) { lines.push_back(line); });
    log.enable(true);
    {
        CheckingDialog d;
        d.log = &log;
        ASSERT_TRUE(d.Create(true));
        ASSERT_TRUE(ui::testing::clickControl(&d, CheckingDialog::Hide));
        EXPECT_FALSE(d.isVisible());
        // Comparing the whole vector also shows that creating the window noted nothing; the click
        // alone wrote a line.
        EXPECT_EQ(lines, std::vector<std::string>{"!!!! - User Hid Checking for Updates Dialog"});
        d.DestroyWindow();
    }
    struct Case
    {
        const char* label;
        bool hide; // Hide; otherwise Cancel, answered with `confirm`
        bool confirm;
        const char* line; // null: nothing noted
        bool cancelled;
    };
    // Hiding notes a line and leaves the download running. Of the two cancel cases only the
    // confirmed one notes a line and sets the cancel flag; the one taken back must leave no trace.
    const Case cases[] = {
        {"hidden", true, false, "!!!! - User Hid Download Progress Dialog", false},
        {"cancel taken back", false, false, nullptr, false},
        {"cancelled", false, true, "!!!! - User Cancelled Download", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        lines.clear();
        // The dialog keeps a reference to this control, not a copy, so it is declared first and
        // outlives the dialog.
        DownloadControl control;
        DownloadDialog d({0x00040002, 0, 17}, control);
        d.log = &log;
        // Takes the place of the question to the user. The check inside runs at the moment of
        // asking, which is the one time the pause flag must be 1; after the click it is 0 again
        // whatever the answer was.
        d.confirmCancel = [&c, &control] {
            EXPECT_EQ(control.pause.load(), 1u) << "the download waits for the answer";
            return c.confirm;
        };
        ASSERT_TRUE(d.Create(true));
        // The two ids come from different enums, so both are cast to int to give the conditional
        // one type.
        ASSERT_TRUE(ui::testing::clickControl(&d, c.hide ? int(DownloadDialog::Hide) : int(ui::IDCANCEL)));
        EXPECT_EQ(lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
        EXPECT_EQ(control.cancel != 0, c.cancelled);
        EXPECT_EQ(control.pause.load(), 0u);
        // The window stays up in one case only, the cancel taken back; hiding and a confirmed
        // cancel both make it disappear.
        EXPECT_EQ(d.isVisible(), !c.hide && !c.cancelled);
        d.DestroyWindow();
    }
    {
        SCOPED_TRACE("the notification side");
        lines.clear();
        // No stage is running here, so the show request yields its two general lines and names no
        // dialog.
        QtUpdaterUi windows(log);
        windows.showRequest();
        windows.endSession();
        char pid[16];
        // The log gives the process id as eight upper-case hex digits: 4660 would be written
        // 00001234.
        std::snprintf(pid, sizeof pid, "%08X", static_cast<unsigned>(::getpid()));
        EXPECT_EQ(lines, (std::vector<std::string>{"Notification Window - Got External Show Request",
                                                   "Notification Window - UpdateStatus( Show )",
                                                   std::string("Notification Window - Got EndSession (") + pid + ")",
                                                   "Notification Window - UpdateStatus( Quit )"}));
    }
}

// A second copy's show request while a stage's dialog is up names that dialog and the wait the
// machine goes back to; between stages it names none.
TEST(UpdaterDialogsTest, AShowRequestNamesTheDialogOfTheStage)
{
    std::vector<std::string> lines;
    UpdaterLog log;
    log.setWriter([&lines](const std::string& line) { lines.push_back(line); });
    log.enable(true);
    const UpdaterVersion offered{0x00040002, 0, 17};
    const UpdaterVersion installed{0x00040001, 0, 0};
    std::atomic<bool> release{false};
    // Keeps a stage's work busy until the test lets go, looking every 10 ms. The download also
    // passes its cancel flag, so that a cancelled download ends without the release; the check has
    // none and passes null.
    const auto waitForRelease = [&release](const std::atomic<std::uint32_t>* cancel) {
        while (!release && (cancel == nullptr || *cancel == 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    // `dialog` is the name in the WAKE line and `wait` the one in the WAIT line. They agree for
    // the first two stages and differ for the download and the install question, which is why both
    // are listed. The check and the download end through `release`; the offer and the question
    // have no work to release and nobody clicks them, so they depend on quit().
    const struct
    {
        const char* dialog;
        const char* wait;
        std::function<void(QtUpdaterUi&)> stage;
    } cases[] = {
        {"Checking for update Dialog", "Checking for update Dialog",
         [&](QtUpdaterUi& w) { (void)w.check(true, [&] { return waitForRelease(nullptr), true; }); }},
        {"Offer Update Dialog", "Offer Update Dialog",
         [&](QtUpdaterUi& w) { (void)w.offer(offered, installed, "notes"); }},
        {"Downloading Dialog", "Downloading",
         [&](QtUpdaterUi& w) {
             (void)w.download(offered, true, [&](const auto&, DownloadControl& control) {
                 return waitForRelease(&control.cancel), 0u;
             });
         }},
        {"Install Now? Dialog", "Install Now?",
         [&](QtUpdaterUi& w) {
             (void)w.installNow(offered, {10, 60}, true);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialog);
        QtUpdaterUi windows(log);
        release = false;
        std::atomic<bool> done{false};
        // A stage call blocks until it has its answer, so it runs on a thread of its own while
        // this one, which owns the QApplication, keeps the events going. It captures locals by
        // reference and has to be joined before they go.
        std::thread machine([&] { c.stage(windows), done = true; });
        QElapsedTimer clock;
        clock.start();
        while (windows.current() == nullptr && clock.elapsed() < 30000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_NE(windows.current(), nullptr);
        // Drops what the stage noted while it opened, leaving only the lines of the request.
        lines.clear();
        windows.showRequest();
        EXPECT_EQ(lines, (std::vector<std::string>{"Notification Window - Got External Show Request",
                                                   "Notification Window - UpdateStatus( Show )",
                                                   std::string("WAKE - Notification Window - Show (") + c.dialog + ")",
                                                   std::string("WAIT - ") + c.wait}));
        // The flag is set before quit(), so that work still polling it can return while the stage
        // is being ended.
        release = true;
        windows.quit();
        // Events go on running until the stage has returned. Going straight to join() would block
        // the thread that the windows live on while the stage may still need it.
        while (!done && clock.elapsed() < 30000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        machine.join();
        lines.clear();
        windows.showRequest();
        EXPECT_EQ(lines.size(), 2u) << "a stage that ended is not named";
        // processEvents() called outside an event loop leaves widgets given to deleteLater()
        // alive. This deletes them now, before the next case makes its own windows.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// With no thread to be had the check and the download run beside nothing, on the window's thread,
// and each stage still ends with its answer.
TEST(UpdaterDialogsTest, WithoutAThreadTheCheckAndTheDownloadStillAnswer)
{
    UpdaterLog log;
    const UpdaterVersion offered{0x00040002, 0, 17};
    // Set up before the windows, so that both stages meet it. The test's own std::thread below
    // still starts; it plays the part of the machine that calls the stages.
    platform::FailWorkerStartForTesting noThreads;
    QtUpdaterUi windows(log);
    // A default id stands for no thread, so the comparisons at the end also prove that both
    // callbacks ran.
    std::thread::id checkedOn, downloadedOn;
    // Both outcomes start as Failed, so the expected success can only have come from the stages
    // themselves.
    UpdaterUi::CheckOutcome checked = UpdaterUi::CheckOutcome::Failed;
    UpdaterUi::DownloadOutcome downloaded = UpdaterUi::DownloadOutcome::Failed;
    std::atomic<bool> done{false};
    std::thread machine([&] {
        checked = windows.check(true, [&] {
            checkedOn = std::this_thread::get_id();
            return true;
        });
        downloaded = windows.download(offered, true, [&](const auto&, DownloadControl&) {
            downloadedOn = std::this_thread::get_id();
            return 0u;
        });
        done = true;
    });
    QElapsedTimer clock;
    clock.start();
    while (!done && clock.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    machine.join();
    EXPECT_EQ(checked, UpdaterUi::CheckOutcome::Succeeded);
    EXPECT_EQ(downloaded, UpdaterUi::DownloadOutcome::Done);
    // The stages are called from `machine`, yet their work has to turn up on this thread, the one
    // running the events.
    EXPECT_EQ(checkedOn, std::this_thread::get_id());
    EXPECT_EQ(downloadedOn, std::this_thread::get_id());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The installation runs under logind's block on shutdown, and lets go of it when it is done.
TEST(UpdaterDialogsTest, TheInstallationHoldsOffShutdownWhileItRuns)
{
    ui::testing::FakeLogind logind;
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ASSERT_TRUE(logind.start());
    std::vector<std::string> lines;
    UpdaterLog log;
    log.setWriter([&lines](const std::string& line) { lines.push_back(line); });
    log.enable(true);
    QtUpdaterUi windows(log);
    std::atomic<bool> heldWhileWorking{false};
    std::atomic<bool> done{false};
    std::thread run([&] {
        // The state is sampled inside the work itself, the only time at which the block has to be
        // held; a check after the call would come too late.
        windows.installing({0x00040002, 0, 17}, [&] { heldWhileWorking = logind.anyHeld(); });
        done = true;
    });
    QElapsedTimer clock;
    clock.start();
    while (!done && clock.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    run.join();
    // One more round of events after the thread has ended, so that anything still queued for this
    // thread is done before the release is checked.
    QApplication::processEvents();
    EXPECT_TRUE(heldWhileWorking);
    EXPECT_TRUE(logind.allReleased()) << "the block outlived the installation";
    const auto inhibitors = logind.inhibitors();
    // Exactly one block is taken for one installation. Its mode matters: logind's "block" holds
    // until it is released, while "delay" would put the shutdown off only for a limited time.
    ASSERT_EQ(inhibitors.size(), 1u);
    EXPECT_EQ(inhibitors[0].what, QStringLiteral("shutdown"));
    EXPECT_EQ(inhibitors[0].mode, QStringLiteral("block"));
    // Searched for rather than compared as a whole, so other lines of the installation do not
    // matter here.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO - Shutdown blocked while installing"), lines.end());
}

} // namespace
} // namespace zxp::updater
