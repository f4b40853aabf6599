#include "frontend-api/keydialogs/ChangePasswordDialog.h"
#include "frontend-api/keydialogs/KeyStrings.h"
#include "frontend-api/keydialogs/tests/FakeKeyCalls.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"

#include <QApplication>

#include <gtest/gtest.h>

using namespace zxp::feapi::keys;
using namespace zxp::feapi::keys::testing;
using namespace zxp::ui;
using zxp::ui::testing::clickControl;

namespace {

constexpr std::uint32_t kSerial = 0x3131;

class ChangePasswordDialogTest : public ::testing::Test
{
protected:
    void SetUp() override { fake.tokens[kSerial].password = "Alt 1"; }
    std::unique_ptr<ChangePasswordDialog> open()
    {
        auto dlg = std::make_unique<ChangePasswordDialog>(kSerial);
        EXPECT_TRUE(dlg->Create());
        return dlg;
    }
    void type(ChangePasswordDialog& d, const char* oldText, const char* newText, const char* repeat)
    {
        d.setItemText(ChangePasswordDialog::OldPassword, QString::fromUtf8(oldText));
        d.setItemText(ChangePasswordDialog::NewPassword, QString::fromUtf8(newText));
        d.setItemText(ChangePasswordDialog::Repeat, QString::fromUtf8(repeat));
    }

    FakeKeyCalls fake;
    ScriptedPrompts prompts;
};

TEST_F(ChangePasswordDialogTest, OkNeedsAllFiveConditions)
{
    struct Case
    {
        const char* label;
        const char* oldText;
        const char* newText;
        const char* repeat;
        bool ok;
    };
    const Case cases[] = {
        {"all met", "Alt 1", "Neu 2", "Neu 2", true},
        {"no old password", "", "Neu 2", "Neu 2", false},
        {"no new password", "Alt 1", "", "", false},
        {"repetition differs in case", "Alt 1", "Neu 2", "neu 2", false},
        {"repetition longer", "Alt 1", "Neu 2", "Neu 22", false},
        {"new equals old", "Alt 1", "Alt 1", "Alt 1", false},
    };
    auto dlg = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        type(*dlg, c.oldText, c.newText, c.repeat);
        EXPECT_EQ(dlg->isItemEnabled(IDOK), c.ok);
    }
}

TEST_F(ChangePasswordDialogTest, WrongOldPasswordIsReportedAndTheTextsStay)
{
    auto dlg = open();
    type(*dlg, "Falsch", "Neu 2", "Neu 2");
    prompts.answer(IDOK);
    ASSERT_TRUE(clickControl(dlg.get(), IDOK));
    EXPECT_LT(dlg->endCode(), 0);
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_TRUE(prompts.shown()[0].text.contains(QStringLiteral("Was the password entered correctly?")));
    EXPECT_EQ(dlg->itemText(ChangePasswordDialog::NewPassword), QStringLiteral("Neu 2"));
}

TEST_F(ChangePasswordDialogTest, ChangeHashesTheUtf8BytesAndEnds)
{
    auto dlg = open();
    type(*dlg, "Alt 1", "Grüße 2", "Grüße 2");
    prompts.answer(IDOK);
    ASSERT_TRUE(clickControl(dlg.get(), IDOK));
    EXPECT_EQ(dlg->endCode(), IDOK);
    const std::string utf8 = "Grüße 2";
    std::vector<std::uint8_t> expected(20);
    passwordDigest(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size(), expected.data());
    EXPECT_EQ(fake.newPasswordDigest, expected);
    ASSERT_FALSE(prompts.shown().empty());
    EXPECT_EQ(prompts.shown().back().text.toStdU16String(), keyString(str::PasswordChanged));
    EXPECT_TRUE(dlg->itemText(ChangePasswordDialog::NewPassword).isEmpty());
}

} // namespace
