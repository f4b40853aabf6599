/*
 * Holds menus and toolbars as plain data and changes them by command id. Menu calls go through
 * findCommand, which yields the menu that really holds the item, so edits and change counts land
 * there and generation() gathers them up the tree. Toolbar buttons lie in one flat list, where
 * enabling and checking share setFlag. Command 0 never matches in either.
 */
#include "mail/host/exchext/CommandModels.h"

namespace zxp::mail::exchext {

void MenuModel::insert(std::size_t position, MenuItem item)
{
    if (position > m_items.size())
        position = m_items.size();
    m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
    ++m_changes;
}

// Searches depth first, each item before its own popup, and the first match wins. The position
// counts within the returned menu, which may be a popup, and stays untouched when nothing is
// found.
MenuModel* MenuModel::findCommand(std::uint32_t id, std::size_t* position)
{
    if (id == 0)
        return nullptr;
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        if (m_items[i].id == id && !m_items[i].separator) {
            if (position != nullptr)
                *position = i;
            return this;
        }
        if (m_items[i].popup) {
            if (MenuModel* inner = m_items[i].popup->findCommand(id, position))
                return inner;
        }
    }
    return nullptr;
}

bool MenuModel::setState(std::uint32_t id, std::uint32_t state)
{
    std::size_t position = 0;
    MenuModel* menu = findCommand(id, &position);
    if (menu == nullptr)
        return false;
    // Setting the state an item already has succeeds without a bump, so it causes no redraw.
    if (menu->m_items[position].state != state) {
        menu->m_items[position].state = state;
        ++menu->m_changes;
    }
    return true;
}

std::optional<std::uint32_t> MenuModel::state(std::uint32_t id) const
{
    std::size_t position = 0;
    const MenuModel* menu = const_cast<MenuModel*>(this)->findCommand(id, &position);
    if (menu == nullptr)
        return std::nullopt;
    return menu->m_items[position].state;
}

bool MenuModel::remove(std::uint32_t id)
{
    std::size_t position = 0;
    MenuModel* menu = findCommand(id, &position);
    if (menu == nullptr)
        return false;
    menu->m_items.erase(menu->m_items.begin() + static_cast<std::ptrdiff_t>(position));
    ++menu->m_changes;
    return true;
}

// Summed afresh on each call, since a popup does not tell its parent of changes: 2 changes here
// and 3 in a popup give 5. Popups must not contain each other in a circle.
std::uint64_t MenuModel::generation() const
{
    std::uint64_t sum = m_changes;
    for (const MenuItem& item : m_items) {
        if (item.popup)
            sum += item.popup->generation();
    }
    return sum;
}

std::int32_t ToolbarModel::addBitmap(std::uint32_t resourceId)
{
    m_bitmaps.push_back(resourceId);
    ++m_changes;
    return static_cast<std::int32_t>(m_bitmaps.size() - 1);
}

std::optional<std::uint32_t> ToolbarModel::bitmapResource(std::int32_t index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= m_bitmaps.size())
        return std::nullopt;
    return m_bitmaps[static_cast<std::size_t>(index)];
}

void ToolbarModel::setButton(std::size_t index, const TBBUTTON& button)
{
    // Skipped places become separators with command 0, which lookups pass over: with 2 buttons,
    // index 5 grows the list to 6 and fills 2 to 4.
    if (index >= m_buttons.size())
        m_buttons.resize(index + 1, TBBUTTON{-1, 0, 0, TBSTYLE_SEP, 0, -1});
    m_buttons[index] = button;
    ++m_changes;
}

// The pointer leads into the button list, so a later setButton that grows the list can leave it
// dangling.
const TBBUTTON* ToolbarModel::button(std::uint32_t command) const
{
    for (const TBBUTTON& b : m_buttons) {
        if (b.idCommand == command && command != 0 && (b.fsStyle & TBSTYLE_SEP) == 0)
            return &b;
    }
    return nullptr;
}

namespace {

// Changes the first matching button only and leaves its other flags alone: state 0x04 with 0x01
// switched on becomes 0x05. True means the button was found, not that it changed.
bool setFlag(std::vector<TBBUTTON>& buttons, std::uint32_t command, std::uint8_t flag, bool on, std::uint64_t& changes)
{
    for (TBBUTTON& b : buttons) {
        if (b.idCommand != command || command == 0 || (b.fsStyle & TBSTYLE_SEP) != 0)
            continue;
        const std::uint8_t next =
            on ? static_cast<std::uint8_t>(b.fsState | flag) : static_cast<std::uint8_t>(b.fsState & ~flag);
        if (next != b.fsState) {
            b.fsState = next;
            ++changes;
        }
        return true;
    }
    return false;
}

} // namespace

bool ToolbarModel::enableButton(std::uint32_t command, bool enable)
{
    return setFlag(m_buttons, command, TBSTATE_ENABLED, enable, m_changes);
}

bool ToolbarModel::checkButton(std::uint32_t command, bool check)
{
    return setFlag(m_buttons, command, TBSTATE_CHECKED, check, m_changes);
}

} // namespace zxp::mail::exchext
