#include <cstring>

#include "disk/preboot/manager/Login.h"
#include "disk/preboot/manager/Recovery.h"
#include "disk/preboot/manager/Screen.h"
#include "disk/preboot/manager/tests/ManagerFixture.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/HandoverBlock.h"
#include "formats/disk/UserBlock.h"

namespace zxp::boot {
namespace {

namespace hb = disk::handover;
namespace ub = disk::userblock;

constexpr std::uint32_t kUserSlot = 1;
constexpr std::uint32_t kRecoverySlot = 2;

class RecoveryTest : public ManagerFixture
{
public:
    std::vector<std::uint8_t> m_seenHandover;

    // The user's password rule: byte 10 the minimum length, byte 11 the rule bits.
    void setRule(std::uint16_t word)
    {
        std::vector<std::uint8_t> user = m_image.UserSlot(kUserSlot);
        user[ub::kOptionHigh] = static_cast<std::uint8_t>(word & 0xFF);
        user[ub::kOptionLow] = static_cast<std::uint8_t>(word >> 8);
        disk::ZxpBlockCrc32(user.data());
        m_image.SetUserSlot(kUserSlot, user);
    }

    void addUserWithRecovery(std::uint8_t recoveryUses = 2, bool handOnBlock = true, std::uint32_t type = 0)
    {
        std::string error;
        ASSERT_TRUE(
            testing::AddUserWithRecovery(m_image, kUserSlot, kRecoverySlot, recoveryUses, handOnBlock, type, &error))
            << error;
    }
};

TEST_F(RecoveryTest, TheRecoveryPasswordSetsANewOneAndTheUserStartsWithTheHandedOnValues)
{
    ASSERT_TRUE(makeImage());
    addUserWithRecovery();
    boot();
    std::vector<std::uint8_t> handover;
    m_firmware->SetStartHook(
        [](void* context) {
            auto* self = static_cast<RecoveryTest*>(context);
            const std::uint8_t* block = self->m_state->handover.block;
            self->m_seenHandover.assign(block, block + hb::kBlockSize);
        },
        this);
    // "2", the name, the recovery password; a new password that is too short, then a good one
    // twice; the uses notice.
    m_firmware->TypeText(u"2clerk\rRECOVER-1234\rshort\rlong-enough-1\rlong-enough-1\r ");
    run();
    ASSERT_EQ(m_firmware->StartedImages().size(), 1u) << screenText();
    EXPECT_NE(screenText().find("Index: 0000002a"), std::string::npos);
    EXPECT_NE(screenText().find("Recovery uses remaining 1"), std::string::npos) << screenText();
    ASSERT_EQ(m_seenHandover.size(), hb::kBlockSize);
    EXPECT_EQ(std::memcmp(m_seenHandover.data() + hb::kDiskKey, m_image.diskKey.data(), 32), 0);
    EXPECT_EQ(m_seenHandover[hb::kUserSlot], kUserSlot);
    EXPECT_EQ(m_seenHandover[hb::kRecoverySlot], 0);
    EXPECT_EQ(m_seenHandover[hb::kLoginFlags] & hb::kLoginRecovery, hb::kLoginRecovery);
    EXPECT_EQ(m_seenHandover[hb::kUsesLeft], 7);

    // The next boot logs in with the new password; the old one is gone.
    boot();
    typeLogin(u"clerk", u"old-password");
    m_firmware->TypeText(u" ");
    typeLogin(u"clerk", u"long-enough-1");
    run();
    EXPECT_EQ(m_firmware->StartedImages().size(), 1u) << screenText();
    EXPECT_NE(screenText().find("ACCESS DENIED"), std::string::npos);
    // The recovery block lost a use.
    std::vector<std::uint8_t> recovery = m_image.UserSlot(kRecoverySlot);
    std::uint8_t* plain = recovery.data();
    ASSERT_TRUE(OpenUserBlock(plain, reinterpret_cast<const std::uint8_t*>("RECOVER-1234"), 12));
    EXPECT_EQ(plain[ub::kUsesLeft], 1);
}

TEST_F(RecoveryTest, EscapeOrAnEmptyNameGoesBackToTheMenu)
{
    ASSERT_TRUE(makeImage());
    addUserWithRecovery();
    for (const std::u16string& keys : {std::u16string(u"2\r"), std::u16string(u"2") + char16_t(0)}) {
        boot();
        if (keys.back() == 0)
            m_firmware->QueueKeys({{0, u'2'}, {kScanEscape, 0}});
        else
            m_firmware->TypeText(keys);
        run();
        EXPECT_EQ(m_state->failures, 0u);
        EXPECT_EQ(screenText().find("User not found"), std::string::npos);
        EXPECT_TRUE(m_firmware->StartedImages().empty());
        // Back on the menu, "2. Lost details" stays the selected item.
        EXPECT_EQ(m_firmware->WaitingAttributeAt(25, 7), kAttrSelected);
        EXPECT_EQ(m_firmware->WaitingAttributeAt(25, 6), kAttrScreen);
    }
}

// A recovery block with one use left works once, says that none is left, and is disabled
// afterwards.
TEST_F(RecoveryTest, TheLastRecoveryUseWorksOnceAndThenTheBlockIsDisabled)
{
    ASSERT_TRUE(makeImage());
    addUserWithRecovery(1);
    boot();
    m_firmware->TypeText(u"2clerk\rRECOVER-1234\rlong-enough-1\rlong-enough-1\r ");
    run();
    ASSERT_EQ(m_firmware->StartedImages().size(), 1u) << screenText();
    EXPECT_NE(screenText().find("Recovery uses remaining 0"), std::string::npos) << screenText();
    boot();
    m_firmware->TypeText(u"2clerk\rRECOVER-1234\r ");
    run();
    EXPECT_TRUE(m_firmware->StartedImages().empty());
    EXPECT_NE(screenText().find("User is disabled"), std::string::npos) << screenText();
}

struct RefusedRecovery
{
    const char* name;
    std::u16string user;
    std::u16string password; // empty: the refusal comes before the recovery password is asked
    std::uint8_t link;       // written into the user's block; 0 keeps the fixture's
    const char* message;
};

// A refusal that needs no recovery password comes before the index and the prompt: the help desk
// is not asked for a password that could open nothing.
TEST_F(RecoveryTest, RefusedRecoveriesSayWhyAndCount)
{
    const RefusedRecovery cases[] = {
        {"unknown user", u"nobody", u"", 0, "User not found"},
        {"wrong recovery password", u"clerk", u"RECOVER-0000", 0, "ACCESS DENIED"},
        {"no recovery block", u"clerk", u"", 255, "No recovery information"},
        {"link past the users file", u"clerk", u"", 254, "Recovery information invalid"},
        {"link to an empty slot", u"clerk", u"", 9, "Recovery information invalid"},
        {"link to the user's own slot", u"clerk", u"", kUserSlot, "Recovery information invalid"},
    };
    for (const RefusedRecovery& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(makeImage());
        addUserWithRecovery();
        if (c.link != 0) {
            std::vector<std::uint8_t> user = m_image.UserSlot(kUserSlot);
            user[ub::kCompanionSlot] = c.link;
            disk::ZxpBlockCrc32(user.data());
            m_image.SetUserSlot(kUserSlot, user);
        }
        boot();
        m_firmware->TypeText(u"2" + c.user + u"\r" + (c.password.empty() ? u"" : c.password + u"\r") + u" ");
        run();
        EXPECT_NE(screenText().find(c.message), std::string::npos) << screenText();
        EXPECT_EQ(screenText().find("Index:") == std::string::npos, c.password.empty()) << screenText();
        EXPECT_EQ(m_state->failures, 1u);
        EXPECT_TRUE(m_firmware->StartedImages().empty());
        EXPECT_EQ(m_state->handover.block[hb::kDiskKey], hb::kDiskKeyFiller);
        EXPECT_EQ(m_state->handover.block[hb::kKeyMaterial], 0);
    }
}

// Entries that differ, or are both empty, start the entry again; the recovery goes on to the system
// once two equal ones come.
TEST_F(RecoveryTest, ADifferentOrEmptyConfirmationAsksForTheNewPasswordAgain)
{
    const struct
    {
        const char* name;
        std::u16string entries;
    } cases[] = {
        {"different confirmation", u"long-enough-1\rlong-enough-2\r"},
        {"empty confirmation", u"long-enough-1\r\r"},
        {"both empty", u"\r\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(makeImage());
        addUserWithRecovery();
        boot();
        // After the refused pair the keys run out: the screen must still be asking.
        m_firmware->TypeText(u"2clerk\rRECOVER-1234\r" + c.entries);
        run();
        EXPECT_TRUE(m_firmware->StartedImages().empty()) << screenText();
        EXPECT_NE(m_firmware->WaitingScreenRow(16).find(u"Confirm Password"), std::u16string::npos);
        EXPECT_EQ(m_firmware->WaitingScreenRow(15).substr(26, 13), std::u16string(13, u' '));

        // The same pair followed by an equal one starts the system with that one.
        ASSERT_TRUE(makeImage());
        addUserWithRecovery();
        boot();
        m_firmware->TypeText(u"2clerk\rRECOVER-1234\r" + c.entries + u"final-pass-9\rfinal-pass-9\r ");
        run();
        ASSERT_EQ(m_firmware->StartedImages().size(), 1u) << screenText();
        std::vector<std::uint8_t> user = m_image.UserSlot(kUserSlot);
        EXPECT_TRUE(OpenUserBlock(user.data(), reinterpret_cast<const std::uint8_t*>("final-pass-9"), 12));
    }
}

// The recovery use is spent once the recovery password is taken: a new password that cannot be
// stored still starts the system, with the key the recovery handed over, so that a user on the last
// use is not locked out.
TEST_F(RecoveryTest, ANewPasswordThatCannotBeStoredStillStartsTheSystem)
{
    ASSERT_TRUE(makeImage());
    addUserWithRecovery(1);
    const std::vector<std::uint8_t> before = m_image.UserSlot(kUserSlot);
    boot();
    m_firmware->FailWritesToSector(m_image.FileLba("users") + kUserSlot);
    m_firmware->SetStartHook(
        [](void* context) {
            auto* self = static_cast<RecoveryTest*>(context);
            const std::uint8_t* block = self->m_state->handover.block;
            self->m_seenHandover.assign(block, block + hb::kBlockSize);
        },
        this);
    m_firmware->TypeText(u"2clerk\rRECOVER-1234\rlong-enough-1\rlong-enough-1\r  ");
    run();
    ASSERT_EQ(m_firmware->StartedImages().size(), 1u) << screenText();
    EXPECT_EQ(m_firmware->KeysLeft(), 0u);
    EXPECT_NE(screenText().find("The new password could not be stored"), std::string::npos) << screenText();
    EXPECT_EQ(screenText().find("ACCESS DENIED"), std::string::npos) << screenText();
    ASSERT_EQ(m_seenHandover.size(), hb::kBlockSize);
    EXPECT_EQ(std::memcmp(m_seenHandover.data() + hb::kDiskKey, m_image.diskKey.data(), 32), 0);
    EXPECT_EQ(m_image.UserSlot(kUserSlot), before);
}

TEST_F(RecoveryTest, ACurrentFormatUserWithoutTheHandOnBlockHaltsTheMachineAndNothingIsWritten)
{
    ASSERT_TRUE(makeImage());
    addUserWithRecovery(2, false);
    const std::vector<std::uint8_t> before = m_image.UserSlot(kUserSlot);
    boot();
    // The uses notice and the message box take one key each; the last would reach the menu.
    m_firmware->TypeText(u"2clerk\rRECOVER-1234\rlong-enough-1\rlong-enough-1\r  1");
    run();
    EXPECT_NE(screenText().find("Invalid recovery block data"), std::string::npos) << screenText();
    EXPECT_TRUE(m_firmware->Halted());
    EXPECT_TRUE(m_state->stopped);
    EXPECT_EQ(m_firmware->KeysLeft(), 1u) << "the manager went on after the halt";
    EXPECT_EQ(m_firmware->Resets(), 0);
    EXPECT_TRUE(m_firmware->StartedImages().empty());
    EXPECT_EQ(m_image.UserSlot(kUserSlot), before);
    // What the recovery login handed over does not outlive the halt.
    EXPECT_EQ(m_state->handover.block[hb::kDiskKey], hb::kDiskKeyFiller);
    EXPECT_EQ(m_state->handover.block[hb::kKeyMaterial], 0);
    EXPECT_EQ(m_state->handover.block[hb::kPasswordDigest], 0);
}

TEST_F(RecoveryTest, ASingleSignOnUserGetsAGeneratedPasswordThatDiffersEachTime)
{
    std::string passwords[2];
    for (std::string& generated : passwords) {
        ASSERT_TRUE(makeImage());
        addUserWithRecovery(255, true, ub::kTypeSingleSignOn);
        boot();
        m_firmware->SetStartHook(
            [](void* context) {
                auto* self = static_cast<RecoveryTest*>(context);
                const std::uint8_t* block = self->m_state->handover.block;
                self->m_seenHandover.assign(block, block + hb::kBlockSize);
            },
            this);
        m_firmware->TypeText(u"2clerk\rRECOVER-1234\r");
        run();
        ASSERT_EQ(m_firmware->StartedImages().size(), 1u) << screenText();
        ASSERT_EQ(m_seenHandover.size(), hb::kBlockSize);
        generated = reinterpret_cast<const char*>(m_seenHandover.data() + hb::kSingleSignOnText);
        ASSERT_EQ(generated.size(), 16u);
        for (const char c : generated)
            EXPECT_TRUE(c >= 'A' && c <= 'z') << c;
        const std::uint32_t flags = zxp::loadLe32(m_seenHandover.data() + hb::kFlags);
        EXPECT_EQ(flags & 0x421u, 0x421u);
        // The user's block now opens with it.
        std::vector<std::uint8_t> user = m_image.UserSlot(kUserSlot);
        EXPECT_TRUE(OpenUserBlock(user.data(), reinterpret_cast<const std::uint8_t*>(generated.data()), 16));
    }
    EXPECT_NE(passwords[0], passwords[1]);
}

TEST(PasswordRuleTest, TargetsFollowTheLengthAndTheClasses)
{
    const struct
    {
        std::uint16_t word; // byte 11 high, byte 10 low
        std::uint32_t minimum;
        std::uint32_t target;
    } cases[] = {
        {0x0000, 0, 0},   {0x0008, 8, 0}, // a length without bit 0x01 asks nothing
        {0x0108, 8, 8},   {0x3C00, 4, 8}, // classes switch the length on at their count
        {0x0D01, 2, 4},                   // a minimum below the number of classes rises to it
        {0x0D0A, 10, 12}, {0x4000, 0, 0}, // bits outside the rule are no rule
    };
    for (const auto& c : cases) {
        std::uint8_t user[512] = {};
        user[ub::kOptionHigh] = static_cast<std::uint8_t>(c.word & 0xFF);
        user[ub::kOptionLow] = static_cast<std::uint8_t>(c.word >> 8);
        const PasswordRule rule = ReadPasswordRule(user);
        EXPECT_EQ(rule.target, c.target) << std::hex << c.word;
        if (c.target > 0) {
            EXPECT_EQ(rule.minimum, c.minimum) << std::hex << c.word;
        }
    }
    std::uint8_t user[512] = {};
    user[ub::kOptionLow] = 0x3C;
    const PasswordRule rule = ReadPasswordRule(user);
    EXPECT_EQ(PasswordScore(rule, nullptr, u"Password1", 9), 7u);
    EXPECT_EQ(PasswordScore(rule, nullptr, u"Password1!", 10), 8u);
    EXPECT_EQ(PasswordScore(rule, nullptr, u"", 0), 0u);
}

TEST_F(RecoveryTest, ANewPasswordShortOfTheRuleIsAskedForAgain)
{
    ASSERT_TRUE(makeImage());
    addUserWithRecovery();
    setRule(0x0108);
    boot();
    m_firmware->TypeText(u"2clerk\rRECOVER-1234\rseven77\reight888\reight888\r ");
    run();
    ASSERT_EQ(m_firmware->StartedImages().size(), 1u) << screenText();
    boot();
    typeLogin(u"clerk", u"eight888");
    run();
    EXPECT_EQ(m_firmware->StartedImages().size(), 1u) << screenText();
}

// The gauge under the new password fills by the score and takes the colour of how far it is from
// the target (8 for a rule asking for all four classes).
TEST_F(RecoveryTest, TheStrengthGaugeShowsTheScoreOfWhatIsTyped)
{
    const struct
    {
        const char16_t* typed;
        std::uint8_t attribute;
        std::uint32_t bars;
    } cases[] = {{u"pa", 0x7C, 21}, {u"Pass", 0x7E, 42}, {u"Password1!", 0x7A, 66}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.typed, c.typed + std::char_traits<char16_t>::length(c.typed)));
        ASSERT_TRUE(makeImage());
        addUserWithRecovery();
        setRule(0x3C00);
        boot();
        m_firmware->TypeText(u"2clerk\rRECOVER-1234\r" + std::u16string(c.typed));
        run();
        const std::u16string row = m_firmware->WaitingScreenRow(18);
        EXPECT_EQ(row.substr(7, c.bars), std::u16string(c.bars, u'\u2588'));
        EXPECT_EQ(row.substr(7 + c.bars, 66 - c.bars), std::u16string(66 - c.bars, u'\u2591'));
        EXPECT_EQ(m_firmware->WaitingAttributeAt(7, 18), c.attribute);
    }
}

} // namespace
} // namespace zxp::boot
