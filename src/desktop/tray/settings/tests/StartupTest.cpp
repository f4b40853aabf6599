// The settings program's start-up: the administrator's refusal, and one copy per session, with a
// second start (the real program) bringing the first one's sheet forward.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <csignal>

#include "ChildProcess.h"
#include "desktop/tray/settings/CplProgram.h"
#include "desktop/tray/settings/tests/FakeCplCalls.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

namespace zxp::cpl {
namespace {

using testing::FakeCplCalls;

// Runs the refused start twice, with enterprise off and then on, and expects the same single error
// prompt, so management makes no difference to it. The refusal still passes through one initialise
// and one uninitialise, and leaves no setting written.
TEST(SettingsProgram, PolicyRefusesWithTheProgramsOwnText)
{
    for (const bool managed : {false, true}) {
        FakeCplCalls calls;
        calls.policy = 0x200;
        calls.enterprise = managed;
        ui::ScriptedPrompts prompts;
        prompts.answer(ui::IDOK);
        // A modal window would hold up run(), so the callback closes it as well as recording the
        // failure.
        ui::testing::whenModal(
            [](QWidget* window) {
                ADD_FAILURE() << "a window came up";
                window->close();
            },
            {}, 2000);
        SettingsProgram program(calls);
        program.run();
        ASSERT_EQ(prompts.shown().size(), 1u) << managed;
        EXPECT_EQ(prompts.shown()[0].text,
                  "Your Administrator has specified that you may not make changes to the Zentrox+ settings");
        EXPECT_EQ(prompts.shown()[0].caption, "zxpcpl3uni");
        EXPECT_EQ(prompts.shown()[0].icon(), ui::MB_ICONERROR);
        EXPECT_EQ(calls.initialised, 1);
        EXPECT_EQ(calls.uninitialised, 1);
        EXPECT_TRUE(calls.writes.empty());
    }
}

TEST(SettingsProgram, ASecondStartBringsTheRunningSheetForwardAndEnds)
{
    FakeCplCalls calls;
    SettingsProgram first(calls);
    // The claim must last for the whole test: it is what both child processes run into.
    ASSERT_TRUE(first.claimInstance());

    // A second start while the first has no sheet yet finds nothing and simply ends.
    {
        zxp::testing::ChildProcess second;
        ASSERT_TRUE(second.start("zxpcpl3uni"));
        EXPECT_EQ(second.wait(), 0);
    }

    CplSheet sheet(calls, *chooseSheet(calls));
    ASSERT_TRUE(sheet.Create());
    zxp::testing::ChildProcess second;
    ASSERT_TRUE(second.start("zxpcpl3uni"));
    // qWaitFor handles this process's events while it waits. Blocking on the child here instead
    // would keep the sheet from receiving the forward request.
    const bool forwarded = QTest::qWaitFor([&] { return sheet.forwardRequests() == 1; }, 30000);
    // Without the kill, a child that never got through could leave the wait() below hanging.
    if (!forwarded)
        second.kill(SIGKILL);
    EXPECT_TRUE(forwarded);
    EXPECT_EQ(second.wait(), 0);
    sheet.DestroyWindow();
}

TEST(SettingsProgram, TheMutexIsFreeAgainOnceTheFirstCopyEnds)
{
    FakeCplCalls calls;
    {
        // The inner scope ends the holder and the refused copy together, before next makes its
        // claim.
        SettingsProgram first(calls);
        ASSERT_TRUE(first.claimInstance());
        SettingsProgram second(calls);
        EXPECT_FALSE(second.claimInstance());
    }
    SettingsProgram next(calls);
    EXPECT_TRUE(next.claimInstance());
}

} // namespace
} // namespace zxp::cpl
