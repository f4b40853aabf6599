/*
 * Drives a sample dialog through its life, either with Create, which needs no loop, or with
 * DoModal, which blocks until the dialog ends. Because DoModal blocks, a test arranges its actions
 * beforehand, through whenModalOrFail or an onInit handler that posts work, and checks the
 * returned code afterwards. SampleDialog keeps a log of entries such as "init", "destroy" and
 * "command" with an id and a notification, which shows what reached the dialog and in what order.
 * Further tests cover control contents, replaced texts, layout without geometry, and the handles
 * that stand for widgets.
 */
#include "ui/Dialog.h"
#include "ui/DialogTesting.h"
#include "ui/QtText.h"
#include "ui/WindowHandle.h"
#include "ui/resources/Satellite.h"
#include "ui/resources/tests/ScopedInstallDir.h"
#include "ui/tests/SampleDialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

using namespace zxp::ui;
using namespace zxp::ui::testing;
using namespace zxp::ui::testing::SampleId;

namespace {

// Types text as key presses, also characters that have no key of their own.
void typeText(QWidget* w, const QString& text)
{
    // Sends one press for each UTF-16 unit, so a character outside the basic plane would arrive as
    // two. The edit inserts the event's text, which is why the key code can stay unknown.
    for (QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        // sendEvent delivers before it returns, so the widget has the whole text when typeText
        // ends.
        QApplication::sendEvent(w, &press);
    }
}

// Fails the test instead of hanging when an expected modal window never came.
void whenModalOrFail(std::function<void(QWidget*)> action)
{
    // Has to be called before DoModal, which does not return while the window is up. ADD_FAILURE
    // records the failure without leaving the test.
    whenModal(std::move(action), [] { ADD_FAILURE() << "no modal window appeared"; });
}

TEST(Dialog, InitialStateComesFromTheTable)
{
    SampleDialog dlg;
    ASSERT_TRUE(dlg.Create());
    EXPECT_EQ(dlg.windowTitle(), "Zentrox+ Sample");
    EXPECT_EQ(dlg.resourceId(), 4242u);
    EXPECT_EQ(dlg.itemText(Prompt), "&Name of the new key:");
    EXPECT_FALSE(dlg.isItemEnabled(IDOK));
    EXPECT_TRUE(dlg.isItemEnabled(IDCANCEL));
    EXPECT_FALSE(dlg.isItemShown(Details));
    EXPECT_TRUE(dlg.isItemShown(Countdown));
    EXPECT_EQ(dlg.checkState(Remember), BST_UNCHECKED);
    EXPECT_EQ(dlg.curSel(Algorithm), CB_ERR);
    // Labels that share IDC_STATIC cannot be told apart by id, so the lookup gives null, as it
    // does for an id the table does not have.
    EXPECT_EQ(dlg.item(IDC_STATIC), nullptr);
    EXPECT_EQ(dlg.item(9999), nullptr);
    EXPECT_EQ(dlg.control<QLineEdit>(Name)->maxLength(), 16);
    EXPECT_EQ(dlg.control<QLineEdit>(Password)->echoMode(), QLineEdit::Password);
    // the mnemonic of a label moves the focus to the control after it
    EXPECT_EQ(dlg.control<QLabel>(Prompt)->buddy(), dlg.item(Name));
    // geometry comes from dialog units, so controls keep their relative places
    EXPECT_LT(dlg.item(Name)->geometry().bottom(), dlg.item(Password)->geometry().top());
    EXPECT_LT(dlg.item(IDOK)->geometry().right(), dlg.item(IDCANCEL)->geometry().left());
    EXPECT_EQ(findControl(&dlg, IDCANCEL), dlg.item(IDCANCEL));
    dlg.DestroyWindow();
    EXPECT_EQ(dlg.log, QStringList({"init", "destroy"}));
}

// OK is enabled exactly while the name holds text, whether keys or the program changed it.
TEST(Dialog, OkFollowsTheNameAsTyped)
{
    SampleDialog dlg;
    ASSERT_TRUE(dlg.Create());
    auto* name = dlg.control<QLineEdit>(Name);
    QTest::keyClicks(name, "My Key");
    EXPECT_TRUE(dlg.isItemEnabled(IDOK));
    // Selecting everything first makes one Delete empty the edit, which has to turn OK off again.
    name->selectAll();
    QTest::keyClick(name, Qt::Key_Delete);
    EXPECT_FALSE(dlg.isItemEnabled(IDOK));
    // the system reports a change made by the program too
    dlg.setItemText(Name, "x");
    EXPECT_TRUE(dlg.isItemEnabled(IDOK));
    QWidget* remember = dlg.item(Remember);
    QTest::mouseClick(remember, Qt::LeftButton, {}, QPoint(6, remember->height() / 2)); // on the box itself
    EXPECT_TRUE(dlg.isChecked(Remember));
    EXPECT_TRUE(dlg.isItemShown(Details));
    dlg.DestroyWindow();
}

// Without a window there is nobody to notify or to queue for: setting a text counts no command,
// and both ways of posting report false.
TEST(Dialog, NotificationsWaitForTheWindow)
{
    SampleDialog dlg;
    dlg.setItemText(Name, "before the window exists");
    EXPECT_EQ(dlg.commands, 0);
    EXPECT_FALSE(dlg.postMessage(WM_APP + 1));
    EXPECT_FALSE(dlg.post([] {}));
}

// One way of closing the dialog, with the code DoModal must return for it.
struct EndCase
{
    const char* name;
    std::function<void(SampleDialog&)> act; // runs inside the modal loop
    int expected;
};

// Each case runs a fresh dialog, since an ended one would carry over its log. The action is queued
// first and runs once DoModal has the window up; capturing by reference is fine because DoModal
// returns before the case and the dialog go out of scope.
TEST(Dialog, EndsWithTheCodeOfHowItWasClosed)
{
    const EndCase cases[] = {
        {"ok button",
         [](SampleDialog& d) {
             // A name is needed first: OK is disabled while the edit is empty, and the click would
             // do nothing.
             d.setItemText(Name, "k");
             clickControl(&d, IDOK);
         },
         IDOK},
        {"cancel button", [](SampleDialog& d) { clickControl(&d, IDCANCEL); }, IDCANCEL},
        {"escape", [](SampleDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, IDCANCEL},
        {"close box", [](SampleDialog& d) { d.close(); }, IDCANCEL},
        {"enter with ok enabled",
         [](SampleDialog& d) {
             d.setItemText(Name, "k");
             QTest::keyClick(&d, Qt::Key_Return);
         },
         IDOK},
        {"enter on a focused button",
         [](SampleDialog& d) {
             d.setItemText(Name, "k");
             // OK is enabled here and is the default button, yet Enter must go to the focused
             // button, so the result is Cancel.
             d.item(IDCANCEL)->setFocus();
             QTest::keyClick(d.item(IDCANCEL), Qt::Key_Return);
         },
         IDCANCEL},
        {"abort", [](SampleDialog& d) { d.EndDialog(IDABORT); }, IDABORT},
        {"retry", [](SampleDialog& d) { d.EndDialog(IDRETRY); }, IDRETRY},
        {"ignore", [](SampleDialog& d) { d.EndDialog(IDIGNORE); }, IDIGNORE},
        {"yes", [](SampleDialog& d) { d.EndDialog(IDYES); }, IDYES},
        {"no", [](SampleDialog& d) { d.EndDialog(IDNO); }, IDNO},
        {"close", [](SampleDialog& d) { d.EndDialog(IDCLOSE); }, IDCLOSE},
        {"first end wins",
         [](SampleDialog& d) {
             // The second call comes while the dialog is already ending and must not replace the
             // stored code.
             d.EndDialog(IDNO);
             d.EndDialog(IDYES);
         },
         IDNO},
    };
    for (const EndCase& c : cases) {
        SampleDialog dlg;
        whenModalOrFail([&](QWidget* modal) {
            EXPECT_EQ(modal, &dlg) << c.name;
            c.act(dlg);
        });
        EXPECT_EQ(dlg.DoModal(), c.expected) << c.name;
        EXPECT_FALSE(dlg.isVisible()) << c.name;
        // The window is torn down before DoModal returns, so "destroy" is already the last entry.
        EXPECT_EQ(dlg.log.back(), "destroy") << c.name;
    }
}

// The name is left empty, which keeps OK disabled for the Enter key.
TEST(Dialog, RefusedWaysOfClosingKeepItOpen)
{
    SampleDialog dlg;
    whenModalOrFail([&](QWidget*) {
        // Enter with the default button disabled does nothing
        QTest::keyClick(&dlg, Qt::Key_Return);
        // nor do Escape and the close box while Cancel is disabled
        dlg.enableItem(IDCANCEL, false);
        QTest::keyClick(&dlg, Qt::Key_Escape);
        dlg.close();
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_TRUE(dlg.isRunning());
        // EndDialog does not depend on any button being enabled. The code also tells the ways
        // apart: the first end wins, so had Escape or the close box got through, DoModal would
        // return IDCANCEL instead of IDRETRY.
        dlg.EndDialog(IDRETRY);
    });
    EXPECT_EQ(dlg.DoModal(), IDRETRY);
}

TEST(Dialog, EndingDuringInitNeverShowsTheWindow)
{
    SampleDialog dlg;
    bool everShown = false;
    dlg.onInit = [&](SampleDialog& d) {
        d.postMessage(WM_APP + 1); // dropped: the window is gone before the loop would run it
        // The flag is set by the posted message's handler, not by a look at the window: the
        // message could only arrive if the dialog had gone on to run.
        d.onMessage(WM_APP + 1, [&](WPARAM, LPARAM) {
            everShown = true;
            return 0;
        });
        d.EndDialog(IDABORT);
    };
    EXPECT_EQ(dlg.DoModal(), IDABORT);
    // Flushes whatever Qt still has queued, so that a message delivered late would set the flag
    // before it is checked.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(everShown);
    EXPECT_EQ(dlg.log, QStringList({"init", "destroy"}));
}

// Sent messages run inside the call and hand back the handler's result, while posted ones wait
// until init is over and the window is visible.
TEST(Dialog, DeferredWorkRunsAfterInitInPostingOrder)
{
    SampleDialog dlg;
    dlg.onMessage(WM_APP + 1, [&](WPARAM wp, LPARAM lp) {
        dlg.log << QStringLiteral("deferred %1 %2 visible=%3").arg(wp).arg(lp).arg(dlg.isVisible());
        return 0;
    });
    dlg.onMessage(WM_APP + 2, [&](WPARAM, LPARAM) -> LRESULT {
        dlg.log << QStringLiteral("sent");
        return 77;
    });
    dlg.onInit = [](SampleDialog& d) {
        EXPECT_TRUE(d.postMessage(WM_APP + 1, 5, -6));
        EXPECT_TRUE(d.post([&d] { d.log << QStringLiteral("queued call"); }));
        EXPECT_EQ(d.sendMessage(WM_APP + 2), 77);
        // Posted last, so that the two items queued before it run before the dialog ends.
        d.post([&d] { d.EndDialog(IDOK); });
        d.log << QStringLiteral("init done");
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    // "sent" comes before "init done" because sendMessage is immediate; the deferred entries
    // follow in posting order, with 5 and -6 carried through unchanged, sign included.
    EXPECT_EQ(dlg.log, QStringList({"init", "sent", "init done", "deferred 5 -6 visible=1", "queued call", "destroy"}));
    EXPECT_EQ(dlg.sendMessage(WM_APP + 99), 0);
}

TEST(Dialog, MessagesOfAnEarlierRunAreDropped)
{
    SampleDialog dlg;
    int deferred = 0;
    dlg.onMessage(WM_APP + 1, [&](WPARAM, LPARAM) {
        ++deferred;
        return 0;
    });
    dlg.onInit = [](SampleDialog& d) {
        d.postMessage(WM_APP + 1);
        d.EndDialog(IDCANCEL); // the posted message is still queued when the window goes
    };
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    // The second run posts its end behind anything left over from the first, so a surviving
    // message would be handled before the loop stops and raise the count to 1.
    dlg.onInit = [](SampleDialog& d) { d.post([&d] { d.EndDialog(IDOK); }); };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(deferred, 0);
}

TEST(Dialog, CountdownTicksByTimerId)
{
    // The exit count-down pattern: timer 1 every 1000 ms, ten ticks end the dialog with OK.
    SampleDialog dlg;
    int ticks = 0;
    dlg.onInit = [](SampleDialog& d) { d.SetTimer(1, 1000); };
    dlg.onTimer = [&](SampleDialog& d, int id) {
        // A failed ASSERT leaves only this handler, not the test, and the tick is then not
        // counted.
        ASSERT_EQ(id, 1);
        // The first tick leaves 9 and the ninth leaves 1; the tenth leaves 0 and ends the dialog
        // instead of writing a text.
        int left = 10 - ++ticks;
        if (left > 0)
            d.setItemText(Countdown, formatText(QStringLiteral("%d seconds"), {left}));
        else
            d.EndDialog(IDOK);
    };
    whenModalOrFail([&](QWidget*) {
        EXPECT_TRUE(dlg.hasTimer(1));
        EXPECT_EQ(dlg.timerInterval(1), 1000);
        // Firing a timer that was never set reports false and runs no handler, so the count is
        // untouched.
        EXPECT_FALSE(dlg.fireTimer(2));
        dlg.fireTimer(1);
        EXPECT_EQ(dlg.itemText(Countdown), "9 seconds");
        // fireTimer stands in for the clock, so ten seconds pass at once: eight more ticks bring 9
        // down to 1.
        for (int i = 0; i < 8; ++i)
            dlg.fireTimer(1);
        EXPECT_EQ(dlg.itemText(Countdown), "1 seconds");
        dlg.fireTimer(1);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(ticks, 10);
    EXPECT_FALSE(dlg.hasTimer(1)); // timers go with the window
    EXPECT_FALSE(dlg.fireTimer(1));
}

TEST(Dialog, RealTimerTicksArriveAndStopWhenKilled)
{
    SampleDialog dlg;
    int ticks = 0;
    dlg.onInit = [](SampleDialog& d) { d.SetTimer(7, 1); };
    dlg.onTimer = [&](SampleDialog& d, int id) {
        EXPECT_EQ(id, 7);
        if (++ticks == 3) {
            d.KillTimer(7);
            // The end is posted rather than called, which keeps the loop running past the
            // KillTimer; a tick still arriving in that time would raise the count to 4.
            d.post([&d] { d.EndDialog(IDOK); });
        }
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(ticks, 3);
}

// KeyRadio and PasswordRadio form one group and SmallRadio belongs to another, so a click clears
// only the other button of its own group.
TEST(Dialog, RadioGroupsFollowTheGroupMarks)
{
    SampleDialog dlg;
    ASSERT_TRUE(dlg.Create());
    clickControl(&dlg, KeyRadio);
    clickControl(&dlg, SmallRadio);
    EXPECT_TRUE(dlg.isChecked(KeyRadio));
    EXPECT_TRUE(dlg.isChecked(SmallRadio));
    clickControl(&dlg, PasswordRadio);
    EXPECT_FALSE(dlg.isChecked(KeyRadio));
    EXPECT_TRUE(dlg.isChecked(PasswordRadio));
    EXPECT_TRUE(dlg.isChecked(SmallRadio));

    // Takes the first and last id of a range and the one to check; the rest of the range is
    // unchecked.
    dlg.checkRadioButton(KeyRadio, PasswordRadio, KeyRadio);
    EXPECT_TRUE(dlg.isChecked(KeyRadio));
    EXPECT_FALSE(dlg.isChecked(PasswordRadio));
    dlg.checkRadioButton(KeyRadio, PasswordRadio, 0); // none in range: all unchecked
    EXPECT_FALSE(dlg.isChecked(KeyRadio));
    EXPECT_FALSE(dlg.isChecked(PasswordRadio));
    // setting one button does not touch the others, as the system's set-check does
    dlg.setCheckState(LargeRadio, BST_CHECKED);
    EXPECT_TRUE(dlg.isChecked(SmallRadio));
    EXPECT_TRUE(dlg.isChecked(LargeRadio));
    dlg.setCheckState(Remember, BST_INDETERMINATE);
    EXPECT_EQ(dlg.checkState(Remember), BST_INDETERMINATE);
    dlg.DestroyWindow();
}

TEST(Dialog, ListsKeepDataAndReportOnlyTheUsersSelection)
{
    SampleDialog dlg;
    ASSERT_TRUE(dlg.Create());
    // The combo box and the list box go through the same calls; they differ in the sorting, which
    // only the combo box has.
    for (int id : {Algorithm, Keys}) {
        dlg.log.clear();
        EXPECT_EQ(dlg.addString(id, "Blowfish", 1), 0);
        dlg.addString(id, "3DES", 2);
        int aes = dlg.addString(id, "AES", 3);
        // "AES" sorts between "3DES" and "Blowfish", so addString returns 1 here, the place it was
        // given, and not 2, the order of adding.
        if (id == Algorithm) { // sorted box: entries at their sorted places
            EXPECT_EQ(aes, 1);
            EXPECT_EQ(dlg.entryText(id, 0), "3DES");
            EXPECT_EQ(dlg.entryText(id, 2), "Blowfish");
        } else {
            EXPECT_EQ(aes, 2);
        }
        EXPECT_EQ(dlg.count(id), 3);
        EXPECT_EQ(dlg.curSel(id), CB_ERR);
        EXPECT_EQ(dlg.itemText(id), "");
        // no selection means the system's CB_ERR, as an unsigned item-data value
        EXPECT_EQ(dlg.itemData(id, dlg.curSel(id)), 0xFFFFFFFFu);
        // The whole text has to match but its case does not: "aes" finds "AES".
        int found = dlg.findStringExact(id, "aes");
        ASSERT_EQ(found, aes);
        EXPECT_EQ(dlg.itemData(id, found), 3u);
        dlg.setCurSel(id, found);
        EXPECT_EQ(dlg.curSel(id), found);
        EXPECT_EQ(dlg.itemText(id), "AES");
        // Selecting through setCurSel is the program's doing and must leave no entry; this has to
        // be checked before the widget's own selection is changed below.
        EXPECT_FALSE(
            dlg.log.contains(QStringLiteral("command %1 %2").arg(id).arg(int(Notification::SelectionChanged))));
        // a selection the user makes is reported
        if (auto* cb = dlg.control<QComboBox>(id))
            cb->setCurrentIndex(0);
        else
            dlg.control<QListWidget>(id)->setCurrentRow(0);
        EXPECT_TRUE(dlg.log.contains(QStringLiteral("command %1 %2").arg(id).arg(int(Notification::SelectionChanged))));
        dlg.setCurSel(id, -1);
        EXPECT_EQ(dlg.curSel(id), CB_ERR);
        dlg.deleteString(id, 0);
        EXPECT_EQ(dlg.count(id), 2);
        EXPECT_EQ(dlg.findStringExact(id, "missing"), CB_ERR);
        dlg.resetContent(id);
        EXPECT_EQ(dlg.count(id), 0);
    }
    dlg.DestroyWindow();
}

// A position out of range lands on the nearest end: 15 becomes 10 and -3 becomes 0. QProgressBar's
// own setValue ignores such values, so without the clamping 15 would leave the bar at the 5 set
// before it.
TEST(Dialog, ProgressClampsLikeTheSystem)
{
    SampleDialog dlg;
    dlg.setProgressRange(Progress, 0, 10);
    struct
    {
        int set, expected;
    } const cases[] = {{5, 5}, {15, 10}, {-3, 0}, {10, 10}};
    for (auto c : cases) {
        dlg.setProgressPos(Progress, c.set);
        EXPECT_EQ(dlg.progressPos(Progress), c.expected) << c.set;
    }
}

TEST(Dialog, TextsAreNeverReadAsMarkup)
{
    SampleDialog dlg;
    ASSERT_TRUE(dlg.Create());
    dlg.setItemText(Prompt, "<img src=x> & <b>bold</b>");
    auto* label = dlg.control<QLabel>(Prompt);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(dlg.itemText(Prompt), "<img src=x> & <b>bold</b>");
    // a link shows its text escaped, and a click is only a command to the dialog
    EXPECT_EQ(dlg.itemText(Help), "Help <desk>");
    EXPECT_FALSE(dlg.control<QLabel>(Help)->openExternalLinks());
    // This label shows a link and so does hold markup, which is why its text must be escaped: the
    // angle brackets around "desk" would otherwise be read as a tag.
    EXPECT_TRUE(dlg.control<QLabel>(Help)->text().contains("Help &lt;desk&gt;"));
    // Emitted by hand in place of a click; the dialog must turn it into an ordinary Clicked
    // command.
    emit dlg.control<QLabel>(Help)->linkActivated(QStringLiteral("#"));
    EXPECT_TRUE(dlg.log.contains(QStringLiteral("command %1 %2").arg(Help).arg(int(Notification::Clicked))));
    dlg.DestroyWindow();
}

TEST(Dialog, SecretTextLeavesTheEdit)
{
    SampleDialog dlg;
    ASSERT_TRUE(dlg.Create());
    // The two accented and currency characters have no plain key, hence typeText. The six
    // characters come back as nine bytes of UTF-8: 1 + 2 + 1 + 1 + 1 + 3.
    typeText(dlg.item(Password), QString::fromUtf8("p\xC3\xA4ss \xE2\x82\xAC"));
    zxp::SecureBuffer secret = dlg.takeSecretText(Password);
    const std::string expected = "p\xC3\xA4ss \xE2\x82\xAC";
    ASSERT_EQ(secret.size(), expected.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(secret.data()), secret.size()), expected);
    // Taking the secret empties the edit, so a second take finds nothing.
    EXPECT_EQ(dlg.itemText(Password), "");
    EXPECT_TRUE(dlg.takeSecretText(Password).empty());
    EXPECT_TRUE(dlg.takeSecretText(Prompt).empty()); // not an edit
    dlg.DestroyWindow();
}

TEST(Dialog, SecondRunStartsFromTheTemplate)
{
    SampleDialog dlg;
    dlg.onInit = [](SampleDialog& d) { d.post([&d] { d.EndDialog(IDCANCEL); }); };
    dlg.setItemText(Name, "typed in the first run");
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    // Read after the second run: the controls are back to the template's state, with an empty name
    // and therefore OK disabled.
    EXPECT_EQ(dlg.itemText(Name), "");
    EXPECT_FALSE(dlg.isItemEnabled(IDOK));
}

TEST(Dialog, ReplacedControlKeepsIdAndPlace)
{
    SampleDialog dlg;
    // Read before the replacement, as the old control cannot be asked afterwards.
    QRect place = dlg.item(Keys)->geometry();
    // Created without a parent; replaceControl makes it a child of the dialog, which then deletes
    // it.
    auto* custom = new QListWidget;
    EXPECT_EQ(dlg.replaceControl(Keys, custom), custom);
    EXPECT_EQ(dlg.item(Keys), custom);
    EXPECT_EQ(custom->parentWidget(), &dlg);
    EXPECT_EQ(custom->geometry(), place);
    EXPECT_EQ(controlIdOf(custom), Keys);
    // An unknown id replaces nothing. This widget gets the dialog as its parent from the start, so
    // it is still deleted with it.
    EXPECT_EQ(dlg.replaceControl(9999, new QWidget(&dlg)), nullptr);
}

TEST(Dialog, SatelliteReplacesCaptionAndControlTexts)
{
    ScopedInstallDir install;
    // The satellite has to exist before the dialog is built. The line above the section replaces
    // string 5; the section, chosen by the dialog's resource id 4242, replaces the caption and the
    // text of the control with id 1004.
    install.writeSatellite("ZxpUiSample.1033", "5=Zentrox+ Probe\n[dialog 4242]\ncaption=Probe\n1004=&Merken\n");
    static constexpr zxp::ui::res::BuiltinString kStrings[] = {{5, u"Zentrox+ Sample string"}, {6, u"built in"}};
    static const zxp::ui::res::ResourceModule module("ZxpUiSample", kStrings);
    // Works on a copy, so the template shared by the other tests keeps its own module.
    DialogTemplate t = kSampleTemplate;
    t.module = &module;
    Dialog dlg(t);
    EXPECT_EQ(dlg.windowTitle(), "Probe");
    EXPECT_EQ(dlg.itemText(Remember), "&Merken");
    // The satellite does not mention Cancel, so the template's text stays.
    EXPECT_EQ(dlg.itemText(IDCANCEL), "Cancel");
    EXPECT_EQ(dlg.loadString(5), "Zentrox+ Probe");
    // String 5 comes from the satellite, 6 falls back to the built-in table, and 7 is in neither
    // and gives an empty text.
    EXPECT_EQ(dlg.loadString(6), "built in");
    EXPECT_EQ(dlg.loadString(7), "");
}

TEST(Dialog, KitLaysOutTemplatesWithoutGeometry)
{
    // The table has static storage because the constexpr template below refers to it. No control
    // has a position; only the order and SameRow say where each goes.
    static constexpr Control kControls[] = {
        {.id = 10, .kind = ControlKind::Static, .text = u"Name:"},
        {.id = 11, .kind = ControlKind::Edit, .flags = ControlFlag::SameRow},
        {.id = 12, .kind = ControlKind::CheckBox, .text = u"Set as default"},
        {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"OK"},
        {.id = IDCANCEL, .kind = ControlKind::Button, .text = u"Cancel"},
    };
    static constexpr DialogTemplate kFlow{.id = 1, .caption = u"Flow", .controls = kControls};
    Dialog dlg(kFlow);
    // The layout is applied only once the window is shown and its events have run, so the geometry
    // is read after that.
    dlg.show();
    QCoreApplication::processEvents();
    QRect label = dlg.item(10)->geometry(), edit = dlg.item(11)->geometry(), check = dlg.item(12)->geometry();
    QRect ok = dlg.item(IDOK)->geometry(), cancel = dlg.item(IDCANCEL)->geometry();
    EXPECT_LT(label.right(), edit.left());          // same row
    EXPECT_LT(edit.bottom(), check.top());          // next row
    EXPECT_LT(check.bottom(), ok.top());            // buttons at the bottom
    EXPECT_LT(ok.right(), cancel.left());           // in table order
    EXPECT_GT(cancel.right(), dlg.width() * 3 / 4); // on the right
    dlg.hide();
}

TEST(WindowHandle, OnlyLiveWidgetsComeBack)
{
    EXPECT_EQ(widgetFromHandle(nullptr), nullptr);
    auto* w = new QWidget;
    WindowHandle h = toHandle(w);
    EXPECT_EQ(widgetFromHandle(h), w);
    // The handle keeps its old value after the widget is gone, and must now give null instead of a
    // dangling pointer.
    delete w;
    EXPECT_EQ(widgetFromHandle(h), nullptr);
    // The address of something that is no widget must give null too, which a plain cast back to
    // QWidget would not do.
    int notAWidget = 0;
    EXPECT_EQ(widgetFromHandle(reinterpret_cast<WindowHandle>(&notAWidget)), nullptr);
}

} // namespace
