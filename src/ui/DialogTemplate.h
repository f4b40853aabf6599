#pragma once
// A dialog described as data: its resource id, caption, size and a table of controls that keep the
// system's control ids. Tables are constant arrays beside the dialog class:
//
//     constexpr Control kControls[] = {
//         {.id = 1138, .kind = ControlKind::Static, .rect = {44, 10, 200, 24}},
//         {.id = 1140, .kind = ControlKind::CheckBox, .text = u"Don't show this alert message again.",
//          .rect = {44, 40, 200, 10}},
//         {.id = IDOK, .kind = ControlKind::DefaultButton, .text = u"&OK", .rect = {190, 60, 50, 14}},
//     };
//     constexpr DialogTemplate kTemplate{.id = 197, .caption = u"Zentrox+ Inactivity Alert",
//                                        .size = {250, 80}, .controls = kControls, .module = &feResources};
//
// Geometry is in dialog units, as in the system's dialog templates (x in quarters, y in eighths
// of the dialog font's average character box). A template without a size is laid out by the kit
// instead: controls one under the other in table order, SameRow controls beside the previous one,
// push buttons in a row at the bottom right.
#include <cstdint>
#include <span>
#include <string_view>

namespace zxp::ui {

namespace res {
class ResourceModule;
}

enum class ControlKind
{
    Static,        // text label (plain text; '&' marks the mnemonic of the next control)
    Edit,          // single-line edit (MultiLine flag: multi-line)
    PasswordEdit,  // single-line edit that shows bullets
    Button,        // push button
    DefaultButton, // push button that Enter presses
    CheckBox,      // check box (Tristate flag: three states)
    Radio,         // radio button; Group starts a new group of mutually exclusive buttons
    ComboBox,      // drop-down list (Editable flag: editable combo)
    ListBox,       // list of texts
    ListView,      // report list with columns (QTreeWidget); CheckBoxes flag: rows with check boxes
    Tree,          // tree (QTreeWidget without header)
    Progress,      // progress bar
    Picture,       // bitmap or icon
    GroupBox,      // frame with a title; does not own the controls drawn inside it
    Hyperlink,     // link text; a click is a command, the dialog decides what to open
    Separator,     // etched horizontal line
    Placeholder,   // empty area a dialog replaces by its own widget (replaceControl)
};

namespace ControlFlag {
inline constexpr unsigned Hidden = 1u << 0;
inline constexpr unsigned Disabled = 1u << 1;
inline constexpr unsigned ReadOnly = 1u << 2;
inline constexpr unsigned MultiLine = 1u << 3;
inline constexpr unsigned Group = 1u << 4;      // starts a radio group
inline constexpr unsigned Sorted = 1u << 5;     // list and combo boxes keep their items sorted
inline constexpr unsigned CheckBoxes = 1u << 6; // list view rows with check boxes
inline constexpr unsigned Number = 1u << 7;     // edit takes digits only
inline constexpr unsigned Tristate = 1u << 8;
inline constexpr unsigned Editable = 1u << 9; // combo box with an edit field
inline constexpr unsigned Bold = 1u << 10;
inline constexpr unsigned Centre = 1u << 11;   // centred text
inline constexpr unsigned Right = 1u << 12;    // right-aligned text
inline constexpr unsigned WordWrap = 1u << 13; // static text wraps (the default for multi-line statics)
inline constexpr unsigned SameRow = 1u << 14;  // kit layout: beside the previous control
inline constexpr unsigned MultiSelect = 1u << 15;
inline constexpr unsigned NoHeader = 1u << 16; // list view without column headers
} // namespace ControlFlag

// x, y, width, height in dialog units.
struct DluRect
{
    int x = 0;
    int y = 0;
    int cx = 0;
    int cy = 0;
    constexpr bool empty() const { return cx <= 0 || cy <= 0; }
};

struct DluSize
{
    int cx = 0;
    int cy = 0;
    constexpr bool empty() const { return cx <= 0 || cy <= 0; }
};

struct Control
{
    int id = -1;
    ControlKind kind = ControlKind::Static;
    std::u16string_view text = {};
    DluRect rect = {};
    unsigned flags = 0;
    // Edits: the most characters the user can type (0 = no limit).
    int limit = 0;
};

namespace DialogStyle {
inline constexpr unsigned Popup = 1u << 0;     // no title bar or frame
inline constexpr unsigned Topmost = 1u << 1;   // stays above other windows
inline constexpr unsigned Resizable = 1u << 2; // the user may resize it
inline constexpr unsigned NoClose = 1u << 3;   // no close box
} // namespace DialogStyle

struct DialogTemplate
{
    std::uint32_t id = 0; // the dialog's resource id; the satellite keys its texts by it
    std::u16string_view caption = {};
    DluSize size = {}; // empty: laid out by the kit
    std::span<const Control> controls = {};
    // Where the dialog's texts come from; the satellite of this module may replace the caption and
    // each control's text. Null: the texts of the table only.
    const res::ResourceModule* module = nullptr;
    unsigned style = 0;
};

} // namespace zxp::ui
