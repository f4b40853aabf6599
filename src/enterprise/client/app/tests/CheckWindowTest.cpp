// The window's checks against the loopback server double, offscreen: what a check shows is shown on
// the window's thread while the check thread waits, and the server link is released only once the
// check is over, even when the release is asked for from inside one of the check's own dialogs.
// The fixture's key-file headers first: Qt's keyword macros would read their member names.
#include "enterprise/client/checks/tests/CheckFixture.h"

#include "enterprise/client/app/CheckWindow.h"
#include "enterprise/client/app/FdeWindowUi.h"
#include "ui/Dialog.h"
#include "ui/PromptScript.h"

#include <QApplication>
#include <QThread>
#include <QTimer>

namespace zxp::enterprise::testing {
namespace {

class CheckWindowTest : public CheckFixture
{
protected:
    void SetUp() override
    {
        CheckFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        checks.reset(); // the window brings its own
        app.title = u"Zentrox+ Enterprise Deployment Client";
        app.settings.server = u"127.0.0.1";
        app.settings.serverPath = u"/srv/";
        app.settings.secure = true;
        app.settings.port = static_cast<std::uint32_t>(https->port());
        dialogCalls.makeProxyManager = [this] {
            auto epm = std::make_unique<CZXPEnterpriseProxyManager>(folder / "window-store.xml");
            epm->SetWorkstationLock(folder / "no-lock", std::chrono::milliseconds(0));
            return epm;
        };
        dialogCalls.userList = [](FdeUserListBuffer& list) {
            list.bytes.assign(13, 0);
            return 0u;
        };
        window = std::make_unique<app::CheckWindow>(app, calls());
        dialog = std::make_unique<app::CDeployDlg>(app, *window, dialogCalls);
        window->Attach(dialog.get());
        ASSERT_TRUE(dialog->Create(false));
    }
    void TearDown() override
    {
        if (dialog)
            dialog->ReleaseServerLink();
        if (window)
            window->Attach(nullptr);
        dialog.reset();
        window.reset();
        CheckFixture::TearDown();
    }
    // Serves the window's thread until the condition holds (at most ten seconds).
    bool pumpUntil(const std::function<bool()>& done)
    {
        for (int i = 0; i < 2000 && !done(); ++i) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }
    std::vector<std::uint8_t> popup(const std::string& id, std::string_view text)
    {
        return workstationUpdate(id, commandBlock(16, std::vector<std::uint8_t>(text.begin(), text.end())));
    }

    app::DeployDialogCalls dialogCalls;
    std::unique_ptr<app::CheckWindow> window;
    std::unique_ptr<app::CDeployDlg> dialog;
};

TEST_F(CheckWindowTest, TheChecksDialogsRunOnTheWindowsThread)
{
    ui::ScriptedPrompts prompts;
    bool onWindowThread = false;
    prompts.answerWith([&](const ui::Prompt&) {
        onWindowThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        return ui::PromptAnswer{ui::IDOK, {}};
    });
    scriptUpdates("CLIENT_GetWksUpdates.php", 2, {{messageId(1), popup(messageId(1), "Hello <b>there</b>")}});
    dialog->OnCommand(app::DeployId::Sync, ui::Notification::Clicked);
    ASSERT_TRUE(pumpUntil([&] { return server().statusRecords().size() == 1 && !window->Checks().CheckRunning(); }));
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_TRUE(onWindowThread);
    EXPECT_EQ(prompts.shown()[0].text, QStringLiteral("Hello <b>there</b>"));
    EXPECT_TRUE(pumpUntil([&] { return dialog->itemText(app::DeployId::Status) == QStringLiteral("Waiting..."); }));
    bool listed = false;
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
        std::atomic<int> answer{-1};
        bool onWindowThread = false;
        // The dialog's own loop runs inside the window's; the timer answers from within it.
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (auto* modal = dynamic_cast<ui::Dialog*>(QApplication::activeModalWidget())) {
                onWindowThread = modal->thread() == QCoreApplication::instance()->thread();
                modal->EndDialog(c.close);
            }
        });
        closer.start(20);
        std::thread check([&] { answer = c.show(); });
        const bool answered = pumpUntil([&] { return answer.load() != -1; });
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
        EXPECT_NE(dialog->proxyManager(), nullptr) << "the running check still uses it";
        return ui::PromptAnswer{ui::IDOK, {}};
    });
    scriptUpdates("CLIENT_GetWksUpdates.php", 2, {{messageId(2), popup(messageId(2), "Bye")}});
    dialog->OnCommand(app::DeployId::Sync, ui::Notification::Clicked);
    ASSERT_TRUE(pumpUntil([&] { return dialog->proxyManager() == nullptr; }));
    EXPECT_FALSE(window->Checks().CheckRunning());
    EXPECT_EQ(server().statusRecords().size(), 1u) << "the check finished its reply first";
    // Without the link a request is only logged.
    dialog->OnCommand(app::DeployId::Sync, ui::Notification::Clicked);
    EXPECT_FALSE(window->Checks().CheckRunning());
}

} // namespace
} // namespace zxp::enterprise::testing
