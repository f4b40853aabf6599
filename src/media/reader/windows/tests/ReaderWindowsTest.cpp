/*
 * Drives the reader's windows through real widgets, with fakes in place of the store, the WebDAV
 * client, the main window's callbacks and the tray host. A modal run blocks, so the steps for it
 * are queued beforehand with whenModal or a single-shot timer, and window timers are fired by hand
 * instead of waited for. The drive watch, the language table and the forced fade answer are shared
 * by the whole process, so a test that changes one puts it back before it ends; otherwise later
 * tests would start from its state.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "media/reader/app/ReaderStartup.h"
#include "media/reader/controls/StaticFader.h"
#include "media/reader/windows/AboutDialog.h"
#include "media/reader/windows/ClientWarnings.h"
#include "media/reader/windows/DriveWatch.h"
#include "media/reader/windows/MainWindow.h"
#include "media/reader/windows/MessageDialog.h"
#include "media/reader/windows/NotificationPopup.h"
#include "media/reader/windows/PasswordDialog.h"
#include "media/reader/windows/ReaderTexts.h"
#include "media/reader/windows/TransferPopup.h"
#include "platform/sys/Worker.h"
#include "testing/Capabilities.h"
#include "ui/DialogTesting.h"
#include "ui/tray/tests/FakeTrayHost.h"

namespace zxp::roam {

using ui::findControl;
using ui::IDCANCEL;
using ui::IDOK;
namespace {

using ui::testing::clickControl;
using ui::testing::whenModal;

// Checks the pure functions that turn message flags into button texts, alignment and a log line,
// without opening a window.
TEST(ReaderMessages, FlagsChooseButtonsAndAlignment)
{
    struct Case
    {
        std::uint32_t flags;
        MessageButtons buttons;
    };
    // The numbers are text ids: 151 and 152 are Yes and No, 156 and 155 are Restart and Later. The
    // last row passes a bare bit and expects the third member set with no texts of its own.
    const Case cases[] = {
        {msg::kError, {0, 0, false}},
        {msg::kPlain, {0, 0, false}},
        {msg::kQuestion, {151, 152, true}},
        {msg::kRestart, {156, 155, true}},
        {msg::kRestartReminder, {156, 155, true}},
        {0x2000, {0, 0, true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ButtonsFor(c.flags), c.buttons) << std::hex << c.flags;
    // Single bits combined with | each add their part of the alignment; the next check shows that
    // 0x0080 alone moves the text right and leaves it at the top.
    EXPECT_EQ(TitleAlignment(0x0004 | 0x0010 | 0x0100), Qt::AlignHCenter | Qt::AlignVCenter);
    EXPECT_EQ(TextAlignment(0x0080), Qt::AlignRight | Qt::AlignTop);
    // Each newline becomes a colon with a space on both sides, so two in a row leave two spaces
    // between the colons and the log entry stays on one line.
    EXPECT_EQ(MessageLogLine(QStringLiteral("a\n\nb")), QStringLiteral("a :  : b"));
}

// Runs three message boxes: a question, an error and a restart prompt whose translated button text
// is too long for the template's width.
TEST(ReaderMessages, YesIsOkAndRestartGrowsToTheLeft)
{
    whenModal([](QWidget* box) {
        EXPECT_TRUE(findControl(box, IDCANCEL)->isVisible());
        EXPECT_EQ(static_cast<QPushButton*>(findControl(box, IDOK))->text(), QStringLiteral("Yes"));
        clickControl(box, IDOK);
    });
    EXPECT_EQ(ShowMessage(QStringLiteral("Continue?"), msg::kQuestion), IDOK);

    // An error has nothing to decide, so Cancel is hidden and OK is the only answer.
    whenModal([](QWidget* box) {
        EXPECT_FALSE(findControl(box, IDCANCEL)->isVisible());
        clickControl(box, IDOK);
    });
    EXPECT_EQ(ShowMessage(QStringLiteral("Failed"), msg::kError), IDOK);

    // A language file with a long word for "Restart".
    const auto folder = std::filesystem::temp_directory_path() / ("zxproam_lang_" + std::to_string(::getpid()));
    // The process id in the folder's name keeps test runs at the same time from sharing a language
    // file.
    std::filesystem::create_directories(folder / "zxplang");
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before LoadReaderLanguage reads it.
    std::ofstream(folder / "zxplang" / "ZXPRoam.1031") << "156=Jetzt neu starten und weitermachen\n";
    LoadReaderLanguage(folder, 1031);
    // The positions are copied out while the box is open, so they can be compared after the run
    // has ended.
    int okRight = 0, okWidth = 0, cancelRight = 0, okLeft = 0;
    whenModal([&](QWidget* box) {
        auto* ok = findControl(box, IDOK);
        auto* cancel = findControl(box, IDCANCEL);
        okRight = ok->geometry().right();
        okLeft = ok->x();
        okWidth = ok->width();
        cancelRight = cancel->geometry().right();
        // The button must be at least as wide as its text, whatever font the platform picks.
        EXPECT_GE(ok->width(), QFontMetrics(ok->font()).horizontalAdvance(static_cast<QPushButton*>(ok)->text()));
        clickControl(box, IDCANCEL);
    });
    MessageDialog restart;
    EXPECT_EQ(restart.Run({}, QStringLiteral("Restart now?"), msg::kRestart | msg::kBrandCaption), IDCANCEL);
    // The folder has no file for 1033, so this load drops the German table and the built-in texts
    // return for the tests that follow.
    LoadReaderLanguage(folder, 1033);
    std::filesystem::remove_all(folder);
    // The template gives the button 50 dialog units, so a width above 100 pixels shows that it has
    // grown for the long text.
    EXPECT_GT(okWidth, 100);
    // The right edge stays where the template put it; Cancel keeps clear of OK.
    EXPECT_EQ(okRight, restart.mapDialogRect({190, 96, 50, 14}).right());
    // OK grows to the left, towards Cancel, so Cancel has to move as well or the two would
    // overlap.
    EXPECT_LT(cancelRight, okLeft);
    EXPECT_EQ(ReaderString(999), QStringLiteral("String 999 not found"));
}

// A store that counts like a drive with a limit, or without one.
struct FakeCheck
{
    // A limit of 0 means the drive does not count; left matters only when there is a limit.
    std::uint8_t limit = 0;
    std::uint8_t left = 0;
    bool readOnly = false;
    // Two of the five letters are outside ASCII, so the password matches only if the dialog hands
    // over UTF-8.
    std::string right = "Grüße";
    std::vector<std::string> tried;

    // The returned functions point back at this object, so the store has to outlive the dialog;
    // the tests declare it first for that reason.
    PasswordChecks checks()
    {
        return {[this] {
                    return AttemptCounters{true, limit, left};
                },
                [this](std::string_view password, bool& ro) {
                    // Each attempt is recorded before it is judged, so the tests can count the
                    // wrong ones too.
                    tried.emplace_back(password);
                    // Reported on each attempt, even with the right password, which is what lets a
                    // test combine a correct password with a read-only drive.
                    ro = readOnly;
                    if (password == right)
                        return true;
                    // Stops at 0, since the unsigned 8-bit counter would wrap to 255, and leaves a
                    // drive without a limit alone.
                    if (limit > 0 && left > 0)
                        --left;
                    return false;
                },
                {}};
    }
};

// Replaces the contents of the password edit, so text left from an earlier step never becomes part
// of the next attempt.
void type(QWidget* box, const QString& text)
{
    auto* edit = static_cast<QLineEdit*>(findControl(box, 1000));
    edit->clear();
    // Typed where the test keyboard has the keys; others arrive as an input method would put them.
    bool ascii = true;
    // One character from 0x80 up, such as the u umlaut at 0xFC, sends the whole text through
    // insert(), which still raises textChanged and so updates the OK button.
    for (const QChar ch : text)
        ascii = ascii && ch.unicode() < 0x80;
    if (ascii)
        QTest::keyClicks(edit, text);
    else
        edit->insert(text);
}

// Covers the plain success: OK is enabled only with text in the edit, the store sees the password
// once, and nothing of it stays in the edit.
TEST(ReaderPasswordDialog, RightPasswordOpensAndTheEditIsEmptied)
{
    FakeCheck store;
    PasswordDialog dialog(store.checks());
    whenModal([&](QWidget* box) {
        EXPECT_FALSE(findControl(box, IDOK)->isEnabled());
        type(box, QStringLiteral("Grüße"));
        EXPECT_TRUE(findControl(box, IDOK)->isEnabled());
        clickControl(box, IDOK);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    // Exactly one entry proves that a single click leads to a single check; a second one would
    // cost an attempt on a drive that counts.
    EXPECT_EQ(store.tried, std::vector<std::string>{"Grüße"});
    // The edit is read after the modal run, so this checks what remains once the dialog has ended.
    EXPECT_TRUE(static_cast<QLineEdit*>(dialog.item(1000))->text().isEmpty());
}

// Without a limit the dialog itself counts to three. Each miss shakes the window, and only the
// third arms the closing timer.
TEST(ReaderPasswordDialog, ThirdMissWithoutLimitShakesThenClosesTwoSecondsLater)
{
    FakeCheck store;
    PasswordDialog dialog(store.checks());
    int startX = 0;
    whenModal([&](QWidget* box) {
        // The shake moves the window relative to its position, so the start is kept for
        // comparison.
        startX = box->x();
        for (int miss = 1; miss <= 3; ++miss) {
            type(box, QStringLiteral("wrong"));
            clickControl(box, IDOK);
            EXPECT_TRUE(dialog.hasTimer(kShakeTimer));
            EXPECT_EQ(dialog.Status()->Text(),
                      miss < 3 ? QStringLiteral("Incorrect password") : QStringLiteral("Too many incorrect passwords"));
            // The first step moves the window 10 pixels to the left, the dialog's starting offset.
            dialog.fireTimer(kShakeTimer);
            EXPECT_EQ(box->x(), startX - 10);
            // Nine more steps make ten in total. By then the window must be back at its start with
            // the timer stopped; otherwise it would drift with each miss.
            for (int step = 2; step <= 10; ++step)
                dialog.fireTimer(kShakeTimer);
            EXPECT_EQ(box->x(), startX);
            EXPECT_FALSE(dialog.hasTimer(kShakeTimer));
        }
        // Only the interval is checked, and the timer is then fired by hand, so the test does not
        // take the two seconds.
        EXPECT_EQ(dialog.timerInterval(kCloseTimer), 2000);
        // While the window waits to close itself, Cancel is disabled too.
        EXPECT_FALSE(findControl(box, IDCANCEL)->isEnabled());
        dialog.fireTimer(kCloseTimer);
    });
    // Too many misses end the dialog with the same result as Cancel, so the caller needs no third
    // outcome.
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(store.tried.size(), 3u);
}

// Starts with two of five attempts left and uses both up, following the status line from the count
// to the last warning to the disabled text.
TEST(ReaderPasswordDialog, LimitedDriveCountsDownToOnlyCancel)
{
    FakeCheck store;
    store.limit = 5;
    store.left = 2;
    PasswordDialog dialog(store.checks());
    whenModal([&](QWidget* box) {
        // Lets the queued start-up steps run first, so the status line already holds the count
        // when it is read.
        QApplication::processEvents();
        EXPECT_EQ(dialog.Status()->Text(), QStringLiteral("You have 2 password attempts"));
        type(box, QStringLiteral("wrong"));
        clickControl(box, IDOK);
        // The miss took the store from 2 to 1, and the last attempt has a text of its own instead
        // of the one with a number.
        EXPECT_TRUE(dialog.Status()->Text().startsWith(QStringLiteral("You only have 1 password attempt")));
        for (int step = 1; step <= 10; ++step)
            dialog.fireTimer(kShakeTimer);
        // Typing fades the warning away.
        type(box, QStringLiteral("x"));
        EXPECT_FALSE(dialog.StatusShown());
        // The helper clears the edit first, so the attempt is "wrong again" without the x typed
        // before. It takes the count from 1 to 0.
        type(box, QStringLiteral("wrong again"));
        clickControl(box, IDOK);
        EXPECT_TRUE(dialog.Status()->Text().startsWith(QStringLiteral("Zentrox+ Roam has been disabled")));
        for (int step = 1; step <= 10; ++step)
            dialog.fireTimer(kShakeTimer);
        // Checked after the ten shake steps, when the edit must be gone and OK disabled, so no
        // further password can be entered.
        EXPECT_FALSE(findControl(box, 1000)->isVisible());
        EXPECT_FALSE(findControl(box, IDOK)->isEnabled());
        EXPECT_TRUE(clickControl(box, IDCANCEL));
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
}

// The store accepts the password but reports that it could not write its counters. The dialog must
// not treat that as opened: it shows the read-only text, and Cancel ends it.
TEST(ReaderPasswordDialog, ReadOnlyDriveLeavesOnlyCancel)
{
    FakeCheck store;
    store.limit = 5;
    store.left = 5;
    store.readOnly = true;
    PasswordDialog dialog(store.checks());
    whenModal([&](QWidget* box) {
        type(box, QStringLiteral("Grüße"));
        clickControl(box, IDOK);
        EXPECT_TRUE(dialog.Status()->Text().startsWith(QStringLiteral("Zentrox+ Roam cannot unlock the drive.")));
        clickControl(box, IDCANCEL);
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
}

// Report raises driveGone, on which the themed dialog queues its own Cancel, so the modal run ends
// without a click.
TEST(ReaderPasswordDialog, PullingTheDriveCancels)
{
    FakeCheck store;
    PasswordDialog dialog(store.checks());
    whenModal([&](QWidget*) { DriveWatch::Instance().Report(); });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    // Resets the shared watch. A dialog that opens while Gone() is true cancels itself, which
    // would end the dialogs of later tests.
    DriveWatch::Instance().Watch({});
}

// Covers the shortening of long paths in a notification, the command sent by a click, and the
// slide in and out.
TEST(ReaderNotification, PathsShortenAndCommandsReachTheMainWindow)
{
    const QFontMetrics metrics(QApplication::font());
    // The folder name of 200 letters cannot fit into 150 pixels in any usual font, so the path has
    // to be shortened.
    const QString path = QStringLiteral("/zxpenc/") + QString(200, QLatin1Char('d')) + QStringLiteral("/report.pdf");
    const QString text = NotificationText(path + QStringLiteral("&\n\nis larger than the limit&ignored"), metrics, 150);
    // The ampersands split the text: the part before the first is the path, the next is kept in
    // full, and what follows the second is dropped.
    EXPECT_TRUE(text.endsWith(QStringLiteral("\n\nis larger than the limit")));
    EXPECT_TRUE(text.contains(QChar(0x2026)));
    // Only the first line, the path, has to keep to the width; the message below it is not
    // measured.
    EXPECT_LE(metrics.horizontalAdvance(text.section(QLatin1Char('\n'), 0, 0)), 150);
    // Without an ampersand there is no path to shorten, so the text comes back whole even for a
    // width of 10 pixels.
    EXPECT_EQ(NotificationText(QStringLiteral("plain"), metrics, 10), QStringLiteral("plain"));

    std::vector<std::uint32_t> commands;
    NotificationPopup popup([&](std::uint32_t command) { commands.push_back(command); });
    popup.ShowNotification(QStringLiteral("Zentrox+ Roam"), QStringLiteral("a&b"), 32774);
    EXPECT_TRUE(popup.isVisible());
    EXPECT_EQ(popup.timerInterval(kNotificationTimer), kNotificationMs);
    QTest::mouseClick(&popup, Qt::LeftButton);
    // The click hands over the command given to ShowNotification and hides the popup.
    EXPECT_EQ(commands, std::vector<std::uint32_t>{32774});
    EXPECT_FALSE(popup.isVisible());
    popup.ShowNotification(QStringLiteral("Zentrox+ Roam"), QStringLiteral("failed"), 1);
    QTest::mouseClick(&popup, Qt::LeftButton);
    // Command 1 is not passed on: the list still holds just the earlier entry after the second
    // click.
    EXPECT_EQ(commands.size(), 1u);
    popup.ShowNotification(QStringLiteral("T"), QStringLiteral("x"), 0);
    // Without a click the timer hides the popup; here there is no slide, so it is gone at once.
    popup.fireTimer(kNotificationTimer);
    EXPECT_FALSE(popup.isVisible());

    // Where windows can be animated, it slides up out of the bottom panel's side and back down.
    SetReaderFadeForTesting(true);
    popup.ShowNotification(QStringLiteral("T"), QStringLiteral("slides"), 0);
    ASSERT_NE(popup.Slide(), nullptr);
    // Setting the animation's time places the popup without waiting: at 0 it is one full height
    // below its place, at kSlideMs it has arrived.
    popup.Slide()->setCurrentTime(0);
    EXPECT_EQ(popup.pos(), popup.Place() + QPoint(0, popup.height()));
    popup.Slide()->setCurrentTime(kSlideMs);
    EXPECT_EQ(popup.pos(), popup.Place());
    popup.fireTimer(kNotificationTimer);
    // With animation the timer only starts the way back, so the popup stays visible until that
    // slide has reached its end.
    EXPECT_TRUE(popup.isVisible());
    popup.Slide()->setCurrentTime(kSlideMs);
    EXPECT_FALSE(popup.isVisible());
    // Once hidden, the popup is back at its proper place rather than left below it.
    EXPECT_EQ(popup.pos(), popup.Place());
    SetReaderFadeForTesting(std::nullopt);
}

// Covers the tooltip, the menu with and without logging, and the two ways a run can end: Exit in
// the menu and a drive that has been pulled.
TEST(ReaderMainWindow, MenuTipAndTheWaysOut)
{
    bool logOn = false;
    // The file manager opens on threads of their own, which may outlive this test's stack.
    auto opened = std::make_shared<std::atomic<int>>(0);
    MainWindowCalls calls;
    calls.space = [](std::uint64_t& total, std::uint64_t& free) {
        // 2 shifted by 30 bits is 2.00 GB and 1536 shifted by 20 bits is 1.50 GB, the figures
        // expected in the tooltip.
        total = 2ull << 30;
        free = 1536ull << 20;
        return true;
    };
    calls.location = [] { return QStringLiteral("dav://127.0.0.1:4000/zxpenc/"); };
    calls.openDriveWindow = [opened] { ++*opened; };
    // Read through a reference, so changing the local variable later changes what the next
    // BuildMenu sees.
    calls.logOn = [&] { return logOn; };
    MainWindow window(calls);
    EXPECT_EQ(window.ToolTip(),
              QStringLiteral("Zentrox+ Roam Encrypted Drive\n\nDrive Size   : 2.00 GB\n\nFree Space : 1.50 GB"));
    auto texts = [](QMenu* menu) {
        QStringList list;
        for (auto* action : menu->actions())
            list << (action->isSeparator() ? QStringLiteral("-") : action->text());
        return list;
    };
    EXPECT_EQ(texts(window.BuildMenu(false)),
              (QStringList{"About Zentrox+ Roam", "-", "Show Encrypted Drive", "-", "Exit && Secure Drive"}));
    logOn = true;
    QMenu* menu = window.BuildMenu(false);
    // Index 4 was Exit before; with logging on, the new entry takes that position, after the
    // second separator.
    EXPECT_EQ(texts(menu)[4], QStringLiteral("Logging..."));
    EXPECT_TRUE(menu->actions()[4]->isChecked());

    // Exit from the menu ends the run as secured; a second start's command shows the drive first.
    QTimer::singleShot(0, [&] {
        // Queued beforehand because Run does not return until the window ends; the last menu
        // action below is Exit, which ends it.
        window.OnCommand(kCommandShowDrive);
        EXPECT_EQ(window.Popup()->Text(),
                  QStringLiteral("Zentrox+ Roam Encrypted Drive\n\nDrive Size   : 2.00 GB\n\nFree Space : 1.50 GB"));
        window.BuildMenu(false)->actions().last()->trigger();
    });
    EXPECT_EQ(window.Run(false), kMainWindowSecured);

    // The second window is ended by the drive instead, and the result tells the caller which of
    // the two happened.
    MainWindow pulled(calls);
    QTimer::singleShot(0, [&] { DriveWatch::Instance().Report(); });
    EXPECT_EQ(pulled.Run(false), kMainWindowRemoved);
    DriveWatch::Instance().Watch({});
    // Each run opened the file manager once, "Show Encrypted Drive" once more.
    for (int wait = 0; wait < 200 && *opened < 3; ++wait)
        QTest::qWait(10);
    // One opening per run and one for the command make three. The loop above allows up to two
    // seconds, since the threads may still be starting.
    EXPECT_EQ(*opened, 3);
}

// With no thread to be had, "Show Encrypted Drive" still opens the file manager, in place.
TEST(ReaderMainWindow, TheDriveWindowOpensWithoutAThreadOfItsOwn)
{
    int opened = 0;
    MainWindowCalls calls;
    calls.location = [] { return QStringLiteral("dav://127.0.0.1:4000/zxpenc/"); };
    calls.openDriveWindow = [&opened] { ++opened; };
    MainWindow window(calls);
    // While this object lives, starting a worker fails, so the command has to open the drive
    // window on the calling thread. That is why a plain int can be read right after it with no
    // wait.
    platform::FailWorkerStartForTesting noThreads;
    window.OnCommand(kCommandShowDrive);
    EXPECT_EQ(opened, 1);
}

// While About or the size warning is open, asking for either again leaves the open one up, raised,
// and nothing else opens; it beeps, except for the size warning asked for while it is open.
TEST(ReaderMainWindow, ASecondChildWindowBeepsAndRaisesTheOpenOne)
{
    // Goes through the four pairs of first and second window, including asking for the same one
    // twice.
    for (const std::uint32_t first : {kCommandAbout, kCommandSizeWarning}) {
        for (const std::uint32_t second : {kCommandAbout, kCommandSizeWarning}) {
            SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
            int beeps = 0, opened = 0;
            MainWindow* window = nullptr;
            MainWindowCalls calls;
            // One function plays both child windows, so opened counts them together and must stay
            // at 1 if the second request is refused.
            const auto child = [&](QWidget* owner) {
                ++opened;
                QDialog dialog(owner);
                dialog.setModal(true);
                // Fires once exec is running. The second request is made from inside the first
                // window, and the accept is queued behind it so the dialog closes afterwards.
                QTimer::singleShot(50, [&] {
                    window->OnCommand(second);
                    QTimer::singleShot(0, &dialog, &QDialog::accept);
                });
                dialog.exec();
            };
            calls.about = child;
            calls.sizeWarning = child;
            calls.beep = [&] { ++beeps; };
            MainWindow main(calls);
            window = &main;
            main.OnCommand(first);
            EXPECT_EQ(opened, 1);
            // Size warning followed by size warning expects 0 beeps; the other three pairs expect
            // 1.
            EXPECT_EQ(beeps, first == kCommandSizeWarning && second == kCommandSizeWarning ? 0 : 1);
            // The window must forget the child once it has closed, or later requests would be
            // refused for good.
            EXPECT_FALSE(main.ChildOpen());
        }
    }
}

// Every click on the tray icon, left or right, opens the whole menu anew; one made while About is
// open (About chosen from that menu) brings About forward instead, without a beep or a menu.
TEST(ReaderMainWindow, TrayClicksOpenTheMenuOrBringTheOpenWindowForward)
{
    MainWindow* window = nullptr;
    int opened = 0, beeps = 0;
    // Both start with the opposite of the expected value, so the test also fails if the callback
    // never runs.
    bool menuOverAbout = true, aboutStillModal = false;
    MainWindowCalls calls;
    calls.about = [&](QWidget* owner) {
        ++opened;
        QDialog dialog(owner);
        dialog.setModal(true);
        // The dialog is the timer's context, so the callback cannot run after the dialog is gone.
        QTimer::singleShot(50, &dialog, [&] {
            window->TrayMenuClick(QPoint(20, 20));
            // Looked at right after the click: a menu opened over About would be the active popup
            // here.
            menuOverAbout = QApplication::activePopupWidget() != nullptr;
            aboutStillModal = QApplication::activeModalWidget() == &dialog;
            dialog.accept();
        });
        dialog.exec();
    };
    calls.beep = [&] { ++beeps; };
    MainWindow main(calls);
    window = &main;
    QMenu* menu = nullptr;
    // The second click comes while the first menu is still open and must again lead to a complete
    // menu.
    for (int click = 0; click < 2; ++click) {
        main.TrayMenuClick(QPoint(10, 10));
        QTest::qWait(20);
        menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr) << "click " << click;
        // Five counts the two separators: About, separator, Show, separator, Exit.
        EXPECT_EQ(menu->actions().size(), 5) << "click " << click;
    }
    QAction* about = menu->actions().first();
    menu->hide();
    about->trigger();
    // Waits up to two seconds, so the test also holds if the action opens About through the event
    // loop.
    for (int wait = 0; wait < 200 && opened == 0; ++wait)
        QTest::qWait(10);
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(menuOverAbout);
    EXPECT_TRUE(aboutStillModal);
    // This differs from asking for About again by command, which beeps: a click on the tray icon
    // only brings the open window forward.
    EXPECT_EQ(beeps, 0);
    EXPECT_FALSE(main.ChildOpen());
}

// A panel that reads the icon's menu over the bus is handed none (a menu it kept would be the one
// the next click replaced): it asks the reader instead, and every ask, between left clicks too,
// opens the whole menu anew.
TEST(ReaderMainWindow, TheTrayHostAsksForTheMenuEachTime)
{
    // The test runs its own bus, so it neither needs nor disturbs the desktop's session bus.
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ui::tray::testing::PrivateBus bus;
    ASSERT_TRUE(bus.start());
    // Host, panel and reader each get a connection of their own, as separate programs would have.
    // The watcher is started before the window runs, so the icon finds it there when it registers.
    ui::tray::testing::FakeTrayHost host(bus.connect(QStringLiteral("host")));
    ASSERT_TRUE(host.startWatcher());
    QDBusConnection panel = bus.connect(QStringLiteral("panel"));
    MainWindowCalls calls;
    calls.trayBus = [&] { return bus.connect(QStringLiteral("reader")); };
    MainWindow window(calls);
    QString menuPath;
    std::vector<int> entries; // per click, the entries of the menu that opened (0: none)
    QTimer::singleShot(0, &window, [&] {
        if (ui::tray::testing::FakeTrayHost::waitFor([&] { return window.TrayShown(); }, 15000)) {
            const QString service = host.registered().front();
            QDBusMessage get = QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"),
                                                              QStringLiteral("org.freedesktop.DBus.Properties"),
                                                              QStringLiteral("Get"));
            get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
            // Sent without blocking and then waited for with events running, because the reader
            // answers on this same thread; a blocking call would keep it from replying.
            QDBusPendingCall pending = panel.asyncCall(get, 10000);
            ui::tray::testing::FakeTrayHost::waitFor([&] { return pending.isFinished(); }, 15000);
            if (!pending.reply().arguments().isEmpty())
                menuPath = qvariant_cast<QDBusVariant>(pending.reply().arguments().at(0))
                               .variant()
                               .value<QDBusObjectPath>()
                               .path();
            // Left clicks (Activate) and requests for the menu (ContextMenu) alternate, so each
            // kind is also tried right after the other.
            for (const char* click : {"Activate", "ContextMenu", "Activate", "ContextMenu"}) {
                QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"),
                                                                   QStringLiteral("org.kde.StatusNotifierItem"),
                                                                   QString::fromLatin1(click));
                call << 10 << 10;
                panel.asyncCall(call, 10000);
                ui::tray::testing::FakeTrayHost::waitFor([] { return QApplication::activePopupWidget() != nullptr; },
                                                         10000);
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                // A click that opens nothing is recorded as 0, so the comparison at the end shows
                // which of the four failed.
                entries.push_back(menu != nullptr ? static_cast<int>(menu->actions().size()) : 0);
                if (menu != nullptr)
                    menu->hide();
            }
        }
        // Outside the condition, so the run ends even if the icon never appeared and the test
        // fails instead of hanging.
        window.End(kMainWindowSecured);
    });
    EXPECT_EQ(window.Run(true), kMainWindowSecured);
    // The path names no menu object, so a panel has nothing to fetch and keep and has to ask
    // through ContextMenu.
    EXPECT_EQ(menuPath, QStringLiteral("/NO_DBUSMENU"));
    EXPECT_EQ(entries, (std::vector<int>{5, 5, 5, 5}));
}

// Covers reading the mount table and noticing that a watched path is no longer in it.
TEST(ReaderDriveWatch, MountPointsAndAVanishedDrive)
{
    // The table writes a space as \040, octal for 32, so the name has to be decoded before it can
    // match a real path. The fifth field is the mount point, not the root before it.
    EXPECT_EQ(MountPointsIn("36 35 98:0 /mnt1 /mnt/my\\040stick rw - ext3 /dev/root rw\n"
                            "37 35 8:1 / /media/ann/STICK rw - vfat /dev/sdb1 rw\n"),
              (std::vector<std::string>{"/mnt/my stick", "/media/ann/STICK"}));
    const auto table = std::filesystem::temp_directory_path() / ("zxproam_mounts_" + std::to_string(::getpid()));
    // A file of the test's own replaces the system's table, so no drive has to be mounted.
    std::ofstream(table) << "37 35 8:1 / /media/ann/STICK rw - vfat /dev/sdb1 rw\n";
    int gone = 0;
    auto connection = QObject::connect(&DriveWatch::Instance(), &DriveWatch::driveGone, [&] { ++gone; });
    ASSERT_TRUE(DriveWatch::Instance().Watch({"/media/ann/STICK"}, table.string()));
    EXPECT_EQ(gone, 0);
    ASSERT_TRUE(DriveWatch::Instance().Watch({"/media/ann/OTHER"}, table.string()));
    // The second path is missing from the table, so the loss is reported as soon as the watch
    // begins, without waiting for a change.
    EXPECT_EQ(gone, 1);
    // The lambda refers to the local counter and has no context object, so it must be disconnected
    // before that variable goes out of scope.
    QObject::disconnect(connection);
    DriveWatch::Instance().Watch({});
    std::filesystem::remove(table);
}

} // namespace
} // namespace zxp::roam

namespace zxp::roam {
namespace {

using ui::IDCANCEL;
using ui::IDOK;
using ui::testing::clickControl;
using ui::testing::whenModal;

// A WebDAV client with a limit and proxy detection, as other desktops' clients have.
struct FakeClient final : WebDavClientSettings
{
    std::uint32_t limit = 50'000'000;
    bool proxy = true;
    // Off by default, so a request to change the limit is refused until a test grants the right.
    bool mayChange = false;
    bool startWorks = true;
    int starts = 0;
    std::uint32_t FileSizeLimit() const override { return limit; }
    bool ProxyDetectionOn() const override { return proxy; }
    bool SetProxyDetection(bool on) override
    {
        // The new value is kept, so a test can check that the click really reached the client.
        proxy = on;
        return true;
    }
    bool CanChangeFileSizeLimit() const override { return mayChange; }
    bool StartSizeChange(bool) override
    {
        // Counts the calls whatever their outcome, which lets a test prove that none was made.
        ++starts;
        return startWorks;
    }
};

// Follows the "Don't show again" box from the click to the stored value and to the next check,
// which must stay silent.
TEST(ReaderClientWarnings, DontShowAgainDisablesChangeAndIsKept)
{
    FakeClient client;
    std::map<std::string, std::uint32_t> values;
    // A map plays the settings store. A missing name returns the fallback, and writes land in the
    // map, so an empty map later proves that nothing was saved.
    const WarningSettings settings{[&](const char* name, std::uint32_t fallback) {
                                       const auto it = values.find(name);
                                       return it == values.end() ? fallback : it->second;
                                   },
                                   [&](const char* name, std::uint32_t value) { values[name] = value; }};
    whenModal([](QWidget* box) {
        EXPECT_EQ(static_cast<QPushButton*>(findControl(box, IDOK))->text(), QStringLiteral("Ignore"));
        // 50,000,000 bytes divided by 1,048,576 is 47.7.
        EXPECT_TRUE(static_cast<QLabel*>(findControl(box, 1001))->text().contains(QStringLiteral("47.7 MB")));
        // Three clicks in all: ticked, cleared and ticked again, so Change is seen to come back
        // and the box is ticked when the dialog closes.
        clickControl(box, kDontShowAgain);
        EXPECT_FALSE(findControl(box, kCommandChange)->isEnabled());
        clickControl(box, kDontShowAgain);
        EXPECT_TRUE(findControl(box, kCommandChange)->isEnabled());
        clickControl(box, kDontShowAgain);
        clickControl(box, IDOK);
    });
    EXPECT_TRUE(CheckDiskLimitWarning(client, settings));
    // The stored value is 0 for off. The next check has no whenModal prepared, so a box that still
    // opened would have nobody to close it.
    EXPECT_EQ(values["ShowDiskLimitWarning"], 0u);
    // Switched off, and never due without a limit.
    EXPECT_TRUE(CheckDiskLimitWarning(client, settings));
    LinuxClientSettings linuxClient;
    // Cleared so that the switched-off warning cannot be the reason why the Linux client gets
    // none.
    values.clear();
    EXPECT_TRUE(CheckDiskLimitWarning(linuxClient, settings));
    CheckProxyWarning(linuxClient, settings);
    EXPECT_TRUE(values.empty());
}

// Tries Change twice, first without the rights and then with them.
TEST(ReaderClientWarnings, ChangeNeedsRightsAndEndsTheRunOnceStarted)
{
    FakeClient client;
    ClientWarningDialog refused(ClientWarningDialog::Kind::SizeLimit, client, true, true, true);
    whenModal([&](QWidget* box) {
        EXPECT_EQ(static_cast<QPushButton*>(findControl(box, IDOK))->text(), QStringLiteral("Cancel"));
        EXPECT_FALSE(findControl(box, kDontShowAgain)->isVisible());
        // Prepared before the click, because the click opens the message on top and does not
        // return until it is closed.
        whenModal([](QWidget* message) {
            EXPECT_TRUE(
                static_cast<QLabel*>(findControl(message, 1001))->text().startsWith(QStringLiteral("Admin rights")));
            clickControl(message, IDOK);
        });
        clickControl(box, kCommandChange);
        // Still open, both buttons back.
        EXPECT_TRUE(findControl(box, kCommandChange)->isEnabled());
        clickControl(box, IDOK);
    });
    EXPECT_EQ(refused.DoModal(), IDOK);
    // The refusal came before the client was asked to start anything.
    EXPECT_EQ(client.starts, 0);

    client.mayChange = true;
    ClientWarningDialog allowed(ClientWarningDialog::Kind::SizeLimit, client, true, false, false);
    whenModal([](QWidget* box) { clickControl(box, kCommandChange); });
    // Once the change has started, the dialog ends with the command's own id, so the caller can
    // tell it from Ignore.
    EXPECT_EQ(allowed.DoModal(), kCommandChange);
    EXPECT_EQ(client.starts, 1);
}

// Compares the About window on a client with a limit and proxy detection to the same window on
// Linux, where the hints are hidden.
TEST(ReaderAbout, LimitAndProxyStateWithTheirLinks)
{
    FakeClient client;
    AboutDialog limited(client, QStringLiteral("Version 1.2.3 Build 0"));
    whenModal([&](QWidget* box) {
        EXPECT_EQ(static_cast<QLabel*>(findControl(box, 1022))->text(),
                  QStringLiteral("Maximum file size limit on this PC : 47.7 MB"));
        EXPECT_TRUE(findControl(box, 1030)->isVisible());
        EXPECT_TRUE(findControl(box, 1028)->isVisible());
        // "Change" in the proxy warning switches detection off and the hint goes.
        whenModal([](QWidget* warning) { clickControl(warning, kCommandChange); });
        // The click opens the proxy warning and returns after it has closed, so the checks below
        // already see the updated window.
        QTest::mouseClick(findControl(box, 1029), Qt::LeftButton, {}, QPoint(5, 5));
        EXPECT_FALSE(client.proxy);
        EXPECT_FALSE(findControl(box, 1028)->isVisible());
        EXPECT_FALSE(findControl(box, 1029)->isVisible());
        // Only the proxy hint goes; the one for the size limit does not depend on that setting.
        EXPECT_TRUE(findControl(box, 1030)->isVisible());
        // The host name fades in, then turns into the link.
        limited.fireTimer(kAboutFadeTimer);
        EXPECT_TRUE(limited.VersionFader()->Text().endsWith(QStringLiteral("\n\nVersion 1.2.3 Build 0")));
        limited.fireTimer(kAboutLinkTimer);
        EXPECT_TRUE(findControl(box, 1024)->isVisible());
        clickControl(box, IDOK);
    });
    EXPECT_EQ(limited.DoModal(), IDOK);

    LinuxClientSettings linuxClient;
    AboutDialog plain(linuxClient, ReaderVersionText(false, 0, 0, 0, 0));
    whenModal([](QWidget* box) {
        EXPECT_EQ(static_cast<QLabel*>(findControl(box, 1022))->text(),
                  QStringLiteral("No Maximum file size limit set"));
        EXPECT_FALSE(findControl(box, 1030)->isVisible());
        EXPECT_FALSE(findControl(box, 1028)->isVisible());
        clickControl(box, IDOK);
    });
    EXPECT_EQ(plain.DoModal(), IDOK);
    // The numbers go into the text in the order given: 2, 1 and 7 make the version and 3 is the
    // build.
    EXPECT_EQ(ReaderVersionText(true, 2, 1, 7, 3), QStringLiteral("Version 2.1.7 Build 3"));
}

// Feeds the popup a scripted clock and checks when it appears, without any real waiting.
TEST(ReaderTransferPopup, ShortOrNearlyDoneTransfersShowNothing)
{
    struct Case
    {
        const char* what;
        std::vector<std::pair<std::uint32_t, int>> reports; // tick, percent
        bool shown;
    };
    // The first transfer is done 450 ms after it began. The second is only at 20 percent after 501
    // ms and is shown. The third is at 35 percent by then and stays hidden, even at the later
    // report of 60 percent.
    const Case cases[] = {
        {"ends within 500 ms", {{1000, 0}, {1200, 50}, {1450, 100}}, false},
        {"20 percent after 500 ms", {{1000, 0}, {1501, 20}}, true},
        {"35 percent after 500 ms", {{1000, 0}, {1501, 35}, {1900, 60}}, false},
    };
    for (const auto& c : cases) {
        std::uint32_t now = 0;
        TransferPopup popup(129, QStringLiteral("report.pdf"), [&] { return now; });
        popup.Create(false);
        for (const auto& [tick, percent] : c.reports) {
            // The clock returns this variable, so it has to be set before Progress asks for the
            // time.
            now = tick;
            popup.Progress(percent);
        }
        EXPECT_EQ(popup.isVisible(), c.shown) << c.what;
        // The bar follows each report even while the popup is hidden, so it would be right the
        // moment it appeared.
        EXPECT_EQ(popup.Bar()->Position(), c.reports.back().second) << c.what;
        // Enter and Escape leave it up.
        QTest::keyClick(&popup, Qt::Key_Escape);
        EXPECT_TRUE(popup.windowExists()) << c.what;
        popup.Close();
        EXPECT_FALSE(popup.isVisible());
    }
}

// Where windows can be translucent the popup blends in when it shows and out when it closes, over
// 500 ms each; it is gone, and its owner told, only once it has blended out.
TEST(ReaderTransferPopup, BlendsInAndOut)
{
    SetReaderFadeForTesting(true);
    std::uint32_t now = 1000;
    TransferPopup popup(128, QStringLiteral("report.pdf"), [&] { return now; });
    popup.Create(false);
    popup.Progress(0);
    now = 1501;
    // 501 ms after the first report and at 10 percent the rule lets the popup appear, and with
    // fading forced on it starts a blend.
    popup.Progress(10);
    ASSERT_TRUE(popup.isVisible());
    ASSERT_NE(popup.Fade(), nullptr);
    EXPECT_EQ(popup.Fade()->duration(), kTransferFadeMs);
    popup.Fade()->setCurrentTime(0);
    EXPECT_NEAR(popup.windowOpacity(), 0.0, 0.01);
    // The blend is linear from 0 to 1, so 250 of 500 ms gives an opacity of 0.5.
    popup.Fade()->setCurrentTime(kTransferFadeMs / 2);
    EXPECT_NEAR(popup.windowOpacity(), 0.5, 0.01);
    popup.Fade()->setCurrentTime(kTransferFadeMs);
    EXPECT_NEAR(popup.windowOpacity(), 1.0, 0.01);

    bool closed = false;
    // Close replaces the finished blend with a new one from the present opacity of 1 down to 0, so
    // its halfway point is 0.5 again.
    popup.Close([&] { closed = true; });
    ASSERT_NE(popup.Fade(), nullptr);
    EXPECT_EQ(popup.Fade()->duration(), kTransferFadeMs);
    popup.Fade()->setCurrentTime(kTransferFadeMs / 2);
    EXPECT_TRUE(popup.isVisible()) << "still blending out";
    EXPECT_NEAR(popup.windowOpacity(), 0.5, 0.01);
    // Turning the event loop here shows that the callback was not queued when Close was called.
    QApplication::processEvents();
    EXPECT_FALSE(closed);
    // Reaching the end raises the finished signal, whose handler hides and destroys the window
    // straight away.
    popup.Fade()->setCurrentTime(kTransferFadeMs);
    EXPECT_FALSE(popup.isVisible());
    EXPECT_FALSE(popup.windowExists());
    // The callback was queued by that handler and needs one more turn of the event loop.
    QApplication::processEvents();
    EXPECT_TRUE(closed);
    SetReaderFadeForTesting(std::nullopt);
}

} // namespace
} // namespace zxp::roam
