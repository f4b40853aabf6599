// The detector's windows offscreen: the message family driven as a user would, ended from outside,
// and the main window listing drives of a scripted source through the real worker.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QThread>
#include <QTreeWidget>

#include <atomic>
#include <future>
#include <thread>

#include "media/drive-detector/core/DetectorSettings.h"
#include "media/drive-detector/core/DetectorTexts.h"
#include "media/drive-detector/core/MediaPolicy.h"
#include "media/drive-detector/core/tests/DriveFakes.h"
#include "media/drive-detector/windows/MainWindow.h"
#include "testing/TestEnvironment.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/QtText.h"

namespace zxp::rdd {
namespace {

using ui::hostOf;
using ui::testing::clickControl;
using ui::testing::cutTexts;
using ui::testing::whenModal;

// Just the letter and label, with the defaults for the rest: enough for the message tests, which
// take an entry and need no table.
DriveEntry drive(char letter, std::u16string label)
{
    DriveEntry e;
    e.letter = letter;
    e.label = std::move(label);
    return e;
}

TEST(DriveMessages, TickingTheBoxDisablesYesAndMarksTheAnswer)
{
    const MessageParams p = messageParams(Message::DriveConnected, drive('E', u"TRAVEL"));
    MessageDialog d(p, nullptr);
    whenModal([](QWidget* box) {
        auto* dialog = dynamic_cast<MessageDialog*>(box);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->isItemShown(ctl::Check));
        EXPECT_EQ(dialog->defaultId(), static_cast<int>(btn::No));
        EXPECT_TRUE(cutTexts(box).isEmpty()) << cutTexts(box).join(u'\n').toStdString();
        EXPECT_TRUE(clickControl(box, ctl::Check));
        EXPECT_FALSE(dialog->isItemEnabled(btn::Yes));
        // clickControl gives false for a disabled control, so the refusal itself is checked and
        // the dialog is still open for the click on No.
        EXPECT_FALSE(clickControl(box, btn::Yes));
        EXPECT_TRUE(clickControl(box, btn::No));
    });
    // One number carries two facts: the button pressed, with kDontShowAgain added because the box
    // was ticked.
    EXPECT_EQ(d.DoModal(), static_cast<int>(btn::No + kDontShowAgain));
}

TEST(DriveMessages, ALabelWithMarkupIsShownAsTyped)
{
    // The label holds a tag, an ampersand and a format directive, three things that a rich-text
    // label, a mnemonic or a formatting call would swallow or change.
    const MessageParams p = messageParams(Message::Blocked, drive('F', u"<b>x</b>&%s"));
    MessageDialog d(p, nullptr);
    d.Create(false);
    EXPECT_TRUE(d.itemText(ctl::Heading).contains(QStringLiteral("F: (<b>x</b>&%s)")))
        << d.itemText(ctl::Heading).toStdString();
    auto* heading = qobject_cast<QLabel*>(d.item(ctl::Heading));
    ASSERT_NE(heading, nullptr);
    // QLabel's default, AutoText, would take the tags in the label for rich text, so the format
    // has to be set explicitly.
    EXPECT_EQ(heading->textFormat(), Qt::PlainText);
}

TEST(DriveMessages, TheUnreadableDrivesLinkOpensTheHelpPage)
{
    const MessageParams p = messageParams(Message::UnableToRead, drive('F', u"B"));
    ASSERT_TRUE(p.linkAddress.starts_with(u"https://")) << ui::qs(p.linkAddress).toStdString();
    MessageDialog d(p, nullptr);
    std::vector<std::u16string> opened;
    d.openLink = [&](const std::u16string& address) { opened.push_back(address); };
    d.Create(false);
    ASSERT_TRUE(d.isItemShown(ctl::Link));
    EXPECT_EQ(d.itemText(ctl::Link), ui::qs(detectorText(206)));
    d.OnCommand(ctl::Link, ui::Notification::Clicked);
    EXPECT_EQ(opened, std::vector<std::u16string>{p.linkAddress});
}

TEST(DriveMessages, PauseResumeShowsDecryptOnlyWhenAsked)
{
    for (const bool decrypting : {false, true}) {
        const MessageParams p =
            messageParams(decrypting ? Message::DecryptionPaused : Message::EncryptionPaused, drive('F', u"B"));
        PauseResumeDialog d(p, nullptr);
        // A paused encryption offers Decrypt beside Resume; a paused decryption hides it.
        whenModal([decrypting](QWidget* box) {
            EXPECT_EQ(hostOf(box)->isItemShown(ctl::Decrypt), !decrypting);
            EXPECT_TRUE(clickControl(box, ctl::Resume));
        });
        EXPECT_EQ(d.DoModal(), ctl::Resume);
    }
}

TEST(DriveMessages, AMessageOfALeavingDriveEndsWithCancelAndAHiddenOwnerLeavesItAlone)
{
    OpenDialogs open;
    QWidget hiddenOwner;
    MessageHost host{&hiddenOwner, &open, {}};
    // No answer of a dialog is expected to be -5, so it marks that the worker has not finished.
    // Atomic, because the worker writes it while this thread reads it.
    std::atomic<int> result{-5};
    whenModal([&](QWidget* box) {
        EXPECT_EQ(box->parentWidget(), nullptr) << "a hidden main window gets a message of its own on the taskbar";
        EXPECT_TRUE(open.isOpen('E'));
        // Ends the dialog from outside, as when the drive is pulled; the worker then gets Cancel
        // although no button was clicked.
        open.close('E');
    });
    // From the worker's side: the message is carried to the window's thread and waited for.
    std::thread worker(
        [&] { result = showDriveMessage(host, messageParams(Message::RemoveFullDisk, drive('E', u"S")), 'E'); });
    // This thread has to keep handling events: the dialog runs here while the worker waits for it,
    // and joining first would leave the two waiting for each other.
    while (result == -5)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_EQ(result.load(), static_cast<int>(btn::Cancel));
    EXPECT_FALSE(open.isOpen('E'));
}

TEST(DriveMessages, AMessageThatCannotBeShownSaysSoAndGivesMinusOne)
{
    ui::ScriptedPrompts prompts;
    prompts.answerWith([](const ui::Prompt&) {
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread()) << "never from the worker";
        return ui::PromptAnswer{ui::IDOK, {}};
    });
    OpenDialogs open;
    MessageHost host{nullptr, &open, {}};
    std::atomic<int> result{-5};
    // From the worker's side, as the drive messages come: the dialog cannot run (it is open already).
    std::thread worker([&] {
        result = runDriveDialog(host, 'E', [](QWidget* owner) {
            auto d = std::make_unique<MessageDialog>(messageParams(Message::Blocked, drive('E', u"S")), owner);
            // Creating the dialog inside the factory leaves it already open when runDriveDialog
            // tries to run it, which forces the failure path.
            d->Create(false);
            return d;
        });
    });
    while (result == -5)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_EQ(result.load(), -1);
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, QStringLiteral("Display Message Failed!"));
    EXPECT_EQ(prompts.shown()[0].caption, ui::qs(detectorText(wintext::WindowTitle)));
    EXPECT_FALSE(open.isOpen('E'));
}

TEST(DriveMessages, ChoiceOfEncryptionTypeFollowsThePolicy)
{
    // Each flag changes one of the two texts: NoFullDiskDecrypt the full-disk one,
    // NoPortableReader the file one.
    EncryptionTypeDialog d(drive('E', u"T"), policy::NoFullDiskDecrypt | policy::NoPortableReader, nullptr);
    whenModal([](QWidget* box) {
        auto* host = hostOf(box);
        EXPECT_EQ(host->itemText(ctl::FullDiskText), ui::qs(detectorText(wintext::FullDiskNoDecrypt)));
        EXPECT_EQ(host->itemText(ctl::FileText), ui::qs(detectorText(wintext::FileWithoutReader)));
        EXPECT_TRUE(cutTexts(box).isEmpty()) << cutTexts(box).join(u'\n').toStdString();
        EXPECT_TRUE(clickControl(box, ctl::File));
    });
    EXPECT_EQ(d.DoModal(), ctl::File);
}

// Runs the real DriveEvents worker against a scripted source and a MainWindow wired to it. The
// member order matters: destruction runs in reverse, so the window goes before the events it
// refers to, and the events before the table and source. Tests that report an arrival set the
// source first and call settle() before looking at the window.
class MainWindowTest : public ::testing::Test
{
protected:
    zxp::testing::ScopedTestEnvironment env;
    ScriptedDriveSource source;
    FakeSeams fake;
    DriveTable table;
    std::unique_ptr<DriveEvents> events;
    std::unique_ptr<MainWindow> window;
    // Read through a lambda when the window asks, so a test can change it after the window exists.
    bool hideIsExit = false;
    int finished = -1;
    std::vector<std::string> opened;
    std::atomic<int> removals{0};

    void SetUp() override
    {
        DriveEventSeams s;
        s.drive = fake.seams;
        s.readPolicy = [](bool) {};
        s.policyWord = [] { return 0u; };
        s.now = [] { return std::uint64_t{0}; };
        events = std::make_unique<DriveEvents>(table, source, std::move(s), DriveEventCalls{});
        // Counts instead of decrypting, so a test can see that the command reached the worker.
        events->setHandler(WorkType::RemoveEncryption, [this](const WorkItem&) { ++removals; });
        MainWindowCalls c;
        c.hideIsExit = [this] { return hideIsExit; };
        c.policyWord = [] { return 0u; };
        c.finished = [this](int code) { finished = code; };
        c.balloons.show = [](const QString&, const QString&) {};
        c.balloons.hide = [] {};
        c.balloons.rootOf = [](char) { return std::optional<std::filesystem::path>("/media/T"); };
        c.balloons.open = [this](const std::filesystem::path& p) { opened.push_back(p.string()); };
        window = std::make_unique<MainWindow>(*events, std::move(c));
        // Wired as the program wires it.
        ASSERT_EQ(events->start(
                      [this] {
                          // The worker calls these from its own thread. Giving the window as
                          // context makes Qt queue the lambda to the window's thread, where
                          // widgets may be touched; the window must therefore exist before start.
                          QMetaObject::invokeMethod(window.get(),
                                                    [this] { window->postMessage(RDD_MSG_WORKER_ENDED); });
                      },
                      [this](bool pending) {
                          QMetaObject::invokeMethod(window.get(), [this, pending] { window->setWorkPending(pending); });
                      }),
                  0u);
        window->Create(false);
    }

    void settle()
    {
        for (int i = 0; i < 200; ++i) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            // At least seven rounds run before an idle worker ends the loop, which gives work just
            // queued time to start. The limit of 200 rounds keeps a stuck worker from hanging the
            // loop.
            if (events->worker().busyCount() == 0 && i > 5)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Delivers what the worker posted to the window just before it became idle.
        QApplication::processEvents();
    }

    QStringList rows()
    {
        QStringList out;
        // Column 0 holds the drive and column 3 its state, as in "E: Not Encrypted".
        for (int i = 0; i < window->list()->topLevelItemCount(); ++i)
            out << window->list()->topLevelItem(i)->text(0) + u' ' + window->list()->topLevelItem(i)->text(3);
        return out;
    }
};

TEST_F(MainWindowTest, ListsArrivalsInLetterOrderAndDropsRemovals)
{
    // G comes first on purpose: the list below must be in letter order, not in order of arrival.
    source.set('G', stick(5));
    events->arrival('G', EventKind::Volume);
    source.set('E', stick(3));
    events->arrival('E', EventKind::Volume);
    settle();
    EXPECT_EQ(rows(), (QStringList{"E: Not Encrypted", "G: Not Encrypted"}));

    window->selectDrive('G');
    EXPECT_EQ(window->itemText(mainid::Drive), QStringLiteral("G:"));
    EXPECT_TRUE(window->isItemEnabled(mainid::MainButton));
    EXPECT_TRUE(cutTexts(window.get()).isEmpty()) << cutTexts(window.get()).join(u'\n').toStdString();

    source.remove('G');
    events->removal('G', EventKind::Volume);
    settle();
    EXPECT_EQ(rows(), (QStringList{"E: Not Encrypted"}));
    // Compares the panel with whatever letter is selected now, so the test does not fix which
    // drive the window moves to.
    EXPECT_EQ(window->itemText(mainid::Drive), QString(QChar(window->selectedDrive())) + u':')
        << "the panel follows the selection that is left";
}

TEST_F(MainWindowTest, MainButtonQueuesTheDrivesCommand)
{
    source.set('E', stick(3));
    events->arrival('E', EventKind::Volume);
    settle();
    // Written straight into the table without an event, so the window has to be told to read it
    // again by the refresh message below.
    table.update('E', [](DriveEntry& e) {
        e.state = state::Encrypted;
        e.kind = DriveKind::FileMode;
    });
    window->selectDrive('E');
    window->postMessage(RDD_MSG_REFRESH_DETAILS);
    settle();
    EXPECT_EQ(window->itemText(mainid::MainButton), ui::qs(detectorText(265)));
    EXPECT_TRUE(clickControl(window.get(), mainid::MainButton));
    settle();
    EXPECT_EQ(removals.load(), 1);
    EXPECT_TRUE(table.snapshot('E').requestedByUser);
}

TEST_F(MainWindowTest, AFullDiskDriveSaysReadablyThatThePortableReaderCannotOpenIt)
{
    source.set('E', stick(3));
    events->arrival('E', EventKind::Volume);
    settle();
    table.update('E', [](DriveEntry& e) {
        e.state = state::Encrypted;
        e.kind = DriveKind::FullDiskEncrypted;
    });
    window->selectDrive('E');
    window->postMessage(RDD_MSG_REFRESH_DETAILS);
    settle();
    EXPECT_EQ(window->itemText(mainid::RoamText), ui::qs(detectorText(278)));
    // The text stays enabled so that it is not greyed, while the group and icon around it are
    // disabled.
    EXPECT_TRUE(window->isItemEnabled(mainid::RoamText));
    EXPECT_FALSE(window->isItemEnabled(mainid::RoamGroup));
    EXPECT_FALSE(window->isItemEnabled(mainid::RoamIcon));
}

TEST_F(MainWindowTest, CloseHidesOrExitsByTheSetting)
{
    window->showStarted(true);
    EXPECT_EQ(window->itemText(mainid::Close), QStringLiteral("Close"));
    EXPECT_TRUE(clickControl(window.get(), mainid::Close));
    EXPECT_FALSE(window->windowVisible());
    window->sendMessage(RDD_MSG_SHOW);
    EXPECT_TRUE(window->windowVisible()) << "a second start brings the window back";
    EXPECT_EQ(finished, -1);

    hideIsExit = true;
    window->showStarted(true);
    EXPECT_EQ(window->itemText(mainid::Close), QStringLiteral("Exit"));
    EXPECT_TRUE(clickControl(window.get(), mainid::Close));
    // Waits up to about ten seconds, 2000 rounds of 5 milliseconds, and stops as soon as finished
    // is set. Events must be handled here, since the worker's end reaches the window as a posted
    // message.
    for (int i = 0; i < 2000 && finished == -1; ++i) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(finished, 0) << "the program ends once the worker drained its queue";
}

TEST_F(MainWindowTest, ExitWaitsForPendingWorkAndThenEndsTheProgramWhateverCloseDoes)
{
    std::promise<void> release;
    // A shared_future can be copied into the lambda and leaves the lambda copyable, as a
    // std::function requires; a plain future would not.
    std::shared_future<void> released = release.get_future().share();
    events->setHandler(WorkType::RemoveEncryption, [released](const WorkItem&) { released.wait(); });
    source.set('E', stick(3));
    events->arrival('E', EventKind::Volume);
    settle();
    QAction* exit = window->exitAction();
    ASSERT_NE(exit, nullptr);
    EXPECT_TRUE(exit->isEnabled());

    ASSERT_EQ(events->queue('E', WorkType::RemoveEncryption), 0u);
    // settle() would wait here for a worker that cannot become idle, so this loop ends when the
    // action is disabled.
    for (int i = 0; i < 200 && exit->isEnabled(); ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_FALSE(exit->isEnabled()) << "work is pending";
    release.set_value();
    settle();
    EXPECT_TRUE(exit->isEnabled());

    window->OnCommand(mainid::TellShell, ui::Notification::Clicked); // nothing to tell here
    ASSERT_FALSE(hideIsExit) << "Close only hides";
    exit->trigger();
    for (int i = 0; i < 2000 && finished == -1; ++i) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(finished, 0);
}

// "Reset Message Defaults" in the window's menu forgets every remembered answer in the user's
// settings and says so in the information message.
TEST_F(MainWindowTest, ResetMessageDefaultsForgetsEveryAnswerAndSaysSo)
{
    MainWindowCalls c;
    c.resetAskSettings = [] { return ResetAskSettings(); };
    // A second pair of events and window, apart from the fixture's, because the fixture's window
    // is built without resetAskSettings. These events are not started.
    DriveEvents quiet(table, source, DriveEventSeams{}, DriveEventCalls{});
    MainWindow w(quiet, std::move(c));
    w.Create(false);
    ASSERT_EQ(SetAskSetting(u"DriveConnected", 0, u"TRAVEL"), win::ERROR_SUCCESS);
    ASSERT_EQ(SetAskSetting(u"UnreadableDrive", 0, u""), win::ERROR_SUCCESS);
    // 0 is the remembered answer here; 1 is what reading gives when nothing is remembered, as the
    // checks at the end show.
    ASSERT_EQ(GetAskSetting(u"DriveConnected", u"TRAVEL"), 0u);
    QAction* reset = nullptr;
    for (QAction* action : w.findChildren<QAction*>())
        if (action->text() == ui::qs(detectorText(346)))
            reset = action;
    ASSERT_NE(reset, nullptr) << "no Reset Message Defaults entry";
    QString heading, body;
    // Starts as true, so the test also fails if the message does not appear.
    bool askedWhileRemembered = true;
    whenModal([&](QWidget* box) {
        askedWhileRemembered = GetAskSetting(u"DriveConnected", u"TRAVEL") == 0;
        auto* dialog = dynamic_cast<MessageDialog*>(box);
        ASSERT_NE(dialog, nullptr);
        heading = dialog->itemText(ctl::Heading);
        body = dialog->itemText(ctl::Body);
        EXPECT_TRUE(clickControl(box, btn::Ok));
    });
    // Returns after the message has been answered, so the references captured by the lambda are
    // still valid while it runs.
    reset->trigger();
    EXPECT_FALSE(askedWhileRemembered) << "the message came before the answers were forgotten";
    EXPECT_EQ(heading, ui::qs(detectorText(140)));
    EXPECT_EQ(body, ui::qs(detectorText(141)));
    EXPECT_EQ(GetAskSetting(u"DriveConnected", u"TRAVEL"), 1u);
    EXPECT_EQ(GetAskSetting(u"UnreadableDrive", u""), 1u);
}

TEST_F(MainWindowTest, SessionEndLocksDrivesOpenedWithAPassword)
{
    std::vector<char> locked;
    MainWindowCalls c;
    c.lockRoamDrive = [&](char letter) {
        locked.push_back(letter);
        return 0u;
    };
    DriveEvents quiet(table, source, DriveEventSeams{}, DriveEventCalls{});
    MainWindow w(quiet, std::move(c));
    // E is present and was opened with a password, F was not opened with one, and G is no longer
    // present, so F and G miss one condition each.
    for (const char letter : {'E', 'F', 'G'})
        table.update(letter, [letter](DriveEntry& e) {
            e.present = letter != 'G';
            e.unlockedByPassword = letter != 'F';
        });
    w.sessionEnding();
    EXPECT_EQ(locked, std::vector<char>{'E'}) << "only a present drive that was opened with a password";
    // The flag is cleared once the lock call has answered 0, so the entry no longer claims to be
    // open.
    EXPECT_FALSE(table.snapshot('E').unlockedByPassword);
}

TEST_F(MainWindowTest, PausedNotificationOnceAndADriveNotificationOpensItsFolder)
{
    int shown = 0;
    BalloonCalls b;
    b.show = [&](const QString&, const QString&) { ++shown; };
    b.hide = [] {};
    b.countdown = [](int) {};
    // Reads the table at each call, so that a tick can notice a container mounted since the last
    // one.
    b.drive = [this](char letter) { return table.snapshot(letter); };
    b.rootOf = [](char) { return std::optional<std::filesystem::path>("/media/T"); };
    b.open = [this](const std::filesystem::path& p) { opened.push_back(p.string()); };
    DetectorBalloons balloons(b);
    balloons.paused();
    balloons.paused();
    EXPECT_EQ(shown, 1);
    balloons.timedOut();
    balloons.driveAvailable(drive('E', u"T"));
    EXPECT_EQ(balloons.drive(), 'E');
    balloons.clicked();
    EXPECT_EQ(opened, std::vector<std::string>{"/media/T"});
    EXPECT_EQ(balloons.state(), DetectorBalloons::State::None);

    // A container drive: its folder once the container is mounted, within the countdown.
    table.update('K', [](DriveEntry& e) { e.kind = DriveKind::Container; });
    balloons.driveAvailable(table.snapshot('K'));
    balloons.clicked();
    // The container is not mounted yet, so the click starts the wait instead of opening a folder.
    EXPECT_EQ(balloons.countdownLeft(), kContainerWaitTicks);
    balloons.countdownTick();
    table.update('K', [](DriveEntry& e) {
        e.containerMounted = true;
        e.containerMountPoint = u"/run/vd/K";
    });
    // The first tick found nothing mounted; this one does, and opens the container's mount point
    // rather than what rootOf gives.
    balloons.countdownTick();
    EXPECT_EQ(opened.back(), "/run/vd/K");
    EXPECT_EQ(balloons.state(), DetectorBalloons::State::None);
}

} // namespace
} // namespace zxp::rdd
