/*
 * Derives the panel's edge by comparing the whole screen with its usable part, then places popups
 * by that edge. The positions are computed inside the work area handed in, whose origin need not
 * be zero.
 */
#include "media/reader/app/PopupPlacement.h"

namespace zxp::roam {

namespace {

constexpr int kTransferMargin = 50;

} // namespace

PanelEdge FindPanelEdge(const ScreenRect& screen, const ScreenRect& available)
{
    // The first difference wins, so with panels at the top and left the answer is Top.
    if (available.y > screen.y)
        return PanelEdge::Top;
    if (available.x > screen.x)
        return PanelEdge::Left;
    if (available.right() < screen.right())
        return PanelEdge::Right;
    return PanelEdge::Bottom;
}

ScreenPoint TransferPopupPosition(const ScreenRect& workArea, int width, int height, PanelEdge panel)
{
    switch (panel) {
    case PanelEdge::Top:
        return {workArea.right() - width - kTransferMargin, workArea.bottom() - height - kTransferMargin};
    case PanelEdge::Right:
        return {workArea.x + kTransferMargin, workArea.y + kTransferMargin};
    default:
        // For a work area of 1920x1040 at 0,0 and a 300x100 popup: x = 1920 - 300 - 50 = 1570, y =
        // 50.
        return {workArea.right() - width - kTransferMargin, workArea.y + kTransferMargin};
    }
}

NotificationPlacement PlaceNotification(const ScreenRect& workArea, int width, int height, PanelEdge panel)
{
    switch (panel) {
    case PanelEdge::Left:
        return {{workArea.x, workArea.bottom() - height}, kSlideLeftToRight, kSlideRightToLeft};
    case PanelEdge::Top:
        return {{workArea.right() - width, workArea.y}, kSlideTopToBottom, kSlideBottomToTop};
    case PanelEdge::Right:
        return {{workArea.right() - width, workArea.bottom() - height}, kSlideRightToLeft, kSlideLeftToRight};
    default:
        return {{workArea.right() - width, workArea.bottom() - height}, kSlideBottomToTop, kSlideTopToBottom};
    }
}

} // namespace zxp::roam
