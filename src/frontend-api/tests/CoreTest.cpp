// The core half of the library on its own: this program links no widget toolkit, so a core file that
// reaches for a window fails to link here. Reports go to whatever window the dialogs registered.
#include "FeApiTestSupport.h"

#include "frontend-api/ErrorText.h"
#include "frontend-api/ZxpFEApi.h"
#include "ui/UiConstants.h"

namespace zxp::feapi::testing {
namespace {

// One report as the hook received it. The texts are copied, so they can be checked after the
// reporting call has returned and its buffers are gone.
struct Shown
{
    WindowHandle owner = nullptr;
    std::u16string caption, message, details;
    std::uint32_t icon = 0;
    bool startExpanded = false;
};
// Global because the hook is a plain function and carries no state of its own; SetUp empties it
// for each test.
std::vector<Shown> g_shown;

void record(WindowHandle owner, const char16_t* caption, const char16_t* message, const char16_t* details,
            std::uint32_t icon, bool startExpanded)
{
    // The strings are built straight from the pointers, so a report has to bring all three texts,
    // none of them null.
    g_shown.push_back({owner, caption, message, details, icon, startExpanded});
}

class CoreReports : public FeApiTest
{
protected:
    void SetUp() override
    {
        FeApiTest::SetUp();
        g_shown.clear();
        // Setting a hook returns the one it replaces, which TearDown puts back.
        m_previous = setErrorReportHook(&record);
    }
    void TearDown() override
    {
        setErrorReportHook(m_previous);
        FeApiTest::TearDown();
    }

private:
    ErrorReportShow m_previous = nullptr;
};

TEST_F(CoreReports, ReachTheRegisteredWindowWithTheComposedText)
{
    // A made-up handle, only passed through and compared. Nothing here may use it as a real
    // window.
    auto* owner = reinterpret_cast<WindowHandle>(std::uintptr_t{0x1234});
    EXPECT_EQ(ZxpFEApi_ZxpErr_DisplayErrorMsgsCtx(owner, 0xC01C0005, 0xC01C0002, u"saving"), 0u);
    EXPECT_EQ(ZxpFEApi_DisplayErrorMsgsDirect(nullptr, u"c", u"m", u"d", ui::IDI_INFORMATION, 1), 0u);
    ASSERT_EQ(g_shown.size(), 2u);
    EXPECT_EQ(g_shown[0].owner, owner);
    EXPECT_EQ(g_shown[0].caption, u"Zentrox+ Error");
    EXPECT_TRUE(g_shown[0].message.starts_with(u"An error occurred saving.\n\n"));
    EXPECT_NE(g_shown[0].details.find(u"Additional Information: "), std::u16string::npos);
    EXPECT_EQ(g_shown[0].icon, ui::IDI_ERROR);
    EXPECT_FALSE(g_shown[0].startExpanded);
    EXPECT_EQ(g_shown[1].caption, u"c");
    EXPECT_EQ(g_shown[1].details, u"d");
    EXPECT_TRUE(g_shown[1].startExpanded);
}

TEST_F(CoreReports, WithNoWindowRegisteredAreDroppedQuietly)
{
    // Takes out the hook that SetUp installed. Both calls below still answer 0, so callers do not
    // notice that no one is showing reports.
    EXPECT_EQ(setErrorReportHook(nullptr), &record);
    EXPECT_EQ(ZxpFEApi_ZxpErr_DisplayErrorMsg(nullptr, 0xC01C0005, nullptr), 0u);
    EXPECT_EQ(ZxpFEApi_DisplayErrorMsgsDirect(nullptr, u"c", u"m", u"d", ui::IDI_ERROR, 0), 0u);
    EXPECT_TRUE(g_shown.empty());
}

} // namespace
} // namespace zxp::feapi::testing
