// The emulation run offscreen as a caller runs it: a recording callback acts on the window once it
// is created (posting the clicks and keys a user would make) and every run is bounded by a
// watchdog that ends a dialog left open.
#include "common/taskdialog/CommandLink.h"
#include "common/taskdialog/TaskDialog.h"
#include "common/taskdialog/TaskDialogClient.h"
#include "common/taskdialog/TaskDialogWindow.h"
#include "ui/DialogTesting.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"
#include "ui/resources/Satellite.h"

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using namespace zxp;
using namespace zxp::taskdialog;

namespace {

// Resolves a handle again at the moment of use. The cast gives null when the handle's widget is
// not a TaskDialogWindow, so the queued callers below test the result before they touch the
// window.
TaskDialogWindow* windowOf(WindowHandle h)
{
    return dynamic_cast<TaskDialogWindow*>(ui::widgetFromHandle(h));
}

// Collects what a dialog tells its callback and supplies the answers. The config carries this
// object's address as its reference data, so a Recorder must stay where it is and outlive the run
// it is attached to; a copy would not receive the notifications.
struct Recorder
{
    // Every notification code in order of arrival, repeats included, so tests can check both the
    // order and the number.
    std::vector<UINT> codes;
    // The button id of each TDN_BUTTON_CLICKED, recorded before the answer is known. A click that
    // the answer then refuses is therefore in the list too.
    std::vector<WPARAM> clicked;
    // Runs once the dialog is up (after TDN_CREATED, inside its modal loop).
    std::function<void(TaskDialogWindow&)> created;
    // The callback's answer to a notification; 0 when not set.
    std::function<LRESULT(UINT, WPARAM)> answer;

    // A static member, because the config takes a plain function pointer; `ref` brings the
    // Recorder back. The code is recorded before `answer` is asked, so an answer that looks at
    // `codes` already finds the current notification there.
    static HRESULT callback(WindowHandle h, UINT msg, WPARAM w, LPARAM, LONG_PTR ref)
    {
        auto* r = reinterpret_cast<Recorder*>(ref);
        r->codes.push_back(msg);
        if (msg == TDN_BUTTON_CLICKED)
            r->clicked.push_back(w);
        // The work is queued rather than done here, so that the callback returns first and
        // `created` then acts from the event loop, where it may close the dialog. The handle is
        // captured instead of a window pointer and is looked up again when the call is made.
        if (msg == TDN_CREATED && r->created)
            QTimer::singleShot(0, [r, h] {
                if (TaskDialogWindow* win = windowOf(h))
                    r->created(*win);
            });
        // The answer is narrowed from LRESULT to HRESULT; the small values used here, such as 1
        // and -1, survive that unchanged.
        return r->answer ? static_cast<HRESULT>(r->answer(msg, w)) : 0;
    }
    void attach(TASKDIALOGCONFIG& c)
    {
        c.pfCallback = &Recorder::callback;
        c.lpCallbackData = reinterpret_cast<LONG_PTR>(this);
    }
    long count(UINT code) const { return std::count(codes.begin(), codes.end(), code); }
};

// The results of one run. The outputs start at 77, a value no test expects from a dialog, so a
// field still holding 77 shows that RunIndirect did not write to it.
struct Outcome
{
    HRESULT hr = 0;
    int button = 77;
    int radio = 77;
    int verification = 77;
};

// Runs the dialog; a dialog still open after ten seconds is ended with -99.
Outcome run(const TASKDIALOGCONFIG& config, CXTaskDialog* dialog = nullptr)
{
    // The timer depends on an event loop, which the modal dialog provides while it is open. Being
    // local, it is destroyed when the run returns and so cannot end the dialog of a later run.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        if (auto* d = dynamic_cast<ui::Dialog*>(QApplication::activeModalWidget()))
            d->EndDialog(-99);
    });
    watchdog.start(10000);
    CXTaskDialog own;
    Outcome o;
    // A test passes its own CXTaskDialog when it has to read the layout or replace the sound while
    // the dialog is up; otherwise a temporary one serves for this call.
    o.hr = (dialog != nullptr ? dialog : &own)->RunIndirect(config, &o.button, &o.radio, &o.verification);
    return o;
}

// Presses a button the way a program does, by message. The callback still hears TDN_BUTTON_CLICKED
// and may keep the dialog open, so a call to this does not guarantee that the run ends.
void click(TaskDialogWindow& w, int id)
{
    (void)w.taskMessage(TDM_CLICK_BUTTON, static_cast<WPARAM>(id), 0);
}

} // namespace

TEST(TaskDialog, NoButtonsShowOneDefaultOkAndAnEmptyTitleIsTheProgramName)
{
    TASKDIALOGCONFIG c;
    c.pszContent = u"Nothing to choose.";
    Recorder r;
    r.attach(c);
    QString title;
    // The lambda runs inside run(), so capturing locals by reference is sound. The title is copied
    // out here because the window is at hand only while the dialog is up.
    r.created = [&](TaskDialogWindow& w) {
        EXPECT_EQ(w.itemText(IDOK), QStringLiteral("OK"));
        EXPECT_EQ(w.defaultId(), IDOK);
        title = w.windowTitle();
        // The key goes to the window and not to the button, so it is the dialog's own handling of
        // Enter that has to find the default.
        QTest::keyClick(&w, Qt::Key_Return);
    };
    const Outcome o = run(c);
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.button, IDOK);
    // Without radio buttons the run reports -1 and without a verification box it reports 0. Both
    // differ from the initial 77, which proves that they were written.
    EXPECT_EQ(o.radio, -1);
    EXPECT_EQ(o.verification, 0);
    EXPECT_EQ(title, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}

TEST(TaskDialog, AnUnmatchedDefaultLeavesNoneAndEnterGivesOk)
{
    const TASKDIALOG_BUTTON buttons[] = {{300, u"Apply"}};
    TASKDIALOGCONFIG c;
    c.cButtons = 1;
    c.pButtons = buttons;
    // The only button has the id 300, so 999 matches nothing and no button becomes the default.
    c.nDefaultButton = 999;
    c.pszVerificationText = u"Remember";
    Recorder r;
    r.attach(c);
    r.created = [](TaskDialogWindow& w) {
        // A focused push button would answer Enter itself and give 300. With the focus on the
        // check box, Enter falls back to IDOK, although this dialog has no OK button.
        w.findChild<QCheckBox*>()->setFocus(); // away from the push button
        QTest::keyClick(&w, Qt::Key_Return);
    };
    const Outcome o = run(c);
    EXPECT_EQ(o.button, IDOK);
    // The fallback goes through the callback like a real click, and exactly once.
    EXPECT_EQ(r.clicked, std::vector<WPARAM>{IDOK});
}

TEST(TaskDialog, FailuresBeforeTheWindowReturnAFailureAndNothingChosen)
{
    // Both objects are static, which lets the lambdas in the rows name the module without
    // capturing it. The module holds the string 100 but not 4242, so the second row fails for the
    // missing string and not for want of a module.
    static const ui::res::BuiltinString strings[] = {{100, u"Known"}};
    static const ui::res::ResourceModule module("ZxpTaskDialogTestModule", strings);
    struct Row
    {
        const char* name;
        std::function<void(TASKDIALOGCONFIG&)> setUp;
    };
    // Each row spoils a fresh config in one way: an icon flag without an icon, an id its module
    // lacks, and an id with no module to look it up in.
    const Row rows[] = {
        {"TDF_USE_HICON_MAIN with a null icon", [](TASKDIALOGCONFIG& c) { c.dwFlags = TDF_USE_HICON_MAIN; }},
        {"a main instruction resource that does not exist",
         [](TASKDIALOGCONFIG& c) {
             c.hInstance = &module;
             c.pszMainInstruction = MAKEINTRESOURCEW(4242);
         }},
        {"a resource id without a module", [](TASKDIALOGCONFIG& c) { c.pszContent = MAKEINTRESOURCEW(100); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TASKDIALOGCONFIG c;
        row.setUp(c);
        Recorder r;
        r.attach(c);
        const Outcome o = run(c);
        EXPECT_LT(o.hr, 0);
        // The button output stays untouched at 77 on a failure, while the radio and verification
        // outputs are still set to "nothing chosen", -1 and 0. A caller must therefore look at the
        // result before it uses the button.
        EXPECT_EQ(o.button, 77) << "no window ran";
        EXPECT_EQ(o.radio, -1);
        EXPECT_EQ(o.verification, 0);
        // The failure comes before the first notification, so the callback does not even hear
        // TDN_DIALOG_CONSTRUCTED.
        EXPECT_TRUE(r.codes.empty());
    }
}

TEST(TaskDialog, CaptionsComeFromTheEmulationsOwnStringsNotTheCallers)
{
    // The caller's module has two strings. The text under 57345 must not turn up as the caption of
    // OK, while the text under 100 must be used, because the config asks for it by id.
    static const ui::res::BuiltinString strings[] = {{57345, u"Please complete this step before shutting down."},
                                                     {100, u"Update the key-file?"}};
    static const ui::res::ResourceModule callers("ZxpTaskDialogTestCaller", strings);
    TASKDIALOGCONFIG c;
    c.hInstance = &callers;
    c.pszMainInstruction = MAKEINTRESOURCEW(100);
    c.dwCommonButtons = TDCBF_OK_BUTTON;
    Recorder r;
    r.attach(c);
    QString ok, main;
    r.created = [&](TaskDialogWindow& w) {
        ok = w.itemText(IDOK);
        // Relies on the main instruction being the first control in the window, which holds for
        // this config without a main icon.
        main = w.itemText(w.controlIds().front());
        click(w, IDOK);
    };
    CXTaskDialog dialog;
    EXPECT_EQ(run(c, &dialog).button, IDOK);
    EXPECT_EQ(ok, QStringLiteral("OK"));
    EXPECT_EQ(main, QStringLiteral("Update the key-file?"));
}

TEST(TaskDialog, EscapeEndsOnlyWhenCancellationIsAllowed)
{
    // `flags` and `common` go into the config, and `expected` is the button that the run returns
    // and that is notified first.
    struct Row
    {
        std::uint32_t flags;
        std::uint32_t common;
        int expected;
    };
    const Row rows[] = {
        {TDF_ALLOW_DIALOG_CANCELLATION, TDCBF_OK_BUTTON, IDCANCEL},
        {0, TDCBF_OK_BUTTON | TDCBF_CANCEL_BUTTON, IDCANCEL},
        {0, TDCBF_OK_BUTTON, IDOK}, // Escape ignored; OK pressed afterwards
    };
    for (const Row& row : rows) {
        TASKDIALOGCONFIG c;
        c.dwFlags = row.flags;
        c.dwCommonButtons = row.common;
        c.pszContent = u"Escape?";
        Recorder r;
        r.attach(c);
        r.created = [](TaskDialogWindow& w) {
            // Escape and closing the window are both tried. Where cancelling is allowed, the first
            // of them gives IDCANCEL. In the last row both must do nothing, and the queued OK
            // click is what ends the dialog.
            QTest::keyClick(&w, Qt::Key_Escape);
            w.close();
            QTimer::singleShot(0, &w, [&w] { click(w, IDOK); });
        };
        const Outcome o = run(c);
        EXPECT_EQ(o.button, row.expected) << row.flags << " " << row.common;
        // Only the first click is looked at, so whatever follows it does not matter. In the last
        // row the first one must be IDOK; an IDCANCEL in front of it would mean that the ignored
        // Escape had been reported.
        EXPECT_EQ(r.clicked.front(), static_cast<WPARAM>(row.expected)) << "nothing is sent for an ignored Escape";
    }
}

TEST(TaskDialog, OnlyAnAnswerOfExactlyOneKeepsTheDialogOpen)
{
    // Covers 1, which refuses the click, and three values that must all let the dialog close: 0,
    // another positive number, and a negative one that would count as a failure if read as an
    // HRESULT.
    for (LRESULT first : {LRESULT{1}, LRESULT{0}, LRESULT{2}, LRESULT{-1}}) {
        TASKDIALOGCONFIG c;
        c.dwCommonButtons = TDCBF_YES_BUTTON | TDCBF_NO_BUTTON;
        Recorder r;
        r.attach(c);
        int answered = 0;
        r.answer = [&](UINT code, WPARAM) -> LRESULT {
            if (code != TDN_BUTTON_CLICKED)
                return 0;
            // The value under test answers the first click only. Later clicks get 0, so the No
            // click can close a dialog that refused Yes.
            return answered++ == 0 ? first : 0;
        };
        r.created = [](TaskDialogWindow& w) {
            click(w, IDYES);
            // With an answer of 1, Yes is refused, the dialog is still open 20 ms later and No
            // ends it, giving IDNO. With 0, 2 or -1, Yes has already decided the result. The
            // window is the timer's context, so Qt drops the call if the window is destroyed
            // first.
            QTimer::singleShot(20, &w, [&w] { click(w, IDNO); });
        };
        const Outcome o = run(c);
        EXPECT_EQ(o.button, first == 1 ? IDNO : IDYES) << first;
    }
}

TEST(TaskDialog, RadioClickedByMessageCountsWithoutANotification)
{
    const TASKDIALOG_BUTTON radios[] = {{200, u"One"}, {201, u"Two"}, {202, u"Three"}};
    TASKDIALOGCONFIG c;
    c.cRadioButtons = 3;
    c.pRadioButtons = radios;
    c.pszVerificationText = u"Do not ask again";
    c.dwFlags = TDF_VERIFICATION_FLAG_CHECKED;
    Recorder r;
    r.attach(c);
    r.created = [](TaskDialogWindow& w) {
        // No default radio button is named in the config, so the first one, 200, is expected to be
        // checked before any message is sent.
        EXPECT_TRUE(w.isChecked(200)) << "the first radio button by default";
        (void)w.taskMessage(TDM_CLICK_RADIO_BUTTON, 202, 0);
        click(w, IDOK);
    };
    const Outcome o = run(c);
    EXPECT_EQ(o.radio, 202);
    EXPECT_EQ(o.verification, 1);
    // The selection by message changes the result to 202 but tells the callback nothing, so a
    // program that sends the message must not wait for a notification.
    EXPECT_EQ(r.count(TDN_RADIO_BUTTON_CLICKED), 0);
}

TEST(TaskDialog, MarqueeStartsWithTheFlagAndStopsByMessage)
{
    TASKDIALOGCONFIG c;
    c.dwFlags = TDF_SHOW_MARQUEE_PROGRESS_BAR;
    c.pszMainInstruction = u"Working";
    Recorder r;
    r.attach(c);
    // Both start at -1, which neither expectation below accepts, so the test also fails if the
    // lambda does not get as far as reading the bar.
    int before = -1, after = -1;
    r.created = [&](TaskDialogWindow& w) {
        auto* bar = w.findChild<QProgressBar*>();
        // A failed ASSERT leaves only this lambda. The OK click is then not reached, and the
        // watchdog in run() ends the dialog.
        ASSERT_NE(bar, nullptr);
        // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator, so the
        // maximum tells the two modes apart: 0 while the marquee runs and above 0 once it has
        // stopped.
        before = bar->maximum();
        EXPECT_EQ(w.taskMessage(TDM_SET_MARQUEE_PROGRESS_BAR, 0, 0), 0);
        after = bar->maximum();
        click(w, IDOK);
    };
    run(c);
    EXPECT_EQ(before, 0) << "a busy bar";
    EXPECT_GT(after, 0);
}

TEST(TaskDialog, ExpandingAndCollapsingWithAnimationReturnsToTheFirstHeight)
{
    // The expanded text can stand below the content or, with TDF_EXPAND_FOOTER_AREA, in the footer
    // area. The heights must behave alike in both places.
    for (std::uint32_t footer : {0u, std::uint32_t{TDF_EXPAND_FOOTER_AREA}}) {
        TASKDIALOGCONFIG c;
        c.dwFlags = footer;
        c.pszContent = u"Main text";
        c.pszExpandedInformation = u"Details that are\nthree lines\nhigh";
        c.pszFooter = u"Footer";
        Recorder r;
        r.attach(c);
        std::vector<int> heights;
        r.created = [&](TaskDialogWindow& w) {
            heights.push_back(w.height());
            // Finds the expando button by its caption, since its id is not given in the config.
            // The search is case-sensitive, so the expanded text, which begins with "Details", is
            // not taken for it. The result is -1 when no caption matches.
            const int expando = [&] {
                for (int id : w.controlIds())
                    if (w.itemText(id).contains(QStringLiteral("details")))
                        return id;
                return -1;
            }();
            for (int round = 0; round < 2; ++round) {
                w.OnCommand(expando, ui::Notification::Clicked);
                // The animation is driven by hand to its end, so the height read next is final and
                // no real time has to pass. The assertion on fireTimer leaves the lambda if the
                // timer is not running, where the loop would otherwise spin for good.
                while (w.animating())
                    ASSERT_TRUE(w.fireTimer(kAnimationTimer));
                heights.push_back(w.height());
            }
            click(w, IDOK);
        };
        run(c);
        // One height from the start and one after each of the two rounds: first, expanded,
        // collapsed. The size is asserted because the lines below index the vector.
        ASSERT_EQ(heights.size(), 3u);
        EXPECT_GT(heights[1], heights[0]) << footer;
        EXPECT_EQ(heights[2], heights[0]) << footer;
        EXPECT_EQ(r.count(TDN_EXPANDO_BUTTON_CLICKED), 2);
    }
}

TEST(TaskDialog, AnAnswerOfOneToTheTimerResetsItsBase)
{
    for (LRESULT reset : {LRESULT{1}, LRESULT{0}}) {
        TASKDIALOGCONFIG c;
        c.dwFlags = TDF_CALLBACK_TIMER;
        c.pszContent = u"Ticking";
        Recorder r;
        r.attach(c);
        std::vector<WPARAM> ticks;
        // Keeps the value that comes with each tick and answers it with the value under test.
        // Other notifications get 0, so the OK click still closes the dialog.
        r.answer = [&](UINT code, WPARAM w) -> LRESULT {
            if (code == TDN_TIMER)
                ticks.push_back(w);
            return code == TDN_TIMER ? reset : 0;
        };
        r.created = [](TaskDialogWindow& w) {
            EXPECT_EQ(w.timerInterval(kCallbackTimer), kCallbackTimerMs);
            // Sleeping blocks the event loop, so the window's own timer cannot tick meanwhile. The
            // two ticks that follow are fired by hand, one straight after the other.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            w.fireTimer(kCallbackTimer);
            w.fireTimer(kCallbackTimer);
            click(w, IDOK);
        };
        run(c);
        ASSERT_GE(ticks.size(), 2u);
        // The tick carries the milliseconds since the base, so the first is at least 60. After an
        // answer of 1 the count starts again and the second tick, fired at once, is below 60;
        // after 0 it goes on from the old base and cannot be less than the first.
        EXPECT_GE(ticks[0], 60u);
        if (reset == 1)
            EXPECT_LT(ticks[1], 60u);
        else
            EXPECT_GE(ticks[1], ticks[0]);
    }
}

namespace {

// A client that writes down which handlers are called and in which order. It closes itself with OK
// once it has been created, so DoModal returns without a user.
class RecordingClient : public CXTaskDialogMFCClient
{
public:
    std::vector<int> order;
    std::uint32_t contextDuring = 0;
    void OnDialogConstructed() override { order.push_back(TDN_DIALOG_CONSTRUCTED); }
    void OnCreated() override
    {
        order.push_back(TDN_CREATED);
        // Read while the dialog is up, because the client changes this application-wide value only
        // for the length of the run.
        contextDuring = applicationHelpPromptContext();
        // The handle is copied to a local so that the queued lambda does not need the client
        // object. The click is queued for the same reason as in Recorder: the notification has to
        // return first.
        const WindowHandle h = m_hWnd;
        QTimer::singleShot(0, [h] { (void)SendTaskDialogMessage(h, TDM_CLICK_BUTTON, IDOK, 0); });
    }
    bool OnButtonClicked(int id) override
    {
        order.push_back(TDN_BUTTON_CLICKED);
        // The base class gives the answer, so the default behaviour of closing on a button is what
        // the test exercises.
        return CXTaskDialogMFCClient::OnButtonClicked(id);
    }
    void OnNavigated() override { order.push_back(TDN_NAVIGATED); }
    void OnDestroyed() override
    {
        order.push_back(TDN_DESTROYED);
        // The handle must still be usable in this last handler. It is cleared afterwards, as the
        // test checks once DoModal has returned.
        EXPECT_NE(m_hWnd, nullptr);
    }
};

} // namespace

TEST(TaskDialogClient, NotificationsArriveInOrderAndTheHelpContextIsRestored)
{
    // Any value that differs from the dialog's own context will do here; it must be back in place
    // after the run.
    applicationHelpPromptContext() = 0x1234;
    RecordingClient client;
    client.m_texts[1] = u"Log off now?";
    // The config stores only a pointer, so the text is kept in the client's own m_texts, which
    // lives as long as the config does. Changing that string after this line could leave the
    // pointer dangling.
    client.m_config.pszMainInstruction = client.m_texts[1].c_str();
    client.m_nHelpPromptId = 43;
    EXPECT_EQ(client.DoModal(), S_OK);
    EXPECT_EQ(client.m_nButton, IDOK);
    EXPECT_EQ(client.order, (std::vector<int>{TDN_DIALOG_CONSTRUCTED, TDN_CREATED, TDN_BUTTON_CLICKED, TDN_DESTROYED}));
    // The prompt id is added to a base of 0x30000: 43 is 0x2B, which gives 0x3002B.
    EXPECT_EQ(client.contextDuring, 0x3002Bu);
    EXPECT_EQ(applicationHelpPromptContext(), 0x1234u);
    EXPECT_EQ(client.m_hWnd, nullptr);
}

TEST(TaskDialogClient, DefaultCallbacksCloseOnEveryButtonAndNeverResetTheTimer)
{
    CXTaskDialogMFCClient client;
    // The client's constructor has already put its reference data into the config. The static
    // callback finds the client through this value, so the test can call it directly with a null
    // window and no dialog.
    const LONG_PTR self = client.m_config.lpCallbackData;
    for (WPARAM id : {WPARAM{IDOK}, WPARAM{IDCANCEL}, WPARAM{300}})
        EXPECT_EQ(CXTaskDialogClient::TaskDialogCallback(nullptr, TDN_BUTTON_CLICKED, id, 0, self), 0);
    // An answer of 0 lets the time run on; 1 would start it again from zero, as the timer test
    // above shows.
    EXPECT_EQ(CXTaskDialogClient::TaskDialogCallback(nullptr, TDN_TIMER, 5000, 0, self), 0);
}

TEST(TaskDialogClient, TheHyperlinkUrlIsACopyOfItsOwn)
{
    // Stores the URL it receives, so that it can be read after the caller's buffer has changed.
    struct Keeper : CXTaskDialogMFCClient
    {
        std::u16string url;
        void OnHyperlinkClicked(std::u16string u) override { url = std::move(u); }
    } client;
    std::u16string buffer = u"https://example.org/help";
    (void)CXTaskDialogClient::TaskDialogCallback(
        nullptr, TDN_HYPERLINK_CLICKED, 0, reinterpret_cast<LPARAM>(buffer.c_str()), client.m_config.lpCallbackData);
    // Overwrites the text in place with the same number of characters. A client that had kept the
    // pointer instead of a copy would now see a row of x.
    buffer.assign(buffer.size(), u'x');
    EXPECT_EQ(client.url, u"https://example.org/help");
}

TEST(TaskDialogLinks, OnlyWebAddressesAreOpened)
{
    std::vector<std::string> opened;
    // Stands in for the function that opens an address, so nothing is launched and each address
    // that gets through is listed.
    auto record = [&](const std::string& a) { opened.push_back(a); };
    EXPECT_TRUE(openTaskDialogLink(u"https://server.example/reset", record));
    // The scheme is compared without regard to case, but the address is handed on exactly as
    // written, still with HTTP in capitals.
    EXPECT_TRUE(openTaskDialogLink(u"HTTP://server.example/", record));
    for (const char16_t* bad : {u"file:///etc/passwd", u"javascript:alert(1)", u"mailto:a@b", u"/usr/bin/xterm", u""})
        EXPECT_FALSE(openTaskDialogLink(bad, record));
    // Comparing the whole list also proves that none of the refused addresses reached the opener,
    // beyond the false that each of them returned.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://server.example/reset", "HTTP://server.example/"}));
}

TEST(TaskDialog, IconsChangeOnlyWhereTheDialogHasTheirControlAndF1AsksForHelp)
{
    for (bool withIcon : {true, false}) {
        TASKDIALOGCONFIG c;
        c.pszContent = u"Icons";
        if (withIcon)
            c.pszMainIcon = MAKEINTRESOURCEW(TD_WARNING_ICON);
        Recorder r;
        r.attach(c);
        CXTaskDialog dialog;
        r.created = [&](TaskDialogWindow& w) {
            // The number of controls is taken before the message and compared after it: a dialog
            // made without a main icon must not gain a control when it is sent one.
            const std::size_t controls = w.controlIds().size();
            auto* label = w.control<QLabel>(dialog.layout().mainIconId);
            EXPECT_EQ(label != nullptr, withIcon);
            // The cache key identifies a pixmap's contents, so a different key shows that the
            // picture was replaced without comparing pixels.
            const qint64 before = label != nullptr ? label->pixmap().cacheKey() : 0;
            EXPECT_EQ(w.taskMessage(TDM_UPDATE_ICON, 0, TD_ERROR_ICON), 0);
            EXPECT_EQ(w.controlIds().size(), controls) << "no control is gained";
            if (label != nullptr) {
                EXPECT_NE(label->pixmap().cacheKey(), before);
                (void)w.taskMessage(TDM_UPDATE_ICON, 0, 0);
                // A null icon empties the picture but leaves the label where it is, so a later
                // icon message would still have a control to act on.
                EXPECT_TRUE(label->pixmap().isNull());
            }
            QTest::keyClick(&w, Qt::Key_F1);
            click(w, IDOK);
        };
        EXPECT_EQ(run(c, &dialog).button, IDOK);
        EXPECT_EQ(r.count(TDN_HELP), 1);
    }
}

TEST(TaskDialog, CommandLinksTakeTheShieldByMessageAndIdsAreSixteenBits)
{
    // The first id is wider than 16 bits: 0x10000 + 145 is 0x10091, and its low 16 bits are
    // 0x0091, which is 145 again. The window, the messages and the result all use 145.
    const TASKDIALOG_BUTTON links[] = {{0x10000 + 145, u"Reset\nStart again."}, {541, u"Keep"}};
    TASKDIALOGCONFIG c;
    c.dwFlags = TDF_USE_COMMAND_LINKS;
    c.cButtons = 2;
    c.pButtons = links;
    Recorder r;
    r.attach(c);
    r.created = [](TaskDialogWindow& w) {
        auto* link = dynamic_cast<CommandLink*>(w.item(145));
        ASSERT_NE(link, nullptr) << "the id in the template is the low 16 bits";
        EXPECT_EQ(w.defaultId(), 145);
        EXPECT_EQ(w.focusWidget(), link) << "the default link has the focus";
        // The key of the arrow is kept to show that removing the shield brings back the very same
        // image and not merely some other one.
        const qint64 arrow = link->shownImage().cacheKey();
        (void)w.taskMessage(TDM_SET_BUTTON_ELEVATION_REQUIRED_STATE, 145, 1);
        EXPECT_NE(link->shownImage().cacheKey(), arrow);
        (void)w.taskMessage(TDM_SET_BUTTON_ELEVATION_REQUIRED_STATE, 145, 0);
        EXPECT_EQ(link->shownImage().cacheKey(), arrow);
        link->click();
    };
    const Outcome o = run(c);
    EXPECT_EQ(o.button, 145);
    EXPECT_EQ(r.clicked, std::vector<WPARAM>{145});
}

// Enter where the keyboard focus is: on the default link, on the verification box or on another
// link. A link is a push button: the focused one answers, and elsewhere the default one does.
TEST(TaskDialog, EnterAnswersTheFocusedOrTheDefaultCommandLink)
{
    // The default in this test is the second link, 301. A dialog that simply took the first link
    // would therefore fail the first two cases.
    const TASKDIALOG_BUTTON links[] = {{300, u"Restart now\nThe change needs it."}, {301, u"Later"}};
    const struct
    {
        const char* what;
        int focus; // a link's id; 0: the verification box
        int answer;
    } cases[] = {
        {"the default link has the focus", 301, 301},
        {"the verification box has the focus", 0, 301},
        {"another link has the focus", 300, 300},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        TASKDIALOGCONFIG c;
        c.dwFlags = TDF_USE_COMMAND_LINKS;
        c.cButtons = 2;
        c.pButtons = links;
        c.nDefaultButton = 301;
        c.pszVerificationText = u"Remember";
        Recorder r;
        r.attach(c);
        r.created = [&](TaskDialogWindow& w) {
            // The key is sent to the widget that has the focus, as a keyboard would do, so that
            // widget gets the first chance to handle Enter and the dialog acts only if it passes
            // the key on.
            QWidget* focus = k.focus != 0 ? w.item(k.focus) : w.findChild<QCheckBox*>();
            ASSERT_NE(focus, nullptr);
            focus->setFocus();
            QTest::keyClick(focus, Qt::Key_Return);
        };
        const Outcome o = run(c);
        EXPECT_EQ(o.button, k.answer);
        EXPECT_EQ(r.clicked, std::vector<WPARAM>{static_cast<WPARAM>(k.answer)});
        EXPECT_EQ(o.verification, 0) << "Enter never ticks the box";
    }
}

namespace {

// The bundle's own icon as the dialog would show it at `edge` pixels.
QImage ownImage(std::uint16_t id, int edge)
{
    // Converted to the same pixel format as the images taken from the window, so that comparing
    // two QImages compares the pictures and not how they are stored.
    return ui::res::GraphicsAssets::instance()
        .iconImage(id, QSize(edge, edge), ui::res::AssetLibrary::TaskDialog)
        .convertToFormat(QImage::Format_ARGB32);
}

QImage shown(const QIcon& icon, int edge)
{
    return icon.pixmap(edge, edge).toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

TEST(TaskDialog, IconsAreTheEmulationsOwnDrawingsAtTheirSizes)
{
    // Without the asset bundle the comparisons below would mean nothing, so the test stops here
    // and prints the path that was looked for.
    ASSERT_TRUE(ui::res::GraphicsAssets::instance().ensureLoaded()) << ui::res::assetBundlePath();
    // Each image must exist before it serves as a reference: two null images compare equal, so a
    // missing drawing could otherwise pass unnoticed.
    for (std::uint16_t id :
         {kArrowIconId, kHoverArrowIconId, kShieldIconId, kErrorIconId, kWarningIconId, kInformationIconId})
        ASSERT_FALSE(ownImage(id, 16).isNull()) << id;
    // A predefined value and, from a caller that names no module, the same resource id both give
    // the own icon.
    struct Case
    {
        PCWSTR main;
        PCWSTR footer;
        std::uint16_t mainId;
        std::uint16_t footerId;
    } const cases[] = {
        {MAKEINTRESOURCEW(TD_ERROR_ICON), MAKEINTRESOURCEW(TD_INFORMATION_ICON), kErrorIconId, kInformationIconId},
        {MAKEINTRESOURCEW(kWarningIconId), MAKEINTRESOURCEW(kShieldIconId), kWarningIconId, kShieldIconId},
    };
    const TASKDIALOG_BUTTON links[] = {{300, u"Reset\nStart again."}};
    for (const Case& k : cases) {
        TASKDIALOGCONFIG c;
        c.dwFlags = TDF_USE_COMMAND_LINKS;
        c.cButtons = 1;
        c.pButtons = links;
        c.pszContent = u"Icons";
        c.pszFooter = u"Footer";
        c.pszMainIcon = k.main;
        c.pszFooterIcon = k.footer;
        Recorder r;
        r.attach(c);
        CXTaskDialog dialog;
        r.created = [&](TaskDialogWindow& w) {
            auto* main = w.control<QLabel>(dialog.layout().mainIconId);
            auto* footer = w.control<QLabel>(dialog.layout().footerIconId);
            ASSERT_TRUE(main != nullptr && footer != nullptr);
            // The main icon is drawn at 32 pixels and the footer icon at 16. Each is compared
            // pixel for pixel with the bundle's drawing for that size.
            EXPECT_EQ(main->pixmap().toImage().convertToFormat(QImage::Format_ARGB32), ownImage(k.mainId, 32));
            EXPECT_EQ(footer->pixmap().toImage().convertToFormat(QImage::Format_ARGB32), ownImage(k.footerId, 16));
            auto* link = dynamic_cast<CommandLink*>(w.item(300));
            ASSERT_NE(link, nullptr);
            EXPECT_EQ(shown(link->shownImage(), 16), ownImage(kArrowIconId, 16));
            // Enter and leave are sent as events, so the hover state does not depend on where the
            // real pointer is.
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QApplication::sendEvent(link, &enter);
            EXPECT_EQ(shown(link->shownImage(), 16), ownImage(kHoverArrowIconId, 16)) << "under the mouse";
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(link, &leave);
            (void)w.taskMessage(TDM_SET_BUTTON_ELEVATION_REQUIRED_STATE, 300, 1);
            EXPECT_EQ(shown(link->shownImage(), 16), ownImage(kShieldIconId, 16));
            link->click();
        };
        EXPECT_EQ(run(c, &dialog).button, 300);
    }
}

TEST(TaskDialog, AResourceIdIsTheCallingProgramsIcon)
{
    // The module carries no strings; only its name matters here, because icons are looked up under
    // it.
    static const ui::res::ResourceModule caller("ZxpTaskCaller", {});
    const QImage own =
        ui::res::moduleImage("ZxpTaskCaller", ui::res::AssetType::Icon, 150).convertToFormat(QImage::Format_ARGB32);
    // Makes sure that the program's icon 150 really exists. If it were missing, `own` would be a
    // null image and the comparison further down would prove nothing.
    ASSERT_EQ(own.size(), QSize(32, 32));
    // `ran` tells whether the dialog opens at all, and `footerShown` whether it then has a footer
    // icon. A missing main icon is an error, while a missing footer icon is merely left out.
    struct Case
    {
        const char* name;
        PCWSTR main;
        PCWSTR footer;
        bool ran;
        bool footerShown;
    } const cases[] = {
        {"the program's icon in both places", MAKEINTRESOURCEW(150), MAKEINTRESOURCEW(150), true, true},
        {"a footer icon the program lacks is left out", MAKEINTRESOURCEW(150), MAKEINTRESOURCEW(151), true, false},
        {"a main icon the program lacks fails the run", MAKEINTRESOURCEW(151), nullptr, false, false},
        // The emulation's own ids are the program's too once it names its module.
        {"an own icon's id the program lacks", MAKEINTRESOURCEW(kErrorIconId), nullptr, false, false},
    };
    for (const Case& k : cases) {
        TASKDIALOGCONFIG c;
        c.hInstance = &caller;
        c.pszContent = u"Icons";
        c.pszFooter = u"Footer";
        c.pszMainIcon = k.main;
        c.pszFooterIcon = k.footer;
        Recorder r;
        r.attach(c);
        CXTaskDialog dialog;
        QImage main, footer;
        bool footerIcon = false;
        r.created = [&](TaskDialogWindow& w) {
            if (auto* label = w.control<QLabel>(dialog.layout().mainIconId))
                main = label->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
            // The layout marks an absent footer icon with kNoControl. This is tested first, so the
            // label is looked up only when there is a real id.
            footerIcon = dialog.layout().footerIconId != kNoControl;
            if (auto* label = footerIcon ? w.control<QLabel>(dialog.layout().footerIconId) : nullptr)
                footer = label->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
            click(w, IDOK);
        };
        const Outcome o = run(c, &dialog);
        if (!k.ran) {
            // A main icon that cannot be found fails with system error 1814 turned into a result
            // code. The window did not run, so the remaining checks are skipped.
            EXPECT_EQ(o.hr, systemErrorResult(1814)) << k.name;
            continue;
        }
        EXPECT_EQ(o.button, IDOK) << k.name;
        EXPECT_EQ(main, own) << k.name;
        EXPECT_EQ(footerIcon, k.footerShown) << k.name;
        if (k.footerShown) {
            // Only the size is checked, since `own` was loaded at 32 pixels and cannot be compared
            // with the 16-pixel footer picture.
            EXPECT_EQ(footer.size(), QSize(16, 16)) << k.name;
        }
    }
}

TEST(TaskDialog, OnlyTheErrorWarningAndInformationIconsSoundOnceBeforeCreated)
{
    // The config takes the address of this QIcon as its icon handle, so the icon is declared
    // outside the loop and outlives every run.
    QIcon handle = QApplication::style()->standardIcon(QStyle::SP_MessageBoxCritical);
    struct Case
    {
        const char* name;
        PCWSTR main;
        bool useHandle;
        // The exact list of sounds expected. An empty one means silence: the sound follows the
        // predefined icon value, so the same error picture given by its resource id makes none.
        std::vector<EventSound> heard;
    } const cases[] = {
        {"error", MAKEINTRESOURCEW(TD_ERROR_ICON), false, {EventSound::Error}},
        {"warning", MAKEINTRESOURCEW(TD_WARNING_ICON), false, {EventSound::Warning}},
        {"information", MAKEINTRESOURCEW(TD_INFORMATION_ICON), false, {EventSound::Information}},
        {"shield", MAKEINTRESOURCEW(TD_SHIELD_ICON), false, {}},
        {"resource id of the error icon", MAKEINTRESOURCEW(kErrorIconId), false, {}},
        {"a handle", nullptr, true, {}},
        {"no icon", nullptr, false, {}},
    };
    for (const Case& k : cases) {
        TASKDIALOGCONFIG c;
        c.pszContent = u"Sound";
        c.pszMainIcon = k.main;
        if (k.useHandle) {
            c.dwFlags = TDF_USE_HICON_MAIN;
            c.hMainIcon = &handle;
        }
        Recorder r;
        r.attach(c);
        CXTaskDialog dialog;
        std::vector<EventSound> heard;
        std::size_t codesAtSound = 0;
        // Replaces the dialog's sound function, so the machine stays silent. It also notes how
        // many notifications had arrived when the sound was asked for: a count of 1 places it
        // between the first notification and the second.
        dialog.sound = [&](EventSound s) {
            heard.push_back(s);
            codesAtSound = r.codes.size();
        };
        r.created = [&](TaskDialogWindow& w) {
            // A new icon makes no sound (under TDF_USE_HICON_MAIN the message carries a handle).
            (void)w.taskMessage(TDM_UPDATE_ICON, 0,
                                k.useHandle ? reinterpret_cast<LPARAM>(&handle) : LPARAM{TD_ERROR_ICON});
            click(w, IDOK);
        };
        EXPECT_EQ(run(c, &dialog).button, IDOK) << k.name;
        // The comparison is made after the run, so a sound caused by the icon message would appear
        // here as an extra entry.
        EXPECT_EQ(heard, k.heard) << k.name;
        if (!heard.empty()) {
            EXPECT_EQ(codesAtSound, 1U) << k.name << ": after TDN_DIALOG_CONSTRUCTED, before TDN_CREATED";
        }
    }
}

// The real desktop library where the machine has it: without a sound server or device the call
// fails quietly and returns; with one it starts the theme's sound and returns without waiting.
TEST(TaskDialogSound, TheDesktopLibraryPlaysOrFailsQuietly)
{
    // Loaded at run time, so the program builds and starts without the library, and the test is
    // skipped where it is missing.
    void* lib = ::dlopen("libcanberra.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
        GTEST_SKIP() << "libcanberra0 is not installed";
    // The library's own answer for the same event in a context of the test's own: where it can
    // play, the dialog's call must play too; where it cannot, the call must say so.
    using Create = int (*)(void**);
    using Play = int (*)(void*, std::uint32_t, ...);
    using Destroy = int (*)(void*);
    auto create = reinterpret_cast<Create>(::dlsym(lib, "ca_context_create"));
    auto play = reinterpret_cast<Play>(::dlsym(lib, "ca_context_play"));
    auto destroy = reinterpret_cast<Destroy>(::dlsym(lib, "ca_context_destroy"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(play, nullptr);
    ASSERT_NE(destroy, nullptr);
    void* context = nullptr;
    ASSERT_EQ(create(&context), 0);
    const std::pair<EventSound, const char*> sounds[] = {{EventSound::Error, "dialog-error"},
                                                         {EventSound::Warning, "dialog-warning"},
                                                         {EventSound::Information, "dialog-information"}};
    for (const auto& [sound, id] : sounds) {
        EXPECT_STREQ(eventSoundId(sound), id);
        // The property list is variable in length, pairs of name and value, and needs a null
        // pointer at its end to stop the library reading on. A result of 0 means that the sound
        // was accepted.
        const bool libraryPlays =
            play(context, 1, "event.id", id, "event.description", "test", static_cast<const char*>(nullptr)) == 0;
        // Whether this machine can play is not known beforehand, so the library's own answer for
        // the same event is the expected value instead of a fixed true or false.
        EXPECT_EQ(playDesktopEventSound(sound), libraryPlays) << id;
    }
    (void)destroy(context);
    ::dlclose(lib);
}

TEST(TaskDialog, TaskMessagesDriveButtonsRadiosTheVerificationTextsAndTheBar)
{
    const TASKDIALOG_BUTTON buttons[] = {{300, u"Apply"}};
    const TASKDIALOG_BUTTON radios[] = {{200, u"One"}, {201, u"Two"}};
    TASKDIALOGCONFIG c;
    c.cButtons = 1;
    c.pButtons = buttons;
    c.cRadioButtons = 2;
    c.pRadioButtons = radios;
    c.pszMainInstruction = u"Main";
    c.pszContent = u"Content";
    c.pszExpandedInformation = u"More";
    c.pszFooter = u"Footer";
    c.pszVerificationText = u"Remember";
    // Expanded from the start, so that the expanded text is on view while its messages are tried.
    c.dwFlags = TDF_SHOW_PROGRESS_BAR | TDF_EXPANDED_BY_DEFAULT;
    Recorder r;
    r.attach(c);
    CXTaskDialog dialog;
    // The expectations inside the lambda count for nothing if it does not run, so this flag is
    // checked after the dialog has closed.
    bool acted = false;
    r.created = [&](TaskDialogWindow& w) {
        acted = true;
        const Layout& layout = dialog.layout();
        // Buttons: disabled by message, a user's click does nothing; enabled again, it works.
        EXPECT_EQ(w.taskMessage(TDM_ENABLE_BUTTON, 300, 0), 0);
        EXPECT_FALSE(w.item(300)->isEnabled());
        // A click made as a user would make it reports false on a disabled control and leaves the
        // dialog open for the steps that follow.
        EXPECT_FALSE(ui::testing::clickControl(&w, 300));
        // The radio message touches radio buttons only.
        EXPECT_EQ(w.taskMessage(TDM_ENABLE_RADIO_BUTTON, 201, 0), 0);
        EXPECT_FALSE(w.item(201)->isEnabled());
        // The message answers 0 whether or not it acted, so the check on the button below is what
        // shows that it was ignored.
        EXPECT_EQ(w.taskMessage(TDM_ENABLE_RADIO_BUTTON, 300, 1), 0);
        EXPECT_FALSE(w.item(300)->isEnabled()) << "a push button is no radio button";
        EXPECT_EQ(w.taskMessage(TDM_ENABLE_BUTTON, 300, 1), 0);
        EXPECT_TRUE(w.item(300)->isEnabled());
        EXPECT_EQ(w.taskMessage(TDM_ENABLE_RADIO_BUTTON, 201, 1), 0);
        EXPECT_TRUE(w.item(201)->isEnabled());

        // The verification box: set and focused, then cleared; no notification either way.
        EXPECT_EQ(w.taskMessage(TDM_CLICK_VERIFICATION, 1, 1), 0);
        // The first parameter is the new check state and the second asks for the focus, so this
        // call does both.
        EXPECT_TRUE(w.isChecked(layout.verificationId));
        EXPECT_EQ(w.focusWidget(), w.item(layout.verificationId));
        EXPECT_EQ(w.taskMessage(TDM_CLICK_VERIFICATION, 0, 0), 0);
        EXPECT_FALSE(w.isChecked(layout.verificationId));
        EXPECT_EQ(w.taskMessage(TDM_CLICK_VERIFICATION, 1, 0), 0);

        // Element texts: the four elements by number; an unknown one is refused by "set" only.
        const std::pair<WPARAM, int> elements[] = {{TDE_CONTENT, layout.contentId},
                                                   {TDE_EXPANDED_INFORMATION, layout.expandedId},
                                                   {TDE_FOOTER, layout.footerId},
                                                   {TDE_MAIN_INSTRUCTION, layout.mainInstructionId}};
        for (const auto& [element, id] : elements) {
            ASSERT_NE(id, kNoControl) << element;
            // Each element gets a text ending in its own number, so a text written to the wrong
            // control is noticed. The expression gives a digit only for numbers from 0 to 9.
            const std::u16string set = u"set " + std::u16string(1, char16_t(u'0' + element));
            EXPECT_EQ(w.taskMessage(TDM_SET_ELEMENT_TEXT, element, reinterpret_cast<LPARAM>(set.c_str())), 1);
            EXPECT_EQ(w.itemText(id), ui::qs(set)) << element;
            const std::u16string updated = u"updated " + std::u16string(1, char16_t(u'0' + element));
            EXPECT_EQ(w.taskMessage(TDM_UPDATE_ELEMENT_TEXT, element, reinterpret_cast<LPARAM>(updated.c_str())), 1);
            EXPECT_EQ(w.itemText(id), ui::qs(updated)) << element;
        }
        EXPECT_EQ(w.taskMessage(TDM_SET_ELEMENT_TEXT, TDE_FOOTER, 0), 1);
        EXPECT_TRUE(w.itemText(layout.footerId).isEmpty()) << "null clears";
        // For an unknown element, "set" answers 0 and "update" answers 1, so only the first tells
        // the sender that nothing was changed.
        EXPECT_EQ(w.taskMessage(TDM_SET_ELEMENT_TEXT, 7, reinterpret_cast<LPARAM>(u"x")), 0);
        EXPECT_EQ(w.taskMessage(TDM_UPDATE_ELEMENT_TEXT, 7, reinterpret_cast<LPARAM>(u"x")), 1);

        // The bar: range and position answer what they replace.
        auto* bar = w.control<QProgressBar>(layout.progressId);
        ASSERT_NE(bar, nullptr);
        // A range is packed into one number with the minimum in the low 16 bits and the maximum in
        // the high 16: (60 << 16) | 10 is 3932170 and means 10 to 60. The answer is the range
        // before it, 0 to 100, which packs to 6553600.
        EXPECT_EQ(w.taskMessage(TDM_SET_PROGRESS_BAR_RANGE, 0, (60 << 16) | 10), (100 << 16) | 0);
        EXPECT_EQ(bar->minimum(), 10);
        EXPECT_EQ(bar->maximum(), 60);
        EXPECT_EQ(w.taskMessage(TDM_SET_PROGRESS_BAR_RANGE, 0, (60 << 16) | 10), (60 << 16) | 10);
        (void)w.taskMessage(TDM_SET_PROGRESS_BAR_POS, 35, 0);
        EXPECT_EQ(bar->value(), 35);
        // Moving to 60, the maximum set above, also fills the bar completely. The colour checks
        // below need that, since they sample its middle.
        EXPECT_EQ(w.taskMessage(TDM_SET_PROGRESS_BAR_POS, 60, 0), 35);
        EXPECT_EQ(bar->value(), 60);

        // The state shows in the bar's colour: red for an error, yellow while paused, back to normal.
        const auto chunk = [&] {
            // Takes the colour at the centre of the bar as it is really drawn. The bar is full at
            // this point, so the centre belongs to the filled part.
            const QImage image = bar->grab().toImage();
            return QColor(image.pixel(image.width() / 2, image.height() / 2));
        };
        const QColor normal = chunk();
        EXPECT_EQ(w.taskMessage(TDM_SET_PROGRESS_BAR_STATE, PBST_ERROR, 0), 1);
        const QColor error = chunk();
        // Margins of 100 between the channels are used in place of exact colours, so the shade may
        // vary while red and yellow are still told apart. Yellow needs both red and green well
        // above blue.
        EXPECT_GT(error.red(), error.green() + 100) << error.name().toStdString();
        EXPECT_GT(error.red(), error.blue() + 100) << error.name().toStdString();
        EXPECT_EQ(w.taskMessage(TDM_SET_PROGRESS_BAR_STATE, PBST_PAUSED, 0), 1);
        const QColor paused = chunk();
        EXPECT_GT(paused.red(), paused.blue() + 100) << paused.name().toStdString();
        EXPECT_GT(paused.green(), paused.blue() + 100) << paused.name().toStdString();
        EXPECT_EQ(w.taskMessage(TDM_SET_PROGRESS_BAR_STATE, PBST_NORMAL, 0), 1);
        EXPECT_EQ(chunk(), normal);

        (void)w.taskMessage(TDM_CLICK_RADIO_BUTTON, 201, 0);
        EXPECT_TRUE(ui::testing::clickControl(&w, 300));
    };
    const Outcome o = run(c, &dialog);
    EXPECT_TRUE(acted);
    EXPECT_EQ(o.button, 300);
    EXPECT_EQ(o.radio, 201);
    // The box was cleared once in between, but the last message ticked it again, and that is the
    // state the run reports.
    EXPECT_EQ(o.verification, 1);
    EXPECT_EQ(r.count(TDN_VERIFICATION_CLICKED), 0);
    EXPECT_EQ(r.count(TDN_RADIO_BUTTON_CLICKED), 0);
}

namespace {

// A minimal dialog that serves as the owner in the next test. The template refers to this array,
// so both are constants at namespace scope.
constexpr ui::Control kOwnerControls[] = {
    {.id = ui::IDOK, .kind = ui::ControlKind::DefaultButton, .text = u"OK", .rect = {10, 10, 50, 14}},
};
constexpr ui::DialogTemplate kOwnerTemplate{
    .id = 1, .caption = u"Owner", .size = {100, 40}, .controls = kOwnerControls};

} // namespace

TEST(TaskDialogClient, TheDefaultHelpHandlerSendsTheHelpRequestToTheOwner)
{
    ui::Dialog owner(kOwnerTemplate);
    ASSERT_TRUE(owner.Create(false));
    std::vector<HELPINFO> received;
    owner.onMessage(WM_HELP, [&](WPARAM, LPARAM l) {
        // The structure is copied at once, because the message hands over only a pointer and the
        // values are examined after the dialog has gone.
        received.push_back(*reinterpret_cast<const HELPINFO*>(l));
        return LRESULT{1};
    });
    struct Client : CXTaskDialogMFCClient
    {
        // Keeps the window's handle for the comparison after DoModal, by which time the client's
        // own m_hWnd has been cleared.
        WindowHandle shown = nullptr;
        void OnCreated() override
        {
            shown = m_hWnd;
            const WindowHandle h = m_hWnd;
            QTimer::singleShot(0, [h] {
                if (TaskDialogWindow* w = windowOf(h)) {
                    // Help is asked for first and OK pressed afterwards, since the click ends the
                    // dialog.
                    QTest::keyClick(w, Qt::Key_F1);
                    click(*w, IDOK);
                }
            });
        }
    } client;
    client.m_config.hwndParent = ui::toHandle(&owner);
    client.m_texts[1] = u"Help?";
    client.m_config.pszMainInstruction = client.m_texts[1].c_str();
    EXPECT_EQ(client.DoModal(), S_OK);
    ASSERT_EQ(received.size(), 1u) << "F1 in the dialog reaches its owner once";
    EXPECT_EQ(received[0].cbSize, 40u);
    EXPECT_EQ(received[0].iContextType, HELPINFO_WINDOW);
    EXPECT_EQ(received[0].iCtrlId, 0);
    // The request names the task dialog's window as the item, not the owner that receives it.
    EXPECT_EQ(received[0].hItemHandle, client.shown);
    EXPECT_NE(received[0].hItemHandle, nullptr);
    EXPECT_EQ(received[0].dwContextId, 0u);
    // The position is read after the run, so the check assumes that the pointer has not moved
    // since F1 was pressed.
    const QPoint cursor = QCursor::pos();
    EXPECT_EQ(received[0].MousePos.x, cursor.x());
    EXPECT_EQ(received[0].MousePos.y, cursor.y());
    owner.DestroyWindow();
}

namespace {

const QColor kWhite(255, 255, 255);
const QColor kLinkText(0, 51, 153);
const QColor kLinkHoverText(7, 74, 229);
const QColor kLinkDisabledText(144, 144, 144);

// How far a pixel lies from the line between white and `colour` (text drawn in `colour` over white,
// anti-aliased, lies on it).
double offLine(const QColor& pixel, const QColor& colour)
{
    // Both colours are shifted so that white becomes the origin; `d` is then the direction from
    // white to the full text colour, and `p` the pixel on the same scale.
    const double d[3] = {colour.redF() - 1, colour.greenF() - 1, colour.blueF() - 1};
    const double p[3] = {pixel.redF() - 1, pixel.greenF() - 1, pixel.blueF() - 1};
    const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    // The share of the text colour that comes nearest to the pixel, held between 0 and 1 so that
    // the line ends at white and at the colour. If the colour is white, `dd` is 0 and the division
    // is skipped.
    const double a = dd > 0 ? std::clamp((p[0] * d[0] + p[1] * d[1] + p[2] * d[2]) / dd, 0.0, 1.0) : 0.0;
    double off = 0;
    for (int i = 0; i < 3; ++i)
        off += (p[i] - a * d[i]) * (p[i] - a * d[i]);
    // This is the squared distance, which is enough for comparing. Against (0, 51, 153), a
    // half-covered pixel of about (128, 153, 204) gives nearly 0, while black has its share cut
    // from 1.22 to 1 and gives 0.04 + 0.36 = 0.4.
    return off;
}

// With no ink found, the box stays empty and the colour invalid, so callers check the box before
// they use the colour.
struct Ink
{
    QRect box;      // where the text's pixels lie
    QColor darkest; // the pixel farthest from white
};

// The text's pixels within `area` (anything that is neither white nor the pressed grey).
Ink inkIn(const QImage& image, const QRect& area)
{
    Ink ink;
    int best = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c(image.pixel(x, y));
            const int distance = (255 - c.red()) + (255 - c.green()) + (255 - c.blue());
            // The limit of 60 leaves out the pressed background, since (240, 240, 240) is 15 away
            // in each channel, 45 in all. The focus frame (178, 240, 255) is 92 away and would
            // count as ink, so callers pass an area that starts inside the frame.
            if (distance < 60)
                continue;
            ink.box |= QRect(x, y, 1, 1);
            if (distance > best) {
                best = distance;
                ink.darkest = c;
            }
        }
    return ink;
}

// Which of the three text colours the ink was drawn in.
QColor inkColour(const QColor& darkest)
{
    // The darkest pixel is the least mixed with white and so the best evidence. Close to white the
    // three lines run together and a pale pixel would fit all of them about equally well.
    QColor best;
    double least = 1e9;
    for (const QColor& c : {kLinkText, kLinkHoverText, kLinkDisabledText})
        if (offLine(darkest, c) < least) {
            least = offLine(darkest, c);
            best = c;
        }
    return best;
}

QIcon solidIcon(const QColor& colour)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(colour);
    return QIcon(pixmap);
}

} // namespace

TEST(CommandLinkDrawing, FramesBackgroundsTextColoursAndPlacesFollowTheState)
{
    QWidget window;
    window.resize(420, 100);
    QFont large = window.font();
    large.setPixelSize(20);
    large.setBold(true);
    QFont normal = window.font();
    normal.setPixelSize(12);
    normal.setBold(true);
    auto* link =
        new CommandLink(QStringLiteral("Reset the key\nStarts again with a new key-file."), large, normal, &window);
    link->setGeometry(10, 10, 400, 70);
    // A second widget that can take the focus, so that the link can be shown without it.
    auto* other = new QPushButton(QStringLiteral("Other"), &window);
    other->setGeometry(10, 82, 60, 16);
    window.show();
    window.activateWindow();
    // A widget has the keyboard focus only in an active window, so the focus cases cannot be
    // checked before this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    // Sets or clears the hover state by sending the events directly, independent of the real
    // pointer.
    const auto hover = [&](bool on) {
        if (on) {
            QEnterEvent enter(QPointF(5, 5), QPointF(15, 15), QPointF(15, 15));
            QApplication::sendEvent(link, &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(link, &leave);
        }
    };
    // The first four flags are the state to set up, and the three colours are what must then be
    // drawn for the top edge, the background and the text.
    struct Case
    {
        const char* name;
        bool hover, focus, pressed, enabled;
        QColor frame;
        QColor inside;
        QColor text;
    } const cases[] = {
        {"plain", false, false, false, true, kWhite, kWhite, kLinkText},
        {"focused", false, true, false, true, QColor(178, 240, 255), kWhite, kLinkText},
        {"hovering wins over the focus", true, true, false, true, QColor(198, 198, 198), kWhite, kLinkHoverText},
        {"pressed while hovering", true, false, true, true, QColor(198, 198, 198), QColor(240, 240, 240), kLinkText},
        {"disabled", false, false, false, false, kWhite, kWhite, kLinkDisabledText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link->setEnabled(c.enabled);
        if (c.focus)
            link->setFocus();
        else
            other->setFocus();
        ASSERT_EQ(link->hasFocus(), c.focus);
        hover(c.hover);
        ASSERT_EQ(link->hovering(), c.hover);
        // Shows the button as pressed without clicking it. It is released again at the end of each
        // round, together with the hover state, so no state carries over to the next row.
        link->setDown(c.pressed);
        const QImage image = link->grab().toImage();
        EXPECT_EQ(QColor(image.pixel(image.width() / 2, 0)), c.frame) << "top edge of the frame";
        // Four pixels in from the right edge, at half height: inside the frame and to the right of
        // where the text is expected, so the background alone is sampled.
        EXPECT_EQ(QColor(image.pixel(image.width() - 4, image.height() / 2)), c.inside);
        // Four pixels are cut off on each side, so that the frame's colour is not mistaken for
        // text.
        const Ink ink = inkIn(image, QRect(4, 4, image.width() - 8, image.height() - 8));
        ASSERT_FALSE(ink.box.isEmpty());
        EXPECT_EQ(inkColour(ink.darkest), c.text) << ink.darkest.name().toStdString();
        link->setDown(false);
        hover(false);
    }
    link->setEnabled(true);
    other->setFocus();

    // Title and note: the title from y 10 in the large font, the note below it.
    const int titleHeight =
        QFontMetrics(large).boundingRect(link->rect(), Qt::TextSingleLine, QStringLiteral("Reset the key")).height();
    QImage image = link->grab().toImage();
    // The two search areas do not touch. With a title height of 24 in a 70-pixel item, the title
    // is looked for in rows 4 to 33 and the note in rows 39 to 65.
    const Ink title = inkIn(image, QRect(4, 4, image.width() - 8, 10 + titleHeight - 4));
    const Ink note = inkIn(image, QRect(4, titleHeight + 15, image.width() - 8, image.height() - titleHeight - 19));
    EXPECT_FALSE(title.box.isEmpty());
    EXPECT_FALSE(note.box.isEmpty());
    EXPECT_GE(title.box.top(), 10);
    EXPECT_GT(title.box.height(), note.box.height()) << "the title in the larger font";
    // Without an image the text starts at 10 pixels.
    EXPECT_GE(title.box.left(), 10);
    // A little room is left above 10, because a letter's ink need not begin exactly at its
    // starting position.
    EXPECT_LT(title.box.left(), 20);

    // One line only: centred in the item.
    link->setText(QStringLiteral("Keep"));
    image = link->grab().toImage();
    const Ink single = inkIn(image, QRect(4, 4, image.width() - 8, image.height() - 8));
    ASSERT_FALSE(single.box.isEmpty());
    EXPECT_NEAR(single.box.center().y(), image.height() / 2, 3);

    // An arrow image at 10 pixels, vertically centred; the text then starts at 36. Hovering shows the
    // hover arrow; the shield stays on hover.
    const QColor arrowColour(0, 160, 0), hoverArrowColour(160, 0, 160), shieldColour(200, 120, 0);
    link->setArrows(solidIcon(arrowColour), solidIcon(hoverArrowColour));
    // The second argument marks the image as an arrow, which gives way to the hover arrow under
    // the mouse. The shield is set with false further down and therefore stays.
    link->setImage(solidIcon(arrowColour), true);
    image = link->grab().toImage();
    // The image covers x from 10 to 25, so 18 lies at its middle.
    EXPECT_EQ(QColor(image.pixel(18, image.height() / 2)), arrowColour);
    // In a height of 70 the image begins at row (70 - 16) / 2 = 27. Row 25 is just above it and
    // must still be white.
    EXPECT_EQ(QColor(image.pixel(18, (image.height() - 16) / 2 - 2)), kWhite) << "the image is 16 pixels, centred";
    // The search starts at x 30, past the image, whose colour would otherwise count as ink. The
    // text is expected from 36: 10 pixels of margin, 16 of image and a gap of 10.
    const Ink shifted = inkIn(image, QRect(30, 4, image.width() - 34, image.height() - 8));
    EXPECT_GE(shifted.box.left(), 36);
    EXPECT_LT(shifted.box.left(), 46);
    hover(true);
    EXPECT_EQ(QColor(link->grab().toImage().pixel(18, image.height() / 2)), hoverArrowColour);
    hover(false);
    link->setImage(solidIcon(shieldColour), false);
    hover(true);
    EXPECT_EQ(QColor(link->grab().toImage().pixel(18, image.height() / 2)), shieldColour);
    hover(false);
}
