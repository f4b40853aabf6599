#include "frontend-api/keydialogs/PickerDialog.h"
#include "frontend-api/keydialogs/KeySlotList.h"
#include "frontend-api/keydialogs/KeyStrings.h"
#include "frontend-api/tests/FakeTokenCalls.h"
#include "frontend-api/tests/FeApiTestSupport.h"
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
    void SetUp() override
    {
        FakeToken& t = fake.tokens[kSerial];
        t.keys[0] = FakeKey{.name = u"Alpha"};
        t.keys[1] = FakeKey{.name = u"Beta", .isDefault = true};
        t.keys[4] = FakeKey{.name = u"Epsilon"};
    }
    std::uint32_t run(const PickerOutputs& out, std::function<void(PickerDialog&)> act)
    {
        whenModal([&](QWidget* w) {
            auto* dlg = dynamic_cast<PickerDialog*>(w);
            ASSERT_NE(dlg, nullptr);
            QApplication::processEvents(); // the deferred start fills the list
            act(*dlg);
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
        for (int id : {int(PickerDialog::UseKey), int(PickerDialog::UsePassword), int(PickerDialog::EncryptAttachments),
                       int(PickerDialog::SameKey)})
            EXPECT_FALSE(d.isItemShown(id)) << id;
        EXPECT_EQ(d.list()->selectedRow(), 1);
        EXPECT_TRUE(clickControl(&d, IDOK));
    });
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(slot, 2);
    EXPECT_EQ(high, 0x102u);
}

TEST_F(PickerDialogTest, GivenSlotIsPreselectedAndEmptySlotsCannotBeChosen)
{
    slot = 5;
    run({.slot = &slot}, [](PickerDialog& d) {
        EXPECT_EQ(d.list()->selectedRow(), 4);
        EXPECT_TRUE(d.isItemEnabled(IDOK));
        d.list()->selectRow(2);
        EXPECT_FALSE(d.isItemEnabled(IDOK));
        d.OnOK();
        EXPECT_TRUE(d.isRunning());
    });
}

TEST_F(PickerDialogTest, SeparateAttachmentKeyTakesASecondStepAndBackReturns)
{
    std::uint32_t encrypt = 1;
    attachmentSlot = -1;
    const PickerOutputs out{.slot = &slot,
                            .keySerialHigh = &high,
                            .attachmentSlot = &attachmentSlot,
                            .attachmentKeySerialHigh = &attachmentHigh,
                            .encryptAttachments = &encrypt};
    const std::uint32_t r = run(out, [&](PickerDialog& d) {
        EXPECT_EQ(d.itemText(IDOK).toStdU16String(), keyString(str::OkButton));
        ASSERT_TRUE(clickControl(&d, PickerDialog::SameKey));
        EXPECT_EQ(d.itemText(IDOK).toStdU16String(), keyString(str::NextButton));
        d.list()->selectRow(0);
        ASSERT_TRUE(clickControl(&d, IDOK));
        EXPECT_EQ(d.step(), 2);
        EXPECT_EQ(slot, 1);
        EXPECT_EQ(d.itemText(PickerDialog::Info),
                  QStringLiteral("Message will be encrypted with key \"Alpha\" from slot 01"));
        EXPECT_EQ(d.list()->selectedRow(), 1); // the default key, as asked with -1
        EXPECT_FALSE(d.isItemShown(PickerDialog::EncryptAttachments));
        d.list()->selectRow(4);
        ASSERT_TRUE(clickControl(&d, PickerDialog::Back));
        EXPECT_EQ(d.step(), 1);
        EXPECT_EQ(attachmentSlot, 5); // remembered on the way back
        EXPECT_EQ(d.list()->selectedRow(), 0);
        ASSERT_TRUE(clickControl(&d, IDOK));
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
        EXPECT_EQ(encrypt, 0u);
        EXPECT_FALSE(d.isItemEnabled(PickerDialog::SameKey));
    });
}

TEST_F(PickerDialogTest, WithoutKeysThePasswordChoiceOpensAndNeedsTwoEqualPasswords)
{
    fake.tokens[kSerial].keys.assign(8, std::nullopt);
    std::uint32_t keyChosen = 0;
    std::uint8_t digest[20] = {};
    const std::uint32_t r = run({.keyChosen = &keyChosen, .passwordDigest = digest}, [](PickerDialog& d) {
        EXPECT_TRUE(d.passwordMode());
        d.setItemText(PickerDialog::Password, QString::fromUtf8("Grüße 1"));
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
    passwordDigest(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size(), expected);
    EXPECT_TRUE(std::equal(expected, expected + 20, digest));
}

TEST_F(PickerDialogTest, PasswordChoiceIsShownButLockedWithoutADigestBuffer)
{
    std::uint32_t keyChosen = 0;
    run({.keyChosen = &keyChosen, .slot = &slot}, [](PickerDialog& d) {
        EXPECT_TRUE(d.isItemShown(PickerDialog::UsePassword));
        EXPECT_FALSE(d.isItemEnabled(PickerDialog::UsePassword));
        EXPECT_FALSE(d.passwordMode());
    });
}

TEST_F(PickerDialogTest, TokenGoneClosesTheChooserAsCancelled)
{
    for (std::uint32_t event : {kEventRemoved, kEventLoggedOut}) {
        SCOPED_TRACE(event);
        const std::uint32_t r = run({.slot = &slot}, [&](PickerDialog& d) {
            fake.fire(kSerial + 1, event); // another token: ignored
            QApplication::processEvents();
            QApplication::processEvents();
            EXPECT_TRUE(d.isRunning());
            fake.fire(kSerial, event);
            for (int i = 0; i < 10 && d.endCode() < 0; ++i)
                QApplication::processEvents();
        });
        EXPECT_EQ(r, code::Cancelled);
    }
}

TEST_F(PickerDialogTest, NoTokenCancelsAtOnce)
{
    fake.tokens.clear();
    EXPECT_EQ(runPicker(nullptr, kSerial, {.slot = &slot}), code::Cancelled);
}

} // namespace

// Under the single-key policy the only key is chosen without a window, in every output.
TEST(PickerSingleKey, OnlyKeyIsReturnedWithoutADialog)
{
    FakeTokenCalls tokens;
    tokens.tokens[kSerial].keys[2] = FakeKey{.serial = 0x0000ABCD0001ull};
    ASSERT_EQ(
        zxp::feapi::reg::writeDword(zxp::win::HKEY_LOCAL_MACHINE, zxp::feapi::reg::kPolicy, u"PolicyConfig1", 1u << 23),
        0);
    // Machine policy applies to administrators too, whoever runs the test.
    ASSERT_EQ(
        zxp::feapi::reg::writeDword(zxp::win::HKEY_LOCAL_MACHINE, zxp::feapi::reg::kPolicy, u"PolicyConfigOptions", 4),
        0);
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
    EXPECT_EQ(attachmentSlot, 3);
    EXPECT_EQ(high, 0xABCDu);
    EXPECT_EQ(attachmentHigh, 0xABCDu);
    EXPECT_EQ(low, 1u);
    EXPECT_EQ(attachmentLow, 1u);
}
