#pragma once
// The tray menu as data: built afresh from the login state, the workstation's management, the
// session kind and the administrator's policy each time it opens, with the enabling rules applied,
// so the same model becomes the desktop's menu and the tests' tables.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zxp::tray {

struct MenuItem
{
    enum class Kind
    {
        Command,
        Separator,
        Popup,
    };
    Kind kind = Kind::Command;
    int command = 0;
    std::uint32_t textId = 0;
    std::u16string text; // replaces the text of textId when not empty (the help desk's own text)
    int iconSlot = -1;   // MenuIconSet slot; -1 none
    bool enabled = true;
    std::vector<MenuItem> items; // a popup's items

    static MenuItem separator() { return MenuItem{Kind::Separator}; }
};

struct MenuInputs
{
    bool loggedIn = false;
    bool managed = false;
    bool offline = false;
    bool remote = false;
    std::uint32_t policy = 0;
    bool updaterAllowed = false;
    bool updaterRunning = false;
    std::optional<std::u16string> helpDeskText; // nullopt: no help desk; empty: "Help Desk"
    bool passwordChangeUiDisabled = false;
    bool canChangePassword = false;
    bool keyTransferUiDisabled = false;
    bool fdeInstalled = false;
    bool fdeRecovery = false;
    bool fdeStatusMenuHidden = false;
    bool virtualDisksEnumerated = false;
    std::vector<MenuItem> virtualDisks; // one entry per listed disk
    bool clipboardHasText = false;
    bool canEncryptRme = false;
    bool rmeOpen = false;
    bool rmeSuspended = false;
    bool canSuspendRme = false;
    bool logoutBlocked = false;
    bool logoutUiDisabled = false;
};

namespace menutext {
inline constexpr std::uint32_t About = 142, Updating = 143, HelpDesk = 146, Help = 147, Settings = 148,
                               ChangePassword = 149, KeyManager = 150, KeyTransfer = 151, Backup = 152, Utility = 153,
                               FullDisk = 154, Recovery = 155, ChangeFdePassword = 156, VdMan = 157, VirtualDisks = 158,
                               Open = 159, EncryptClipboard = 160, DecryptClipboard = 161, ClearClipboard = 162,
                               TextEncryption = 163, RemovableEncryption = 164, OpticalEncryption = 165,
                               EnterpriseSync = 166, Login = 167, Logout = 168, Exit = 169, RemovableMedia = 187,
                               SuspendPolicy = 188, ReEnablePolicy = 189, DiskStatus = 191;
}

// Text commands of the text encryption popup.
namespace cmd {
inline constexpr int EncryptClipboard = 32799;
inline constexpr int DecryptClipboard = 32800;
inline constexpr int ClearClipboard = 32801;
inline constexpr int OpenTextTool = 32802;
} // namespace cmd

// Policy bits the menu reads.
inline constexpr std::uint32_t kPolicyNoVdManager = 0x4;
inline constexpr std::uint32_t kPolicyNoSettings = 0x200;
inline constexpr std::uint32_t kPolicyNoKeyManager = 0x400;
inline constexpr std::uint32_t kPolicyMinimalMenu = 0x800;

std::vector<MenuItem> buildTrayMenu(const MenuInputs& in);

// The graphics-asset icon an item's icon slot shows; 0 for a slot without one.
std::uint32_t menuIconId(int slot);

// What a double click does: a command to post, the login path, or the container manager.
struct DoubleClickChoice
{
    enum class Kind
    {
        Nothing,
        Command,
        LoginPath,
        VdManager,
    };
    Kind kind = Kind::Nothing;
    int command = 0;
    bool operator==(const DoubleClickChoice&) const = default;
};
DoubleClickChoice chooseDoubleClick(std::uint32_t action, bool loggedIn, bool managed, std::uint32_t policy);

} // namespace zxp::tray
