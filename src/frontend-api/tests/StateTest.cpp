// Token and disk-encryption state, the updater rules and the start-up tasks.
#include "FeApiTestSupport.h"

#include "frontend-api/ZxpFEApi.h"
#include "platform/time/Time.h"

namespace zxp::feapi::testing {
namespace {

using State = FeApiTest;

// A pair with a const key is the element type of a standard map, so the results can be listed
// directly as the token set, keyed by serial.
std::pair<const std::uint32_t, FakeToken> tokenOf(std::uint32_t serial, bool loggedIn)
{
    FakeToken t;
    t.loggedIn = loggedIn;
    return {serial, t};
}

TEST_F(State, LoggedInTokenAndTheDefaultTokenAttach)
{
    // Starts from values that no case expects, so the zeros below prove that the call clears its
    // outputs even when it finds nothing.
    std::uint32_t serial = 9, inserted = 9, loggedIn = 9;
    BOOL isIn = TRUE;
    EXPECT_EQ(ZxpFEApi_GetLoggedInToken(&serial, &isIn), code::NotFound);
    EXPECT_EQ(serial, 0u);
    EXPECT_EQ(isIn, FALSE);

    // A failure to enable comes back unchanged, with both serials set to 0.
    tokens.enableStatus = 0xC01C0001;
    EXPECT_EQ(ZxpFEApi_InsertSWTokenAndResolveLoginState(&inserted, &loggedIn), 0xC01C0001u);
    EXPECT_EQ(inserted, 0u);
    EXPECT_EQ(loggedIn, 0u);

    tokens.enableStatus = 0;
    // The tokens that are there once enabling has succeeded. Serial 0x51 is reported as inserted,
    // but not as logged in.
    tokens.afterEnable = {tokenOf(0x51, false)};
    EXPECT_EQ(ZxpFEApi_InsertSWTokenAndResolveLoginState(&inserted, &loggedIn), 0u);
    EXPECT_EQ(inserted, 0x51u);
    EXPECT_EQ(loggedIn, 0u);

    // Token 2 is chosen although token 1 comes first, because being logged in takes precedence. As
    // a token is already logged in, the insert call reports none as inserted.
    tokens.tokens = {tokenOf(1, false), tokenOf(2, true)};
    EXPECT_EQ(ZxpFEApi_GetLoggedInToken(&serial, &isIn), 0u);
    EXPECT_EQ(serial, 2u);
    EXPECT_EQ(isIn, TRUE);
    EXPECT_EQ(ZxpFEApi_InsertSWTokenAndResolveLoginState(&inserted, &loggedIn), 0u);
    EXPECT_EQ(inserted, 0u);
    EXPECT_EQ(loggedIn, 2u);

    // With nobody logged in the first token is returned, and isIn is what tells the two situations
    // apart.
    tokens.tokens = {tokenOf(1, false), tokenOf(2, false)};
    EXPECT_EQ(ZxpFEApi_GetLoggedInToken(&serial, &isIn), 0u);
    EXPECT_EQ(serial, 1u);
    EXPECT_EQ(isIn, FALSE);
    EXPECT_EQ(ZxpFEApi_HaveSetupToken(), TRUE);
    // Only token 1 gets a failure status and token 2 is left alone, yet the answer turns to FALSE:
    // the token attached above decides, not just any token in the list.
    tokens.tokens[1].setup = 0xC01C2000;
    EXPECT_EQ(ZxpFEApi_HaveSetupToken(), FALSE);
}

TEST_F(State, PreBootUserFlags)
{
    std::uint32_t flags = 0;
    EXPECT_EQ(ZxpFEApi_QueryCurrentFDEUserFlags(&flags), fde::kResultNoStatusBlock);
    // Without a status block the state query still succeeds and clears both flags, whereas the
    // flags query above has a result of its own for it.
    BOOL inUse = TRUE, recovery = TRUE;
    EXPECT_EQ(ZxpFEApi_QueryFDEState(&inUse, &recovery), 0u);
    EXPECT_EQ(inUse, FALSE);
    EXPECT_EQ(recovery, FALSE);

    service.fdeInUse = 1;
    // A recovery status of 0 reads as TRUE, because it is a success status and not a switch.
    service.recoveryStatus = 0;
    EXPECT_EQ(ZxpFEApi_QueryFDEState(&inUse, &recovery), 0u);
    EXPECT_EQ(inUse, TRUE);
    EXPECT_EQ(recovery, TRUE);

    // The index to look for in the list. In the first case the record with index 5 carries 0x11,
    // and that is the value returned.
    service.hookUserIndex = 5;
    struct Case
    {
        std::vector<std::uint8_t> list;
        std::uint32_t reportedSize;
        std::uint32_t result, flags;
    };
    // In the second-last case the count of 2 is right, but the reported size of 12 + 58 ends
    // before the record of user 5, so the user is not found. The last case is a block that is no
    // user list and has its own result.
    const Case cases[] = {
        {userList(2, {{1, 0x10, 4}, {1, 0x11, 5}}), 0, 0, 0x11},
        {userList(2, {{0, 0x11, 5}, {1, 0x10, 4}}), 0, fde::kResultUserNotFound, 0}, // not in use: skipped
        {userList(1, {{1, 0x10, 4}, {1, 0x11, 5}}), 0, fde::kResultUserNotFound, 0}, // beyond the count
        // A count far beyond what was returned is bounded by the bytes the service wrote.
        {userList(0xFFFFFFFF, {{1, 0x10, 4}}), 0, fde::kResultUserNotFound, 0},
        {userList(2, {{1, 0x10, 4}, {1, 0x11, 5}}), 12 + 58, fde::kResultUserNotFound, 0},
        {{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}, 0, fde::kResultNotUserBlock, 0},
    };
    for (const Case& c : cases) {
        service.userList = c.list;
        service.reportedListSize = c.reportedSize;
        // Cleared each round, so flags from an earlier match cannot pass for the result of a
        // failed search.
        flags = 0;
        EXPECT_EQ(ZxpFEApi_QueryCurrentFDEUserFlags(&flags), c.result);
        EXPECT_EQ(flags, c.flags);
    }
    service.hookStatus = 0xC0010099;
    EXPECT_EQ(ZxpFEApi_CheckForFDEForceChangePassword(), 0xC0010099u);
}

TEST_F(State, UpdaterRulesAndPostponement)
{
    EXPECT_EQ(ZxpFEApi_IsUpdaterAllowed(), TRUE);
    setDword(HKEY_CURRENT_USER, reg::kSettings, u"AllowUpdater", 0);
    EXPECT_EQ(ZxpFEApi_IsUpdaterAllowed(), FALSE);
    managed();
    EXPECT_EQ(ZxpFEApi_IsUpdaterAllowed(), FALSE);
    // The machine policy now allows what the user's stored 0 still forbids, so on a managed
    // workstation the policy decides. A terminal server then overrides even that.
    setDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"AllowUpdater", 1);
    EXPECT_EQ(ZxpFEApi_IsUpdaterAllowed(), TRUE);
    tokens.terminalServer = 1;
    EXPECT_EQ(ZxpFEApi_IsUpdaterAllowed(), FALSE);

    win::FILETIME now{};
    win::GetSystemTimeAsFileTime(&now);
    // File times count in 100-nanosecond steps. A whole hour either side of now keeps the results
    // independent of how long the test runs.
    const auto hour = static_cast<std::int64_t>(3600 * win::kFileTimeTicksPerSecond);
    const auto t = static_cast<std::int64_t>(now.ticks);
    std::int64_t postpone = 5, maximum = 5;
    EXPECT_EQ(ZxpFEApi_Get_UpdaterPostponeValues(&postpone, &maximum), FALSE);
    EXPECT_EQ(postpone, 0);
    EXPECT_EQ(maximum, 0);
    EXPECT_EQ(ZxpFEApi_Check_UpdaterCanPostpone(), FALSE);
    // Little-endian bytes, as the registry stores a QWORD. The shift is done on the unsigned
    // value.
    auto qword = [](std::int64_t v) {
        std::vector<std::uint8_t> b;
        for (int i = 0; i < 8; ++i)
            b.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
        return b;
    };
    setValue(HKEY_CURRENT_USER, reg::kClient, u"UpdaterPostpone", win::REG_QWORD, qword(t + hour));
    EXPECT_EQ(ZxpFEApi_Check_UpdaterCanPostpone(), TRUE); // no maximum: reads 0
    // The wish lies an hour ahead, but the latest permitted time has passed, so postponing is
    // refused. A maximum of 0 sets no limit.
    setValue(HKEY_CURRENT_USER, reg::kClient, u"UpdaterPostponeMax", win::REG_QWORD, qword(t - hour));
    EXPECT_EQ(ZxpFEApi_Check_UpdaterCanPostpone(), FALSE);
    EXPECT_EQ(ZxpFEApi_Check_UpdaterCanPostponeEx(t + hour, 0), TRUE);
    EXPECT_EQ(ZxpFEApi_Check_UpdaterCanPostponeEx(t - hour, 0), FALSE);
    EXPECT_EQ(ZxpFEApi_Check_UpdaterCanPostponeEx(t + hour, t + 2 * hour), TRUE);
}

TEST_F(State, StartupTasksAreForwarded)
{
    int a = 0, b = 0;
    // The same pointer goes in first and last and is compared by address, so passing on copies of
    // the integers would fail.
    EXPECT_EQ(ZxpFEApi_DoStartupTasks(&a, &b, nullptr, &a), 77);
    EXPECT_EQ(service.startupArgs[0], &a);
    EXPECT_EQ(service.startupArgs[1], &b);
    EXPECT_EQ(service.startupArgs[3], &a);
}

} // namespace
} // namespace zxp::feapi::testing
