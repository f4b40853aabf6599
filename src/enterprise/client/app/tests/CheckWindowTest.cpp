// The window's checks against the loopback server double, offscreen: what a check shows is shown on
// the window's thread while the check thread waits, and the server link is released only once the
// check is over, even when the release is asked for from inside one of the check's own dialogs.
// The fixture's key-file headers first: Qt's keyword macros would read their member names.
#include "enterprise/client/checks/tests/CheckFixture.h"

#include "common/taskdialog/TaskDialogWindow.h"
#include "enterprise/client/app/CheckWindow.h"
#include "enterprise/client/app/FdeWindowUi.h"
#include "enterprise/dialogs/EsResources.h"
#include "enterprise/dialogs/PasswordDialog.h"
#include "enterprise/dialogs/ProxyLogin.h"
#include "platform/http/testing/Tinyproxy.h"
#include "platform/ipc/MessageBus.h"
#include "platform/registry/RegistryKey.h"
#include "testing/ReadRest.h"
#include "ui/Dialog.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <functional>

namespace zxp::enterprise::testing {
namespace {

// Runs a real check window and deployment dialog against the fixture's loopback server. A check is
// started through the dialog's Sync command, a posted message, the count-down timer or a direct
// call; its work happens off the window's thread, so the tests call pumpUntil to serve the events
// the check waits for. Outcomes are read from the log, the server's records, the dialog's items
// and the scripted prompts. Tests that count log lines or prompts call firstCheckDone first,
// because the count-down starts a check of its own. Modal dialogs are answered by repeating
// timers, which fire inside the dialog's own event loop.
class CheckWindowTest : public CheckFixture
{
protected:
    void SetUp() override
    {
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be tested again here before https and the other fixture members are used.
        CheckFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        checks.reset(); // the window brings its own
        // Other tests lean on this exact text: the login request test finds the window by it, the
        // front end looks for the same title, and the disabled-account test expects it as the
        // message box's caption.
        app.title = u"Zentrox+ Enterprise Deployment Client";
        app.settings.server = u"127.0.0.1";
        app.settings.serverPath = u"/srv/";
        app.settings.secure = true;
        app.settings.port = static_cast<std::uint32_t>(https->port());
        // The store and the lock file both lie in the test's own folder, and the lambda reads that
        // folder through the fixture when it is called, so the fixture has to outlive the dialog's
        // use of it.
        dialogCalls.makeProxyManager = [this] {
            auto epm = std::make_unique<CZXPEnterpriseProxyManager>(folder / "window-store.xml");
            epm->SetWorkstationLock(folder / "no-lock", std::chrono::milliseconds(0));
            return epm;
        };
        dialogCalls.userList = [](FdeUserListBuffer& list) {
            list.bytes.assign(13, 0);
            return 0u;
        };
        // Window and dialog refer to each other: the dialog's constructor needs the window, so the
        // window is built first and learns of the dialog through Attach. Attach comes before
        // Create, so the window already has its dialog when the count-down's first check can
        // begin.
        window = std::make_unique<app::CheckWindow>(app, calls());
        dialog = std::make_unique<app::CDeployDlg>(app, *window, dialogCalls);
        window->Attach(dialog.get());
        ASSERT_TRUE(dialog->Create(false));
    }
    void TearDown() override
    {
        // Both pointers are tested because SetUp can return before creating them. The link is
        // released first, while the window is still attached and can serve a check that is ending.
        if (dialog)
            dialog->ReleaseServerLink();
        if (window)
            window->Attach(nullptr);
        // The dialog was built on a reference to the window, so it is destroyed first, as at the
        // end of the client's own main.
        dialog.reset();
        window.reset();
        CheckFixture::TearDown();
    }
    // Serves the window's thread until the condition holds (at most ten seconds).
    bool pumpUntil(const std::function<bool()>& done)
    {
        // 2000 rounds with a sleep of 5 ms make the ten seconds; time spent inside processEvents,
        // for instance in a dialog's own loop, comes on top. A check that wants something shown
        // waits for this thread, so sleeping without processEvents would leave both sides waiting.
        for (int i = 0; i < 2000 && !done(); ++i) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The condition is evaluated once more, so one met in the last round still counts. It
        // therefore has to be repeatable and stay true once met.
        return done();
    }
    // The first tick of the count-down checks at once: it is over before a test asks for more.
    bool firstCheckDone()
    {
        // The log line alone is not enough: a request made while CheckRunning still holds would be
        // dropped or kept for later instead of starting a check.
        return pumpUntil([&] {
            return logged().find("END: Done checking") != std::string::npos && !window->Checks().CheckRunning();
        });
    }
    std::size_t count(const std::string& line) const
    {
        const std::string text = logged();
        std::size_t n = 0;
        // The search goes on one character after the last hit. A prefix counts too: "BEGIN:
        // Checking for updates..." matches whatever flags follow in brackets, while adding "[7]"
        // narrows it to one kind of request.
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    }
    std::vector<std::uint8_t> popup(const std::string& id, std::string_view text)
    {
        // The text's bytes go in as they are, with no terminating zero. Command 16 is the one the
        // activity list names ES_COMMAND_MESSAGEPOPUP.
        return workstationUpdate(id, commandBlock(16, std::vector<std::uint8_t>(text.begin(), text.end())));
    }

    app::DeployDialogCalls dialogCalls;
    // Members are destroyed in reverse order, so with the window declared before the dialog the
    // dialog still goes first if TearDown has not reset them.
    std::unique_ptr<app::CheckWindow> window;
    std::unique_ptr<app::CDeployDlg> dialog;
};

TEST_F(CheckWindowTest, TheChecksDialogsRunOnTheWindowsThread)
{
    ui::ScriptedPrompts prompts;
    bool onWindowThread = false;
    // The answer function runs on whichever thread shows the prompt, so comparing the current
    // thread with the application's tells where the check's message box was raised.
    prompts.answerWith([&](const ui::Prompt&) {
        onWindowThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        return ui::PromptAnswer{ui::IDOK, {}};
    });
    scriptUpdates("CLIENT_GetWksUpdates.php", 2, {{messageId(1), popup(messageId(1), "Hello <b>there</b>")}});
    dialog->OnCommand(app::DeployId::Sync, ui::Notification::Clicked);
    // The status record shows that the update was answered to the server, and it can arrive while
    // the check is still finishing, so the end of the check is awaited as well.
    ASSERT_TRUE(pumpUntil([&] { return server().statusRecords().size() == 1 && !window->Checks().CheckRunning(); }));
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_TRUE(onWindowThread);
    EXPECT_EQ(prompts.shown()[0].text, QStringLiteral("Hello <b>there</b>"));
    // The status text is waited for, not compared at once, since it may be set by an event handled
    // after the check has stopped running.
    EXPECT_TRUE(pumpUntil([&] { return dialog->itemText(app::DeployId::Status) == QStringLiteral("Waiting..."); }));
    bool listed = false;
    // The whole list is searched because the row depends on how many other lines the checks have
    // added.
    for (int row = 0; row < dialog->activityCount(); ++row)
        listed = listed || dialog->activityText(row, 1).contains(QStringLiteral("ES_COMMAND_MESSAGEPOPUP"));
    EXPECT_TRUE(listed);
}

TEST_F(CheckWindowTest, FullDiskDialogsRunOnTheWindowsThreadWhileTheCheckWaits)
{
    app::FdeWindowUi fdeUi;
    fdeUi.Attach(window.get());
    const std::array<std::uint8_t, 20> digest{};
    struct Case
    {
        const char* name;
        std::function<int()> show;
        // The code the timer ends the dialog with, next to what the caller must get back: 7 comes
        // through unchanged, while IDCANCEL has to be turned into kFdeDialogPostpone.
        int close;
        int expected;
    } cases[] = {
        {"safe start restart question", [&] { return fdeUi.SafeStartWarning(true); }, 7, 7},
        {"start confirmation postponed",
         [&] {
             std::uint32_t keyboard = 0;
             return fdeUi.ConfirmFdeStart({u"jo", 2, digest, 1, u"&Postpone"}, keyboard);
         },
         ui::IDCANCEL, kFdeDialogPostpone},
        {"new user's password not confirmed", [&] { return fdeUi.ConfirmAddFdeUser(u"kim", digest); }, ui::IDCANCEL,
         kFdeDialogPostpone},
        {"settings update postponed",
         [&] {
             SecureBuffer typed;
             return fdeUi.ConfirmSettingsUpdate(u"kim", typed);
         },
         ui::IDCANCEL, kFdeDialogPostpone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // -1 means not answered yet, so no case may expect it. It is atomic because the check
        // thread writes it while this thread polls it.
        std::atomic<int> answer{-1};
        bool onWindowThread = false;
        // The dialog's own loop runs inside the window's; the timer answers from within it.
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            // Ticks before the dialog is up do nothing: with no active modal widget the cast gives
            // null and the next tick, 20 ms on, tries again.
            if (auto* modal = dynamic_cast<ui::Dialog*>(QApplication::activeModalWidget())) {
                onWindowThread = modal->thread() == QCoreApplication::instance()->thread();
                modal->EndDialog(c.close);
            }
        });
        closer.start(20);
        // A plain thread stands in for the check thread. The call blocks there until the dialog,
        // shown on this thread by the pump below, has been ended.
        std::thread check([&] { answer = c.show(); });
        const bool answered = pumpUntil([&] { return answer.load() != -1; });
        // Joined before the assertion: a failing ASSERT returns from the test, and destroying a
        // thread that is still joinable terminates the program.
        check.join();
        ASSERT_TRUE(answered);
        EXPECT_TRUE(onWindowThread);
        EXPECT_EQ(answer.load(), c.expected);
    }
    // Without a window nothing is shown and the start waits for a later delivery.
    fdeUi.Attach(nullptr);
    std::uint32_t keyboard = 0;
    EXPECT_EQ(fdeUi.ConfirmFdeStart({u"jo", 2, digest, 1, u""}, keyboard), kFdeDialogPostpone);
}

TEST_F(CheckWindowTest, EndingTheSessionFromInsideACheckDialogWaitsForTheCheck)
{
    ui::ScriptedPrompts prompts;
    prompts.answerWith([&](const ui::Prompt&) {
        // The session ends while the server's message is on screen.
        dialog->ReleaseServerLink();
        // ReleaseServerLink has returned by now but must only have noted the wish, because the
        // check that raised this prompt still has to send its reply.
        EXPECT_NE(dialog->proxyManager(), nullptr) << "the running check still uses it";
        return ui::PromptAnswer{ui::IDOK, {}};
    });
    scriptUpdates("CLIENT_GetWksUpdates.php", 2, {{messageId(2), popup(messageId(2), "Bye")}});
    dialog->OnCommand(app::DeployId::Sync, ui::Notification::Clicked);
    // The link goes away only after the prompt is answered and the check is done, so a null proxy
    // manager marks the moment the postponed release took effect.
    ASSERT_TRUE(pumpUntil([&] { return dialog->proxyManager() == nullptr; }));
    EXPECT_FALSE(window->Checks().CheckRunning());
    EXPECT_EQ(server().statusRecords().size(), 1u) << "the check finished its reply first";
    // Without the link a request is only logged.
    dialog->OnCommand(app::DeployId::Sync, ui::Notification::Clicked);
    EXPECT_FALSE(window->Checks().CheckRunning());
}

TEST_F(CheckWindowTest, OnlyADisabledCompanyAccountIsShownToTheUser)
{
    ASSERT_TRUE(firstCheckDone());
    ui::ScriptedPrompts prompts;
    // The server reports a failure as "EC:" and a decimal number, while the log shows it in hex:
    // 3222278170 is the C010101A looked for after the loop.
    const struct
    {
        const char* answer;
        bool shown;
    } cases[] = {
        {"EC:3222278170", true}, // 0xC010101A
        {"EC:12007", false},     // a time-out stays in the log
        {"EC:5", false},
        {"<updates/>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // Each case counts its own prompts, so those of the case before are forgotten first; the
        // log cannot be cleared like that, hence the count taken beforehand.
        prompts.clear();
        const std::size_t ended = count("END: Done checking");
        server().script("CLIENT_GetWksUpdates.php", 200, c.answer);
        dialog->OnCommand(app::DeployId::Sync, ui::Notification::Clicked);
        ASSERT_TRUE(pumpUntil([&] { return count("END: Done checking") > ended && !window->Checks().CheckRunning(); }));
        ASSERT_EQ(prompts.shown().size(), c.shown ? 1u : 0u);
        if (c.shown) {
            EXPECT_EQ(prompts.shown()[0].text, QStringLiteral("The specified company account has been disabled."));
            EXPECT_EQ(prompts.shown()[0].caption, QStringLiteral("Zentrox+ Enterprise Deployment Client"));
            // The mask keeps the icon bits of a message box style and leaves out the button bits,
            // so the test does not depend on which buttons are offered.
            EXPECT_EQ(prompts.shown()[0].style & 0xF0u, ui::MB_ICONERROR);
        }
    }
    // Counted over all four cases: just the first may write this line.
    EXPECT_EQ(count("The specified company account has been disabled. : [C010101A]"), 1u);
}

TEST_F(CheckWindowTest, ASessionChangeChecksUntilTheUserChoseToRestart)
{
    ASSERT_TRUE(firstCheckDone());
    // The check a session change asks for carries the flags 1, which the log shows in brackets;
    // that tells it apart from the count-down's first check.
    window->OnSessionChange();
    ASSERT_TRUE(pumpUntil([&] {
        return count("BEGIN: Checking for updates... [1]") == 1 && !window->Checks().CheckRunning();
    })) << logged();

    // The update that needs a restart: the user presses Restart in the window's task dialog.
    QTimer restart;
    QObject::connect(&restart, &QTimer::timeout, [] {
        if (auto* task = dynamic_cast<taskdialog::TaskDialogWindow*>(QApplication::activeModalWidget()))
            (void)task->taskMessage(taskdialog::TDM_CLICK_BUTTON, kButtonRestart, 0);
    });
    restart.start(20);
    // Called on the window's own thread, this blocks in the task dialog's loop, and the timer
    // presses Restart from inside it. The timer is stopped afterwards so that it cannot answer a
    // later dialog.
    EXPECT_EQ(window->Checks().PopLogoffTaskDialog(), kButtonRestart);
    restart.stop();
    ASSERT_TRUE(window->Checks().RestartChosen());
    window->OnSessionChange();
    // There is no event to wait for when nothing should happen, so events are served for about 300
    // ms to give an unwanted check time to start.
    for (int i = 0; i < 60; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The two are the count-down's first check and the one from the session change before Restart.
    EXPECT_EQ(count("BEGIN: Checking for updates..."), 2u) << "no check after Restart";
    // Not even asked: a request after Restart would hold the running word for good.
    EXPECT_FALSE(window->Checks().CheckRunning());
}

// The key-file update question is headed by the client's own icon 201, and Postpone answers it.
TEST_F(CheckWindowTest, TheKeyFileUpdateQuestionShowsTheClientsIcon)
{
    ASSERT_TRUE(firstCheckDone());
    // Both pictures are brought to the same pixel format, since the comparison below is between
    // whole images and a differing format could make equal icons unequal.
    const QImage expected = dialogs::esIcon(201).pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(expected.isNull()) << "the bundle holds the icon";
    std::vector<QImage> shown;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&shown] {
        auto* task = dynamic_cast<taskdialog::TaskDialogWindow*>(QApplication::activeModalWidget());
        if (task == nullptr)
            return;
        // Labels without a picture are passed over, so the list ends up with one entry per picture
        // seen. A size of one therefore also proves that the dialog came up and was looked at.
        for (const QLabel* label : task->findChildren<QLabel*>())
            if (!label->pixmap().isNull())
                shown.push_back(label->pixmap().toImage().convertToFormat(QImage::Format_ARGB32));
        (void)task->taskMessage(taskdialog::TDM_CLICK_BUTTON, kButtonPostpone, 0);
    });
    answer.start(20);
    EXPECT_EQ(window->KeyFileUpdateTaskDialog(), kButtonPostpone);
    answer.stop();
    ASSERT_EQ(shown.size(), 1u) << "the main icon is the dialog's one picture";
    EXPECT_EQ(shown[0], expected);
}

// The log-off and key-file update questions are answered by Enter: their default link (Restart,
// Update) has the focus and takes the key. Should Enter do nothing, the other link answers instead.
TEST_F(CheckWindowTest, EnterAnswersTheQuestionsWithTheirDefaultLink)
{
    ASSERT_TRUE(firstCheckDone());
    const struct
    {
        const char* what;
        std::function<int()> ask;
        int byDefault;
        int other;
    } cases[] = {
        {"log off", [&] { return window->LogoffTaskDialog(); }, kButtonRestart, kButtonLater},
        {"key-file update", [&] { return window->KeyFileUpdateTaskDialog(); }, kButtonUpdateKeyFile, kButtonPostpone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto* task = dynamic_cast<taskdialog::TaskDialogWindow*>(QApplication::activeModalWidget());
            // The dialog may be active before one of its links has the focus; the key is held back
            // until a later tick finds a widget to send it to.
            if (task == nullptr || task->focusWidget() == nullptr)
                return;
            QTest::keyClick(task->focusWidget(), Qt::Key_Return);
            // Still visible means that Enter did not close it. Pressing the other link ends the
            // dialog, so the mistake shows up as a wrong button and not as a test that hangs.
            if (task->isVisible())
                (void)task->taskMessage(taskdialog::TDM_CLICK_BUTTON, static_cast<ui::WPARAM>(c.other), 0);
        });
        answer.start(20);
        EXPECT_EQ(c.ask(), c.byDefault);
        answer.stop();
    }
}

// The front end in a process of its own, as the tray or the drive detector calls it, with an
// install folder whose client is a stand-in that notes each start and no language file (so the
// client's built-in title is looked for).
TEST_F(CheckWindowTest, TheFrontEndAsksTheRunningClientForACheckAndStartsNoSecond)
{
    ASSERT_TRUE(firstCheckDone());
    const fs::path install = folder / "install";
    const fs::path started = folder / "started";
    fs::create_directories(install);
    {
        // The stream lives in a block of its own, so the script is written out and closed before
        // it is made executable and can be started.
        std::ofstream standIn(install / "zxploy2");
        // Appending gives one line per start, which lets the test tell one start from two.
        standIn << "#!/bin/sh\necho started >> '" << started.string() << "'\n";
    }
    fs::permissions(install / "zxploy2", fs::perms::owner_all);
    const std::string frontEnd =
        "echo runclient | ZENTROX_INSTALL_DIR='" + install.string() + "' " + ZXP_FEAPI_PEER + " >/dev/null";

    // This blocks the window's thread until the front end's process has ended, so the request is
    // waited for only afterwards, by the pump below.
    ASSERT_EQ(std::system(frontEnd.c_str()), 0);
    ASSERT_TRUE(pumpUntil([&] {
        return count("BEGIN: Checking for updates... [7]") == 1 && !window->Checks().CheckRunning();
    })) << logged();
    EXPECT_EQ(count("CDeployDlg::ProcessUserMessage_Sync : 7 0"), 1u);

    // Without the window the front end starts the client: the stand-in says it was started, once.
    dialog->DestroyWindow();
    ASSERT_EQ(std::system(frontEnd.c_str()), 0);
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(started); }));
    // The shell creates the file before echo writes to it, so its existence does not yet mean the
    // line is there. The pause covers that and leaves time for a second start to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ifstream in(started);
    std::string all = zxp::testing::readRest(in);
    EXPECT_EQ(all, "started\n") << "the first request started a second client";
}

TEST_F(CheckWindowTest, ALoginRequestPostedDuringACheckWaitsAndOthersAreDropped)
{
    ASSERT_TRUE(firstCheckDone());
    const win::HWND client = win::FindWindowW(nullptr, u"Zentrox+ Enterprise Deployment Client");
    ASSERT_NE(client, nullptr);
    // Registering the same string gives the same message number everywhere, which is how a sender
    // outside the dialog arrives at the number the client listens for.
    const win::UINT checkEs = win::RegisterWindowMessageW(u"ZXP_MSG_Deploy_CheckES");
    ui::ScriptedPrompts prompts;
    prompts.answerWith([&](const ui::Prompt&) {
        // The check waits for its message box while two more requests come in.
        EXPECT_TRUE(win::PostMessageW(client, checkEs, 0x07, 0));
        // The two requests differ in bit 8 alone: 0x07 lacks it and is dropped while a check runs,
        // 0x0F has it and is kept.
        EXPECT_TRUE(win::PostMessageW(client, checkEs, 0x0F, 0));
        // The prompt is answered on the window's thread, so the posted messages are handled only
        // if events are served here. Waiting for both log lines makes sure they arrived while the
        // check was still held up.
        EXPECT_TRUE(pumpUntil([&] { return count("CDeployDlg::ProcessUserMessage_Sync") == 2; }));
        EXPECT_TRUE(window->Checks().CheckRunning());
        return ui::PromptAnswer{ui::IDOK, {}};
    });
    scriptUpdates("CLIENT_GetWksUpdates.php", 2, {{messageId(3), popup(messageId(3), "Held")}});
    dialog->OnCommand(app::DeployId::Sync, ui::Notification::Clicked);
    ASSERT_TRUE(pumpUntil([&] { return prompts.shown().size() == 1 && !window->Checks().CheckRunning(); }));
    // The one [7] is the check started by the Sync command itself; a second would be the posted
    // 0x07.
    EXPECT_EQ(count("BEGIN: Checking for updates... [7]"), 1u) << "the request without 8 was dropped";
    EXPECT_EQ(count("BEGIN: Checking for updates... [f]"), 0u);

    // The count-down's next tick, a second on, runs the kept request with its flags.
    clock += 2;
    ASSERT_TRUE(dialog->fireTimer(app::kCountdownTimerId));
    ASSERT_TRUE(pumpUntil([&] {
        return count("BEGIN: Checking for updates... [f]") == 1 && !window->Checks().CheckRunning();
    })) << logged();
    clock += 2;
    ASSERT_TRUE(dialog->fireTimer(app::kCountdownTimerId));
    // The kept request was used up by the tick before, so another tick two seconds later finds
    // nothing to run.
    EXPECT_FALSE(window->Checks().CheckRunning()) << "kept once";
}

// The machine's passphrase policy: digits required.
void machineRequiresDigits()
{
    platform::RegistryKey policy;
    // A failure here returns from this helper alone; the calling test goes on.
    ASSERT_EQ(policy.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Software\\Policy"),
              win::ERROR_SUCCESS);
    // With this value and a strength of 0 the password dialog meters with flags 0x11 and strength
    // 1: the length bit is added, and one required class gives a length of one.
    policy.writeDword(u"PassphraseConfig", 0x10);
    policy.writeDword(u"PassphraseStrength", 0);
}

TEST_F(CheckWindowTest, TheEnrolmentsKeyFilePasswordMustMeetThePolicyInForce)
{
    ASSERT_TRUE(firstCheckDone());
    machineRequiresDigits();
    const struct
    {
        const char* what;
        std::uint32_t recordFlags, policyFlags, minimum; // as the server sends them
        std::uint32_t flags, strength;                   // as the dialog meters
        int target;
        // The weak password must be the beginning of the strong one, because the typist adds only
        // the remainder: "lowercaseonly" is 13 characters, so "lowercaseonlyX" leaves "X". It is
        // long enough in each case and fails for the missing class.
        const char* weak;
        const char* strong;
    } cases[] = {
        {"the server's policy", 0x4 | 0x1, 0x0D, 10, 0x0D, 10, 12, "lowercaseonly", "lowercaseonlyX"},
        // Without the length bit the required classes set the length: two here, whatever was sent.
        {"the server's classes alone", 0x4 | 0x1, 0x0C, 10, 0x0D, 2, 4, "lower", "lowerX"},
        {"the machine's policy when the server sends none", 0x4, 0, 0, 0x11, 1, 2, "nodigits", "nodigits7"},
        {"a policy without values is none: the machine's", 0x4 | 0x1, 0, 0, 0x11, 1, 2, "nodigits", "nodigits7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scriptInitialKeyFile("K7QX-2MPL-99AZ", c.recordFlags, c.policyFlags, c.minimum);
        // The starting values are the wrong answers, so a dialog that never appears fails the
        // expectations below instead of passing them.
        bool typed = false, weakAccepted = true, strongAccepted = false;
        std::uint32_t flags = 0, strength = 0;
        int target = -1;
        QTimer typist;
        QObject::connect(&typist, &QTimer::timeout, [&] {
            auto* d = dynamic_cast<dialogs::CGenericPasswordDlg*>(QApplication::activeModalWidget());
            if (d == nullptr || typed || !d->isRunning())
                return;
            // Set before the first key, so that a tick arriving during the typing cannot type
            // everything a second time.
            typed = true;
            flags = d->policyFlags;
            strength = d->policyStrength;
            target = d->targetScore;
            QTest::keyClicks(d->passwordEdit(), QString::fromLatin1(c.weak));
            QTest::keyClicks(d->confirmEdit(), QString::fromLatin1(c.weak));
            weakAccepted = d->isItemEnabled(ui::IDOK);
            const QString tail = QString::fromLatin1(c.strong + std::strlen(c.weak));
            QTest::keyClicks(d->passwordEdit(), tail);
            QTest::keyClicks(d->confirmEdit(), tail);
            strongAccepted = d->isItemEnabled(ui::IDOK);
            // If OK does not close the dialog, it is cancelled, so the enrolment thread comes back
            // and the test can report the failure.
            if (!ui::testing::clickControl(d, ui::IDOK) || d->isRunning())
                d->EndDialog(ui::IDCANCEL);
        });
        typist.start(20);
        // All bits set stands for still running; the enrolment is expected to end with 0.
        std::atomic<std::uint32_t> result{0xFFFFFFFF};
        std::thread enrol([&] { result = window->Checks().StartEnrolment("K7QX-2MPL-99AZ", 7, 2); });
        const bool ended = pumpUntil([&] { return result.load() != 0xFFFFFFFF; });
        enrol.join();
        ASSERT_TRUE(ended);
        EXPECT_EQ(result.load(), 0u) << logged();
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(strength, c.strength);
        EXPECT_EQ(target, c.target);
        EXPECT_FALSE(weakAccepted) << c.weak;
        EXPECT_TRUE(strongAccepted) << c.strong;
        // What reaches the key file is the SHA-1 digest of the typed password, 20 bytes, so it is
        // worked out again from the strong text and compared.
        std::array<std::uint8_t, 20> chosen{};
        SHA1(reinterpret_cast<const std::uint8_t*>(c.strong), std::strlen(c.strong), chosen.data());
        EXPECT_EQ(installed.next, std::vector<std::uint8_t>(chosen.begin(), chosen.end()));
    }
}

TEST_F(CheckWindowTest, PreBootPasswordDialogsShowTheirTextsAndTheMachinesPolicy)
{
    machineRequiresDigits();
    ui::ScriptedPrompts prompts; // a keyboard layout notice, should the session's layout need one
    prompts.answerWith([](const ui::Prompt&) { return ui::PromptAnswer{ui::IDOK, {}}; });
    app::FdeWindowUi fdeUi;
    fdeUi.Attach(window.get());
    struct Seen
    {
        QString caption, heading, information;
        ui::testing::ShownText userLine;
        bool metered = false;
    };
    // A name that reads as markup; the user sees it as typed.
    const std::u16string name = u"<i>jo</i> &amp;";
    const QString shownName = QStringLiteral("<i>jo</i> &amp;");
    const struct
    {
        const char* what;
        // Returns nothing because the dialog is always cancelled here; the test is about what it
        // shows, not what it gives back.
        std::function<void()> show;
        QString caption, heading, userLead;
    } cases[] = {
        {"the enrolment's",
         [&] {
             SecureBuffer password;
             (void)window->PreBootPasswordDialog(name, {}, password);
         },
         dialogs::esString(65), dialogs::esString(66), dialogs::esString(23)},
        {"a start command's",
         [&] {
             SecureBuffer digest;
             std::uint32_t keyboard = 0;
             (void)fdeUi.SetPreBootPassword({name, 0, 0}, digest, keyboard);
         },
         dialogs::esString(50), QString(), dialogs::esString(19)},
        {"an add-user command's",
         [&] {
             SecureBuffer digest;
             std::uint32_t keyboard = 0;
             (void)fdeUi.SetPreBootPassword({name, 0, 0, true}, digest, keyboard);
         },
         dialogs::esString(50), QString(), dialogs::esString(23)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen;
        bool looked = false;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            auto* d = dynamic_cast<ui::Dialog*>(QApplication::activeModalWidget());
            // A keyboard layout notice could be the active modal widget instead; the dialogs meant
            // here are recognised by their item 1065. They are read once, then cancelled.
            if (d == nullptr || looked || d->item(1065) == nullptr)
                return;
            looked = true;
            seen.caption = d->windowTitle();
            seen.heading = d->itemText(1026);
            seen.information = d->itemText(1065);
            if (const auto* line = d->control<QLabel>(1051))
                seen.userLine = ui::testing::shownText(line);
            seen.metered = d->isItemShown(1010); // the quality bar
            d->EndDialog(ui::IDCANCEL);
        });
        closer.start(20);
        std::atomic<bool> done{false};
        // The comma sets done only after the call has returned, so the wait ends when the dialog
        // is closed and its caller has gone on.
        std::thread check([&] { c.show(), done = true; });
        const bool ended = pumpUntil([&] { return done.load(); });
        check.join();
        ASSERT_TRUE(ended);
        ASSERT_TRUE(looked);
        EXPECT_EQ(seen.caption, c.caption);
        EXPECT_EQ(seen.heading, c.heading);
        // Read as markup, the name would come out as "jo &"; it must appear character for
        // character, and the next check wants it to be the only bold part of the line.
        EXPECT_EQ(seen.userLine.text, c.userLead + QLatin1Char(' ') + shownName);
        EXPECT_EQ(seen.userLine.boldRuns, QStringList{shownName});
        EXPECT_TRUE(seen.information.startsWith(QStringLiteral("This password is asked for")))
            << seen.information.toStdString();
        EXPECT_TRUE(seen.metered) << "the machine's policy when none is given";
    }
}

TEST_F(CheckWindowTest, AProxyThatWantsALoginGetsTheOneTheUserTypes)
{
    ASSERT_TRUE(firstCheckDone());
    zxp::testing::Tinyproxy tinyproxy(folder, https->port());
    ASSERT_TRUE(tinyproxy.listening()) << "tinyproxy comes with the project's dependencies";
    // Nothing stored: the proxy's refusal goes to the user.
    app.proxy.flags = ClientProxySettings::kProxyInUse;
    app.proxy.address = u"127.0.0.1";
    app.proxy.port = static_cast<std::uint32_t>(tinyproxy.port());
    ui::ScriptedPrompts prompts; // whatever the failed check tells the user
    prompts.answerWith([](const ui::Prompt&) { return ui::PromptAnswer{ui::IDOK, {}}; });
    std::vector<const char*> typed; // the passwords the user types in turn; none left: Cancel
    int shown = 0;
    QString proxyShown;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        auto* d = dynamic_cast<dialogs::CProxyLoginDlg*>(QApplication::activeModalWidget());
        // A dialog that has been answered is no longer running, so a further tick does not count
        // it or type into it again.
        if (d == nullptr || !d->isRunning())
            return;
        ++shown;
        proxyShown = d->itemText(dialogs::CProxyLoginDlg::Proxy);
        if (typed.empty()) {
            ui::testing::clickControl(d, ui::IDCANCEL);
            return;
        }
        // When the dialog comes back after a wrong password, the user name may already be filled
        // in; typing it again would double it.
        if (d->itemText(dialogs::CProxyLoginDlg::User).isEmpty())
            QTest::keyClicks(d->item(dialogs::CProxyLoginDlg::User),
                             QString::fromLatin1(zxp::testing::Tinyproxy::kUser));
        QTest::keyClicks(d->item(dialogs::CProxyLoginDlg::Password), QString::fromLatin1(typed.front()));
        typed.erase(typed.begin());
        ui::testing::clickControl(d, ui::IDOK);
    });
    user.start(20);
    const struct
    {
        const char* what;
        // Taken from the front, one for each time the dialog appears. With "wrong" and then the
        // right password it must appear twice; a third time would find the list empty and be
        // cancelled, and the count of 3 would fail.
        std::vector<const char*> typed;
        int shown;
        bool through;
    } cases[] = {
        {"cancelled", {}, 1, false},
        {"a wrong password, then the right one", {"wrong", zxp::testing::Tinyproxy::kPassword}, 2, true},
        {"the login given serves the next check", {}, 0, true},
    };
    // The order of the cases matters: the third types nothing and gets through only because the
    // second has left a working login behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        typed = c.typed;
        shown = 0;
        const std::size_t before = server().count("CLIENT_GetWksUpdates.php");
        const std::size_t failures = count("Proxy Authentication failed");
        const std::size_t ended = count("END: Done checking");
        dialog->OnCommand(app::DeployId::Sync, ui::Notification::Clicked);
        ASSERT_TRUE(pumpUntil([&] {
            return count("END: Done checking") == ended + 1 && !window->Checks().CheckRunning();
        })) << logged();
        EXPECT_EQ(shown, c.shown);
        // Compared only when the dialog was shown, since otherwise the text is left over from an
        // earlier case.
        if (c.shown != 0) {
            EXPECT_EQ(proxyShown, QStringLiteral("127.0.0.1:%1").arg(tinyproxy.port()));
        }
        // A check that gets through adds one request at the server and no failure line; a
        // cancelled login adds the failure line and no request. The wrong password that was then
        // corrected must not be logged as a failure.
        EXPECT_EQ(server().count("CLIENT_GetWksUpdates.php"), before + (c.through ? 1 : 0));
        EXPECT_EQ(count("Proxy Authentication failed"), failures + (c.through ? 0 : 1));
    }
    // The accepted password must not turn up anywhere in the log.
    EXPECT_EQ(logged().find(zxp::testing::Tinyproxy::kPassword), std::string::npos);
}

} // namespace
} // namespace zxp::enterprise::testing
