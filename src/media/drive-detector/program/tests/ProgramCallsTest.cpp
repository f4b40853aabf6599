// One detector per session: the second start finds the first by its window title on the session's
// message bus and asks it to come to the front.
#include "media/drive-detector/program/ProgramCalls.h"

#include <gtest/gtest.h>

#include <atomic>

#include "media/drive-detector/core/DetectorSettings.h"
#include "media/drive-detector/core/DetectorTexts.h"
#include "media/drive-detector/core/DiagnosticLog.h"
#include "platform/ipc/MessageBus.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"
#include "ui/PromptScript.h"

#include <fstream>

namespace zxp::rdd {
namespace {

TEST(DetectorProgram, SecondStartFindsTheFirstAndAsksItToShow)
{
    const StartCalls calls = realStartCalls();
    // Both calls come from this one process, so the second is refused because the object is
    // already held, whoever holds it.
    ASSERT_TRUE(calls.takeSingleInstance()) << "the first start holds the session's detector object";
    EXPECT_FALSE(calls.takeSingleInstance()) << "a second start sees it taken";

    std::atomic<int> shows{0};
    platform::WindowEndpoint first;
    // The endpoint must exist under this title before bringFirstForward runs, since the title is
    // how the first detector is found. Only message 1027 is counted; others are answered with 0
    // and ignored.
    ASSERT_EQ(first.create(u"ZXPRDD", detectorText(341),
                           [&](win::HWND, win::UINT message, win::WPARAM, win::LPARAM) -> win::LRESULT {
                               if (message == 1027)
                                   ++shows;
                               return 0;
                           }),
              0);
    calls.bringFirstForward();
    // The message arrives only while this thread dispatches. The loop ends at the first one
    // counted, or after 50 waits.
    for (int i = 0; i < 50 && shows == 0; ++i)
        (void)first.waitAndDispatch(100);
    EXPECT_EQ(shows.load(), 1);
}

TEST(DetectorProgram, DiagnosticLogOnlyWhenSwitchedOnAndAFileWasChosen)
{
    zxp::testing::ScopedTestEnvironment env;
    const StartCalls calls = realStartCalls();
    EXPECT_FALSE(calls.saveDiagLog());
    // The calls were made before this write and still see it, so the setting is read at each call
    // and not once in realStartCalls.
    ASSERT_EQ(WriteSetting(kSaveDiagLog, 1), 0);
    EXPECT_TRUE(calls.saveDiagLog());

    ui::ScriptedPrompts prompts;
    // Each scripted answer is queued before the chooseDiagLog call that uses it.
    prompts.answerCancel();
    EXPECT_FALSE(calls.chooseDiagLog()) << "cancelled: logging stays off";
    const auto file = env.root() / "rdd.log";
    prompts.answerPath(QString::fromStdString(file.string()));
    const auto chosen = calls.chooseDiagLog();
    ASSERT_TRUE(chosen);
    calls.startDiagLog(*chosen);
    EXPECT_TRUE(DiagLogOn());
    // The log is shared by the whole process. The empty path detaches it before the file is read
    // back, and keeps later tests from writing to it.
    SetDiagLogFile({});
    std::ifstream in(file, std::ios::binary);
    std::string bytes = zxp::testing::readRest(in);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE")) << "a new log starts with its byte-order mark";
}

} // namespace
} // namespace zxp::rdd
