#include <cstring>

#include "disk/format/BlockCrc.h"
#include "disk/format/Bytes.h"
#include "disk/format/HandoverBlock.h"
#include "disk/format/UserBlock.h"
#include "disk/preboot/manager/Login.h"
#include "disk/preboot/manager/Recovery.h"
#include "disk/preboot/manager/tests/ManagerFixture.h"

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

    // A user in slot 1 whose recovery block (slot 2) hands on: 7 uses, 4 attempts, an ordinary
    // policy, and a 68-byte block of 0x5C.
    void addUserWithRecovery(std::uint8_t recoveryUses = 2, bool handOnBlock = true, std::uint32_t type = 0)
    {
        std::string error;
        ASSERT_TRUE(testing::AddUser(m_image, kUserSlot, "clerk", "old-password", type, 3, &error)) << error;
        ASSERT_TRUE(testing::AddUser(m_image, kRecoverySlot, "clerk-recovery", "RECOVER-1234", 1, 3, &error)) << error;
        struct Values
        {
            std::uint8_t uses;
            bool handOn;
        } values{recoveryUses, handOnBlock};
        ASSERT_TRUE(testing::EditSealedUser(
            m_image, kRecoverySlot, "RECOVER-1234",
            [](std::uint8_t* plain, void* context) {
                const auto* v = static_cast<const Values*>(context);
                plain[ub::kUsesLeft] = v->uses;
                plain[ub::kConfiguredUses] = 7;
                plain[ub::kConfiguredFailureLimit] = 4;
                zxp::storeLe32(plain + ub::kConfiguredPolicy, 0x00000010);
                std::memset(plain + 416, 0x5C, 68);
                if (!v->handOn)
                    plain[ub::kFlags] = static_cast<std::uint8_t>(plain[ub::kFlags] & ~ub::kFlagCurrentFormat);
            },
            &values));
        std::vector<std::uint8_t> user = m_image.UserSlot(kUserSlot);
        user[ub::kCompanionSlot] = kRecoverySlot;
        user[ub::kChangeCounter] = 0x2A;
        user[ub::kOptionHigh] = 8; // the new password needs 8 characters
        disk::ZxpBlockCrc32(user.data());
        m_image.SetUserSlot(kUserSlot, user);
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
    }
}

struct RefusedRecovery
{
    const char* name;
    std::u16string user;
    std::u16string password;
    std::uint8_t link; // written into the user's block; 0 keeps the fixture's
    const char* message;
};

TEST_F(RecoveryTest, RefusedRecoveriesSayWhyAndCount)
{
    const RefusedRecovery cases[] = {
        {"unknown user", u"nobody", u"x", 0, "User not found"},
        {"wrong recovery password", u"clerk", u"RECOVER-0000", 0, "ACCESS DENIED"},
        {"no recovery block", u"clerk", u"RECOVER-1234", 255, "No recovery information"},
        {"link past the users file", u"clerk", u"RECOVER-1234", 254, "Recovery information invalid"},
        {"link to an empty slot", u"clerk", u"RECOVER-1234", 9, "Recovery information invalid"},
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
        m_firmware->TypeText(u"2" + c.user + u"\r" + c.password + u"\r ");
        run();
        EXPECT_NE(screenText().find(c.message), std::string::npos) << screenText();
        EXPECT_EQ(m_state->failures, 1u);
        EXPECT_TRUE(m_firmware->StartedImages().empty());
        EXPECT_EQ(m_state->handover.block[hb::kDiskKey], hb::kDiskKeyFiller);
        EXPECT_EQ(m_state->handover.block[hb::kKeyMaterial], 0);
    }
}

TEST_F(RecoveryTest, ACurrentFormatUserNeedsTheHandOnBlockAndNothingIsWrittenWithoutIt)
{
    ASSERT_TRUE(makeImage());
    addUserWithRecovery(2, false);
    const std::vector<std::uint8_t> before = m_image.UserSlot(kUserSlot);
    boot();
    m_firmware->TypeText(u"2clerk\rRECOVER-1234\rlong-enough-1\rlong-enough-1\r  ");
    run();
    EXPECT_NE(screenText().find("Invalid recovery block data"), std::string::npos) << screenText();
    EXPECT_FALSE(m_firmware->Halted());
    EXPECT_TRUE(m_firmware->StartedImages().empty());
    EXPECT_EQ(m_image.UserSlot(kUserSlot), before);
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

} // namespace
} // namespace zxp::boot
