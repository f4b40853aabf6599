// The key-file set-up wizard as a user meets it: the program's start against a real token agent and
// a real zxpsrv, every page driven by the keyboard alone (Enter, Tab, Space, Alt+letter), with and
// without a personal encryption key; and zxpreg itself ending on a stop while it waits for a
// service that is not there.
// The agent's key-file header first: Qt's keyword macros would rename one of its fields.
#include "clients/zxpapi/tests/TestAgent.h"

#include "keyfile/RegStart.h"
#include "keyfile/RegWizard.h"

#include "clients/service/ServiceProtocol.h"
#include "clients/zxpapi/zxpapi.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "frontend-api/ZxpFEApi.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QStyle>
#include <QTest>

#include <csignal>
#include <fstream>
#include <sstream>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zxp::keyfile {
namespace {

using ui::ScriptedPrompts;
using ui::testing::mnemonicClashes;
using ui::testing::whenModal;
using zxpapi::testing::TestAgent;

void settle()
{
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

int pageId(RegWizard& w)
{
    return w.GetActivePage() ? static_cast<int>(w.GetActivePage()->resourceId()) : -1;
}

// A key as the user presses it, to whatever holds the focus.
void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr) << "nothing has the focus";
    QTest::keyClick(focused, static_cast<Qt::Key>(key), modifiers);
    settle();
}

// A key that leads to another page (a button's Alt+letter clicks it a moment later, as on screen).
void pressToPage(RegWizard& w, int key, Qt::KeyboardModifiers modifiers, int page)
{
    press(key, modifiers);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pageId(w) == page; }, 20000)) << "still on page " << pageId(w);
    settle();
}

void type(const QString& text)
{
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr) << "nothing has the focus";
    QTest::keyClicks(focused, text);
    settle();
}

// Whether 40 of the widest capital letters show whole in the field.
bool codeFits(QLineEdit* field)
{
    const int frame = field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, field);
    const int widest = field->fontMetrics().horizontalAdvance(QString(40, QLatin1Char('W')));
    return widest + 2 * frame + 4 <= field->width(); // a line edit keeps 2 pixels either side of its text
}

struct Road
{
    const char* what;
    bool pek;
};

class RegWizardKeyboard : public ::testing::TestWithParam<Road>
{
protected:
    void SetUp() override
    {
        agent.start({});
        service = std::make_unique<devicelink::testing::ServiceProcess>("zxpsrv", service::serviceSocketPath());
        ASSERT_TRUE(service->running()) << "zxpsrv did not come up";
    }

    SetupSeams seams()
    {
        SetupSeams s = SetupSeams::system();
        s.runKeyFileBackup = [this] { ++backups; };
        s.pause = [](std::chrono::milliseconds) {};
        return s;
    }

    // The wizard from its first page to Finish; `code` gets the personal code shown.
    void walk(RegWizard& w, QString& code);

    const QString password = QStringLiteral("kf pass 7");
    TestAgent agent; // first: its environment outlives the service
    std::unique_ptr<devicelink::testing::ServiceProcess> service;
    ScriptedPrompts prompts;
    int backups = 0;
};

TEST_P(RegWizardKeyboard, EveryPageLeadsOnToFinishAndBackKeepsWhatTheUserSaw)
{
    const Road road = GetParam();
    QString code;
    whenModal([&](QWidget* modal) {
        auto& w = *static_cast<RegWizard*>(modal);
        walk(w, code);
        if (HasFatalFailure())
            w.EndDialog(ui::IDCANCEL); // a road that broke ends here, not in a hang
    });
    EXPECT_EQ(runRegProgram(seams()), ui::ID_WIZFINISH) << road.what;
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(backups, 1);
    EXPECT_TRUE(prompts.shown().empty());

    std::uint32_t serial = 0;
    ASSERT_EQ(Zxp_FindFirstToken(&serial), 0u);
    ASSERT_EQ(Zxp_IsTokenSetup(serial), 0u);
    const std::u16string typed = password.toStdU16String();
    EXPECT_EQ(Zxp_LoginWithPasswordW(serial, typed.data(), static_cast<std::uint32_t>(typed.size())), 0u);
    std::uint8_t slot = 0;
    EXPECT_EQ(Zxp_GetDefaultEncryptionKey(serial, &slot), 0u) << "the default key was made";
}

void RegWizardKeyboard::walk(RegWizard& w, QString& code)
{
    const Road road = GetParam();
    {
        settle();
        const auto onPage = [&](int id) {
            EXPECT_EQ(pageId(w), id);
            EXPECT_TRUE(mnemonicClashes(&w).isEmpty()) << mnemonicClashes(&w).join(QStringLiteral("; ")).toStdString();
        };
        onPage(page::Welcome);
        ASSERT_NO_FATAL_FAILURE(pressToPage(w, Qt::Key_Return, Qt::NoModifier, page::Name));

        onPage(page::Name);
        EXPECT_EQ(QApplication::focusWidget(), w.GetActivePage()->item(ctl::NameEdit));
        ASSERT_NO_FATAL_FAILURE(pressToPage(w, Qt::Key_N, Qt::AltModifier, page::Password)); // Next, not the name field

        onPage(page::Password);
        ASSERT_NO_FATAL_FAILURE(type(password));
        ASSERT_NO_FATAL_FAILURE(press(Qt::Key_Tab));
        ASSERT_NO_FATAL_FAILURE(type(password));
        EXPECT_EQ(w.wizardButtons(), ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
        ASSERT_NO_FATAL_FAILURE(pressToPage(w, Qt::Key_N, Qt::AltModifier, page::Pek));

        onPage(page::Pek);
        if (road.pek) {
            EXPECT_EQ(QApplication::focusWidget(), w.GetActivePage()->item(ctl::PekCheck));
            ASSERT_NO_FATAL_FAILURE(press(Qt::Key_Space)); // "Generate a unique encryption key"
            code = w.GetActivePage()->itemText(ctl::PekCode);
            EXPECT_EQ(code.size(), 40);
            EXPECT_TRUE(codeFits(w.GetActivePage()->control<QLineEdit>(ctl::PekCode))) << "the code shows whole";
            EXPECT_TRUE(codeFits(w.GetActivePage()->control<QLineEdit>(ctl::PekAgain)));
            EXPECT_EQ(w.wizardButtons(), ui::PSWIZB_BACK) << "the code must be typed again first";
            ASSERT_NO_FATAL_FAILURE(press(Qt::Key_E, Qt::AltModifier)); // "Re-enter PEK Code"
            ASSERT_NO_FATAL_FAILURE(type(code));
        }
        EXPECT_EQ(w.wizardButtons(), ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
        ASSERT_NO_FATAL_FAILURE(pressToPage(w, Qt::Key_N, Qt::AltModifier, page::DefaultKey));

        onPage(page::DefaultKey);
        EXPECT_EQ(w.wizardButtons(), ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
        // Back and on again: the code the user wrote down and its re-entry are still there.
        ASSERT_NO_FATAL_FAILURE(pressToPage(w, Qt::Key_B, Qt::AltModifier, page::Pek));
        onPage(page::Pek);
        EXPECT_EQ(w.GetActivePage()->itemText(ctl::PekCode), code);
        EXPECT_EQ(w.GetActivePage()->itemText(ctl::PekAgain), code);
        EXPECT_EQ(w.wizardButtons(), ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
        ASSERT_NO_FATAL_FAILURE(pressToPage(w, Qt::Key_N, Qt::AltModifier, page::DefaultKey));
        EXPECT_EQ(w.wizardButtons(), ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
        ASSERT_NO_FATAL_FAILURE(pressToPage(w, Qt::Key_N, Qt::AltModifier, page::Finish));
        onPage(page::Finish);
        EXPECT_EQ(w.GetActivePage()->itemText(ctl::FinishTitle), QStringLiteral("Success"));
        ASSERT_NO_FATAL_FAILURE(press(Qt::Key_Return));
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, RegWizardKeyboard,
                         ::testing::Values(Road{"with a personal encryption key", true},
                                           Road{"without a personal encryption key", false}),
                         [](const ::testing::TestParamInfo<Road>& road) {
                             return road.param.pek ? std::string("WithPek") : std::string("WithoutPek");
                         });

// True once the process catches SIGTERM (its windows have started and it waits for the service).
bool catchesStop(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
    return false;
}

TEST(RegProgram, AStopEndsTheWaitForTheService)
{
    const TestAgent agent; // a machine of its own, where no service runs
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::string program = (zxp::testing::testExecutableDir() / "zxpreg").string();
    for (const int stop : {SIGTERM, SIGINT}) {
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
        ASSERT_TRUE(devicelink::testing::eventually([&] { return catchesStop(pid); }));
        ::kill(pid, stop);
        int status = 0;
        const bool ended = devicelink::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(ended) << "still waiting after the stop";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + stop);
    }
}

} // namespace
} // namespace zxp::keyfile
