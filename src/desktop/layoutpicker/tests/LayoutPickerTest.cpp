/*
 * Tests the layout manager at three levels: the ordering function on a table of cases, the dialog
 * with a fake backend and scripted prompt answers, and the library backend in a session described
 * by environment variables. The fake records the ids passed to install and returns a result the
 * test sets, so one dialog can go through a failure and then a success.
 */
#include "desktop/layoutpicker/LayoutPicker.h"

#include <gtest/gtest.h>

#include <QTreeWidget>

#include "platform/Environment.h"
#include "ui/DialogTesting.h"
#include "ui/PromptScript.h"
#include "ui/Screenshot.h"

#include <filesystem>

namespace zxp::layoutpicker {
namespace {

using namespace ui;

TEST(LayoutPickerOrder, StartsWithTheChosenLayoutAndEndsWithUsEnglishOnce)
{
    // In the last row US English keeps the second place its tick gave it; it is appended at the
    // end only where neither the start nor a tick has brought it in.
    const struct
    {
        const char* what;
        std::uint32_t start;
        std::vector<std::uint32_t> ticked;
        std::vector<std::uint32_t> order;
    } cases[] = {
        {"only the start", 0x809, {}, {0x809, 0x409}},
        {"US as the start", 0x409, {0x407}, {0x409, 0x407}},
        {"start ticked again", 0x809, {0x407, 0x809}, {0x809, 0x407, 0x409}},
        {"US ticked", 0x40C, {0x409, 0x407}, {0x40C, 0x409, 0x407}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(preBootOrder(c.start, c.ticked), c.order) << c.what;
}

class FakeKeyboards : public KeyboardBackend
{
public:
    std::vector<PickerLayout> sessionLayouts() override
    {
        // The loader's default, 0x809, is neither the first entry nor US English, so selecting it
        // cannot be confused with either fallback in OnInitDialog. Russian has no map and
        // exercises the line for unsupported layouts.
        return {{0x407, "German", true},
                {0x409, "United States", true},
                {0x419, "Russian", false},
                {0x809, "United Kingdom", true}};
    }
    std::uint32_t loaderDefaultKlid() override { return 0x809; }
    std::uint32_t install(std::span<const std::uint32_t> klids) override
    {
        installed.assign(klids.begin(), klids.end());
        return result;
    }
    std::vector<std::uint32_t> installed;
    std::uint32_t result = 0;
};

void tick(LayoutPickerDialog& dialog, const QString& name)
{
    // A name that matches no row changes nothing here; the mistake would show only in the
    // installed list.
    auto* list = dialog.control<QTreeWidget>(id::Others);
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->text(0) == name)
            list->topLevelItem(i)->setCheckState(0, Qt::Checked);
}

TEST(LayoutPicker, InstallsTheChosenLayoutsAndSaysSo)
{
    FakeKeyboards keyboards;
    ScriptedPrompts prompts;
    LayoutPickerDialog dialog(keyboards);
    ASSERT_TRUE(dialog.Create());
    EXPECT_EQ(dialog.itemText(id::Start), "United Kingdom") << "the loader's default comes first";
    EXPECT_EQ(dialog.count(id::Start), 3) << "only layouts with a pre-boot map";
    EXPECT_TRUE(dialog.isItemShown(id::Unsupported));
    EXPECT_TRUE(dialog.itemText(id::Unsupported).contains("Russian"));
    screenshotIfRequested(&dialog, "layoutpicker");

    tick(dialog, "German");
    keyboards.result = 0xC0310006;
    // The answer is queued before the click because OnOK opens its message box while the click is
    // being handled.
    prompts.answer(IDOK);
    ASSERT_TRUE(testing::clickControl(&dialog, IDOK));
    // German is the only row ticked: 0x809 comes from the combo box and 0x409 from preBootOrder.
    EXPECT_EQ(keyboards.installed, (std::vector<std::uint32_t>{0x809, 0x407, 0x409}));
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].icon(), MB_ICONERROR);
    EXPECT_TRUE(prompts.shown()[0].text.contains("0xC0310006"));
    EXPECT_EQ(dialog.endCode(), -1) << "a failure leaves the dialog open to try again";

    // Nothing is ticked again, as the dialog is still open. The list of shown prompts keeps
    // growing, so the success message is entry 1.
    keyboards.result = 0;
    prompts.answer(IDOK);
    ASSERT_TRUE(testing::clickControl(&dialog, IDOK));
    ASSERT_EQ(prompts.shown().size(), 2u);
    EXPECT_EQ(prompts.shown()[1].icon(), MB_ICONINFORMATION);
    EXPECT_EQ(dialog.endCode(), IDOK);
    EXPECT_TRUE(prompts.allAnswered());
}

TEST(LayoutPickerLibrary, ListsTheSessionThroughTheKeyboardLibrary)
{
    ::setenv("XKB_DEFAULT_LAYOUT", "gb,ru", 1);
    ::setenv("XKB_DEFAULT_VARIANT", ",", 1);
    // The variables are set only around this construction, yet gb and ru are expected from the
    // later sessionLayouts call, so the library has to read the session while it is being
    // initialised.
    const auto backend = makeKeyboardLibraryBackend();
    ::unsetenv("XKB_DEFAULT_LAYOUT");
    ::unsetenv("XKB_DEFAULT_VARIANT");
    std::vector<std::pair<std::uint32_t, bool>> seen;
    for (const PickerLayout& l : backend->sessionLayouts())
        seen.emplace_back(l.klid, l.preboot);
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, bool>>{{0x409, true}, {0x419, false}, {0x809, true}}));
    EXPECT_EQ(backend->loaderDefaultKlid(), 0x409u);
    // No full-disk service carries the file to the pre-boot side here: the library says so.
    const std::uint32_t order[] = {0x809, 0x409};
    EXPECT_EQ(backend->install(order), 0xC0310006u);
    // The install above has just failed, so this checks that the temporary file is removed on that
    // path too. rfind with position 0 returns 0 only for names that begin with the prefix.
    for (const auto& entry : std::filesystem::directory_iterator(platform::placePath(platform::Place::SessionRuntime)))
        EXPECT_NE(entry.path().filename().string().rfind("Layoutpicker-", 0), 0u) << "left behind: " << entry.path();
}

} // namespace
} // namespace zxp::layoutpicker
