/*
 * Supplies the tray program's built-in texts by number. The table pairs each id with a UTF-16
 * text, trayResources() wraps the table once in a resource module, and trayString() looks an id up
 * through that module. Callers go through the module and not the table, which leaves room for a
 * satellite's text to be used instead. The ids come from txt in the header, from vdtext in
 * VirtualDisks.h, or stand here as plain numbers.
 */
#include "desktop/tray/TrayTexts.h"

namespace zxp::tray {

namespace {

// The ids are shared with the code that asks for them: 139 to 141 and 170 to 177 are repeated as
// numbers in vdtext, so a row renumbered here must be renumbered there too. Rows are not in
// ascending order (187 to 191 stand before 170), and an id cannot be found from its text, since
// 182 and 185 read the same. Texts that start in lower case, such as 177, name the action under
// way and are passed on with an error status.
constexpr ui::res::BuiltinString kStrings[] = {
    {txt::Product, u"Zentrox+"},
    {txt::RebootNeeded, u"A Zentrox+ software installation or upgrade has been detected.  You must reboot your machine "
                        u"before starting Zentrox+"},
    {txt::AssetsMissing,
     u"Failed to load the graphical assets library.\n\nThe Zentrox+ software may not be installed correctly."},
    {txt::SubsystemError, u"An error occurred communicating with the Zentrox+ subsystem.\n\nThe Zentrox+ software may "
                          u"not be installed correctly."},
    {txt::WindowError, u"An error occurred creating the Zentrox+ window."},
    {txt::InsertingKeyFile, u"inserting the Key-File"},
    {txt::TipBusy, u"Zentrox+ is busy"},
    {txt::TipLoggedIn, u"Zentrox+ is logged in"},
    {txt::TipLoggedOut, u"Zentrox+ is logged out"},
    {139, u"Unmount"},
    {140, u"Read-only"},
    {141, u"Mount"},
    {142, u"About Zentrox+"},
    {143, u"Updating..."},
    {146, u"Help Desk"},
    {147, u"Help"},
    {148, u"Settings"},
    {149, u"Change Password"},
    {150, u"Key Manager"},
    {151, u"Key Transfer"},
    {152, u"Backup Key-File"},
    {153, u"Key-File Utility"},
    {154, u"Full Disk Encryption"},
    {155, u"Recovery"},
    {156, u"Change Full Disk Password"},
    {157, u"ZxpVDMan"},
    {158, u"Virtual Disks"},
    {159, u"Open"},
    {160, u"Encrypt Clipboard"},
    {161, u"Decrypt Clipboard"},
    {162, u"Clear Clipboard"},
    {163, u"Text Encryption"},
    {164, u"Removable Media Encryption"},
    {165, u"Optical Media Encryption"},
    {166, u"Enterprise Sync"},
    {167, u"Login..."},
    {168, u"Logout"},
    {169, u"Exit"},
    {187, u"Removable Media"},
    {188, u"Temporarily Suspend Policy"},
    {189, u"Re-enable Policy"},
    {191, u"Disk Encryption Status"},
    {170, u"The Virtual Disk is in use.\n\nDo you want to unmount it anyway?"},
    {171, u"Unmounting Virtual Disk"},
    {172, u"querying information about your Virtual Disk"},
    {173, u"A Password is required to mount the Virtual Disk"},
    {174, u"The virtual disk is already in use\n\nIf you are using the virtual disk the from a network drive, then it "
          u"may be mounted on another system\n\nWould you like to mount it in read-only mode?"},
    {175, u"The virtual disk file is read-only\n\nIt will be mounted in read-only mode"},
    {176, u"The password is incorrect"},
    {177, u"mounting Virtual Disk"},
    {179, u"There was an error attempting to encrypt the window text."},
    {180, u"There was an error attempting to decrypt the window text."},
    {181, u"There was an error attempting to decrypt the windows text to the Message Viewer."},
    {182, u"There was an error attempting to encrypt the selected text."},
    {183, u"There was an error attempting to decrypt the selected text."},
    {184, u"There was an error attempting to decrypt the selected text to the Message Viewer."},
    {185, u"There was an error attempting to encrypt the selected text."},
    {186, u"There was an error attempting to decrypt the selected text."},
    {txt::Welcome, u"Zentrox+ has been installed.\nRight-click the Zentrox+ icon to begin protecting your data."},
    {txt::NoAreaNotice,
     u"Zentrox+ is running, but this desktop has no notification area, so the Zentrox+ icon cannot be shown.\n\n"
     u"Open the Zentrox+ menu with the button below. The icon appears by itself once the desktop offers a "
     u"notification area (on GNOME, with the AppIndicator extension)."},
    {txt::NoAreaMenu, u"Zentrox+ Menu..."},
    {txt::NoAreaClose, u"Close"},
};

} // namespace

const ui::res::ResourceModule& trayResources()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The language runs this initialisation once even if several threads arrive together.
    static const ui::res::ResourceModule module("ZxpFE", kStrings);
    return module;
}

std::u16string trayString(std::uint32_t id)
{
    // The text is returned by value, so a caller may keep or change its copy.
    return trayResources().string(id);
}

} // namespace zxp::tray
