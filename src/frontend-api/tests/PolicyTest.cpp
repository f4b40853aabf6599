/*
 * Checks how policy answers are formed from two sources: the words a token's key file carries,
 * held in the fake token, and the machine's values in the registry. Tests change the token or a
 * registry value between calls and expect the next call to follow the change. Many also make the
 * token's query fail, to pin what is returned and which outputs stay untouched. The first two
 * tests need no token and check the plain conversions: the bit mapping and the group code list.
 */
#include "FeApiTestSupport.h"

#include "frontend-api/Policy.h"
#include "frontend-api/ZxpFEApi.h"

namespace zxp::feapi::testing {
namespace {

// Fixed answers to the administrator question, so that the results do not depend on the account
// running the tests.
bool notAdmin()
{
    return false;
}
bool admin()
{
    return true;
}

class Policy : public FeApiTest
{
protected:
    void SetUp() override
    {
        FeApiTest::SetUp();
        setAdministratorTestForTesting(notAdmin);
    }
    void TearDown() override
    {
        // Takes the fixed answer away again, so that it does not reach tests outside this fixture.
        setAdministratorTestForTesting(nullptr);
        FeApiTest::TearDown();
    }
    // Returns a reference to the stored token, so changes made through it are seen by the calls
    // under test. The token starts out logged in, since otherwise its key-file word would be
    // ignored.
    FakeToken& token(std::uint32_t serial = 0x1234)
    {
        FakeToken& t = tokens.tokens[serial];
        t.loggedIn = true;
        return t;
    }
};

TEST(PolicyWords, KeyFileBitsMapOntoMachineBits)
{
    struct Case
    {
        std::uint32_t keyFile, machine, expected;
    };
    // Bits 0 to 14 each end up on a machine bit, some of them moved: 6 goes to 9, 11 to 15, 12 to
    // 16, and the separate bit 24 to 23. The result holds the key file's share alone: in the
    // second row 0x10000 is already in the machine word and is therefore missing from the result.
    const Case cases[] = {
        {0x7FFF, 0, 0x3F | 0xE00 | 0x1000 | 0x2000 | 0x8000 | 0x10000 | 0x20000 | 0x80000},
        {0x7FFF, 0x10000, 0x3F | 0xE00 | 0x1000 | 0x2000 | 0x8000 | 0x20000 | 0x80000}, // bit 12 not mapped
        {1u << 24, 0, 0x800000},
        {1u << 12, 0, 0x10000},
        {1u << 6, 0, 1u << 9},
        {1u << 11, 0, 1u << 15},
        {(1u << 15) | (1u << 16) | (1u << 17) | (1u << 23) | (1u << 25) | 0x80000000u, 0, 0}, // dropped
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZxpFEApi_Policy_ConvertKeyFilePolicyToMachinePolicy(c.keyFile, c.machine), c.expected)
            << std::hex << c.keyFile;
}

TEST(PolicyWords, GroupCodeListGrammar)
{
    struct Case
    {
        std::u16string_view list;
        std::vector<std::uint32_t> allowed, refused;
    };
    // A range may be written backwards: 30-20 covers 20 to 30. Code 0 is among the refused codes
    // of the unreadable items because an item misread as 0 would let in tokens without a code. The
    // last two rows are the largest 32-bit number and the one after it, which must not wrap round
    // to 0.
    const Case cases[] = {
        {u"5,10-12,30-20", {5, 10, 11, 12, 20, 25, 30}, {0, 4, 6, 9, 13, 19, 31}},
        {u"7-7", {7}, {6, 8}},
        {u" 8 , 9 ", {8, 9}, {0, 7}},
        {u"abc,5", {5}, {0}},       // an unreadable item is no code 0
        {u"5,,", {5}, {0}},         // nor is an empty one
        {u"1-x,3", {3}, {0, 1, 2}}, // a range with an unreadable end names nothing
        {u"4294967295", {0xFFFFFFFF}, {0}},
        {u"4294967296", {}, {0, 1}}, // out of range: unreadable
    };
    for (const Case& c : cases) {
        const GroupCodeList list = parseGroupCodeList(c.list);
        for (std::uint32_t code : c.allowed)
            EXPECT_TRUE(list.allows(code)) << std::string(c.list.begin(), c.list.end()) << " " << code;
        for (std::uint32_t code : c.refused)
            EXPECT_FALSE(list.allows(code)) << std::string(c.list.begin(), c.list.end()) << " " << code;
    }
    // Only the first 49 characters before a hyphen are read: a long run of digits there is cut.
    const std::u16string longLow = std::u16string(48, u'0') + u"12-3";
    // The text before the hyphen is 48 zeros and "12", 50 characters. Cut to 49 it reads as 1, so
    // the range is 1 to 3. Uncut it would be 12-3, covering 3 to 12, which would refuse 2 and
    // allow 4.
    EXPECT_TRUE(parseGroupCodeList(longLow).allows(2));
    EXPECT_TRUE(parseGroupCodeList(longLow).allows(3));
    EXPECT_FALSE(parseGroupCodeList(longLow).allows(4));
}

TEST_F(Policy, GroupCodeDecidesLogin)
{
    FakeToken& t = token();
    t.hasGroupCode = true;
    t.groupCode = 13;
    EXPECT_EQ(ZxpFEApi_IsAllowedGroupCode(0x1234), code::Ok); // no list: every code
    setText(HKEY_LOCAL_MACHINE, reg::kClient, u"GCList", u"");
    EXPECT_EQ(ZxpFEApi_IsAllowedGroupCode(0x1234), code::Ok);
    setText(HKEY_LOCAL_MACHINE, reg::kClient, u"GCList", u"5,10-12,30-20");
    // 13 lies just past 10-12 and below the range 20 to 30; the 25 set next falls inside that
    // range.
    EXPECT_EQ(ZxpFEApi_IsAllowedGroupCode(0x1234), code::Refused);
    tokens.tokens[0x1234].groupCode = 25;
    EXPECT_EQ(ZxpFEApi_IsAllowedGroupCode(0x1234), code::Ok);
    // A list whose only item is unreadable allows nobody, least of all tokens without a code.
    setText(HKEY_LOCAL_MACHINE, reg::kClient, u"GCList", u"abc");
    tokens.tokens[0x1234].hasGroupCode = false;
    EXPECT_EQ(ZxpFEApi_IsAllowedGroupCode(0x1234), code::Refused);
    // A token without a group code is treated as having code 0, so a list naming 0 admits it.
    setText(HKEY_LOCAL_MACHINE, reg::kClient, u"GCList", u"0");
    EXPECT_EQ(ZxpFEApi_IsAllowedGroupCode(0x1234), code::Ok);
    // If the group code cannot be read, the caller gets that status itself and not the list's
    // verdict.
    tokens.tokens[0x1234].groupStatus = 0xC01C2001;
    EXPECT_EQ(ZxpFEApi_IsAllowedGroupCode(0x1234), 0xC01C2001u);
}

TEST_F(Policy, AbsoluteFlagsJoinMachineAndKeyFile)
{
    FakeToken& t = token();
    // Key-file bit 24 becomes machine bit 23, 0x800000; joined with the machine word 0x4 this
    // gives 0x800004.
    t.w1 = 1u << 24;
    setDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"PolicyConfig1", 0x4);
    std::uint32_t flags = 0;
    EXPECT_EQ(ZxpFEApi_Policy_GetFlagsAbsolute(0x1234, &flags), 0u);
    EXPECT_EQ(flags, 0x800004u);
    // An administrator skips the machine word unless the options say otherwise.
    setAdministratorTestForTesting(admin);
    EXPECT_EQ(ZxpFEApi_Policy_GetFlagsAbsolute(0x1234, &flags), 0u);
    EXPECT_EQ(flags, 0x800000u);
    setDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"PolicyConfigOptions", 4);
    EXPECT_EQ(ZxpFEApi_Policy_GetFlagsAbsolute(0x1234, &flags), 0u);
    EXPECT_EQ(flags, 0x800004u);
    // Not logged in: the machine word alone, status 0.
    tokens.tokens[0x1234].loggedIn = false;
    EXPECT_EQ(ZxpFEApi_Policy_GetFlagsAbsolute(0x1234, &flags), 0u);
    EXPECT_EQ(flags, 0x4u);
    // A failing key-file query: its status, the machine word.
    tokens.tokens[0x1234].loggedIn = true;
    tokens.tokens[0x1234].flagsStatus = 0xC01C0001;
    EXPECT_EQ(ZxpFEApi_Policy_GetFlagsAbsolute(0x1234, &flags), 0xC01C0001u);
    EXPECT_EQ(flags, 0x4u);
    // The flags just returned contain 0x4, yet the test for 0x4 says FALSE: a failed query
    // overrides the bits. The check below also leaves its output at 99.
    EXPECT_EQ(ZxpFEApi_Policy_TestFlagsAbsolute(0x1234, 0x4), FALSE);
    std::uint32_t masked = 99;
    EXPECT_EQ(ZxpFEApi_Policy_CheckFlagsAbsolute(0x1234, 0x4, &masked), FALSE);
    EXPECT_EQ(masked, 99u);
    tokens.tokens[0x1234].flagsStatus = 0;
    // One shared bit is enough for TRUE: 0x800001 against 0x800004 leaves 0x800000, and that is
    // what the output receives.
    EXPECT_EQ(ZxpFEApi_Policy_CheckFlagsAbsolute(0x1234, 0x800001, &masked), TRUE);
    EXPECT_EQ(masked, 0x800000u);
}

TEST_F(Policy, RemovableMediaModesAndSuspension)
{
    (void)token();
    struct ModeCase
    {
        std::uint32_t mode;
        BOOL open, canEncrypt;
    };
    for (const ModeCase& c : {ModeCase{0, TRUE, TRUE}, ModeCase{4, FALSE, TRUE}, ModeCase{5, FALSE, TRUE},
                              ModeCase{1, FALSE, FALSE}, ModeCase{15, FALSE, FALSE}}) {
        // The mode sits in w1 from bit 17 up; 15 fills four bits.
        tokens.tokens[0x1234].w1 = c.mode << 17;
        EXPECT_EQ(ZxpFEApi_Policy_RMEOpen(0x1234), c.open) << c.mode;
        EXPECT_EQ(ZxpFEApi_Policy_CanEncryptRME(0x1234), c.canEncrypt) << c.mode;
    }
    struct PeriodCase
    {
        std::uint32_t code;
        BOOL allowed;
        std::int32_t minutes;
    };
    for (const PeriodCase& c :
         {PeriodCase{0, FALSE, 0}, PeriodCase{1, TRUE, 10}, PeriodCase{2, TRUE, 30}, PeriodCase{3, TRUE, 60},
          PeriodCase{4, TRUE, 240}, PeriodCase{5, TRUE, -1}, PeriodCase{6, FALSE, 0}, PeriodCase{7, FALSE, 0}}) {
        // The low three bits hold the period code, and 8 is the separate relogin bit. It is set in
        // every case, so relogin must come back TRUE even where suspension is not allowed.
        tokens.tokens[0x1234].w2 = c.code | 8;
        std::int32_t minutes = 1234;
        BOOL relogin = FALSE;
        EXPECT_EQ(ZxpFEApi_Policy_CanSuspendRME(0x1234, &minutes, &relogin), c.allowed) << c.code;
        EXPECT_EQ(minutes, c.minutes) << c.code;
        EXPECT_EQ(relogin, TRUE);
    }
    // The bit between these two, 0x20, stays clear, which is why exactly one of the three answers
    // is FALSE.
    tokens.tokens[0x1234].w2 = 0x10 | 0x40;
    EXPECT_EQ(ZxpFEApi_Policy_DisableKeyTransferUI(0x1234), TRUE);
    EXPECT_EQ(ZxpFEApi_Policy_DisableUserPasswordChangeUI(0x1234), FALSE);
    EXPECT_EQ(ZxpFEApi_Policy_DisableUserLogoutUI(0x1234), TRUE);
    // A failed query leaves the minutes alone, whereas a code that is not allowed sets them to 0.
    // The relogin output may be null.
    tokens.tokens[0x1234].flagsStatus = code::NotFound;
    std::int32_t minutes = 1234;
    EXPECT_EQ(ZxpFEApi_Policy_CanSuspendRME(0x1234, &minutes, nullptr), FALSE);
    EXPECT_EQ(minutes, 1234);
    EXPECT_EQ(ZxpFEApi_Policy_RMEOpen(0x1234), FALSE);
    EXPECT_EQ(ZxpFEApi_Policy_CanEncryptRME(0x1234), FALSE);
}

TEST_F(Policy, SuspensionGoesThroughTheService)
{
    token();
    service.suspendState = 1;
    EXPECT_EQ(ZxpFEApi_Policy_IsRMESuspended(0x1234), TRUE);
    // The state still says 1, but it does not count when the query for it fails.
    service.suspendStateStatus = 0xC0000001;
    EXPECT_EQ(ZxpFEApi_Policy_IsRMESuspended(0x1234), FALSE);
    EXPECT_EQ(ZxpFEApi_Policy_ReEnableRME(0x1234), TRUE);
    ASSERT_EQ(service.suspendCalls.size(), 1u);
    EXPECT_EQ(service.suspendCalls[0].second, 0u);
    service.suspendStatus = 0x80000001;
    EXPECT_EQ(ZxpFEApi_Policy_ReEnableRME(0x1234), FALSE);
    // Without the token's context nothing was asked of the service: no success is reported.
    service.suspendStatus = 0;
    tokens.tokens[0x1234].contextStatus = 0x00000005;
    EXPECT_EQ(ZxpFEApi_Policy_ReEnableRME(0x1234), FALSE);
    // The refused call before was recorded as the second one; this last call stopped earlier and
    // added none.
    EXPECT_EQ(service.suspendCalls.size(), 2u);
}

TEST_F(Policy, SingleKeyIsUsedWithoutAskingOnlyWhenItIsTheOnlyOne)
{
    FakeToken& t = token();
    t.w1 = 1u << 24; // machine bit 23
    // Index 2 is reported as slot 3, since slots count from 1. The serial is split into its low 16
    // bits, 0x0011, and the 32 bits above them, 0xAABBCCDD.
    t.keys[2] = FakeKey{.serial = 0x0000AABBCCDD0011ull};
    std::uint8_t slot = 0;
    std::uint32_t high = 0;
    std::uint16_t low = 0;
    EXPECT_EQ(ZxpFEApi_Policy_StreamlineWithSingleEncryptionKey(0x1234, FALSE, &slot, &high, &low), TRUE);
    EXPECT_EQ(slot, 3);
    EXPECT_EQ(high, 0xAABBCCDDu);
    EXPECT_EQ(low, 0x0011);
    slot = 0;
    // With TRUE as the second argument, machine bit 23 is not enough and bit 19 is needed too. On
    // refusal the slot output is not written.
    EXPECT_EQ(ZxpFEApi_Policy_StreamlineWithSingleEncryptionKey(0x1234, TRUE, &slot, &high, &low), FALSE);
    EXPECT_EQ(slot, 0);
    tokens.tokens[0x1234].w1 |= 1u << 14; // machine bit 19
    EXPECT_EQ(ZxpFEApi_Policy_StreamlineWithSingleEncryptionKey(0x1234, TRUE, nullptr, nullptr, nullptr), TRUE);
    // The last slot is never looked at; a second key anywhere before it ends the search.
    tokens.tokens[0x1234].keys[7] = FakeKey{.serial = 1};
    EXPECT_EQ(ZxpFEApi_Policy_StreamlineWithSingleEncryptionKey(0x1234, TRUE, nullptr, nullptr, nullptr), TRUE);
    tokens.tokens[0x1234].keys[4] = FakeKey{.serial = 2};
    tokens.slotQueries = 0;
    EXPECT_EQ(ZxpFEApi_Policy_StreamlineWithSingleEncryptionKey(0x1234, TRUE, nullptr, nullptr, nullptr), FALSE);
    // Indexes 0 to 4 were asked: the key at 2 is the first, the one at 4 the second, and the
    // search stops there.
    EXPECT_EQ(tokens.slotQueries, 5);
    tokens.tokens[0x1234].keys.resize(1);
    EXPECT_EQ(ZxpFEApi_Policy_StreamlineWithSingleEncryptionKey(0x1234, FALSE, nullptr, nullptr, nullptr), FALSE);
    // Now there is a single key again but no policy bit, so the refusal can come from the missing
    // bit alone.
    tokens.tokens[0x1234].w1 = 0;
    tokens.tokens[0x1234].keys.assign(8, std::nullopt);
    tokens.tokens[0x1234].keys[2] = FakeKey{.serial = 1};
    EXPECT_EQ(ZxpFEApi_Policy_StreamlineWithSingleEncryptionKey(0x1234, FALSE, nullptr, nullptr, nullptr), FALSE);
}

TEST_F(Policy, SmallSwitches)
{
    EXPECT_EQ(ZxpFEApi_ApplyPolicyToAdmin(), 0u);
    // All low bits are set, yet just 4 comes back: the answer is that one bit, not the whole
    // options word.
    setDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"PolicyConfigOptions", 0xFF);
    EXPECT_EQ(ZxpFEApi_ApplyPolicyToAdmin(), 4u);
    EXPECT_EQ(ZxpFEApi_Policy_ApplyTerminalServerFlags(0x1234), 0x1234u);
}

} // namespace
} // namespace zxp::feapi::testing
