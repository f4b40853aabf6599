#pragma once
// Where the reader's popups go on a screen: next to the desktop's panel, never under it. The panel's
// edge is read from the screen's geometry and the part of it that windows may use.
#include <cstdint>

namespace zxp::roam {

struct ScreenRect
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int right() const { return x + width; }
    int bottom() const { return y + height; }
};

struct ScreenPoint
{
    int x = 0;
    int y = 0;
    friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

enum class PanelEdge
{
    Left,
    Top,
    Right,
    Bottom,
};

// The side on which the available area falls short of the screen; the bottom when none does (no
// panel, or one that does not reserve space).
PanelEdge FindPanelEdge(const ScreenRect& screen, const ScreenRect& available);

// The transfer popup: 50 pixels in from the corner away from the panel (top right for a panel at the
// bottom or left, bottom right for one at the top, top left for one on the right).
ScreenPoint TransferPopupPosition(const ScreenRect& workArea, int width, int height, PanelEdge panel);

// Slide directions of the notification popup, as flags: from/to the left 0x1/0x2, and so on.
inline constexpr std::uint32_t kSlideLeftToRight = 0x1;
inline constexpr std::uint32_t kSlideRightToLeft = 0x2;
inline constexpr std::uint32_t kSlideTopToBottom = 0x4;
inline constexpr std::uint32_t kSlideBottomToTop = 0x8;

struct NotificationPlacement
{
    ScreenPoint position;
    std::uint32_t showFlags = 0;
    std::uint32_t hideFlags = 0;
};

// The notification popup sits in the work area's corner next to the panel and slides out of it.
NotificationPlacement PlaceNotification(const ScreenRect& workArea, int width, int height, PanelEdge panel);

} // namespace zxp::roam
