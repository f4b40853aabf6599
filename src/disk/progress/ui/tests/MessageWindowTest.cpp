/*
 * Drives the tray side of the progress indicator against a fake host. startProgressIndicator()
 * decides whether to run at all and hands back a MessageWindow; the tests then call its ticks and
 * notifications directly instead of waiting for timers. Between calls they change the fake's
 * disks, and they read the effects from what the fake recorded, such as balloons, messages,
 * resumes and finalizes, and from the shared PowerFields. Work that was posted shows only after
 * settle() has run.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "disk/progress/EpicTexts.h"
#include "disk/progress/ui/MessageWindow.h"
#include "disk/progress/ui/tests/FakeEpicHost.h"

namespace zxp::epic {
namespace {

using testing::FakeEpicHost;

// Runs several rounds because handling one event may post another. Deferred deletes are sent
// explicitly, since processEvents() leaves them alone, and objects given to deleteLater() would
// otherwise linger.
void settle()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// An indicator whose dialog the user has brought up from the icon.
std::unique_ptr<MessageWindow> startShown(FakeEpicHost& host, PowerFields& power)
{
    std::unique_ptr<MessageWindow> window;
    // Null means that the start-up ended early, so callers check the result before they use it.
    if (!startProgressIndicator(host, power, u"", window))
        return nullptr;
    settle();
    window->trayNotify(TrayEvent::DoubleClick);
    settle();
    return window;
}

class Tray : public ::testing::Test
{
protected:
    bool start(std::u16string_view commandLine = u"")
    {
        const bool running = startProgressIndicator(host, power, commandLine, window);
        settle();
        return running;
    }
    FakeEpicHost host;
    PowerFields power;
    // Declared last, so it is destroyed before the host and the power fields it was started with.
    std::unique_ptr<MessageWindow> window;
};

TEST_F(Tray, StartUpEndsEarlyForEachReason)
{
    const struct
    {
        const char* name;
        std::function<void(FakeEpicHost&)> set;
        // The first three reasons stop the start-up before any clean-up. The two that are found by
        // looking at the disks clean up once.
        int cleanups;
        std::u16string message;
    } cases[] = {
        {"restart pending", [](FakeEpicHost& h) { h.rebootPending = true; }, 0, u""},
        {"second instance", [](FakeEpicHost& h) { h.instanceFree = false; }, 0, u""},
        {"service not running", [](FakeEpicHost& h) { h.serviceWait = 11; }, 0,
         u"The Zentrox+ Service is not running."},
        {"no conversion",
         [](FakeEpicHost& h) {
             h.disks[0] = {0, 0, StateEncrypted, 0};
         },
         1, u""},
        {"only an untracked disk converts",
         [](FakeEpicHost& h) {
             // Differs from the common starting disk only in the last value, 3 instead of 0, and
             // that alone is enough to end the start-up.
             h.disks[0] = {1, 2, StateEncrypting, 3};
         },
         1, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEpicHost h;
        // On its own this disk would be followed, so each case fails to start only because of the
        // change that `set` makes next.
        h.disks[0] = {1, 2, StateEncrypting, 0};
        c.set(h);
        PowerFields p;
        std::unique_ptr<MessageWindow> w;
        EXPECT_FALSE(startProgressIndicator(h, p, u"", w));
        EXPECT_EQ(w, nullptr);
        EXPECT_EQ(h.cleanups, c.cleanups);
        // No box at all is compared as an empty message, so a box with text in one of the silent
        // cases fails here too.
        EXPECT_EQ(h.messages.empty() ? std::u16string() : h.messages[0], c.message);
    }
}

TEST_F(Tray, SecondInstanceAsksTheFirstToRestartAndSaysSoOnlyWhenVerbose)
{
    host.instanceFree = false;
    host.otherInstanceFound = false;
    EXPECT_FALSE(start(u""));
    EXPECT_TRUE(host.messages.empty());
    EXPECT_FALSE(start(u"/verbose"));
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0], u"Another instance of the app is running");
    // One request for each start, the silent one included, even though no other instance is found.
    // Only the box depends on the switch.
    EXPECT_EQ(host.restartRequests, 2);
}

// "/verbose" shows the drives the start-up sees, the mask and then each present drive; without it
// the start-up shows nothing.
TEST_F(Tray, VerboseShowsTheDrivesAtStartUp)
{
    host.disks[0] = {1, 4, StateEncrypting, 0};
    // Bit n stands for the n-th letter after A, so bits 2 and 4 give 4 + 16 = 0x14, and each
    // drive's line shows its own bit: 0x4 for C and 0x10 for E.
    host.drives = (1u << 2) | (1u << 4); // C: and E:
    host.driveTypes = {{u'C', 3}, {u'E', 2}};
    ASSERT_TRUE(start(u""));
    EXPECT_TRUE(host.messages.empty());
    window.reset();
    ASSERT_TRUE(start(u"/verbose"));
    EXPECT_EQ(host.messages,
              (std::vector<std::u16string>{u"GetLogicalDrives returnd 0x14", u"GetDriveType( C:\\ ) is 0x3, mask 0x4",
                                           u"GetDriveType( E:\\ ) is 0x2, mask 0x10"}));
    ASSERT_EQ(host.captions.size(), 3u);
    EXPECT_EQ(host.captions[0], u"Startup");
    EXPECT_EQ(host.captions[2], u"Startup");
}

TEST_F(Tray, StartUpTracksTheFirstConvertingDiskAndSetsTheResumeFields)
{
    host.order = {0, 2};
    host.disks[0] = {0, 0, StateEncrypted, 0};
    // A paused disk counts as one to follow, while the encrypted disk 0, though first in the
    // order, is passed over.
    host.disks[2] = {512, 2048, StatePaused, 0};
    host.delayMinutes = 2;
    host.managed = true;
    host.periodMinutes = 20;
    ASSERT_TRUE(start(u"/encrypt"));
    EXPECT_EQ(window->trackedDisk(), 2u);
    // The host gives the delay in minutes and the field holds seconds: 2 minutes become 120.
    EXPECT_EQ(power.resumeDelay, 120u);
    // 20 minutes are 1200 seconds and a quarter of that is 300, which is below the floor, so the
    // floor of 15 * 60 = 900 applies.
    EXPECT_EQ(power.enterprisePeriod, 900u) << "a quarter of the period, at least 15 minutes";
    // The host's clock counts in finer units than the power fields, which hold whole seconds;
    // hence the division.
    EXPECT_EQ(power.lastPowerEvent, testing::kStart / kFileTimeSecond);
    EXPECT_TRUE(host.trayPort.shown);
    EXPECT_EQ(host.trayPort.tip, u"Zentrox+ Disk Encryption Progress");
    ASSERT_FALSE(host.trayPort.balloons.empty());
    EXPECT_EQ(host.trayPort.balloons[0].title, u"") << "a paused disk has no started balloon";
    EXPECT_TRUE(window->pollTimer().isActive());
    ASSERT_NE(window->dialog(), nullptr);
    EXPECT_EQ(host.cleanups, 0);
}

TEST_F(Tray, AutomaticStartAndQuietKeepTheDialogHidden)
{
    host.disks[0] = {1, 4, StateEncrypting, 0};
    host.autoStarts = true;
    ASSERT_TRUE(start());
    EXPECT_TRUE(window->quiet());
    // A quiet start still creates the dialog and just leaves it hidden, so a null pointer here
    // would be an error.
    const CCryptProgressDlg* hidden = window->dialog();
    ASSERT_NE(hidden, nullptr);
    EXPECT_FALSE(hidden->isVisible());
    window->trayNotify(TrayEvent::DoubleClick);
    settle();
    // Read again after the double click, so the test does not rely on the window keeping the same
    // dialog object.
    const CCryptProgressDlg* shown = window->dialog();
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible()) << "the icon brings it up";
}

TEST_F(Tray, PollingFollowsTheDiskToItsEndAndRescans)
{
    host.order = {0, 1};
    host.disks[0] = {1, 4, StateEncrypting, 0};
    host.disks[1] = {0, 0, StateDecrypted, 0};
    ASSERT_TRUE(start(u"/quiet"));
    window->pollTick();
    // Position 1 of 4 gives the 25%. Each tick with a known position flips the icon, so it is 1
    // after this tick and 0 after the next.
    EXPECT_EQ(host.trayPort.tip, u"Encryption process 25% complete.");
    EXPECT_EQ(host.trayPort.icon, 1) << "the icon blinks while the position is known";
    host.disks[0] = {2, 4, StateEncrypting, 0};
    window->pollTick();
    EXPECT_EQ(host.trayPort.icon, 0);
    // Between two ticks the followed disk finishes and disk 1, which had nothing to follow at the
    // start, turns up paused. A single tick has to report the end of one and then look for the
    // other.
    host.disks[0] = {4, 4, StateEncrypted, 0};
    host.disks[1] = {0, 0, StatePaused, 0};
    host.trayPort.balloons.clear();
    window->pollTick();
    EXPECT_EQ(host.trayPort.tip, u"Encryption process 100% complete.");
    // The tip is already right when the tick returns. The balloon and the move to the next disk
    // are checked only once the queue has run.
    settle();
    // Exactly one balloon: the end of disk 0 is announced, but taking up the paused disk 1 adds
    // none.
    ASSERT_EQ(host.trayPort.balloons.size(), 1u);
    EXPECT_EQ(host.trayPort.balloons[0].title, u"Encrypt Operation Complete");
    EXPECT_EQ(window->trackedDisk(), 1u) << "the paused disk is followed next";
    EXPECT_TRUE(window->pollTimer().isActive());
}

TEST_F(Tray, DecryptionEndingWithoutADialogIsFinalisedByTheTray)
{
    host.disks[0] = {1, 4, StateDecrypting, 0};
    ASSERT_TRUE(start(u"/quiet"));
    // With the dialog gone nothing else is left to finalise the disk, so the tray has to do it
    // when it hears of the end.
    window->dialog()->end(ui::IDOK);
    settle();
    window->cryptComplete(StateDecrypted);
    EXPECT_EQ(host.finalizes, 1);
}

// The host answers a disk whose decryption has just ended as unprotected, a disk with nothing to
// follow: for the disk being followed that is still the end, shown and finalised; the dialog on
// screen sees it too.
TEST_F(Tray, TheEndOfADecryptionIsSeenWhenTheDiskBecomesUnprotected)
{
    host.disks[0] = {1, 4, StateDecrypting, 0};
    ASSERT_TRUE(start(u"/quiet"));
    // One tick while the decryption still runs, so that the next one sees the disk go from running
    // to ended.
    window->pollTick();
    host.disks[0] = {0, 0, StateDecrypted, 4};
    host.trayPort.balloons.clear();
    window->pollTick();
    settle();
    ASSERT_EQ(host.trayPort.balloons.size(), 1u);
    EXPECT_EQ(host.trayPort.balloons[0].title, u"Decrypt Operation Complete");
    EXPECT_EQ(host.finalizes, 1);

    // A disk that was never followed stays out of it.
    FakeEpicHost other;
    other.order = {0, 1};
    other.disks[0] = {1, 4, StateEncrypting, 0};
    other.disks[1] = {0, 0, StateDecrypted, 4};
    PowerFields p;
    const auto w = startShown(other, p);
    ASSERT_NE(w, nullptr);
    w->dialog()->restartProgress();
    settle();
    EXPECT_EQ(w->dialog()->model().view().rows.size(), 1u) << "the unprotected disk has no row";

    // The dialog on screen follows the decryption to its end and finalises it once.
    FakeEpicHost shown;
    shown.disks[0] = {1, 4, StateDecrypting, 0};
    PowerFields p2;
    const auto w2 = startShown(shown, p2);
    ASSERT_NE(w2, nullptr);
    w2->dialog()->restartProgress();
    settle();
    shown.disks[0] = {0, 0, StateDecrypted, 4};
    CCryptProgressDlg* following = w2->dialog();
    ASSERT_NE(following, nullptr);
    // Refreshes directly, without a timer. The disk is no longer one to follow, but its record has
    // to stay and take the final state, or the end would never be shown.
    following->refreshNow();
    const auto& records = following->model().records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].state, StateDecrypted);
    EXPECT_EQ(shown.finalizes, 1);
}

// A hidden dialog does not look at the disks, so it never sees the decryption end: the tray
// finalises it. A dialog on screen does that itself.
TEST_F(Tray, DecryptionEndingBehindAHiddenDialogIsFinalisedByTheTray)
{
    host.disks[0] = {1, 4, StateDecrypting, 0};
    ASSERT_TRUE(start(u"/quiet"));
    const CCryptProgressDlg* hidden = window->dialog();
    ASSERT_NE(hidden, nullptr);
    ASSERT_FALSE(hidden->isVisible());
    window->cryptComplete(StateDecrypted);
    EXPECT_EQ(host.finalizes, 1);

    FakeEpicHost shown;
    shown.disks[0] = {1, 4, StateDecrypting, 0};
    PowerFields p;
    const auto w = startShown(shown, p);
    ASSERT_NE(w, nullptr);
    const CCryptProgressDlg* onScreen = w->dialog();
    ASSERT_NE(onScreen, nullptr);
    ASSERT_TRUE(onScreen->isVisible());
    // The same call as for the hidden dialog, with only the visibility different. If the tray
    // acted here as well, the disk would be finalised a second time by the dialog's refresh.
    w->cryptComplete(StateDecrypted);
    EXPECT_EQ(shown.finalizes, 0) << "the dialog's own refresh finalises";
}

TEST_F(Tray, MainsLostAndBackGiveTwoBalloonsAndAskToResume)
{
    host.disks[0] = {1, 4, StateEncrypting, 0};
    host.managed = true;
    ASSERT_TRUE(start());
    host.trayPort.balloons.clear();
    window->powerStatusChanged(false);
    window->powerStatusChanged(false); // no change, no second balloon
    ASSERT_EQ(host.trayPort.balloons.size(), 1u);
    EXPECT_EQ(host.trayPort.balloons[0].icon, Balloon::Icon::Warning);
    EXPECT_FALSE(power.onAc);
    window->powerStatusChanged(true);
    ASSERT_EQ(host.trayPort.balloons.size(), 2u);
    EXPECT_EQ(host.trayPort.balloons[1].icon, Balloon::Icon::Information);
    EXPECT_EQ(host.resumes, 1);
    // The return of mains resumes once by itself and starts this timer; the question belongs to
    // the timer's tick, which is called by hand below.
    EXPECT_TRUE(window->mainsTimer().isActive());
    EXPECT_EQ(host.enterpriseRuns, 2);

    // The dialog went away meanwhile: the question comes with the new one.
    window->dialog()->end(ui::IDCANCEL);
    settle();
    window->mainsTick();
    settle();
    ASSERT_FALSE(host.messages.empty());
    EXPECT_EQ(host.messages.back(), u"Do you wish to restart the full disk operation?");
    // The fake answers Yes unless told otherwise, so the question adds a second resume to the one
    // that came with the mains.
    EXPECT_EQ(host.resumes, 2);
    EXPECT_FALSE(power.askToResume);
}

// The restart question after mains came back: No leaves the disks paused; a resume the service
// refuses says why, on battery in words of its own, otherwise with the service's code.
TEST(TrayResume, AFailedOrDeclinedResumeSaysWhyOrNothing)
{
    const std::u16string question = u"Do you wish to restart the full disk operation?";
    struct Case
    {
        const char* what;
        bool yes;
        std::uint32_t answer;
        std::u16string failure; // empty: no box after the question
    };
    const Case cases[] = {
        {"declined", false, 0, u""},
        {"resumed", true, 0, u""},
        {"on battery", true, 0xC0010015,
         u"This machine is reported as running on battery power and the full disk operation cannot start. Connect a "
         u"mains supply and try again."},
        {"refused", true, 0xC0010042, u"Error 0xC0010042 encountered when attempting to resume full disk operation"},
    };
    // The question on the dialog already shown, and the one that comes with a new dialog: a managed
    // machine's client hears of a resume that took place, and on a new dialog of every attempt.
    for (const Case& c : cases)
        for (const bool newDialog : {false, true}) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(newDialog ? "a new dialog" : "the dialog shown");
            FakeEpicHost host;
            PowerFields power;
            host.disks[0] = {1, 4, StateEncrypting, 0};
            host.managed = true;
            std::unique_ptr<MessageWindow> window = startShown(host, power);
            ASSERT_NE(window, nullptr);
            window->powerStatusChanged(false);
            window->powerStatusChanged(true);
            if (newDialog) {
                window->dialog()->end(ui::IDCANCEL);
                settle();
            }
            // Set by hand so that every combination reaches the tick with the question still to be
            // asked, whatever the steps before have left.
            power.askToResume = true;
            // Emptied so that index 0 below is the question and index 1 the failure box, if there
            // is one.
            host.messages.clear();
            host.captions.clear();
            host.icons.clear();
            host.answerYes = c.yes;
            host.resumeAnswer = c.answer;
            // The return of mains above has already resumed and run the client, so only the
            // differences from here on belong to the question.
            const int resumes = host.resumes, runs = host.enterpriseRuns;
            window->mainsTick();
            settle();
            ASSERT_FALSE(host.messages.empty());
            EXPECT_EQ(host.messages[0], question);
            EXPECT_EQ(host.icons[0], MessageIcon::Question);
            EXPECT_EQ(host.resumes - resumes, c.yes ? 1 : 0);
            // For "refused" this gives one run with a new dialog and none with the dialog shown,
            // "resumed" gives one in both, and "declined" none in either.
            const bool told = c.yes && (newDialog || c.answer == 0);
            EXPECT_EQ(host.enterpriseRuns - runs, told ? 1 : 0);
            EXPECT_FALSE(power.askToResume) << "asked once";
            if (c.failure.empty()) {
                EXPECT_EQ(host.messages.size(), 1u);
            } else {
                ASSERT_EQ(host.messages.size(), 2u);
                EXPECT_EQ(host.messages[1], c.failure);
                EXPECT_EQ(host.captions[1], u"Resume Full Disk");
                EXPECT_EQ(host.icons[1], MessageIcon::Error);
            }
        }
}

TEST_F(Tray, TheIconIsRetriedUntilATrayShowsIt)
{
    host.disks[0] = {1, 4, StateEncrypting, 0};
    host.trayPort.available = false;
    // A missing tray does not stop the start-up. The window keeps a retry timer going, and the
    // first tick that finds a tray shows the icon and stops the timer.
    ASSERT_TRUE(start());
    EXPECT_TRUE(window->iconRetryTimer().isActive());
    host.trayPort.available = true;
    window->iconRetryTick();
    EXPECT_TRUE(host.trayPort.shown);
    EXPECT_FALSE(window->iconRetryTimer().isActive());
}

TEST_F(Tray, ClosingTheFinishedDialogRemovesTheIconAndQuits)
{
    host.disks[0] = {1, 4, StateEncrypting, 0};
    ASSERT_TRUE(start());
    bool quit = false;
    window->onQuit = [&quit] { quit = true; };
    host.disks[0] = {0, 0, StateEncrypted, 0};
    CCryptProgressDlg* finished = window->dialog();
    ASSERT_NE(finished, nullptr);
    // The dialog has to see the finished disk first: while it counts as running, OK only minimises
    // it and the program stays.
    finished->refreshNow();
    EXPECT_FALSE(finished->running());
    // Now OK ends the dialog, and the window answers by taking the icon away and calling onQuit,
    // which is checked after the queue has run.
    finished->OnCommand(ui::IDOK, ui::Notification::Clicked);
    settle();
    EXPECT_TRUE(quit);
    EXPECT_FALSE(host.trayPort.shown);
}

} // namespace
} // namespace zxp::epic
