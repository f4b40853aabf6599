// The emulation run offscreen as a caller runs it: a recording callback acts on the window once it
// is created (posting the clicks and keys a user would make) and every run is bounded by a
// watchdog that ends a dialog left open.
#include "common/taskdialog/CommandLink.h"
#include "common/taskdialog/TaskDialog.h"
#include "common/taskdialog/TaskDialogClient.h"
#include "common/taskdialog/TaskDialogWindow.h"
#include "ui/resources/GraphicsAssets.h"
#include "ui/resources/Satellite.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace zxp;
using namespace zxp::taskdialog;

namespace {

TaskDialogWindow* windowOf(WindowHandle h)
{
    return dynamic_cast<TaskDialogWindow*>(ui::widgetFromHandle(h));
}

struct Recorder
{
    std::vector<UINT> codes;
    std::vector<WPARAM> clicked;
    // Runs once the dialog is up (after TDN_CREATED, inside its modal loop).
    std::function<void(TaskDialogWindow&)> created;
    // The callback's answer to a notification; 0 when not set.
    std::function<LRESULT(UINT, WPARAM)> answer;

    static HRESULT callback(WindowHandle h, UINT msg, WPARAM w, LPARAM, LONG_PTR ref)
    {
        auto* r = reinterpret_cast<Recorder*>(ref);
        r->codes.push_back(msg);
        if (msg == TDN_BUTTON_CLICKED)
            r->clicked.push_back(w);
        if (msg == TDN_CREATED && r->created)
            QTimer::singleShot(0, [r, h] {
                if (TaskDialogWindow* win = windowOf(h))
                    r->created(*win);
            });
        return r->answer ? static_cast<HRESULT>(r->answer(msg, w)) : 0;
    }
    void attach(TASKDIALOGCONFIG& c)
    {
        c.pfCallback = &Recorder::callback;
        c.lpCallbackData = reinterpret_cast<LONG_PTR>(this);
    }
    long count(UINT code) const { return std::count(codes.begin(), codes.end(), code); }
};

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
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        if (auto* d = dynamic_cast<ui::Dialog*>(QApplication::activeModalWidget()))
            d->EndDialog(-99);
    });
    watchdog.start(10000);
    CXTaskDialog own;
    Outcome o;
    o.hr = (dialog != nullptr ? dialog : &own)->RunIndirect(config, &o.button, &o.radio, &o.verification);
    return o;
}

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
    r.created = [&](TaskDialogWindow& w) {
        EXPECT_EQ(w.itemText(IDOK), QStringLiteral("OK"));
        EXPECT_EQ(w.defaultId(), IDOK);
        title = w.windowTitle();
        QTest::keyClick(&w, Qt::Key_Return);
    };
    const Outcome o = run(c);
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.button, IDOK);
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
    c.nDefaultButton = 999;
    c.pszVerificationText = u"Remember";
    Recorder r;
    r.attach(c);
    r.created = [](TaskDialogWindow& w) {
        w.findChild<QCheckBox*>()->setFocus(); // away from the push button
        QTest::keyClick(&w, Qt::Key_Return);
    };
    const Outcome o = run(c);
    EXPECT_EQ(o.button, IDOK);
    EXPECT_EQ(r.clicked, std::vector<WPARAM>{IDOK});
}

TEST(TaskDialog, FailuresBeforeTheWindowReturnAFailureAndNothingChosen)
{
    static const ui::res::BuiltinString strings[] = {{100, u"Known"}};
    static const ui::res::ResourceModule module("ZxpTaskDialogTestModule", strings);
    struct Row
    {
        const char* name;
        std::function<void(TASKDIALOGCONFIG&)> setUp;
    };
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
        EXPECT_EQ(o.button, 77) << "no window ran";
        EXPECT_EQ(o.radio, -1);
        EXPECT_EQ(o.verification, 0);
        EXPECT_TRUE(r.codes.empty());
    }
}

TEST(TaskDialog, CaptionsComeFromTheEmulationsOwnStringsNotTheCallers)
{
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
            QTest::keyClick(&w, Qt::Key_Escape);
            w.close();
            QTimer::singleShot(0, &w, [&w] { click(w, IDOK); });
        };
        const Outcome o = run(c);
        EXPECT_EQ(o.button, row.expected) << row.flags << " " << row.common;
        EXPECT_EQ(r.clicked.front(), static_cast<WPARAM>(row.expected)) << "nothing is sent for an ignored Escape";
    }
}

TEST(TaskDialog, OnlyAnAnswerOfExactlyOneKeepsTheDialogOpen)
{
    for (LRESULT first : {LRESULT{1}, LRESULT{0}, LRESULT{2}, LRESULT{-1}}) {
        TASKDIALOGCONFIG c;
        c.dwCommonButtons = TDCBF_YES_BUTTON | TDCBF_NO_BUTTON;
        Recorder r;
        r.attach(c);
        int answered = 0;
        r.answer = [&](UINT code, WPARAM) -> LRESULT {
            if (code != TDN_BUTTON_CLICKED)
                return 0;
            return answered++ == 0 ? first : 0;
        };
        r.created = [](TaskDialogWindow& w) {
            click(w, IDYES);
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
        EXPECT_TRUE(w.isChecked(200)) << "the first radio button by default";
        (void)w.taskMessage(TDM_CLICK_RADIO_BUTTON, 202, 0);
        click(w, IDOK);
    };
    const Outcome o = run(c);
    EXPECT_EQ(o.radio, 202);
    EXPECT_EQ(o.verification, 1);
    EXPECT_EQ(r.count(TDN_RADIO_BUTTON_CLICKED), 0);
}

TEST(TaskDialog, MarqueeStartsWithTheFlagAndStopsByMessage)
{
    TASKDIALOGCONFIG c;
    c.dwFlags = TDF_SHOW_MARQUEE_PROGRESS_BAR;
    c.pszMainInstruction = u"Working";
    Recorder r;
    r.attach(c);
    int before = -1, after = -1;
    r.created = [&](TaskDialogWindow& w) {
        auto* bar = w.findChild<QProgressBar*>();
        ASSERT_NE(bar, nullptr);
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
            const int expando = [&] {
                for (int id : w.controlIds())
                    if (w.itemText(id).contains(QStringLiteral("details")))
                        return id;
                return -1;
            }();
            for (int round = 0; round < 2; ++round) {
                w.OnCommand(expando, ui::Notification::Clicked);
                while (w.animating())
                    ASSERT_TRUE(w.fireTimer(kAnimationTimer));
                heights.push_back(w.height());
            }
            click(w, IDOK);
        };
        run(c);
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
        r.answer = [&](UINT code, WPARAM w) -> LRESULT {
            if (code == TDN_TIMER)
                ticks.push_back(w);
            return code == TDN_TIMER ? reset : 0;
        };
        r.created = [](TaskDialogWindow& w) {
            EXPECT_EQ(w.timerInterval(kCallbackTimer), kCallbackTimerMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            w.fireTimer(kCallbackTimer);
            w.fireTimer(kCallbackTimer);
            click(w, IDOK);
        };
        run(c);
        ASSERT_GE(ticks.size(), 2u);
        EXPECT_GE(ticks[0], 60u);
        if (reset == 1)
            EXPECT_LT(ticks[1], 60u);
        else
            EXPECT_GE(ticks[1], ticks[0]);
    }
}

namespace {

class RecordingClient : public CXTaskDialogMFCClient
{
public:
    std::vector<int> order;
    std::uint32_t contextDuring = 0;
    void OnDialogConstructed() override { order.push_back(TDN_DIALOG_CONSTRUCTED); }
    void OnCreated() override
    {
        order.push_back(TDN_CREATED);
        contextDuring = applicationHelpPromptContext();
        const WindowHandle h = m_hWnd;
        QTimer::singleShot(0, [h] { (void)SendTaskDialogMessage(h, TDM_CLICK_BUTTON, IDOK, 0); });
    }
    bool OnButtonClicked(int id) override
    {
        order.push_back(TDN_BUTTON_CLICKED);
        return CXTaskDialogMFCClient::OnButtonClicked(id);
    }
    void OnNavigated() override { order.push_back(TDN_NAVIGATED); }
    void OnDestroyed() override
    {
        order.push_back(TDN_DESTROYED);
        EXPECT_NE(m_hWnd, nullptr);
    }
};

} // namespace

TEST(TaskDialogClient, NotificationsArriveInOrderAndTheHelpContextIsRestored)
{
    applicationHelpPromptContext() = 0x1234;
    RecordingClient client;
    client.m_texts[1] = u"Log off now?";
    client.m_config.pszMainInstruction = client.m_texts[1].c_str();
    client.m_nHelpPromptId = 43;
    EXPECT_EQ(client.DoModal(), S_OK);
    EXPECT_EQ(client.m_nButton, IDOK);
    EXPECT_EQ(client.order, (std::vector<int>{TDN_DIALOG_CONSTRUCTED, TDN_CREATED, TDN_BUTTON_CLICKED, TDN_DESTROYED}));
    EXPECT_EQ(client.contextDuring, 0x3002Bu);
    EXPECT_EQ(applicationHelpPromptContext(), 0x1234u);
    EXPECT_EQ(client.m_hWnd, nullptr);
}

TEST(TaskDialogClient, DefaultCallbacksCloseOnEveryButtonAndNeverResetTheTimer)
{
    CXTaskDialogMFCClient client;
    const LONG_PTR self = client.m_config.lpCallbackData;
    for (WPARAM id : {WPARAM{IDOK}, WPARAM{IDCANCEL}, WPARAM{300}})
        EXPECT_EQ(CXTaskDialogClient::TaskDialogCallback(nullptr, TDN_BUTTON_CLICKED, id, 0, self), 0);
    EXPECT_EQ(CXTaskDialogClient::TaskDialogCallback(nullptr, TDN_TIMER, 5000, 0, self), 0);
}

TEST(TaskDialogClient, TheHyperlinkUrlIsACopyOfItsOwn)
{
    struct Keeper : CXTaskDialogMFCClient
    {
        std::u16string url;
        void OnHyperlinkClicked(std::u16string u) override { url = std::move(u); }
    } client;
    std::u16string buffer = u"https://example.org/help";
    (void)CXTaskDialogClient::TaskDialogCallback(
        nullptr, TDN_HYPERLINK_CLICKED, 0, reinterpret_cast<LPARAM>(buffer.c_str()), client.m_config.lpCallbackData);
    buffer.assign(buffer.size(), u'x');
    EXPECT_EQ(client.url, u"https://example.org/help");
}

TEST(TaskDialogLinks, OnlyWebAddressesAreOpened)
{
    std::vector<std::string> opened;
    auto record = [&](const std::string& a) { opened.push_back(a); };
    EXPECT_TRUE(openTaskDialogLink(u"https://server.example/reset", record));
    EXPECT_TRUE(openTaskDialogLink(u"HTTP://server.example/", record));
    for (const char16_t* bad : {u"file:///etc/passwd", u"javascript:alert(1)", u"mailto:a@b", u"/usr/bin/xterm", u""})
        EXPECT_FALSE(openTaskDialogLink(bad, record));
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
            const std::size_t controls = w.controlIds().size();
            auto* label = w.control<QLabel>(dialog.layout().mainIconId);
            EXPECT_EQ(label != nullptr, withIcon);
            const qint64 before = label != nullptr ? label->pixmap().cacheKey() : 0;
            EXPECT_EQ(w.taskMessage(TDM_UPDATE_ICON, 0, TD_ERROR_ICON), 0);
            EXPECT_EQ(w.controlIds().size(), controls) << "no control is gained";
            if (label != nullptr) {
                EXPECT_NE(label->pixmap().cacheKey(), before);
                (void)w.taskMessage(TDM_UPDATE_ICON, 0, 0);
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

namespace {

// The bundle's own icon as the dialog would show it at `edge` pixels.
QImage ownImage(std::uint16_t id, int edge)
{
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
    ASSERT_TRUE(ui::res::GraphicsAssets::instance().ensureLoaded()) << ui::res::assetBundlePath();
    for (std::uint16_t id :
         {kArrowIconId, kHoverArrowIconId, kShieldIconId, kErrorIconId, kWarningIconId, kInformationIconId})
        ASSERT_FALSE(ownImage(id, 16).isNull()) << id;
    // A predefined value and the same resource id of the caller both give the own icon; the caller's
    // module is never asked.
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
            EXPECT_EQ(main->pixmap().toImage().convertToFormat(QImage::Format_ARGB32), ownImage(k.mainId, 32));
            EXPECT_EQ(footer->pixmap().toImage().convertToFormat(QImage::Format_ARGB32), ownImage(k.footerId, 16));
            auto* link = dynamic_cast<CommandLink*>(w.item(300));
            ASSERT_NE(link, nullptr);
            EXPECT_EQ(shown(link->shownImage(), 16), ownImage(kArrowIconId, 16));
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

TEST(TaskDialog, OnlyTheErrorWarningAndInformationIconsSoundOnceBeforeCreated)
{
    QIcon handle = QApplication::style()->standardIcon(QStyle::SP_MessageBoxCritical);
    struct Case
    {
        const char* name;
        PCWSTR main;
        bool useHandle;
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
    void* lib = ::dlopen("libcanberra.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
        GTEST_SKIP() << "libcanberra0 is not installed";
    ::dlclose(lib);
    for (EventSound s : {EventSound::Error, EventSound::Warning, EventSound::Information}) {
        (void)playDesktopEventSound(s);
        EXPECT_EQ(std::string(eventSoundId(s)).rfind("dialog-", 0), 0U);
    }
}
