// The pages' rules: which key is chosen when the list loads, and the wizard buttons they offer.
#include "desktop/folder-wizard/PageRules.h"
#include "ui/UiConstants.h"

#include <gtest/gtest.h>

namespace zxp::folderwizard {
namespace {

// Runs the rules without a window: a table of key lists goes through preselectKeyRow, which takes
// the sole key or else the default one and gives -1 when neither settles it, and the two button
// functions are compared with the flags they return.
TEST(PageRules, KeyPreselection)
{
    const KeyRow empty{false, false}, key{true, false}, def{true, true};
    struct Row
    {
        const char* name;
        std::vector<KeyRow> rows;
        int chosen;
    };
    const Row table[] = {
        {"no rows", {}, -1},
        {"only empty slots", {empty, empty}, -1},
        {"one key among empty slots", {empty, key, empty}, 1},
        {"one key that is the default", {empty, def}, 1},
        {"default first of several", {def, empty, key, key}, 0},
        {"default last of several", {key, empty, def}, 2},
        {"default in the middle", {key, def, key}, 1},
        {"several keys, no default", {key, key, empty}, -1},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(preselectKeyRow(row.rows), row.chosen);
    }
}

TEST(PageRules, Buttons)
{
    EXPECT_EQ(startPageButtons(true), ui::PSWIZB_NEXT);
    EXPECT_EQ(startPageButtons(false), 0u);
    // A chosen row of -2 leaves Back alone, while 0, the first row, already adds Next.
    EXPECT_EQ(keyPageButtons(-2), ui::PSWIZB_BACK);
    EXPECT_EQ(keyPageButtons(0), ui::PSWIZB_BACK | ui::PSWIZB_NEXT);
}

} // namespace
} // namespace zxp::folderwizard
