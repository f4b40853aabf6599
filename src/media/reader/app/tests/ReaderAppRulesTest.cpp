/*
 * Checks the reader's display rules with plain values, without a screen or a clock: how sizes are
 * worded, when the transfer popup appears, and where popups sit relative to the desktop panel.
 * Each test walks a table of inputs and expected results, and the popup rule gets its times from
 * the table as well.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/reader/app/PopupPlacement.h"
#include "media/reader/app/SizeText.h"
#include "media/reader/app/TransferPopupRule.h"

namespace zxp::roam {
namespace {

TEST(SizeText, FourCharactersInTheLargestUnit)
{
    struct Case
    {
        std::uint64_t count;
        const char* text;
    };
    // 999'999 is 976.56 KB: two, one and no decimals give 6, 5 and 3 characters, never four, so
    // the last try, "977", stays. At 1 << 60 the units are used up after five divisions, which
    // leaves 1024 PB.
    const Case cases[] = {
        {0, "0 Bytes"},
        {800, "800 Bytes"},
        {1023, "1023 Bytes"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {999'999, "977 KB"},
        {20'000'000, "19.1 MB"},
        {1ull << 30, "1.00 GB"},
        // Past GB the units go on instead of calling a terabyte "1024 GB".
        {1ull << 40, "1.00 TB"},
        {3ull << 39, "1.50 TB"},
        {1ull << 50, "1.00 PB"},
        {1ull << 60, "1024 PB"},
        {UINT64_MAX, "16384 PB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatSize(c.count), c.text) << c.count;
}

TEST(TransferPopupRule, ShowsOnlyTransfersThatLastAndAreNotNearlyDone)
{
    struct Report
    {
        std::uint32_t percent;
        std::uint32_t at;
    };
    struct Case
    {
        const char* what;
        std::vector<Report> reports;
        bool shown;
    };
    // The delay is 500 ms and must be exceeded: 1500 - 1000 does not show the popup, 1501 - 1000
    // does. At 1600 the delay is over, but 35 percent is not below 30. Across the wrap, 0x200 -
    // 0xFFFFFF00 is 0x300, or 768 ms.
    const Case cases[] = {
        {"ends within the delay", {{0, 1000}, {50, 1200}, {100, 1499}}, false},
        {"20 percent after the delay", {{0, 1000}, {10, 1300}, {20, 1501}}, true},
        {"35 percent after the delay", {{0, 1000}, {35, 1600}, {70, 2000}, {100, 2400}}, false},
        {"exactly the delay is not past it", {{0, 1000}, {5, 1500}}, false},
        {"the tick counter wraps", {{0, 0xFFFFFF00u}, {5, 0x200}}, true},
    };
    for (const Case& c : cases) {
        TransferPopupRule rule(kTransferPopupDelayMs, kTransferPopupBelowPercent);
        bool shown = false;
        // OnProgress returns true for one report only, the one that makes the popup visible, so
        // the results are gathered with "or". The call stands first so that it runs for each
        // report.
        for (const Report& r : c.reports)
            shown = rule.OnProgress(r.percent, r.at) || shown;
        EXPECT_EQ(shown, c.shown) << c.what;
        EXPECT_EQ(rule.Visible(), c.shown) << c.what;
    }
    TransferPopupRule atOnce(0, 0);
    EXPECT_TRUE(atOnce.ShowsAtOnce());
    EXPECT_FALSE(atOnce.OnProgress(1, 0)) << "a popup shown at once is not shown again";
}

TEST(PopupPlacement, PanelEdgeAndCornersForEachEdge)
{
    const ScreenRect screen{0, 0, 1920, 1080};
    struct Case
    {
        ScreenRect available;
        PanelEdge edge;
        ScreenPoint transfer;     // a 300 x 200 popup
        ScreenPoint notification; // a 250 x 100 popup
        std::uint32_t show, hide;
    };
    // The transfer popup keeps 50 pixels from the edges, away from the panel: 1920 - 300 - 50 =
    // 1570. The notification sits flush in a corner at the panel: 1920 - 250 = 1670 and 1040 - 100
    // = 940. The last row has no panel, as the available area fills the screen, and expects
    // Bottom.
    const Case cases[] = {
        {{0, 0, 1920, 1040}, PanelEdge::Bottom, {1570, 50}, {1670, 940}, kSlideBottomToTop, kSlideTopToBottom},
        {{0, 40, 1920, 1040}, PanelEdge::Top, {1570, 830}, {1670, 40}, kSlideTopToBottom, kSlideBottomToTop},
        {{64, 0, 1856, 1080}, PanelEdge::Left, {1570, 50}, {64, 980}, kSlideLeftToRight, kSlideRightToLeft},
        {{0, 0, 1856, 1080}, PanelEdge::Right, {50, 50}, {1606, 980}, kSlideRightToLeft, kSlideLeftToRight},
        {{0, 0, 1920, 1080}, PanelEdge::Bottom, {1570, 50}, {1670, 980}, kSlideBottomToTop, kSlideTopToBottom},
    };
    for (const Case& c : cases) {
        const PanelEdge edge = FindPanelEdge(screen, c.available);
        EXPECT_EQ(edge, c.edge) << c.available.x << "," << c.available.y;
        const ScreenPoint transfer = TransferPopupPosition(c.available, 300, 200, edge);
        EXPECT_EQ(transfer, c.transfer) << static_cast<int>(edge) << ": " << transfer.x << "," << transfer.y;
        const NotificationPlacement note = PlaceNotification(c.available, 250, 100, edge);
        EXPECT_EQ(note.position, c.notification)
            << static_cast<int>(edge) << ": " << note.position.x << "," << note.position.y;
        EXPECT_EQ(note.showFlags, c.show);
        EXPECT_EQ(note.hideFlags, c.hide);
    }
}

} // namespace
} // namespace zxp::roam
