// The layout as a table of configurations over the fixed-advance measurer: each case against its
// expected pixel rectangles, ids, separators and window size.
#include "common/taskdialog/TaskDialogLayout.h"
#include "common/taskdialog/tests/FakeMeasurer.h"

#include <gtest/gtest.h>

#include <functional>

using namespace zxp::taskdialog;
using zxp::taskdialog::testing::FakeMeasurer;

namespace {

// One control the layout must produce. Items are compared by position, so their order in a case is
// tested too.
struct Expected
{
    ItemKind kind;
    int id;
    PixelRect rect;
};

// One row of the table: setUp fills a fresh configuration and its texts, the base units and
// footerIcon go into the LayoutInput, and the rest is what buildLayout must give back.
struct Case
{
    const char* name;
    std::function<void(TASKDIALOGCONFIG&, LoadedTexts&)> setUp;
    // x converts to dialog units by 4 / baseX and y by 8 / baseY: the first case's client width 66
    // becomes 66 * 4 / 6 = 44.
    int baseX, baseY;
    std::vector<Expected> items;
    // The y of each separator line from the top down, -1 where there is none.
    std::array<int, 3> separators;
    int clientWidth, clientHeight;
    int defaultButton;
    bool footerIcon = false;
};

// Kept at namespace scope because the configuration holds a pointer to it and the lambdas capture
// nothing. The text after the line break adds a second line, which makes link 100 57 pixels high
// against 39 for link 101.
const TASKDIALOG_BUTTON kLinks[] = {{100, u"Reset\nStart over"}, {101, u"Keep"}};

// The texts as the run loads them: plain forms equal to the supplied ones (no links).
void texts(LoadedTexts& t, std::u16string main, std::u16string content, std::u16string expanded = {},
           std::u16string footer = {})
{
    t.mainInstruction = std::move(main);
    t.content = t.contentPlain = std::move(content);
    t.expanded = t.expandedPlain = std::move(expanded);
    t.footer = t.footerPlain = std::move(footer);
}

// Ids that do not come from the configuration start above the largest button id in these cases: 2
// with OK alone, 3 with OK and Cancel, 102 with links 100 and 101. They rise in item order, so
// moving a control also changes the ids after it.
const std::vector<Case>& cases()
{
    static const std::vector<Case> all = {
        {"short texts give a narrow dialog",
         [](TASKDIALOGCONFIG& c, LoadedTexts& t) {
             c.dwCommonButtons = TDCBF_OK_BUTTON;
             // 5 characters at 9 pixels plus 1 give a width of 46, from 10 to 56; a right margin
             // of 10 makes the client 66 wide.
             texts(t, u"Hello", u"");
         },
         6,
         13,
         {{ItemKind::StaticText, 2, {10, 10, 56, 30}}, {ItemKind::PushButton, IDOK, {12, 50, 56, 73}}},
         {40, -1, -1},
         66,
         83,
         IDOK},
        {"a button row wider than the budget widens it; no main instruction starts at 10",
         [](TASKDIALOGCONFIG& c, LoadedTexts& t) {
             // Both buttons get the 68 pixels Cancel needs, where OK alone takes 44. The row is 68
             // + 8 + 68 = 144 pixels; 24 characters of text fit in that, so the 39 characters wrap
             // to two lines, 2 * 13 + 1 = 27 pixels high.
             c.cxWidth = 40;
             c.dwCommonButtons = TDCBF_OK_BUTTON | TDCBF_CANCEL_BUTTON;
             texts(t, u"", u"aaaa bbbb cccc dddd eeee ffff gggg hhhh");
         },
         6,
         13,
         {{ItemKind::StaticText, 3, {10, 10, 155, 37}},
          {ItemKind::PushButton, IDOK, {11, 57, 79, 80}},
          {ItemKind::PushButton, IDCANCEL, {87, 57, 155, 80}}},
         {47, -1, -1},
         165,
         90,
         IDOK},
        {"cxWidth 500 at base unit 8 is a 500-pixel budget; no buttons give OK",
         [](TASKDIALOGCONFIG& c, LoadedTexts& t) {
             c.cxWidth = 500;
             std::u16string words;
             for (int i = 0; i < 20; ++i)
                 words += i == 0 ? u"xxxxxxxxx" : u" xxxxxxxxx";
             // Eight words with their blanks are 79 characters, 474 pixels; a ninth would make it
             // 534. The 20 words therefore take three lines, 3 * 13 + 1 = 40 pixels high.
             texts(t, u"", words);
         },
         8,
         16,
         {{ItemKind::StaticText, 2, {10, 10, 485, 50}}, {ItemKind::PushButton, IDOK, {441, 70, 485, 93}}},
         {60, -1, -1},
         495,
         103,
         IDOK},
        {"command links stack without gaps; a footer alone below is separator 1",
         [](TASKDIALOGCONFIG& c, LoadedTexts& t) {
             c.dwFlags = TDF_USE_COMMAND_LINKS;
             c.cButtons = 2;
             c.pButtons = kLinks;
             texts(t, u"Reset?", u"", u"", u"Note");
             // The loaded button texts stand beside the configuration's array, in the same order.
             t.buttons = {kLinks[0].pszButtonText, kLinks[1].pszButtonText};
         },
         6,
         13,
         {{ItemKind::StaticText, 102, {10, 10, 117, 30}},
          {ItemKind::PushButton, 100, {10, 40, 117, 97}},
          {ItemKind::PushButton, 101, {10, 97, 117, 136}},
          {ItemKind::StaticText, 103, {10, 171, 117, 185}}},
         {161, -1, -1},
         127,
         195,
         100},
        {"collapsed expanded information takes no space",
         [](TASKDIALOGCONFIG& c, LoadedTexts& t) {
             // The collapsed text still gets an item and a rectangle at 34, but OK is placed at 44
             // as if the text were not there, so the two rectangles overlap.
             c.dwCommonButtons = TDCBF_OK_BUTTON;
             texts(t, u"", u"Body", u"More");
         },
         6,
         13,
         {{ItemKind::StaticText, 2, {10, 10, 35, 24}},
          {ItemKind::StaticText, 3, {10, 34, 35, 48}},
          {ItemKind::PushButton, IDOK, {10, 44, 54, 67}},
          {ItemKind::PushButton, 4, {10, 72, 132, 95}}},
         {34, -1, -1},
         64,
         105,
         IDOK},
        {"expanded information pushes the rest down by its height + 10",
         [](TASKDIALOGCONFIG& c, LoadedTexts& t) {
             c.dwCommonButtons = TDCBF_OK_BUTTON;
             // The text is 14 pixels high, so what follows moves by 24: the separator from 34 to
             // 58, OK from 44 to 68 and the client height from 105 to 129.
             c.dwFlags = TDF_EXPANDED_BY_DEFAULT;
             texts(t, u"", u"Body", u"More");
         },
         6,
         13,
         {{ItemKind::StaticText, 2, {10, 10, 35, 24}},
          {ItemKind::StaticText, 3, {10, 34, 35, 48}},
          {ItemKind::PushButton, IDOK, {10, 68, 54, 91}},
          {ItemKind::PushButton, 4, {10, 96, 132, 119}}},
         {58, -1, -1},
         64,
         129,
         IDOK},
        {"a footer icon and expanded information below the footer make separators 2 and 3",
         [](TASKDIALOGCONFIG& c, LoadedTexts& t) {
             c.dwCommonButtons = TDCBF_OK_BUTTON;
             // The expanded text now follows the footer in item order as well. The icon is 16
             // pixels square and the footer text starts 5 after it, at 31. The separator at 141 is
             // measured from the icon's bottom, 131, which is lower than the text's, 129.
             c.dwFlags = TDF_EXPAND_FOOTER_AREA | TDF_EXPANDED_BY_DEFAULT;
             texts(t, u"", u"Body", u"More", u"Foot");
         },
         6,
         13,
         {{ItemKind::StaticText, 2, {10, 10, 35, 24}},
          {ItemKind::PushButton, IDOK, {10, 44, 54, 67}},
          {ItemKind::PushButton, 3, {10, 72, 132, 95}},
          {ItemKind::StaticText, 4, {10, 115, 26, 131}},
          {ItemKind::StaticText, 5, {31, 115, 35, 129}},
          {ItemKind::StaticText, 6, {10, 151, 35, 165}}},
         {34, 105, 141},
         64,
         175,
         IDOK,
         true},
    };
    return all;
}

// The caller owns config and loaded and the LayoutInput only points at them, so setUp has to fill
// them before buildLayout runs.
Layout layOut(const Case& c, TASKDIALOGCONFIG& config, LoadedTexts& loaded)
{
    c.setUp(config, loaded);
    const CaptionTable captions = defaultCaptions();
    LayoutInput in;
    in.config = &config;
    in.texts = &loaded;
    in.captions = &captions;
    in.baseX = c.baseX;
    in.baseY = c.baseY;
    in.footerIcon = c.footerIcon;
    FakeMeasurer measurer;
    Layout layout;
    // A fatal ASSERT needs a function returning void. On failure the layout is still returned, and
    // the caller compares it as it is.
    EXPECT_EQ(buildLayout(in, measurer, layout), S_OK);
    return layout;
}

} // namespace

TEST(TaskDialogLayout, TableOfConfigurations)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        TASKDIALOGCONFIG config;
        LoadedTexts loaded;
        const Layout layout = layOut(c, config, loaded);
        // Fatal, because the loop below indexes both lists with the same i. A mismatch also ends
        // the cases after this one.
        ASSERT_EQ(layout.items.size(), c.items.size());
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            SCOPED_TRACE(i);
            const LayoutItem& item = layout.items[i];
            EXPECT_EQ(item.kind, c.items[i].kind);
            EXPECT_EQ(item.id, c.items[i].id);
            EXPECT_EQ(item.pixels, c.items[i].rect);
            // Worked out from the expected rectangle, not from item.pixels, so the units are
            // checked independently of the pixels the layout gave.
            EXPECT_EQ(item.units, toUnits(c.items[i].rect, c.baseX, c.baseY));
        }
        EXPECT_EQ(layout.separators, c.separators);
        EXPECT_EQ(layout.clientWidth, c.clientWidth);
        EXPECT_EQ(layout.clientHeight, c.clientHeight);
        EXPECT_EQ(layout.cx, c.clientWidth * 4 / c.baseX);
        EXPECT_EQ(layout.cy, c.clientHeight * 8 / c.baseY);
        EXPECT_EQ(layout.defaultButton, c.defaultButton);
    }
}

TEST(TaskDialogLayout, DialogUnitsTruncate)
{
    // The size is converted, not the edges: the width 46 * 4 / 6 gives 30, while the converted
    // edges 37 and 6 would give 31.
    EXPECT_EQ(toUnits({10, 10, 56, 30}, 6, 13), (UnitRect{6, 6, 30, 12}));
    EXPECT_EQ(toUnits({0, 0, 7, 15}, 8, 16), (UnitRect{0, 0, 3, 7}));
}

TEST(TaskDialogLayout, RadioButtonsAndLinksHaveNoTabStopAndCollapsedTextIsHidden)
{
    const TASKDIALOG_BUTTON radios[] = {{200, u"One"}, {201, u"Two"}};
    TASKDIALOGCONFIG config;
    config.dwFlags = TDF_ENABLE_HYPERLINKS;
    config.cRadioButtons = 2;
    config.pRadioButtons = radios;
    LoadedTexts t;
    t.content = u"See <A HREF=\"https://example.org\">the site</A>.";
    t.contentPlain = stripLinkMarkup(t.content);
    t.expanded = t.expandedPlain = u"Details";
    t.radios = {u"One", u"Two"};
    const CaptionTable captions = defaultCaptions();
    LayoutInput in{&config, &t, &captions};
    FakeMeasurer measurer;
    Layout layout;
    ASSERT_EQ(buildLayout(in, measurer, layout), S_OK);
    EXPECT_EQ(t.contentPlain, u"See the site.");
    const LayoutItem* content = layout.item(layout.contentId);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->kind, ItemKind::Link);
    EXPECT_EQ(content->text, t.content) << "the control gets the markup";
    EXPECT_EQ(content->style & style::WS_TABSTOP, 0u);
    // "See the site." has 13 characters, so 78 pixels and the 1 that is added to a text's width.
    EXPECT_EQ(content->pixels.width(), 13 * 6 + 1) << "measured without markup";
    const LayoutItem* first = layout.item(200);
    const LayoutItem* second = layout.item(201);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->style & style::WS_TABSTOP, 0u);
    // WS_GROUP on the first radio button alone keeps both in one group.
    EXPECT_NE(first->style & style::WS_GROUP, 0u);
    EXPECT_EQ(second->style & style::WS_GROUP, 0u);
    // Without TDF_EXPANDED_BY_DEFAULT the text starts collapsed: its item exists but is not
    // visible, while the button that opens it can be reached with Tab.
    EXPECT_EQ(layout.item(layout.expandedId)->style & style::WS_VISIBLE, 0u);
    EXPECT_NE(layout.item(layout.expandoId)->style & style::WS_TABSTOP, 0u);
}

TEST(TaskDialogLayout, LinkMarkupIsStrippedOnlyInUpperCase)
{
    struct Row
    {
        std::u16string in, out;
    };
    // A lower-case tag stays as text, an opening tag that never ends stays whole, and closing tags
    // without an opening one are removed.
    const Row rows[] = {
        {u"<A HREF=\"a\">x</A> and <A HREF=\"b\">y</A>", u"x and y"},
        {u"<a href=\"a\">x</a>", u"<a href=\"a\">x</a>"},
        {u"open <A HREF=\"never closed", u"open <A HREF=\"never closed"},
        {u"</A></A>plain", u"plain"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(stripLinkMarkup(r.in), r.out);
}

// With nDefaultButton 0 the first custom button is the default. Another value has to match the id
// of a custom or common button, or defaultButton is -1.
TEST(TaskDialogLayout, DefaultButtonFollowsTheConfiguration)
{
    const TASKDIALOG_BUTTON custom[] = {{300, u"Apply"}, {301, u"Later"}};
    struct Row
    {
        int nDefault;
        bool links;
        std::uint32_t common;
        int expected;
    };
    const Row rows[] = {
        {0, false, TDCBF_CANCEL_BUTTON, 300},   // the first custom button before the common ones
        {0, true, TDCBF_CANCEL_BUTTON, 300},    // the first command link
        {301, false, TDCBF_CANCEL_BUTTON, 301}, // the one named
        {IDCANCEL, false, TDCBF_CANCEL_BUTTON, IDCANCEL},
        {999, false, TDCBF_CANCEL_BUTTON, -1}, // names no button: none is default
        {0, false, 0, 300},
    };
    for (const Row& r : rows) {
        TASKDIALOGCONFIG config;
        config.nDefaultButton = r.nDefault;
        config.dwFlags = r.links ? std::uint32_t{TDF_USE_COMMAND_LINKS} : 0u;
        config.dwCommonButtons = r.common;
        config.cButtons = 2;
        config.pButtons = custom;
        LoadedTexts t;
        t.buttons = {u"Apply", u"Later"};
        const CaptionTable captions = defaultCaptions();
        LayoutInput in{&config, &t, &captions};
        FakeMeasurer measurer;
        Layout layout;
        ASSERT_EQ(buildLayout(in, measurer, layout), S_OK);
        EXPECT_EQ(layout.defaultButton, r.expected) << r.nDefault << " " << r.links;
    }
}
