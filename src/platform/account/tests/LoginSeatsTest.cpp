/*
 * Writes seat records into a scratch folder and checks which account consoleSeatUser reports. The
 * steps go from no folder, through one seat0 file rewritten for each case, to a record for another
 * seat only.
 */
#include "platform/account/LoginSeats.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <unistd.h>

namespace zxp::platform {
namespace {

namespace fs = std::filesystem;

TEST(LoginSeats, TheConsoleUserIsTheAccountOfSeat0sActiveSession)
{
    // The process id keeps test runs at the same time out of each other's folder.
    const fs::path seats = fs::path(::testing::TempDir()) / ("seats-" + std::to_string(::getpid()));
    fs::remove_all(seats);
    // No logind: no seat records at all.
    EXPECT_EQ(consoleSeatUser(seats), std::nullopt);
    fs::create_directories(seats);
    struct Case
    {
        const char* record;
        std::optional<uid_t> user;
    };
    // A user is expected only with both a session and a clean number; uid 0 is a valid answer,
    // distinct from none.
    const Case cases[] = {
        {"IS_SEAT0=1\nACTIVE=2\nACTIVE_UID=1000\nSESSIONS=2 7\n", 1000},
        {"IS_SEAT0=1\nACTIVE_UID=1000\n", std::nullopt},        // nobody in front: the greeter left
        {"IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=\n", std::nullopt}, // no account
        {"ACTIVE=3\nACTIVE_UID=10x0\n", std::nullopt},
        {"ACTIVE=3\nACTIVE_UID=-1\n", std::nullopt},
        {"ACTIVE=3\nACTIVE_UID=99999999999\n", std::nullopt},
        {"ACTIVE=4\nACTIVE_UID=0\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        // The temporary stream closes at the end of this statement, so the record is on file
        // before it is read.
        std::ofstream(seats / "seat0", std::ios::trunc) << c.record;
        EXPECT_EQ(consoleSeatUser(seats), c.user);
    }
    // Another seat's session is not the console's.
    fs::remove(seats / "seat0");
    std::ofstream(seats / "seat1") << "ACTIVE=5\nACTIVE_UID=1001\n";
    EXPECT_EQ(consoleSeatUser(seats), std::nullopt);
    fs::remove_all(seats);
}

} // namespace
} // namespace zxp::platform
