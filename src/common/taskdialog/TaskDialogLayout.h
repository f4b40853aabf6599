#pragma once
// Measuring and placing a task dialog: which controls exist, their pixel rectangles in the client
// area, their dialog units, ids and window styles, the default button, the separators between the
// white main area and the grey bottom area, and the window's size. The dialog's size follows
// entirely from this; only expanding and collapsing changes it later.
//
// Texts are measured through a TextMeasurer: the program's font metrics in the dialog, a fixed-
// advance fake in tests.
#include "common/taskdialog/TaskDialogTypes.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::taskdialog {

enum class MeasureFont
{
    Normal,
    Large, // the normal font 1.5 times as high
};

enum class MeasureFormat
{
    Wrapped,       // word-wrapped, '&' shown as typed
    WrappedPrefix, // word-wrapped, '&' marks a mnemonic
    OneLine,       // one line, '&' marks a mnemonic
    AsIs,          // line breaks honoured, no wrapping, '&' marks a mnemonic
    Plain,         // as AsIs
};

struct TextExtent
{
    int cx = 0;
    int cy = 0;
};

class TextMeasurer
{
public:
    virtual ~TextMeasurer() = default;
    // The extent of `text` laid out in a square of side `width` (the widest line and the height).
    virtual TextExtent measure(std::u16string_view text, MeasureFont font, MeasureFormat format, int width) = 0;
};

// Window styles of the items and the window, with the system's values.
namespace style {
inline constexpr std::uint32_t WS_VISIBLE = 0x10000000;
inline constexpr std::uint32_t WS_TABSTOP = 0x00010000;
inline constexpr std::uint32_t WS_GROUP = 0x00020000;
inline constexpr std::uint32_t PushButton = 0x50010000;
inline constexpr std::uint32_t StaticText = 0x50000000;
inline constexpr std::uint32_t CheckBox = 0x50010003;
inline constexpr std::uint32_t ProgressBar = 0x50000001;
inline constexpr std::uint32_t Link = 0x50000000;
inline constexpr std::uint32_t RadioButton = 0x50000009;
inline constexpr std::uint32_t PBS_MARQUEE = 0x08;
inline constexpr std::uint32_t CommandLink = 0x14B; // owner-drawn, icon, left-aligned
inline constexpr std::uint32_t Window = 0x90C00080;
inline constexpr std::uint32_t DS_CENTER = 0x800;
inline constexpr std::uint32_t WS_MINIMIZEBOX = 0x20000;
inline constexpr std::uint32_t WS_SYSMENU = 0x80000;
inline constexpr std::uint32_t RtlExtended = 0x3000;
} // namespace style

enum class ItemKind
{
    PushButton,
    StaticText,
    CheckBox,
    ProgressBar,
    Link,
    RadioButton,
};

struct PixelRect
{
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool operator==(const PixelRect&) const = default;
};

struct UnitRect
{
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::int16_t cx = 0;
    std::int16_t cy = 0;
    bool operator==(const UnitRect&) const = default;
};

struct LayoutItem
{
    ItemKind kind = ItemKind::StaticText;
    std::uint16_t id = 0; // the configured id truncated to 16 bits
    PixelRect pixels;
    UnitRect units;
    std::uint32_t style = 0;
    std::u16string text;
    bool commandLink = false;
};

// One row of the caption table: the common buttons in the order of the button row.
struct CaptionRow
{
    std::u16string caption;
    std::uint32_t flag = 0;
    int id = 0;
};
using CaptionTable = std::array<CaptionRow, 6>;
CaptionTable defaultCaptions();

// The texts as loaded: the supplied forms go to the controls, the plain forms (link markup
// stripped) are measured.
struct LoadedTexts
{
    std::u16string title;
    std::u16string mainInstruction;
    std::u16string content, contentPlain;
    std::u16string expanded, expandedPlain;
    std::u16string expandedControl = u"Hide &details <<";
    std::u16string collapsedControl = u"See &details >>";
    std::u16string verification;
    std::u16string footer, footerPlain;
    std::vector<std::u16string> buttons; // custom-button captions, empty when not loadable
    std::vector<std::u16string> radios;  // radio-button captions
};

struct LayoutInput
{
    const TASKDIALOGCONFIG* config = nullptr;
    const LoadedTexts* texts = nullptr;
    const CaptionTable* captions = nullptr;
    bool mainIcon = false;
    bool footerIcon = false;
    int monitorWidth = 1024; // of the monitor nearest the owner
    int baseX = 8;           // dialog base units
    int baseY = 16;
};

inline constexpr int kNoControl = -1;

struct Layout
{
    std::vector<LayoutItem> items; // creation order
    int highestId = 0;
    int mainIconId = kNoControl, mainInstructionId = kNoControl, contentId = kNoControl, expandedId = kNoControl,
        progressId = kNoControl, expandoId = kNoControl, verificationId = kNoControl, footerIconId = kNoControl,
        footerId = kNoControl;
    int defaultButton = kNoControl;
    std::array<int, 3> separators = {kNoControl, kNoControl, kNoControl};
    bool expanded = false;
    bool expandedInFooter = false;
    std::uint32_t style = 0;
    std::uint32_t extendedStyle = 0;
    int clientWidth = 0; // pixels
    int clientHeight = 0;
    std::int16_t cx = 0; // dialog units
    std::int16_t cy = 0;

    const LayoutItem* item(int id) const;
};

// Text without the link markup, for measuring: every "</A>" removed, then each "<A HREF=...>" up
// to its first '>' (upper case only, as the markup is written by the suite).
std::u16string stripLinkMarkup(std::u16string_view text);

// The layout of one run. E_OUTOFMEMORY when an item cannot be stored.
HRESULT buildLayout(const LayoutInput& in, TextMeasurer& measurer, Layout& out);

// A pixel rectangle in dialog units (truncating).
UnitRect toUnits(const PixelRect& r, int baseX, int baseY);

} // namespace zxp::taskdialog
