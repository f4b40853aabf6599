// Key lookup and the password dialogs' decisions, against doubles of the token and the filter.
#include "media/drive-detector/core/RoamPasswords.h"
#include "media/drive-detector/core/DriveKeyLookup.h"

#include <gtest/gtest.h>

#include "base/ByteOrder.h"
#include "base/codes/DetectorCodes.h"
#include "media/drive-detector/core/DetectorTexts.h"
#include "media/drive-detector/core/DriveState.h"
#include "media/drive-detector/core/RoamDeployment.h"

namespace zxp::rdd {
namespace {

namespace code = codes::detector;
namespace ff = folderfilter;

// What the token double answers. The defaults are the good case: logged in, key found, key
// matching. A table row names only what differs.
struct Token
{
    bool loggedIn = true;
    bool keyFound = true;
    bool keyMatches = true;
    std::uint8_t limit = 0, left = 0;
    std::uint32_t stateResult = 0;
    int stateQueries = 0;
};

// The lambdas keep a reference to t, so the Token has to outlive the seams made from it. Changing
// a field afterwards changes what the seams answer.
KeyLookupSeams seamsFor(Token& t)
{
    KeyLookupSeams s;
    s.loggedInToken = [&t](std::uint32_t& serial) {
        // The serial is filled in even without a login. The full-disk check accepts only 77, so
        // the lookup has to hand on the number it got here.
        serial = 77;
        return t.loggedIn;
    };
    s.fullDiskKeyMatches = [&t](std::uint32_t serial, const DriveBlock&) { return serial == 77 && t.keyMatches; };
    s.findKey = [&t](std::uint32_t, std::uint32_t id, std::uint16_t, std::uint8_t& slot) {
        // Slot 9 ties two seams together: fileModeKeyMatches wants it both as its argument and in
        // byte 4 of the block. The lookup must therefore store the found slot in the block before
        // it asks for the check.
        slot = 9;
        return t.keyFound && id == 0x1234;
    };
    s.fileModeKeyMatches = [&t](DriveBlock& b, std::uint8_t slot) { return slot == 9 && b[4] == 9 && t.keyMatches; };
    s.containerKeyName = [&t](std::uint32_t, std::uint32_t id, std::uint16_t, std::string& name) {
        if (!t.keyFound || id != 0x1234)
            return false;
        name = "Team key";
        return true;
    };
    s.passwordState = [&t](char, bool, std::uint8_t& limit, std::uint8_t& left) {
        ++t.stateQueries;
        limit = t.limit;
        left = t.left;
        return t.stateResult;
    };
    return s;
}

// Runs LookUpDriveKey over one row per drive kind and key situation, and checks both the returned
// code and the key state left in the entry.
TEST(DriveKeyLookup, EachKindAndPasswordCase)
{
    enum Kind
    {
        FullDisk,
        FileMode,
        Container
    };
    struct Case
    {
        const char* name;
        Kind kind;
        bool password;
        Token token;
        bool unlocked;
        std::uint32_t result;
        // Expected bits, as the rows use them: 1 for a file-mode or container drive once the login
        // is there, 2 when the key was found and passed its check, 4 when the drive has a
        // password, 8 when no attempts are left. Limit 3 with 0 left and no key gives 1 | 4 | 8 =
        // 13. Full-disk rows stay at 0.
        std::uint32_t keyState;
    } cases[] = {
        {"no token", FileMode, false, {.loggedIn = false}, false, code::NotLoggedIn, 0},
        {"full disk, key", FullDisk, false, {}, false, 0, 0},
        {"full disk, other key", FullDisk, false, {.keyMatches = false}, false, code::DriveKeyUnavailable, 0},
        {"file mode, key", FileMode, false, {}, false, 0, 1 | 2},
        {"file mode, key not in token", FileMode, false, {.keyFound = false}, false, code::DriveKeyUnavailable, 1},
        {"file mode, check fails", FileMode, false, {.keyMatches = false}, false, code::DriveKeyUnavailable, 1},
        {"password, no key", FileMode, true, {.keyFound = false}, false, code::PasswordRequired, 1 | 4},
        {"password, no key, unlocked", FileMode, true, {.keyFound = false}, true, 0, 1 | 4},
        {"password disabled",
         FileMode,
         true,
         {.keyFound = false, .limit = 3, .left = 0},
         false,
         code::PasswordRequired,
         1 | 4 | 8},
        {"password, key", FileMode, true, {.limit = 3, .left = 2}, false, 0, 1 | 2 | 4},
        {"container, key", Container, false, {}, false, 0, 1 | 2},
        {"container, no key", Container, false, {.keyFound = false}, false, code::DriveKeyUnavailable, 1},
        {"container, password", Container, true, {.keyFound = false}, false, code::PasswordRequired, 1 | 4},
    };
    // Taken by copy, because seamsFor needs a Token it may refer to and change.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        DriveEntry e;
        e.letter = 'F';
        e.unlockedByPassword = c.unlocked;
        storeLe32(e.block.data() + ff::blockoff::keyId, 0x1234);
        // Container rows carry the full-disk flag too, yet they expect key state bits that
        // full-disk rows do not get. The entry's kind has to take precedence over the block's
        // flags.
        std::uint32_t flags = c.kind == FileMode ? ff::BLOCK_FILE_MODE_VERIFIED : ff::BLOCK_FULL_DISK;
        if (c.password)
            flags |= kBlockRoamPassword;
        storeLe32(e.block.data(), flags);
        if (c.kind == Container) {
            e.kind = DriveKind::Container;
            e.containerInfo.protection = kContainerKey | (c.password ? kContainerPassword : 0);
            e.containerInfo.keyId = 0x1234;
        }
        EXPECT_EQ(LookUpDriveKey(e, seamsFor(c.token)), c.result);
        EXPECT_EQ(e.keyState, c.keyState);
        // The lookup leaves a key name in the block even when it fails: the placeholder text
        // stands there if the token has no such key.
        if (c.kind == Container && c.result != code::NotLoggedIn) {
            EXPECT_STREQ(reinterpret_cast<const char*>(e.block.data() + ff::blockoff::keyName),
                         c.token.keyFound ? "Team key" : "<Not Available>");
        }
    }
}

// Feeds passwordInformation the answers of successive password queries and checks the text, its
// number, the lock and the drive state for each.
TEST(RoamPasswordDialog, TextsAndLockingFollowTheAttemptsLeft)
{
    struct Step
    {
        std::uint32_t query;
        std::uint8_t limit, left;
        bool first;
        std::uint32_t text;
        // The number that goes with the text: the attempts left, or the error code when the query
        // itself failed.
        std::optional<std::int64_t> number;
        bool locked;
        // Empty means the drive state is left alone. Too many tries in this arrival and a failed
        // query both lock the dialog without giving the drive a new state.
        std::optional<std::uint32_t> state;
    };
    // Limit 3: nothing the first time, then 285 with 2, then the last-attempt warning, then disabled.
    const std::vector<Step> limited = {
        {0, 3, 3, true, 0, {}, false, {}},
        {0, 3, 2, false, pwtext::IncorrectAttemptsLeft, 2, false, {}},
        {0, 3, 1, false, pwtext::LastAttempt, {}, false, {}},
        {0, 3, 0, false, pwtext::Disabled, {}, true, state::RoamDisabled},
    };
    // No limit: two wrong passwords are told, the third locks for this arrival.
    const std::vector<Step> unlimited = {
        {0, 0, 0, true, 0, {}, false, {}},
        {0, 0, 0, false, pwtext::Incorrect, {}, false, {}},
        {0, 0, 0, false, pwtext::Incorrect, {}, false, {}},
        {0, 0, 0, false, pwtext::TooManyThisArrival, {}, true, {}},
    };
    // Each row here is a first display. Attempts already used up earlier are told at once: 4 of 5
    // left gives a text, while 3 of 3 above gives none.
    const std::vector<Step> other = {
        {0, 5, 4, true, pwtext::AttemptsLeft, 4, false, {}},
        {0, 5, 1, true, pwtext::LastAttempt, {}, false, {}},
        {code::PasswordDataInvalid, 0, 0, true, pwtext::DataInvalid, {}, true, state::RoamDataInvalid},
        {code::NoMedia, 0, 0, true, pwtext::QueryFailed, code::NoMedia, true, {}},
    };
    for (const auto* steps : {&limited, &unlimited, &other}) {
        // The count is carried from step to step by passwordInformation. In the unlimited sequence
        // the last three steps have the same input, so only this count can make the third wrong
        // password lock. It starts again at 0 for each sequence.
        std::uint32_t wrong = 0;
        for (const Step& s : *steps) {
            const PasswordInfo info = passwordInformation(s.query, s.limit, s.left, s.first, wrong);
            // The cast makes the attempts print as a number, since a std::uint8_t would be
            // streamed as a character.
            EXPECT_EQ(info.text, s.text) << int(s.left);
            EXPECT_EQ(info.number, s.number);
            EXPECT_EQ(info.locked, s.locked);
            EXPECT_EQ(info.driveState, s.state);
        }
    }

    EXPECT_EQ(passwordCheckOutcome(false, 0), PasswordCheck::Unlocked);
    EXPECT_EQ(passwordCheckOutcome(false, code::WrongPassword), PasswordCheck::Wrong);
    // Running out of attempts is handled as a wrong password, while invalid password data means
    // the check could not be made.
    EXPECT_EQ(passwordCheckOutcome(false, code::TooManyAttempts), PasswordCheck::Wrong);
    EXPECT_EQ(passwordCheckOutcome(false, code::PasswordDataInvalid), PasswordCheck::Unable);
    // With the first argument true the codes are read differently: this one counts as unlocked,
    // and WrongPassword becomes Unable instead of Wrong.
    EXPECT_EQ(passwordCheckOutcome(true, 0x40240013), PasswordCheck::Unlocked);
    EXPECT_EQ(passwordCheckOutcome(true, code::WrongPassword), PasswordCheck::Unable);
}

// Covers the attempt limit offered with and without a policy, the limit taken from the typed text,
// and the conditions for the OK button.
TEST(RoamPasswordChooser, AttemptLimitAndOkButton)
{
    const AttemptLimitControl free0 = attemptLimitControl(0, 0);
    EXPECT_TRUE(free0.checkBoxShown);
    EXPECT_FALSE(free0.ticked);
    EXPECT_EQ(free0.value, 5);
    EXPECT_EQ(free0.maximum, 15);
    // An unticked box wins over the typed text, and 0 stands for no limit.
    EXPECT_EQ(chosenAttemptLimit(free0, false, u"7"), 0);
    EXPECT_EQ(chosenAttemptLimit(free0, true, u"7"), 7);
    EXPECT_EQ(chosenAttemptLimit(free0, true, u"99"), 15);
    // An empty field gives 1 and not 0, because 0 would switch the limit off although the box is
    // ticked.
    EXPECT_EQ(chosenAttemptLimit(free0, true, u""), 1);
    // A policy of 4 caps the present value 9 to 4 and takes the check box away, so the user cannot
    // opt out of a limit.
    const AttemptLimitControl policy = attemptLimitControl(4, 9);
    EXPECT_FALSE(policy.checkBoxShown);
    EXPECT_EQ(policy.maximum, 4);
    EXPECT_EQ(policy.value, 4);
    EXPECT_EQ(chosenAttemptLimit(policy, false, u"3"), 3); // the policy makes a limit apply
    EXPECT_TRUE(attemptLimitControl(0, 8).ticked);

    // SecureBuffer takes a length in bytes, hence two for each UTF-16 unit: "secret" makes 12
    // bytes.
    const auto buffer = [](std::u16string_view text) { return SecureBuffer(text.data(), text.size() * 2); };
    EXPECT_TRUE(passphraseRequirementsMet(0x40 | 0x05, 0x05));
    // 0x07 contains both bits of 0x05 and still fails, while 0x45 above, which also has 0x40,
    // passes.
    EXPECT_FALSE(passphraseRequirementsMet(0x07, 0x05));
    EXPECT_TRUE(choosePasswordOkEnabled(true, buffer(u"secret"), buffer(u"secret")));
    EXPECT_FALSE(choosePasswordOkEnabled(false, buffer(u"secret"), buffer(u"secret")));
    EXPECT_FALSE(choosePasswordOkEnabled(true, buffer(u"secret"), buffer(u"secreT")));
    // Two empty fields are equal, but equality alone must not enable OK.
    EXPECT_FALSE(choosePasswordOkEnabled(true, buffer(u""), buffer(u"")));
}

// The ids are listed by hand, so a new text has to be added here to be covered. A failure prints
// the id whose text is empty.
TEST(RoamPasswordDialog, EveryTextTheDialogsAndDeploymentShowExists)
{
    for (std::uint32_t id :
         {pwtext::TooManyThisArrival, pwtext::Disabled, pwtext::LastAttempt, pwtext::AttemptsLeft, pwtext::Incorrect,
          pwtext::IncorrectAttemptsLeft, pwtext::DataInvalid, pwtext::Checking, pwtext::UnableToCheck,
          pwtext::QueryFailed, roamtext::FolderNotFound, roamtext::FreeSpaceUnknown, roamtext::CopyFailed,
          roamtext::PasswordNotSet, roamtext::PasswordNotRemoved, roamtext::Enabling, roamtext::Updating})
        EXPECT_FALSE(detectorText(id).empty()) << id;
}

} // namespace
} // namespace zxp::rdd
