/*
 * Drives property sheets, as wizards and as tabs, and checks which handlers run on which page and
 * in what order. JournalPage answers each handler from its public fields and writes the call to a
 * journal shared by the sheet's pages, so a test steers the sheet by setting fields and then
 * compares the entries. Most tests pass their steps to runWizard, which runs them inside the
 * sheet's modal loop. Page changes post messages that update the buttons, so settle() has to run
 * before the buttons are relied upon.
 */
#include "ui/DialogTesting.h"
#include "ui/PropertySheet.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

using namespace zxp::ui;
using namespace zxp::ui::testing;

namespace {

constexpr int kNameEdit = 1166;

constexpr Control kStartControls[] = {
    {.id = 1162, .kind = ControlKind::Static, .text = u"Welcome", .rect = {7, 7, 200, 20}},
};
constexpr Control kNameControls[] = {
    {.id = 1167, .kind = ControlKind::Static, .text = u"&Name:", .rect = {7, 7, 40, 8}},
    {.id = kNameEdit, .kind = ControlKind::Edit, .rect = {50, 5, 150, 12}, .limit = 16},
};
constexpr Control kSummaryControls[] = {
    {.id = 1176, .kind = ControlKind::Static, .rect = {7, 7, 200, 20}},
};

// The ids 201 to 204 serve twice: they begin each journal entry, and OnWizardNext can return one
// to jump to that page.
constexpr DialogTemplate kStart{.id = 201, .caption = u"Welcome", .size = {220, 80}, .controls = kStartControls};
constexpr DialogTemplate kName{.id = 202, .caption = u"Name", .size = {220, 80}, .controls = kNameControls};
constexpr DialogTemplate kOptional{.id = 203, .caption = u"Optional", .size = {220, 80}};
constexpr DialogTemplate kFinish{.id = 204, .caption = u"Finished", .size = {220, 80}, .controls = kSummaryControls};
constexpr DialogTemplate kSheet{.id = 0, .caption = u"Zentrox+ Key Generation Wizard"};

// One journal per sheet, not per page, so that the order of calls across pages can be compared.
struct Journal
{
    QStringList events;
};

// A page that writes its handler calls to a shared journal.
class JournalPage : public PropertyPage
{
public:
    JournalPage(const DialogTemplate& t, Journal& j) : PropertyPage(t), m_j(j) {}

    bool show = true;  // OnSetActive answer
    bool leave = true; // OnKillActive answer
    // 0 goes to the following page, -1 stays, and a page's resource id such as 204 jumps straight
    // to it.
    LRESULT next = 0;  // OnWizardNext answer
    bool allowCancel = true;
    bool allowApply = true;
    std::uint32_t buttons = PSWIZB_BACK | PSWIZB_NEXT;

    bool OnInitDialog() override
    {
        log("init");
        return true;
    }
    bool OnSetActive() override
    {
        log("set-active");
        // Posted, not applied at once, so the buttons change when the message is handled later. A
        // page that refuses to show must not post, or its buttons would replace those of the page
        // that is shown instead.
        if (show)
            sheet()->postMessage(PSM_SETWIZBUTTONS, 0, static_cast<LPARAM>(buttons)); // as the pages do
        return show;
    }
    bool OnKillActive() override
    {
        log("kill-active");
        return leave;
    }
    LRESULT OnWizardNext() override
    {
        log("next");
        return next;
    }
    LRESULT OnWizardBack() override
    {
        log("back");
        return 0;
    }
    bool OnWizardFinish() override
    {
        log("finish");
        return true;
    }
    bool OnQueryCancel() override
    {
        log("query-cancel");
        return allowCancel;
    }
    void OnReset() override { log("reset"); }
    bool OnApply() override
    {
        log("apply");
        return allowApply;
    }
    void OnDestroy() override { log("destroy"); }

private:
    // Entries read like "202 next": the page's resource id, then the handler.
    void log(const char* what) { m_j.events << QStringLiteral("%1 %2").arg(resourceId()).arg(what); }
    Journal& m_j;
};

// Start → Name → (Optional, skipped) → Finish; the name page refuses Next without a name.
class KeyWizard : public PropertySheet
{
public:
    KeyWizard()
        : PropertySheet(kSheet, Mode::Wizard), start(kStart, j), name(kName, j), optional(kOptional, j),
          finish(kFinish, j)
    {
        // The first page has nowhere to go back to and the last offers Finish in place of Next.
        // These fields must be set before the sheet is shown, as OnSetActive reads them.
        start.buttons = PSWIZB_NEXT;
        optional.show = false;
        finish.buttons = PSWIZB_FINISH;
        // The order of these calls gives the page indexes: start 0, name 1, optional 2, finish 3.
        AddPage(&start);
        AddPage(&name);
        AddPage(&optional);
        AddPage(&finish);
    }
    // Must stay declared before the pages: they hold a reference to it, and members are built in
    // order of declaration and destroyed in reverse.
    Journal j;
    JournalPage start, name, optional, finish;
};

// Runs the wizard; `steps` act from inside its modal loop after posted messages have run.
int runWizard(PropertySheet& sheet, std::function<void()> steps)
{
    whenModal(
        [steps](QWidget*) {
            // The first page's OnSetActive has posted its button state; without this the steps
            // could see the buttons before it is applied.
            QCoreApplication::sendPostedEvents();
            steps();
        },
        [] { ADD_FAILURE() << "the wizard never came up"; });
    return sheet.DoModal();
}

void settle()
{
    // Handles the posted button changes first, then the remaining events, such as those they
    // cause.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// Enter goes where the keyboard's focus is, as a person's key press does.
void pressEnter(QWidget* window)
{
    // No widget has the focus when the application has no active window; the key then goes to the
    // window itself.
    QWidget* focused = QApplication::focusWidget();
    QTest::keyClick(focused != nullptr ? focused : window, Qt::Key_Return);
    settle();
}

TEST(Wizard, EnterPressesNextThenFinishWhereverTheButtonsLeftTheFocus)
{
    KeyWizard w;
    w.name.buttons = PSWIZB_BACK | PSWIZB_NEXT;
    // Shown without a modal loop, so the test can go step by step; it also has to be the active
    // window, since focusWidget() depends on that.
    ASSERT_TRUE(w.Create());
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    settle();
    // The focus on Next, as after a click; a page turns the buttons off and on again, as pages
    // do while they check something: Qt hands the focus of a button that goes off to Cancel.
    w.item(ID_WIZNEXT)->setFocus();
    // With 0 no wizard button is enabled, so the focused Next goes off. Were the focus left on
    // Cancel afterwards, Enter would cancel the wizard.
    w.SetWizardButtons(0);
    w.SetWizardButtons(PSWIZB_NEXT);
    EXPECT_NE(QApplication::focusWidget(), w.item(IDCANCEL));
    pressEnter(&w);
    ASSERT_EQ(w.GetActiveIndex(), 1) << "Enter pressed Next";
    w.name.setItemText(kNameEdit, QStringLiteral("key"));
    pressEnter(&w);
    ASSERT_EQ(w.GetActiveIndex(), 3) << "Next again, past the skipped page";
    EXPECT_EQ(QApplication::focusWidget(), w.item(ID_WIZFINISH));
    pressEnter(&w);
    EXPECT_EQ(w.endCode(), ID_WIZFINISH);
    // The name page was not asked to cancel, so neither Enter press there reached Cancel.
    EXPECT_FALSE(w.j.events.contains(QStringLiteral("202 query-cancel")));
}

TEST(Wizard, WalksForwardSkipsRefusedPagesAndFinishes)
{
    KeyWizard w;
    w.name.next = -1; // stays until a name is typed
    int code = runWizard(w, [&] {
        EXPECT_EQ(w.GetActiveIndex(), 0);
        EXPECT_FALSE(w.isItemEnabled(ID_WIZBACK));
        EXPECT_TRUE(w.isItemEnabled(ID_WIZNEXT));
        EXPECT_TRUE(clickControl(&w, ID_WIZNEXT));
        settle();
        EXPECT_EQ(w.GetActivePage(), &w.name);
        EXPECT_TRUE(w.isItemEnabled(ID_WIZBACK));

        EXPECT_TRUE(clickControl(&w, ID_WIZNEXT)); // refused: OnWizardNext said -1
        EXPECT_EQ(w.GetActivePage(), &w.name);
        // Nothing is typed in this test; the field stands in for a page that has become satisfied.
        w.name.next = 0;
        QTest::keyClick(&w, Qt::Key_Return); // Enter presses Next
        settle();
        EXPECT_EQ(w.GetActivePage(), &w.finish); // the optional page refused to show
        EXPECT_FALSE(w.isItemShown(ID_WIZNEXT));
        EXPECT_TRUE(w.isItemShown(ID_WIZFINISH));
        EXPECT_TRUE(w.isItemEnabled(ID_WIZFINISH));
        EXPECT_TRUE(clickControl(&w, ID_WIZFINISH));
    });
    EXPECT_EQ(code, ID_WIZFINISH);
    // The refused Next leaves "202 next" without a "kill-active", because OnWizardNext is asked
    // before OnKillActive. The optional page is created and gets "set-active" before it can
    // refuse, but no "kill-active", as it was not shown.
    EXPECT_EQ(w.j.events,
              QStringList({
                  "201 init", "201 set-active",                                // start
                  "201 next", "201 kill-active", "202 init", "202 set-active", // to name
                  "202 next",                                                  // refused
                  "202 next", "202 kill-active", "203 init", "203 set-active", "204 init",
                  "204 set-active",                                                         // optional skipped
                  "204 finish", "201 destroy", "202 destroy", "203 destroy", "204 destroy", // pages go with the sheet
              }));
}

TEST(Wizard, BackSkipsTheSameWayAndJumpsByResourceId)
{
    KeyWizard w;
    int code = runWizard(w, [&] {
        w.start.next = 204; // straight to the finish page
        clickControl(&w, ID_WIZNEXT);
        settle();
        EXPECT_EQ(w.GetActivePage(), &w.finish);
        EXPECT_FALSE(w.name.isCreated()); // never visited, never created
        // The field counts when the page is next activated; the page is already active, so the
        // call below changes the buttons now.
        w.finish.buttons = PSWIZB_BACK | PSWIZB_FINISH;
        w.SetWizardButtons(PSWIZB_BACK | PSWIZB_FINISH);
        clickControl(&w, ID_WIZBACK);
        settle();
        // From index 3 the sheet tries 2, is refused and goes on to 1. The name page, jumped over
        // on the way forward, is created at this point.
        EXPECT_EQ(w.GetActivePage(), &w.name); // the optional page is skipped going back too
        w.name.leave = false;
        clickControl(&w, ID_WIZBACK); // OnKillActive refuses
        EXPECT_EQ(w.GetActivePage(), &w.name);
        w.PressButton(PSBTN_CANCEL);
    });
    EXPECT_EQ(code, IDCANCEL);
}

TEST(Wizard, CancelAsksTheActivePageAndResetsCreatedPages)
{
    KeyWizard w;
    int code = runWizard(w, [&] {
        clickControl(&w, ID_WIZNEXT);
        settle();
        w.name.allowCancel = false;
        // Escape takes the same path as Cancel: the active page's OnQueryCancel may refuse it.
        QTest::keyClick(&w, Qt::Key_Escape); // refused by the page
        EXPECT_TRUE(w.isVisible());
        w.name.allowCancel = true;
        // Emptied so that the first entries compared below come from the Cancel click: the active
        // page is asked once, then the created pages are reset in page order.
        w.j.events.clear();
        clickControl(&w, IDCANCEL);
    });
    EXPECT_EQ(code, IDCANCEL);
    EXPECT_EQ(w.j.events.mid(0, 3), QStringList({"202 query-cancel", "201 reset", "202 reset"}));
}

TEST(Wizard, DisabledCancelCannotBeBypassedWithEscape)
{
    KeyWizard w;
    int code = runWizard(w, [&] {
        w.enableItem(IDCANCEL, false); // the last page of a wizard that has done its work
        QTest::keyClick(&w, Qt::Key_Escape);
        // Closing the window is a third way to cancel and must be refused as well while the button
        // is disabled.
        w.close();
        EXPECT_TRUE(w.isVisible());
        // EndDialog does not go through Cancel, so the disabled button does not stop it.
        w.EndDialog(ID_WIZFINISH);
    });
    EXPECT_EQ(code, ID_WIZFINISH);
}

TEST(Wizard, PagesDeferWorkAndUseTimersOfTheirOwn)
{
    // A page posts WM_APP + 1 from OnSetActive and ticks a timer; both end with the sheet.
    class WorkPage : public PropertyPage
    {
    public:
        WorkPage() : PropertyPage(kFinish) {}
        QStringList log;
        bool OnSetActive() override
        {
            // OnSetActive runs before the page is visible. A posted message is handled after it is
            // shown, which is why the log reads visible=0 and then visible=1.
            postMessage(WM_APP + 1);
            SetTimer(3, 1);
            log << QStringLiteral("set-active visible=%1").arg(isVisible());
            return true;
        }
        LRESULT OnMessage(std::uint32_t m, WPARAM, LPARAM) override
        {
            if (m == WM_APP + 1)
                log << QStringLiteral("deferred visible=%1").arg(isVisible());
            return 0;
        }
        void OnTimer(int id) override
        {
            // The timer repeats, so a further tick may arrive before the loop has ended; the check
            // keeps one "tick" in the log.
            if (id == 3 && !log.contains("tick")) {
                log << QStringLiteral("tick");
                sheet()->EndDialog(ID_WIZFINISH);
            }
        }
    };
    PropertySheet sheet(kSheet, PropertySheet::Mode::Wizard);
    WorkPage page;
    sheet.AddPage(&page);
    EXPECT_EQ(sheet.DoModal(), ID_WIZFINISH);
    EXPECT_EQ(page.log, QStringList({"set-active visible=0", "deferred visible=1", "tick"}));
    // The page does not stop the timer itself, so it must have been ended along with the sheet.
    EXPECT_FALSE(page.hasTimer(3));
}

TEST(Wizard, RunsAgainFromFreshPages)
{
    KeyWizard w;
    auto typeAndCancel = [&] {
        clickControl(&w, ID_WIZNEXT);
        settle();
        // The text is typed into a newly made edit box on each run. Had the old page been kept,
        // the second run would read "abcabc".
        QTest::keyClicks(w.name.item(kNameEdit), "abc");
        EXPECT_EQ(w.name.itemText(kNameEdit), "abc");
        clickControl(&w, IDCANCEL);
    };
    EXPECT_EQ(runWizard(w, typeAndCancel), IDCANCEL);
    EXPECT_EQ(runWizard(w,
                        [&] {
                            EXPECT_EQ(w.GetActiveIndex(), 0);
                            typeAndCancel();
                        }),
              IDCANCEL);
    // The journal belongs to the wizard object and is not cleared between runs, so two entries
    // mean the page was created twice.
    EXPECT_EQ(w.j.events.filter("202 init").size(), 2);
}

// Two journal pages as tabs, logged as 201 at index 0 and 202 at index 1.
class SettingsSheet : public PropertySheet
{
public:
    SettingsSheet() : PropertySheet(kSheet, Mode::Tabbed), general(kStart, j), advanced(kName, j)
    {
        AddPage(&general);
        AddPage(&advanced);
    }
    Journal j;
    JournalPage general, advanced;
};

TEST(TabbedSheet, ApplyAsksEveryCreatedPage)
{
    SettingsSheet s;
    int code = runWizard(s, [&] {
        EXPECT_FALSE(s.isItemEnabled(ID_APPLY_NOW));
        s.advanced.SetModified(); // a page not created yet can still be marked
        EXPECT_TRUE(s.isItemEnabled(ID_APPLY_NOW));
        // Visiting the second tab creates its page, and OK asks created pages to apply; a page
        // that was not created would have no say.
        EXPECT_TRUE(s.SetActivePage(1));
        s.advanced.allowApply = false;
        s.SetActivePage(0);
        s.j.events.clear();
        // The active page 201 agrees to leave and applies, then 202 refuses, so the sheet stays
        // open and moves from index 0 to 1.
        clickControl(&s, IDOK); // refused by the second page, which comes to the front
        EXPECT_TRUE(s.isVisible());
        EXPECT_EQ(s.GetActiveIndex(), 1);
        s.advanced.allowApply = true;
        clickControl(&s, ID_APPLY_NOW);
        // An Apply that succeeds on all pages clears the modified mark, and the button goes off
        // again.
        EXPECT_FALSE(s.isItemEnabled(ID_APPLY_NOW));
        clickControl(&s, IDOK);
    });
    EXPECT_EQ(code, IDOK);
    EXPECT_EQ(s.j.events.mid(0, 3), QStringList({"201 kill-active", "201 apply", "202 apply"}));
}

TEST(TabbedSheet, APageThatRefusesToLeaveKeepsItsTab)
{
    SettingsSheet s;
    int code = runWizard(s, [&] {
        s.general.leave = false;
        // SetActivePage asks the current page's OnKillActive first and returns false on a refusal,
        // with the index unchanged. It accepts an index or a page pointer.
        EXPECT_FALSE(s.SetActivePage(1));
        EXPECT_EQ(s.GetActiveIndex(), 0);
        s.general.leave = true;
        EXPECT_TRUE(s.SetActivePage(&s.advanced));
        EXPECT_EQ(s.GetActiveIndex(), 1);
        clickControl(&s, IDCANCEL);
    });
    EXPECT_EQ(code, IDCANCEL);
}

} // namespace
