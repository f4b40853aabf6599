/*
 * Drives the key chooser through its modal entry point and checks both the return code and the
 * values written through the caller's pointers. Each fixture test passes a set of outputs and a
 * function that plays the user; the fixture runs that function while the window is modal and then
 * cancels whatever is still open. Which outputs are given decides which choices the window offers,
 * while the fake token and the machine policy in the registry decide which of them can be used.
 * List rows count from 0, but slots are reported from 1, so row 4 comes back as slot 5. The last
 * test needs no fixture, because its policy answers without a window.
 */
#include "frontend-api/keydialogs/PickerDialog.h"
#include "frontend-api/Passphrase.h"
#include "frontend-api/keydialogs/KeySlotList.h"
#include "frontend-api/keydialogs/KeyStrings.h"
#include "frontend-api/tests/FakeTokenCalls.h"
#include "frontend-api/tests/FeApiTestSupport.h"
#include "testing/TestEnvironment.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <QApplication>

#include <gtest/gtest.h>

using namespace zxp::feapi;
using namespace zxp::feapi::keys;
namespace code = zxp::feapi::code;
using namespace zxp::feapi::testing;
using namespace zxp::ui;
using zxp::ui::testing::clickControl;
using zxp::ui::testing::whenModal;

namespace {

constexpr std::uint32_t kSerial = 0x5150;

class PickerDialogTest : public ::testing::Test
{
protected:
    // Rows 0, 1 and 4 hold keys and the rows between and after them are empty. The default is
    // deliberately not the first key, so a test can tell a chosen default from a plain first row.
    void SetUp() override
    {
        FakeToken& t = fake.tokens[kSerial];
        t.keys[0] = FakeKey{.name = u"Alpha"};
        t.keys[1] = FakeKey{.name = u"Beta", .isDefault = true};
        t.keys[4] = FakeKey{.name = u"Epsilon"};
    }
    // The call to runPicker blocks until the window closes, so the user's part has to be queued
    // beforehand. A failed ASSERT inside act leaves only act, and the cleanup after it still runs.
    std::uint32_t run(const PickerOutputs& out, std::function<void(PickerDialog&)> act)
    {
        whenModal([&](QWidget* w) {
            auto* dlg = dynamic_cast<PickerDialog*>(w);
            ASSERT_NE(dlg, nullptr);
            QApplication::processEvents(); // the deferred start fills the list
            act(*dlg);
            // A negative end code means the dialog has not been ended yet. Cancelling it then lets
            // runPicker return, so a test that leaves the window open gets the cancelled code. A
            // dialog that act has already ended is left alone, which keeps its own result.
            if (dlg->isRunning() && dlg->endCode() < 0)
                clickControl(dlg, IDCANCEL);
        });
        return runPicker(nullptr, kSerial, out);
    }

    FakeTokenCalls fake;
    ScriptedPrompts prompts;
    std::int32_t slot = 0;
    std::uint32_t high = 0;
    std::uint16_t low = 0;
    std::int32_t attachmentSlot = 0;
    std::uint32_t attachmentHigh = 0;
    std::uint16_t attachmentLow = 0;
};

TEST_F(PickerDialogTest, OneKeyChoiceOffersOnlyTheListAndReturnsTheDefaultKey)
{
    const std::uint32_t r = run({.slot = &slot, .keySerialHigh = &high, .keySerialLow = &low}, [](PickerDialog& d) {
        // These controls depend on outputs that this call does not pass, so none of them may be
        // shown.
        for (int id : {int(PickerDialog::UseKey), int(PickerDialog::UsePassword), int(PickerDialog::EncryptAttachments),
                       int(PickerDialog::SameKey)})
            EXPECT_FALSE(d.isItemShown(id)) << id;
        EXPECT_EQ(d.list()->selectedRow(), 1);
        EXPECT_TRUE(clickControl(&d, IDOK));
    });
    EXPECT_EQ(r, 0u);
    // Beta sits in row 1 and is therefore reported as slot 2.
    EXPECT_EQ(slot, 2);
    EXPECT_EQ(high, 0x102u);
}

TEST_F(PickerDialogTest, GivenSlotIsPreselectedAndEmptySlotsCannotBeChosen)
{
    // Slot 5 on input means row 4. The same variable is both the preselection and the result.
    slot = 5;
    run({.slot = &slot}, [](PickerDialog& d) {
        EXPECT_EQ(d.list()->selectedRow(), 4);
        EXPECT_TRUE(d.isItemEnabled(IDOK));
        d.list()->selectRow(2);
        EXPECT_FALSE(d.isItemEnabled(IDOK));
        // Calls the handler directly, past the disabled button: it must refuse an empty slot by
        // itself and keep the window open.
        d.OnOK();
        EXPECT_TRUE(d.isRunning());
    });
}

TEST_F(PickerDialogTest, SeparateAttachmentKeyTakesASecondStepAndBackReturns)
{
    std::uint32_t encrypt = 1;
    // Asks for the default key as the attachment key, where a positive number would name a slot.
    attachmentSlot = -1;
    // The pointers for the low serial parts are left null, so the chooser has to work with only
    // some of the outputs present.
    const PickerOutputs out{.slot = &slot,
                            .keySerialHigh = &high,
                            .attachmentSlot = &attachmentSlot,
                            .attachmentKeySerialHigh = &attachmentHigh,
                            .encryptAttachments = &encrypt};
    const std::uint32_t r = run(out, [&](PickerDialog& d) {
        EXPECT_EQ(d.itemText(IDOK).toStdU16String(), keyString(str::OkButton));
        // Unchecking the box splits the choice into two steps, which is why the OK button changes
        // its text to that of a next button.
        ASSERT_TRUE(clickControl(&d, PickerDialog::SameKey));
        EXPECT_EQ(d.itemText(IDOK).toStdU16String(), keyString(str::NextButton));
        d.list()->selectRow(0);
        ASSERT_TRUE(clickControl(&d, IDOK));
        EXPECT_EQ(d.step(), 2);
        // The message key is written when the first step is left, not only when the window closes.
        EXPECT_EQ(slot, 1);
        EXPECT_EQ(d.itemText(PickerDialog::Info),
                  QStringLiteral("Message will be encrypted with key \"Alpha\" from slot 01"));
        EXPECT_EQ(d.list()->selectedRow(), 1); // the default key, as asked with -1
        EXPECT_FALSE(d.isItemShown(PickerDialog::EncryptAttachments));
        d.list()->selectRow(4);
        ASSERT_TRUE(clickControl(&d, PickerDialog::Back));
        EXPECT_EQ(d.step(), 1);
        EXPECT_EQ(attachmentSlot, 5); // remembered on the way back
        // Going back restores the row chosen in step one, not the default and not the attachment
        // key's row.
        EXPECT_EQ(d.list()->selectedRow(), 0);
        ASSERT_TRUE(clickControl(&d, IDOK));
        // Picks Epsilon again in the second step; this time OK ends the dialog, since no further
        // step follows.
        d.list()->selectRow(4);
        ASSERT_TRUE(clickControl(&d, IDOK));
    });
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(attachmentSlot, 5);
    EXPECT_EQ(attachmentHigh, 0x105u);
}

TEST_F(PickerDialogTest, UncheckingEncryptAttachmentsIsWrittenAtOnce)
{
    std::uint32_t encrypt = 1;
    run({.slot = &slot, .encryptAttachments = &encrypt}, [&](PickerDialog& d) {
        ASSERT_TRUE(clickControl(&d, PickerDialog::EncryptAttachments));
        // Read while the window is still open. The helper cancels afterwards, so the value does
        // not wait for OK.
        EXPECT_EQ(encrypt, 0u);
        // With attachments left unencrypted, there is no second key to ask about.
        EXPECT_FALSE(d.isItemEnabled(PickerDialog::SameKey));
    });
}

TEST_F(PickerDialogTest, WithoutKeysThePasswordChoiceOpensAndNeedsTwoEqualPasswords)
{
    // The token stays present with eight empty slots, which is a different case from having no
    // token at all.
    fake.tokens[kSerial].keys.assign(8, std::nullopt);
    std::uint32_t keyChosen = 0;
    std::uint8_t digest[20] = {};
    const std::uint32_t r = run({.keyChosen = &keyChosen, .passwordDigest = digest}, [](PickerDialog& d) {
        EXPECT_TRUE(d.passwordMode());
        d.setItemText(PickerDialog::Password, QString::fromUtf8("Grüße 1"));
        // Differs from the first password only in the case of its first letter, so the comparison
        // must be case-sensitive.
        d.setItemText(PickerDialog::Confirm, QString::fromUtf8("grüße 1"));
        EXPECT_FALSE(d.isItemEnabled(IDOK));
        d.setItemText(PickerDialog::Confirm, QString::fromUtf8("Grüße 1"));
        EXPECT_TRUE(d.isItemEnabled(IDOK));
        ASSERT_TRUE(clickControl(&d, IDOK));
    });
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(keyChosen, 0u);
    std::uint8_t expected[20];
    const std::string utf8 = "Grüße 1";
    // The digest is taken over the UTF-8 bytes: the password has 7 characters but 9 bytes, since ü
    // and ß take two each. Another encoding would give a different digest for the same typed text.
    passwordDigest(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size(), expected);
    EXPECT_TRUE(std::equal(expected, expected + 20, digest));
}

TEST_F(PickerDialogTest, PasswordChoiceIsShownButLockedWithoutADigestBuffer)
{
    std::uint32_t keyChosen = 0;
    // Passing keyChosen makes the password choice appear, but with no buffer for a digest there is
    // nowhere to put the answer, so it is locked.
    run({.keyChosen = &keyChosen, .slot = &slot}, [](PickerDialog& d) {
        EXPECT_TRUE(d.isItemShown(PickerDialog::UsePassword));
        EXPECT_FALSE(d.isItemEnabled(PickerDialog::UsePassword));
        EXPECT_FALSE(d.passwordMode());
    });
}

// The administrator's "no passwords" bit takes the password choice away however the caller asks,
// even when no key could be chosen instead.
TEST_F(PickerDialogTest, MachinePolicyBit19LocksThePasswordChoice)
{
    struct Case
    {
        const char* label;
        std::uint32_t policy;
        bool withKeys;
        bool passwordOffered;
    };
    // Bit 19 is 0x80000. The row with the other bits also leaves out bit 23, the single-key policy
    // that the last test covers, so that only the password rule is at work.
    const Case cases[] = {
        {"no policy, no keys", 0, false, true},
        {"no policy, keys", 0, true, true},
        {"every other bit, no keys", ~0x80000u & ~(1u << 23), false, true},
        {"bit 19, no keys", 0x80000, false, false},
        {"bit 19, keys", 0x80000, true, false},
    };
    const zxp::testing::ScopedTestEnvironment environment; // a registry of its own
    // Machine policy applies to administrators too, whoever runs the test.
    ASSERT_EQ(reg::writeDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"PolicyConfigOptions", 4), 0);
    // A copy of the fixture's keys, because rows without keys overwrite the token's list and later
    // rows need it back.
    const auto keys = fake.tokens[kSerial].keys;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(reg::writeDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"PolicyConfig1", c.policy), 0);
        fake.tokens[kSerial].keys = c.withKeys ? keys : std::vector<std::optional<FakeKey>>(8);
        std::uint32_t keyChosen = 0;
        std::uint8_t digest[20] = {};
        const std::uint32_t r =
            run({.keyChosen = &keyChosen, .slot = &slot, .passwordDigest = digest}, [&](PickerDialog& d) {
                EXPECT_TRUE(d.isItemShown(PickerDialog::UsePassword));
                EXPECT_EQ(d.isItemEnabled(PickerDialog::UsePassword), c.passwordOffered);
                // Without keys an open choice starts on the password; a locked one never gets there.
                EXPECT_EQ(d.passwordMode(), c.passwordOffered && !c.withKeys);
                // The result is ignored on purpose: in the locked rows the click must simply
                // change nothing.
                clickControl(&d, PickerDialog::UsePassword);
                EXPECT_EQ(d.passwordMode(), c.passwordOffered);
                EXPECT_EQ(d.isItemShown(PickerDialog::Password), c.passwordOffered);
                d.setItemText(PickerDialog::Password, QStringLiteral("same"));
                d.setItemText(PickerDialog::Confirm, QStringLiteral("same"));
                // Tried in every row. With the choice locked and no keys there is nothing to
                // return, so the window stays open and the helper cancels it.
                d.OnOK();
            });
        // A password is the answer only where it may be; a locked choice leaves a key or nothing.
        const bool keyAnswer = !c.passwordOffered && c.withKeys;
        EXPECT_EQ(r, c.passwordOffered || keyAnswer ? 0u : code::Cancelled);
        EXPECT_EQ(keyChosen, keyAnswer ? 1u : 0u);
        // The buffer starts as zeros, so a non-zero byte at either end shows that a digest was
        // written.
        EXPECT_EQ(digest[0] != 0 || digest[19] != 0, c.passwordOffered);
    }
}

// In password mode OK needs every requirement of the policy met: the met word equal to the
// requirement bits (the low six) of the policy's flags, whatever other bits the flags carry.
TEST_F(PickerDialogTest, PasswordModeOkNeedsEveryPolicyRequirementMet)
{
    using namespace zxp::feapi::passphrase;
    fake.tokens[kSerial].keys.assign(8, std::nullopt);
    struct Case
    {
        std::uint32_t flags;
        std::uint32_t strength;
        const char* password;
        bool ok;
    };
    // Strength holds the length in its low part and the wanted quality 16 bits higher, as the last
    // row shows. The mask 0xFFFFFFC0 sets everything above the low six bits; combined with kLower,
    // "ab" still passes and "AB" still fails, so the upper bits must not enter the comparison.
    const Case cases[] = {
        {0, 0, "x", true},                      // no policy
        {kUpper | kDigit, 0, "abc", false},     // only the length it implies
        {kUpper | kDigit, 0, "Abc", false},     // one class of two
        {kUpper | kDigit, 0, "Abc1", true},     // both
        {kLength, 8, "Abcdef1", false},         // one short
        {kLength, 8, "Abcdef12", true},         //
        {kLength | kSymbol, 4, "abcd", false},  // the symbol is missing
        {kLength | kSymbol, 4, "ab-d", true},   //
        {0x40 | kDigit, 0, "a1", true},         // a bit above the requirements
        {0xFFFFFFC0u | kLower, 0, "ab", true},  // many such bits
        {0xFFFFFFC0u | kLower, 0, "AB", false}, //
        {kQuality, 200u << 16, "short", false}, // far below the quality asked for
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + " " + c.password);
        // Set before the chooser starts, so that it opens under this row's policy.
        fake.tokens[kSerial].passwordFlags = c.flags;
        fake.tokens[kSerial].passwordStrength = c.strength;
        std::uint32_t keyChosen = 0;
        std::uint8_t digest[20] = {};
        const std::uint32_t r = run({.keyChosen = &keyChosen, .passwordDigest = digest}, [&](PickerDialog& d) {
            ASSERT_TRUE(d.passwordMode());
            d.setItemText(PickerDialog::Password, QString::fromUtf8(c.password));
            d.setItemText(PickerDialog::Confirm, QString::fromUtf8(c.password));
            EXPECT_EQ(d.isItemEnabled(IDOK), c.ok);
            // Called even when the button is disabled: the handler has to apply the same rule, and
            // a refused password ends as cancelled through the helper.
            d.OnOK();
        });
        EXPECT_EQ(r, c.ok ? 0u : code::Cancelled);
    }
}

TEST_F(PickerDialogTest, TokenGoneClosesTheChooserAsCancelled)
{
    for (std::uint32_t event : {kEventRemoved, kEventLoggedOut}) {
        SCOPED_TRACE(event);
        const std::uint32_t r = run({.slot = &slot}, [&](PickerDialog& d) {
            fake.fire(kSerial + 1, event); // another token: ignored
            // Two rounds of events give a queued reaction time to arrive before the window is
            // checked to be still running.
            QApplication::processEvents();
            QApplication::processEvents();
            EXPECT_TRUE(d.isRunning());
            fake.fire(kSerial, event);
            // The close may need several passes of the event loop, so up to ten are given,
            // stopping as soon as an end code is set.
            for (int i = 0; i < 10 && d.endCode() < 0; ++i)
                QApplication::processEvents();
        });
        EXPECT_EQ(r, code::Cancelled);
    }
}

TEST_F(PickerDialogTest, NoTokenCancelsAtOnce)
{
    fake.tokens.clear();
    // Called directly and not through the helper, since no window is expected to appear and nobody
    // has to act on one.
    EXPECT_EQ(runPicker(nullptr, kSerial, {.slot = &slot}), code::Cancelled);
}

} // namespace

// Under the single-key policy the only key is chosen without a window, in every output.
TEST(PickerSingleKey, OnlyKeyIsReturnedWithoutADialog)
{
    FakeTokenCalls tokens;
    // The serial splits at bit 16: 0xABCD0001 gives 0xABCD as the high part and 1 as the low part.
    // Index 2 is reported as slot 3.
    tokens.tokens[kSerial].keys[2] = FakeKey{.serial = 0x0000ABCD0001ull};
    ASSERT_EQ(
        zxp::feapi::reg::writeDword(zxp::win::HKEY_LOCAL_MACHINE, zxp::feapi::reg::kPolicy, u"PolicyConfig1", 1u << 23),
        0);
    // Machine policy applies to administrators too, whoever runs the test.
    ASSERT_EQ(
        zxp::feapi::reg::writeDword(zxp::win::HKEY_LOCAL_MACHINE, zxp::feapi::reg::kPolicy, u"PolicyConfigOptions", 4),
        0);
    // Neither 0 nor 1, so the 1 expected below can only come from the call.
    std::uint32_t keyChosen = 5;
    std::int32_t slot = 0;
    std::int32_t attachmentSlot = 0;
    std::uint32_t high = 0;
    std::uint32_t attachmentHigh = 0;
    std::uint16_t low = 0;
    std::uint16_t attachmentLow = 0;
    const std::uint32_t r = runPicker(nullptr, kSerial,
                                      {.keyChosen = &keyChosen,
                                       .slot = &slot,
                                       .keySerialHigh = &high,
                                       .keySerialLow = &low,
                                       .attachmentSlot = &attachmentSlot,
                                       .attachmentKeySerialHigh = &attachmentHigh,
                                       .attachmentKeySerialLow = &attachmentLow});
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(keyChosen, 1u);
    EXPECT_EQ(slot, 3);
    // No separate attachment key can be picked here, so the attachment outputs repeat the message
    // key's slot and serial.
    EXPECT_EQ(attachmentSlot, 3);
    EXPECT_EQ(high, 0xABCDu);
    EXPECT_EQ(attachmentHigh, 0xABCDu);
    EXPECT_EQ(low, 1u);
    EXPECT_EQ(attachmentLow, 1u);
}
