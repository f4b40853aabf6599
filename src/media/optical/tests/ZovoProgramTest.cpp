// zovo started twice in one session: the second start ends at once, silently, even where the first
// could not show its windows.
#include <gtest/gtest.h>

#include "RunProgram.h"
#include "platform/Program.h"
#include "platform/named/NamedObjects.h"

namespace zxp::optical {
namespace {

TEST(ZovoProgram, ASecondStartEndsSilently)
{
    const testing::ProgramRun alone = testing::runProgram("zovo", {});
    EXPECT_EQ(alone.exitCode, platform::kExitNoDisplay) << "without a display the first start says so";

    platform::NamedMutex running;
    ASSERT_EQ(running.create(u"{C3A7D99D-88E8-4254-9C5D-F739184D4694}"), win::ERROR_SUCCESS);
    const testing::ProgramRun second = testing::runProgram("zovo", {});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_TRUE(second.out.empty());
    EXPECT_TRUE(second.err.empty());
}

} // namespace
} // namespace zxp::optical
