#pragma once
// The menus and toolbars a window hands to the extensions, as data the window renders: what the
// system's menu handles and toolbar messages do for an extension's commands. A menu is a list of
// items (commands with an id, separators, popups); items are found by command id anywhere below a
// menu, as the menu calls that take MF_BYCOMMAND find them. A toolbar holds bitmaps (resource ids of
// the graphics-asset bundle, added as TB_ADDBITMAP adds them) and buttons (TBBUTTON records), and
// enables and checks buttons by command id. Every change bumps a counter the window redraws on.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zxp::mail::exchext {

// Menu item states (MENUITEMINFO's fState).
inline constexpr std::uint32_t MFS_ENABLED = 0x0;
inline constexpr std::uint32_t MFS_GRAYED = 0x3;
inline constexpr std::uint32_t MFS_CHECKED = 0x8;

class MenuModel;

struct MenuItem
{
    std::uint32_t id = 0; // the command (0 for separators and popups)
    std::u16string text;  // '&' marks the mnemonic
    bool separator = false;
    bool checkMarks = false; // shows a check mark when checked (MIIM_CHECKMARKS)
    std::uint32_t state = MFS_ENABLED;
    std::shared_ptr<MenuModel> popup; // a submenu, owned by whoever made it and by the menu
};

class MenuModel
{
public:
    const std::vector<MenuItem>& items() const { return m_items; }
    std::size_t size() const { return m_items.size(); }
    // InsertMenu by position: at `position`, or at the end when it is past the end.
    void insert(std::size_t position, MenuItem item);
    void append(MenuItem item) { insert(m_items.size(), std::move(item)); }
    // The menu (this one or a popup below) that holds the command, and its position there.
    MenuModel* findCommand(std::uint32_t id, std::size_t* position = nullptr);
    // SetMenuItemInfo / GetMenuItemInfo of MIIM_STATE by command; false when no item has the id.
    bool setState(std::uint32_t id, std::uint32_t state);
    std::optional<std::uint32_t> state(std::uint32_t id) const;
    // DeleteMenu by command; false when no item has the id.
    bool remove(std::uint32_t id);
    // Counts changes in this menu and every popup below it (DrawMenuBar redraws when it moved).
    std::uint64_t generation() const;

private:
    std::vector<MenuItem> m_items;
    std::uint64_t m_changes = 0;
};

// Toolbar button records and flags (TBBUTTON; TB_ messages' states and styles).
inline constexpr std::uint8_t TBSTATE_CHECKED = 0x01;
inline constexpr std::uint8_t TBSTATE_ENABLED = 0x04;
inline constexpr std::uint8_t TBSTYLE_BUTTON = 0x00;
inline constexpr std::uint8_t TBSTYLE_SEP = 0x01;
inline constexpr std::uint8_t TBSTYLE_CHECK = 0x02;

struct TBBUTTON
{
    std::int32_t iBitmap = -1; // index of the toolbar's bitmap list
    std::uint32_t idCommand = 0;
    std::uint8_t fsState = 0;
    std::uint8_t fsStyle = 0;
    std::uintptr_t dwData = 0;
    std::intptr_t iString = -1;
};

class ToolbarModel
{
public:
    explicit ToolbarModel(std::uint32_t toolbarId) : m_id(toolbarId) {}
    std::uint32_t id() const { return m_id; }

    // TB_ADDBITMAP with one image: the bitmap's resource id in the graphics-asset bundle; its index.
    std::int32_t addBitmap(std::uint32_t resourceId);
    std::optional<std::uint32_t> bitmapResource(std::int32_t index) const;

    // The button at `index` (the window's own buttons come first, the extensions' after).
    void setButton(std::size_t index, const TBBUTTON& button);
    const std::vector<TBBUTTON>& buttons() const { return m_buttons; }
    const TBBUTTON* button(std::uint32_t command) const;
    // TB_ENABLEBUTTON and TB_CHECKBUTTON by command; false when no button has the id.
    bool enableButton(std::uint32_t command, bool enable);
    bool checkButton(std::uint32_t command, bool check);
    std::uint64_t generation() const { return m_changes; }

private:
    std::uint32_t m_id;
    std::vector<std::uint32_t> m_bitmaps;
    std::vector<TBBUTTON> m_buttons;
    std::uint64_t m_changes = 0;
};

} // namespace zxp::mail::exchext
