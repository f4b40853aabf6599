/*
 * Serves the enterprise dialogs their texts and pictures by number. The built-in texts sit in one
 * constant table, wrapped by a resource module that is created at first use; text lookups go
 * through that module, so a text its satellite replaces reaches the callers without a change here.
 * Pictures take another path: they come straight from the shared graphics-asset bundle, with the
 * enterprise library named on each request. Callers need no set-up step, since the first lookup
 * creates the module.
 */
#include "enterprise/dialogs/EsResources.h"

#include "frontend-api/Launchers.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"

namespace zxp::enterprise::dialogs {

namespace {

// Callers hold on to the number, so a text may be reworded but not renumbered. The placeholders
// are part of that agreement: the restart countdown passes an unsigned number for the %u of 55,
// and the keyboard guard passes a UTF-16 layout name for the %s of 165. With 3 seconds left, 55
// reads "Please wait 3 s...".
constexpr ui::res::BuiltinString kStrings[] = {
    {1, u"Zentrox+"},
    {kAppTitle, feapi::kEnterpriseClientTitle},
    {3, u"Timed out waiting for the Zentrox+ service to start"},
    {4, u"Failed to get Enterprise Server Configuration Information, cannot start deployment client"},
    {5, u"Failed to initialise the Zentrox+ API"},
    {7, u"Zentrox+ had a problem connecting to the Zentrox+ Enterprise Server.\n\nIf this is not resolved by the "
        u"time below Zentrox+ and any data protected with it will be rendered inaccessible until this problem is "
        u"resolved.\n\nContact your Administrator if you are having problems."},
    {8, u"Zentrox+ failed to connect to the Zentrox+ Enterprise Server, and exceeded the permitted time period "
        u"allowed since the last successful connection.\n\nZentrox+ and any data protected with it has been "
        u"rendered inaccessible\n\nContact your Administrator to regain access to protected data."},
    {10, u"Zentrox+ Enterprise Server has an update for your Key-File."},
    {11, u"Password Policy"},
    {14, u"&Postpone"},
    {15, u"&Update Key-File\nAccept the update and apply it now."},
    {16, u"&Postpone Update\nPostpone the update until the next check, or until you logout."},
    {19, u"Set the pre-boot password for"},
    {23, u"Pre-boot password for"},
    {24, u"More >>"},
    {25, u"<< Less"},
    {26, u"The password you entered is incorrect.  Please try again."},
    {31, u"Checking for updates..."},
    {32, u"Checking for workstation updates..."},
    {33, u"Checking for user updates..."},
    {34, u"Communications Error"},
    {35, u"System updated"},
    {36, u"System checked"},
    {37, u"Waiting..."},
    {42, u"The specified company account has been disabled."},
    {43, u"A System update has been applied."},
    {44, u"The workstation must restart to complete the update. Until it does, no further updates are "
         u"checked for."},
    {45, u"&Restart\nRestart the workstation now."},
    {46, u"&I will do this later\nRestart the workstation yourself later."},
    {47, u"IMPORTANT: If you postpone this operation it will start automatically."},
    {48, u"You may postpone this operation %d more times before it starts automatically."},
    {50, u"Set your pre-boot password"},
    {51, u"Single Sign On Details are too large"},
    {52, u"Unable to determine system feature set, please contact support."},
    {55, u"Please wait %u s..."},
    {56, u"OK"},
    {57, u"Your pre-boot password"},
    {58, u"Your directory domain password"},
    {63, u"Not Supported"},
    {64,
     u"Your current desktop keyboard layout is not supported by Zentrox+.\n\nYour keyboard input will be set to US."},
    {65, u"Zentrox+ Enterprise Deployment Client - Set up pre-boot authentication"},
    {66, u"This workstation now asks for your pre-boot password before it starts. Choose it now."},
    {163, u"The desktop keyboard layout you have selected is not supported by Zentrox+.\n\nPlease choose a different "
          u"desktop keyboard layout to continue."},
    {164,
     u"Your current desktop keyboard layout is not installed for Pre-boot Authentication.\n\nYour keyboard input will "
     u"be set to US."},
    {165,
     u"Your current desktop keyboard layout is not installed for Pre-boot Authentication.\n\nYour keyboard input will "
     u"be set to %s, the current FDE default."},
    {166,
     u"The desktop keyboard layout you have selected is not installed for Pre-boot Authentication.\n\nPlease choose a "
     u"different desktop keyboard layout to continue."},
};

} // namespace

const ui::res::ResourceModule& esResources()
{
    // Built once, on the first call, even when several threads arrive together. Dialog templates
    // store the address of this module, so it has to be one lasting object and not a value made
    // per call.
    static const ui::res::ResourceModule module("zxploy2", kStrings);
    return module;
}

QString esString(std::uint32_t id)
{
    // Placeholders come back unfilled: text 55 still holds its %u, and the caller runs it through
    // ui::formatText.
    return ui::qs(esResources().string(id));
}

QImage esBitmap(std::uint32_t id)
{
    return ui::res::GraphicsAssets::instance().bitmap(id, ui::res::AssetLibrary::Enterprise);
}

QIcon esIcon(std::uint32_t id)
{
    // The library argument keeps the number within the enterprise pictures, as for the bitmaps
    // above.
    return ui::res::GraphicsAssets::instance().icon(id, ui::res::AssetLibrary::Enterprise);
}

} // namespace zxp::enterprise::dialogs
