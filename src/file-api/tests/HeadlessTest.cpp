// A process without a user interface: nobody can be asked and nothing can be shown, so questions
// take the answer that changes nothing and the viewer shows nothing and says so.
#include "file-api/Ask.h"
#include "file-api/MessageViewer.h"
#include "file-api/ZXPMAFApi.h"
#include "ui/UiConstants.h"

#include <gtest/gtest.h>

using namespace zxp::maf;
using namespace zxp::ui;

namespace {

TEST(Headless, QuestionsTakeTheAnswerThatChangesNothing)
{
    struct Case
    {
        std::uint32_t style;
        int answer;
    };
    const Case cases[] = {
        {MB_YESNOCANCEL | MB_ICONQUESTION, IDCANCEL},
        {MB_YESNO | MB_ICONQUESTION, IDNO},
        {MB_OK | MB_ICONINFORMATION, IDOK},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ask(nullptr, u"Overwrite?", u"Zentrox+", c.style), c.answer) << c.style;
    EXPECT_FALSE(askSaveAs({nullptr, u"Choose", u"/tmp", u"a.zxp", u"zxp", u"All|*.*||"}).has_value());
}

TEST(Headless, ViewerShowsNothingAndWipesTheText)
{
    std::u16string text = u"for your eyes only";
    EXPECT_FALSE(showMessageViewer(nullptr, text));
    EXPECT_TRUE(text.empty());
}

TEST(Headless, NoWorkingDialogAndNoClipboard)
{
    EXPECT_EQ(ZXPMAF_ShowWorkingDialogW(nullptr, u"Working"), 0xC01E0001u);
    EXPECT_EQ(ZXPMAF_GetWorkingDialog(), nullptr);
    EXPECT_EQ(ZXPMAF_SetWorkingMessageW(u"Still working"), 0);
    ZXPMAF_KillWorkingDialog();

    int empty = -1;
    EXPECT_EQ(ZXPMAF_Clipboard_IsEmpty(&empty), 0xC01E0023u);
    EXPECT_EQ(empty, -1);
    EXPECT_EQ(ZXPMAF_Clipboard_Clear(), 0xC01E0023u);
    EXPECT_EQ(ZXPMAF_Clipboard_Encrypt(nullptr), 0xC01E0023u);
    EXPECT_EQ(ZXPMAF_Clipboard_Decrypt(nullptr, 0), 0xC01E0023u);
}

} // namespace
