// One detector per session: the second start finds the first by its window title on the session's
// message bus and asks it to come to the front.
#include "media/drive-detector/program/ProgramCalls.h"

#include <gtest/gtest.h>

#include <atomic>

#include "media/drive-detector/core/DetectorTexts.h"
#include "platform/ipc/MessageBus.h"

namespace zxp::rdd {
namespace {

TEST(DetectorProgram, SecondStartFindsTheFirstAndAsksItToShow)
{
    const StartCalls calls = realStartCalls();
    ASSERT_TRUE(calls.takeSingleInstance()) << "the first start holds the session's detector object";
    EXPECT_FALSE(calls.takeSingleInstance()) << "a second start sees it taken";

    std::atomic<int> shows{0};
    platform::WindowEndpoint first;
    ASSERT_EQ(first.create(u"ZXPRDD", detectorText(341),
                           [&](win::HWND, win::UINT message, win::WPARAM, win::LPARAM) -> win::LRESULT {
                               if (message == 1027)
                                   ++shows;
                               return 0;
                           }),
              0);
    calls.bringFirstForward();
    for (int i = 0; i < 50 && shows == 0; ++i)
        (void)first.waitAndDispatch(100);
    EXPECT_EQ(shows.load(), 1);
}

} // namespace
} // namespace zxp::rdd
