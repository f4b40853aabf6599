/*
 * Checks the list of a token's eight key slots: its cell texts, the bold default row, its
 * refreshes and its rename rules. The fixture seeds a fake token, then calls init() and
 * refreshAll(), so tests start from filled rows. The list shows what it read last, so a test that
 * changes the fake token has to refresh before looking at the cells. Renames go through
 * renameFromEdit(), which answers by two flags, the prompts it raises and the calls that reach the
 * token.
 */
#include "frontend-api/keydialogs/KeySlotList.h"
#include "frontend-api/keydialogs/KeyStrings.h"
#include "frontend-api/tests/FakeTokenCalls.h"
#include "ui/PromptScript.h"

#include <QApplication>
#include <QHeaderView>

#include <gtest/gtest.h>

using namespace zxp::feapi;
using namespace zxp::feapi::keys;
namespace code = zxp::feapi::code;
using namespace zxp::feapi::testing;
using zxp::ui::ScriptedPrompts;

namespace {

constexpr std::uint32_t kSerial = 0x1234;

class KeySlotListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FakeToken& t = fake.tokens[kSerial];
        t.keys[0] = FakeKey{.name = u"Alpha", .isDefault = true};
        // Slot 3 gets its own key length and terminator, which the cells in columns 3 and 4 must
        // show as 128 and 7.
        t.keys[2] = FakeKey{.name = u"Gamma", .algorithm = 1, .keyLength = 128, .terminator = 7};
        list.resize(600, 200);
        // init() ties the list to the token and has to come before refreshAll(), which reads that
        // token's slots.
        ASSERT_EQ(list.init(kSerial), 0u);
        list.refreshAll();
    }
    QString cell(int row, int column) const { return list.topLevelItem(row)->text(column); }

    FakeTokenCalls fake;
    KeySlotList list;
};

TEST_F(KeySlotListTest, ShowsEverySlotWithEmptyOnesDashed)
{
    ASSERT_EQ(list.topLevelItemCount(), 8);
    EXPECT_EQ(cell(0, 0), "01");
    EXPECT_EQ(cell(0, 1), "Alpha");
    EXPECT_EQ(cell(2, 3), "128");
    EXPECT_EQ(cell(2, 4), "7");
    EXPECT_EQ(cell(1, 0), "02");
    EXPECT_EQ(cell(1, 1), "Empty");
    for (int c = 2; c <= 4; ++c)
        EXPECT_EQ(cell(1, c), "---");
}

TEST_F(KeySlotListTest, OnlyTheDefaultKeyIsBoldAfterTheDefaultMoves)
{
    EXPECT_EQ(list.findDefaultRow(), 0);
    EXPECT_TRUE(list.isBold(0));
    EXPECT_FALSE(list.isBold(2));
    fake.tokens[kSerial].keys[0]->isDefault = false;
    fake.tokens[kSerial].keys[2]->isDefault = true;
    // refreshSlot() takes the slot counted from 1, so 1 and 3 are rows 0 and 2. Both are needed:
    // one row drops the bold font and the other gains it.
    list.refreshSlot(1);
    list.refreshSlot(3);
    EXPECT_FALSE(list.isBold(0));
    EXPECT_TRUE(list.isBold(2));
    EXPECT_EQ(list.findDefaultRow(), 2);
}

TEST_F(KeySlotListTest, NoTokenGivesTheFailureAndNoColumnsOrRows)
{
    KeySlotList other;
    EXPECT_EQ(other.init(0x9999), code::NotFound);
    // A refresh after a failed init() must add nothing, not eight rows of empty slots.
    other.refreshAll();
    EXPECT_EQ(other.topLevelItemCount(), 0);
}

TEST_F(KeySlotListTest, MissingRowIsLoggedNotShown)
{
    ScriptedPrompts prompts;
    EncKeySlotInfo info{};
    // Row 42 lies far beyond the eight rows; the call has to return without a prompt.
    list.setSlotRow(42, info);
    EXPECT_TRUE(prompts.shown().empty());
}

struct RenameCase
{
    const char* label;
    std::u16string text;
    int answer; // to the one prompt expected; 0 = none
    // The two flags renameFromEdit() sets. No case expects both at once.
    bool refuse;
    bool editAgain;
    bool renamed;
    std::u16string shownName;
};

TEST_F(KeySlotListTest, RenameRules)
{
    // On a duplicate, Retry goes back to editing and leaves the name alone, while Cancel lets the
    // duplicate stand: slot 1 becomes Gamma beside the Gamma in slot 3.
    const RenameCase cases[] = {
        {"empty", u"", 0, true, false, false, u"Alpha"},
        {"same name", u"Alpha", 0, false, false, false, u"Alpha"},
        {"colon", u"A:b", zxp::ui::IDOK, true, false, false, u"Alpha"},
        {"pipe", u"A|b", zxp::ui::IDOK, true, false, false, u"Alpha"},
        {"duplicate, retry", u"Gamma", zxp::ui::IDRETRY, false, true, false, u"Alpha"},
        {"duplicate, cancel", u"Gamma", zxp::ui::IDCANCEL, false, false, true, u"Gamma"},
        {"new name", u"Beta", 0, false, false, true, u"Beta"},
    };
    for (const RenameCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Puts back the name an earlier pass may have changed; without the refresh the row would
        // still show the old text.
        fake.tokens[kSerial].keys[0]->name = u"Alpha";
        list.refreshAll();
        fake.renames.clear();
        ScriptedPrompts prompts;
        if (c.answer != 0)
            prompts.answer(c.answer);
        bool refuse = false;
        bool editAgain = false;
        list.renameFromEdit(0, c.text, refuse, editAgain);
        EXPECT_EQ(refuse, c.refuse);
        EXPECT_EQ(editAgain, c.editAgain);
        EXPECT_EQ(fake.renames.size(), c.renamed ? 1u : 0u);
        EXPECT_EQ(cell(0, 1).toStdU16String(), c.shownName);
        EXPECT_TRUE(prompts.allAnswered());
        EXPECT_EQ(prompts.shown().size(), c.answer != 0 ? 1u : 0u);
        if (c.text.find(u':') != std::u16string::npos) {
            ASSERT_EQ(prompts.shown().size(), 1u);
            EXPECT_EQ(prompts.shown()[0].text.toStdU16String(), keyString(str::InvalidCharacters));
        }
    }
}

TEST_F(KeySlotListTest, FailedRenameKeepsTheOldNameAndReports)
{
    // Beta is neither empty nor a duplicate, so it passes the list's own rules and the failure
    // comes from the token.
    fake.renameAnswer = 0xC01C0001;
    ScriptedPrompts prompts;
    bool refuse = false;
    bool editAgain = false;
    list.renameFromEdit(0, u"Beta", refuse, editAgain);
    EXPECT_TRUE(refuse);
    EXPECT_EQ(cell(0, 1), "Alpha");
    EXPECT_FALSE(prompts.shown().empty());
}

TEST_F(KeySlotListTest, WideHeaderKeepsItsTextWidth)
{
    KeySlotList narrow;
    // Shared evenly, 60 pixels would leave 12 for each of the five columns, so the header texts
    // have to set the least width.
    narrow.resize(60, 100);
    ASSERT_EQ(narrow.init(kSerial), 0u);
    const QFontMetrics fm(narrow.header()->font());
    for (int c = 0; c < 5; ++c)
        EXPECT_GE(narrow.columnWidth(c), fm.horizontalAdvance(narrow.headerItem()->text(c)));
}

} // namespace
