/*
 * Turns a snapshot of the tray's state into a list of menu items, and a double-click setting into
 * an action, without calling anything outside. buildTrayMenu appends entries from top to bottom,
 * then a recursive pass over the finished list sets the enabled flags from one table of command
 * rules. Which entries appear is thus decided while building, while the final gray state of a
 * command with a rule comes only from that pass. No state is kept between calls, so a changed
 * input shows only in a newly built menu.
 */
#include "desktop/tray/TrayMenu.h"

#include "desktop/tray/TrayMessages.h"

namespace zxp::tray {

namespace {

// The enabled flag given here lasts only for commands without a rule; applyRules overwrites it for
// the others.
MenuItem item(int command, std::uint32_t textId, int slot, bool enabled = true)
{
    MenuItem m;
    m.command = command;
    m.textId = textId;
    m.iconSlot = slot;
    m.enabled = enabled;
    return m;
}

// The command stays 0, so a popup has no rule of its own and is judged by its first item.
MenuItem popup(std::uint32_t textId, int slot, std::vector<MenuItem> items)
{
    MenuItem m;
    m.kind = MenuItem::Kind::Popup;
    m.textId = textId;
    m.iconSlot = slot;
    m.items = std::move(items);
    return m;
}

// The enabling rules of the menu's commands; nullopt for a command without a rule.
std::optional<bool> commandRule(int command, const MenuInputs& in)
{
    switch (command) {
    case cmd::About:
    case cmd::Settings:
    case cmd::Exit:
        return true;
    case cmd::Login:
        return !in.loggedIn;
    case cmd::Logout:
        return in.loggedIn && !in.logoutBlocked;
    case cmd::KeyManager:
    case cmd::KeyTransfer:
    case cmd::FullDisk:
    case cmd::ChangeFdePassword:
    case cmd::Recovery:
        return in.loggedIn;
    default:
        // No rule leaves the flag set while building, which is how the clipboard commands keep
        // theirs.
        return std::nullopt;
    }
}

// Runs over the complete tree, since a popup's state depends on which item ended up first in it.
void applyRules(std::vector<MenuItem>& items, const MenuInputs& in)
{
    for (MenuItem& m : items) {
        if (m.kind == MenuItem::Kind::Command) {
            if (const auto rule = commandRule(m.command, in))
                m.enabled = *rule;
        } else if (m.kind == MenuItem::Kind::Popup) {
            applyRules(m.items, in);
            // A popup follows its first item: that item's rule, else open when the window handles it.
            if (!m.items.empty() && m.items.front().kind == MenuItem::Kind::Command) {
                const auto rule = commandRule(m.items.front().command, in);
                // The rule can only close a popup, not reopen it: a Virtual Disks popup built
                // grayed stays grayed although its first item, the manager, has no rule and counts
                // as true.
                m.enabled = m.enabled && rule.value_or(true);
            }
        }
    }
}

} // namespace

std::vector<MenuItem> buildTrayMenu(const MenuInputs& in)
{
    std::vector<MenuItem> menu;
    menu.push_back(item(cmd::About, menutext::About, 5));
    // With policy 0x800 a logged-out, unmanaged user gets just About, a separator, Login and Exit.
    const bool minimal = (in.policy & kPolicyMinimalMenu) != 0;
    if (!minimal) {
        if (in.updaterAllowed && in.updaterRunning)
            menu.push_back(item(cmd::Updating, menutext::Updating, 23));
        if (in.helpDeskText) {
            MenuItem helpDesk = item(cmd::HelpDesk, menutext::HelpDesk, 25);
            helpDesk.text = *in.helpDeskText;
            menu.push_back(helpDesk);
        }
        menu.push_back(item(cmd::Help, menutext::Help, 0));
        // Remembers whether the separator of this group is already placed, so that Change Password
        // joins Settings or, without it, opens the group itself.
        bool settings = false;
        if ((in.policy & kPolicyNoSettings) == 0) {
            menu.push_back(MenuItem::separator());
            menu.push_back(item(cmd::Settings, menutext::Settings, 3));
            settings = true;
        }
        if (!in.passwordChangeUiDisabled && in.canChangePassword) {
            if (!settings)
                menu.push_back(MenuItem::separator());
            menu.push_back(item(cmd::ChangePassword, menutext::ChangePassword, 22));
        }
        menu.push_back(MenuItem::separator());
        // Counts the key commands added since the last separator; the popups below don't raise it.
        int counter = 0;
        if ((in.policy & (kPolicyNoKeyManager | kPolicyMinimalMenu)) == 0) {
            // Built disabled; the rule pass enables it when logged in.
            menu.push_back(item(cmd::KeyManager, menutext::KeyManager, 1, false));
            ++counter;
        }
        if (!in.managed) {
            if (!in.keyTransferUiDisabled) {
                menu.push_back(item(cmd::KeyTransfer, menutext::KeyTransfer, 2, false));
                ++counter;
            }
            if (!in.offline) {
                // One command under two texts. It has no rule, so it stays enabled when logged out
                // too.
                menu.push_back(in.loggedIn ? item(cmd::KeyFileBackup, menutext::Backup, 26)
                                           : item(cmd::KeyFileBackup, menutext::Utility, 27));
                ++counter;
            }
        }
        // Puts a separator before the first popup that follows key commands, then resets the count
        // so later popups join the same group. With three key commands, the first popup gets a
        // separator and the next ones none; with no key commands, the separator above already
        // serves.
        auto groupSeparator = [&] {
            if (counter != 0)
                menu.push_back(MenuItem::separator());
            counter = 0;
        };
        // This condition also keeps the popup from being empty: a managed workstation with the
        // status entry hidden gets here only with fdeInstalled set, which adds the password entry.
        if (!in.remote && !(in.managed && in.fdeStatusMenuHidden && !in.fdeInstalled)) {
            groupSeparator();
            std::vector<MenuItem> fde;
            if (in.managed) {
                if (!in.fdeStatusMenuHidden)
                    fde.push_back(item(cmd::FullDisk, menutext::DiskStatus, 20, false));
            } else {
                fde.push_back(item(cmd::FullDisk, menutext::FullDisk, 20, false));
            }
            if (in.fdeRecovery)
                fde.push_back(item(cmd::Recovery, menutext::Recovery, 21));
            if (in.fdeInstalled)
                fde.push_back(item(cmd::ChangeFdePassword, menutext::ChangeFdePassword, 22));
            menu.push_back(popup(menutext::FullDisk, 20, std::move(fde)));
        }
        {
            std::vector<MenuItem> disks;
            if (in.loggedIn && (in.policy & kPolicyNoVdManager) == 0)
                disks.push_back(item(cmd::VdManager, menutext::VdMan, 10));
            for (const MenuItem& disk : in.virtualDisks)
                disks.push_back(disk);
            const bool listed = !in.virtualDisks.empty();
            bool show = false;
            bool grayed = !in.virtualDisksEnumerated;
            // Unmanaged and online, the popup is always shown, grayed until the disks are
            // enumerated or when logged out with none listed. Otherwise it is left out when it
            // would have no items: logged out with no disks, it is grayed in the first case and
            // absent in the second.
            if (!in.managed && !in.offline) {
                show = true;
                grayed = grayed || (!in.loggedIn && !listed);
            } else if ((in.policy & kPolicyNoVdManager) != 0) {
                show = listed;
            } else {
                show = listed || in.loggedIn;
            }
            if (show) {
                groupSeparator();
                MenuItem vd = popup(menutext::VirtualDisks, 10, std::move(disks));
                vd.enabled = !grayed;
                menu.push_back(std::move(vd));
            }
        }
        if (in.loggedIn && (in.policy & kPolicyNoHotKeys) == 0) {
            groupSeparator();
            const bool clip = in.clipboardHasText;
            // Opening the tool has no rule, so the popup stays open even when an empty clipboard
            // grays the three commands below.
            menu.push_back(popup(menutext::TextEncryption, 18,
                                 {item(cmd::OpenTextTool, menutext::Open, -1), MenuItem::separator(),
                                  item(cmd::EncryptClipboard, menutext::EncryptClipboard, -1, clip),
                                  item(cmd::DecryptClipboard, menutext::DecryptClipboard, -1, clip),
                                  item(cmd::ClearClipboard, menutext::ClearClipboard, -1, clip)}));
        }
        if (!in.remote && !in.offline) {
            groupSeparator();
            std::vector<MenuItem> rme{item(cmd::RemovableMedia, menutext::RemovableEncryption, 16)};
            if (in.loggedIn) {
                if (in.canEncryptRme)
                    rme.push_back(item(cmd::OpticalMedia, menutext::OpticalEncryption, 17));
                // The two policy entries exclude each other through rmeOpen, so at most one is
                // added.
                if (in.rmeOpen && in.rmeSuspended) {
                    rme.push_back(MenuItem::separator());
                    rme.push_back(item(cmd::ReEnablePolicy, menutext::ReEnablePolicy, -1));
                } else if (!in.rmeOpen && in.canSuspendRme) {
                    rme.push_back(MenuItem::separator());
                    rme.push_back(item(cmd::SuspendPolicy, menutext::SuspendPolicy, -1));
                }
            }
            menu.push_back(popup(menutext::RemovableMedia, 16, std::move(rme)));
        }
    }
    menu.push_back(MenuItem::separator());
    if (in.managed)
        menu.push_back(item(cmd::EnterpriseSync, menutext::EnterpriseSync, 9));
    if (!in.loggedIn)
        menu.push_back(item(cmd::Login, menutext::Login, 5));
    else if (!in.logoutUiDisabled)
        menu.push_back(item(cmd::Logout, menutext::Logout, 6));
    menu.push_back(item(cmd::Exit, menutext::Exit, 7));
    // Must come after the last entry is added, or commands built disabled, such as Key Manager,
    // would stay gray for a logged-in user.
    applyRules(menu, in);
    return menu;
}

// A policy or management ban is tested before the login state, so a banned action does nothing
// even when logged out, rather than starting a login. Values without a case, 5 among them, also do
// nothing.
DoubleClickChoice chooseDoubleClick(std::uint32_t action, bool loggedIn, bool managed, std::uint32_t policy)
{
    using K = DoubleClickChoice::Kind;
    auto commandOrLogin = [&](int command) {
        return loggedIn ? DoubleClickChoice{K::Command, command} : DoubleClickChoice{K::LoginPath, 0};
    };
    switch (action) {
    case 0:
        // Unlike action 1, this gives the logout command even when nobody is logged in.
        return {K::Command, cmd::Logout};
    case 1:
        return commandOrLogin(cmd::Logout);
    case 2:
        return (policy & kPolicyNoSettings) != 0 ? DoubleClickChoice{} : commandOrLogin(cmd::Settings);
    case 3:
        return (policy & kPolicyNoKeyManager) != 0 ? DoubleClickChoice{} : commandOrLogin(cmd::KeyManager);
    case 4:
        return managed ? DoubleClickChoice{} : commandOrLogin(cmd::KeyTransfer);
    case 6:
        return {K::VdManager, 0};
    default:
        return {};
    }
}

} // namespace zxp::tray
